// The loopback test service (tools/test-service/server.py) as a child process for one test.
//
// `TestService::start` runs the service with python3 from PATH on a free port of 127.0.0.1 with a
// fresh temporary data directory and a random password, and waits (bounded) for the port line it
// prints. The control calls post JSON to its /_control/ API. The destructor stops the process
// (SIGTERM, then SIGKILL after a grace period) and always reaps it; the service also stops by
// itself when this process goes away, because its standard input is a pipe held here. It needs
// nothing of the engine: the app's and the bindings' tests start it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace vesk::testing {

// A failure of the service or of a call to it: the text a test prints.
class ServiceError {
public:
    explicit ServiceError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    // The same text, under the name the engine's errors give theirs, so that a test prints either alike.
    const std::string& debug() const { return message_; }

private:
    std::string message_;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;
using ServiceStatus = ServiceResult<void>;

// `text` percent-encoded but for the unreserved characters, for a query of a control call.
std::string query_escape(std::string_view text);

// One HTTP reply of the service, whatever its status.
struct HttpReply {
    long status = 0;
    std::string body;
    // Reply headers in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (compared without letter case), or none.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (a discarded value when it is not JSON).
    nlohmann::json json() const;
};

class TestService {
public:
    struct Options {
        std::string user = "tester";
        std::string password;                         // empty: a random one
        std::vector<std::string> extra_args;          // passed on to server.py
        std::chrono::milliseconds start_timeout{20000};
    };

    static ServiceResult<std::unique_ptr<TestService>> start();
    static ServiceResult<std::unique_ptr<TestService>> start(Options options);

    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // "http://127.0.0.1:PORT", the server address the engine is given.
    const std::string& base_url() const { return base_url_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }
    pid_t pid() const { return pid_; }

    // POST /_control/{name} with `body`; the reply's JSON when the status is 2xx.
    ServiceResult<nlohmann::json> control(std::string_view name,
                                          const nlohmann::json& body = nlohmann::json::object()) const;
    // GET /_control/{name_and_query}; the reply's JSON when the status is 2xx.
    ServiceResult<nlohmann::json> control_get(std::string_view name_and_query) const;

    // The request log entries after sequence number `since` (the array under "entries").
    ServiceResult<nlohmann::json> request_log(std::uint64_t since = 0) const;
    ServiceStatus clear_log() const;
    ServiceStatus reset() const;
    ServiceStatus set_config(const nlohmann::json& settings) const;
    ServiceStatus set_capabilities(const nlohmann::json& flags) const;
    // Adds one fault rule; returns its id.
    ServiceResult<std::int64_t> add_fault(const nlohmann::json& rule) const;
    ServiceStatus clear_faults() const;

    // A plain request to the service at `path` (beginning with "/"), with this account's Basic
    // credentials when `authenticate`; any status is a reply, only a transport failure an error.
    ServiceResult<HttpReply> request(std::string_view method, std::string_view path,
                                     const std::string& body = {},
                                     const std::vector<std::string>& headers = {},
                                     bool authenticate = true) const;

    // Stops the service and reaps it; fails when it did not exit cleanly on SIGTERM within
    // `grace` (it is then killed). Further calls do nothing.
    ServiceStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    bool running() const { return pid_ > 0; }

private:
    TestService() = default;

    TempDir data_;
    std::string base_url_;
    std::string user_;
    std::string password_;
    int port_ = 0;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;   // write end of the service's standard input
    int stdout_fd_ = -1;  // read end of its standard output
};

}  // namespace vesk::testing
