// When the controller runs rounds: the debounce, the one queued follow-up, requests in the
// background, the processing task's outcome and re-selection during a round. The rounds are a
// scripted job held at a gate, so each test decides when a round ends and how.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "AppTesting.h"
#include "BuildSettings.h"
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
    // Guards every other field. The round's thread and the test's thread both use them, so the
    // test reads them through count() and started().
    std::mutex mutex;
    std::condition_variable wake;
    // Counted when a round arrives at the gate, before it waits, so a round that is held or later
    // cancelled is included.
    int runs = 0;
    std::vector<std::chrono::steady_clock::time_point> starts;  // of each round
    // Permits add up: one given before a round arrives is kept and lets that round through without
    // waiting.
    int permits = 0;
    // Once set it stays set for the rest of the test, and rounds then pass without using up
    // permits.
    bool open = false;
    // Taken from the front, one for each round that passes the gate. The tests fill it while no
    // round is at the gate, since they push without the lock.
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
    std::vector<std::chrono::steady_clock::time_point> started() {
        std::lock_guard lock(mutex);
        return starts;
    }
};

// One job per makeJob call. The cancel flag belongs to the job while the gate is shared, so
// counts, permits and outcomes carry over from job to job, and also to a session that a test
// builds later.
class GatedJob final : public FolderJob {
public:
    explicit GatedJob(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    Done run(const FolderJobConfig&, const std::string&, const std::string&) override {
        std::unique_lock lock(gate_->mutex);
        ++gate_->runs;
        gate_->starts.push_back(std::chrono::steady_clock::now());
        // Waiting releases the mutex, which lets count(), let() and cancel() in while the round is
        // held. The condition is tested before the first sleep, so a job cancelled before it ran
        // does not block here.
        gate_->wake.wait(lock, [&] { return cancelled_ || gate_->open || gate_->permits > 0; });
        // Tested before the permit and the outcome are taken: a cancelled round leaves both for
        // the next one.
        if (cancelled_) return failure(AppError::engine(5, "本轮同步已暂停"));
        if (!gate_->open) --gate_->permits;
        // A default Done stands for success, so a test scripts only the rounds that are to fail.
        if (gate_->outcomes.empty()) return {};
        Done next = gate_->outcomes.front();
        gate_->outcomes.pop_front();
        return next;
    }
    Done releaseEditors(const FolderJobConfig&, const std::string&, const std::string&) override { return {}; }
    void cancel() override {
        // The flag is set under the mutex the waiting round uses. Without it the cancel could fall
        // between the round's test of the condition and its sleep, and the wake-up would be lost.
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
        // A closed port on this machine, the acceptance server of this run: the change feed fails
        // at once and waits.
        ::setenv("ORV_IOS_ACCEPTANCE", "1", 1);
        ::setenv("ORV_IOS_TEST_SERVER", account.server.c_str(), 1);
        // The account and the folder binding are stored before the session exists, because the
        // session picks them up when it is constructed. The last assertion of SetUp checks that it
        // did.
        ASSERT_TRUE(PhoneVault(*keychain).save(account));
        ASSERT_TRUE(PhoneFolder::bind(container, account, std::nullopt));
        // Long against the 20 ms steps in which the tests report changes, so a whole burst fits
        // into one debounce.
        timings.debounce = 300ms;
        // An hour keeps timed rounds out of the tests' counts. A test that wants other timings has
        // to assign them to services.timings and build a new session.
        timings.roundTimer = 1h;
        timings.feedSecond = 1h;  // the feed of that server stays quiet
        services = SessionServices::standard(container, timings);
        services.secrets = keychain;
        // The lambda holds its own reference to the gate, so jobs made for any session of this
        // test meet at the same one.
        services.makeJob = [gate = gate] { return std::make_shared<GatedJob>(gate); };
        session = std::make_unique<VeskSession>(services);
        ASSERT_TRUE(session->folder());
    }

    void TearDown() override {
        // The session ends first, while the environment it was built under is still in place.
        session.reset();
        ::unsetenv("ORV_IOS_ACCEPTANCE");
        ::unsetenv("ORV_IOS_TEST_SERVER");
    }

    // Both are needed: re-selection and choosing a folder are awaited through busy(), rounds
    // through roundRunning().
    bool idle() { return waitFor([&] { return !session->roundRunning() && !session->busy(); }); }
    // The submitted background requests; -1 when they cannot be read.
    int pendingRequests() const {
        auto p = services.scheduler->pending();
        return p ? static_cast<int>(p->size()) : -1;
    }

    // The server is the same text that SetUp puts into ORV_IOS_TEST_SERVER. If the two differed,
    // the session would sign the account out at its start and have no folder.
    const PhoneAccount account{"http://127.0.0.1:9", "alice", "pw", "42"};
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
    // Ten changes 20 ms apart take about 200 ms, so the loop ends within the 300 ms debounce that
    // even the first change began.
    for (int i = 0; i < 10; ++i) {
        session->localChange();
        spin(20ms);
    }
    EXPECT_EQ(gate->count(), 1) << "nothing before the debounce has passed";
    ASSERT_TRUE(waitFor([&] { return gate->count() == 2; }, 3s));
    ASSERT_TRUE(idle());
    // Two further debounces, 600 ms, give a surplus round time to show up: had each change kept
    // its own timer, the count would pass 2.
    spin(2 * timings.debounce);
    EXPECT_EQ(gate->count(), 2);

    // Not while in the background.
    session->background();
    ASSERT_TRUE(idle());
    // Read only after the session has come to rest, because going to the background runs a round
    // of its own that must not be taken for the change's.
    const int before = gate->count();
    session->localChange();
    spin(2 * timings.debounce);
    EXPECT_EQ(gate->count(), before);
}

// Checks lower bounds only. A slow machine makes rounds later, never earlier, so load cannot fail
// these comparisons.
TEST_F(Scheduling, NoWaitEndsBeforeItsTime) {
    using Clock = std::chrono::steady_clock;
    gate->openUp();
    timings.debounce = 120ms;
    timings.roundTimer = 150ms;
    services.timings = timings;
    // The new session is constructed before the assignment destroys the old one. The old one was
    // never in the foreground here, so it adds no rounds to the gate.
    session = std::make_unique<VeskSession>(services);
    // Taken before foreground(), so the measured spans can only be longer than the timer's own,
    // not shorter.
    const Clock::time_point watching = Clock::now();
    session->foreground();  // one round at once, then one every period
    // Seven rounds are the immediate one and six timed ones.
    ASSERT_TRUE(waitFor([&] { return gate->count() >= 7; }, 10s));
    const auto timed = gate->started();
    // Entry 0 is the immediate round. Timed round i must come at least i periods after the start:
    // with 150 ms, round 1 after 150 ms and round 6 after 900 ms.
    for (std::size_t i = 1; i < 7; ++i)
        EXPECT_GE(timed[i] - watching, static_cast<int>(i) * timings.roundTimer) << "timed round " << i;

    session->background();
    ASSERT_TRUE(idle());
    // Back to an hour, so in the second half only the reported changes start rounds after the
    // first one.
    timings.roundTimer = 1h;
    services.timings = timings;
    session = std::make_unique<VeskSession>(services);
    session->foreground();
    ASSERT_TRUE(idle());
    for (int i = 0; i < 6; ++i) {
        const int before = gate->count();
        const Clock::time_point reported = Clock::now();
        session->localChange();
        ASSERT_TRUE(waitFor([&] { return gate->count() == before + 1; }, 3s));
        // The count rose by exactly one, so the last start is the round of this change. It must
        // lie at least 120 ms after the report.
        EXPECT_GE(gate->started().back() - reported, timings.debounce) << "debounced round " << i;
        ASSERT_TRUE(idle());
    }
}

TEST_F(Scheduling, RequestsDuringARoundStartExactlyOneMoreWhileActive) {
    session->foreground();
    // The gate is closed and has no permit, so the first round is held here while the three
    // requests arrive.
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
    // A third round would be counted on arrival even without a permit, so a short wait is enough
    // to expose it.
    spin(100ms);
    EXPECT_EQ(gate->count(), 2);
    EXPECT_FALSE(session->syncing());
}

TEST_F(Scheduling, InTheBackgroundAQueuedRequestIsDroppedAndTheTaskGetsTheRoundsOutcome) {
    gate->outcomes.push_back(failure(AppError::engine(4, "Vesk 传输失败：offline")));
    auto task = std::make_shared<ProcessingTask>(VeskSession::processingTaskIdentifier(), 1h);
    // The session was never brought to the foreground, so this round runs in the background and
    // its follow-up request is not kept.
    session->performScheduled(task);
    ASSERT_TRUE(waitFor([&] { return gate->count() == 1; }));
    session->requestSync();
    gate->let();
    ASSERT_TRUE(idle());
    spin(100ms);
    EXPECT_EQ(gate->count(), 1);
    // The round's failure reaches the system task as an unsuccessful completion; the user sees the
    // general retry text instead of the engine's own message.
    EXPECT_EQ(task->completed(), std::optional<bool>(false));
    EXPECT_EQ(session->message(), "同步暂未完成，网络恢复后会重试。");
    auto pending = services.scheduler->pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size(), 1u) << "the next request was submitted";

