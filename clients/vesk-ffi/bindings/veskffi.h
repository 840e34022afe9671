// The app's typed calls into the engine (namespace `veskffi`).
//
// This header is all app code includes. Every call encodes its arguments into engine buffers,
// calls one export of libvesk_ffi.so, checks the call status and decodes the result or throws.
// The bindings reach the library only through the C interface (vesk_ffi.h) and a table of its
// entry points (veskffi_table.h).
//
// Before the first call into the engine the bindings check once per process, on whichever thread
// comes first, that the library is the one they were generated with (contract version, then the
// interface checksums). A mismatch stops the process with a message advising a clean rebuild.
//
// Errors. A throwing call throws `VeskFfiError` when the engine operation failed (its kind and
// detail are the engine's), or `BindingInternalError` for a fault of the boundary itself (an
// internal engine failure, a malformed reply buffer). A call documented as non-throwing stops the
// process on any failure instead.
//
// Threads. Proxies hold no locks: every method works on a reference of its own (a clone taken
// before the call), so one proxy may be used from several threads at once. `FolderSyncJob::run`
// blocks for the whole round; `FolderSyncJob::cancel` is meant to be called from another thread
// while it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veskffi_records.h"

namespace veskffi {

// ---- value types ----

// The records of the interface description (veskffi_records.h, generated from vesk_ffi.idl):
// `VeskConfig`, `DirEntry`, `SyncStatus`, `PostureSnapshot`, `ReplicaHealth`, `TrashEntry` and
// `UploadOutcome`, fields in wire order and in camel case, with equality and std::hash. For a
// folder sync job `VeskConfig::localRoot` is the binding's state directory; `cryptoKey` and
// `cryptoSalt` must stay absent: the engine refuses encrypted spaces.

// ---- errors ----

// The engine's error for a failed operation: one of seven kinds, each with one detail text.
// `kindName` (generated with the records) names a kind: "InvalidConfig", "NotAuthenticated", ….
class VeskFfiError : public std::exception {
public:
    using Kind = VeskFfiErrorKind;  // generated with the records

    VeskFfiError(Kind kind, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // The debug rendering: `VeskFfiError.Protocol(detail: "…")`.
    const char* what() const noexcept override { return rendering_.c_str(); }

    bool operator==(const VeskFfiError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    Kind kind_;
    std::string detail_;
    std::string rendering_;
};

// A fault of the boundary itself.
class BindingInternalError : public std::exception {
public:
    enum class Case {
        enginePanic,               // the engine failed internally (code 2); carries its message
        bufferOverflow,            // a read went past the end of a reply buffer
        incompleteData,            // bytes left after a complete value
        unexpectedOptionalTag,     // an optional's tag was neither 0 nor 1
        unexpectedEnumCase,        // an error index outside 1..ERROR_KIND_COUNT (7)
        unexpectedNullPointer,     // never raised
        unexpectedCallStatusCode,  // a status code above 3
        unexpectedCallError,       // code 1 from a call that has no error type
        unexpectedStaleHandle,     // never raised
    };

    explicit BindingInternalError(Case c);
    // `enginePanic` with the engine's message (or the fallback text when it is empty).
    static BindingInternalError enginePanic(std::string message);

    Case kind() const { return case_; }
    // The description: the engine's message for `enginePanic`, else the case's fixed text.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const BindingInternalError& other) const {
        return case_ == other.case_ && message_ == other.message_;
    }

private:
    BindingInternalError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
    Case case_;
    std::string message_;
};

// The text `enginePanic` carries when the engine sent no message.
inline constexpr const char* ENGINE_PANIC_FALLBACK = "The engine failed internally without a message";

// ---- the personal channel ----

// The id of the account's personal sync space, created on the service when the account has none.
// Blocks for the requests; throws VeskFfiError or BindingInternalError.
std::string personalSyncChannel(const std::string& server, const std::string& user, const std::string& password);

// ---- FolderSyncJob ----

class FolderSyncJobProtocol {
public:
    virtual ~FolderSyncJobProtocol() = default;
    // Asks a running round to stop at its next checkpoint; a job once cancelled refuses to run.
    // Never throws (a failure stops the process).
    virtual void cancel() const = 0;
    // Whether held edits are outstanding under the state directory.
    virtual bool hasPendingEditors(const std::string& statePath) const = 0;
    // Lets go of files other apps still hold in the bound folder; contacts no service.
    virtual void releaseEditors(const VeskConfig& config, const std::string& localPath,
                                const std::string& identity) const = 0;
    // One sync round of the folder at `localPath` whose identity ("{device}:{inode}") the app
    // recorded at binding; `config.localRoot` is the binding's state directory. Blocks for the
    // whole round. A cancelled round throws VeskFfiError Protocol "本轮同步已暂停".
    virtual void run(const VeskConfig& config, const std::string& localPath, const std::string& identity) const = 0;
};

// One engine job: made for one round (or one release of editors) and dropped after it. The proxy
// owns one reference to the engine object and gives it back when it goes away. Move-only; share
// it through std::shared_ptr when several threads need it (cancel from one, run on another).
class FolderSyncJob final : public FolderSyncJobProtocol {
public:
    struct NoHandle {};

