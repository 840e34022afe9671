/*
 * Copies the option map and two environment variables into a plain value, so the settings do not
 * depend on the map's lifetime. Errors are put off: parse just notes them in encrypted, local and
 * remote_missing, and the refuse and require methods turn those notes into an error when called.
 */
#include "round_settings.h"

#include <cstdlib>

#include <fmt/format.h>

namespace vesk {

namespace {

// The pointer leads into the map and holds while that entry stays there. Null means an absent key,
// which keeps it apart from a present but empty value.
const std::string* find(const SyncOptions& options, std::string_view key) {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

std::optional<std::string> value_of(const SyncOptions& options, std::string_view key) {
    if (const std::string* value = find(options, key)) return *value;
    return std::nullopt;
}

// A variable that is set to an empty text counts as not set.
bool env_non_empty(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

RoundSettings RoundSettings::parse(const SyncOptions& options) {
    RoundSettings out;
    out.local = value_of(options, "local");
    out.root_identity = value_of(options, "root-identity");
    out.state_dir = value_of(options, "state-dir");
    out.require_existing_state = options.contains("require-existing-state");
    out.mobile_selected_folder = options.contains("mobile-selected-folder");
    out.activity_session = value_of(options, "activity-session");
    out.ignore_file = value_of(options, "ignore");
    // An empty preset replaces the default "smart", whereas an empty device on the next line keeps
    // its default.
    if (const std::string* preset = find(options, "ignore-preset")) out.ignore_preset = *preset;
    if (const std::string* device = find(options, "device"); device && !device->empty()) out.device = *device;
    out.crypto_key = options.contains("crypto-key");
    out.encrypted = out.crypto_key || env_non_empty("VESK_CRYPTO_KEY") || options.contains("crypto-salt") ||
                    env_non_empty("VESK_CRYPTO_SALT");
    // The order of the list decides which key is reported: with "user" and "channel" both absent,
    // remote_missing is "user". It may stay a view because the keys are string literals.
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"server", &out.remote.server},
                              {"user", &out.remote.user},
                              {"channel", &out.remote.channel}}) {
        if (const std::string* value = find(options, key); value && !value->empty())
            *field = *value;
        else if (!out.remote_missing)
            out.remote_missing = key;
    }
    return out;
}

Error missing_option(std::string_view key) {
    return Error(ErrorKind::InvalidInput, fmt::format("缺少必需参数 --{}", key));
}

Status RoundSettings::refuse_encryption() const {
    if (encrypted) return fail(ErrorKind::InvalidInput, std::string(ENCRYPTED_SPACE_REFUSED));
    return {};
}

Status RoundSettings::require_remote() const {
    if (remote_missing) return fail(missing_option(*remote_missing));
    return {};
}

Result<std::string> RoundSettings::require_local() const {
    if (!local || local->empty()) return fail(missing_option("local"));
    return *local;
}

}  // namespace vesk
