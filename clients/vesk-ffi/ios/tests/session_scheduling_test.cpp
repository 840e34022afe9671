// When the controller runs rounds: the debounce, the one queued follow-up, requests in the
// background, the processing task's outcome and re-selection during a round. The rounds are a
// scripted job held at a gate, so each test decides when a round ends and how.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "AppTesting.h"
#include "FakeSecretStore.h"
#include "VeskSession.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spin;
using testing::waitFor;

// Rounds wait at the gate until the test lets one through (or the job is cancelled).
struct Gate {
    std::mutex mutex;
    std::condition_variable wake;
    int runs = 0;
    int permits = 0;
    bool open = false;
    std::deque<Done> outcomes;  // the next rounds' outcomes; success when empty

    void let(int n = 1) {
        std::lock_guard lock(mutex);
        permits += n;
        wake.notify_all();
    }
    void openUp() {
        std::lock_guard lock(mutex);
        open = true;
        wake.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex);
        return runs;
    }
};

class GatedJob final : public FolderJob {
public:
    explicit GatedJob(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    Done run(const FolderJobConfig&, const std::string&, const std::string&) override {
        std::unique_lock lock(gate_->mutex);
        ++gate_->runs;
        gate_->wake.wait(lock, [&] { return cancelled_ || gate_->open || gate_->permits > 0; });
        if (cancelled_) return failure(AppError::engine(5, "本轮同步已暂停"));
        if (!gate_->open) --gate_->permits;
        if (gate_->outcomes.empty()) return {};
        Done next = gate_->outcomes.front();
        gate_->outcomes.pop_front();
        return next;
    }
    Done releaseEditors(const FolderJobConfig&, const std::string&, const std::string&) override { return {}; }
    void cancel() override {
        std::lock_guard lock(gate_->mutex);
        cancelled_ = true;
        gate_->wake.notify_all();
    }

private:
    std::shared_ptr<Gate> gate_;
    bool cancelled_ = false;
};

class Scheduling : public ::testing::Test {
protected:
    void SetUp() override {
        // A closed port on this machine: the change feed fails at once and waits.
        const PhoneAccount account{"http://127.0.0.1:9", "alice", "pw", "42"};
        ASSERT_TRUE(PhoneVault(*keychain).save(account));
        ASSERT_TRUE(PhoneFolder::bind(container, account, std::nullopt));
        timings.debounce = 300ms;
        timings.roundTimer = 1h;
        timings.feedSecond = 1h;  // the feed of that server stays quiet
        services = SessionServices::standard(container, timings);
        services.secrets = keychain;
        services.makeJob = [gate = gate] { return std::make_shared<GatedJob>(gate); };
        session = std::make_unique<VeskSession>(services);
        ASSERT_TRUE(session->folder());
    }

    bool idle() { return waitFor([&] { return !session->roundRunning() && !session->busy(); }); }

