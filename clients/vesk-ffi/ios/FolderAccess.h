// The signed-in account with its keychain store, and the one bound folder with everything done
// directly on it: the default folder, binding, finding the folder again, one engine call on it
// inside a coordinated write, and forgetting the binding.
//
// Every operation here is synchronous and may block (a whole round runs inside `PhoneFolder::sync`),
// so callers run them on background threads; only the keychain calls belong on the main thread,
// which runs the event loop that the keychain store waits in.
//
// Files, below the container's Application Support directory:
//   FolderSync/binding.json          the binding (`PhoneFolder`), one compact JSON object
//   FolderSync/<KEY>/                 the binding's engine state directory, never deleted by the app
//   FolderSync/<KEY>/anchor.db        made empty at binding; the engine turns it into its store
// The default folder lies in the container's Documents directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/AppContainer.h"
#include "Platform/AppError.h"
#include "Platform/SecretStore.h"

namespace orvane {

// The one signed-in account. Kept in the keychain as one compact JSON object with the four keys
// "server", "username", "password" and "channel", all strings and all required.
struct PhoneAccount {
    std::string server;
    std::string username;  // trimmed at sign-in
    std::string password;  // exactly as typed
    std::string channel;   // the personal channel found at sign-in

    bool operator==(const PhoneAccount&) const = default;

    std::string encode() const;
    // Unknown keys are ignored; a missing or mistyped key is a decode error. The error never
    // quotes the data, which holds the password.
    static Outcome<PhoneAccount> decode(std::string_view json);
};

// The keychain item of the account: service = bundle identifier + ".sync", account "account".
// There is never more than one item; every call addresses it by these two names alone.
class PhoneVault {
public:
    explicit PhoneVault(SecretStore& store) : store_(store) {}

    static const std::string& service();
    static constexpr const char* account = "account";

    // The stored account, or none when there is no item. Any other status fails with that status.
    Outcome<std::optional<PhoneAccount>> load();
    // Replaces the item's data, or adds the item when there is none; a failure leaves the earlier
    // item as it was.
    Done save(const PhoneAccount& account);
    // Deletes the item (at sign-out); no item counts as success.
    Done remove();

private:
    SecretStore& store_;
};

// What one folder call hands to the engine: the engine's settings with the binding's state
// directory as its local root, and no key or salt.
struct FolderJobConfig {
    std::string server;
    std::string user;
    std::string appPassword;
    std::string channel;
    std::string localRoot;
    bool operator==(const FolderJobConfig&) const = default;
};

// The engine's folder job for one call. `EngineFolderJob` (EngineFolderJob.h) runs it through the
// engine's app-side bindings; tests script it.
class FolderJob {
public:
    virtual ~FolderJob() = default;
    // One round on the folder; blocks until the engine returns.
    virtual Done run(const FolderJobConfig& config, const std::string& localPath, const std::string& identity) = 0;
    // Releases the files that editors still hold, without contacting the server.
    virtual Done releaseEditors(const FolderJobConfig& config, const std::string& localPath,
                                const std::string& identity) = 0;
    // Whether held edits are outstanding under the binding's state directory.
    virtual Outcome<bool> hasPendingEditors(const std::string& /*statePath*/) { return false; }
    // Asks a running round to stop at its next checkpoint; called from another thread than the
    // round's, while it runs.
    virtual void cancel() {}
};

// The bound folder. Exactly one of `documentName` (a folder directly in Documents) and `bookmark`
// (any other folder) is set in a record made by `bind`.
struct PhoneFolder {
    std::string key;  // upper-case UUID text; names the state directory
    std::string server;
    std::string user;
    std::string channel;
    std::string identity;  // "device:inode" of the folder at binding
    std::string name;      // last component of the chosen path, links not resolved
    std::optional<std::string> documentName;
    std::optional<std::string> bookmark;  // the bookmark record's bytes; base64 in the file
    // The folder's birth text at binding (folder_identity.h), where the volume gives one: a folder
    // made again under the same name can have the same inode, never the same birth time.
    // "identityBirth" in the file; bindings made before it have none.
    std::optional<std::string> identityBirth;

    bool operator==(const PhoneFolder&) const = default;

    // "binding.json": compact, absent optional fields have no key, the bookmark in standard base64
    // with padding.
    std::string encode() const;
    // The six keys "key" to "name" are required strings ("key" a UUID); "documentName",
    // "bookmark" and "identityBirth" may be missing or null; unknown keys are ignored.
    static Outcome<PhoneFolder> decode(std::string_view json);

    static std::filesystem::path bindingDirectory(const AppContainer& container);
    static std::filesystem::path bindingFile(const AppContainer& container);
    std::filesystem::path state(const AppContainer& container) const;

    // The stored binding; none when there is no binding file. A file that cannot be read or
    // decoded fails.
    static Outcome<std::optional<PhoneFolder>> stored(const AppContainer& container);

    // The folder's identity by `lstat`: a failure, or anything but a directory (a symbolic link
    // too), is `changed`.
    static Outcome<std::string> id(const std::filesystem::path& folder);
    // The folder's birth text, links not followed; none when the volume gives no birth time or the
    // folder cannot be examined.
    static std::optional<std::string> birth(const std::filesystem::path& folder);
    // The identity the engine checks: `identity` with the recorded birth text when there is one.
    std::string engineIdentity() const;
    // Whether the directory holds no entry at all (hidden ones count); unreadable is `access`.
    static Outcome<bool> isEmpty(const std::filesystem::path& folder);

    // Makes, or reuses when it is an empty directory, the default folder of the account in
    // Documents: "同步-" + the first 48 letters, digits or "-" of the user name (or "同步文件夹"),
    // then "-2", "-3", … while the name is taken.
    static Outcome<std::filesystem::path> suggested(const AppContainer& container, const PhoneAccount& account);
    // Binds `chosen`, or the default folder when absent: checks it, makes the state directory with
    // an empty "anchor.db" and writes "binding.json" (replacing an earlier one).
    static Outcome<PhoneFolder> bind(const AppContainer& container, const PhoneAccount& account,
                                     std::optional<std::filesystem::path> chosen);
    // The bound folder's path; nothing on disk is examined for a folder in Documents.
    Outcome<std::filesystem::path> resolve(const AppContainer& container) const;
    // One engine call on the folder while holding its coordinated write: a round, or the release of
    // files held by editors (with an empty app password). The binding must belong to the account
    // (`state`), the folder must still have the stored identity and, when one was recorded, the
    // stored birth time (`changed`), and the state directory its "anchor.db" (`state`); neither
    // failure reaches the engine, which is handed `engineIdentity()`.
    Done sync(const AppContainer& container, const PhoneAccount& account, FolderJob& job,
              bool releasingEditors) const;
    // Deletes "binding.json" (none there is success); the state directory stays.
    static Done forget(const AppContainer& container);
};

}  // namespace orvane
