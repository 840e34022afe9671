// The account-level facade object: a view of one channel (status, posture, listing, trash,
// pairing, exclusion rules) and single-file transfers, each operation on a protocol client of its
// own. The object's only changing state is a cache of weaves by digest.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "folder_job.h"
#include "json.h"
#include "records.h"

namespace vesk::transfer {
class Client;
}
namespace vesk::weave {
struct Weave;
}

namespace vesk_ffi {

inline constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";
inline constexpr std::string_view MOBILE_ENCRYPTED_REFUSED = "此版本只同步普通目录，无法打开加密空间";
inline constexpr std::string_view NO_SUMMARY = "posture 响应缺少 summary";
inline constexpr std::string_view NO_ENTRIES = "current 响应缺少 entries 数组";
inline constexpr std::string_view NO_TRASH_FILES = "trash 响应缺少 files";
inline constexpr std::string_view BAD_TRASH_ID = "回收站 id 必须是 32 位十六进制";
inline constexpr std::string_view NO_PAIRING_CODE = "配对码响应缺少 code";
inline constexpr std::string_view UNSAFE_REMOTE_PATH = "remote_path 必须是安全的相对路径";
inline constexpr std::string_view FRAME_LENGTH = "ebb 帧长度与内容块不符";
inline constexpr std::string_view RANGE_SHORT = "ebb 返回字节不足以覆盖请求区间";
inline constexpr std::string_view UPLOAD_CHANGED = "上传期间本地文件已变化，未发布新版本：{}";

// At most this many bytes come back from one chunk read.
inline constexpr std::uint64_t CHUNK_READ_LIMIT = 8388608;
// Digests per chunk-stream request of the single-file operations.
inline constexpr std::size_t SINGLE_FILE_BATCH = 16;

// A mutex over a value that remembers a failure inside its locked section: once a section has
// ended by an exception, every later lock fails with Protocol "poisoned lock: another task failed
// inside". Sections are meant to be short and free of requests and file work.
template <class T>
class PoisonableMutex {
public:
    // Runs `section` on the value under the lock; its result, or the poisoned-lock failure.
    template <class Section>
    auto with(Section&& section) -> Outcome<std::invoke_result_t<Section, T&>> {
        std::unique_lock lock(mutex_);
        if (poisoned_) return std::unexpected(VeskFfiError::protocol(std::string(POISONED_LOCK)));
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Section, T&>>) {
                section(value_);
                return {};
            } else {
                return section(value_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

// Weave digest -> the weave exactly as the service returned it.
using MobileState = std::unordered_map<std::string, vesk::json::Value>;

// Trims Unicode white space at both ends (the text is taken as UTF-8; invalid bytes are kept).
std::string_view trim_text(std::string_view text);

// The folder's children among listing entries: direct entries as they are listed, and one "dir"
// entry for each child folder that only deeper entries reveal; sorted by path bytes.
std::vector<DirEntry> direct_children(const vesk::json::Value& entries, std::string_view folder);

// A trash item as a record, or none when its "id" is not a string.
std::optional<TrashEntry> trash_entry(const vesk::json::Value& item);

// The posture reply as a snapshot (counts saturate at the 32-bit limit).
Outcome<PostureSnapshot> read_posture(const vesk::json::Value& reply);

// ".vesk/", then the non-empty, non-comment lines of "{root}/.tavrinignore".
std::vector<std::string> read_rules_at(std::string_view local_root);

// A remote path an upload accepts: relative, non-empty, with no NUL byte and no empty, "." or ".." part.
bool safe_remote_path(std::string_view path);

class VeskMobile {
public:
    static Outcome<VeskMobile> create(VeskConfig config);

    VeskMobile(VeskMobile&&) noexcept;
    ~VeskMobile();

    const VeskConfig& config() const { return config_; }

    Outcome<SyncStatus> status() const;
    Outcome<PostureSnapshot> posture() const;
    // Never fails because of the posture: without it, the figures come from the listing.
    Outcome<ReplicaHealth> replica_health() const;
    Outcome<std::vector<DirEntry>> list_directory(std::string_view folder) const;
    Outcome<std::vector<TrashEntry>> trash_items() const;
    Outcome<bool> restore_trash(std::string_view id) const;
    Outcome<std::string> pairing_code() const;
    std::vector<std::string> read_rules() const { return read_rules_at(config_.local_root); }

    // The plain weave of the file the current listing has at the path (cached by digest).
    Outcome<vesk::weave::Weave> weave_for(std::string_view remote_path) const;
    // Downloads the file to `destination` through a checked landing; the bytes written.
    Outcome<std::uint64_t> download_file_with_selection(std::string_view remote_path,
                                                        std::string_view destination) const;
    Outcome<std::uint64_t> download_file(std::string_view remote_path, std::string_view destination) const {
        return download_file_with_selection(remote_path, destination);
    }
    // At most 8 MiB of the file from `offset`.
    Outcome<std::string> read_file_chunk_with_selection(std::string_view remote_path, std::uint64_t offset,
                                                        std::uint64_t length) const;
    // Sends the file's missing chunks, its weave, and a listing with the file at `remote_path`.
    Outcome<UploadOutcome> upload_file_with_policy(std::string_view local_path, std::string_view remote_path) const;

    // The cache lock; tests reach it to poison it.
    PoisonableMutex<MobileState>& state() const { return *state_; }

private:
    explicit VeskMobile(VeskConfig config);

    vesk::transfer::Client client() const;
    Outcome<vesk::json::Value> fetch_current_using(const vesk::transfer::Client& client) const;
    Outcome<vesk::json::Value> fetch_current() const;
    Outcome<std::vector<DirEntry>> directory_using(std::string_view folder, const vesk::transfer::Client& client) const;

    VeskConfig config_;
    std::unique_ptr<PoisonableMutex<MobileState>> state_;
};

}  // namespace vesk_ffi
