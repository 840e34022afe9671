#include "transfer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "activity.h"
#include "transfer/pages.h"
#include "text.h"
#include "listing_flags.h"

namespace vesk::transfer {

namespace {

constexpr std::string_view API_PREFIX = "/api/vesk/v1";
constexpr std::string_view DRIVE_PREFIX = "/api/dav/";
constexpr std::string_view HTTPS_REQUIRED = "远端通知要求 HTTPS";
constexpr std::string_view BAD_PATH_SEGMENT = "请求地址含有无效的路径段";

constexpr auto iequals = text::equal_ignore_ascii_case;

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trim_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// A decimal port 1-65535, optionally written with a leading "+".
bool valid_port(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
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
    if (url.substr(0, prefix.size()) != prefix) return true;
    std::string_view rest = url.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = rest.find('/', start);
        std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || dot_segment(seg)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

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

bool is_broken_connection(const Error& io_error) {
    if (io_error.kind() == ErrorKind::ConnectionReset || io_error.kind() == ErrorKind::UnexpectedEof) return true;
    auto os = io_error.raw_os_error();
    return os && (*os == ECONNABORTED || *os == EPIPE);
}

bool is_retryable(const Error& error) {
    const TransferError* te = error.get<TransferError>();
    if (!te) return false;
    switch (te->kind) {
        case TransferError::Kind::Transport: return true;
        case TransferError::Kind::Status:
            switch (te->code) {
                case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
                default: return false;
            }
        case TransferError::Kind::Io: {
            const Error& io = error.cause() ? *error.cause() : error;
            return io.kind() == ErrorKind::TimedOut || is_broken_connection(io);
        }
        case TransferError::Kind::Json: {
            const Error* cause = error.cause();
            const json::JsonError* je = cause ? cause->get<json::JsonError>() : nullptr;
            return je && je->eof;
        }
        case TransferError::Kind::Protocol: return false;
    }
    return false;
}

// ---- StopFlags ----

std::optional<Error> StopFlags::stopped() const {
    if (handover && handover->load()) return io_failure(ErrorKind::Interrupted, "正文传输已结束，转入完整核对");
    if (cancel && cancel->load()) {
        activity::phase("paused");  // left alone on a parallel receive thread
        return io_failure(ErrorKind::Interrupted, "本轮同步已暂停");
    }
    return std::nullopt;
}

Status StopFlags::check() const {
    if (auto error = stopped()) return std::unexpected(TransferError::io(std::move(*error)));
    return {};
}

// ---- Request ----

Request& Request::set(std::string_view name, std::string_view value) {
    for (auto& [n, v] : headers_) {
        if (iequals(n, name)) {
            v = std::string(value);
            return *this;
        }
    }
    headers_.emplace_back(std::string(name), std::string(value));
    return *this;
}

Request& Request::unset(std::string_view name) {
    std::erase_if(headers_, [&](const Header& h) { return iequals(h.first, name); });
    return *this;
}

Request& Request::body(std::string bytes) {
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

// ---- the libcurl exchange ----

namespace detail {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_global() {
    static CurlGlobal once;
    (void)once;
}

struct AgentState {
    AgentConfig config;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::atomic<std::uint64_t> connects{0};

    explicit AgentState(AgentConfig c) : config(c) {
        curl_global();
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &AgentState::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &AgentState::unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~AgentState() {
        if (share) curl_share_cleanup(share);
    }
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        auto* self = static_cast<AgentState*>(user);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        auto* self = static_cast<AgentState*>(user);
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].unlock();
    }
};

// One request on one easy handle, driven through its own multi handle so that the reply body can
// be pulled by the reader as the caller consumes it.
class Exchange final : public io::Reader {
public:
    Exchange(std::shared_ptr<AgentState> agent, StopFlags stop) : agent_(std::move(agent)), stop_(std::move(stop)) {}
    ~Exchange() override {
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) {
            long connects = 0;
            if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
                agent_->connects += static_cast<std::uint64_t>(connects);
            curl_easy_cleanup(easy_);
        }
        if (multi_) curl_multi_cleanup(multi_);
        if (header_list_) curl_slist_free_all(header_list_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request and runs until the final reply's headers are in or the exchange ended.
    // A failure before any reply is returned.
    std::optional<HttpFailure> start(Request request) {
        request_ = std::move(request);
        url_ = request_.url();
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (!multi_ || !easy_) return HttpFailure::transport("无法建立 HTTP 会话", std::nullopt);
        if (auto f = configure()) return f;
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
            return HttpFailure::transport("无法建立 HTTP 会话", std::nullopt);
        while (!headers_done_ && !finished_) pump(true);
        if (!headers_done_) return failure_of_result();
        return std::nullopt;
    }

    std::uint16_t status() const { return status_; }
    const std::string& url() const { return url_; }
    const std::vector<Header>& headers() const { return headers_; }

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return 0;
        for (;;) {
            if (pending_pos_ < pending_.size()) {
                std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
                std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
                pending_pos_ += n;
                return n;
            }
            pending_.clear();
            pending_pos_ = 0;
            if (finished_) {
                if (result_ == CURLE_OK) return 0;
                return std::unexpected(body_error());
            }
            if (paused_) {
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
                if (pending_pos_ < pending_.size()) continue;
            }
            pump(true);
        }
    }

private:
    static constexpr std::size_t HIGH_WATER = 256 * 1024;
    static constexpr int STOP_POLL_MS = 100;

    std::optional<HttpFailure> configure() {
        const AgentConfig& cfg = agent_->config;
        auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy_, opt, value) == CURLE_OK; };
        bool ok = true;
        ok &= set(CURLOPT_URL, request_.url().c_str());
        if (agent_->share) ok &= set(CURLOPT_SHARE, agent_->share);
        ok &= set(CURLOPT_PROTOCOLS_STR, "http,https");
        ok &= set(CURLOPT_NOSIGNAL, 1L);
        ok &= set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        ok &= set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::min<std::uint64_t>(cfg.connect_timeout_secs, 86400 * 365)));
        ok &= set(CURLOPT_TIMEOUT, static_cast<long>(std::min<std::uint64_t>(cfg.timeout_secs, 86400 * 365)));
        ok &= set(CURLOPT_FOLLOWLOCATION, 0L);
        ok &= set(CURLOPT_PROXY, "");
        ok &= set(CURLOPT_NOPROXY, "*");
        ok &= set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        ok &= set(CURLOPT_SSL_VERIFYPEER, 1L);
        ok &= set(CURLOPT_SSL_VERIFYHOST, 2L);
        ok &= set(CURLOPT_TCP_KEEPALIVE, 1L);
        ok &= set(CURLOPT_USERAGENT, "vesk-core");
        ok &= set(CURLOPT_ERRORBUFFER, errbuf_);
        ok &= set(CURLOPT_WRITEFUNCTION, &Exchange::on_write);
        ok &= set(CURLOPT_WRITEDATA, this);
        ok &= set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        ok &= set(CURLOPT_HEADERDATA, this);
        if (stop_.any()) {
            ok &= set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
            ok &= set(CURLOPT_XFERINFODATA, this);
            ok &= set(CURLOPT_NOPROGRESS, 0L);
        }
        errbuf_[0] = '\0';

