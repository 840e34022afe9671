// The recorded round with an injected reconcile: session ids, loading and pruning of activity
// files, the bounded repeats, cancellation and the final record.
#include "commands/activity_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/priority.h"
#include "support/temp_dir.h"
#include "transfer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using activity::Snapshot;
using testing::TempDir;

// Fixed wall-clock second the tests compute from. A recorded success is expected to carry exactly
// this value, and file ages are set as WALL minus a number of seconds, so results don't depend on
// when the suite runs.
constexpr std::int64_t WALL = 1'700'000'000;
// Default session id of run(). It also names the snapshot file that snapshot() reads back, so a
// test that runs under another id can't use that helper.
const std::string SESSION = "3f2a9c1e-7b4d-4e21-9a0b-5c6d7e8f9012";

// Time stands still unless a test assigns the fields. A file's age during a round is therefore
// exactly what set_mtime gave it, which the one-nanosecond pruning case depends on.
class ManualClock final : public activity::Clock {
public:
    std::chrono::steady_clock::time_point steady{std::chrono::hours(100)};
    std::chrono::system_clock::time_point wall{std::chrono::seconds(WALL)};
    std::chrono::steady_clock::time_point steady_now() const override { return steady; }
    std::chrono::system_clock::time_point wall_now() const override { return wall; }
};

// Both parts matter: the 409 status and the stale_current code in the body.
// OtherFailuresAreNotRepeated sends a 409 with a different code and gets no repeat.
Error stale_listing() { return transfer::TransferError::status(409, R"({"error":"stale_current"})"); }

// UTIME_OMIT leaves the access time alone. nsec must lie between 0 and 999,999,999, so callers
// with a negative offset borrow a second first. A failed ASSERT returns only from this helper, and
// the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test gets its own temporary tree with a sync folder. The state directory is only named
// here, not created, so tests can tell whether the round made it.
class RecordedRound : public ::testing::Test {
protected:
    void SetUp() override {
        folder = tmp / "folder";
        state = tmp / "state";
        fs::create_directories(folder);
        round.settings = vesk::RoundSettings::parse({{"local", folder.string()}});
        round.password = "pw";
        // Shared by pointer: a test can set the flag through round.cancel while an attempt is
        // running, and the root handed to that attempt sees it.
        round.cancel = std::make_shared<std::atomic<bool>>(false);
        clock = std::make_shared<ManualClock>();
        round.clock = clock;
    }
    // The recorder slot outlives a fixture object. Clearing it keeps a test that stopped early
    // from leaving its recorder to the next one.
    void TearDown() override { activity::CURRENT.reset(); }

    // A reconcile whose attempts answer with the queued outcomes, then success.
    commands::RoundReconcile scripted(std::vector<std::function<Status(commands::SyncRoot&)>> steps) {
        // Held through a shared_ptr so that copies of the callbacks drain one queue. With a queue
        // captured by value, a copied callback could replay steps that had already been used.
        auto queue = std::make_shared<std::deque<std::function<Status(commands::SyncRoot&)>>>(steps.begin(), steps.end());
        // The outer callback is built once for a round, the inner one is called once for each
        // attempt. Counting them separately lets tests tell a repeated attempt from a restarted
        // round.
        return [this, queue](const vesk::RoundContext& ctx) {
            ++rounds_made;
            EXPECT_EQ(ctx.password, "pw");
            return commands::ReconcileAttempt([this, queue](commands::SyncRoot& folder) -> Status {
                ++attempts;
                // Compares pointers, not values: a root with its own copy of the flag would miss a
                // cancellation made during the attempt.
                EXPECT_EQ(folder.cancel, round.cancel);
                // An empty queue means success, so scripted({}) is a round that works at once and
                // two queued failures let the third attempt succeed.
                if (queue->empty()) return {};
                // The step is moved out before pop_front destroys its slot, then run from the
                // local variable.
                auto step = std::move(queue->front());
                queue->pop_front();
                return step(folder);
            });
        };
    }
    static std::function<Status(commands::SyncRoot&)> failing(Error e) {
        return [e](commands::SyncRoot&) -> Status { return fail(e); };
    }

