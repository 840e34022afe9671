/*
 * Runs folder sync rounds against the service and finds or creates the personal channel. Both
 * paths open a transfer client, list the channels and pass the chosen one through
 * confirm_personal_folder, so an encrypted or otherwise unsuitable space is refused before its id
 * is used. FolderSyncJob::run then hands the work to the command layer with options built by
 * editor_options, which release_editors shares so that both address the same state directory and
 * folder identity. Client failures go through map_transfer, while command failures become Protocol
 * errors. The job's only state is the cancel flag.
 */
#include "folder_job.h"

#include <filesystem>

#include <fmt/format.h>

#include "channels.h"
#include "commands.h"
#include "error.h"
#include "transfer.h"

namespace vesk_ffi {

namespace json = vesk::json;
using vesk::transfer::TransferError;

VeskFfiError map_transfer(const vesk::Error& error) {
    using Kind = VeskFfiError::Kind;
    const auto* te = error.get<TransferError>();
    // Without a TransferError inside there is no kind to translate, so the general message is kept
    // under Protocol.
    if (!te) return {Kind::Protocol, error.message()};
    Kind kind = Kind::Protocol;
    switch (te->kind) {
        case TransferError::Kind::Transport: kind = Kind::Network; break;
        case TransferError::Kind::Status:
            // Only these three statuses get a kind of their own; a 500, for example, stays
            // Protocol, with the status still described in the detail text.
            kind = te->code == 401 || te->code == 403 ? Kind::NotAuthenticated
                   : te->code == 404                  ? Kind::NotFound
                                                      : Kind::Protocol;
            break;
        case TransferError::Kind::Io: kind = Kind::Io; break;
        case TransferError::Kind::Json:
        case TransferError::Kind::Protocol: kind = Kind::Protocol; break;
    }
    return {kind, te->display()};
}

std::optional<std::string> channel_id(const json::Value& channel) {
    if (!channel.is_object()) return std::nullopt;
    auto it = channel.find("id");
    if (it == channel.end()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (!s.empty()) return s;
        return std::nullopt;
    }
    // Tested before the signed case so that ids above the signed 64-bit maximum keep their value.
    // The number 42 becomes "42", while -1 falls through to none.
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

Outcome<std::string> confirm_personal_folder(const json::Value& channel) {
    bool plain = false;
    if (channel.is_object()) {
        auto path = channel.find("cloud_path");
        auto encrypted = channel.find("encrypted");
        auto salt = channel.find("kdfSalt");
        // A missing "encrypted" field counts as not plain, whereas a missing "kdfSalt" is
        // accepted. The type tests come before the reads so that a field of another type fails the
        // check instead of being read as the wrong type.
        plain = path != channel.end() && path->is_string() && path->get_ref<const std::string&>() == "." &&
                encrypted != channel.end() && encrypted->is_boolean() && !encrypted->get<bool>() &&
                (salt == channel.end() || salt->is_null());
    }
    if (!plain) return std::unexpected(VeskFfiError::invalid_config(std::string(NOT_PERSONAL)));
    auto id = channel_id(channel);
    if (!id) return std::unexpected(VeskFfiError::protocol(std::string(NO_CHANNEL_ID)));
    return *id;
}

namespace {

vesk::SyncOptions editor_options(const VeskConfig& config, std::string_view local_path, std::string_view identity) {
    return vesk::SyncOptions{{"server", config.server},
                             {"user", config.user},
                             {"channel", config.channel},
                             {"local", std::string(local_path)},
                             {"state-dir", config.local_root},
                             {"root-identity", std::string(identity)}};
}

// The first channel of the reply whose "cloud_path" is the string ".".
const json::Value* personal_in(const std::vector<json::Value>& channels) {
    // The result points into `channels`, so the list must stay alive while it is used. Encryption
    // is not looked at here; confirm_personal_folder decides that.
    for (const auto& c : channels) {
        if (!c.is_object()) continue;
        auto path = c.find("cloud_path");
        if (path != c.end() && path->is_string() && path->get_ref<const std::string&>() == ".") return &c;
    }
    return nullptr;
}

}  // namespace

Outcome<void> FolderSyncJob::run(const VeskConfig& config, std::string_view local_path,
                                 std::string_view identity) const {
    // Presence alone is enough to refuse: an empty key or salt still counts as set. This happens
    // before any request is sent.
    if (config.crypto_key || config.crypto_salt)
        return std::unexpected(VeskFfiError::invalid_config(std::string(ENCRYPTED_REFUSED)));
    // A job cancelled before it starts sends nothing. The flag is never reset, so later runs of
    // the same job end here too.
    if (cancel_->load()) return std::unexpected(VeskFfiError::protocol(std::string(JOB_CANCELLED)));

    auto client = vesk::transfer::Client::for_remote_hints(config.server, config.user, config.app_password);
    if (!client) return std::unexpected(map_transfer(client.error()));
    auto channels = client->channels();
    if (!channels) return std::unexpected(map_transfer(channels.error()));
    const json::Value* bound = nullptr;
    for (const auto& c : *channels) {
        // A channel without a usable id yields an empty optional, which never equals a configured
        // id, not even an empty one. A numeric 42 from the service matches a configured "42".
        if (channel_id(c) == config.channel) {
            bound = &c;
            break;
        }
    }
    if (!bound) return std::unexpected(VeskFfiError::invalid_config(std::string(CHANNEL_GONE)));
    // Repeated on each run, because the bound channel may have changed on the service since the id
    // was stored.
    if (auto confirmed = confirm_personal_folder(*bound); !confirmed) return std::unexpected(confirmed.error());

    vesk::SyncOptions options = editor_options(config, local_path, identity);
    // Added here rather than in editor_options, so release_editors does not pass these two.
    options.emplace("require-existing-state", "");
    options.emplace("mobile-selected-folder", "");
    // Shares the flag itself, so a cancel() from another thread is visible while the round is
    // running.
    auto round = vesk::commands::sync_selected_mobile_folder(options, config.app_password, cancel_);
    if (!round) return std::unexpected(VeskFfiError::protocol(round.error().message()));
    return {};
}

Outcome<void> FolderSyncJob::release_editors(const VeskConfig& config, std::string_view local_path,
                                             std::string_view identity) const {
    auto released = vesk::commands::detach_local_editors(editor_options(config, local_path, identity));
    if (!released)
        return std::unexpected(
            VeskFfiError::protocol(fmt::format("无法完成本地编辑恢复：{}", released.error().message())));
    return {};
}

Outcome<bool> FolderSyncJob::has_pending_editors(std::string_view state_path) const {
    auto pending = vesk::commands::has_pending_local_editors(std::filesystem::path(std::string(state_path)));
    if (!pending)
        return std::unexpected(
            VeskFfiError::protocol(fmt::format("无法读取未完成的编辑记录：{}", pending.error().message())));
    return *pending;
}

Outcome<std::string> personal_sync_channel(std::string_view server, std::string_view user, std::string_view password) {
    auto client = vesk::transfer::Client::for_remote_hints(server, user, password);
    if (!client) return std::unexpected(map_transfer(client.error()));

    auto first = client->channels();
    if (!first) return std::unexpected(map_transfer(first.error()));
    // A "." channel that fails confirmation returns its error here; no second channel is created
    // beside it.
    if (const json::Value* found = personal_in(*first)) return confirm_personal_folder(*found);

    // A failure here is not returned yet. If another device created the channel in the meantime,
    // this request may fail although the second listing finds the channel, and that listing takes
    // precedence.
    auto created = client->post_json("channels", json::Value{{"cloud_path", "."}, {"local_label", "我的文件"}});
    auto second = client->channels();
    if (!second) return std::unexpected(map_transfer(second.error()));
    if (const json::Value* found = personal_in(*second)) return confirm_personal_folder(*found);
    // Reached only when the second listing still shows no "." channel. The creation error is
    // reported then, or else the created channel from the reply goes through the same
    // confirmation.
    if (!created) return std::unexpected(map_transfer(created.error()));
    return confirm_personal_folder(*created);
}

}  // namespace vesk_ffi