        const std::string& method = request_.method();
        if (method == "GET" && !request_.has_body()) {
            ok &= set(CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            ok &= set(CURLOPT_NOBODY, 1L);
        } else if (request_.has_body() || method == "POST" || method == "PUT") {
            ok &= set(CURLOPT_POST, 1L);
            // Every body, also one held in memory, is handed over through the read callback and
            // cannot be rewound: libcurl on its own sends a request again when a pooled connection
            // dies before any reply arrived, and a body that already went out must not travel a
            // second time behind the caller's back. Such a failure reaches the caller as a broken
            // connection, and the caller decides about a repeat.
            ok &= set(CURLOPT_READFUNCTION, &Exchange::on_read);
            ok &= set(CURLOPT_READDATA, this);
            ok &= set(CURLOPT_SEEKFUNCTION, &Exchange::on_seek);
            ok &= set(CURLOPT_SEEKDATA, this);
            ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body_length()));
            if (method != "POST") ok &= set(CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            ok &= set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        bool has_content_type = false;
        for (const auto& [name, value] : request_.headers()) {
            if (iequals(name, "Content-Length")) continue;  // libcurl writes it from the body
            if (iequals(name, "Content-Type")) has_content_type = true;
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list_ = curl_slist_append(header_list_, line.c_str());
        }
        // No "Expect: 100-continue", and no form content type made up by libcurl for a POST.
        header_list_ = curl_slist_append(header_list_, "Expect:");
        if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
        ok &= set(CURLOPT_HTTPHEADER, header_list_);
        if (!ok) return HttpFailure::transport("HTTP 会话设置失败", std::nullopt);
        return std::nullopt;
    }