    testing::TempHome home;
    AppContainer container = home.container();
    std::shared_ptr<testing::FakeSecretStore> keychain = std::make_shared<testing::FakeSecretStore>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    SessionTimings timings;
    SessionServices services = SessionServices::standard(container);
    std::unique_ptr<VeskSession> session;
};

TEST_F(Scheduling, ABurstOfChangesStartsOneRoundAfterTheLast) {
    gate->openUp();
    session->foreground();
    ASSERT_TRUE(idle());
    ASSERT_EQ(gate->count(), 1);
    for (int i = 0; i < 10; ++i) {
        session->localChange();
        spin(20ms);
    }
    EXPECT_EQ(gate->count(), 1) << "nothing before the debounce has passed";
    ASSERT_TRUE(waitFor([&] { return gate->count() == 2; }, 3s));
    ASSERT_TRUE(idle());
    spin(2 * timings.debounce);
    EXPECT_EQ(gate->count(), 2);

    // Not while in the background.
    session->background();
    ASSERT_TRUE(idle());
    const int before = gate->count();
    session->localChange();
    spin(2 * timings.debounce);
    EXPECT_EQ(gate->count(), before);
}

TEST_F(Scheduling, RequestsDuringARoundStartExactlyOneMoreWhileActive) {
    session->foreground();
    ASSERT_TRUE(waitFor([&] { return gate->count() == 1; }));
    EXPECT_TRUE(session->syncing());
    session->requestSync();
    session->requestSync();
    session->requestSync();
    gate->let();
    ASSERT_TRUE(waitFor([&] { return gate->count() == 2; }));
    EXPECT_TRUE(session->syncing());
    gate->let();
    ASSERT_TRUE(idle());
    spin(100ms);
    EXPECT_EQ(gate->count(), 2);
    EXPECT_FALSE(session->syncing());
}

TEST_F(Scheduling, InTheBackgroundAQueuedRequestIsDroppedAndTheTaskGetsTheRoundsOutcome) {
    gate->outcomes.push_back(failure(AppError::engine(4, "Vesk 传输失败：offline")));
    auto task = std::make_shared<ProcessingTask>(VeskSession::processingTaskIdentifier(), 1h);
    session->performScheduled(task);
    ASSERT_TRUE(waitFor([&] { return gate->count() == 1; }));
    session->requestSync();
    gate->let();
    ASSERT_TRUE(idle());
    spin(100ms);
    EXPECT_EQ(gate->count(), 1);
    EXPECT_EQ(task->completed(), std::optional<bool>(false));
    EXPECT_EQ(session->message(), "同步暂未完成，网络恢复后会重试。");
    auto pending = services.scheduler->pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size(), 1u) << "the next request was submitted";

    // A round that cannot reach its folder shows the re-selection text.
    gate->outcomes.push_back(failure(FolderAccessError::changed));
    auto second = std::make_shared<ProcessingTask>(VeskSession::processingTaskIdentifier(), 1h);
    session->performScheduled(second);
    gate->let();
    ASSERT_TRUE(idle());
    EXPECT_EQ(second->completed(), std::optional<bool>(false));
    EXPECT_EQ(session->message(), "同步文件夹已移走或无法访问。请恢复原位置或重新选择文件夹。");
}

TEST_F(Scheduling, AFileAnEditorHeldStartsARoundWhenItChanges) {
    timings.debounce = 20ms;
    services.timings = timings;
    session = std::make_unique<VeskSession>(services);
    session->foreground();
    ASSERT_TRUE(waitFor([&] { return gate->count() == 1; }));
    // The round leaves a file held that has gone by now.
    const fs::path list = SyncActivity::directory(session->folder()->state(container)) / (ActivitySession::id() + ".open-edits");
    fs::create_directories(list.parent_path());
    testing::writeFile(list, R"([{"path":"/nonexistent/held.txt","size":1,"modified_ns":1}])");
    gate->let();
    ASSERT_TRUE(waitFor([&] { return gate->count() == 2; }, 3s)) << "the watch reported the change";
    fs::remove(list);
    gate->let();
    ASSERT_TRUE(idle());
    spin(200ms);
    EXPECT_EQ(gate->count(), 2);
}

TEST_F(Scheduling, ReselectionCancelsTheRoundAndWaitsForItBeforeForgetting) {
    session->foreground();
    ASSERT_TRUE(waitFor([&] { return gate->count() == 1; }));
    session->reselect();
    EXPECT_TRUE(session->busy());
    EXPECT_TRUE(fs::exists(PhoneFolder::bindingFile(container)) || !session->roundRunning());
    ASSERT_TRUE(idle());
    EXPECT_FALSE(session->folder());
    EXPECT_EQ(session->message(), "") << "the cancelled round shows nothing during re-selection";
    EXPECT_FALSE(fs::exists(PhoneFolder::bindingFile(container)));
    EXPECT_FALSE(session->watching());
    session->requestSync();
    EXPECT_FALSE(session->roundRunning()) << "no folder, no round";

    // Choosing a folder that is not empty leaves the state as it was.
    const fs::path full = container.documents() / "full";
    fs::create_directories(full);
    testing::writeFile(full / "x", "x");
    session->choose(QUrl::fromLocalFile(QString::fromStdString(full.string())));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(session->folder());
    EXPECT_EQ(session->message(), "这个文件夹已有内容，请选一个空文件夹。");
}

}  // namespace
}  // namespace orvane
