/*
 * Runs a Python HTTP service as a child process for tests and talks to it over loopback with
 * libcurl. `start` connects the child's standard input and output to pipes, waits for the port it
 * prints and builds the base URL from it. Calls then go through `request` to `perform`; the
 * control calls add a path prefix and turn the reply into JSON or a failure. `stop` ends and reaps
 * the child, and the destructor calls it too. A positive `pid_` means there is a child still to be
 * ended.
 */
#include "support/test_service.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef VESK_TEST_SERVICE_DIR
#error "VESK_TEST_SERVICE_DIR must name the directory of the test service"
#endif

namespace vesk::testing {

namespace {

std::unexpected<ServiceError> failure(std::string message) {
    return std::unexpected(ServiceError(std::move(message)));
}
std::unexpected<ServiceError> os_failure(int err, std::string_view context) {
    return failure(fmt::format("{}: {}", context, std::strerror(err)));
}

// Each byte becomes two digits, high half first: 0xA7 gives "a7", so 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xFF;
        out += digits[v >> 4];
        out += digits[v & 0xF];
    }
    return out;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, which a plain char above
               // 0x7F may be; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// curl_global_init must run before other curl use and is not thread-safe in every build, so
// call_once guards it for tests that send from several threads.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl may deliver a body in several pieces, so each is appended. Returning anything but the size
// received would make curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new reply (after 100 Continue) starts over
        return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends the header block has no colon and is skipped here.
    if (colon == std::string_view::npos) return size * n;
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
            s.remove_suffix(1);
        return std::string(s);
    };
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * n;
}

// One request on a fresh handle: no proxy, bounded, no signals.
ServiceResult<HttpReply> perform(const std::string& method, const std::string& url,
                                 const std::string& body,
                                 const std::vector<std::string>& header_lines,
                                 const std::string* user_password) {
    ensure_curl();
    CURL* curl = curl_easy_init();
    if (!curl) return failure("test service: curl_easy_init failed");
    HttpReply reply;
    curl_slist* headers = nullptr;
    for (const auto& h : header_lines) headers = curl_slist_append(headers, h.c_str());
    // A header name with nothing after the colon removes the header curl would add itself, so a
    // large body is sent without first waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The star matches every host, so proxy variables in the environment cannot divert a loopback
    // request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    if (user_password) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, user_password->c_str());
    }
    // NOBODY tells curl not to wait for a body that a HEAD reply never carries.
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
        // A GET without a body keeps curl's default; everything else is sent under its own method
        // name with an explicit length. So a PUT with an empty body sends length 0, and a body may
        // contain zero bytes. curl does not copy POSTFIELDS, so `body` has to outlive the
        // transfer.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Checked after the cleanup, so the header list and handle are freed on both outcomes. Only
    // transport errors fail here; an HTTP status such as 500 is returned as a reply.
    if (rc != CURLE_OK)
        return failure(fmt::format("test service: {} {} failed: {}", method, url,
                                   curl_easy_strerror(rc)));
    return reply;
}

ServiceResult<nlohmann::json> control_json(const HttpReply& reply, std::string_view what) {
    if (reply.status < 200 || reply.status > 299)
        return failure(fmt::format("test service control {}: HTTP {}: {}", what, reply.status, reply.body));
    // With exceptions turned off, malformed text yields a discarded value, which the next check
    // turns into a failure that quotes the body.
    auto value = nlohmann::json::parse(reply.body, nullptr, false);
    if (value.is_discarded())
        return failure(fmt::format("test service control {}: reply is not JSON: {}", what, reply.body));
    return value;
}

// The outcome of a control call whose reply has nothing to read.
ServiceStatus without_reply(ServiceResult<nlohmann::json> reply) {
    if (!reply) return std::unexpected(std::move(reply).error());
    return {};
}

