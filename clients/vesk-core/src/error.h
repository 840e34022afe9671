// The engine's one error type.
//
// Every failure in the engine is a `vesk::Error` returned through `vesk::Result<T>`; nothing throws.
// An error has a kind (the I/O kinds callers branch on), its user-facing text, an optional OS error
// number, an optional cause and an optional typed payload. Callers that must tell one failure from
// another (a stale listing, a local change, a recheck request) ask for the payload by type with
// `Error::get<T>()`, never by looking at the text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace vesk {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    CrossesDevices,
    StorageFull,
    ResourceBusy,
    InvalidFilename,
    Other,
};

// Stable English name of a kind, for debug output and test messages.
std::string_view kind_name(ErrorKind kind);

// Maps an errno value to its kind by symbol (EEXIST, ENOTSUP, ...).
ErrorKind kind_from_errno(int err);

// Base of every typed payload an error can carry. Payload types derive from it publicly.
struct ErrorPayload {
    virtual ~ErrorPayload() = default;
};

class Error {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // An error of `kind` carrying `payload`; the text is `message`.
    template <class P>
    static Error with_payload(ErrorKind kind, std::string message, P payload) {
        Error e(kind, std::move(message));
        e.payload_ = std::make_shared<const P>(std::move(payload));
        return e;
    }

    // An OS error: kind from errno, text "{context}: {strerror}" (or strerror alone).
    static Error from_errno(int err, std::string_view context = {});
    // Same, reading the current errno.
    static Error last_os_error(std::string_view context = {});

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::optional<int> raw_os_error() const { return os_error_; }
    // The error underneath this one, if it wraps another.
    const Error* cause() const { return cause_.get(); }

    // The payload as a `P`, or null when the error carries none or one of another type.
    template <class P>
    const P* get() const {
        return dynamic_cast<const P*>(payload_.get());
    }
    template <class P>
    bool is() const {
        return get<P>() != nullptr;
    }
    // Searches this error and its causes for a payload of type `P`.
    template <class P>
    const P* find() const {
        for (const Error* e = this; e; e = e->cause())
            if (const P* p = e->get<P>()) return p;
        return nullptr;
    }

    // A new error with this one as its cause.
    Error wrap(ErrorKind kind, std::string message) const;

    Error& set_os_error(int err) {
        os_error_ = err;
        return *this;
    }
    Error& set_cause(Error cause) {
        cause_ = std::make_shared<const Error>(std::move(cause));
        return *this;
    }

    // "Kind: message" for logs and test output.
    std::string debug() const;

private:
    ErrorKind kind_;
    std::string message_;
    std::optional<int> os_error_;
    std::shared_ptr<const ErrorPayload> payload_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_errno(int err, std::string_view context = {}) {
    return std::unexpected<Error>(Error::from_errno(err, context));
}

}  // namespace vesk

// Propagates a failed Result from the enclosing function. The expression's value is discarded;
// use VESK_ASSIGN for the value.
#define VESK_TRY(expr)                                               \
    do {                                                             \
        auto&& vesk_try_result_ = (expr);                            \
        if (!vesk_try_result_) return std::unexpected(std::move(vesk_try_result_).error()); \
    } while (0)

#define VESK_CONCAT_INNER_(a, b) a##b
#define VESK_CONCAT_(a, b) VESK_CONCAT_INNER_(a, b)
// VESK_ASSIGN(auto x, f()); declares x from the value of f() or returns its error.
#define VESK_ASSIGN(decl, expr) VESK_ASSIGN_IMPL_(VESK_CONCAT_(vesk_assign_, __LINE__), decl, expr)
#define VESK_ASSIGN_IMPL_(tmp, decl, expr)                             \
    auto tmp = (expr);                                                 \
    if (!tmp) return std::unexpected(std::move(tmp).error());          \
    decl = std::move(*tmp)
