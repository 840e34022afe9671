/*
 * Turns OS error numbers into the engine's error values and renders those values as text. A failed
 * system call enters through `last_os_error`, which hands errno to `from_errno`; that picks a
 * kind, builds the message and keeps the raw number. `wrap` puts a new error on top of an existing
 * one, and `debug` prints the resulting chain from the outermost error inwards.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace vesk {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::PermissionDenied: return "PermissionDenied";
        case ErrorKind::ConnectionRefused: return "ConnectionRefused";
        case ErrorKind::ConnectionReset: return "ConnectionReset";
        case ErrorKind::AlreadyExists: return "AlreadyExists";
        case ErrorKind::WouldBlock: return "WouldBlock";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::TimedOut: return "TimedOut";
        case ErrorKind::WriteZero: return "WriteZero";
        case ErrorKind::Interrupted: return "Interrupted";
        case ErrorKind::Unsupported: return "Unsupported";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
        case ErrorKind::NotADirectory: return "NotADirectory";
        case ErrorKind::IsADirectory: return "IsADirectory";
        case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case ErrorKind::CrossesDevices: return "CrossesDevices";
        case ErrorKind::StorageFull: return "StorageFull";
        case ErrorKind::ResourceBusy: return "ResourceBusy";
        case ErrorKind::InvalidFilename: return "InvalidFilename";
        case ErrorKind::Other: return "Other";
    }
    // Reached only by a value outside the enumerators. With no `default` above, compilers can warn
    // when a new kind lacks a name.
    return "Other";
}

ErrorKind kind_from_errno(int err) {
    switch (err) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case EEXIST: return ErrorKind::AlreadyExists;
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two numbers differ; on Linux they are equal, and a duplicate
        // case label would not compile.
        case EWOULDBLOCK:
#endif
        case EAGAIN: return ErrorKind::WouldBlock;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ENOSYS:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
        case ENOTSUP: return ErrorKind::Unsupported;
        case ENOMEM: return ErrorKind::OutOfMemory;
        case ENOTDIR: return ErrorKind::NotADirectory;
        case EISDIR: return ErrorKind::IsADirectory;
        case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
        case EROFS: return ErrorKind::ReadOnlyFilesystem;
        case EXDEV: return ErrorKind::CrossesDevices;
        case ENOSPC:
        case EDQUOT: return ErrorKind::StorageFull;
        case EBUSY: return ErrorKind::ResourceBusy;
        case ENAMETOOLONG: return ErrorKind::InvalidFilename;
        // The kind alone loses the exact number here, but `from_errno` still keeps it in
        // `os_error_`.
        default: return ErrorKind::Other;
    }
}

Error Error::from_errno(int err, std::string_view context) {
    // Copied at once, since a later `strerror` call may overwrite the text it returned.
    std::string text = std::strerror(err);
    if (!context.empty()) text = std::string(context) + ": " + text;
    Error e(kind_from_errno(err), std::move(text));
    e.os_error_ = err;
    return e;
}

// Call it right after the failing call: anything run in between may change errno.
Error Error::last_os_error(std::string_view context) { return from_errno(errno, context); }

// The new error holds a copy of this one and has no payload or OS number of its own. `get<P>()` on
// it therefore gives null, while `find<P>()` still reaches a payload further down.
Error Error::wrap(ErrorKind kind, std::string message) const {
    Error e(kind, std::move(message));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
}

std::string Error::debug() const {
    std::string out(kind_name(kind_));
    out += ": ";
    out += message_;
    if (cause_) {
        out += " (caused by ";
        // Recursion nests the parentheses, as in "Other: save (caused by NotFound: open)".
        // Payloads and raw OS numbers are not printed.
        out += cause_->debug();
        out += ")";
    }
    return out;
}

}  // namespace vesk