// Resetting to -1 makes a repeated call harmless, which `stop` needs because it may run again from
// the destructor.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads the first line the child writes, within `deadline`.
ServiceResult<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (true) {
        // Worked out anew on each pass, so interrupted polls and partial lines cannot stretch the
        // total wait past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failure("no port line in time");
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno, "poll");
        }
        // poll ran out of time; the next pass finds nothing left and returns the timeout failure.
        if (n == 0) continue;
        char buf[64];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return os_failure(errno, "read");
        }
        // End of file before a newline: no process holds the write end any more, typically because
        // the child has exited.
        if (got == 0) return failure("output closed");
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') return line;
            line += buf[i];
            // Bounds the line, so that a child printing something other than a port fails early
            // with the text in the message.
            if (line.size() > 32) return failure("port line too long: " + line);
        }
    }
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
    return fmt::format("status {}", status);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string query_escape(std::string_view text) {
    if (text.empty()) return {};  // a length of 0 would have curl measure the text itself
    ensure_curl();
    std::string out;
    if (char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))) {
        out = escaped;
        curl_free(escaped);
    }
    return out;
}

ServiceResult<std::unique_ptr<TestService>> TestService::start() { return start(Options{}); }

ServiceResult<std::unique_ptr<TestService>> TestService::start(Options options) {
    std::unique_ptr<TestService> service;
    try {
        // Construction can throw; the exception becomes a failure result, so callers have one way
        // to handle a failed start.
        service.reset(new TestService());
    } catch (const std::exception& e) {
        return failure(fmt::format("test service: no temporary directory: {}", e.what()));
    }
    service->user_ = options.user;
    service->password_ = options.password.empty() ? random_hex(16) : options.password;

    auto script = std::filesystem::path(VESK_TEST_SERVICE_DIR) / "server.py";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(script, ec))
        return failure("test service: missing " + script.string());

    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other programs the test process starts. A stray
    // copy of the write end of `in` would stop the service from seeing end of file on its input.
    if (::pipe2(in, O_CLOEXEC) != 0) return os_failure(errno, "pipe2");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, because the close calls may overwrite errno.
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return os_failure(e, "pipe2");
    }

    // Port 0 leaves the choice of a free port to the system, which is why the port has to be read
    // back from the child's output. The last flag ties the child's life to the pipe: if this
    // process dies without calling `stop`, its end closes.
    std::vector<std::string> args = {"python3",
                                     script.string(),
                                     "--port",
                                     "0",
                                     "--data",
                                     (service->data_.path() / "service").string(),
                                     "--user",
                                     service->user_,
                                     "--password",
                                     service->password_,
                                     "--exit-on-stdin-eof"};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, so `args` must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so 0 and 1 survive the exec. Standard error is left
    // alone, and the service's messages appear with the test's own.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing else of this process (sockets, databases) reaches the service.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    // The child's ends are closed here whether or not the spawn worked. If this process kept
    // out[1], `read_line` would not see end of file when the child dies early and would wait out
    // the whole deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawnp returns the error number itself, so `rc` is reported, not errno.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return os_failure(rc, "test service: cannot start python3");
    }
    // From here the object owns the child and both pipe ends, so the failure paths below only need
    // `stop`.
    service->pid_ = pid;
    service->stdin_fd_ = in[1];
    service->stdout_fd_ = out[0];

    auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    auto line = read_line(service->stdout_fd_, deadline);
    if (!line) {
        auto why = line.error().message();
        (void)service->stop(std::chrono::milliseconds(0));
        return failure("test service did not report its port: " + why);
    }
    int port = 0;
    // At most five digits always fit an int, so stoi cannot throw. An empty or non-numeric line
    // leaves the port at 0, and "99999" passes this test but fails the range check below.
    bool digits = !line->empty() && line->size() <= 5 &&
                  std::all_of(line->begin(), line->end(),
                              [](char c) { return c >= '0' && c <= '9'; });
    if (digits) port = std::stoi(*line);
    if (port <= 0 || port > 65535) {
        (void)service->stop(std::chrono::milliseconds(0));
        return failure("test service printed no port: " + *line);
    }
    service->port_ = port;
    service->base_url_ = fmt::format("http://127.0.0.1:{}", port);
    return service;
}

TestService::~TestService() { (void)stop(); }