    void pump(bool wait) {
        if (stop_.raised()) {
            // Ended here, whatever libcurl is waiting for; the connection is not reused.
            finished_ = true;
            result_ = CURLE_ABORTED_BY_CALLBACK;
            return;
        }
        int running = 0;
        std::size_t before = pending_.size() - pending_pos_;
        bool headers_before = headers_done_;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                finished_ = true;
                result_ = msg->data.result;
            }
        }
        if (finished_ || !wait) return;
        if (pending_.size() - pending_pos_ != before || headers_done_ != headers_before) return;
        // With stop flags, short waits, so that a raised flag is seen at once also while the
        // server sends nothing.
        curl_multi_poll(multi_, nullptr, 0, stop_.any() ? STOP_POLL_MS : 1000, nullptr);
    }

    bool stopped() const { return result_ == CURLE_ABORTED_BY_CALLBACK && !body_failure_ && stop_.raised(); }

    // The stop's error, made once (making it records the paused phase).
    const Error& stop_error() {
        if (!stop_error_)
            stop_error_ = stop_.stopped().value_or(Error(ErrorKind::Interrupted, "传输已停止"));
        return *stop_error_;
    }

    static std::optional<ErrorKind> io_kind_of(CURLcode code) {
        switch (code) {
            case CURLE_COULDNT_CONNECT: return ErrorKind::ConnectionRefused;
            case CURLE_OPERATION_TIMEDOUT: return ErrorKind::TimedOut;
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            // The connection died before any reply and the body, already sent, was not sent again.
            case CURLE_SEND_FAIL_REWIND: return ErrorKind::ConnectionReset;
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE: return ErrorKind::UnexpectedEof;
            default: return std::nullopt;
        }
    }

    // libcurl's text for the failure, said once: its detailed message usually ends with the
    // code's short text already ("Failed to connect to … port 1 …: Couldn't connect to server").
    std::string description() const {
        std::string text = curl_easy_strerror(result_);
        std::string detail(trim_blanks(std::string_view(errbuf_)));
        if (detail.empty()) return text;
        if (detail.find(text) != std::string::npos) return detail;
        return text + "：" + detail;
    }

    HttpFailure failure_of_result() {
        if (body_failure_) return HttpFailure::body_failed(*body_failure_);
        if (stopped()) return HttpFailure::body_failed(stop_error());
        if (result_ == CURLE_OK) return HttpFailure::transport("服务端未返回响应", ErrorKind::UnexpectedEof);
        return HttpFailure::transport(description(), io_kind_of(result_));
    }

    Error body_error() {
        if (stopped()) return stop_error();
        ErrorKind kind = io_kind_of(result_).value_or(ErrorKind::Other);
        if (result_ == CURLE_PARTIAL_FILE) return Error(kind, "响应正文提前结束：" + description());
        return Error(kind, description());
    }

    static std::size_t on_write(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t len = size * nmemb;
        if (self->pending_.size() - self->pending_pos_ >= HIGH_WATER) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (self->pending_pos_ > 0 && self->pending_pos_ * 2 >= self->pending_.size()) {
            self->pending_.erase(0, self->pending_pos_);
            self->pending_pos_ = 0;
        }
        self->pending_.append(ptr, len);
        return len;
    }

    static std::size_t on_header(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t len = size * nmemb;
        std::string_view line(ptr, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (self->headers_done_) return len;  // trailers
        if (line.substr(0, 5) == "HTTP/") {
            self->block_.clear();
            self->block_status_ = 0;
            std::size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::uint32_t code = 0;
                std::size_t i = sp + 1, digits = 0;
                while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
                    code = code * 10 + static_cast<std::uint32_t>(line[i] - '0');
                    ++i;
                    ++digits;
                }
                if (digits == 3) self->block_status_ = static_cast<std::uint16_t>(code);
            }
            return len;
        }
        if (line.empty()) {
            if (self->block_status_ >= 200 || self->block_status_ == 0) {
                self->status_ = self->block_status_;
                self->headers_ = std::move(self->block_);
                self->headers_done_ = true;
            }
            self->block_.clear();
            return len;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !self->block_.empty()) {
            auto& value = self->block_.back().second;
            value += ' ';
            value += trim_blanks(line);
            return len;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return len;
        self->block_.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
        return len;
    }

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t nitems, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t want = size * nitems;
        std::uint64_t left = self->request_.body_length() - self->sent_;
        if (left == 0) return 0;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        io::Reader* reader = self->request_.body_reader();
        if (!reader) {
            std::memcpy(buffer, self->request_.body_bytes().data() + self->sent_, want);
            self->sent_ += want;
            return want;
        }
        auto n = reader->read(std::span<char>(buffer, want));
        if (!n) {
            self->body_failure_ = std::move(n).error();
            return CURL_READFUNC_ABORT;
        }
        if (*n == 0) {
            self->body_failure_ = Error(ErrorKind::UnexpectedEof, "请求正文短于声明的长度");
            return CURL_READFUNC_ABORT;
        }
        self->sent_ += *n;
        return *n;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Exchange*>(user)->stop_.raised() ? 1 : 0;
    }

    // A body is never sent twice on one exchange (see `configure`).
    static int on_seek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

    std::shared_ptr<AgentState> agent_;
    StopFlags stop_;
    std::optional<Error> stop_error_;
    Request request_{"GET", ""};
    std::string url_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};

    std::uint64_t sent_ = 0;
    std::optional<Error> body_failure_;

    std::vector<Header> block_;
    std::uint16_t block_status_ = 0;
    std::vector<Header> headers_;
    std::uint16_t status_ = 0;
    bool headers_done_ = false;

    std::string pending_;
    std::size_t pending_pos_ = 0;
    bool paused_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace detail

// ---- Response and HttpFailure ----

Response::Response(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return exchange_->status(); }
const std::string& Response::url() const { return exchange_->url(); }
const std::vector<Header>& Response::headers() const { return exchange_->headers(); }
std::optional<std::string_view> Response::header(std::string_view name) const {
    return find_header(exchange_->headers(), name);
}
io::Reader& Response::body() { return *exchange_; }

HttpFailure HttpFailure::transport(std::string description, std::optional<ErrorKind> io_kind) {
    HttpFailure f;
    f.kind_ = Kind::Transport;
    f.message_ = std::move(description);
    f.io_kind_ = io_kind;
    return f;
}