    // A round that cannot reach its folder shows the re-selection text.
    gate->outcomes.push_back(failure(FolderAccessError::changed));
    auto second = std::make_shared<ProcessingTask>(VeskSession::processingTaskIdentifier(), 1h);
    session->performScheduled(second);
    // The first round used up its permit, so the second task's round needs one of its own.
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
    // The round is held while the list is written, so the list is in place when the round ends and
    // the watch looks at it.
    ASSERT_TRUE(waitFor([&] { return gate->count() == 1; }));
    // The round leaves a file held that has gone by now.
    const fs::path list = SyncActivity::directory(session->folder()->state(container)) / (ActivitySession::id() + ".open-edits");
    fs::create_directories(list.parent_path());
    // The size and time are arbitrary: the path does not exist, and a held file that is gone
    // counts as changed.
    testing::writeFile(list, R"([{"path":"/nonexistent/held.txt","size":1,"modified_ns":1}])");
    gate->let();
    ASSERT_TRUE(waitFor([&] { return gate->count() == 2; }, 3s)) << "the watch reported the change";
    // Removed while the second round is still held. Otherwise its end would find the same missing
    // file again and a third round would follow.
    fs::remove(list);
    gate->let();
    ASSERT_TRUE(idle());
    spin(200ms);
    EXPECT_EQ(gate->count(), 2);
}

