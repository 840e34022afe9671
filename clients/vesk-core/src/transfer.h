// The engine's blocking HTTP client for the service: the JSON sync API under
// base + "/api/vesk/v1" and the web-drive side under base + "/api/dav/".
//
// Layers, bottom up:
//   `Agent`       one libcurl connection pool with its settings (time-outs, redirects, TLS);
//                 copies share the pool. It performs `Request`s and hands back `Outcome`s:
//                 a `Response` whose body is read as a stream, or an `HttpFailure`.
//   `finish`, `watcher_response`
//                 turn an outcome into a response or a `TransferError`.
//   `Client`      base address, Basic credentials, an agent and the shared paged-listing
//                 capability byte; every call of the sync API is a member.
//
// Every failure of a client call is a `vesk::Error` whose payload is a `TransferError`
// (find it with `error.get<transfer::TransferError>()`); its text is the error's display text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "io.h"
#include "json.h"
#include "listing_store.h"

namespace vesk::weave {
struct Weave;
}
namespace vesk {
struct RoundStop;
}

namespace vesk::transfer {

namespace pages {
class PreparedEntries;
class EntryTexts;
}

// ---- limits ----

// Longest reply body read whole as text.
inline constexpr std::size_t TEXT_LIMIT = 10485760;
// Longest body of a current listing ("current").
inline constexpr std::size_t CURRENT_BODY_LIMIT = 67108864;
// Longest body of a revision check ("current" with "If-None-Match").
inline constexpr std::size_t REVISION_BODY_LIMIT = 33554432;
// Buffer through which streamed JSON bodies are parsed.
inline constexpr std::size_t STREAM_BUFFER = 8192;
// Paths asked per directory-history request.
inline constexpr std::size_t DIRECTORY_HISTORY_BATCH = 400;

// ---- the error ----

// The payload of every failure of a client call. The variant's data is kept here; the `Io` and
// `Json` variants keep their underlying error as the carrying `Error`'s cause.
struct TransferError : ErrorPayload {
    enum class Kind : std::uint8_t { Transport, Status, Io, Json, Protocol };

    Kind kind = Kind::Protocol;
    // Transport: the HTTP client's own description. Protocol: the fixed sentence.
    // Io, Json: the underlying error's text.
    std::string message;
    // Status only.
    std::uint16_t code = 0;
    std::string body;

    // "Vesk 传输失败：{}", "Vesk 服务端返回 HTTP {}：{}", "Vesk IO 错误：{}", "Vesk JSON 错误：{}",
    // "Vesk 协议错误：{}".
    std::string display() const;
    // The variant's name with its data: Transport("…"), Status { code: 409, body: "…" }, …
    std::string debug() const;

    // A 409 whose body is a JSON object with "error" = "stale_current".
    bool is_stale_current() const;
    // The same test on an error: false when it carries no transfer error.
    static bool is_stale_current(const Error& error);

    // Builders of the carrying error. `io` and `json` keep the given error as the cause.
    static Error transport(std::string description, ErrorKind kind = ErrorKind::Other);
    static Error status(std::uint16_t code, std::string body);
    static Error io(Error io_error);
    static Error json(Error json_error);
    static Error protocol(std::string text);
};

// An I/O error of `kind` with `text`, as `TransferError::io` carries it.
Error io_failure(ErrorKind kind, std::string text);

// True for: Transport; Status 408, 425, 429, 500, 502, 503, 504; Io of kind connection reset,
// connection aborted, broken pipe, timed out or unexpected end of file; Json whose text ended
// inside a value, string, array or object. False for everything else, an error without a transfer
// payload included.
bool is_retryable(const Error& error);

// True for an I/O error of a broken connection: kind connection reset or unexpected end of file,
// or the system's "connection aborted" or "broken pipe" (which have no kind of their own).
bool is_broken_connection(const Error& io_error);

// ---- requests and responses ----

using Header = std::pair<std::string, std::string>;

// One HTTP request: method, absolute URL, headers in the order set, and a body.
class Request {
public:
    Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

