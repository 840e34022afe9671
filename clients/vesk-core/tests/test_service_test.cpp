// The test-service helper: start, seed, read back, stop without leaving a process behind.
#include <cerrno>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_service.h"

namespace vesk::testing {
namespace {

// A failed start is recorded here without ending the test, because an ASSERT macro cannot return
// from a function with a result. The caller gets null and must assert the pointer before using it.
std::unique_ptr<TestService> start_service() {
    auto service = TestService::start();
    EXPECT_TRUE(service) << (service ? "" : service.error().debug());
    return service ? std::move(*service) : nullptr;
}

TEST(TestServiceTest, SeedsAndReadsBack) {
    auto service = start_service();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->base_url(), "http://127.0.0.1:" + std::to_string(service->port()));

    // A brace list of pairs that each begin with a string becomes a JSON object. The extra braces
    // around the id and cloud_path pairs make "channels" an array of one object.
    ASSERT_TRUE(service->control(
        "channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
    auto seeded = service->control(
        "files", {{"channel", "personal"},
                  {"files", {{{"path", "docs/a.txt"}, {"text", "hello"}}}}});
    ASSERT_TRUE(seeded) << seeded.error().debug();
    auto revision = service->control_get("revision?channel=personal");
    ASSERT_TRUE(revision) << revision.error().debug();
    EXPECT_EQ((*revision)["id"], (*seeded)["id"]);
    // The single seeded file yields two entries, its own at index 1.
    ASSERT_EQ((*revision)["entries"].size(), 2u);
    EXPECT_EQ((*revision)["entries"][1]["path"], "docs/a.txt");

    // The account's credentials reach the API, and the request shows in the log.
    auto channels = service->request("GET", "/api/vesk/v1/channels", {}, {"X-Tavrin-Client: 1"});
    ASSERT_TRUE(channels) << channels.error().debug();
    EXPECT_EQ(channels->status, 200);
    EXPECT_EQ(channels->json()[0]["id"], "personal");
    auto wrong = service->request("GET", "/api/vesk/v1/channels", {}, {"X-Tavrin-Client: 1"},
                                  /*authenticate=*/false);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    auto log = service->request_log();
    ASSERT_TRUE(log) << log.error().debug();
    // Only the two channel requests are counted, not the control calls before them, so another API
    // request above would change this size and the indexes below.
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ((*log)[0]["auth"], "ok");
    EXPECT_EQ((*log)[0]["user"], service->user());
    EXPECT_EQ((*log)[1]["auth"], "missing");

    // A control failure is reported as an error, not as a reply.
    EXPECT_FALSE(service->control("no-such-call"));
    auto fault = service->add_fault({{"path", "/api/vesk/v1/channels"}, {"action", "status"},
                                     {"status", 503}});
    ASSERT_TRUE(fault) << fault.error().debug();
    auto refused = service->request("GET", "/api/vesk/v1/channels", {}, {"X-Tavrin-Client: 1"});
    // A 503 is still a reply; only a transport failure would make this false.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    ASSERT_TRUE(service->reset());
    EXPECT_EQ(service->control_get("faults")->at("rules").size(), 0u);
}

TEST(TestServiceTest, StopsCleanlyAndLeavesNothing) {
    auto service = start_service();
    ASSERT_TRUE(service);
    // The pid and the directory path are copied now: stopping ends the running state, and
    // data_dir() returns a reference into an object destroyed before the last check.
    pid_t pid = service->pid();
    auto dir = service->data_dir();
    ASSERT_TRUE(std::filesystem::exists(dir));
    auto other = start_service();
    ASSERT_TRUE(other);
    EXPECT_NE(other->port(), service->port());

    auto stopped = service->stop();
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().debug());
    EXPECT_FALSE(service->running());
    // Signal 0 delivers nothing and only looks the process up. An exited child that was not reaped
    // would still be found, so ESRCH also proves the reaping.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(service->stop());  // a second stop does nothing
    EXPECT_FALSE(service->request("GET", "/_control/health"));

    pid_t other_pid = other->pid();
    // No stop() comes first here, so the destructor alone must end and reap the process.
    other.reset();
    EXPECT_EQ(::kill(other_pid, 0), -1);
    service.reset();
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vesk::testing
