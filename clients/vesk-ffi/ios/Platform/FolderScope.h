// Access to folders outside the app's own container: security scopes, bookmarks and cloud items.
//
// Security scopes. A folder path carries a scope only when the folder picker or a resolved bookmark
// handed it out (`grant`); starting access on such a path succeeds and is counted, starting it on
// any other path (the app's own Documents, say) gives false. Every granted start is matched by one
// stop. Linux has no sandbox, so a scope is bookkeeping of who may reach a folder, not a permission.
//
// Bookmarks. A bookmark is a small versioned record of the folder {path, device, inode}, stored by
// the binding as bytes. Resolving gives the path back and grants it a scope. It is never stale: a
// folder replaced at the same path is caught by the binding's identity check instead, and a moved
// folder is not followed.
//
// Cloud items. This system has no cloud-backed folders; a folder counts as one only when it
// carries the extended attribute "user.orvane.ubiquitous" with the value "1" (tests mark folders
// so).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/AppError.h"

namespace orvane {

class SecurityScopes {
public:
    static SecurityScopes& shared();

    void grant(const std::filesystem::path& folder);
    bool start(const std::filesystem::path& folder);
    void stop(const std::filesystem::path& folder);
    // Starts not yet stopped on the path.
    int active(const std::filesystem::path& folder) const;

private:
    static std::string keyOf(const std::filesystem::path& folder);
    mutable std::mutex mutex_;
    std::map<std::string, int> granted_;  // path -> active starts
};

// Starts a scope and stops it again when it goes out of scope, if it was granted.
class ScopedAccess {
public:
    explicit ScopedAccess(std::filesystem::path folder)
        : folder_(std::move(folder)), granted_(SecurityScopes::shared().start(folder_)) {}
    ~ScopedAccess() {
        if (granted_) SecurityScopes::shared().stop(folder_);
    }
    ScopedAccess(const ScopedAccess&) = delete;
    ScopedAccess& operator=(const ScopedAccess&) = delete;
    bool granted() const { return granted_; }

private:
    std::filesystem::path folder_;
    bool granted_;
};

struct Bookmark {
    static constexpr int version = 1;

    // The record of an existing folder (its metadata, links followed); a failure of the metadata
    // call is a system error.
    static Outcome<std::string> create(const std::filesystem::path& folder);

    struct Resolved {
        std::filesystem::path folder;
        bool stale = false;
    };
    // Reads a record made by `create`; anything else (another version, a damaged record) is a
    // decode error. The folder is granted a scope.
    static Outcome<Resolved> resolve(std::string_view data);
};

inline constexpr const char* ubiquitousAttribute = "user.orvane.ubiquitous";

// Whether the folder is a cloud item. A missing attribute, a missing folder and a file system
// without extended attributes all read as false; any other failure is a system error.
Outcome<bool> isUbiquitousItem(const std::filesystem::path& folder);

}  // namespace orvane
