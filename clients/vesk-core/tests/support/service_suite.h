// Test suites on the loopback test service: one service per suite, reset before each test, with
// the channel "personal" where a suite asks for it, and the reading of its request log. Nothing of
// the engine: the app's and the bindings' tests derive from them, the engine's tests from the
// suites of transfer_fixture.h, which add the engine's client.
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_service.h"

namespace vesk::testing {

// The value of a header in a request-log record, or none.
inline std::optional<std::string> logged_header(const nlohmann::json& record, std::string_view name) {
    for (const auto& h : record["headers"]) {
        std::string n = h[0].get<std::string>();
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return h[1].get<std::string>();
    }
    return std::nullopt;
}

// One loopback test service per test suite, reset before each test.
class LoopbackSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = TestService::start();
        ASSERT_TRUE(started) << started.error().debug();
        service_ = std::move(*started);
    }
    static void TearDownTestSuite() { service_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(service_);
        ASSERT_TRUE(service_->reset());
    }

    TestService& service() const { return *service_; }

    void fault(const nlohmann::json& rule) const {
        auto id = service_->add_fault(rule);
        ASSERT_TRUE(id) << id.error().debug();
    }
    // Lets every request that a delay rule holds go on at once, and later ones pass unheld.
    void release_faults() const {
        auto released = service_->control("faults/release", nlohmann::json::object());
        ASSERT_TRUE(released) << released.error().debug();
    }

    // Requests of `method` on `path` in the log, oldest first.
    std::vector<nlohmann::json> requests(std::string_view method, std::string_view path) const {
        std::vector<nlohmann::json> out;
        auto log = service_->request_log();
        EXPECT_TRUE(log) << log.error().debug();
        if (!log) return out;
        for (const auto& r : *log)
            if (r["method"] == method && r["path"] == path) out.push_back(r);
        return out;
    }

    static inline std::unique_ptr<TestService> service_;
};

// The service suite `Suite` with the channel "personal" on its account.
template <class Suite>
class WithPersonalChannel : public Suite {
protected:
    void SetUp() override {
        Suite::SetUp();
        ASSERT_TRUE(Suite::service_->control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
    }

    // Request-log records whose raw path matches the glob, oldest first.
    nlohmann::json log(std::string_view path_glob, std::string_view method = {}) const {
        std::string query = "log?path=" + query_escape(path_glob);
        if (!method.empty()) query += "&method=" + std::string(method);
        auto reply = Suite::service_->control_get(query);
        EXPECT_TRUE(reply) << reply.error().debug();
        return reply ? (*reply)["entries"] : nlohmann::json::array();
    }

    // The bodies of the commit attempts logged, each from its "channel" member on (without the
    // attempt's token), one a line.
    std::string posted_attempts() const {
        std::string out;
        for (const nlohmann::json& a : log("/api/vesk/v1/current/attempts", "POST")) {
            const std::string body = a["body"].get<std::string>();
            out += body.substr(body.find(R"(,"channel":)")) + "\n";
        }
        return out;
    }

    // A fault answering the path with 200 and `body` (an object, or a raw text) once.
    void reply_once(std::string_view path, const nlohmann::json& body, std::string_view method = "*") {
        Suite::fault({{"path", path}, {"method", method}, {"action", "status"}, {"status", 200}, {"body", body}});
    }
};

// A loopback suite whose account has the channel "personal".
using LoopbackTest = WithPersonalChannel<LoopbackSuite>;

}  // namespace vesk::testing