TEST_F(Scheduling, ReselectionCancelsTheRoundAndWaitsForItBeforeForgetting) {
    session->foreground();
    ASSERT_TRUE(waitFor([&] { return gate->count() == 1; }));
    // No permit is given anywhere in this test, so only the cancel can end the held round.
    session->reselect();
    EXPECT_TRUE(session->busy());
    // The round may end at any moment on its own thread, so the check accepts either state: the
    // binding is still there, or the round is already over. Forgetting the folder under a running
    // round would fail it.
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

TEST_F(Scheduling, APickedFolderOutsideDocumentsIsBoundWithItsBookmark) {
    // Outside the app's container, and two levels below Documents: neither lies directly in
    // Documents, so both need the scope the picker hands out.
    testing::TempHome elsewhere;
    const fs::path deep = container.documents() / "one" / "two";
    fs::create_directories(deep);
    for (const fs::path& picked : {elsewhere.path(), deep}) {
        // Drops the present binding first: the one from SetUp in the first pass, the one of the
        // previous folder in the second.
        session->reselect();
        ASSERT_TRUE(idle());
        ASSERT_FALSE(session->folder());
        gate->openUp();
        session->choose(QUrl::fromLocalFile(QString::fromStdString(picked.string())));
        ASSERT_TRUE(idle());
        ASSERT_TRUE(session->folder()) << picked << ": " << session->message();
        EXPECT_EQ(session->message(), "") << picked;
        // The two ways of finding a folder again exclude each other here: a picked folder carries
        // a bookmark and no name below Documents.
        EXPECT_FALSE(session->folder()->documentName) << picked;
        EXPECT_TRUE(session->folder()->bookmark) << picked;
        EXPECT_EQ(session->folder()->name, picked.filename()) << picked;
        EXPECT_EQ(PhoneFolder::stored(container), Outcome<std::optional<PhoneFolder>>(session->folder()));

        // A later launch finds it by its bookmark and syncs it.
        const int before = gate->count();
        session = std::make_unique<VeskSession>(services);
        ASSERT_TRUE(session->folder());
        EXPECT_EQ(session->folder()->resolve(container), Outcome<fs::path>(picked));
        session->foreground();
        ASSERT_TRUE(waitFor([&] { return gate->count() > before; }));
        ASSERT_TRUE(idle());
        EXPECT_EQ(session->message(), "") << picked;
    }
}

TEST_F(Scheduling, AStoredAccountOfAnotherServerIsSignedOut) {
    // Kept now, because the session has no folder to ask once the account is signed out.
    const fs::path state = session->folder()->state(container);
    gate->openUp();
    session->background();  // submits the background request and runs a round
    ASSERT_TRUE(idle());
    const int rounds = gate->count();
    // One request must be pending beforehand, or the later check for none would prove nothing.
    ASSERT_EQ(pendingRequests(), 1);
    session.reset();

    // The next launch is not in acceptance mode: the account of the test server is not used.
    ::unsetenv("ORV_IOS_ACCEPTANCE");
    session = std::make_unique<VeskSession>(services);
    EXPECT_FALSE(session->account());
    EXPECT_FALSE(session->folder());
    ASSERT_TRUE(idle());
    session->foreground();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(session->account());
    EXPECT_FALSE(session->watching()) << "nothing polls the old server";
    EXPECT_EQ(gate->count(), rounds) << "and no round runs";
    EXPECT_TRUE(keychain->items.empty()) << "the keychain item is deleted";
    EXPECT_FALSE(fs::exists(PhoneFolder::bindingFile(container)));
    EXPECT_TRUE(fs::exists(state / "anchor.db")) << "the engine's state stays";
    EXPECT_EQ(pendingRequests(), 0) << "the background request is cancelled";
    EXPECT_EQ(session->message(), "");

    // Another acceptance server is another server too; the launch's own is kept.
    for (const char* server : {"http://127.0.0.1:10", "http://127.0.0.1:9"}) {
        ::setenv("ORV_IOS_ACCEPTANCE", "1", 1);
        ::setenv("ORV_IOS_TEST_SERVER", server, 1);
        // Saved again in each pass, because signing out deletes the item. With port 10 the account
        // is dropped, with port 9 it matches the launch's server and stays.
        ASSERT_TRUE(PhoneVault(*keychain).save(account));
        session = std::make_unique<VeskSession>(services);
        ASSERT_TRUE(idle());
        EXPECT_EQ(session->account().has_value(), std::string(server) == account.server) << server;
        EXPECT_EQ(keychain->items.empty(), std::string(server) != account.server) << server;
    }
    // The default server of a normal launch is kept.
    ::unsetenv("ORV_IOS_ACCEPTANCE");
    // Only the account is checked from here on: the folder binding went with the first sign-out
    // and is not made again.
    PhoneAccount usual = account;
    usual.server = build::defaultServer;
    ASSERT_TRUE(PhoneVault(*keychain).save(usual));
    session = std::make_unique<VeskSession>(services);
    ASSERT_TRUE(idle());
    EXPECT_EQ(session->account(), std::optional<PhoneAccount>(usual));
}

TEST_F(Scheduling, AKeychainFailureIsLoggedInTheKeychainsOwnWords) {
    // Set up before the session is built, since the failing read happens in the constructor.
    testing::LogCapture log("Keychain");
    keychain->script(testing::FakeSecretStore::Call::copy, SecretStore::unavailable);
    session = std::make_unique<VeskSession>(services);
    EXPECT_EQ(session->message(), "暂时无法读取账号或文件夹授权，请解锁 iPhone 后重试。");
    ASSERT_EQ(log.taken().size(), 1u);
    // The log keeps the status number and the store's own text, while the message on the screen
    // only asks to unlock and retry.
    EXPECT_EQ(log.taken()[0], "钥匙串操作失败：keychain status -25291: scripted");
}

}  // namespace
}  // namespace orvane
