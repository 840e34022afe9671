/*
 * Keeps the process-wide table of granted folders with their access counts, and makes and reads
 * the bookmarks that fill it. Resolving a bookmark grants its path, and only then can start
 * succeed on it. One mutex guards the table, so callers on different threads may share it.
 */
#include "Platform/FolderScope.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <nlohmann/json.hpp>

namespace orvane {

namespace fs = std::filesystem;

SecurityScopes& SecurityScopes::shared() {
    static SecurityScopes scopes;
    return scopes;
}

std::string SecurityScopes::keyOf(const fs::path& folder) {
    // Compares text only and resolves no links: "/a/./b/" and "/a/b" share a key, while a link to
    // that folder has its own.
    std::string s = folder.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

void SecurityScopes::grant(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    // A repeated grant keeps the current count, so resolving a bookmark again while access is
    // active loses no starts.
    granted_.try_emplace(keyOf(folder), 0);
}

bool SecurityScopes::start(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    auto it = granted_.find(keyOf(folder));
    if (it == granted_.end()) return false;
    ++it->second;
    return true;
}

void SecurityScopes::stop(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    auto it = granted_.find(keyOf(folder));
    if (it != granted_.end() && it->second > 0) --it->second;
}

int SecurityScopes::active(const fs::path& folder) const {
    std::lock_guard lock(mutex_);
    auto it = granted_.find(keyOf(folder));
    return it == granted_.end() ? 0 : it->second;
}

Outcome<std::string> Bookmark::create(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return failure(AppError::system(errno, "cannot make a bookmark"));
    nlohmann::json record = {{"v", version},
                             {"path", folder.lexically_normal().string()},
                             {"device", static_cast<std::uint64_t>(st.st_dev)},
                             {"inode", static_cast<std::uint64_t>(st.st_ino)}};
    return record.dump();
}

Outcome<Bookmark::Resolved> Bookmark::resolve(std::string_view data) {
    // With exceptions turned off, damaged text gives a discarded value, which the object check
    // below rejects.
    nlohmann::json record = nlohmann::json::parse(data, nullptr, false);
    if (!record.is_object()) return failure(AppError::decode("bookmark is not a record"));
    auto v = record.find("v");
    auto path = record.find("path");
    // The type is checked before get, which would throw on a version stored as text.
    if (v == record.end() || !v->is_number_integer() || v->get<std::int64_t>() != version)
        return failure(AppError::decode("bookmark of an unknown version"));
    if (path == record.end() || !path->is_string() || path->get_ref<const std::string&>().empty())
        return failure(AppError::decode("bookmark without a path"));
    Resolved out{fs::path(path->get<std::string>()), false};
    SecurityScopes::shared().grant(out.folder);
    return out;
}

Outcome<bool> isUbiquitousItem(const fs::path& folder) {
    char value[8] = {};
    ssize_t n = ::getxattr(folder.c_str(), ubiquitousAttribute, value, sizeof value);
    if (n < 0) {
        int err = errno;
        // ERANGE means the value is longer than the eight-byte buffer, so it cannot be "1".
        if (err == ENODATA || err == ENOTSUP || err == ENOENT || err == ENOTDIR || err == ERANGE) return false;
        return failure(AppError::system(err, "cannot read the folder's cloud attribute"));
    }
    // The value comes without a terminator, so its length counts: "1" followed by a newline is two
    // bytes and gives false.
    return std::string_view(value, static_cast<std::size_t>(n)) == "1";
}

}  // namespace orvane
