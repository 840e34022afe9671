// The libcurl side of the client: one exchange per request, the agent that follows redirects,
// and the responses and failures it hands back. Only this file sees libcurl.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "transfer.h"
#include "transfer/headers.h"

namespace vesk::transfer {

namespace {

// Returns a view into the caller's text, so it must not outlive that text. Line ends are stripped
// only at the back, and a string made only of blanks comes out empty.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// ---- the libcurl exchange ----

namespace detail {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_global() {
    // A function-local static is initialised exactly once even when several threads arrive
    // together, so each agent may call this without a guard of its own.
    static CurlGlobal once;
    (void)once;
}

// What the exchanges of one agent have in common. Each Exchange holds it through a shared_ptr,
// because the share handle must outlive each easy handle attached to it.
struct AgentState {
    AgentConfig config;
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by libcurl's own lock number, so that work on the
    // DNS cache does not block work on TLS sessions.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Sum of new connections, added by each Exchange as it is destroyed. An exchange still being
    // read is not counted yet.
    std::atomic<std::uint64_t> connects{0};

    explicit AgentState(AgentConfig c) : config(c) {
        curl_global();
        // A null share is tolerated: `configure` then leaves CURLOPT_SHARE out and requests run
        // without the common caches.
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &AgentState::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &AgentState::unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            // Each exchange has its own multi handle, whose connection pool would vanish with it.
            // Keeping connections in the share lets a later request reuse one.
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~AgentState() {
        if (share) curl_share_cleanup(share);
    }
    // libcurl holds `this` as the user data of the lock callbacks, so the object must stay at one
    // address.
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    // The requested access mode is ignored: shared and exclusive requests both take the same
    // exclusive mutex.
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
    // The order matters. The easy handle leaves the multi handle before either is cleaned up, the
    // connection count is read while the easy handle still exists, and the header list is freed
    // last because libcurl uses it without copying. `agent_` is still alive throughout, since
    // members are destroyed after this body.
    ~Exchange() override {
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) {
            long connects = 0;
            // Zero means the request travelled over a reused connection, so only newly opened ones
            // add to the agent's total.
            if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
                agent_->connects += static_cast<std::uint64_t>(connects);
            curl_easy_cleanup(easy_);
        }
        if (multi_) curl_multi_cleanup(multi_);
        if (header_list_) curl_slist_free_all(header_list_);
    }
    // The callbacks receive `this` from libcurl, so an exchange can be neither copied nor moved.
    // Response holds it by unique_ptr for that reason.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request and runs until the final reply's headers are in or the exchange ended.
    // A failure before any reply is returned.
    std::optional<HttpFailure> start(Request request) {
        // Kept as a member because `on_read` goes on pulling the body from it while the transfer
        // runs.
        request_ = std::move(request);
        url_ = request_.url();
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        // If only one of the two handles was made, the destructor releases that one.
        if (!multi_ || !easy_) return HttpFailure::transport("无法建立 HTTP 会话", std::nullopt);
        if (auto f = configure()) return f;
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
            return HttpFailure::transport("无法建立 HTTP 会话", std::nullopt);
        while (!headers_done_ && !finished_) pump(true);
        // The exchange ended without a final reply. Once headers are in, a later failure is not
        // reported here but by `read`, after the bytes that did arrive.
        if (!headers_done_) return failure_of_result();
        return std::nullopt;
    }

    std::uint16_t status() const { return status_; }
    const std::string& url() const { return url_; }
    const std::vector<Header>& headers() const { return headers_; }