    // Sets a header; a header of the same name (any letter case) is replaced in place.
    Request& set(std::string_view name, std::string_view value);
    // The body, sent from memory (it can be sent again after a redirect).
    Request& body(std::string bytes);
    // The body, streamed from `reader` (borrowed until the response is dropped); `length` bytes
    // are announced. Such a request is never repeated by a redirect.
    Request& stream(io::Reader& reader, std::uint64_t length);

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<Header>& headers() const { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const;
    bool has_body() const { return has_body_; }
    const std::string& body_bytes() const { return body_; }
    io::Reader* body_reader() const { return reader_; }
    std::uint64_t body_length() const { return reader_ ? reader_length_ : body_.size(); }

private:
    friend class Agent;
    std::string method_;
    std::string url_;
    std::vector<Header> headers_;
    bool has_body_ = false;
    std::string body_;
    io::Reader* reader_ = nullptr;
    std::uint64_t reader_length_ = 0;
};

namespace detail {
class Exchange;
struct AgentState;
}

// A reply whose status line and headers have arrived; the body is read on demand through
// `body()` and the connection goes back to the pool once the body has been read to its end.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status() const;
    // The URL that answered (after redirects).
    const std::string& url() const;
    // The reply's headers as received, in order; values without surrounding blanks.
    const std::vector<Header>& headers() const;
    // The first header of that name (any letter case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
    // The body as a stream. A connection failure while reading is an I/O error (reset, time-out,
    // unexpected end of file when the body ended before its announced length).
    io::Reader& body();

private:
    friend class Agent;
    explicit Response(std::unique_ptr<detail::Exchange> exchange);
    std::unique_ptr<detail::Exchange> exchange_;
};

// A failure reported by the HTTP client itself, before `finish` turns it into a transfer error.
class HttpFailure {
public:
    enum class Kind : std::uint8_t {
        Transport,  // no usable reply: connection, TLS, time-out, protocol
        Status,     // a reply of status 400 or above; the reply is kept
        Refused,    // the client refused to send the request (see `Client`)
    };

    static HttpFailure transport(std::string description, std::optional<ErrorKind> io_kind);
    // A transport failure because the streamed request body could not be read.
    static HttpFailure body_failed(Error error);
    static HttpFailure status(Response response);
    static HttpFailure refused(std::string text);