HttpFailure HttpFailure::body_failed(Error error) {
    HttpFailure f;
    f.kind_ = Kind::Transport;
    f.message_ = error.message();
    f.io_kind_ = error.kind();
    f.body_error_ = std::move(error);
    return f;
}

HttpFailure HttpFailure::status(Response response) {
    HttpFailure f;
    f.kind_ = Kind::Status;
    f.response_ = std::make_unique<Response>(std::move(response));
    return f;
}

HttpFailure HttpFailure::refused(std::string text) {
    HttpFailure f;
    f.kind_ = Kind::Refused;
    f.message_ = std::move(text);
    return f;
}

std::uint16_t HttpFailure::status() const { return response_ ? response_->status() : 0; }

// ---- replies ----

Result<Response> finish(Outcome outcome) {
    if (outcome) return std::move(*outcome);
    HttpFailure& f = outcome.error();
    switch (f.kind()) {
        case HttpFailure::Kind::Transport:
            if (f.body_error()) return std::unexpected(TransferError::io(*f.body_error()));
            return std::unexpected(TransferError::transport(f.message(), f.io_kind().value_or(ErrorKind::Other)));
        case HttpFailure::Kind::Refused: return std::unexpected(TransferError::protocol(f.message()));
        case HttpFailure::Kind::Status: {
            std::string body;
            if (auto text = read_text(*f.response())) body = std::move(*text);
            return std::unexpected(TransferError::status(f.status(), std::move(body)));
        }
    }
    return std::unexpected(TransferError::transport(f.message()));
}

Result<Response> watcher_response(Outcome outcome, bool allow_not_modified) {
    if (!outcome) {
        HttpFailure& f = outcome.error();
        if (f.kind() == HttpFailure::Kind::Status) return std::unexpected(TransferError::status(f.status(), {}));
        return finish(std::move(outcome));
    }
    std::uint16_t code = outcome->status();
    if (code == 200 || (allow_not_modified && code == 304)) return std::move(*outcome);
    return std::unexpected(TransferError::status(code, {}));
}

bool stale_connection(const HttpFailure& failure) {
    // A request body that could not be read here is no fault of the connection.
    if (failure.kind() != HttpFailure::Kind::Transport || failure.body_error()) return false;
    auto k = failure.io_kind();
    return k && (*k == ErrorKind::ConnectionReset || *k == ErrorKind::UnexpectedEof);
}

// ---- reading bodies ----

namespace {

// Reads at most `max` bytes and tells whether more followed.
Result<std::string> read_up_to(io::Reader& reader, std::size_t max, bool& more) {
    std::string out;
    more = false;
    char buf[16384];
    for (;;) {
        std::size_t want = out.size() < max ? std::min(sizeof buf, max - out.size()) : 1;
        auto n = reader.read(std::span<char>(buf, want));
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) return out;
        if (out.size() >= max) {
            more = true;
            return out;
        }
        out.append(buf, *n);
    }
}

// A reader that stops at `limit` bytes and notes whether the body went on beyond it.
class LimitReader final : public io::Reader {
public:
    LimitReader(io::Reader& inner, std::size_t limit) : inner_(inner), left_(limit) {}
    bool cut = false;

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return 0;
        if (left_ == 0) {
            if (!cut) {
                char probe;
                auto n = inner_.read(std::span<char>(&probe, 1));
                if (!n) return std::unexpected(std::move(n).error());
                if (*n > 0) cut = true;
            }
            return 0;
        }
        auto n = inner_.read(buf.first(std::min(buf.size(), left_)));
        if (n) left_ -= *n;
        return n;
    }

private:
    io::Reader& inner_;
    std::size_t left_;
};

}  // namespace

Result<std::string> read_text(Response& response, std::size_t limit) {
    bool more = false;
    auto bytes = read_up_to(response.body(), limit, more);
    if (!bytes) return std::unexpected(TransferError::io(std::move(bytes).error()));
    if (more)
        return std::unexpected(
            TransferError::io(io_failure(ErrorKind::Other, fmt::format("响应正文超过 {} 字节上限", limit))));
    return utf8_lossy(*bytes);
}

Result<json::Value> read_json(Response& response) {
    VESK_ASSIGN(std::string text, read_text(response));
    auto value = json::parse(text);
    if (!value) return std::unexpected(TransferError::json(std::move(value).error()));
    return std::move(*value);
}

Result<json::Value> read_json_stream(Response& response, std::size_t limit) {
    LimitReader reader(response.body(), limit);
    auto value = json::parse_reader(reader, STREAM_BUFFER);
    if (value && !reader.cut) return std::move(*value);
    if (reader.cut) {
        // A body cut at its limit is refused for good: it would be cut again on every repeat.
        std::string text = fmt::format("响应正文超过 {} 字节上限，已截断", limit);
        if (!value) text += "：" + value.error().message();
        return std::unexpected(TransferError::json(json::error(std::move(text))));
    }
    return std::unexpected(TransferError::json(std::move(value).error()));
}