    // Drives the transfer from the caller's thread: held bytes go out first, then the end or the
    // error, and only then is libcurl asked for more. With 100 bytes held and a 60-byte buffer,
    // the calls give 60, then 40, then whatever follows. A return of 0 for a non-empty buffer
    // means the body ended properly.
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
            // Tested only after the held bytes are used up, so data that came before a broken
            // connection still reaches the caller ahead of the error.
            if (finished_) {
                if (result_ == CURLE_OK) return 0;
                return std::unexpected(body_error());
            }
            // What arrives now is written straight into the caller's buffer, and only what does
            // not fit is held here: a large read does not copy the body through a buffer of ours
            // as large as the high-water mark.
            direct_ = buf;
            direct_got_ = 0;
            // libcurl may call `on_write` from inside curl_easy_pause, so `direct_` must already
            // be set. The flag is cleared first because that same call may pause the transfer
            // again.
            if (paused_) {
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
            // Skipped when unpausing has already delivered bytes; waiting for the network then
            // would hold back data that is ready.
            if (direct_got_ == 0 && pending_pos_ == pending_.size()) pump(true);
            const std::size_t got = direct_got_;
            // The buffer belongs to the caller again after the return, so no later callback may
            // find it here.
            direct_ = {};
            direct_got_ = 0;
            // With nothing received, the loop goes round: it ends if the transfer finished, and
            // otherwise pumps again.
            if (got > 0) return got;
        }
    }

private:
    // What a reply may hold here while no read waits (as when its first bytes come with the
    // headers), before the transfer is paused until the caller reads.
    static constexpr std::size_t HIGH_WATER = 64 * 1024;
    // Longest single wait, in milliseconds, when stop flags are in use; it bounds how late a
    // raised flag is noticed on a silent connection.
    static constexpr int STOP_POLL_MS = 100;