    Kind kind() const { return kind_; }
    // Transport: the client's description. Refused: the refusal text.
    const std::string& message() const { return message_; }
    // Transport: the I/O kind underneath (connection reset, time-out, early end), when known.
    std::optional<ErrorKind> io_kind() const { return io_kind_; }
    // Transport: the read failure of a streamed request body (`finish` makes it `Io`).
    const std::optional<Error>& body_error() const { return body_error_; }
    // Status: the status code, else 0.
    std::uint16_t status() const;
    // Status: the reply.
    Response* response() { return response_.get(); }

private:
    Kind kind_ = Kind::Transport;
    std::string message_;
    std::optional<ErrorKind> io_kind_;
    std::optional<Error> body_error_;
    std::unique_ptr<Response> response_;
};

using Outcome = std::expected<Response, HttpFailure>;

// Transport → `Transport` (the client's text); Status → `Status` with the code and the body read
// whole as text (empty when it cannot be read); Refused → `Protocol`; any reply passes through,
// whatever its status.
Result<Response> finish(Outcome outcome);

// Like `finish`, but only a 200 reply (and a 304 reply with `allow_not_modified`) passes; any
// other status becomes `Status` with that code and an empty body, and the body is not read.
Result<Response> watcher_response(Outcome outcome, bool allow_not_modified);

// True only for a transport failure caused by a reset, aborted or broken connection or by an
// early end of the stream (a pooled connection that went stale).
bool stale_connection(const HttpFailure& failure);

// ---- reading bodies ----

// The whole body as text: at most `limit` bytes (a longer body is an `Io` failure that is not
// retryable), invalid UTF-8 replaced by U+FFFD.
Result<std::string> read_text(Response& response, std::size_t limit = TEXT_LIMIT);
// `read_text`, then one JSON value (`Json` on failure).
Result<json::Value> read_json(Response& response);
// One item of a reply list read by `plain_reply_list`: a string, or a receipt's "digest" and "bytes".
struct ReplyItem {
    std::string text;
    std::uint64_t bytes = 0;
};
// The items of a reply text that is exactly one object whose one member `name` is an array of
// strings, or with `receipts` an array of objects that hold a string "digest" and a positive integer
// "bytes" and nothing else; read without building a JSON value, and only in the plainest spelling
// (strings of printable ASCII without escapes, integers without sign, fraction or exponent). Any
// other text gives none, whether valid JSON or not: the caller reads it as a JSON value.
std::optional<std::vector<ReplyItem>> plain_reply_list(std::string_view text, std::string_view name, bool receipts);
// A reply that is mostly one list: its items when `plain_reply_list` reads the body, else the body
// as `read_json` reads it (with its failures).
struct ListReply {
    std::optional<std::vector<ReplyItem>> items;
    json::Value value;
};
Result<ListReply> read_list_reply(Response& response, std::string_view name, bool receipts);
// The body parsed as one JSON value as it streams in, through a `STREAM_BUFFER` buffer, at most
// `limit` bytes. A body longer than the limit is cut there and fails as `Json` (not retryable).
Result<json::Value> read_json_stream(Response& response, std::size_t limit);
// The body read as a server listing as it streams in (its "entries" array straight into the compact
// store), with the buffer, limit and failures of `read_json_stream`.
Result<listing::ServerListing> read_listing_stream(Response& response, std::size_t limit);
// At most `max` raw bytes of the body (`Io` on a read failure); the caller compares the length.
Result<std::string> read_bytes(Response& response, std::size_t max);

// Invalid UTF-8 sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// ---- bodies and addresses ----

// A standard gzip member of the bytes at the fastest compression level, or `Io`.
Result<std::string> gzip_bytes(std::string_view bytes);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string urlencode(std::string_view text);

// The base check of control connections, on a base without trailing "/": "https://…", or exactly
// "http://127.0.0.1" / "http://[::1]" with an optional port 1-65535 (optionally written with "+").
bool base_is_secure(std::string_view base);

// True when `s` is 64 lower-case hexadecimal digits.
bool is_lower_hex64(std::string_view s);

// ---- stop flags ----

// The flags that stop a transfer from outside: the worker's hand-over flag and the job's cancel
// flag, each optional and shared with the threads that set them. An exchange under way looks at
// them while it sends, receives or waits (at least ten times a second) and ends at once when one
// is set; the time-outs of the agent apply all the same.
struct StopFlags {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<bool>> handover;
    // A flag of the exchange's own caller (a helper thread told to give up its fetch): it ends an
    // exchange as the two others do, but it is no stop of the round: `raised_flag` leaves it out,
    // so the exchange fails with a plain "interrupted" error and no phase is recorded.
    std::shared_ptr<std::atomic<bool>> abandon = nullptr;

    bool any() const { return cancel || handover || abandon; }
    bool raised() const {
        return (handover && handover->load()) || (cancel && cancel->load()) || (abandon && abandon->load());
    }
    // Which flag is set, the hand-over first.
    enum class Raised { None, Handover, Cancel };
    Raised raised_flag() const;
    // The error of a set flag: hand-over "正文传输已结束，转入完整核对", cancel "本轮同步已暂停",
    // both I/O errors of kind "interrupted"; none while neither is set. A pure query, as is
    // `stopped` (the error of the flags now).
    static std::optional<Error> error_of(Raised raised);
    std::optional<Error> stopped() const;
    // What a step that ends on the flags does: records the phase "paused" for a cancel (not on a
    // parallel receive thread) and gives `error_of(raised)`.
    static std::optional<Error> stop(Raised raised);
    // The flags now, acted on with `stop`, as the `Io` transfer error.
    Status check() const;
};

// ---- the agent ----

struct AgentConfig {
    std::uint64_t connect_timeout_secs = 30;
    std::uint64_t timeout_secs = 600;  // the whole exchange, body included
    unsigned max_redirects = 5;        // 0: a redirect reply is returned as it is
};

// A connection pool and its settings. HTTP/1.1 over plain TCP or TLS 1.2+ (certificates checked
// against the system's CA store), no proxy (the environment is ignored), no
// "Expect: 100-continue". Redirects are followed by the agent itself: at most `max_redirects`,
// "Authorization" is never carried to the next address, https never goes on to http, plain http
// goes on only to this machine (127.0.0.1, [::1], localhost), and a request body is never carried
// to another origin (scheme, host and port): such a redirect fails as a transport failure.
// Copies share the pool; the pool is safe to use from several threads.
class Agent {
public:
    explicit Agent(AgentConfig config = {});