Result<std::string> read_bytes(Response& response, std::size_t max) {
    bool more = false;
    auto bytes = read_up_to(response.body(), max, more);
    if (!bytes) return std::unexpected(TransferError::io(std::move(bytes).error()));
    return std::move(*bytes);
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < n) {
            unsigned char d = byte(j);
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (d < l || d > h) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(s.substr(i, j - i));
        } else {
            out += REPLACEMENT;  // the maximal invalid subpart
        }
        i = j;
    }
    return out;
}

// ---- bodies and addresses ----

Result<std::string> gzip_bytes(std::string_view bytes) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(TransferError::io(io_failure(ErrorKind::Other, "gzip 压缩初始化失败")));
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t produced = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return std::unexpected(TransferError::io(io_failure(ErrorKind::Other, fmt::format("gzip 压缩失败（{}）", rc))));
    out.resize(produced);
    return out;
}

std::string urlencode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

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

// ---- Agent ----

Agent::Agent(AgentConfig config) : state_(std::make_shared<detail::AgentState>(config)) {}

const AgentConfig& Agent::config() const { return state_->config; }

std::uint64_t Agent::connections_made() const { return state_->connects.load(); }

namespace {

bool is_redirect(std::uint16_t code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::optional<std::string> resolve_location(const std::string& from, std::string_view location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    std::string loc(location);
    if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            out = full;
            curl_free(full);
        }
    }
    curl_url_cleanup(u);
    return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Scheme, host and port of an absolute URL, in lower case, the port filled in from the scheme.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        Origin o;
        bool ok = true;
        auto part = [&](CURLUPart which, unsigned flags, std::string& into) {
            char* text = nullptr;
            if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) {
                ok = false;
                return;
            }
            into = text;
            curl_free(text);
            for (char& c : into)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        };
        part(CURLUPART_SCHEME, 0, o.scheme);
        part(CURLUPART_HOST, 0, o.host);
        part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port);
        if (ok) out = std::move(o);
    }
    curl_url_cleanup(u);
    return out;
}

// The rule of the sync clients' bases, for any address a request is sent on to: https anywhere,
// plain http only to this machine.
bool secure_or_loopback(const Origin& o) {
    if (o.scheme == "https") return true;
    return o.scheme == "http" && (o.host == "127.0.0.1" || o.host == "[::1]" || o.host == "localhost");
}

}  // namespace

Outcome Agent::send(Request request, const StopFlags& stop) const {
    unsigned followed = 0;
    for (;;) {
        auto exchange = std::make_unique<detail::Exchange>(state_, stop);
        if (auto failure = exchange->start(request)) return std::unexpected(std::move(*failure));
        std::uint16_t code = exchange->status();
        auto location = find_header(exchange->headers(), "Location");
        if (is_redirect(code) && location && state_->config.max_redirects > 0) {
            if (followed >= state_->config.max_redirects)
                return std::unexpected(HttpFailure::transport(
                    fmt::format("重定向超过 {} 次", state_->config.max_redirects), std::nullopt));
            auto next = resolve_location(exchange->url(), *location);
            std::optional<Origin> to = next ? origin_of(*next) : std::nullopt;
            std::optional<Origin> from = origin_of(exchange->url());
            if (!next || !to || !from)
                return std::unexpected(HttpFailure::transport("无法解析重定向地址", std::nullopt));
            if (starts_with_ci(exchange->url(), "https:") && !starts_with_ci(*next, "https:"))
                return std::unexpected(HttpFailure::transport("拒绝从 HTTPS 重定向到非 HTTPS 地址", std::nullopt));
            // Checked before anything is sent there: a redirect must not take a request in the
            // clear off this machine.
            if (!secure_or_loopback(*to))
                return std::unexpected(
                    HttpFailure::transport("拒绝重定向到既非 HTTPS 也非本机的地址", std::nullopt));
            const bool keep_body = code == 307 || code == 308;
            // A request body (file content, listings) goes only where it was sent.
            if (keep_body && request.has_body() && *to != *from)
                return std::unexpected(
                    HttpFailure::transport("拒绝把请求正文随重定向发往另一来源", std::nullopt));
            if (keep_body && request.body_reader()) {
                // A streamed body cannot be sent again: the redirect reply is the answer.
                Response response(std::move(exchange));
                return response;
            }
            Request again(keep_body || request.method() == "HEAD" ? request.method() : std::string("GET"),
                          std::move(*next));
            for (const auto& [name, value] : request.headers()) {
                if (iequals(name, "Authorization")) continue;  // credentials stay with the first address
                if (!keep_body && (iequals(name, "Content-Type") || iequals(name, "Content-Encoding") ||
                                   iequals(name, "Content-Length")))
                    continue;
                again.set(name, value);
            }
            if (keep_body && request.has_body()) again.body(request.body_bytes());
            request = std::move(again);
            ++followed;
            continue;
        }
        Response response(std::move(exchange));
        if (code >= 400) return std::unexpected(HttpFailure::status(std::move(response)));
        return response;
    }
}

// ---- Client ----