    std::optional<HttpFailure> configure() {
        const AgentConfig& cfg = agent_->config;
        // curl_easy_setopt is variadic and reads its argument by the option's type. The value is
        // passed on exactly as deduced here, so numeric options need their `L` suffix or cast.
        // Failures gather in `ok` and are reported once at the end.
        auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy_, opt, value) == CURLE_OK; };
        bool ok = true;
        ok &= set(CURLOPT_URL, request_.url().c_str());
        if (agent_->share) ok &= set(CURLOPT_SHARE, agent_->share);
        ok &= set(CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a
        // program with several threads.
        ok &= set(CURLOPT_NOSIGNAL, 1L);
        ok &= set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        ok &= set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::min<std::uint64_t>(cfg.connect_timeout_secs, 86400 * 365)));
        // Covers the whole transfer, so time the caller spends between reads of the body counts
        // too. Each redirect hop is a new exchange and starts a new limit. In libcurl a value of 0
        // means no limit.
        ok &= set(CURLOPT_TIMEOUT, static_cast<long>(std::min<std::uint64_t>(cfg.timeout_secs, 86400 * 365)));
        // Redirects are left to `Agent::send`, which checks each target before anything is sent
        // there.
        ok &= set(CURLOPT_FOLLOWLOCATION, 0L);
        ok &= set(CURLOPT_PROXY, "");
        // The asterisk matches every host, so proxy settings from the environment do not apply.
        ok &= set(CURLOPT_NOPROXY, "*");
        // This is the lowest version accepted; newer TLS versions can still be negotiated.
        ok &= set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        ok &= set(CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate's name match the host, which the peer check
        // alone does not establish.
        ok &= set(CURLOPT_SSL_VERIFYHOST, 2L);
        ok &= set(CURLOPT_TCP_KEEPALIVE, 1L);
        ok &= set(CURLOPT_USERAGENT, "vesk-core");
        // libcurl writes here for as long as the handle lives, so the buffer is a member and not a
        // local of this function.
        ok &= set(CURLOPT_ERRORBUFFER, errbuf_);
        ok &= set(CURLOPT_WRITEFUNCTION, &Exchange::on_write);
        ok &= set(CURLOPT_WRITEDATA, this);
        ok &= set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        ok &= set(CURLOPT_HEADERDATA, this);
        // The progress callback can end a transfer from within libcurl's own work, where the check
        // in `pump` is not reached. Without flags it stays off.
        if (stop_.any()) {
            ok &= set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
            ok &= set(CURLOPT_XFERINFODATA, this);
            ok &= set(CURLOPT_NOPROGRESS, 0L);
        }
        errbuf_[0] = '\0';

        const std::string& method = request_.method();
        // A GET that carries a body falls through to the third branch, which sends it as an upload
        // under the name GET.
        if (method == "GET" && !request_.has_body()) {
            ok &= set(CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            // Tells libcurl that no reply body follows, so it does not wait for the length the
            // headers announce. A body set on a HEAD request is not sent.
            ok &= set(CURLOPT_NOBODY, 1L);
        } else if (request_.has_body() || method == "POST" || method == "PUT") {
            ok &= set(CURLOPT_POST, 1L);
            // Every body, also one held in memory, is handed over through the read callback and
            // cannot be rewound: libcurl on its own sends a request again when a pooled connection
            // dies before any reply arrived, and a body that already went out must not travel a
            // second time behind the caller's back. Such a failure reaches the caller as a broken
            // connection, and the caller decides about a repeat.
            ok &= set(CURLOPT_READFUNCTION, &Exchange::on_read);
            // `on_read` gets the exchange itself, where it finds both the body and the count of
            // bytes already sent.
            ok &= set(CURLOPT_READDATA, this);
            ok &= set(CURLOPT_SEEKFUNCTION, &Exchange::on_seek);
            ok &= set(CURLOPT_SEEKDATA, this);
            // Becomes the Content-Length, so `on_read` must deliver exactly this many bytes. For a
            // POST without a body the length is 0 and `on_read` ends the upload at once.
            ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body_length()));
            // Replaces only the method word in the request line; the transfer still runs as a POST
            // upload with the callbacks above.
            if (method != "POST") ok &= set(CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            ok &= set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        bool has_content_type = false;
        for (const auto& [name, value] : request_.headers()) {
            if (iequals(name, "Content-Length")) continue;  // libcurl writes it from the body
            if (iequals(name, "Content-Type")) has_content_type = true;
            // libcurl's list syntax: a name with a semicolon sends the header with an empty value,
            // while a name with a bare colon removes the header. An empty `X-A` therefore has to
            // be passed as `X-A;`.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list_ = curl_slist_append(header_list_, line.c_str());
        }
        // No "Expect: 100-continue", and no form content type made up by libcurl for a POST.
        header_list_ = curl_slist_append(header_list_, "Expect:");
        if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
        // libcurl keeps the pointer and does not copy the list, so `header_list_` must stay intact
        // until the easy handle is gone.
        ok &= set(CURLOPT_HTTPHEADER, header_list_);
        if (!ok) return HttpFailure::transport("HTTP 会话设置失败", std::nullopt);
        return std::nullopt;
    }

    // One step of the transfer: let libcurl do what it can without blocking, note whether it
    // finished, and wait for the network only if nothing changed. `start` and `read` call it in a
    // loop and look at the state after each step.
    void pump(bool wait) {
        if (stop_.raised()) {
            // Ended here, whatever libcurl is waiting for; the connection is not reused.
            finished_ = true;
            result_ = CURLE_ABORTED_BY_CALLBACK;
            return;
        }
        int running = 0;
        // Nothing is consumed during the step, so a different total afterwards means that body
        // bytes arrived.
        std::size_t before = pending_.size() - pending_pos_ + direct_got_;
        bool headers_before = headers_done_;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                finished_ = true;
                result_ = msg->data.result;
            }
        }
        // Returns before waiting, since on a finished transfer there is nothing left to wait for.
        // The timeout given to the poll below is only an upper bound; socket activity ends it
        // sooner.
        if (finished_ || !wait) return;
        if (pending_.size() - pending_pos_ + direct_got_ != before || headers_done_ != headers_before) return;
        // With stop flags, short waits, so that a raised flag is seen at once also while the
        // server sends nothing.
        curl_multi_poll(multi_, nullptr, 0, stop_.any() ? STOP_POLL_MS : 1000, nullptr);
    }

    // The same result code also comes from `on_read` giving up on the request body, so the code
    // alone does not prove a stop. A recorded body failure rules it out.
    bool stopped() const { return result_ == CURLE_ABORTED_BY_CALLBACK && !body_failure_ && stop_.raised(); }

    // The stop's error, made once (making it records the paused phase).
    const Error& stop_error() {
        // Cached, so repeated reads after a stop give the same error. If no error comes back for
        // the raised flag, a plain Interrupted one is used.
        if (!stop_error_)
            stop_error_ = StopFlags::stop(stop_.raised_flag()).value_or(Error(ErrorKind::Interrupted, "传输已停止"));
        return *stop_error_;
    }

    // `stale_connection` looks for ConnectionReset and UnexpectedEof, so moving a code into or out
    // of those two groups changes which failures count as a stale connection. No value means that
    // no I/O kind fits.
    static std::optional<ErrorKind> io_kind_of(CURLcode code) {
        switch (code) {
            case CURLE_COULDNT_CONNECT: return ErrorKind::ConnectionRefused;
            case CURLE_OPERATION_TIMEDOUT: return ErrorKind::TimedOut;
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            // The connection died before any reply and the body, already sent, was not sent again.
            case CURLE_SEND_FAIL_REWIND: return ErrorKind::ConnectionReset;
            // The first code is a server that closed without answering, the second a body shorter
            // than announced.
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
        // libcurl does not fill the buffer for every failure; then the short text stands alone.
        if (detail.empty()) return text;
        if (detail.find(text) != std::string::npos) return detail;
        return text + "：" + detail;
    }

    HttpFailure failure_of_result() {
        // Comes first because libcurl reports only that a callback aborted; the real cause is what
        // `on_read` stored.
        if (body_failure_) return HttpFailure::body_failed(*body_failure_);
        if (stopped()) return HttpFailure::body_failed(stop_error());
        // A transfer can end well for libcurl and still have yielded no final header block. It
        // counts as an unexpected end, which `stale_connection` accepts as a stale connection.
        if (result_ == CURLE_OK) return HttpFailure::transport("服务端未返回响应", ErrorKind::UnexpectedEof);
        return HttpFailure::transport(description(), io_kind_of(result_));
    }

    Error body_error() {
        if (stopped()) return stop_error();
        ErrorKind kind = io_kind_of(result_).value_or(ErrorKind::Other);
        if (result_ == CURLE_PARTIAL_FILE) return Error(kind, "响应正文提前结束：" + description());
        return Error(kind, description());
    }

    // Takes one block of the reply body. With room for 100 bytes in the waiting read and a block
    // of 250, 100 go straight to the caller and 150 into `pending_`. It must return the full
    // length or the pause code; any other count makes libcurl fail the transfer.
    static std::size_t on_write(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
        auto* self = static_cast<Exchange*>(user);
        const std::size_t len = size * nmemb;
        const std::size_t room = self->direct_.size() - self->direct_got_;
        // The limit is tested before the block is added, so 65,535 held bytes still admit one more
        // whole block. When paused, libcurl keeps the refused block and delivers it again after
        // the transfer resumes, so nothing is lost.
        if (room == 0 && self->pending_.size() - self->pending_pos_ >= HIGH_WATER) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        const std::size_t direct = std::min(room, len);
        if (direct > 0) {
            std::memcpy(self->direct_.data() + self->direct_got_, ptr, direct);
            self->direct_got_ += direct;
            if (direct == len) return len;
        }
        if (self->pending_pos_ > 0 && self->pending_pos_ * 2 >= self->pending_.size()) {
            self->pending_.erase(0, self->pending_pos_);
            self->pending_pos_ = 0;
        }
        self->pending_.append(ptr + direct, len - direct);
        return len;
    }

    // libcurl hands over one header line per call, for interim replies as well. A status line
    // opens a block, the lines after it fill `block_`, and an empty line closes it; only the final
    // reply's block becomes `headers_`. Each path returns the full length, since another count
    // would fail the transfer.
    static std::size_t on_header(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t len = size * nmemb;
        std::string_view line(ptr, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // They come after the body, when callers may already hold references from `headers()`, so
        // the stored list must not change any more.
        if (self->headers_done_) return len;  // trailers
        if (line.substr(0, 5) == "HTTP/") {
            self->block_.clear();
            self->block_status_ = 0;
            std::size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::uint32_t code = 0;
                std::size_t i = sp + 1, digits = 0;
                // For `HTTP/1.1 200 OK` the code grows 2, 20, 200. With fewer than three digits
                // the status stays 0.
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
            // Codes from 100 to 199 are interim: their headers are dropped and the wait goes on.
            // An unreadable status, held as 0, counts as final, so `start` does not wait for
            // another block.
            if (self->block_status_ >= 200 || self->block_status_ == 0) {
                self->status_ = self->block_status_;
                self->headers_ = std::move(self->block_);
                self->headers_done_ = true;
            }
            // Also gives the vector a defined, empty state after it was moved from.
            self->block_.clear();
            return len;
        }
        // A folded line continues the previous header: `X: a` followed by an indented `b` gives
        // the value `a b`. Without an earlier header it is treated as an ordinary line.
        if ((line.front() == ' ' || line.front() == '\t') && !self->block_.empty()) {
            auto& value = self->block_.back().second;
            value += ' ';
            value += trim_blanks(line);
            return len;
        }
        // Only the first colon separates, so a value with colons of its own, such as a URL, stays
        // whole.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return len;
        self->block_.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
        return len;
    }

    // Feeds the request body to libcurl, from the reader if there is one and otherwise from
    // memory. Returning 0 ends the upload, which happens only once the declared length is out.
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t nitems, void* user) {
        auto* self = static_cast<Exchange*>(user);
        std::size_t want = size * nitems;
        std::uint64_t left = self->request_.body_length() - self->sent_;
        if (left == 0) return 0;
        // Never asks for more than was declared: with a length of 10 and 8 bytes sent, a request
        // for 65,536 becomes 2. Surplus data in a reader is left unread.
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        io::Reader* reader = self->request_.body_reader();
        if (!reader) {
            std::memcpy(buffer, self->request_.body_bytes().data() + self->sent_, want);
            self->sent_ += want;
            return want;
        }
        auto n = reader->read(std::span<char>(buffer, want));
        if (!n) {
            // libcurl passes on only the fact of the abort, so the reader's own error is kept here
            // for `failure_of_result`.
            self->body_failure_ = std::move(n).error();
            return CURL_READFUNC_ABORT;
        }
        // The reader ended early. Passing the 0 on would end the upload short of the
        // Content-Length already announced.
        if (*n == 0) {
            self->body_failure_ = Error(ErrorKind::UnexpectedEof, "请求正文短于声明的长度");
            return CURL_READFUNC_ABORT;
        }
        self->sent_ += *n;
        return *n;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // Any value but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the code
        // `stopped` looks for.
        return static_cast<Exchange*>(user)->stop_.raised() ? 1 : 0;
    }

    // A body is never sent twice on one exchange (see `configure`).
    static int on_seek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

    // Keeps the share handle and the counter alive while a Response is still being read, even if
    // the Agent is already gone.
    std::shared_ptr<AgentState> agent_;
    StopFlags stop_;
    std::optional<Error> stop_error_;
    Request request_{"GET", ""};
    std::string url_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};

    // Bytes of the request body handed to libcurl so far; at most `body_length()`.
    std::uint64_t sent_ = 0;
    std::optional<Error> body_failure_;

    // Headers of the reply now arriving, which may still prove to be an interim one. They are kept
    // apart from `headers_` until the block closes.
    std::vector<Header> block_;
    std::uint16_t block_status_ = 0;
    std::vector<Header> headers_;
    std::uint16_t status_ = 0;
    bool headers_done_ = false;

    // Body bytes no read has taken yet; those before `pending_pos_` are already delivered.
    std::string pending_;
    std::size_t pending_pos_ = 0;
    // The caller's buffer while its read waits for the body, and the bytes written into it.
    std::span<char> direct_;
    std::size_t direct_got_ = 0;
    // Set when `on_write` refuses a block. Only `read` clears it, so a paused transfer stands
    // still until the caller reads.
    bool paused_ = false;
    bool finished_ = false;
    // Says something only once `finished_` is true; before that its CURLE_OK is just the initial
    // value.
    CURLcode result_ = CURLE_OK;
};

}  // namespace detail

