// The facade operations the app uses: the folder sync job and the personal channel lookup, and
// `map_transfer`, the one translation of the protocol client's errors into `VeskFfiError`.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records.h"

namespace vesk {
class Error;
}

namespace vesk_ffi {

template <class T>
using Outcome = std::expected<T, VeskFfiError>;

// The detail is the error's display text; the kind follows the protocol client's error kind:
// transport -> Network, HTTP 401/403 -> NotAuthenticated, 404 -> NotFound, other statuses ->
// Protocol, local I/O -> Io, unreadable JSON and protocol violations -> Protocol. An error that
// carries no protocol-client error is Protocol.
VeskFfiError map_transfer(const vesk::Error& error);

inline constexpr std::string_view ENCRYPTED_REFUSED = "当前目录同步不支持加密空间";
inline constexpr std::string_view JOB_CANCELLED = "本次同步已取消";
inline constexpr std::string_view CHANNEL_GONE = "原绑定的个人空间已不存在，请重新登录";
inline constexpr std::string_view NOT_PERSONAL = "当前目录同步只支持已确认的普通个人空间";
inline constexpr std::string_view NO_CHANNEL_ID = "服务器没有返回个人空间编号";

// One sync round (or one release of held files). Its one state is the cancel flag, shared with
// the round that `run` starts; it goes from false to true at most once.
class FolderSyncJob {
public:
    FolderSyncJob() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

    // Checks the configuration, confirms on the service that the bound channel is still the
    // account's plain personal space, then runs one round of the folder at `local_path` on the
    // calling thread. Any failure of the round is Protocol with the round's text.
    Outcome<void> run(const VeskConfig& config, std::string_view local_path, std::string_view identity) const;
    // One atomic store; the running round stops at its next checkpoint.
    void cancel() const { cancel_->store(true); }
    // Releases the files other apps still hold in the bound folder; contacts no service and
    // ignores the password, key, salt and cancel flag.
    Outcome<void> release_editors(const VeskConfig& config, std::string_view local_path,
                                  std::string_view identity) const;
    Outcome<bool> has_pending_editors(std::string_view state_path) const;

    bool cancelled() const { return cancel_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// The id of the account's personal channel (cloud path "."), created when there is none.
Outcome<std::string> personal_sync_channel(std::string_view server, std::string_view user, std::string_view password);

}  // namespace vesk_ffi
