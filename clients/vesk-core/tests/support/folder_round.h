// A synced folder and its state directory in a fresh temporary directory, bound to the channel
// "personal" of the suite's loopback test service, with whole recorded rounds run on it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands.h"
#include "commands/reconcile.h"
#include "support/temp_dir.h"
#include "transfer_fixture.h"

namespace vesk::testing {

class FolderRound : public ServiceTest {
protected:
    // What one round returned and printed on standard output.
    struct Run {
        Status status;
        std::string out;
    };

    explicit FolderRound(std::string_view session) : session_(session) {}

    void SetUp() override {
        ServiceTest::SetUp();
        std::filesystem::create_directories(folder());
    }

    // A fresh start inside one test: the service reset with the channel "personal" again, and
    // an empty folder without state.
    void start_over() {
        ServiceTest::SetUp();
        std::filesystem::remove_all(folder());
        std::filesystem::remove_all(state());
        std::filesystem::create_directories(folder());
    }

    // The folder lies below `base_`: the temporary directory, or a test volume mounted in its place.
    std::filesystem::path folder() const { return base_ / "folder"; }
    std::filesystem::path state() const { return dir_.path() / "state"; }
    const std::string& session() const { return session_; }

    SyncOptions options() const {
        return SyncOptions{{"server", service_->base_url()}, {"user", service_->user()},
                           {"channel", "personal"},           {"local", folder().string()},
                           {"state-dir", state().string()},   {"activity-session", session_},
                           {"device", "测试机"}};
    }

    Run round() const {
        ::testing::internal::CaptureStdout();
        Status st = commands::sync_with_password(options(), service_->password(),
                                                 std::make_shared<std::atomic<bool>>(false), commands::round_reconcile());
        return {std::move(st), ::testing::internal::GetCapturedStdout()};
    }

    // Files stored and committed as another device ({"path", "text"} objects), and paths removed.
    void seed(const nlohmann::json& files, const nlohmann::json& remove = nlohmann::json::array()) const {
        auto made = service().control("files", {{"channel", "personal"}, {"files", files}, {"remove", remove}});
        ASSERT_TRUE(made) << made.error().debug();
    }

    TempDir dir_;
    std::filesystem::path base_ = dir_.path();

private:
    std::string session_;
};

#define ASSERT_FOLDER_ROUND_OK(run)                                                  \
    do {                                                                             \
        auto run_ = (run);                                                           \
        ASSERT_TRUE(run_.status) << run_.status.error().debug() << "\n" << run_.out; \
    } while (0)

}  // namespace vesk::testing