// ---- Response and HttpFailure ----

Response::Response(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
// The moves and the destructor are defined here because destroying the unique_ptr needs the full
// definition of Exchange.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// This and the other accessors need a live exchange: a Response that was moved from holds null and
// must not be asked.
std::uint16_t Response::status() const { return exchange_->status(); }
const std::string& Response::url() const { return exchange_->url(); }
// The reference points into the exchange on the heap, so it survives a move of the Response but
// not its destruction.
const std::vector<Header>& Response::headers() const { return exchange_->headers(); }
std::optional<std::string_view> Response::header(std::string_view name) const {
    return find_header(exchange_->headers(), name);
}
// The exchange is itself the reader, so reading here drives the network, and each byte can be
// taken only once.
io::Reader& Response::body() { return *exchange_; }

HttpFailure HttpFailure::transport(std::string description, std::optional<ErrorKind> io_kind) {
    HttpFailure f;
    f.kind_ = Kind::Transport;
    f.message_ = std::move(description);
    f.io_kind_ = io_kind;
    return f;
}

// Shares the Transport kind; a set `body_error()` is what tells it apart in `finish` and
// `stale_connection`. Message and kind are copied before the error is moved away.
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
    // The whole response is kept with its body unread, so `finish` can still fetch the server's
    // error text.
    f.response_ = std::make_unique<Response>(std::move(response));
    return f;
}

