// The exports of the personal channel lookup and of FolderSyncJob.
#include "call.h"

using namespace vesk_ffi;

VESK_EXPORT ByteBuffer vesk_ffi_fn_func_personal_sync_channel(ByteBuffer server, ByteBuffer user, ByteBuffer password,
                                                              CallStatus* status) noexcept {
    // Declared outside the body so that all three buffers are released even when decoding the
    // first one throws. They also outlive the string views taken from them below.
    OwnedBuffer a_server(server, "server"), a_user(user, "user"), a_password(password, "password");
    return call_export<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
        // Decoding follows the signature order, so with several malformed arguments the first one
        // is named in the failure.
        auto s = string_arg(a_server);
        auto u = string_arg(a_user);
        auto p = string_arg(a_password);
        auto id = personal_sync_channel(s, u, p);
        if (!id) return std::unexpected(std::move(id).error());
        // Copies the id into a new buffer, which the caller then owns and must free.
        return string_result(*id);
    });
}

// The handle starts with one reference, which the caller gives up through the free export or by
// passing it to a method.
VESK_EXPORT std::uint64_t vesk_ffi_fn_constructor_foldersyncjob_new(CallStatus* status) noexcept {
    return call_export<std::uint64_t>(status, [&]() -> Outcome<std::uint64_t> { return make_handle(FolderSyncJob()); });
}

VESK_EXPORT std::uint64_t vesk_ffi_fn_clone_foldersyncjob(std::uint64_t handle, CallStatus* status) noexcept {
    return call_export<std::uint64_t>(status,
                                      [&]() -> Outcome<std::uint64_t> { return clone_handle<FolderSyncJob>(handle); });
}

VESK_EXPORT void vesk_ffi_fn_free_foldersyncjob(std::uint64_t handle, CallStatus* status) noexcept {
    call_export<void>(status, [&]() -> Outcome<void> {
        // Gives up one reference only; a job that is still running in another call stays alive
        // until that call drops its own.
        free_handle<FolderSyncJob>(handle);
        return {};
    });
}

VESK_EXPORT void vesk_ffi_fn_method_foldersyncjob_cancel(std::uint64_t handle, CallStatus* status) noexcept {
    call_export<void>(status, [&]() -> Outcome<void> {
        // Consumes the caller's reference, so a caller that wants to keep its handle clones it
        // first and passes the clone. Cancelling a running job likewise needs a reference separate
        // from the one `run` holds.
        HandleRef<FolderSyncJob> job(handle);
        job->cancel();
        return {};
    });
}

VESK_EXPORT std::int8_t vesk_ffi_fn_method_foldersyncjob_has_pending_editors(std::uint64_t handle, ByteBuffer state_path,
                                                                             CallStatus* status) noexcept {
    OwnedBuffer a_state(state_path, "state_path");
    // On failure the return value is 0, the same as for no pending editors, so the caller must
    // look at the status before using it.
    return call_export<std::int8_t>(status, [&]() -> Outcome<std::int8_t> {
        HandleRef<FolderSyncJob> job(handle);
        auto state = string_arg(a_state);
        auto pending = job->has_pending_editors(state);
        if (!pending) return std::unexpected(std::move(pending).error());
        return bool_result(*pending);
    });
}

namespace {

// `run` and `release_editors` take the same arguments: config, folder path, folder identity.
using FolderOperation = Outcome<void> (FolderSyncJob::*)(const VeskConfig&, std::string_view, std::string_view) const;

// Both operations share one decoding path, and the member pointer selects which one runs. Buffers
// are taken over before the body starts, so they are released whatever the outcome.
void folder_call(FolderOperation operation, std::uint64_t handle, ByteBuffer config, ByteBuffer local_path,
                 ByteBuffer identity, CallStatus* status) noexcept {
    OwnedBuffer a_config(config, "config"), a_local(local_path, "local_path"), a_identity(identity, "identity");
    call_export<void>(status, [&]() -> Outcome<void> {
        // Adopted before the arguments are decoded, so the reference is given up even if the
        // config is refused. If the handle itself is rejected, no reference is taken.
        HandleRef<FolderSyncJob> job(handle);
        VeskConfig c = config_arg(a_config);
        auto local = string_arg(a_local);
        auto id = string_arg(a_identity);
        // The two views point into the buffers owned above, which stay valid until the operation
        // returns.
        return ((*job).*operation)(c, local, id);
    });
}

}  // namespace

VESK_EXPORT void vesk_ffi_fn_method_foldersyncjob_release_editors(std::uint64_t handle, ByteBuffer config,
                                                                  ByteBuffer local_path, ByteBuffer identity,
                                                                  CallStatus* status) noexcept {
    folder_call(&FolderSyncJob::release_editors, handle, config, local_path, identity, status);
}

VESK_EXPORT void vesk_ffi_fn_method_foldersyncjob_run(std::uint64_t handle, ByteBuffer config, ByteBuffer local_path,
                                                      ByteBuffer identity, CallStatus* status) noexcept {
    // Blocks the calling thread for the whole round, network requests included; stopping it early
    // takes a cancel call from another thread.
    folder_call(&FolderSyncJob::run, handle, config, local_path, identity, status);
}
