/*
 * Forwards the folder binding's calls to one engine job and turns the bindings' exceptions into
 * error values. Each call goes through the same wrapper, so callers see an Outcome for both
 * exception types of the bindings.
 */
#include "EngineFolderJob.h"

namespace orvane {

namespace {

// Runs one bindings call, turning what it throws into the app's error.
template <typename F>
auto guarded(F&& call) -> Outcome<decltype(call())> {
    // Only the two exception types of the bindings are caught; anything else passes through to the
    // caller.
    try {
        // A call without a result needs its own branch, because there is no value to return into
        // the Outcome.
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            return {};
        } else {
            return call();
        }
    } catch (const veskffi::VeskFfiError& e) {
        return failure(AppError::engine(static_cast<std::int64_t>(e.kind()), e.detail()));
    } catch (const veskffi::BindingInternalError& e) {
        return failure(AppError::binding(e.message()));
    }
}

}  // namespace

veskffi::VeskConfig EngineFolderJob::engineConfig(const FolderJobConfig& c) {
    return veskffi::VeskConfig{c.server, c.user, c.appPassword, c.channel, c.localRoot, std::nullopt, std::nullopt};
}

Done EngineFolderJob::run(const FolderJobConfig& config, const std::string& localPath, const std::string& identity) {
    return guarded([&] { job_->run(engineConfig(config), localPath, identity); });
}

Done EngineFolderJob::releaseEditors(const FolderJobConfig& config, const std::string& localPath,
                                     const std::string& identity) {
    // Shares job_ with run, so a cancel reaches whichever of the two is in progress.
    return guarded([&] { job_->releaseEditors(engineConfig(config), localPath, identity); });
}

Outcome<bool> EngineFolderJob::hasPendingEditors(const std::string& statePath) {
    // Needs only the state path, so it can be asked without an account or password.
    return guarded([&] { return job_->hasPendingEditors(statePath); });
}

Outcome<std::string> personalSyncChannel(const std::string& server, const std::string& user,
                                         const std::string& password) {
    return guarded([&] { return veskffi::personalSyncChannel(server, user, password); });
}

}  // namespace orvane