    Status run(const commands::RoundReconcile& reconcile, std::optional<std::string> session = SESSION) {
        return activity::run(state, session, round, reconcile);
    }
    fs::path activity_dir() const { return state / "activity-v1"; }
    // Reads the file on disk rather than a live recorder, so it checks what was really persisted.
    // Undecodable text marks the test failed but returns an empty Snapshot, so later expectations
    // still run.
    Snapshot snapshot() const {
        auto text = TempDir::read(activity_dir() / (SESSION + ".json"));
        auto s = Snapshot::decode(text);
        EXPECT_TRUE(s) << text;
        return s ? *s : Snapshot{};
    }

    TempDir tmp;
    fs::path folder, state;
    vesk::RoundContext round;
    std::shared_ptr<ManualClock> clock;
    int attempts = 0;
    int rounds_made = 0;
};

// The cases pin both length limits: 11 characters are refused and 12 accepted, 64 accepted and 65
// refused. Upper-case hex digits and hyphens pass; "g" and "_" don't, even at a permitted length.
TEST_F(RecordedRound, SessionIdValidity) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"0123456789a", false},          {std::string(65, 'a'), false}, {"0123456789ag", false},
        {"0123456789a_", false},         {"0123456789ab", true},        {std::string(64, 'F'), true},
        {"3F2A9C1E-7B4D-4E21", true},    {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(activity::valid_session_id(c.id), c.valid) << c.id;
        if (c.valid) continue;
        // A new directory for each id, so a state directory created for one case can't be mistaken
        // for the work of another.
        TempDir t;
        auto st = activity::run(t / "state", c.id, round, scripted({}));
        EXPECT_TRUE(st);
        EXPECT_FALSE(fs::exists(t / "state")) << c.id;  // the round ran without touching anything
    }
}

TEST_F(RecordedRound, SuccessIsRecorded) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run(scripted({})));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(rounds_made, 1);
    Snapshot s = snapshot();
    EXPECT_EQ(s.attempts, 1u);
    EXPECT_EQ(s.successes, 1u);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(s.phase, "done");
    EXPECT_EQ(s.last_success, static_cast<std::uint64_t>(WALL));
    // The time is also kept in a file of its own, as bare decimal digits with no trailing newline.
    EXPECT_EQ(TempDir::read(activity_dir() / "last-success"), std::to_string(WALL));
    // The round must empty the slot when it ends, or later activity calls would still reach its
    // recorder.
    EXPECT_FALSE(activity::CURRENT);
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The mask 077 selects the group and other permission bits; none may be set, so only the owner
    // can enter the state directory.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(RecordedRound, TwoRechecksThenTheThirdEndsTheRound) {
    ::testing::internal::CaptureStdout();
    auto r = run(scripted({failing(priority::recheck()), failing(priority::recheck()), failing(priority::recheck())}));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_TRUE(priority::is_recheck(r.error()));
    EXPECT_EQ(r.error().message(), "同步期间本地文件已变化，需要按云端回执重新核对");
    EXPECT_EQ(attempts, 3);
    Snapshot s = snapshot();
    // Counts repeats granted, not rechecks requested: three were returned, two led to another
    // attempt, and the third became the round's error.
    EXPECT_EQ(s.local_rechecks, 2u);
    EXPECT_EQ(s.catalog_retries, 0u);
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.failure_phase, "check");
    EXPECT_NE(out.find("[PHASE] check 本地操作已变化，正在核对最新文件\n"), std::string::npos);
}

TEST_F(RecordedRound, TwoStaleListingsThenSuccess) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run(scripted({failing(stale_listing()), failing(stale_listing())})));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(attempts, 3);
    Snapshot s = snapshot();
    // Stale listings have their own counter, separate from local_rechecks, and the success that
    // follows is still counted.
    EXPECT_EQ(s.catalog_retries, 2u);
    EXPECT_EQ(s.successes, 1u);
    EXPECT_NE(out.find("[PHASE] check 另一端刚修改了目录，正在重新核对\n"), std::string::npos);
}