    const AgentConfig& config() const;
    // Connections opened so far by every exchange of this pool (a reused one is not counted).
    std::uint64_t connections_made() const;
    // Sends the request and waits for the status line and headers of the final reply. A raised
    // stop flag ends the exchange, also while its body is read, with a transport failure that
    // carries the stop's error (`finish` makes it `Io` of kind "interrupted").
    Outcome send(Request request, const StopFlags& stop = {}) const;

private:
    std::shared_ptr<detail::AgentState> state_;
};

// ---- the client ----

// The typed reply of `Client::retired_directories` ("struct DirectoryHistory").
struct DirectoryHistory {
    std::vector<std::string> retired;
};

// The typed reply of `Client::exchange_directories` ("struct Reply").
struct ExchangeReply {
    std::string state;
    std::optional<std::string> head;
};

class Client {
public:
    // The `new` construction: a fresh agent with an overall time-out of 600 s, a connect time-out
    // of 30 s and at most 5 redirects. Never fails; but when the base is plain http and not
    // loopback, every request is refused with `Protocol` "远端通知要求 HTTPS" before it is sent,
    // so the credentials never travel in the clear.
    Client(std::string_view base, std::string_view user, std::string_view password);

    // A client over the caller's agent (same refusal rule as the constructor).
    static Client with_agent(std::string_view base, std::string_view user, std::string_view password,
                             Agent agent);
    // A client for short control traffic: connect time-out 5 s, no redirects, overall time-out
    // `timeout_secs`; or `Protocol` "远端通知要求 HTTPS" when `base_is_secure` refuses the base.
    static Result<Client> control_connection(std::string_view base, std::string_view user,
                                             std::string_view password, std::uint64_t timeout_secs);
    // `control_connection` with 27 s.
    static Result<Client> for_remote_hints(std::string_view base, std::string_view user,
                                           std::string_view password);

    // The stop flags of every later request of this client (copies made afterwards share them).
    void stop_on(StopFlags flags) { stop_ = std::move(flags); }
    const StopFlags& stop_flags() const { return stop_; }

    const std::string& base() const { return base_; }
    const std::string& authorization() const { return authorization_; }
    const Agent& agent() const { return agent_; }

    // The paged-listing capability, shared by every copy of this client:
    // 0 not yet known, 1 the server has no paged listings, 2 it has them.
    std::uint8_t snapshot_pages() const { return snapshot_pages_->load(); }
    void set_snapshot_pages(std::uint8_t value) const { snapshot_pages_->store(value); }

    // ---- addressing ----

    // base + "/api/vesk/v1" + "/" + the path without its leading "/".
    std::string endpoint(std::string_view path) const;
    // base + "/api/dav/" + the segments of root and path ("" and "." dropped, each encoded).
    std::string drive_url(std::string_view root, std::string_view path) const;

    // ---- requests ----

    // A request to `url` carrying "Authorization" and "X-Tavrin-Client" = "1".
    Request request(std::string_view method, std::string url) const;
    // Sets "Authorization", "X-Tavrin-Client" = "1" and, when given, "Content-Type".
    Request decorate(Request request, std::optional<std::string_view> content_type) const;
    // Sends through the agent. Refuses (`HttpFailure::Kind::Refused`) a request when the base is
    // refused, and a request under the API or web-drive prefix whose path has a "." or ".."
    // segment (also percent-encoded) or an empty segment.
    Outcome send(Request request) const;

    // ---- generic JSON calls ----

    Result<json::Value> get_json(std::string_view path) const;
    Result<json::Value> post_json(std::string_view path, const json::Value& body) const;

    // ---- channels and current listing ----

