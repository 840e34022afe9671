// The one error of the app's own layers: what failed, a code, and a detail for the log.
//
// The app never shows a detail: the session controller maps an error to one fixed text by its
// domain and, for folder access, by its case. No detail ever holds a password.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace orvane {

// The folder binding's own checks; the controller's message table maps each case to a text.
enum class FolderAccessError {
    access,    // the folder cannot be reached or read, its bookmark is missing or stale
    nonempty,  // the folder chosen for binding holds an entry
    changed,   // the path is not the bound directory any more
    state,     // the binding does not belong to the account, or its state directory is unusable
    cloud,     // the folder is a cloud item
};

struct AppError {
    enum class Domain {
        folderAccess,  // `access` holds the case
        keychain,      // `code` is the store's status
        system,        // `code` is an errno value
        decode,        // a stored record could not be read (JSON)
        engine,        // `code` is the engine error's variant (1 to 7)
        binding,       // a fault of the boundary to the engine
    };

    Domain domain = Domain::system;
    FolderAccessError access = FolderAccessError::access;
    std::int64_t code = 0;
    std::string detail;

    static AppError folder(FolderAccessError e) { return {Domain::folderAccess, e, 0, {}}; }
    static AppError keychain(std::int64_t status, std::string detail = {}) {
        return {Domain::keychain, FolderAccessError::access, status, std::move(detail)};
    }
    // `what` names the operation; the errno text is appended.
    static AppError system(int err, const std::string& what);
    static AppError decode(std::string detail) { return {Domain::decode, FolderAccessError::access, 0, std::move(detail)}; }
    static AppError engine(std::int64_t variant, std::string detail) {
        return {Domain::engine, FolderAccessError::access, variant, std::move(detail)};
    }
    static AppError binding(std::string detail) { return {Domain::binding, FolderAccessError::access, 0, std::move(detail)}; }

    bool operator==(const AppError&) const = default;
    bool is(FolderAccessError e) const { return domain == Domain::folderAccess && access == e; }
    // A line for the log and for tests.
    std::string debug() const;
};

template <typename T>
using Outcome = std::expected<T, AppError>;
using Done = std::expected<void, AppError>;

inline std::unexpected<AppError> failure(AppError e) { return std::unexpected<AppError>(std::move(e)); }
inline std::unexpected<AppError> failure(FolderAccessError e) { return failure(AppError::folder(e)); }

}  // namespace orvane
