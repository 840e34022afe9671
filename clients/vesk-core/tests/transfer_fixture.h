// Shared pieces of the client tests: one loopback test service per test suite, reset before each
// test, with the channel "personal"; reading its request log; and an activity recorder installed
// on the test's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "activity.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "transfer.h"

namespace vesk::testing {

inline const transfer::TransferError* transfer_error(const Error& e) { return e.get<transfer::TransferError>(); }

inline std::string kind_of(const Error& e) {
    const auto* te = transfer_error(e);
    if (!te) return "(none)";
    switch (te->kind) {
        case transfer::TransferError::Kind::Transport: return "Transport";
        case transfer::TransferError::Kind::Status: return "Status";
        case transfer::TransferError::Kind::Io: return "Io";
        case transfer::TransferError::Kind::Json: return "Json";
        case transfer::TransferError::Kind::Protocol: return "Protocol";
    }
    return "?";
}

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
class ServiceSuite : public ::testing::Test {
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
    transfer::Client client() const {
        return transfer::Client(service_->base_url(), service_->user(), service_->password());
    }

    void fault(const nlohmann::json& rule) const {
        auto id = service_->add_fault(rule);
        ASSERT_TRUE(id) << id.error().debug();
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

// A service suite whose account has the channel "personal".
class ServiceTest : public ServiceSuite {
protected:
    void SetUp() override {
        ServiceSuite::SetUp();
        ASSERT_TRUE(service_->control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
    }

    // Request-log records whose raw path matches the glob, oldest first.
    nlohmann::json log(std::string_view path_glob, std::string_view method = {}) const {
        std::string query = "log?path=" + transfer::urlencode(path_glob);
        if (!method.empty()) query += "&method=" + std::string(method);
        auto reply = service_->control_get(query);
        EXPECT_TRUE(reply) << reply.error().debug();
        return reply ? (*reply)["entries"] : nlohmann::json::array();
    }

    // A fault answering the path with 200 and `body` (an object, or a raw text) once.
    void reply_once(std::string_view path, const nlohmann::json& body, std::string_view method = "*") {
        fault({{"path", path}, {"method", method}, {"action", "status"}, {"status", 200}, {"body", body}});
    }

};

// An activity recorder installed on this thread for the scope's length.
class RecorderScope {
public:
    RecorderScope() {
        recorder_ = std::make_shared<activity::LockedRecorder>(
            activity::Recorder(activity::Snapshot{}, dir_.path() / "session.json"));
        activity::CURRENT = recorder_;
    }
    ~RecorderScope() { activity::CURRENT.reset(); }
    RecorderScope(const RecorderScope&) = delete;
    RecorderScope& operator=(const RecorderScope&) = delete;

    activity::Snapshot snapshot() const {
        activity::Snapshot out;
        recorder_->with([&](activity::Recorder& r) { out = r.snapshot(); });
        return out;
    }
    // The paths of the files recorded as still held by an editor.
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        recorder_->with([&](activity::Recorder& r) {
            if (r.held_files())
                for (const auto& [path, watch] : *r.held_files()) out.push_back(path);
        });
        return out;
    }

private:
    TempDir dir_;
    std::shared_ptr<activity::LockedRecorder> recorder_;
};

}  // namespace vesk::testing