Client::Client(std::string_view base, std::string_view user, std::string_view password)
    : Client(base, user, password, Agent(AgentConfig{}), !base_is_private(base)) {}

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
    return std::string(trim_trailing_slashes(base_)) + std::string(API_PREFIX) + "/" +
           std::string(trim_leading_slashes(path));
}

std::string Client::drive_url(std::string_view root, std::string_view path) const {
    std::string out = base_ + std::string(DRIVE_PREFIX);
    bool first = true;
    for (std::string_view part : {root, path}) {
        std::size_t start = 0;
        while (start <= part.size()) {
            std::size_t slash = part.find('/', start);
            std::string_view seg = part.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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
    if (refused_) return std::unexpected(HttpFailure::refused(std::string(HTTPS_REQUIRED)));
    if (!path_below_is_clean(request.url(), base_ + std::string(API_PREFIX) + "/") ||
        !path_below_is_clean(request.url(), base_ + std::string(DRIVE_PREFIX)))
        return std::unexpected(HttpFailure::refused(std::string(BAD_PATH_SEGMENT)));
    return agent_.send(std::move(request), stop_);
}

Result<json::Value> Client::get_json(std::string_view path) const {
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

// ---- channels and current listing ----

namespace {

std::optional<std::string> header_copy(const Response& r, std::string_view name) {
    auto v = r.header(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

void report_web_queue(const std::optional<std::string>& value) {
    if (value) {
        activity::observe_web_queue(std::string_view(*value));
    } else {
        activity::observe_web_queue(std::nullopt);
    }
}

Error json_type_error(std::string_view expected, const json::Value& v) {
    return TransferError::json(json::error(fmt::format("invalid type: {}, expected {}",
                                                       json::detail::type_name_of(v.type()), expected)));
}

}  // namespace

Result<std::vector<json::Value>> Client::channels() const {
    VESK_ASSIGN(Response response, finish(send(request("GET", endpoint("channels")))));
    VESK_ASSIGN(json::Value list, read_json(response));
    if (!list.is_array()) return std::unexpected(json_type_error("a sequence", list));
    std::vector<json::Value> out;
    out.reserve(list.size());
    for (auto& v : list) out.push_back(std::move(v));
    return out;
}

Result<std::string> Client::channel_cloud_path(std::string_view channel_id) const {
    VESK_ASSIGN(auto list, channels());
    for (const auto& ch : list) {
        if (!ch.is_object()) continue;
        auto id = ch.find("id");
        if (id == ch.end() || !id->is_string() || id->get_ref<const std::string&>() != channel_id) continue;
        auto cp = ch.find("cloud_path");
        if (cp != ch.end() && cp->is_string()) return cp->get<std::string>();
        break;
    }
    return std::unexpected(TransferError::protocol("无法确认绑定的云端位置，已保留本地文件"));
}

Result<json::Value> Client::get_current_since(std::string_view channel, std::optional<std::string_view> base) const {
    Request r = request("GET", endpoint("current") + "?channel=" + urlencode(channel));
    r.set("X-Vesk-Drive-Types", "1");
    r.set("X-Vesk-Snapshot-Pages", "1");
    r.set("X-Vesk-Web-Queue", "1");
    r.set("X-Vesk-Directory-Protocol", "2");
    if (base && is_lower_hex64(*base)) r.set("X-Vesk-Directory-Base", *base);
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    std::optional<std::string> web_queue = header_copy(response, "X-Vesk-Web-Queue");
    VESK_ASSIGN(json::Value listing, read_json_stream(response, CURRENT_BODY_LIMIT));
    const bool paging = ListingFlags::of(listing).pages;

    if (!listing.is_object()) return std::unexpected(TransferError::protocol("目录响应与同步位置不一致"));
    auto ch = listing.find("channel");
    if (ch == listing.end() || !ch->is_string() || ch->get_ref<const std::string&>() != channel)
        return std::unexpected(TransferError::protocol("目录响应与同步位置不一致"));

    auto id = listing.find("id");
    bool id_ok = false;
    if (id != listing.end()) {
        if (id->is_string()) {
            id_ok = is_lower_hex64(id->get_ref<const std::string&>());
        } else if (id->is_null()) {
            auto entries = listing.find("entries");
            id_ok = entries != listing.end() && entries->is_array() && entries->empty();
        }
    }
    if (!id_ok) return std::unexpected(TransferError::protocol("目录响应缺少有效版本"));

    auto entry_bytes = listing.find("entriesBytes");
    if (entry_bytes != listing.end()) {
        if (!entry_bytes->is_number_unsigned() || !paging)
            return std::unexpected(TransferError::protocol("目录分页描述无效"));
        std::uint64_t total = entry_bytes->get<std::uint64_t>();
        VESK_TRY(pages::read_current_entries(*this, channel, listing, total));
    } else {
        auto entries = listing.find("entries");
        if (entries == listing.end() || !entries->is_array())
            return std::unexpected(TransferError::protocol("目录缺少文件列表"));
    }

    set_snapshot_pages(paging ? 2 : 1);
    report_web_queue(web_queue);
    return listing;
}

Result<json::Value> Client::get_current(std::string_view channel) const { return get_current_since(channel, std::nullopt); }

Result<std::string> Client::current_revision(std::string_view channel, std::string_view known) const {
    if (!known.empty() && !is_lower_hex64(known)) return std::unexpected(TransferError::protocol("目录版本无效"));
    Request r = request("GET", endpoint("current") + "?channel=" + urlencode(channel));
    r.set("X-Vesk-Snapshot-Pages", "1");
    r.set("X-Vesk-Web-Queue", "1");
    if (!known.empty()) r.set("If-None-Match", "\"" + std::string(known) + "\"");
    VESK_ASSIGN(Response response, watcher_response(send(std::move(r)), true));
    if (response.status() == 304) {
        if (known.empty()) return std::unexpected(TransferError::status(304, {}));
        report_web_queue(header_copy(response, "X-Vesk-Web-Queue"));
        return std::string(known);
    }
    if (auto etag = response.header("ETag")) {
        if (etag->size() == 66 && etag->front() == '"' && etag->back() == '"' &&
            is_lower_hex64(etag->substr(1, 64))) {
            std::string id(etag->substr(1, 64));
            report_web_queue(header_copy(response, "X-Vesk-Web-Queue"));
            return id;
        }
    }
    VESK_ASSIGN(json::Value body, read_json_stream(response, REVISION_BODY_LIMIT));
    if (body.is_object()) {
        auto id = body.find("id");
        if (id != body.end()) {
            if (id->is_null()) return std::string();
            if (id->is_string() && is_lower_hex64(id->get_ref<const std::string&>())) return id->get<std::string>();
        }
    }
    return std::unexpected(TransferError::protocol("目录响应缺少有效版本"));
}

// ---- listing commits and directory calls ----

namespace {

json::Value parent_value(std::optional<std::string_view> parent) {
    return parent ? json::Value(std::string(*parent)) : json::Value(nullptr);
}

json::Value string_list(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

}  // namespace

Result<std::string> Client::send_current(std::string_view path, const json::Value& body) const {
    VESK_ASSIGN(std::string compressed, gzip_bytes(json::dump(body)));
    Request r = request("POST", endpoint(path));
    r.set("Content-Type", "application/json");
    r.set("Content-Encoding", "gzip");
    r.set("X-Vesk-Web-Queue", "1");
    r.body(std::move(compressed));
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    std::optional<std::string> web_queue = header_copy(response, "X-Vesk-Web-Queue");
    VESK_ASSIGN(json::Value reply, read_json(response));
    if (!reply.is_object()) return std::unexpected(TransferError::protocol("current 响应缺少 id"));
    auto id = reply.find("id");
    // The new revision becomes the parent of later commits: a revision id and nothing else.
    if (id == reply.end() || !id->is_string() || !is_lower_hex64(id->get_ref<const std::string&>()))
        return std::unexpected(TransferError::protocol("current 响应缺少 id"));
    report_web_queue(web_queue);
    return id->get<std::string>();
}

Result<std::string> Client::post_current(std::string_view channel, std::optional<std::string_view> parent,
                                         json::Value entries) const {
    json::Value body = json::Value::object();
    body["channel"] = std::string(channel);
    body["entries"] = std::move(entries);
    body["parent"] = parent_value(parent);
    return send_current("current", body);
}

Result<std::string> Client::commit_prepared_entries(std::string_view channel, std::optional<std::string_view> parent,
                                                    pages::PreparedEntries prepared, std::string_view attempt,
                                                    const std::vector<std::string>& delete_empty_directories,
                                                    const std::vector<std::string>& recreate_directories) const {
    json::Value body = json::Value::object();
    body["attempt"] = std::string(attempt);
    body["channel"] = std::string(channel);
    if (!delete_empty_directories.empty()) body["deleteEmptyDirectories"] = string_list(delete_empty_directories);
    if (auto* in = std::get_if<pages::Inline>(&prepared)) {
        body["entries"] = std::move(in->entries);
    } else {
        body["entryPages"] = string_list(std::get<pages::Pages>(prepared).digests);
    }
    body["parent"] = parent_value(parent);
    if (!recreate_directories.empty()) body["recreateDirectories"] = string_list(recreate_directories);
    return send_current("current/attempts", body);
}

Result<std::string> Client::post_current_attempt(std::string_view channel, std::optional<std::string_view> parent,
                                                 json::Value entries, std::string_view attempt) const {
    VESK_ASSIGN(pages::PreparedEntries prepared,
                pages::prepare_current_entries(*this, channel, attempt, std::move(entries)));
    return commit_prepared_entries(channel, parent, std::move(prepared), attempt, {}, {});
}

Result<std::string> Client::post_current_attempt_with_empty_deletions(
    std::string_view channel, std::optional<std::string_view> parent, json::Value entries, std::string_view attempt,
    const std::vector<std::string>& delete_empty_directories) const {
    VESK_ASSIGN(pages::PreparedEntries prepared,
                pages::prepare_current_entries(*this, channel, attempt, std::move(entries)));
    return commit_prepared_entries(channel, parent, std::move(prepared), attempt, delete_empty_directories, {});
}

Result<std::optional<std::string>> Client::resolve_current_attempt(std::string_view channel,
                                                                   std::string_view attempt) const {
    json::Value body = json::Value::object();
    body["channel"] = std::string(channel);
    Request r = request("POST", endpoint("current/attempts/" + urlencode(attempt) + "/resolve"));
    r.set("Content-Type", "application/json");
    r.body(json::dump(body));
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    VESK_ASSIGN(json::Value reply, read_json(response));
    const json::Value* status = nullptr;
    if (reply.is_object()) {
        auto it = reply.find("status");
        if (it != reply.end() && it->is_string()) status = &*it;
    }
    if (status && status->get_ref<const std::string&>() == "cancelled") return std::optional<std::string>();
    if (status && status->get_ref<const std::string&>() == "committed") {
        auto id = reply.find("id");
        if (id == reply.end() || !id->is_string() || !is_lower_hex64(id->get_ref<const std::string&>()))
            return std::unexpected(TransferError::protocol("目录回执缺少 id"));
        return std::optional<std::string>(id->get<std::string>());
    }
    return std::unexpected(TransferError::protocol("目录回执状态无法识别"));
}

namespace {

Result<DirectoryHistory> directory_history_of(const json::Value& reply) {
    auto fields = json::Fields<json::Value>::read(reply, {"retired"}, "struct DirectoryHistory");
    if (!fields) return std::unexpected(TransferError::json(std::move(fields).error()));
    auto retired = fields->required(0);
    if (!retired) return std::unexpected(TransferError::json(std::move(retired).error()));
    const json::Value& list = **retired;
    if (!list.is_array())
        return std::unexpected(json_type_error("a sequence", list));
    DirectoryHistory out;
    for (const auto& item : list) {
        auto s = json::to_string(item, "retired");
        if (!s) return std::unexpected(TransferError::json(std::move(s).error()));
        out.retired.push_back(std::move(*s));
    }
    return out;
}

Result<ExchangeReply> exchange_reply_of(const json::Value& reply) {
    auto fields = json::Fields<json::Value>::read(reply, {"state", "head"}, "struct Reply");
    if (!fields) return std::unexpected(TransferError::json(std::move(fields).error()));
    auto state = fields->required(0);
    if (!state) return std::unexpected(TransferError::json(std::move(state).error()));
    auto state_text = json::to_string(**state, "state");
    if (!state_text) return std::unexpected(TransferError::json(std::move(state_text).error()));
    ExchangeReply out;
    out.state = std::move(*state_text);
    if (const json::Value* head = fields->get(1)) {
        auto head_text = json::to_string(*head, "head");
        if (!head_text) return std::unexpected(TransferError::json(std::move(head_text).error()));
        out.head = std::move(*head_text);
    }
    return out;
}

}  // namespace

Result<std::set<std::string>> Client::retired_directories(std::string_view channel,
                                                          std::optional<std::string_view> parent,
                                                          const std::vector<std::string>& paths) const {
    std::set<std::string> out;
    for (std::size_t start = 0; start < paths.size(); start += DIRECTORY_HISTORY_BATCH) {
        std::size_t end = std::min(paths.size(), start + DIRECTORY_HISTORY_BATCH);
        std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                       paths.begin() + static_cast<std::ptrdiff_t>(end));
        json::Value body = json::Value::object();
        body["channel"] = std::string(channel);
        body["parent"] = parent_value(parent);
        body["paths"] = string_list(batch);
        Request r = request("POST", endpoint("current/directory-history"));
        r.set("Content-Type", "application/json");
        r.body(json::dump(body));
        VESK_ASSIGN(Response response, finish(send(std::move(r))));
        VESK_ASSIGN(json::Value reply, read_json(response));
        VESK_ASSIGN(DirectoryHistory history, directory_history_of(reply));
        std::set<std::string_view> asked(batch.begin(), batch.end());
        for (const auto& p : history.retired)
            if (!asked.count(p)) return std::unexpected(TransferError::protocol("目录历史返回了本次未查询的路径"));
        for (auto& p : history.retired) out.insert(std::move(p));
    }
    return out;
}

Result<ExchangeReply> Client::exchange_directories(std::string_view channel, std::string_view base,
                                                   std::string_view first, std::string_view second) const {
    json::Value body = json::Value::object();
    body["base"] = std::string(base);
    body["channel"] = std::string(channel);
    body["paths"] = json::Value::array({std::string(first), std::string(second)});
    Request r = request("POST", endpoint("current/exchange-directories"));
    r.set("Content-Type", "application/json");
    r.set("X-Vesk-Directory-Protocol", "2");
    r.body(json::dump(body));
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    VESK_ASSIGN(json::Value reply, read_json(response));
    VESK_ASSIGN(ExchangeReply out, exchange_reply_of(reply));
    if (out.state == "applied" && !(out.head && is_lower_hex64(*out.head)))
        return std::unexpected(TransferError::protocol("已交换的文件夹缺少云端版本"));
    return out;
}

}  // namespace vesk::transfer
