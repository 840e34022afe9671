// The records that cross the boundary, on the engine side, and the boundary's one error.
//
// Fields are in wire order (the order of the interface description, vesk_ffi.idl). The engine
// decodes only `VeskConfig` and encodes the others (codec.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk_ffi {

// The engine settings the app passes: for a folder sync job `local_root` is the binding's state
// directory. A present key or salt, even an empty one, is refused by every operation.
struct VeskConfig {
    std::string server;
    std::string user;
    std::string app_password;
    std::string channel;
    std::string local_root;
    std::optional<std::string> crypto_key;
    std::optional<std::string> crypto_salt;
    bool operator==(const VeskConfig&) const = default;
};

struct DirEntry {
    std::string path;
    std::string kind;
    std::uint64_t size = 0;
    std::string weave_digest;
    std::int64_t mtime_ns = 0;
    bool operator==(const DirEntry&) const = default;
};

struct SyncStatus {
    std::string channel;
    std::string current_id;
    std::uint32_t entry_count = 0;
    std::uint32_t file_count = 0;
    std::vector<std::string> exclusion_rules;
    bool operator==(const SyncStatus&) const = default;
};

struct PostureSnapshot {
    std::uint32_t score = 0;
    std::uint64_t files = 0;
    std::uint64_t drifts = 0;
    std::uint32_t channels = 0;
    std::uint32_t replica_count = 0;
    std::uint32_t verified_replicas = 0;
    std::uint32_t byos_nodes = 0;
    std::uint32_t encrypted_channels = 0;
    std::string risk_level;
    std::vector<std::string> risk_flags;
    std::string region;
    bool estimated = false;
    bool operator==(const PostureSnapshot&) const = default;
};

struct ReplicaHealth {
    std::string channel;
    std::uint32_t unique_drifts = 0;
    bool local_copy = false;
    bool cloud_copy = false;
    bool estimated = false;
    std::vector<std::string> risk_flags;
    bool operator==(const ReplicaHealth&) const = default;
};

struct TrashEntry {
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::int64_t deleted_at = 0;
    std::uint32_t version_count = 0;
    bool operator==(const TrashEntry&) const = default;
};

struct UploadOutcome {
    std::string weave_digest;
    std::string current_id;
    std::uint32_t uploaded_drifts = 0;
    bool operator==(const UploadOutcome&) const = default;
};

// The error of a failed facade operation; crosses as status code 1. The engine never produces
// `Unsupported`.
struct VeskFfiError {
    // Values are the wire indexes.
    enum class Kind : std::int32_t {
        InvalidConfig = 1,
        NotAuthenticated = 2,
        NotFound = 3,
        Network = 4,
        Protocol = 5,
        Io = 6,
        Unsupported = 7,
    };
    Kind kind = Kind::Protocol;
    std::string detail;

    static VeskFfiError invalid_config(std::string detail) { return {Kind::InvalidConfig, std::move(detail)}; }
    static VeskFfiError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
    bool operator==(const VeskFfiError&) const = default;
};

}  // namespace vesk_ffi
