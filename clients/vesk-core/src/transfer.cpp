// The client's core: stop flags, requests, addresses and the client's own calls. Beside it:
// transfer/errors.cpp, transfer/agent.cpp (the only file that sees libcurl), transfer/bodies.cpp,
// transfer/listing.cpp, and the chunk, weave, page and web-drive calls.
#include "transfer.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "activity.h"
#include "transfer/headers.h"

namespace vesk::transfer {

namespace {

// This prefix carries no closing slash while the web-drive one below does, so code that joins the
// API prefix to a path adds the "/" itself and code that uses the other must not.
constexpr std::string_view API_PREFIX = "/api/vesk/v1";
constexpr std::string_view DRIVE_PREFIX = "/api/dav/";
constexpr std::string_view HTTPS_REQUIRED = "远端通知要求 HTTPS";
constexpr std::string_view BAD_PATH_SEGMENT = "请求地址含有无效的路径段";

// The result is a view into the caller's text, so it must not outlive it. Text made only of
// slashes comes back empty.
std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trim_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

std::string base64(std::string_view bytes) {
    // Every three bytes, or part of three, become four characters: 5 bytes give 4 * ((5 + 2) / 3)
    // = 8. The encoder also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// A decimal port 1-65535, optionally written with a leading "+".
bool valid_port(std::string_view s) {
    // Only one "+" is dropped, so "+8080" passes, while "+" alone and "++80" fail.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps `value` from overflowing however long the text is.
        // Leading zeros are harmless: "00080" reads as 80.
        if (value > 65535) return false;
    }
    return value != 0;
}

// The part of an address after "host": nothing, or ":" and a port.
bool loopback_rest(std::string_view rest) {
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return valid_port(rest.substr(1));
}

// Whether a path segment (as it stands in a URL) is "." or "..", percent-encoded or not.
bool dot_segment(std::string_view seg) {
    std::string decoded;
    for (std::size_t i = 0; i < seg.size(); ++i) {
        // Only an encoded dot is decoded, and only once: "%2E." becomes "..", while "%252e" stays
        // as it is. A "%2" that ends the segment yields a one-character piece, which cannot match.
        if (seg[i] == '%' && i + 2 < seg.size() + 1 && iequals(seg.substr(i + 1, 2), "2e")) {
            decoded.push_back('.');
            i += 2;
        } else {
            decoded.push_back(seg[i]);
        }
    }
    return decoded == "." || decoded == "..";
}

// The path below `prefix` of a URL under it must have no empty, "." or ".." segment.
bool path_below_is_clean(std::string_view url, std::string_view prefix) {
    // A URL outside the prefix passes, because this check rules only on addresses below it; `send`
    // runs it once for each prefix.
    if (url.substr(0, prefix.size()) != prefix) return true;
    std::string_view rest = url.substr(prefix.size());
    // The query and fragment are cut off first, so slashes or dots in them do not count as path
    // segments.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = rest.find('/', start);
        std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A trailing slash leaves an empty last segment, so "a/" is refused just like "a//b". Only
        // the bare prefix may end in a slash.
        if (seg.empty() || dot_segment(seg)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

// ---- StopFlags ----

StopFlags::Raised StopFlags::raised_flag() const {
    // The order matters when both flags are set: the hand-over wins, so `stop` does not record the
    // "paused" phase.
    if (handover && handover->load()) return Raised::Handover;
    if (cancel && cancel->load()) return Raised::Cancel;
    return Raised::None;
}

std::optional<Error> StopFlags::error_of(Raised raised) {
    switch (raised) {
        case Raised::Handover: return io_failure(ErrorKind::Interrupted, "正文传输已结束，转入完整核对");
        case Raised::Cancel: return io_failure(ErrorKind::Interrupted, "本轮同步已暂停");
        case Raised::None: break;
    }
    return std::nullopt;
}

std::optional<Error> StopFlags::stopped() const { return error_of(raised_flag()); }

std::optional<Error> StopFlags::stop(Raised raised) {
    if (raised == Raised::Cancel) activity::phase("paused");  // left alone on a parallel receive thread
    return error_of(raised);
}

Status StopFlags::check() const {
    // The flags are read once and the result is passed on, so the recorded phase and the returned
    // error always describe the same flag.
    if (auto error = stop(raised_flag())) return std::unexpected(TransferError::io(std::move(*error)));
    return {};
}

// ---- Request ----

Request& Request::set(std::string_view name, std::string_view value) {
    // Replacing in place keeps one entry per name, which lets `decorate` run on a request that
    // already has these headers without doubling them.
    for (auto& [n, v] : headers_) {
        if (iequals(n, name)) {
            v = std::string(value);
            return *this;
        }
    }
    headers_.emplace_back(std::string(name), std::string(value));
    return *this;
}

Request& Request::body(std::string bytes) {
    // This is set even for empty bytes, which keeps an empty body distinct from no body. Clearing
    // the reader matters because `body_length` goes by the reader whenever there is one.
    has_body_ = true;
    body_ = std::move(bytes);
    reader_ = nullptr;
    reader_length_ = 0;
    return *this;
}

Request& Request::stream(io::Reader& reader, std::uint64_t length) {
    has_body_ = true;
    body_.clear();
    reader_ = &reader;
    reader_length_ = length;
    return *this;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers_, name); }

// ---- addresses ----

bool base_is_secure(std::string_view base) {
    base = trim_trailing_slashes(base);
    constexpr std::string_view V4 = "http://127.0.0.1", V6 = "http://[::1]";
    if (base.substr(0, V4.size()) == V4) return loopback_rest(base.substr(V4.size()));
    if (base.substr(0, V6.size()) == V6) return loopback_rest(base.substr(V6.size()));
    return base.substr(0, 8) == "https://";
}

// Plain http is allowed for the sync clients only on this machine (also by the name "localhost"),
// so that credentials never cross a network in the clear; the control connection keeps the
// stricter rule above.
bool base_is_private(std::string_view base) {
    if (base_is_secure(base)) return true;
    constexpr std::string_view NAMED = "http://localhost";
    base = trim_trailing_slashes(base);
    return base.substr(0, NAMED.size()) == NAMED && loopback_rest(base.substr(NAMED.size()));
}

bool is_lower_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- Client ----

Client::Client(std::string_view base, std::string_view user, std::string_view password)
    : Client(base, user, password, Agent(AgentConfig{}), !base_is_private(base)) {}

// A refused base still yields a complete client; the flag takes effect in `send`. The base is
// stored without trailing slashes, and the address builders and the prefix checks in `send` rely
// on that.
Client::Client(std::string_view base, std::string_view user, std::string_view password, Agent agent, bool refused)
    : base_(trim_trailing_slashes(base)),
      authorization_("Basic " + base64(std::string(user) + ":" + std::string(password))),
      agent_(std::move(agent)),
      snapshot_pages_(std::make_shared<std::atomic<std::uint8_t>>(0)),
      refused_(refused) {}

Client Client::with_agent(std::string_view base, std::string_view user, std::string_view password, Agent agent) {
    return Client(base, user, password, std::move(agent), !base_is_private(base));
}

Result<Client> Client::control_connection(std::string_view base, std::string_view user, std::string_view password,
                                          std::uint64_t timeout_secs) {
    if (!base_is_secure(base)) return std::unexpected(TransferError::protocol(std::string(HTTPS_REQUIRED)));
    AgentConfig config;
    config.connect_timeout_secs = 5;
    config.timeout_secs = timeout_secs;
    config.max_redirects = 0;
    return Client(base, user, password, Agent(config), false);
}

Result<Client> Client::for_remote_hints(std::string_view base, std::string_view user, std::string_view password) {
    return control_connection(base, user, password, 27);
}

std::string Client::endpoint(std::string_view path) const {
    // The path is joined as it stands, without encoding, so callers must encode its variable parts
    // and may append a query.
    return std::string(trim_trailing_slashes(base_)) + std::string(API_PREFIX) + "/" +
           std::string(trim_leading_slashes(path));
}

std::string Client::drive_url(std::string_view root, std::string_view path) const {
    std::string out = base_ + std::string(DRIVE_PREFIX);
    bool first = true;
    for (std::string_view part : {root, path}) {
        std::size_t start = 0;
        // The bound includes the end of the part, so a trailing slash gives one last empty
        // segment, which is dropped. Root "/a/" with path "b c/./d" ends in "a/b%20c/d".
        while (start <= part.size()) {
            std::size_t slash = part.find('/', start);
            std::string_view seg = part.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            // A ".." segment is kept here, and encoding leaves its dots alone; `send` then refuses
            // the address.
            if (!seg.empty() && seg != ".") {
                if (!first) out += '/';
                out += urlencode(seg);
                first = false;
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    return out;
}

Request Client::request(std::string_view method, std::string url) const {
    Request r(std::string(method), std::move(url));
    r.set("Authorization", authorization_);
    r.set("X-Tavrin-Client", "1");
    return r;
}

Request Client::decorate(Request request, std::optional<std::string_view> content_type) const {
    request.set("Authorization", authorization_);
    request.set("X-Tavrin-Client", "1");
    if (content_type) request.set("Content-Type", *content_type);
    return request;
}

Outcome Client::send(Request request) const {
    // Both refusals come before the agent is called, so no connection is opened and no credentials
    // leave.
    if (refused_) return std::unexpected(HttpFailure::refused(std::string(HTTPS_REQUIRED)));
    // The check works on the finished URL, so it also covers requests whose address was not built
    // by `endpoint` or `drive_url`.
    if (!path_below_is_clean(request.url(), base_ + std::string(API_PREFIX) + "/") ||
        !path_below_is_clean(request.url(), base_ + std::string(DRIVE_PREFIX)))
        return std::unexpected(HttpFailure::refused(std::string(BAD_PATH_SEGMENT)));
    return agent_.send(std::move(request), stop_);
}

Result<json::Value> Client::get_json(std::string_view path) const {
    // `finish` runs before the body is parsed, so a reply of status 400 or above becomes a
    // `Status` error instead of being read as a result.
    VESK_ASSIGN(Response response, finish(send(request("GET", endpoint(path)))));
    return read_json(response);
}

Result<json::Value> Client::post_json(std::string_view path, const json::Value& body) const {
    Request r = request("POST", endpoint(path));
    r.set("Content-Type", "application/json");
    r.body(json::dump(body));
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    return read_json(response);
}

}  // namespace vesk::transfer
