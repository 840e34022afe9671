// The folder binding's engine calls through the app-side bindings, against the loopback test
// service: the personal channel at sign-in, a real round on a bound folder, the release of held
// files, the refusals that never reach the engine, and the activity reader on the snapshots that
// real rounds write.
#include <cstdlib>

#include <gtest/gtest.h>

#include "AppTesting.h"
#include "EngineFolderJob.h"
#include "FolderAccess.h"
#include "SyncActivity.h"
#include "support/service_suite.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::writeFile;

class EngineCalls : public vesk::testing::LoopbackSuite {
protected:
    static void SetUpTestSuite() {
        // As the app does before its first engine call.
        ::setenv("ORV_ACTIVITY_SESSION", ActivitySession::id().c_str(), 1);
        LoopbackSuite::SetUpTestSuite();
    }

    TempHome home;
    AppContainer container = home.container();

    PhoneAccount signIn() {
        auto channel = personalSyncChannel(service().base_url(), service().user(), service().password());
        EXPECT_TRUE(channel) << channel.error().debug();
        return {service().base_url(), service().user(), service().password(), channel.value_or("")};
    }

    std::size_t apiRequests() const {
        auto log = service().request_log();
        std::size_t n = 0;
        if (log)
            for (const auto& r : *log)
                if (r["path"].get<std::string>().starts_with("/api/")) ++n;
        return n;
    }
};

TEST_F(EngineCalls, SignInBindAndARealRound) {
    const PhoneAccount account = signIn();
    ASSERT_FALSE(account.channel.empty());
    EXPECT_EQ(requests("POST", "/api/vesk/v1/channels").size(), 1u) << "the personal channel was created";
    auto again = personalSyncChannel(account.server, account.username, account.password);
    EXPECT_EQ(again, Outcome<std::string>(account.channel));

    auto bound = PhoneFolder::bind(container, account, std::nullopt);
    ASSERT_TRUE(bound) << bound.error().debug();
    const fs::path folder = *bound->resolve(container);
    writeFile(folder / "hello.txt", "hello through the bindings");

    EngineFolderJob job;
    ::testing::internal::CaptureStdout();  // the engine's pass reports
    Done round = bound->sync(container, account, job, false);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(round) << round.error().debug();
    auto revision = service().control_get("revision?channel=" + account.channel);
    ASSERT_TRUE(revision) << revision.error().debug();
    EXPECT_NE(revision->dump().find("hello.txt"), std::string::npos) << revision->dump();

    SyncActivity activity = SyncActivity::read(bound->state(container), ActivitySession::id());
    EXPECT_EQ(activity.attempts, 1u);
    EXPECT_EQ(activity.successes, 1u);
    EXPECT_EQ(activity.phase, "done");

    // Releasing held files contacts no service.
    const std::size_t before = apiRequests();
    EngineFolderJob release;
    EXPECT_EQ(release.hasPendingEditors(bound->state(container).string()), Outcome<bool>(false));
    Done released = bound->sync(container, account, release, true);
    EXPECT_TRUE(released) << released.error().debug();
    EXPECT_EQ(apiRequests(), before);

    // A cancelled job refuses to run; the engine's words come back with their kind.
    EngineFolderJob cancelled;
    cancelled.cancel();
    EXPECT_EQ(bound->sync(container, account, cancelled, false),
              Done(failure(AppError::engine(static_cast<int>(veskffi::VeskFfiError::Kind::Protocol), "本次同步已取消"))));

    // A replaced folder never reaches the engine.
    fs::rename(folder, home / "old");
    fs::create_directory(folder);
    const std::size_t beforeReplaced = apiRequests();
    EngineFolderJob replaced;
    EXPECT_EQ(bound->sync(container, account, replaced, false), Done(failure(FolderAccessError::changed)));
    EXPECT_EQ(apiRequests(), beforeReplaced);
}

TEST_F(EngineCalls, ARefusedSignInIsAnEngineError) {
    auto refused = personalSyncChannel(service().base_url(), service().user(), "wrong password");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, AppError::Domain::engine);
    EXPECT_EQ(refused.error().code, static_cast<int>(veskffi::VeskFfiError::Kind::NotAuthenticated));
}

// ---- the activity reader on the snapshots of real rounds ----

// The engine calls' suite with the channel "personal" on the account.
class RealRounds : public vesk::testing::WithPersonalChannel<EngineCalls> {
protected:
    // One round of the app's engine call on the bound folder.
    Done round(const PhoneFolder& bound, const PhoneAccount& account) {
        EngineFolderJob job;
        ::testing::internal::CaptureStdout();
        Done done = bound.sync(container, account, job, false);
        ::testing::internal::GetCapturedStdout();
        return done;
    }
};

TEST_F(RealRounds, TheReaderFollowsTheEnginesSnapshots) {
    const PhoneAccount account{service().base_url(), service().user(), service().password(), "personal"};
    auto bound = PhoneFolder::bind(container, account, std::nullopt);
    ASSERT_TRUE(bound) << bound.error().debug();
    auto folder = bound->resolve(container);
    ASSERT_TRUE(folder);
    const fs::path state = bound->state(container);
    EXPECT_EQ(SyncActivity::read(state, ActivitySession::id()), SyncActivity{}) << "no round yet";

    writeFile(*folder / "hello.txt", "hello, world");
    auto first = round(*bound, account);
    ASSERT_TRUE(first) << first.error().debug();
    SyncActivity a = SyncActivity::read(state, ActivitySession::id());
    EXPECT_EQ(a.attempts, 1u);
    EXPECT_EQ(a.successes, 1u);
    EXPECT_EQ(a.failures, 0u);
    EXPECT_EQ(a.phase, "done");
    EXPECT_GE(a.uploaded, 12u);
    EXPECT_EQ(a.last_uploaded, a.uploaded);
    ASSERT_TRUE(a.last_success);
    ASSERT_TRUE(a.sampled_at);
    EXPECT_GE(*a.sampled_at, *a.last_success);
    EXPECT_TRUE(a.last_duration_ms);
    EXPECT_EQ(a.files, 1);

    // A failed round counts as one, with its phase.
    fault({{"path", "/api/vesk/v1/current*"}, {"method", "*"}, {"action", "status"}, {"status", 500}});
    EXPECT_FALSE(round(*bound, account));
    SyncActivity b = SyncActivity::read(state, ActivitySession::id());
    EXPECT_EQ(b.attempts, 2u);
    EXPECT_EQ(b.successes, 1u);
    EXPECT_EQ(b.failures, 1u);
    EXPECT_EQ(b.phase, "failed");
    EXPECT_TRUE(b.failure_phase);
    EXPECT_TRUE(b.last_failure);
    EXPECT_EQ(b.last_success, a.last_success);

    // Another launch finds only the last success.
    SyncActivity later = SyncActivity::read(state, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(later.attempts, 0u);
    EXPECT_EQ(later.last_success, a.last_success);
}

}  // namespace
}  // namespace orvane
