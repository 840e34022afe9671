// The folder binding's engine calls through the engine's app-side bindings (veskffi.h), the only
// way the app reaches the engine. Every failure of the bindings becomes an `AppError`: an engine
// error keeps its kind (as `code`, 1 to 7) and its detail; a fault of the boundary is a `binding`
// error.
#pragma once

#include <memory>
#include <string>

#include "FolderAccess.h"
#include "veskffi.h"

namespace orvane {

class EngineFolderJob final : public FolderJob {
public:
    // A new engine job, made for one call of `PhoneFolder::sync`.
    EngineFolderJob() : job_(std::make_shared<veskffi::FolderSyncJob>()) {}
    explicit EngineFolderJob(std::shared_ptr<veskffi::FolderSyncJobProtocol> job) : job_(std::move(job)) {}

    Done run(const FolderJobConfig& config, const std::string& localPath, const std::string& identity) override;
    Done releaseEditors(const FolderJobConfig& config, const std::string& localPath,
                        const std::string& identity) override;
    Outcome<bool> hasPendingEditors(const std::string& statePath) override;
    // Safe from any thread.
    void cancel() override { job_->cancel(); }

    // The engine's settings for a folder call: no key, no salt.
    static veskffi::VeskConfig engineConfig(const FolderJobConfig& config);

private:
    std::shared_ptr<veskffi::FolderSyncJobProtocol> job_;
};

// The account's personal channel, created on the service when it has none. Blocks.
Outcome<std::string> personalSyncChannel(const std::string& server, const std::string& user,
                                         const std::string& password);

}  // namespace orvane