    Result<std::vector<json::Value>> channels() const;
    Result<std::string> channel_cloud_path(std::string_view channel_id) const;
    // The current listing of `channel`, checked against the channel and its announced form, with
    // its entries held compactly: read from the reply's body, or, for a paged listing, straight
    // from the snapshot's pages, each let go once the parse has passed it. `base` (a revision id)
    // asks the service for the directory exchanges made on top of it.
    Result<listing::ServerListing> get_listing_since(std::string_view channel,
                                                     std::optional<std::string_view> base) const;
    Result<listing::ServerListing> get_listing(std::string_view channel) const;
    // The same listing as one value.
    Result<json::Value> get_current_since(std::string_view channel, std::optional<std::string_view> base) const;
    Result<json::Value> get_current(std::string_view channel) const;
    // The current revision, or "" when the channel has no listing.
    Result<std::string> current_revision(std::string_view channel, std::string_view known) const;

    // ---- listing commits and directory calls ----

    Result<std::string> post_current(std::string_view channel, std::optional<std::string_view> parent,
                                     json::Value entries) const;
    // The same for entries given as their texts.
    Result<std::string> post_current_texts(std::string_view channel, std::optional<std::string_view> parent,
                                           const pages::EntryTexts& entries) const;
    Result<std::string> send_current(std::string_view path, const json::Value& body) const;
    // The same for a body given as its compact text.
    Result<std::string> send_current_text(std::string_view path, std::string_view body) const;
    Result<std::string> commit_prepared_entries(std::string_view channel, std::optional<std::string_view> parent,
                                                pages::PreparedEntries prepared, std::string_view attempt,
                                                const std::vector<std::string>& delete_empty_directories,
                                                const std::vector<std::string>& recreate_directories) const;
    Result<std::string> post_current_attempt(std::string_view channel, std::optional<std::string_view> parent,
                                             json::Value entries, std::string_view attempt) const;
    Result<std::string> post_current_attempt_with_empty_deletions(
        std::string_view channel, std::optional<std::string_view> parent, json::Value entries,
        std::string_view attempt, const std::vector<std::string>& delete_empty_directories) const;
    // The committed revision, or none when the server cancelled the attempt.
    Result<std::optional<std::string>> resolve_current_attempt(std::string_view channel,
                                                               std::string_view attempt) const;
    Result<std::set<std::string>> retired_directories(std::string_view channel,
                                                      std::optional<std::string_view> parent,
                                                      const std::vector<std::string>& paths) const;
    Result<ExchangeReply> exchange_directories(std::string_view channel, std::string_view base,
                                               std::string_view first, std::string_view second) const;

    // ---- web-drive, weaves and chunks (transfer/*.cpp) ----

    // Takes each downloaded frame: its index in the whole digest list (from 0, across batches and
    // re-requests) and its bytes, borrowed for the call. A failure ends the stream with it.
    using FrameHandler = std::function<Status(std::uint64_t index, std::string_view frame)>;
    // One change hint of the web drive's feed.
    struct RemoteHint {
        std::string cursor;             // 32 lower-case hexadecimal digits
        std::uint64_t retry_after = 0;  // seconds: 0 when the server gave none, else 1 to 60
    };
    // The target of the slots form of the download stream: one slot per requested digest, in
    // request order, empty at the start. With `limits` (one per slot: the length the chunk
    // declares) a frame longer than its slot's limit is not kept: it is noted in `overlong` and
    // ends the stream, so that a server can never make a batch hold more than its chunks declare.
    struct EbbSlots {
        struct Overlong {
            std::size_t slot = 0;
            std::uint64_t length = 0;
        };
        std::vector<std::optional<std::string>> frames;
        std::vector<std::uint64_t> limits;
        std::optional<Overlong> overlong;
    };
    // The server's receipt of one chunk of an upload batch.
    struct DriftReceipt {
        std::string digest;
        std::uint64_t bytes = 0;
    };