HttpFailure HttpFailure::refused(std::string text) {
    HttpFailure f;
    f.kind_ = Kind::Refused;
    f.message_ = std::move(text);
    return f;
}

// Gives 0 for failures without a reply, which is no valid HTTP status.
std::uint16_t HttpFailure::status() const { return response_ ? response_->status() : 0; }

// ---- replies ----

Result<Response> finish(Outcome outcome) {
    if (outcome) return std::move(*outcome);
    HttpFailure& f = outcome.error();
    switch (f.kind()) {
        case HttpFailure::Kind::Transport:
            // Passes on the original error of the body or the stop, where the branch below has
            // only a text and a kind.
            if (f.body_error()) return std::unexpected(TransferError::io(*f.body_error()));
            return std::unexpected(TransferError::transport(f.message(), f.io_kind().value_or(ErrorKind::Other)));
        case HttpFailure::Kind::Refused: return std::unexpected(TransferError::protocol(f.message()));
        case HttpFailure::Kind::Status: {
            std::string body;
            // Reads the error reply's body over the network. If that fails, the read error is
            // dropped and the status is reported with an empty body, since the status matters
            // more.
            if (auto text = read_text(*f.response())) body = std::move(*text);
            return std::unexpected(TransferError::status(f.status(), std::move(body)));
        }
    }
    return std::unexpected(TransferError::transport(f.message()));
}

