// The client's one error payload, `TransferError`, and which failures are worth a repeat.
#include <cerrno>

#include <fmt/format.h>

#include "json.h"
#include "transfer.h"

namespace vesk::transfer {

// ---- TransferError ----

std::string TransferError::display() const {
    switch (kind) {
        case Kind::Transport: return fmt::format("Vesk 传输失败：{}", message);
        case Kind::Status: return fmt::format("Vesk 服务端返回 HTTP {}：{}", code, body);
        case Kind::Io: return fmt::format("Vesk IO 错误：{}", message);
        case Kind::Json: return fmt::format("Vesk JSON 错误：{}", message);
        case Kind::Protocol: return fmt::format("Vesk 协议错误：{}", message);
    }
    return message;
}

std::string TransferError::debug() const {
    // Writing the text as a JSON string escapes quotes and line breaks, so the result stays on one
    // line.
    auto quoted = [](std::string_view s) { return json::dump(json::Value(std::string(s))); };
    switch (kind) {
        case Kind::Transport: return fmt::format("Transport({})", quoted(message));
        case Kind::Status: return fmt::format("Status {{ code: {}, body: {} }}", code, quoted(body));
        case Kind::Io: return fmt::format("Io({})", quoted(message));
        case Kind::Json: return fmt::format("Json({})", quoted(message));
        case Kind::Protocol: return fmt::format("Protocol({})", quoted(message));
    }
    return {};
}

// Needs both the 409 and a JSON object whose "error" is exactly "stale_current"; a 409 with
// another or an unparsable body gives false.
bool TransferError::is_stale_current() const {
    if (kind != Kind::Status || code != 409) return false;
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find("error");
    return it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == "stale_current";
}

bool TransferError::is_stale_current(const Error& error) {
    const TransferError* te = error.get<TransferError>();
    return te && te->is_stale_current();
}

namespace {
Error carrying(TransferError te, ErrorKind kind) {
    // The text is made before `te` is moved into the payload, which would leave its strings
    // unspecified.
    std::string text = te.display();
    return Error::with_payload(kind, std::move(text), std::move(te));
}
}  // namespace

Error TransferError::transport(std::string description, ErrorKind kind) {
    TransferError te;
    te.kind = Kind::Transport;
    te.message = std::move(description);
    return carrying(std::move(te), kind);
}

Error TransferError::status(std::uint16_t code, std::string body) {
    TransferError te;
    te.kind = Kind::Status;
    te.code = code;
    te.body = std::move(body);
    return carrying(std::move(te), ErrorKind::Other);
}

Error TransferError::io(Error io_error) {
    TransferError te;
    te.kind = Kind::Io;
    te.message = io_error.message();
    // Message and kind are read before `io_error` is moved into the cause. The outer error repeats
    // the kind, while the OS code is reached through the cause, where `is_retryable` looks for it.
    ErrorKind kind = io_error.kind();
    Error e = carrying(std::move(te), kind);
    e.set_cause(std::move(io_error));
    return e;
}

Error TransferError::json(Error json_error) {
    TransferError te;
    te.kind = Kind::Json;
    te.message = json_error.message();
    Error e = carrying(std::move(te), ErrorKind::InvalidData);
    // The cause has to stay attached: `is_retryable` reads the parser's `eof` flag from it, and
    // without it no Json error would be repeated.
    e.set_cause(std::move(json_error));
    return e;
}

Error TransferError::protocol(std::string text) {
    TransferError te;
    te.kind = Kind::Protocol;
    te.message = std::move(text);
    return carrying(std::move(te), ErrorKind::InvalidData);
}

Error io_failure(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }

// Looks at the kind first, then at two OS codes, ECONNABORTED and EPIPE; an error without an OS
// code is judged by its kind alone.
bool is_broken_connection(const Error& io_error) {
    if (io_error.kind() == ErrorKind::ConnectionReset || io_error.kind() == ErrorKind::UnexpectedEof) return true;
    auto os = io_error.raw_os_error();
    return os && (*os == ECONNABORTED || *os == EPIPE);
}

bool is_retryable(const Error& error) {
    const TransferError* te = error.get<TransferError>();
    // An error that carries no `TransferError` is not repeated, whatever its kind.
    if (!te) return false;
    switch (te->kind) {
        case TransferError::Kind::Transport: return true;
        case TransferError::Kind::Status:
            switch (te->code) {
                // Timeouts, throttling and server-side failures may pass on a later try; other
                // codes, such as 404 or the 409 of a stale parent, would meet the same answer
                // again.
                case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
                default: return false;
            }
        case TransferError::Kind::Io: {
            // Without a cause the outer error is judged instead; `TransferError::io` gave it the
            // same kind, so a timeout is still recognised.
            const Error& io = error.cause() ? *error.cause() : error;
            return io.kind() == ErrorKind::TimedOut || is_broken_connection(io);
        }
        case TransferError::Kind::Json: {
            const Error* cause = error.cause();
            const json::JsonError* je = cause ? cause->get<json::JsonError>() : nullptr;
            // Only JSON that failed with `eof` set is worth asking for again; a wrong type or a
            // syntax error is not.
            return je && je->eof;
        }
        case TransferError::Kind::Protocol: return false;
    }
    return false;
}

}  // namespace vesk::transfer