    // PROPFIND "Depth: 0" of a web-drive address: the 207 reply (body unread), or none for 404;
    // another reply below 400 fails with `Protocol` "目录核对返回 HTTP {}".
    Result<std::optional<Response>> drive_stat(const std::string& url) const;
    Result<bool> drive_path_exists(std::string_view root, std::string_view path) const;
    // The 64-digit content digest the drive serves under a path it shows as a collection, when
    // the body there still has `size` bytes; none when the item is missing or no collection.
    Result<std::optional<std::string>> drive_overlap_hash(std::string_view root, std::string_view path,
                                                          std::uint64_t size) const;
    // OPTIONS on the web drive, sent without credentials: whether cursor change hints are offered.
    Result<bool> supports_remote_hints() const;
    // The change feed: the immediate form without a cursor, the long poll with one.
    Result<RemoteHint> remote_hint(std::string_view cursor) const;

    // GET "weaves/{id}"; the id must be 64 hexadecimal digits ("正文清单版本无效").
    Result<json::Value> get_weave(std::string_view id) const;
    // POST "weaves/get", 400 ids a request; the "weaves" arrays joined in order.
    Result<std::vector<json::Value>> get_weaves(std::span<const std::string> ids) const;
    // POST "weaves" with the weave's text form; the reply's "id".
    Result<std::string> post_weave(const weave::Weave& weave) const;
    // POST "weaves/batch" in gzip bodies of at most 400 weaves and 524,288 bytes of text (unless
    // one weave alone is longer); one id per weave, in order.
    Result<std::vector<std::string>> post_weaves_batch(std::span<const json::Value> weaves) const;
    // The same for weaves given as their compact value texts (`weave::Weave::value_text`).
    Result<std::vector<std::string>> post_weave_texts(std::span<const std::string> texts) const;
    // Sends one closed batch body holding `count` weaves and appends the checked ids to `ids`.
    Status send_weave_records(std::string_view body, std::size_t count, std::vector<std::string>& ids) const;

    // Downloads the chunks 512 digests a request: frame k goes into slot k of `slots` (grown to
    // the digest count; what the slot held is replaced) and `bytes` grows by its length. The bound
    // folder's stop flags are tested before each frame is kept (as `RoundStop::check_cancelled`
    // does; `Io` of kind "interrupted"), and a stopped frame is not kept. The number of frames
    // received.
    Result<std::uint64_t> ebb_stream(std::span<const std::string> digests, const RoundStop& root,
                                     EbbSlots& slots, std::uint64_t& bytes) const;
    // Downloads the chunks `batch` digests a request (clamped to 1 ... 10,000) and hands each
    // frame to `handler` in order. The number of frames handed on.
    Result<std::uint64_t> ebb_stream_with_batch(std::span<const std::string> digests, std::size_t batch,
                                                const FrameHandler& handler) const;
    // POST "sound", 10,000 digests a request: the digests the server lacks, in reply order.
    Result<std::vector<std::string>> sound(std::span<const std::string> digests) const;
    // PUT "drifts/{digest}" with the chunk's bytes.
    Status put_drift(std::string_view digest, std::string_view bytes) const;
    // PUT "drifts/batch" with a body framed already (each chunk as its 4-byte big-endian length and
    // its bytes), sent as it lies: `digests[i]` is the SHA-256 digest (hexadecimal) of the i-th
    // chunk. A body longer than 6,291,456 bytes, or one that does not split into exactly that many
    // frames, is refused before sending. Every receipt must name the digest and length of the chunk
    // sent in its place, else the batch fails.
    Result<std::vector<DriftReceipt>> put_framed_drifts(std::string_view framed,
                                                        std::span<const std::string> digests) const;

private:
    // The frame stream of the two downloads, `batch` digests a request, with its one re-request
    // per batch after a stale connection or a broken read.
    Result<std::uint64_t> ebb_batches(std::span<const std::string> digests, std::size_t batch,
                                      const FrameHandler& on_frame) const;

private:
    Client(std::string_view base, std::string_view user, std::string_view password, Agent agent, bool refused);

    std::string base_;
    std::string authorization_;
    Agent agent_;
    std::shared_ptr<std::atomic<std::uint8_t>> snapshot_pages_;
    bool refused_ = false;
    StopFlags stop_;
};

}  // namespace vesk::transfer
