// The settings of one round, read once from the option map and then only read.
//
// The option map `SyncOptions` is what the edges that take text hand in (the driver's command
// line, the facade's option records). `RoundSettings::parse` reads every key of it once, where the
// round starts, together with the encryption variables of the environment; from then on the round
// and its passes hold the settings by const reference and never look a key up by name again.
//
// Parsing never fails: what is missing or refused is kept, and reported by the step that needs it,
// so a round reports the same error at the same point as it always did ("缺少必需参数 --{key}" for
// a required option, `ENCRYPTED_SPACE_REFUSED` where a step refuses encryption settings).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vesk {

// The option map of one round: key (no leading dashes) -> value. Built by the caller, only read by
// the engine. A required option must be present and non-empty; a flag counts by presence alone.
using SyncOptions = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view ENCRYPTED_SPACE_REFUSED = "此版本只同步普通目录，无法打开加密空间";

// The server side of a round: "server", "user" and "channel".
struct Remote {
    std::string server;
    std::string user;
    std::string channel;
};

struct RoundSettings {
    // Reads `options` and the variables VESK_CRYPTO_KEY and VESK_CRYPTO_SALT.
    static RoundSettings parse(const SyncOptions& options);

    // "local" as given (present, possibly empty).
    std::optional<std::string> local;
    // "root-identity": "{device}:{inode}" or "{device}:{inode}:{birth}".
    std::optional<std::string> root_identity;
    // "state-dir" as given; checked against the folder by `commands::meta_dir`.
    std::optional<std::string> state_dir;
    bool require_existing_state = false;
    bool mobile_selected_folder = false;
    std::optional<std::string> activity_session;
    // "ignore": the rule file added after the preset.
    std::optional<std::string> ignore_file;
    // "ignore-preset", default "smart"; checked where the rules are built.
    std::string ignore_preset = "smart";
    // "device" when present and non-empty, else "本机": the name written into conflict copies.
    std::string device = "本机";
    // The option "crypto-key" is present: directory moves and exchanges are left alone.
    bool crypto_key = false;
    // Encryption settings were given: "crypto-key" or "crypto-salt" whatever their value, or
    // VESK_CRYPTO_KEY or VESK_CRYPTO_SALT set and not empty.
    bool encrypted = false;
    // "server", "user" and "channel"; an empty text where one is missing.
    Remote remote;
    // The first of "server", "user" and "channel" that is missing or empty; none when all are there.
    std::optional<std::string_view> remote_missing;

    // `ENCRYPTED_SPACE_REFUSED` (kind "invalid input") when `encrypted`.
    Status refuse_encryption() const;
    // The error of `remote_missing`, if any.
    Status require_remote() const;
    // "local", present and non-empty.
    Result<std::string> require_local() const;
};

// "缺少必需参数 --{key}" (kind "invalid input").
Error missing_option(std::string_view key);

}  // namespace vesk