// The two kinds of repeat have separate budgets of two. Here recheck, stale, recheck, stale use up
// both, giving four repeats after the first attempt's start; the fifth attempt's stale listing is
// the third of its kind and ends the round.
TEST_F(RecordedRound, AtMostFiveAttempts) {
    ::testing::internal::CaptureStdout();
    auto r = run(scripted({failing(priority::recheck()), failing(stale_listing()), failing(priority::recheck()),
                           failing(stale_listing()), failing(stale_listing())}));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_TRUE(transfer::TransferError::is_stale_current(r.error()));
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(rounds_made, 1);  // one upload-scan cache for the whole round
}

// The second error has the recheck's exact message but kind Other, which shows that repeats are
// not chosen by matching text.
TEST_F(RecordedRound, OtherFailuresAreNotRepeated) {
    // A 409 without the stale code, and an error whose text only looks like a recheck.
    for (Error e : {transfer::TransferError::status(409, R"({"error":"conflict"})"),
                    Error(ErrorKind::Other, "同步期间本地文件已变化，需要按云端回执重新核对")}) {
        // The counter belongs to the fixture and adds up over the loop, so it is reset for each
        // error.
        attempts = 0;
        auto r = run(scripted({failing(e)}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), e.message());
        EXPECT_EQ(attempts, 1);
    }
}