// Asks first and forces later: SIGTERM and a closed standard input, then polling for up to
// `grace`, then SIGKILL. With no child left it only closes the pipes and reports success.
ServiceStatus TestService::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        close_fd(stdin_fd_);
        close_fd(stdout_fd_);
        return {};
    }
    pid_t pid = pid_;
    // Cleared before the child is reaped, so a later call cannot signal a pid that has since been
    // reused.
    pid_ = -1;
    ::kill(pid, SIGTERM);
    close_fd(stdin_fd_);
    int status = 0;
    bool reaped = false;
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            reaped = r == pid;
            break;
        }
        // Tested after waitpid, so even a grace of 0 checks once for a child that has already
        // ended.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close_fd(stdout_fd_);
    if (reaped) {
        // Only exit code 0 counts as a proper stop. A child that dies from the SIGTERM instead of
        // handling it is reported as "signal 15".
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        return failure("test service ended with " + describe_status(status));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so a blocking wait is enough; it is repeated only when a signal
    // interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failure("test service did not stop on SIGTERM and was killed");
}

// `path` is appended to the base URL as it stands, so it has to begin with "/" and already be
// escaped. An HTTP error status still counts as a successful call, and the caller must look at
// `status`.
ServiceResult<HttpReply> TestService::request(std::string_view method, std::string_view path,
                                              const std::string& body,
                                              const std::vector<std::string>& headers,
                                              bool authenticate) const {
    if (!running()) return failure("test service is not running");
    std::string credentials = user_ + ":" + password_;
    return perform(std::string(method), base_url_ + std::string(path), body, headers,
                   authenticate ? &credentials : nullptr);
}

// Posts to the service's control path without credentials. Unlike `request`, it treats any status
// outside 200 to 299 as a failure.
ServiceResult<nlohmann::json> TestService::control(std::string_view name,
                                                   const nlohmann::json& body) const {
    auto reply = request("POST", "/_control/" + std::string(name), body.dump(),
                         {"Content-Type: application/json"}, false);
    if (!reply) return std::unexpected(std::move(reply).error());
    return control_json(*reply, name);
}

// The query is part of the name, as in "log?since=5", so its values must be escaped beforehand,
// for example with `query_escape`.
ServiceResult<nlohmann::json> TestService::control_get(std::string_view name_and_query) const {
    auto reply = request("GET", "/_control/" + std::string(name_and_query), {}, {}, false);
    if (!reply) return std::unexpected(std::move(reply).error());
    return control_json(*reply, name_and_query);
}

ServiceResult<nlohmann::json> TestService::request_log(std::uint64_t since) const {
    auto log = control_get(fmt::format("log?since={}", since));
    if (!log) return log;
    // `contains` is false for a reply that is not an object, so the indexing after it neither
    // throws nor inserts a null member.
    if (!log->contains("entries") || !(*log)["entries"].is_array())
        return failure("test service log without entries");
    return (*log)["entries"];
}

ServiceStatus TestService::clear_log() const {
    return without_reply(control("log/clear"));
}

ServiceStatus TestService::reset() const {
    return without_reply(control("reset"));
}

ServiceStatus TestService::set_config(const nlohmann::json& settings) const {
    return without_reply(control("config", settings));
}

ServiceStatus TestService::set_capabilities(const nlohmann::json& flags) const {
    return without_reply(control("capabilities", flags));
}

ServiceResult<std::int64_t> TestService::add_fault(const nlohmann::json& rule) const {
    auto reply = control("faults", rule);
    if (!reply) return std::unexpected(std::move(reply).error());
    // In an object reply without "ids" the lookup yields null, which fails the array test. Exactly
    // one id is accepted, so `rule` has to describe a single fault.
    const auto& ids = (*reply)["ids"];
    if (!ids.is_array() || ids.size() != 1 || !ids[0].is_number_integer())
        return failure("test service fault reply without an id: " + reply->dump());
    return ids[0].get<std::int64_t>();
}

ServiceStatus TestService::clear_faults() const {
    return without_reply(control("faults/clear"));
}

}  // namespace vesk::testing