Result<Response> watcher_response(Outcome outcome, bool allow_not_modified) {
    if (!outcome) {
        HttpFailure& f = outcome.error();
        // Unlike `finish`, does not read the error body, so a slow or endless one cannot hold the
        // caller up.
        if (f.kind() == HttpFailure::Kind::Status) return std::unexpected(TransferError::status(f.status(), {}));
        return finish(std::move(outcome));
    }
    std::uint16_t code = outcome->status();
    // Stricter than `send`: a 204 or a redirect that was not followed becomes a status error, and
    // so does a 304 unless the caller allowed it.
    if (code == 200 || (allow_not_modified && code == 304)) return std::move(*outcome);
    return std::unexpected(TransferError::status(code, {}));
}

bool stale_connection(const HttpFailure& failure) {
    // A request body that could not be read here is no fault of the connection.
    if (failure.kind() != HttpFailure::Kind::Transport || failure.body_error()) return false;
    auto k = failure.io_kind();
    // A refused connection, a timeout and a failure without an I/O kind all give false.
    return k && (*k == ErrorKind::ConnectionReset || *k == ErrorKind::UnexpectedEof);
}

// ---- Agent ----

Agent::Agent(AgentConfig config) : state_(std::make_shared<detail::AgentState>(config)) {}

const AgentConfig& Agent::config() const { return state_->config; }

std::uint64_t Agent::connections_made() const { return state_->connects.load(); }

namespace {

// 300 and 304 are left out and go back to the caller as ordinary replies.
bool is_redirect(std::uint16_t code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::optional<std::string> resolve_location(const std::string& from, std::string_view location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    std::string loc(location);
    // Setting a second URL on the same handle resolves it against the first: from the path `/a/b`,
    // the location `c` leads to `/a/c`. An absolute location replaces the base.
    if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            // Copied into the string before libcurl's buffer is released.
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

// Gives no value if the URL does not parse or any of the three parts is missing; `send` then
// refuses the redirect.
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
            // Lower case makes the later comparison of origins, and of the names in
            // `secure_or_loopback`, independent of spelling.
            for (char& c : into)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        };
        part(CURLUPART_SCHEME, 0, o.scheme);
        part(CURLUPART_HOST, 0, o.host);
        // The flag supplies the scheme's port when the URL names none, so an https address with an
        // explicit 443 equals the same one without it.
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
    // Compares the text only, without a lookup, so a local address written in any other way is
    // refused. The IPv6 form has brackets because libcurl's URL functions return it so.
    return o.scheme == "http" && (o.host == "127.0.0.1" || o.host == "[::1]" || o.host == "localhost");
}

}  // namespace