    // A new engine job (a failure stops the process).
    FolderSyncJob();
    // A proxy holding no object (handle 0); it calls nothing when it goes away.
    explicit FolderSyncJob(NoHandle) noexcept {}
    // A proxy taking over one reference the caller owns.
    static FolderSyncJob unsafeFromHandle(std::uint64_t handle) noexcept;

    ~FolderSyncJob() override;
    FolderSyncJob(FolderSyncJob&& other) noexcept;
    FolderSyncJob& operator=(FolderSyncJob&& other) noexcept;
    FolderSyncJob(const FolderSyncJob&) = delete;
    FolderSyncJob& operator=(const FolderSyncJob&) = delete;

    std::uint64_t handle() const { return handle_; }
    // A new reference to the same object (a failure stops the process).
    std::uint64_t cloneHandle() const;

    void cancel() const override;
    bool hasPendingEditors(const std::string& statePath) const override;
    void releaseEditors(const VeskConfig& config, const std::string& localPath,
                        const std::string& identity) const override;
    void run(const VeskConfig& config, const std::string& localPath, const std::string& identity) const override;

private:
    std::uint64_t handle_ = 0;
};

// ---- VeskMobile ----

class VeskMobileProtocol {
public:
    virtual ~VeskMobileProtocol() = default;
    // Downloads the listed file at `path` to the local path `dest` (parents created, an existing
    // file replaced, nothing landed unless the whole body checks out); the bytes written.
    virtual std::uint64_t downloadFile(const std::string& path, const std::string& dest) const = 0;
    // ".vesk/", then the rules of the folder's ".tavrinignore". Never throws (a failure stops
    // the process); contacts no service.
    virtual std::vector<std::string> exclusionRules() const = 0;
    // The children of a folder of the channel ("" or "/" for its root), sorted by path.
    virtual std::vector<DirEntry> listDirectory(const std::string& path) const = 0;
    // A pairing code for a storage node of the user's own.
    virtual std::string pairingCode() const = 0;
    virtual PostureSnapshot posture() const = 0;
    // At most 8 MiB of the listed file at `path` from `offset`; empty past the end.
    virtual std::vector<std::uint8_t> readFileChunk(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) const = 0;
    virtual ReplicaHealth replicaHealth() const = 0;
    // Restores a trash item (its id is 32 hexadecimal digits); true.
    virtual bool restoreTrash(const std::string& id) const = 0;
    virtual SyncStatus status() const = 0;
    virtual std::vector<TrashEntry> trashItems() const = 0;
    // Uploads a local file to the relative `remotePath` and publishes a listing holding it.
    virtual UploadOutcome uploadFile(const std::string& localPath, const std::string& remotePath) const = 0;
};

// An account-level view of one channel (`config.channel`) and single-file transfers. For this
// object `config.localRoot` is the root of a synced folder. Every method blocks for its requests;
// calls may overlap on several threads. Move-only, like FolderSyncJob.
class VeskMobile final : public VeskMobileProtocol {
public:
    struct NoHandle {};

    // A new engine object; throws VeskFfiError InvalidConfig for a blank setting or a key or salt.
    explicit VeskMobile(const VeskConfig& config);
    explicit VeskMobile(NoHandle) noexcept {}
    static VeskMobile unsafeFromHandle(std::uint64_t handle) noexcept;

    ~VeskMobile() override;
    VeskMobile(VeskMobile&& other) noexcept;
    VeskMobile& operator=(VeskMobile&& other) noexcept;
    VeskMobile(const VeskMobile&) = delete;
    VeskMobile& operator=(const VeskMobile&) = delete;

    std::uint64_t handle() const { return handle_; }
    std::uint64_t cloneHandle() const;

    std::uint64_t downloadFile(const std::string& path, const std::string& dest) const override;
    std::vector<std::string> exclusionRules() const override;
    std::vector<DirEntry> listDirectory(const std::string& path) const override;
    std::string pairingCode() const override;
    PostureSnapshot posture() const override;
    std::vector<std::uint8_t> readFileChunk(const std::string& path, std::uint64_t offset,
                                            std::uint64_t length) const override;
    ReplicaHealth replicaHealth() const override;
    bool restoreTrash(const std::string& id) const override;
    SyncStatus status() const override;
    std::vector<TrashEntry> trashItems() const override;
    UploadOutcome uploadFile(const std::string& localPath, const std::string& remotePath) const override;

private:
    std::uint64_t handle_ = 0;
};

}  // namespace veskffi

// ---- hashing (the records' hashes are generated with them) ----

template <> struct std::hash<veskffi::VeskFfiError> { std::size_t operator()(const veskffi::VeskFfiError&) const noexcept; };