TEST_F(RecordedRound, CancellationIsPausedNotFailed) {
    auto r = run(scripted({[this](commands::SyncRoot& folder) -> Status {
        round.cancel->store(true);  // the job is cancelled during the download pass
        // Returns the error that check() gives once the flag is set. The round must report this as
        // a pause, leaving both the failure and success counters at zero.
        return folder.check();
    }}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(r.error().message(), "本轮同步已暂停");
    Snapshot s = snapshot();
    EXPECT_EQ(s.phase, "paused");
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(s.successes, 0u);

    // A cancelled job stops the next attempt before it starts.
    attempts = 0;
    // The flag is still set from the first run, so the scripted reconcile, which would succeed, is
    // never entered.
    auto again = run(scripted({}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "本轮同步已暂停");
    EXPECT_EQ(attempts, 0);
}

TEST_F(RecordedRound, FolderFailures) {
    // The folder cannot be opened: a failure in phase "check", no attempt.
    round.settings.local = (tmp / "absent").string();
    auto r = run(scripted({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "本地目录不存在：" + (tmp / "absent").string());
    EXPECT_EQ(attempts, 0);
    Snapshot s = snapshot();
    // Even though no attempt began, the failure is written to the snapshot.
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.failure_phase, "check");

    // The folder is replaced during an attempt that asks for a recheck: the next attempt's copy
    // is refused by the checkpoint.
    round.settings.local = folder.string();
    attempts = 0;
    ::testing::internal::CaptureStdout();
    // The path still exists after the swap but leads to a different directory, so checking the
    // path alone would not notice. The recheck is what makes the round try again; attempts stays
    // at 1 because the second try is refused before the callback.
    auto moved = run(scripted({[this](commands::SyncRoot&) -> Status {
        fs::rename(folder, tmp / "elsewhere");
        fs::create_directories(folder);
        return fail(priority::recheck());
    }}));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "同步文件夹已被更换或移走，已停止本轮同步");
    EXPECT_EQ(attempts, 1);
}

TEST_F(RecordedRound, SnapshotsAreContinuedOrStartedFresh) {
    fs::create_directories(activity_dir());
    auto old_other = activity_dir() / "aaaaaaaaaaaa.json";
    // A continued snapshot: counters go on, and nothing is pruned.
    Snapshot continued;
    continued.attempts = 3;
    continued.successes = 2;
    continued.uploaded = 500;
    activity::write(activity_dir() / (SESSION + ".json"), continued.encode());
    activity::write(old_other, "{}");
    // 604801 seconds is seven days (7 × 86400 = 604800) plus one, so this file is old enough to go
    // whenever pruning runs. Its survival below shows that a continued snapshot skips pruning.
    set_mtime(old_other, WALL - 604801);
    ASSERT_TRUE(run(scripted({})));
    Snapshot s = snapshot();
    // The stored counters go on from 3 and 2 to 4 and 3. The uploaded total stays at 500, while
    // last_uploaded covers this round only and is 0.
    EXPECT_EQ(s.attempts, 4u);
    EXPECT_EQ(s.successes, 3u);
    EXPECT_EQ(s.uploaded, 500u);
    EXPECT_EQ(s.last_uploaded, 0u);
    EXPECT_TRUE(fs::exists(old_other));

    // A snapshot of 4097 bytes is not read: a fresh one, so old files are pruned.
    activity::write(activity_dir() / (SESSION + ".json"), std::string(4097, ' '));
    ASSERT_TRUE(run(scripted({})));
    s = snapshot();
    EXPECT_EQ(s.attempts, 1u);
    EXPECT_EQ(s.successes, 1u);
    EXPECT_FALSE(fs::exists(old_other));

    // An undecodable one likewise.
    activity::write(activity_dir() / (SESSION + ".json"), "{\"attempts\":\"x\"}");
    ASSERT_TRUE(run(scripted({})));
    // The text is well-formed JSON, but attempts is a string where a number is needed. Counting
    // restarts at 1 instead of the round failing.
    EXPECT_EQ(snapshot().attempts, 1u);
}

// Removal needs all three: a valid session id, one of the exact suffixes .json or .open-edits, and
// an age above seven days. No snapshot exists for SESSION, so the round starts fresh and pruning
// runs.
TEST_F(RecordedRound, PruningKeepsWhatIsNotOldOrNotOurs) {
    fs::create_directories(activity_dir());
    struct Case {
        std::string name;
        std::int64_t age_s;
        long extra_ns;
        bool removed;
    } cases[] = {
        {"bbbbbbbbbbbb.json", 604801, 0, true},
        {"cccccccccccc.open-edits", 604801, 0, true},
        {"dddddddddddd.json", 604800, 0, false},          // exactly seven days: kept
        {"eeeeeeeeeeee.json", 604800, -1, true},          // one nanosecond more: removed
        {"ffffffffffff.json", -60, 0, false},             // in the future
        {"last-success", 10 * 604800, 0, false},
        {"not-a-session.json", 10 * 604800, 0, false},
        {"abcdefabcdef.txt", 10 * 604800, 0, false},
        {"abcdefabcdef.open-edits.bak", 10 * 604800, 0, false},
    };
    for (const auto& c : cases) {
        auto p = activity_dir() / c.name;
        activity::write(p, c.name == "last-success" ? "12" : "{}");
        std::int64_t sec = WALL - c.age_s;
        long nsec = c.extra_ns;
        // Borrows a second to keep nsec in range. For the -1 case the time becomes WALL - 604801
        // seconds plus 999,999,999 ns, which is one nanosecond older than seven days.
        if (nsec < 0) {
            sec -= 1;
            nsec += 1'000'000'000;
        }
        set_mtime(p, sec, nsec);
    }
    ASSERT_TRUE(run(scripted({})));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(activity_dir() / c.name), !c.removed) << c.name;
}

TEST_F(RecordedRound, LastSuccessIsReadBack) {
    fs::create_directories(activity_dir());
    struct Case {
        const char* text;
        std::optional<std::uint64_t> before;  // last success the round starts from
    } cases[] = {
        {" 1650000000\n", 1650000000},
        {"+1650000001", 1650000001},
        {"-5", std::nullopt},
        {"12ab", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Surrounding whitespace and a leading plus are accepted. "12ab" is refused as a whole
        // rather than read as 12, and unusable text leaves the last success unset without stopping
        // the round.
        activity::write(activity_dir() / "last-success", c.text);
        ::unlink((activity_dir() / (SESSION + ".json")).c_str());
        // A failing round keeps the last success time it started with.
        auto r = run(scripted({failing(Error(ErrorKind::Other, "boom"))}));
        ASSERT_FALSE(r);
        EXPECT_EQ(snapshot().last_success, c.before) << c.text;
    }
    // A stored time older than the snapshot's own is not taken.
    Snapshot newer;
    newer.attempts = 1;
    newer.last_success = 1700000000;
    activity::write(activity_dir() / (SESSION + ".json"), newer.encode());
    activity::write(activity_dir() / "last-success", "1600000000");
    // The round has to fail here: a success would store WALL, which equals the 1700000000 already
    // in the snapshot, and the check below would pass whichever time had been taken.
    ASSERT_FALSE(run(scripted({failing(Error(ErrorKind::Other, "boom"))})));
    EXPECT_EQ(snapshot().last_success, 1700000000u);
}

TEST_F(RecordedRound, RecordingNeverFailsTheRound) {
    // A plain file takes the path of the state directory, so nothing can be created below it. The
    // round must still succeed.
    tmp.write("state", "a file where the state directory should be");
    ASSERT_TRUE(run(scripted({})));
    EXPECT_EQ(attempts, 1);

    // An earlier recorder left in the slot is released, not reused.
    activity::CURRENT = std::make_shared<activity::LockedRecorder>(activity::Recorder(Snapshot{}, tmp / "x.json"));
    ASSERT_TRUE(run(scripted({}), std::nullopt));
    EXPECT_FALSE(activity::CURRENT);
    EXPECT_FALSE(fs::exists(tmp / "x.json"));
}

TEST_F(RecordedRound, TheDefaultReconcileIsTheThreeWayOne) {
    // Without server options the real reconcile refuses at its first step; the round records it.
    auto r = run(activity::default_reconcile());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "缺少必需参数 --server");
    EXPECT_EQ(snapshot().failures, 1u);
}

TEST(ReceiveOnWorker, CountsIntoTheSharedRecordWithoutPhases) {
    TempDir tmp;
    fs::create_directories(tmp / "folder");
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", (tmp / "folder").string()}}));
    ASSERT_TRUE(root);
    Snapshot start;
    // A phase other than the one the callback announces, so a phase change leaking in from the
    // worker would show.
    start.phase = "upload";
    auto recorder = std::make_shared<activity::LockedRecorder>(activity::Recorder(start, tmp / "s.json"));
    activity::NameActivity handle(recorder);

    bool inside_parallel = false;
    auto ok = activity::receive_on_worker(handle, *root, [&](commands::SyncRoot&) -> Status {
        // Sampled inside the callback because both values are set only while it runs; the checks
        // after the call expect them cleared again. Reading the captured bool afterwards relies on
        // the call returning only once the callback is done.
        inside_parallel = activity::PARALLEL_RECEIVE && activity::CURRENT == recorder;
        activity::phase("download");  // not recorded from this thread
        activity::conflict();         // counted
        return {};
    });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(inside_parallel);
    EXPECT_FALSE(activity::PARALLEL_RECEIVE);
    EXPECT_FALSE(activity::CURRENT);
    Snapshot s;
    // Copies the snapshot out through with(), so the checks work on a private copy instead of the
    // shared recorder.
    recorder->with([&](activity::Recorder& r) { s = r.snapshot(); });
    EXPECT_EQ(s.phase, "upload");
    EXPECT_EQ(s.conflicts, 1u);
    // One is added for the receive that succeeded while the record was in the upload phase.
    EXPECT_EQ(s.incoming_during_upload, 1u);

    auto failed = activity::receive_on_worker(handle, *root, [](commands::SyncRoot&) -> Status {
        return fail(ErrorKind::Other, "x");
    });
    ASSERT_FALSE(failed);
    recorder->with([&](activity::Recorder& r) { s = r.snapshot(); });
    // A failed receive adds nothing, so the count stays at 1. The flag and the slot must be
    // cleared on this path as well.
    EXPECT_EQ(s.incoming_during_upload, 1u);
    EXPECT_FALSE(activity::PARALLEL_RECEIVE);
    EXPECT_FALSE(activity::CURRENT);
}

}  // namespace
}  // namespace vesk