// Runs one Exchange per hop until a reply is not to be followed. A status of 400 or above comes
// back as a failure that holds the response; lower ones, including redirects not followed, count
// as success.
Outcome Agent::send(Request request, const StopFlags& stop) const {
    unsigned followed = 0;
    for (;;) {
        auto exchange = std::make_unique<detail::Exchange>(state_, stop);
        if (auto failure = exchange->start(request)) return std::unexpected(std::move(*failure));
        std::uint16_t code = exchange->status();
        auto location = find_header(exchange->headers(), "Location");
        // With `max_redirects` at 0, or without a Location header, the redirect reply itself is
        // the result.
        if (is_redirect(code) && location && state_->config.max_redirects > 0) {
            // With a limit of 3, three redirects are followed and the fourth fails.
            if (followed >= state_->config.max_redirects)
                return std::unexpected(HttpFailure::transport(
                    fmt::format("重定向超过 {} 次", state_->config.max_redirects), std::nullopt));
            auto next = resolve_location(exchange->url(), *location);
            std::optional<Origin> to = next ? origin_of(*next) : std::nullopt;
            std::optional<Origin> from = origin_of(exchange->url());
            if (!next || !to || !from)
                return std::unexpected(HttpFailure::transport("无法解析重定向地址", std::nullopt));
            // Needed besides the next check, which would allow plain http to this machine: once on
            // https, a request may not leave it even for localhost.
            if (starts_with_ci(exchange->url(), "https:") && !starts_with_ci(*next, "https:"))
                return std::unexpected(HttpFailure::transport("拒绝从 HTTPS 重定向到非 HTTPS 地址", std::nullopt));
            // Checked before anything is sent there: a redirect must not take a request in the
            // clear off this machine.
            if (!secure_or_loopback(*to))
                return std::unexpected(
                    HttpFailure::transport("拒绝重定向到既非 HTTPS 也非本机的地址", std::nullopt));
            // These two codes demand the same method and body. After 301, 302 or 303 the next
            // request is a GET without a body, whatever the method was, except that HEAD stays
            // HEAD.
            const bool keep_body = code == 307 || code == 308;
            // A request body (file content, listings) goes only where it was sent.
            if (keep_body && request.has_body() && *to != *from)
                return std::unexpected(
                    HttpFailure::transport("拒绝把请求正文随重定向发往另一来源", std::nullopt));
            if (keep_body && request.body_reader()) {
                // A streamed body cannot be sent again: the redirect reply is the answer.
                Response response(std::move(exchange));
                // A success outcome with status 307 or 308, so the caller must look at the status
                // to see that the body was not accepted.
                return response;
            }
            Request again(keep_body || request.method() == "HEAD" ? request.method() : std::string("GET"),
                          std::move(*next));
            for (const auto& [name, value] : request.headers()) {
                // Dropped even when the redirect stays on the same origin, and later hops are
                // built from this request, so it does not come back.
                if (iequals(name, "Authorization")) continue;  // credentials stay with the first address
                // These describe a body that the next request no longer has.
                if (!keep_body && (iequals(name, "Content-Type") || iequals(name, "Content-Encoding") ||
                                   iequals(name, "Content-Length")))
                    continue;
                again.set(name, value);
            }
            // Only a body held in memory gets here; a streamed one returned above.
            if (keep_body && request.has_body()) again.body(request.body_bytes());
            request = std::move(again);
            ++followed;
            continue;
        }
        Response response(std::move(exchange));
        // The body is still unread in both outcomes; whoever holds the response reads it.
        if (code >= 400) return std::unexpected(HttpFailure::status(std::move(response)));
        return response;
    }
}

}  // namespace vesk::transfer
