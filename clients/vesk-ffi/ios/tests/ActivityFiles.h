// The fixtures of the tests of the app's activity reader: an app home with the activity folder of
// one session, and the open-edits list of that session with a watch on it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AppTesting.h"
#include "SyncActivity.h"

namespace orvane::testing {

class ActivityFiles : public ::testing::Test {
protected:
    TempHome home;
    std::filesystem::path state = home / "state";
    std::filesystem::path dir = home / "state/activity-v1";
    const std::string session = "0F8B3A2C-1D4E-4F60-8A9B-0C1D2E3F4A5B";
    void SetUp() override { std::filesystem::create_directories(dir); }
    std::filesystem::path snapshot() const { return dir / (session + ".json"); }
};

class OpenEdits : public ActivityFiles {
protected:
    std::filesystem::path list() const { return dir / (session + ".open-edits"); }
    std::atomic<int> calls{0};
    std::unique_ptr<OpenEditsWatch> watch() {
        return SyncActivity::watchOpenEdits(state, session, [this] { ++calls; }, std::chrono::milliseconds(20));
    }
};

}  // namespace orvane::testing
