// The file-operations worker's own logic: which failures it retries, its loop and back-off, the
// cadence of its server checks, how it stops, when it follows an incoming change, and which local
// operations it finds on a real folder. Time is moved by hand: nothing here sleeps.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <span>
#include <unordered_map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "anchor.h"
#include "commands.h"
#include "commands/catalog.h"
#include "commands/priority.h"
#include "commands/priority/incoming.h"
#include "commands/priority/tree.h"
#include "commands/upload_scan.h"
#include "commands/walk.h"
#include "json.h"
#include "listing_flags.h"
#include "listing_store.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "transfer.h"

namespace vesk::priority {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// ---- the retry table ----

Error io_transfer(ErrorKind kind) { return transfer::TransferError::io(transfer::io_failure(kind, "io")); }

// Each row goes through retry_operation on its own, with no loop around it. The status alone does
// not settle a 409: the body naming stale_current is retried, while the same status with
// path_taken is not. The type of an error counts as well as its kind, so a plain NotFound is
// retried but the anchor store's error of that same kind is not.
TEST(WorkerRetry, TableByType) {
    // The two parses fail in different ways. This text simply stops after a comma, as a reply cut
    // off in transit would, and is worth asking for again. The next one has no colon after its
    // key, so the same bytes would fail again. Both reach the table as json transfer errors, and
    // only the parse error inside tells them apart.
    auto json_eof = json::parse("{\"a\":[1,");
    ASSERT_FALSE(json_eof);
    auto json_bad = json::parse("{\"a\" 1}");
    ASSERT_FALSE(json_bad);
    // The outer error has kind Other and says nothing about a file. The row built from it passes
    // only if retry_operation looks beneath the outermost error and finds the local change that
    // caused it.
    Error wrapped_change = Error(ErrorKind::Other, "outer").set_cause(commands::local_file_changed("a.txt"));

    struct Case {
        const char* name;
        Error error;
        bool retried;
    };
    // Rows that look alike are kept together on purpose, because each pair marks a border:
    // UnexpectedEof against PermissionDenied for io, Interrupted against WouldBlock for plain
    // errors. A new retried kind needs its own row here, and so does its nearest neighbour that
    // must still end the worker.
    const std::vector<Case> cases = {
        {"recheck", recheck(), true},
        {"stale current", transfer::TransferError::status(409, R"({"error":"stale_current"})"), true},
        {"other 409", transfer::TransferError::status(409, R"({"error":"path_taken"})"), false},
        {"408", transfer::TransferError::status(408, ""), true},
        {"425", transfer::TransferError::status(425, ""), true},
        {"429", transfer::TransferError::status(429, ""), true},
        {"500", transfer::TransferError::status(500, ""), true},
        {"502", transfer::TransferError::status(502, ""), true},
        {"503", transfer::TransferError::status(503, ""), true},
        {"504", transfer::TransferError::status(504, ""), true},
        {"404", transfer::TransferError::status(404, ""), false},
        {"403", transfer::TransferError::status(403, ""), false},
        {"transport", transfer::TransferError::transport("reset by peer"), true},
        {"protocol", transfer::TransferError::protocol("远端通知缺少有效游标"), false},
        {"io reset", io_transfer(ErrorKind::ConnectionReset), true},
        {"io timed out", io_transfer(ErrorKind::TimedOut), true},
        {"io early end", io_transfer(ErrorKind::UnexpectedEof), true},
        {"io permission", io_transfer(ErrorKind::PermissionDenied), false},
        {"json ended early", transfer::TransferError::json(json_eof.error()), true},
        {"json syntax", transfer::TransferError::json(json_bad.error()), false},
        {"not found", Error(ErrorKind::NotFound, "gone"), true},
        {"would block", Error(ErrorKind::WouldBlock, "等待确认上次同步结果，已保留本地操作：x"), true},
        {"not a directory", Error(ErrorKind::NotADirectory, "nd"), true},
        {"permission", Error(ErrorKind::PermissionDenied, "no"), false},
        {"hand-over", Error(ErrorKind::Interrupted, "正文传输已结束，转入完整核对"), false},
        {"local change", commands::local_file_changed("a.txt"), true},
        {"local change as cause", wrapped_change, true},
        {"refusal", commands::cli_err("还有未确认的目录提交，请重试"), false},
        {"store error of kind not found", anchor::AnchorError::invalid(ErrorKind::NotFound, "no such column"), false},
        {"json layer error", json::error("bad"), false},
    };
    // A non-fatal check lets the whole table run, so one wrong row does not hide the others. The
    // printed name and debug text are what identify the row, since all of them fail on this one
    // line.
    for (const auto& c : cases) EXPECT_EQ(retry_operation(c.error), c.retried) << c.name << ": " << c.error.debug();
}

// The delay is 75 ms doubled once per attempt, with the doubling stopped at four: attempt 0 gives
// 75, attempt 3 gives 75 * 8 = 600, attempt 4 gives 75 * 16 = 1200, and attempts 5 and 6 stay at
// 1200. The cap keeps a long run of failures from stretching the wait or overflowing the shift.
TEST(WorkerRetry, BackOffDoublesUpToFourSteps) {
    std::vector<long> got;
    for (unsigned attempt = 0; attempt <= 6; ++attempt) got.push_back(retry_delay(attempt).count());
    EXPECT_EQ(got, (std::vector<long>{75, 150, 300, 600, 1200, 1200, 1200}));
}

// ---- when the worker starts ----

TEST(WorkerStart, SubstantialUploadThresholds) {
    // Builds n files named f00, f01 and so on, all with change time 5 and the same size. The time
    // matters further down, where an anchor row has to carry the same 5 to make a file count as
    // unchanged.
    auto files = [](std::size_t n, std::uint64_t size) {
        std::vector<commands::WalkEntry> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(commands::WalkEntry{fmt::format("f{:02}", i), "/x", std::nullopt, 5, size, false});
        return out;
    };
    commands::AnchorByPath agreed;
    // The one agreed row belongs to a path that is never walked, so every file made by the helper
    // counts as new in the first four checks.
    agreed.insert_or_assign(anchor::Entry{"other", "file", 5, 1, std::string("d"), std::string("r1")});
    const std::set<std::string> none;

    // Either limit is enough by itself. 48 files of 10 bytes are only 480 bytes yet pass by their
    // number, while a single file passes by its size at 1048576 bytes and fails at one byte less.
    // Both borders are tested from each side, so an off-by-one in either comparison shows.
    EXPECT_FALSE(substantial_upload(files(47, 10), agreed, none));
    EXPECT_TRUE(substantial_upload(files(48, 10), agreed, none));
    EXPECT_TRUE(substantial_upload(files(1, 1048576), agreed, none));
    EXPECT_FALSE(substantial_upload(files(1, 1048575), agreed, none));

    // Directories never count; a file the anchor records with the walked time and size is
    // unchanged, unless the reconcile wants it uploaded whatever its metadata.
    auto walked = files(1, 1048576);
    // Sixty entries are well over the limit of 48, so the check below can only be false because
    // directories are left out of the count.
    auto dirs = files(60, 0);
    for (auto& d : dirs) d.is_dir = true;
    EXPECT_FALSE(substantial_upload(dirs, agreed, none));
    // Time 5 and size 1048576 are the very values the walked f00 has, so the file drops out as
    // unchanged and nothing is left to upload. Naming f00 in the third argument brings it back in
    // although its metadata still agrees.
    agreed.insert_or_assign(anchor::Entry{"f00", "file", 5, 1048576, std::string("d"), std::string("r1")});
    EXPECT_FALSE(substantial_upload(walked, agreed, none));
    EXPECT_TRUE(substantial_upload(walked, agreed, {"f00"}));
}

// ---- the stop channel ----

TEST(WorkerChannel, CapacityOneAndDisconnection) {
    // The channel holds one message. A second send before the first is taken reports false and is
    // dropped, which loses nothing: a message carries no content and only wakes the receiver.
    // After the one message is taken, the next receive times out, which proves that the refused
    // send left no trace.
    auto [sender, receiver] = stop_channel();
    EXPECT_EQ(receiver.try_recv_for_testing(), std::nullopt);
    EXPECT_TRUE(sender.try_send());
    EXPECT_FALSE(sender.try_send());  // full: ignored
    EXPECT_EQ(receiver.recv_timeout(0ms), Received::Message);
    EXPECT_EQ(receiver.recv_timeout(0ms), Received::Timeout);
    {
        // The copy and the moved-to sender are both destroyed at the end of this block, and the
        // moved-from original must not count as a sender any more. Only when the last real sender
        // is gone does the channel report its disconnection, so a miscount would show as a
        // ten-second wait ending in Timeout.
        StopSender second = sender;
        StopSender gone = std::move(sender);
    }
    EXPECT_EQ(receiver.recv_timeout(10s), Received::Disconnected);  // returns at once

    auto [other_sender, other_receiver] = stop_channel();
    { StopReceiver dropped = std::move(other_receiver); }
    EXPECT_FALSE(other_sender.try_send());  // closed: ignored
}

// ---- the loop ----

// Time that moves only by the waits; a wait never blocks.
class FakeTiming final : public Timing {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }
    // The asked-for timeout is recorded before the channel is looked at, so a wait cut short by a
    // message or a disconnection still appears in `waits` with its full length. In that case the
    // clock stays where it is; only a wait that runs out moves it on.
    Received wait(StopReceiver& receiver, std::chrono::milliseconds timeout) const override {
        waits.push_back(timeout.count());
        if (auto got = receiver.try_recv_for_testing()) return *got;
        now_ += timeout;
        return Received::Timeout;
    }
    // Mutable, like the clock below, because the Timing interface has const methods while the fake
    // has to record and advance. The expected lists in the loop tests are compared with this one
    // entry by entry, so an additional wait in the loop breaks them.
    mutable std::vector<long> waits;

private:
    mutable std::chrono::steady_clock::time_point now_{};
};

// A scripted loop: each check step takes the next scripted result; when the script is used up the
// steps set the stop flag and report nothing to do.
class ScriptedSteps final : public LoopSteps {
public:
    using Step = std::function<Result<bool>(LoopState&)>;
    ScriptedSteps(std::atomic<bool>& stop, std::deque<Step> script) : stop_(stop), script_(std::move(script)) {}

    Status checkpoint() override { return checkpoint_result; }
    // What the loop hands over is noted before the step runs, so the recorded vectors show the
    // state left by the step before. They have one entry more than the script has steps: the call
    // that finds the script empty is recorded too, then sets the stop flag and reports nothing to
    // do.
    Result<bool> check_step(LoopState& state) override {
        pending_seen.push_back(state.outcome.attempt_pending);
        dirty_seen.push_back(state.dirty);
        if (script_.empty()) {
            stop_.store(true);
            return false;
        }
        // The step is taken off the script before it runs, so a step that fails is not served
        // again when the loop retries; the retry meets the next scripted result.
        Step step = std::move(script_.front());
        script_.pop_front();
        return step(state);
    }
    // Every call is counted, whatever it answers. The filling case looks at has_value(), which
    // asks whether the prepared answer is an error and not whether it is true: a prepared failure
    // is passed on even on the first reading.
    Result<bool> directories_changed() override {
        ++trigger_reads;
        // A real trigger counts every directory as changed on the reading that fills its list.
        if (models_filling && !filled && directories_answer.has_value()) {
            filled = true;
            return true;
        }
        return directories_answer;
    }
    // Clearing `filled` makes the next reading report true again, just as a list built afresh
    // would. Without it the tests of a quiet folder could not tell whether the loop reads the
    // trigger at the right moment after a commit.
    void forget_directories() override {
        ++forgotten;
        filled = false;
    }
    // The loop asks this when a failure ends it, to learn whether a commit attempt may still be
    // open. An error here is a case of its own and differs from an empty optional, which says that
    // no attempt is stored.
    Result<std::optional<std::string>> stored_attempt() override { return stored; }
    void count_confirmed() override { ++confirmed; }
    void count_catalog_retry() override { ++catalog_retries; }

    // The defaults describe a quiet run: checkpoints pass, no directory changes and no attempt is
    // stored. A test sets only the one answer it is about.
    Status checkpoint_result;
    Result<bool> directories_answer = false;
    bool models_filling = false;
    bool filled = false;
    Result<std::optional<std::string>> stored = std::optional<std::string>();
    std::vector<bool> pending_seen;
    std::vector<bool> dirty_seen;
    int trigger_reads = 0;
    int forgotten = 0;
    int confirmed = 0;
    int catalog_retries = 0;

private:
    std::atomic<bool>& stop_;
    std::deque<Step> script_;
};

// The error is captured by value, so the step can outlive the expression that made it and one
// helper call can be repeated in a script.
ScriptedSteps::Step fails_with(Error e) {
    return [e](LoopState&) -> Result<bool> { return std::unexpected(e); };
}
// True stands for a step that committed something, false for one that found nothing to do. The
// loop treats them differently: after true it goes straight on to the next step, after false it
// waits an idle second.
ScriptedSteps::Step gives(bool committed) {
    return [committed](LoopState&) -> Result<bool> { return committed; };
}

// ScriptedSteps keeps a reference to `stop`, and run_loop takes both flags by reference, so a
// LoopRun has to be declared before the steps and outlive them. Each test makes its own, since a
// flag left set would end the next loop at once.
struct LoopRun {
    std::atomic<bool> stop{false};
    std::atomic<bool> recheck{false};
    FakeTiming timing;
};

// The script is six retried failures, one commit and one more failure. The commit has to reset the
// back-off, so the last failure must wait the first delay again and not the seventh.
TEST(WorkerLoop, BackOffAfterRetriedFailuresAndResetAfterSuccess) {
    LoopRun run;
    std::deque<ScriptedSteps::Step> script;
    for (int i = 0; i < 6; ++i) script.push_back(fails_with(Error(ErrorKind::NotFound, "gone")));
    script.push_back(gives(true));
    script.push_back(fails_with(commands::local_file_changed("a")));
    ScriptedSteps steps(run.stop, std::move(script));
    auto [sender, receiver] = stop_channel();

    Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);

    // Six failures give the six rising waits. The commit adds none, because the loop carries
    // straight on. The failure after it waits 75 again, and the 1000 is the idle wait after the
    // closing step that set the stop flag.
    EXPECT_EQ(run.timing.waits, (std::vector<long>{75, 150, 300, 600, 1200, 1200, 75, 1000}));
    // Each step after a failure starts by resolving a possible attempt; a success clears it.
    EXPECT_EQ(steps.pending_seen, (std::vector<bool>{false, true, true, true, true, true, true, false, true}));
    EXPECT_EQ(out.published, 1u);
    EXPECT_EQ(steps.confirmed, 1);
    // Seven failures and one commit give a single call, so it is the commit that discards the
    // directory list and not a failure.
    EXPECT_EQ(steps.forgotten, 1);
    // The closing step was entered with the pending mark still set, as the last recorded value
    // shows, and returned false without failing. A step that runs through therefore clears the
    // mark even if it published nothing.
    EXPECT_FALSE(out.attempt_pending);
    EXPECT_FALSE(out.note);
    EXPECT_FALSE(run.recheck.load());
}

// A stale reply is an ordinary retry with bookkeeping on top: it is counted in the outcome and
// reported through count_catalog_retry, twice each here. It must leave no error behind, because
// the loop recovered from it; the count alone is what the end of the worker goes by later.
TEST(WorkerLoop, StaleRepliesAreRetriedAndCounted) {
    LoopRun run;
    Error stale = transfer::TransferError::status(409, R"({"error":"stale_current"})");
    ScriptedSteps steps(run.stop, {fails_with(stale), fails_with(stale)});
    auto [sender, receiver] = stop_channel();
    Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
    EXPECT_EQ(out.stale_retries, 2u);
    EXPECT_EQ(steps.catalog_retries, 2);
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(run.recheck.load());
}

// When a failure is not retried, its message becomes the note, the recheck flag goes up and the
// loop returns without a single wait. What varies between the rows is the answer about a stored
// attempt. A store that cannot be read is taken as if an attempt were pending, since the loop
// cannot rule one out.
TEST(WorkerLoop, FailureThatIsNotRetriedEndsTheThread) {
    struct Case {
        const char* name;
        Result<std::optional<std::string>> stored;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"attempt stored", std::optional<std::string>("{}"), true},
        {"no attempt", std::optional<std::string>(), false},
        {"store unreadable", std::unexpected(anchor::AnchorError::sqlite(5, "database is locked")), true},
    };
    for (const auto& c : cases) {
        LoopRun run;
        ScriptedSteps steps(run.stop, {fails_with(commands::cli_err("改名后的文件清单摘要不符"))});
        steps.stored = c.stored;
        auto [sender, receiver] = stop_channel();
        Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
        EXPECT_EQ(out.note, std::optional<std::string>("改名后的文件清单摘要不符")) << c.name;
        EXPECT_EQ(out.attempt_pending, c.pending) << c.name;
        EXPECT_TRUE(run.recheck.load()) << c.name;
        EXPECT_TRUE(run.timing.waits.empty()) << c.name;
    }
}

// The checkpoint comes before the check step, and its failure stops the loop before the step is
// reached: pending_seen stays empty. The failure still has to leave a note and raise the recheck
// flag, as the round has to look again at whatever the worker did not get to.
TEST(WorkerLoop, CheckpointFailureEndsTheThread) {
    LoopRun run;
    ScriptedSteps steps(run.stop, {});
    steps.checkpoint_result = std::unexpected(Error(ErrorKind::Interrupted, "本轮同步已暂停"));
    auto [sender, receiver] = stop_channel();
    Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
    EXPECT_EQ(out.note, std::optional<std::string>("本轮同步已暂停"));
    EXPECT_TRUE(run.recheck.load());
    EXPECT_TRUE(steps.pending_seen.empty());
}

// Two scripted steps and the closing one give three idle waits. Each wait is followed by a
// reading, also the one during which the stop flag is already set, so three readings add to the
// first to make four.
TEST(WorkerLoop, IdleWaitReadsTheLocalTrigger) {
    LoopRun run;
    ScriptedSteps steps(run.stop, {gives(false), gives(false)});
    steps.directories_answer = false;
    auto [sender, receiver] = stop_channel();
    Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
    // The first step runs with dirty set; after an idle second with no directory change it is clear.
    EXPECT_EQ(steps.dirty_seen, (std::vector<bool>{true, false, false}));
    // The list's first reading right before the first walk, then one each idle second.
    EXPECT_EQ(steps.trigger_reads, 4);
    EXPECT_EQ(run.timing.waits, (std::vector<long>{1000, 1000, 1000}));
    EXPECT_EQ(out.published, 0u);
}

// In the second case the commit leaves `dirty` set and drops the directory list, so the step after
// it walks again. The list is filled anew before that walk, and its "changed" answer is used up
// there. If it were filled afterwards, the idle reading would report a change and cause one walk
// too many.
TEST(WorkerLoop, QuietFolderIsWalkedOnceAtTheStartAndOnceAfterEachCommit) {
    struct Case {
        const char* name;
        std::deque<ScriptedSteps::Step> script;
        std::vector<bool> dirty_seen;
    };
    const std::vector<Case> cases = {
        {"start", {gives(false), gives(false)}, {true, false, false}},
        {"after a commit", {gives(true), gives(false), gives(false)}, {true, true, false, false}},
        {"after two commits", {gives(true), gives(true), gives(false), gives(false)}, {true, true, true, false, false}},
    };
    for (const auto& c : cases) {
        LoopRun run;
        // The script is copied from the const table because the steps empty their own deque as
        // they run.
        ScriptedSteps steps(run.stop, c.script);
        steps.models_filling = true;
        auto [sender, receiver] = stop_channel();
        run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
        // The reading that fills the list comes before the walk, so it wakes no walk of its own.
        EXPECT_EQ(steps.dirty_seen, c.dirty_seen) << c.name;
    }
}

// A trigger that cannot read the directories would leave local changes unseen, so the loop does
// not carry on without it: the message becomes the note and the round is asked to recheck.
TEST(WorkerLoop, TriggerFailureEndsTheThread) {
    LoopRun run;
    ScriptedSteps steps(run.stop, {gives(false)});
    steps.directories_answer = std::unexpected(Error(ErrorKind::PermissionDenied, "denied"));
    auto [sender, receiver] = stop_channel();
    Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
    EXPECT_EQ(out.note, std::optional<std::string>("denied"));
    EXPECT_TRUE(run.recheck.load());
}

// The message is queued before the loop starts, while the stop flag stays down, so it is a wake-up
// and not an end.
TEST(WorkerLoop, MessageWithoutStopWakesAndMarksDirty) {
    LoopRun run;
    ScriptedSteps steps(run.stop, {gives(false)});
    auto [sender, receiver] = stop_channel();
    ASSERT_TRUE(sender.try_send());
    Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
    // The first idle wait asks for 1000 ms but returns at once with the message. A short wait of
    // 100 ms follows before the next step, and the last 1000 belongs to the closing step. The fake
    // clock therefore moves by 1100 ms in all and not by 2100.
    EXPECT_EQ(run.timing.waits, (std::vector<long>{1000, 100, 1000}));
    EXPECT_EQ(steps.dirty_seen, (std::vector<bool>{true, true}));
    // The list's first reading before the first walk; the message stands for the idle one.
    EXPECT_EQ(steps.trigger_reads, 2);
}

// With the last sender gone nobody is left to stop the worker, so the first idle wait ends the
// loop. Only one of the three scripted steps runs. This is a regular end: no note, no recheck, and
// the loop does not set the stop flag itself.
TEST(WorkerLoop, DisconnectedChannelEndsWithoutError) {
    LoopRun run;
    ScriptedSteps steps(run.stop, {gives(false), gives(false), gives(false)});
    auto [sender, receiver] = stop_channel();
    { StopSender gone = std::move(sender); }
    Outcome out = run_loop(steps, LoopState{}, run.stop, run.recheck, receiver, run.timing);
    EXPECT_EQ(steps.pending_seen.size(), 1u);
    EXPECT_FALSE(out.note);
    EXPECT_FALSE(run.recheck.load());
    EXPECT_FALSE(run.stop.load());
}

// ---- the server check's cadence ----

class FakeProbe final : public incoming::Probe {
public:
    // The probe counts each question before answering it. Counts matter as much as answers in
    // these tests, because the cadence is meant to save requests: a check that gives the right
    // result but asks too often has to fail.
    Result<bool> supports_remote_hints() override {
        ++hint_probes;
        return offered;
    }
    Result<std::string> remote_hint() override {
        ++hint_calls;
        return cursor;
    }
    // The id that the caller says it knows is kept, so a test can show what was sent to the server
    // and not only what came back.
    Result<std::string> current_revision(std::string_view known) override {
        ++revision_calls;
        sent.emplace_back(known);
        return revision;
    }
    Result<json::Value> fetch_listing() override {
        ++fetches;
        return listing;
    }

    // By default the server offers no hints and its revision is the r1 that the tests pass as
    // known, so an untouched probe describes a server on which nothing has changed.
    Result<bool> offered = false;
    Result<std::string> cursor = std::string("00000000000000000000000000000001");
    Result<std::string> revision = std::string("r1");
    Result<json::Value> listing = json::Value::object();
    int hint_probes = 0, hint_calls = 0, revision_calls = 0, fetches = 0;
    std::vector<std::string> sent;
};

// A server that cannot be reached. It is placed in one answer after another to make the check fail
// at each stage in turn.
Error down() { return transfer::TransferError::transport("connection refused"); }

// The first check asks whether hints are offered, learns that they are not, and falls back to the
// revision. That is still r1, so no listing is fetched and the next check is due in two seconds.
// The second check gets r2, which differs from the known id, and only then fetches.
TEST(WorkerCadence, RevisionChecksEveryTwoSecondsAndFetchesOnlyANewId) {
    FakeProbe probe;
    incoming::Signals signals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1s;

    EXPECT_EQ(incoming::server_check(signals, probe, t0, "r1"), std::nullopt);
    EXPECT_EQ(signals.hints, incoming::Hints::NotSupported);
    EXPECT_EQ(signals.due, t0 + 2s);
    EXPECT_EQ(probe.fetches, 0);

    probe.revision = std::string("r2");
    probe.listing = json::Value{{"id", "r2"}};
    auto fetched = incoming::server_check(signals, probe, t0 + 2s, "r1");
    ASSERT_TRUE(fetched);
    EXPECT_EQ((*fetched)["id"], "r2");
    EXPECT_EQ(signals.due, t0 + 4s);
    EXPECT_EQ(probe.hint_probes, 1);  // asked once
    EXPECT_EQ(probe.hint_calls, 0);
    // The known id comes from the caller with each call. The second request carries r1 again
    // because the test still passes r1; the check itself does not remember an id for later.
    EXPECT_EQ(probe.sent, (std::vector<std::string>{"r1", "r1"}));
}

// A check can fail at three places: the question about hints, the revision and the listing fetch.
// All three give nullopt and not an error, so a server that is away for a while never ends the
// worker, and each sets the next check eight seconds on where a good one sets two.
TEST(WorkerCadence, FailedChecksComeEightSecondsApartAndKeepRunning) {
    FakeProbe probe;
    probe.offered = std::unexpected(down());
    incoming::Signals signals;
    auto t = std::chrono::steady_clock::time_point{} + 1s;
    // Starting at 1 s, the three failures fall at 1, 9 and 17 s. A failed question leaves the
    // support for hints Unknown; taking the failure for a "no" would give up hints for good after
    // one lost connection.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(incoming::server_check(signals, probe, t, "r1"), std::nullopt);
        EXPECT_EQ(signals.due, t + 8s);
        EXPECT_EQ(signals.hints, incoming::Hints::Unknown);  // asked again next time
        t = signals.due;
    }
    EXPECT_EQ(probe.hint_probes, 3);

    probe.offered = false;
    probe.revision = std::unexpected(down());
    EXPECT_EQ(incoming::server_check(signals, probe, t, "r1"), std::nullopt);
    EXPECT_EQ(signals.due, t + 8s);
    // The revision now succeeds with a new id, so the failure comes one stage later, in the fetch.
    // It has to slow the checks down like the others, although the server did answer part of the
    // check.
    probe.listing = std::unexpected(down());
    probe.revision = std::string("r9");
    EXPECT_EQ(incoming::server_check(signals, probe, t, "r1"), std::nullopt);
    EXPECT_EQ(signals.due, t + 8s);
}

// With hints offered, a check compares the cursor first and asks for the revision only when the
// cursor differs from the stored one. The steps below share one Signals object and depend on their
// order: each starts from the cursor and due time the one before left.
TEST(WorkerCadence, HintCursorSkipsTheRevisionCheckUntilItMoves) {
    FakeProbe probe;
    probe.offered = true;
    const std::string c1 = "0123456789abcdef0123456789abcdef";
    const std::string c2 = "fedcba9876543210fedcba9876543210";
    incoming::Signals signals;
    auto t = std::chrono::steady_clock::time_point{} + 1s;

    probe.cursor = c1;  // first cursor: nothing known yet, so the revision is asked
    EXPECT_EQ(incoming::server_check(signals, probe, t, "r1"), std::nullopt);
    EXPECT_EQ(signals.cursor, c1);
    EXPECT_EQ(probe.revision_calls, 1);

    EXPECT_EQ(incoming::server_check(signals, probe, t += 2s, "r1"), std::nullopt);
    EXPECT_EQ(probe.revision_calls, 1);  // same cursor: no change
    EXPECT_EQ(signals.due, t + 2s);

    // The cursor has moved to c2 but the revision request fails. If c2 were stored here, the next
    // check would see an unchanged cursor, skip the revision and miss the change.
    probe.cursor = c2;
    probe.revision = std::unexpected(down());
    EXPECT_EQ(incoming::server_check(signals, probe, t += 2s, "r1"), std::nullopt);
    EXPECT_EQ(signals.cursor, c1);  // a failed check keeps the old cursor
    EXPECT_EQ(signals.due, t + 8s);

    probe.revision = std::string("r2");
    probe.listing = json::Value{{"id", "r2"}};
    // The cursor is still c2 and the stored one still c1, so the change is noticed again, r2 is
    // fetched, and only after this success does c2 become the stored cursor.
    auto fetched = incoming::server_check(signals, probe, t += 8s, "r1");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(signals.cursor, c2);

    // A failing cursor request delays the next check but keeps hints as Supported. This differs
    // from a failure of the question whether hints are offered at all, which leaves that open.
    probe.cursor = std::unexpected(down());
    EXPECT_EQ(incoming::server_check(signals, probe, t, "r2"), std::nullopt);
    EXPECT_EQ(signals.due, t + 8s);
    EXPECT_EQ(signals.hints, incoming::Hints::Supported);
}

// ---- finishing ----

Worker::Body until_stopped(Outcome outcome) {
    return [outcome](Worker::Link& link) {
        // The thread gives up its own sender first. While it holds one, the channel cannot report
        // that the senders outside are gone.
        link.own_sender.reset();
        // A timeout only sends the body round again; it returns when a message arrives, which is
        // what finish() has to send.
        while (link.receiver.recv_timeout(10s) != Received::Message) {
        }
        return outcome;
    };
}

// The capture spans exactly the finish() call, so the returned text is what finishing printed. It
// takes in the whole process's error output, the worker thread's included, and gtest allows one
// such capture at a time. The status goes out through the reference because the text is the return
// value.
std::string finish_stderr(Worker& worker, Status& result) {
    ::testing::internal::CaptureStderr();
    result = worker.finish();
    return ::testing::internal::GetCapturedStderr();
}

// The second finish() has no thread left to stop and has to return success and not wait or fail.
// That allows an explicit finish to be followed by another on a cleanup path.
TEST(WorkerFinish, QuietWorkerFinishesOnceAndSecondFinishDoesNothing) {
    auto worker = Worker::spawn(until_stopped(Outcome{}));
    ASSERT_TRUE(worker) << worker.error().debug();
    Status result;
    EXPECT_EQ(finish_stderr(*worker, result), "");
    EXPECT_TRUE(result);
    EXPECT_TRUE(worker->finish());
    EXPECT_FALSE(worker->recheck_raised());
}

// Each row sets a single field of the outcome, so every one of them is shown to be enough to turn
// the end of the upload into a recheck error. A successful commit is among them: the worker has
// changed the server's state, so the upload's own view is out of date. Only the note prints a
// line.
TEST(WorkerFinish, OutcomesMapToResults) {
    struct Case {
        const char* name;
        Outcome outcome;
        bool raise;
        bool recheck;
        std::string printed;
    };
    Outcome published;
    published.published = 1;
    Outcome stale_retried;
    stale_retried.stale_retries = 1;
    Outcome incoming_seen;
    incoming_seen.incoming = true;
    Outcome pending;
    pending.attempt_pending = true;
    Outcome noted;
    noted.note = "云端条目缺少路径";
    const std::vector<Case> cases = {
        {"one commit, nothing else", published, false, true, ""},
        {"stale retry", stale_retried, false, true, ""},
        {"incoming listing", incoming_seen, false, true, ""},
        {"attempt pending", pending, false, true, ""},
        {"note", noted, false, true, "等待重新核对上传期间的文件操作：云端条目缺少路径\n"},
        // A flag raised after the upload last looked at it still ends the upload with a recheck.
        {"recheck flag only", Outcome{}, true, true, ""},
    };
    for (const auto& c : cases) {
        Outcome outcome = c.outcome;
        bool raise = c.raise;
        // Outcome and flag are captured by value because the body runs on another thread. The flag
        // is raised at the start and the outcome itself stays empty in that row, so finish() has
        // to look at the flag as well as at the outcome.
        auto worker = Worker::spawn([outcome, raise](Worker::Link& link) {
            if (raise) link.recheck->store(true);
            while (link.receiver.recv_timeout(10s) != Received::Message) {
            }
            return outcome;
        });
        ASSERT_TRUE(worker) << c.name;
        Status result;
        EXPECT_EQ(finish_stderr(*worker, result), c.printed) << c.name;
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(is_recheck(result.error())) << c.name;
    }
}

// The stale reply keeps its type on the way out, so the caller can still tell it from a plain
// recheck with is_stale_current. The note is set as well and has to stay unprinted: when the
// outcome carries an error, the error is the whole result.
TEST(WorkerFinish, StaleReplyComesBackAsItsTransferErrorWithoutNote) {
    Outcome outcome;
    outcome.error = transfer::TransferError::status(409, R"({"error":"stale_current"})");
    outcome.note = "ignored";
    auto worker = Worker::spawn(until_stopped(outcome));
    ASSERT_TRUE(worker);
    Status result;
    EXPECT_EQ(finish_stderr(*worker, result), "");
    ASSERT_FALSE(result);
    EXPECT_TRUE(transfer::TransferError::is_stale_current(result.error()));
}

// An exception that left a thread function would end the whole process through std::terminate. It
// is caught inside the thread and comes back from finish() as an ordinary error, whose text is a
// fixed message and not the "boom" that was thrown.
TEST(WorkerFinish, CrashIsCaughtAtTheTopOfTheThread) {
    auto worker = Worker::spawn([](Worker::Link&) -> Outcome { throw std::runtime_error("boom"); });
    ASSERT_TRUE(worker);
    Status result = worker->finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "文件操作处理意外中断，请重试");
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
}

// The name is read from inside the body because pthread_self() has to be the worker's own thread.
// The promise carries it out, and get() blocks until the body has run that far, so the comparison
// does not race with the start of the thread.
TEST(WorkerFinish, ThreadCarriesItsName) {
    std::promise<std::string> named;
    auto future = named.get_future();
    auto worker = Worker::spawn([&named](Worker::Link& link) {
        char name[64] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        named.set_value(name);
        while (link.receiver.recv_timeout(10s) != Received::Message) {
        }
        return Outcome{};
    });
    ASSERT_TRUE(worker);
    EXPECT_EQ(future.get(), std::string(THREAD_NAME_LINUX));
    EXPECT_TRUE(worker->finish());
}

// Nobody calls finish() here. The body stores the stop flag's value as it stands once a message
// has come, so the test holds only if the flag is set before the message is sent, and if the
// destructor joins: without the join the value could still be false when it is read after the
// block.
TEST(WorkerFinish, DroppingTheWorkerStopsAndJoinsIt) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
        auto worker = Worker::spawn([stopped](Worker::Link& link) {
            while (link.receiver.recv_timeout(10s) != Received::Message) {
            }
            stopped->store(link.stop->load());
            return Outcome{};
        });
        ASSERT_TRUE(worker);
    }
    EXPECT_TRUE(stopped->load());
}

// Finishing while a receive-only reconcile runs: the receive meets the hand-over flag at its next
// checkpoint, the error is not retried, and the thread ends with it as its note.
TEST(WorkerFinish, FinishDuringAReceiveEndsItWithTheHandOver) {
    TempDir dir;
    auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", dir.path().string()}}));
    ASSERT_TRUE(opened) << opened.error().debug();
    // The body refers to this root and to the promise above. Both are declared before the worker
    // and so are destroyed after it, which means that an early return from a failed assertion
    // still joins the thread while they exist.
    const commands::SyncRoot root = *opened;

    std::promise<void> receiving;
    auto in_receive = receiving.get_future();
    auto worker = Worker::spawn([&root, &receiving](Worker::Link& link) {
        class ReceivingSteps final : public LoopSteps {
        public:
            ReceivingSteps(const commands::SyncRoot& root, Worker::Link& link, std::promise<void>& receiving)
                : root_(root), link_(link), receiving_(receiving) {}
            Status checkpoint() override { return root_.check(); }
            Result<bool> check_step(LoopState&) override {
                // The hand-over flag is set on a folder object obtained for this receive. The
                // shared root is const and stays without the flag, so the loop's own checkpoint,
                // which asks root_, is not what stops the run.
                auto folder = root_.same_binding();
                if (!folder) return std::unexpected(folder.error());
                folder->handover = link_.stop;
                // A promise can be fulfilled only once, and a second call would throw. That is
                // fine here because the check below fails with an error that is not retried, so
                // this step runs a single time.
                receiving_.set_value();
                // The atomic wait blocks while the value is false and returns at once if it is
                // already true. It needs a notification when the flag changes, so whoever sets the
                // stop flag has to notify as well, or this thread sleeps on and finish() never
                // returns from its join.
                link_.stop->wait(false);  // the receive is under way until the upload is done
                VESK_TRY(folder->check());
                return true;
            }
            Result<bool> directories_changed() override { return false; }
            void forget_directories() override {}
            Result<std::optional<std::string>> stored_attempt() override { return std::optional<std::string>(); }
            void count_confirmed() override {}
            void count_catalog_retry() override {}

        private:
            const commands::SyncRoot& root_;
            Worker::Link& link_;
            std::promise<void>& receiving_;
        } steps(root, link, receiving);
        link.own_sender.reset();
        return run_loop(steps, LoopState{}, *link.stop, *link.recheck, link.receiver, *real_timing());
    });
    ASSERT_TRUE(worker);
    // Finishing any sooner could set the stop flag before the step has started. The loop might
    // then end without a receive, and the hand-over would not be tested.
    in_receive.wait();
    Status result;
    EXPECT_EQ(finish_stderr(*worker, result), "等待重新核对上传期间的文件操作：正文传输已结束，转入完整核对\n");
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_recheck(result.error()));
    EXPECT_TRUE(worker->recheck_raised());
}

// An option that is missing altogether is a mistake in the call and comes back as an error that
// names it. The next test has the other outcome, a start that succeeds and holds no worker.
TEST(WorkerStart, MissingOptionIsTheError) {
    TempDir dir;
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", dir.path().string()}}));
    ASSERT_TRUE(root);
    SyncOptions options{{"server", "https://example.invalid"}, {"user", "u"}};
    const json::Value listing = json::Value::object();
    auto started = Worker::start(vesk::RoundContext{vesk::RoundSettings::parse(options), "pw", nullptr}, *root, listing, ignore::Rules());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "缺少必需参数 --channel");
}

// These servers are refused for the worker's own connection, yet the start is a success with an
// empty optional, so callers have to check both levels. The three cases are the loopback host by
// name, plain http to another host, and a scheme in capitals with a numeric loopback address.
TEST(WorkerStart, RefusedControlConnectionGivesNoWorker) {
    TempDir dir;
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", dir.path().string()}}));
    ASSERT_TRUE(root);
    const json::Value listing = json::Value::object();
    for (std::string server : {"http://localhost:8080", "http://example.com", "HTTP://127.0.0.1"}) {
        SyncOptions options{{"server", server}, {"user", "u"}, {"channel", "c"}};
        auto started = Worker::start(vesk::RoundContext{vesk::RoundSettings::parse(options), "pw", nullptr}, *root, listing, ignore::Rules());
        ASSERT_TRUE(started) << server;
        EXPECT_FALSE(started->has_value()) << server;
    }
}

// ---- the listing's building blocks ----

TEST(WorkerListing, ParentOfPaths) {
    // The parent is the text before the last slash, and the empty string stands for the synced
    // folder itself. "a" has no slash and "/a" has nothing before it, so both give the empty
    // string.
    EXPECT_EQ(parent("a"), "");
    EXPECT_EQ(parent("/a"), "");
    EXPECT_EQ(parent("a/b/c"), "a/b");
    EXPECT_EQ(parent("a/b"), "a");
}

// observation turns a walked entry into an anchor row, and cloud_row turns that into the listing's
// JSON. The directory identity "1:2" stays in the anchor row and does not show in the JSON. The
// negative time keeps its sign, and a directory has a null digest where a file has text.
TEST(WorkerListing, CloudRowAndObservation) {
    commands::WalkEntry dir{"d", "/x/d", std::string("1:2"), -5, 0, true};
    anchor::Entry e = observation(dir, std::nullopt, "r1");
    EXPECT_EQ(e.kind, "dir");
    EXPECT_EQ(e.current_id, std::optional<std::string>("r1"));
    EXPECT_EQ(e.directory_identity, std::optional<std::string>("1:2"));
    EXPECT_FALSE(e.verified_file);
    EXPECT_EQ(json::dump(cloud_row(e)), R"({"kind":"dir","mtime_ns":-5,"path":"d","size":0,"weave_digest":null})");
    commands::WalkEntry file{"d/f", "/x/d/f", std::nullopt, 7, 3, false};
    EXPECT_EQ(json::dump(cloud_row(observation(file, std::string("ab"), "r1"))),
              R"({"kind":"file","mtime_ns":7,"path":"d/f","size":3,"weave_digest":"ab"})");
}

// The flag has to be the integer 1. The values refused are the ones a looser comparison would let
// through: 1.0 is equal as a number, "1" as text and true after a conversion. A member that is not
// there reads as not set.
TEST(WorkerListing, IntegerOneOnly) {
    json::Value listing = json::parse(R"({"a":1,"b":1.0,"c":"1","d":true,"e":2,"f":null})").value();
    EXPECT_TRUE(flag_is_one(listing, "a"));
    for (const char* m : {"b", "c", "d", "e", "f", "missing"}) EXPECT_FALSE(flag_is_one(listing, m)) << m;
}

// ---- the listing read in place ----

// A listing read through a view over its value and over its compact form, with the anchor store
// and state directory `create` needs.
struct BothForms {
    // The value and the compact form are both made from the same listing and kept as members,
    // because the views that `over` hands out only refer to them. A BothForms therefore has to
    // outlive each Listing made from it.
    explicit BothForms(const json::Value& listing) : value(listing), compact(listing::ServerListing::from_value(listing)) {
        auto opened = anchor::Anchor::open(state.path() / "anchor.db");
        EXPECT_TRUE(opened) << opened.error().debug();
        store = std::make_unique<anchor::Anchor>(std::move(*opened));
    }
    Result<Listing> over(bool compact_form, const std::vector<json::Value>& excluded = {}) {
        if (compact_form) return Listing::create(listing::ListingView(compact), nullptr, excluded, state.path(), *store);
        return Listing::create(listing::ListingView(value), nullptr, excluded, state.path(), *store);
    }

    // Members are destroyed in reverse order, so with the folder first and the store last the
    // database is closed before its folder is removed.
    TempDir state;
    json::Value value;
    listing::ServerListing compact;
    std::unique_ptr<anchor::Anchor> store;
};

// What the listing held as a map of values: the entries, then the excluded ones, a later entry
// replacing an earlier one with its path.
std::map<std::string, json::Value> old_map(const json::Value& listing, const std::vector<json::Value>& excluded) {
    std::map<std::string, json::Value> out;
    for (const auto& e : listing["entries"]) out.insert_or_assign(e["path"].get<std::string>(), e);
    for (const auto& e : excluded) out.insert_or_assign(e["path"].get<std::string>(), e);
    return out;
}

// The commit's listing text as it was made from that map.
transfer::pages::EntryTexts old_text(const std::map<std::string, json::Value>& map, const PathSet& left,
                                     const std::vector<anchor::Entry>& fresh) {
    json::Value rows = json::Value::array();
    for (const auto& [path, row] : map)
        if (!left.contains(path)) rows.push_back(row);
    for (const auto& e : fresh) rows.push_back(cloud_row(e));
    // The stable sort keeps rows with the same path in the order they were added, so a row of the
    // map comes before a fresh one. An ordinary sort could swap them and make the expected text
    // vary.
    std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
        return a["path"].get_ref<const std::string&>() < b["path"].get_ref<const std::string&>();
    });
    return transfer::pages::EntryTexts::of(rows);
}

// Both sides are turned into path and text pairs, so that a plain vector comparison checks order,
// number and content together and a failure prints something readable.
std::vector<std::pair<std::string, std::string>> texts_of(const Entries& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [path, row] : entries) out.emplace_back(std::string(path), json::dump(row.value()));
    return out;
}

std::vector<std::pair<std::string, std::string>> texts_of(const std::map<std::string, json::Value>& map) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [path, row] : map) out.emplace_back(path, json::dump(row));
    return out;
}

std::vector<std::string> texts_of(const transfer::pages::EntryTexts& texts) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.emplace_back(texts[i]);
    // The total of the path bytes goes in as one more element, so the comparison of two texts
    // covers that figure along with the rows.
    out.push_back(std::to_string(texts.path_bytes()));
    return out;
}

const std::string DIGEST_X(64, 'c');
const std::string DIGEST_Y(64, 'd');

// Each listing is read in place, through both forms, and compared with a plain map that gets the
// same changes. The map is the standard: wherever the two differ, the reading in place is wrong.
// New operations on the entries should be added to both sides here.
TEST(WorkerListing, EntriesReadInPlaceAsTheMapOfValuesHeldThem) {
    // The doubled braces are literal braces for the formatter, and {0} and {1} put in the two
    // digests. The rows are already in path order with each path once, the simple case against
    // which the next listing can be set.
    const json::Value plain = json::parse(fmt::format(
        R"({{"id":"r1","entries":[{{"kind":"dir","mtime_ns":1,"path":"d","size":0,"weave_digest":null}},
            {{"kind":"file","mtime_ns":2,"path":"d/a","size":3,"weave_digest":"{0}"}},
            {{"kind":"file","mtime_ns":-2,"path":"d/b","size":4,"weave_digest":"{1}"}},
            {{"kind":"file","mtime_ns":5,"path":"e","size":5,"weave_digest":"{0}"}}]}})",
        DIGEST_X, DIGEST_Y)).value();
    // Out of path order, a path given twice (the later entry counts), an entry with a member of
    // its own and one with a nested member (kept whole by the compact form), a path with an escape.
    const json::Value hostile = json::parse(fmt::format(
        R"({{"id":"r1","entries":[{{"kind":"file","mtime_ns":5,"path":"e","size":5,"weave_digest":"{0}"}},
            {{"kind":"file","mtime_ns":2,"path":"d/a","size":3,"weave_digest":"{0}"}},
            {{"kind":"dir","mtime_ns":1,"path":"d","size":0,"weave_digest":null}},
            {{"kind":"file","mtime_ns":2,"path":"d/a","size":3,"weave_digest":"{1}"}},
            {{"kind":"file","path":"z","size":1,"weave":{{"whole":"{0}"}}}},
            {{"kind":"file","path":"y","size":1,"extra":true,"weave_digest":"{1}"}},
            {{"kind":"file","path":"caf\u00e9","size":7,"weave_digest":"{1}"}},
            {{"kind":"dir","mtime_ns":1,"path":"d","size":0,"weave_digest":null}}]}})",
        DIGEST_X, DIGEST_Y)).value();
    // One excluded entry has a path of its own, while the other is "e", which the listing holds
    // too. The excluded one has to win, so "e" is expected with size 9 and not 5.
    const std::vector<json::Value> excluded = {json::Value{{"kind", "file"}, {"path", "x.log"}, {"size", 1}},
                                               json::Value{{"kind", "file"}, {"path", "e"}, {"size", 9}}};
    // The three rows test different places in the commit's text: "d/c" is a new path between
    // others, "a" sorts before everything in the listing, and "d/a" is a path the listing already
    // has and which is left out when the fresh row goes in.
    anchor::Entry fresh_a{"d/c", "file", 7, 2, DIGEST_X, std::string("r1"), std::nullopt, std::nullopt};
    anchor::Entry fresh_b{"a", "dir", 7, 0, std::nullopt, std::string("r1"), std::nullopt, std::nullopt};
    anchor::Entry fresh_c{"d/a", "file", 8, 3, DIGEST_Y, std::string("r1"), std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        const json::Value& listing;
        std::vector<json::Value> excluded;
    };
    const Case cases[] = {{"plain", plain, {}},
                          {"plain, excluded entries", plain, excluded},
                          {"out of order, paths twice, other shapes", hostile, {}},
                          {"the same with excluded entries", hostile, excluded}};
    for (const auto& c : cases) {
        for (bool compact : {false, true}) {
            const std::string what = fmt::format("{}, {}", c.name, compact ? "compact" : "value");
            BothForms both(c.listing);
            auto listing = both.over(compact, c.excluded);
            ASSERT_TRUE(listing) << what << ": " << listing.error().debug();
            auto map = old_map(c.listing, c.excluded);
            EXPECT_EQ(texts_of(listing->entries), texts_of(map)) << what;
            for (const auto& [path, row] : map) {
                auto found = listing->entries.find(path);
                ASSERT_TRUE(found) << what << ": " << path;
                EXPECT_TRUE(*found == row) << what << ": " << path;
                EXPECT_EQ(found->text(listing::Name::Kind), json::string_member(row, "kind")
                                                                 ? std::optional<std::string_view>(row["kind"].get_ref<const std::string&>())
                                                                 : std::nullopt)
                    << what;
            }
            // "d/" is the start of real paths and "" the start of all of them, yet neither is an
            // entry. A lookup has to match the whole path, even though the ordered walk below
            // works by prefix.
            EXPECT_FALSE(listing->entries.contains("d/"));
            EXPECT_FALSE(listing->entries.contains(""));
            // The rows under a directory, by prefix.
            std::vector<std::string> under;
            // The walk starts at the first path not less than "d" and stops at the first that does
            // not begin with it. For the plain listing that gives d, d/a and d/b, and "e" ends it.
            // It depends on the entries coming in path order whatever their order in the listing.
            for (auto it = listing->entries.lower_bound("d"); it != listing->entries.end() && (*it).first.starts_with("d"); ++it)
                under.emplace_back((*it).first);
            std::vector<std::string> expected_under;
            for (auto it = map.lower_bound("d"); it != map.end() && it->first.starts_with("d"); ++it)
                expected_under.push_back(it->first);
            EXPECT_EQ(under, expected_under) << what;

            // The commit's text, byte for byte.
            const PathSet left = {"d/a", "e"};
            // For the plain listing, leaving out d/a and e keeps d and d/b. The fresh rows are
            // then merged in by path, which gives a, d, d/a, d/b, d/c, where d/a is the fresh row
            // with the other digest.
            EXPECT_EQ(texts_of(listing->listing_text(left, {fresh_a, fresh_b, fresh_c})),
                      texts_of(old_text(map, left, {fresh_a, fresh_b, fresh_c})))
                << what;
            EXPECT_EQ(texts_of(listing->listing_text({}, {})), texts_of(old_text(map, {}, {}))) << what;

            // Its own changes over the server's entries.
            listing->entries.erase("d/a");
            map.erase("d/a");
            // Erasing a path that is not there has to do nothing. The map needs no counterpart,
            // since the two must still be equal afterwards.
            listing->entries.erase("nowhere");
            listing->entries.insert_or_assign("d/c", cloud_row(fresh_a));
            map.insert_or_assign("d/c", cloud_row(fresh_a));
            // Writing through the subscript changes one member of an entry that so far was only
            // read from the listing. The other members have to stay as the server gave them. The
            // next pair does the same for "n", a path that does not exist yet and is created by
            // the access.
            listing->entries["d"]["size"] = 9;
            map["d"]["size"] = 9;
            listing->entries["n"]["path"] = "n";
            map["n"]["path"] = "n";
            // The entry removed here was added by the listing itself a few lines up and was never
            // the server's. With d/a put back after its removal just below, the sequence covers
            // both orders, added then erased and erased then added.
            listing->entries.erase("d/c");
            map.erase("d/c");
            listing->entries["d/a"] = cloud_row(fresh_c);
            map["d/a"] = cloud_row(fresh_c);
            EXPECT_EQ(texts_of(listing->entries), texts_of(map)) << what;
            EXPECT_EQ(texts_of(listing->listing_text(left, {fresh_b})), texts_of(old_text(map, left, {fresh_b})))
                << what;
        }
    }
}

TEST(WorkerListing, ListingsItCannotReadAreRefusedAsBefore) {
    struct Case {
        const char* listing;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":"r1"})", "缺少云端目录"},
        {R"({"id":"r1","entries":{"path":"a"}})", "缺少云端目录"},
        {R"([{"path":"a"}])", "缺少云端目录"},
        {R"({"id":"r1","entries":[{"path":"a","kind":"dir"},7]})", nullptr},
        {R"({"id":"r1","entries":[{"path":"a","kind":"dir"},{"kind":"file","path":5}]})", nullptr},
        {R"({"id":"r1","entries":[{"kind":"file","size":1},{"path":{"a":1}}]})", nullptr},
        {R"({"id":"r1","entries":[{"path":"b","kind":"dir"},{"path":"a","kind":"dir","deep":[1]},{"x":null}]})", nullptr},
        {R"({"id":5,"entries":[]})", nullptr},
    };
    for (const auto& c : cases) {
        const json::Value value = json::parse(c.listing).value();
        // What the map of values refused it with.
        std::string expected = c.error ? c.error : "";
        // With no fixed text in the row, the expected message is worked out from the value: the
        // first entry whose path is missing or not a string decides, and later bad entries do not
        // replace it. Only if all the paths are good is the id looked at, which is the case of the
        // last row with its number 5.
        if (!c.error) {
            for (const auto& e : value["entries"])
                if (auto path = commands::string_field(e, "path"); !path && expected.empty())
                    expected = path.error().message();
            if (expected.empty()) expected = commands::string_field(value, "id").error().message();
        }
        // The compact form stores entries in another way and could notice a bad one earlier or
        // later than the value does. Both have to give the same first error.
        for (bool compact : {false, true}) {
            BothForms both(value);
            auto listing = both.over(compact);
            ASSERT_FALSE(listing) << c.listing;
            EXPECT_EQ(listing.error().message(), expected) << c.listing << (compact ? " compact" : " value");
        }
    }
}

TEST(WorkerListing, IncomingChangesMeasureAlikeOverBothForms) {
    // Numbers of either sign form are equal by value; an entry kept whole by the compact form is
    // compared whole.
    const json::Value agreed = json::parse(fmt::format(
        R"({{"id":"r1","entries":[{{"kind":"dir","mtime_ns":1,"path":"d","size":0,"weave_digest":null}},
            {{"kind":"file","mtime_ns":2,"path":"d/a","size":3,"weave_digest":"{0}"}},
            {{"kind":"file","path":"d/b","size":4,"weave":{{"whole":"{0}"}}}},
            {{"kind":"file","mtime_ns":5,"path":"e","size":5,"weave_digest":"{1}"}},
            {{"kind":"file","mtime_ns":5,"path":"e","size":6,"weave_digest":"{0}"}},
            {{"kind":"file","mtime_ns":1,"path":"gone","size":1,"weave_digest":"{0}"}}]}})",
        DIGEST_X, DIGEST_Y)).value();
    // The format text arrives as a parameter and is not known at compile time, which is why it is
    // wrapped in fmt::runtime. Doubled braces and the two digests work as in the listing above.
    auto row = [](const char* text) { return json::parse(fmt::format(fmt::runtime(text), DIGEST_X, DIGEST_Y)).value(); };
    struct Case {
        const char* name;
        std::vector<json::Value> rows;
        std::uint64_t changed;
        std::uint64_t removed;
    };
    // The size is set again as a signed integer, so this row has the same number as the agreed one
    // in another internal form. It is part of `same`, and counting it as a change would make every
    // case come out one too high.
    const json::Value a_signed = [&] {
        json::Value r = row(R"({{"kind":"file","mtime_ns":2,"path":"d/a","size":3,"weave_digest":"{0}"}})");
        r["size"] = std::int64_t{3};
        return r;
    }();
    // These rows agree with the listing except that "gone" is missing, which is why each case
    // expects one removal. For "e" the listing has two rows and the later one, of size 6, is the
    // agreed state.
    const std::vector<json::Value> same = {row(R"({{"kind":"dir","mtime_ns":1,"path":"d","size":0,"weave_digest":null}})"),
                                           a_signed,
                                           row(R"({{"kind":"file","path":"d/b","size":4,"weave":{{"whole":"{0}"}}}})"),
                                           row(R"({{"kind":"file","mtime_ns":5,"path":"e","size":6,"weave_digest":"{0}"}})")};
    // Gives a copy of the unchanged rows with one replaced, so each case that uses it differs from
    // the agreed listing in one place and expects exactly one change.
    auto edited = [&](std::size_t i, json::Value r) {
        auto rows = same;
        rows[i] = std::move(r);
        return rows;
    };
    const Case cases[] = {
        {"unchanged", same, 0, 1},
        {"a member more", edited(0, row(R"({{"kind":"dir","mtime_ns":1,"path":"d","size":0,"weave_digest":null,"x":1}})")), 1, 1},
        {"a member less", edited(0, row(R"({{"kind":"dir","mtime_ns":1,"path":"d","size":0}})")), 1, 1},
        {"another time", edited(1, row(R"({{"kind":"file","mtime_ns":3,"path":"d/a","size":3,"weave_digest":"{0}"}})")), 1, 1},
        {"another digest", edited(1, row(R"({{"kind":"file","mtime_ns":2,"path":"d/a","size":3,"weave_digest":"{1}"}})")), 1, 1},
        {"a text for a number", edited(1, row(R"({{"kind":"file","mtime_ns":"2","path":"d/a","size":3,"weave_digest":"{0}"}})")), 1, 1},
        {"the kept entry changed", edited(2, row(R"({{"kind":"file","path":"d/b","size":4,"weave":{{"whole":"{1}"}}}})")), 1, 1},
        {"the earlier of a path twice", edited(3, row(R"({{"kind":"file","mtime_ns":5,"path":"e","size":5,"weave_digest":"{1}"}})")), 1, 1},
    };
    for (const auto& c : cases) {
        json::Value prepared{{"id", "r2"}, {"entries", c.rows}};
        std::optional<incoming::Measure> first;
        std::optional<bool> renamed;
        for (bool compact : {false, true}) {
            BothForms both(agreed);
            auto listing = both.over(compact);
            ASSERT_TRUE(listing) << listing.error().debug();
            auto m = incoming::measure(*listing, prepared, ignore::Rules());
            ASSERT_TRUE(m) << c.name << ": " << m.error().debug();
            EXPECT_EQ(m->changed, c.changed) << c.name << (compact ? " compact" : " value");
            EXPECT_EQ(m->removed, c.removed) << c.name << (compact ? " compact" : " value");
            const bool r = incoming::directory_renamed(*listing, prepared);
            // The first pass, over the plain value, leaves its results here, and the second pass
            // compares the compact form's with them. The fixed numbers in the table cover only the
            // two counts; this covers the remaining fields.
            if (!first) {
                first = *m;
                renamed = r;
                continue;
            }
            EXPECT_EQ(m->small_total, first->small_total) << c.name;
            EXPECT_EQ(m->large, first->large) << c.name;
            EXPECT_EQ(m->new_paths, first->new_paths) << c.name;
            EXPECT_EQ(r, *renamed) << c.name;
        }
    }
}

// ---- follow decisions ----

// A weave value for `path` and its digest.
std::pair<json::Value, std::string> weave_of(const std::string& path, std::uint64_t size, const std::string& whole) {
    // The weave has a single part that is the whole content, so the part's digest is `whole`
    // itself and its bytes are the size. The digest returned is taken of this value, which names
    // the path. That is why a row for a moved file is built anew with the new path and does not
    // reuse the old digest.
    json::Value w{{"path", path},
                  {"size", size},
                  {"whole", whole},
                  {"drifts", json::Value::array({json::Value{{"digest", whole}, {"bytes", size}}})}};
    return {w, *commands::catalog_entry_digest(w)};
}

const std::string WHOLE_A(64, 'a');
const std::string WHOLE_B(64, 'b');

// A listing of agreed files and directories, everything acknowledged.
struct Agreed {
    Listing listing;

    // The anchor row and the server's row are made from the same entry, so the directory starts
    // out with nothing to publish or receive. The identity is the path with a prefix, which keeps
    // it different for each directory.
    void dir(const std::string& path) {
        anchor::Entry e{path, "dir", 1, 0, std::nullopt, std::string("r1"), "1:" + path, std::nullopt};
        listing.anchor[path] = e;
        listing.entries[path] = cloud_row(e);
    }
    // A file needs three tables in step: the anchor, the server's entries and the catalog, in
    // which the weave is found by its digest. If the catalog entry were missing, the content
    // behind the row could not be compared.
    void file(const std::string& path, std::uint64_t size, const std::string& whole = WHOLE_A) {
        auto [w, digest] = weave_of(path, size, whole);
        anchor::Entry e{path, "file", 1, size, digest, std::string("r1"), std::nullopt, std::nullopt};
        listing.anchor[path] = e;
        listing.entries[path] = cloud_row(e);
        listing.catalog[digest] = w;
    }
    // The incoming listing: every agreed row, changed by `edit`.
    json::Value incoming(const std::function<void(std::vector<json::Value>&)>& edit) const {
        // The rows are copied out before `edit` sees them, so a test can change, drop or add rows
        // while the agreed listing stays as it was. The new id r2 marks the result as another
        // revision.
        std::vector<json::Value> rows;
        for (const auto& [path, row] : listing.entries) rows.push_back(row);
        edit(rows);
        return json::Value{{"id", "r2"}, {"entries", rows}};
    }
};

json::Value file_row(const std::string& path, std::uint64_t size, const std::string& whole = WHOLE_A,
                     std::int64_t mtime = 1) {
    // With the default content and time 1 this is exactly the row that Agreed::file puts into the
    // listing, so it counts as unchanged there. Another `whole` or time makes it a change.
    auto [w, digest] = weave_of(path, size, whole);
    return json::Value{{"kind", "file"}, {"mtime_ns", mtime}, {"path", path}, {"size", size}, {"weave_digest", digest}};
}

TEST(WorkerFollow, SmallChangesAreFollowed) {
    Agreed a;
    for (int i = 0; i < 512; ++i) a.file(fmt::format("f{:03}", i), 10);
    // 512 metadata changes and 8 MiB of new small content, nothing removed: followed.
    json::Value change = a.incoming([](std::vector<json::Value>& rows) {
        // Every file gets another time, and the last row is then replaced altogether. Its time is
        // 1 again but its content is new, so it still counts, and the total is 511 + 1 = 512.
        for (auto& r : rows) r["mtime_ns"] = 2;
        rows.back() = file_row(rows.back()["path"], incoming::SMALL_LIMIT, WHOLE_B);
    });
    auto m = incoming::measure(a.listing, change, ignore::Rules());
    ASSERT_TRUE(m) << m.error().debug();
    EXPECT_EQ(m->changed, 512u);
    EXPECT_EQ(m->removed, 0u);
    // Only the replaced file adds bytes. The 511 others have new times but the same content, so
    // following them moves no data. Both totals sit exactly on their limits, which shows that the
    // limits themselves are still allowed.
    EXPECT_EQ(m->small_total, incoming::SMALL_LIMIT);
    EXPECT_EQ(incoming::decide(*m), incoming::Decision::Follow);
}

TEST(WorkerFollow, TooManyChangesNeedADirectoryRename) {
    Agreed a;
    // One file more than the test before, which is enough to pass the limit of 512 although no
    // content changes.
    for (int i = 0; i < 513; ++i) a.file(fmt::format("f{:03}", i), 10);
    json::Value change = a.incoming([](std::vector<json::Value>& rows) {
        for (auto& r : rows) r["mtime_ns"] = 2;
    });
    auto m = incoming::measure(a.listing, change, ignore::Rules());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->changed, 513u);
    EXPECT_EQ(m->small_total, 0u);  // same content, other metadata
    EXPECT_EQ(incoming::decide(*m), incoming::Decision::DirectoryRename);
    // Too many changes are followed only if a directory rename explains them. Here no path has
    // gone and none was added, so the second check refuses.
    EXPECT_FALSE(incoming::directory_renamed(a.listing, change));

    // Removed entries count as well: 300 removed + 213 changed.
    json::Value fewer = a.incoming([](std::vector<json::Value>& rows) {
        // Keeping 213 of the 513 rows removes 300, and the rest get a new time. Neither number
        // passes 512 alone; 300 + 213 = 513 does, so the decision has to go by the sum.
        rows.resize(213);
        for (auto& r : rows) r["mtime_ns"] = 2;
    });
    m = incoming::measure(a.listing, fewer, ignore::Rules());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->removed, 300u);
    EXPECT_EQ(incoming::decide(*m), incoming::Decision::DirectoryRename);
}

TEST(WorkerFollow, LargeFileNeedsLocalContentAndIgnoredEntriesDoNotCount) {
    Agreed a;
    a.file("small", 10);
    // One file is a single byte over the small limit. The other is far larger but lies under an
    // ignored directory, so it must not reach the count or the list of large files; otherwise the
    // worker would turn a change down over a file that it would not receive.
    json::Value change = a.incoming([](std::vector<json::Value>& rows) {
        rows.push_back(file_row("big.bin", incoming::SMALL_LIMIT + 1, WHOLE_B));
        rows.push_back(file_row("build/huge.o", 1ull << 40, WHOLE_B));
    });
    auto m = incoming::measure(a.listing, change, ignore::Rules::parse("build/\n"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->changed, 1u);
    ASSERT_EQ(m->large.size(), 1u);
    EXPECT_EQ(m->large[0].size, incoming::SMALL_LIMIT + 1);
    // A large file is not refused outright. The decision says that its content has to be looked
    // for on the device first, since a body that is already there needs no download.
    EXPECT_EQ(incoming::decide(*m), incoming::Decision::LocalContent);
    EXPECT_TRUE(m->new_paths.contains("build/huge.o"));  // known, just not measured
}

TEST(WorkerFollow, MalformedIncomingEntries) {
    Agreed a;
    // A malformed entry makes the whole measurement fail with a message. Skipping it would give a
    // count that is too low, and the change might be followed on the strength of it. The second
    // listing has a size of -1, which is treated like a missing one.
    json::Value no_path{{"id", "r2"}, {"entries", json::Value::array({json::Value{{"kind", "file"}}})}};
    auto m = incoming::measure(a.listing, no_path, ignore::Rules());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "云端条目缺少路径");
    json::Value no_size{{"id", "r2"},
                        {"entries", json::Value::array({json::Value{{"kind", "file"}, {"path", "x"}, {"size", -1}}})}};
    m = incoming::measure(a.listing, no_size, ignore::Rules());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "云端文件缺少大小");
}

// A directory of 600 files renamed on the server: too many entries, but one rename moves no content.
struct RenamedTree {
    Agreed a;
    RenamedTree() {
        a.dir("top");
        a.dir("top/old");
        a.dir("top/old/sub");
        // The sizes run from 100 to 699, so no two files are alike and a mix-up between them would
        // be noticed. With the two directories above them, 602 rows take a new path when top/old
        // is renamed, well past the limit of 512.
        for (int i = 0; i < 600; ++i) a.file(fmt::format("top/old/sub/f{:03}", i), 100 + i);
        a.file("keep.txt", 5);
    }
    json::Value renamed(const std::function<void(json::Value&)>& also = {}) const {
        return a.incoming([&](std::vector<json::Value>& rows) {
            for (auto& r : rows) {
                std::string path = r["path"];
                if (!path.starts_with("top/old")) continue;
                // "top/old" has seven characters, so the rest of the path starts with its slash:
                // top/old/sub/f007 becomes top/new/sub/f007. The path was copied into a string
                // first because the row it came from is overwritten next.
                std::string moved = "top/new" + path.substr(7);
                if (r["kind"] == "file") {
                    // A file's row is made afresh, since its weave names the path and the digest
                    // changes with it even though the content does not. A directory has no digest,
                    // so changing its path is enough.
                    r = file_row(moved, r["size"].get<std::uint64_t>());
                } else {
                    r["path"] = moved;
                }
            }
            if (also) {
                // The additional edit works on a JSON array, which the cases can append to and
                // erase from, so the rows are converted there and back around the call.
                json::Value all = rows;
                also(all);
                rows = all.get<std::vector<json::Value>>();
            }
        });
    }
};

// The measurement by itself only says that there are too many changes. The rename is then
// recognised by directory_renamed, which compares the two listings. Both answers are needed before
// a change of this size is followed.
TEST(WorkerFollow, DirectoryRenamedOnTheServerIsFollowedAtAnySize) {
    RenamedTree t;
    json::Value change = t.renamed();
    auto m = incoming::measure(t.a.listing, change, ignore::Rules());
    ASSERT_TRUE(m);
    EXPECT_EQ(incoming::decide(*m), incoming::Decision::DirectoryRename);
    EXPECT_TRUE(incoming::directory_renamed(t.a.listing, change));
}

TEST(WorkerFollow, DirectoryRenameWithAnythingElseIsNotFollowed) {
    RenamedTree t;
    struct Case {
        const char* name;
        std::function<void(json::Value&)> edit;
    };
    const std::vector<Case> cases = {
        {"a file's content changed too",
         [](json::Value& rows) {
             // f007 was made with size 100 + 7 = 107, and the new row keeps that size. Only the
             // content differs, so a comparison by size would let the edit pass as part of the
             // rename.
             for (auto& r : rows)
                 if (r["path"] == "top/new/sub/f007") r = file_row("top/new/sub/f007", 107, WHOLE_B);
         }},
        {"a file's size changed", [](json::Value& rows) {
             for (auto& r : rows)
                 if (r["path"] == "top/new/sub/f008") r["size"] = 1;
         }},
        {"another row changed", [](json::Value& rows) {
             // This file lies outside the renamed tree. Even a changed time there means that the
             // rename does not explain everything in the new listing.
             for (auto& r : rows)
                 if (r["path"] == "keep.txt") r["mtime_ns"] = 9;
         }},
        {"a path given twice", [](json::Value& rows) { rows.push_back(rows[0]); }},
        {"a second added root", [](json::Value& rows) {
             // One directory is added and one file taken away, so the number of rows is the same
             // as after the plain rename. Comparing the two listings by length would not notice
             // it.
             rows.push_back(json::Value{{"kind", "dir"}, {"path", "other"}});
             for (auto it = rows.begin(); it != rows.end(); ++it)
                 if ((*it)["path"] == "keep.txt") {
                     // The erase invalidates the iterator, so the loop has to be left right after
                     // it.
                     rows.erase(it);
                     break;
                 }
         }},
    };
    for (const auto& c : cases) EXPECT_FALSE(incoming::directory_renamed(t.a.listing, t.renamed(c.edit))) << c.name;
}

TEST(WorkerFollow, TwoRemovedRootsAreNeverFollowed) {
    Agreed a;
    a.dir("x");
    a.dir("y");
    a.file("x/1", 1);
    a.file("y/1", 1);
    json::Value change = a.incoming([](std::vector<json::Value>& rows) {
        // Two separate trees, x and y, are put together as z and z/y. Four rows become four, and
        // there is only one added root, z, but two roots have gone. It is the removed side that
        // shows this is not one rename.
        rows.clear();
        rows.push_back(json::Value{{"kind", "dir"}, {"mtime_ns", 1}, {"path", "z"}, {"size", 0}, {"weave_digest", nullptr}});
        rows.push_back(json::Value{{"kind", "dir"}, {"mtime_ns", 1}, {"path", "z/y"}, {"size", 0}, {"weave_digest", nullptr}});
        rows.push_back(file_row("z/1", 1));
        rows.push_back(file_row("z/y/1", 1));
    });
    EXPECT_FALSE(incoming::directory_renamed(a.listing, change));
}

// ---- local operations on a real folder ----

// A synced folder whose listing agrees with what is on disk.
class LocalOps : public ::testing::Test {
protected:
    // The folder has files at several depths with bodies of different sizes. It is walked once for
    // real, and listing and anchor are filled from that walk, so they carry the true times and
    // identities and the first search for changes has nothing to find.
    void SetUp() override {
        dir_.write("d/a.txt", "alpha");
        dir_.write("d/b/c.txt", "charlie!");
        dir_.write("x.txt", "x-ray x-ray");
        dir_.write("e2/z.txt", "zulu");
        auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", dir_.path().string()}}));
        ASSERT_TRUE(opened) << opened.error().debug();
        root_ = std::make_unique<commands::SyncRoot>(std::move(*opened));
        auto walked = commands::walk(*root_, rules_);
        ASSERT_TRUE(walked) << walked.error().debug();
        listing_.id = "r1";
        // Both flags open a kind of publishing: tree_deletes the removal of whole directories,
        // observation_current that of new ones. Single tests switch one off to see that nothing is
        // published then.
        listing_.tree_deletes = true;
        listing_.observation_current = true;
        for (const auto& w : *walked) {
            // Stays empty for a directory. A file gets a catalog weave made from its real body,
            // since a moved file is recognised by comparing what is on disk with the weave of the
            // path that has gone.
            std::optional<std::string> digest;
            if (!w.is_dir) {
                std::string body = TempDir::read(w.disk_path(root_->root));
                auto [value, d] = weave_of(w.path.str(), body.size(), commands::hex_digest(body));
                listing_.catalog[d] = value;
                digest = d;
            }
            anchor::Entry e = observation(w, digest, "r1");
            listing_.entries[w.path.str()] = cloud_row(e);
            listing_.anchor[w.path.str()] = e;
        }
    }

    // Walks the folder afresh at each call, so a test can change the disk and ask again. The
    // recheck flag is not reset between calls and stays up once something has raised it. After a
    // failure an empty result comes back, with the failure already recorded.
    Changes changes() {
        auto walked = commands::walk(*root_, rules_);
        EXPECT_TRUE(walked) << walked.error().debug();
        auto found = listing_.find_changes(*root_, rules_, *walked, recheck_);
        EXPECT_TRUE(found) << found.error().debug();
        return found ? *found : Changes{};
    }

    static std::vector<std::string> paths_of(const std::vector<commands::WalkEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.path.str());
        return out;
    }
    static std::vector<std::string> paths_of(const std::vector<MovedFile>& moved) {
        std::vector<std::string> out;
        for (const auto& m : moved) out.push_back(m.entry.path.str());
        return out;
    }

    TempDir dir_;
    ignore::Rules rules_;
    std::unique_ptr<commands::SyncRoot> root_;
    Listing listing_;
    std::atomic<bool> recheck_{false};
};

TEST_F(LocalOps, NothingChangedFindsNothing) {
    EXPECT_FALSE(changes().worth_committing());
    EXPECT_FALSE(recheck_.load());
}

TEST_F(LocalOps, DeletedTreeIsOneChange) {
    fs::remove_all(dir_ / "d");
    Changes c = changes();
    // Only the top of the tree is named as removed, while `paths` has the directory and everything
    // below it. The first is what is to be deleted, the second the rows that leave the listing
    // with it.
    EXPECT_EQ(c.removed, (std::vector<std::string>{"d"}));
    EXPECT_EQ(c.paths, (PathSet{"d", "d/a.txt", "d/b", "d/b/c.txt"}));
    EXPECT_TRUE(c.directories.empty());
    EXPECT_TRUE(c.moved.empty());

    // Without tree deletions nothing is published for it: the files' parent is gone.
    listing_.tree_deletes = false;
    EXPECT_FALSE(changes().worth_committing());
}

TEST_F(LocalOps, RenamedTreeKeepsItsContent) {
    fs::rename(dir_ / "d", dir_ / "renamed");
    Changes c = changes();
    EXPECT_EQ(c.removed, (std::vector<std::string>{"d"}));
    EXPECT_EQ(c.paths, (PathSet{"d", "d/a.txt", "d/b", "d/b/c.txt"}));
    // The parent comes before the child, as a new directory has to be known before something can
    // be put into it.
    EXPECT_EQ(paths_of(c.directories), (std::vector<std::string>{"renamed", "renamed/b"}));
    ASSERT_EQ(paths_of(c.moved), (std::vector<std::string>{"renamed/a.txt", "renamed/b/c.txt"}));
    // The weave is the old file's with the new path written in, while the content digest stays.
    // The new row can thus be committed without sending the body again.
    EXPECT_EQ(c.moved[0].weave["path"], "renamed/a.txt");
    EXPECT_EQ(c.moved[0].weave["whole"], commands::hex_digest("alpha"));
    EXPECT_TRUE(listing_.publish(*root_, c));

    // The renamed tree put back before the commit: the pre-commit check refuses.
    fs::rename(dir_ / "renamed", dir_ / "d");
    // The same set of changes that was accepted a moment ago no longer fits the disk: "d" exists
    // again and "renamed" does not. publish looks at the folder once more and does not rely on the
    // earlier search.
    Status again = listing_.publish(*root_, c);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_recheck(again.error())) << again.error().debug();
}

// The edited file has another size, 13 bytes against 5, so no agreed weave proves its content. The
// whole rename is then held back, the untouched file and the deletion of "d" included; publishing
// the deletion alone would remove a file from the server whose new version has not gone up.
TEST_F(LocalOps, RenamedTreeWithAnEditedFileIsLeftAlone) {
    fs::rename(dir_ / "d", dir_ / "renamed");
    dir_.write("renamed/a.txt", "alpha, edited");
    EXPECT_FALSE(changes().worth_committing());
}

// One path has gone and two new files have its content. Both are proven by the same old weave, so
// a copy is published just like a move, and there is still just one deletion.
TEST_F(LocalOps, MovedAndCopiedFiles) {
    fs::rename(dir_ / "x.txt", dir_ / "d/x-moved.txt");
    fs::copy_file(dir_ / "d/x-moved.txt", dir_ / "e2/x-copy.txt");
    Changes c = changes();
    EXPECT_EQ(c.removed, (std::vector<std::string>{"x.txt"}));
    EXPECT_EQ(c.paths, (PathSet{"x.txt"}));
    EXPECT_EQ(paths_of(c.moved), (std::vector<std::string>{"d/x-moved.txt", "e2/x-copy.txt"}));
    EXPECT_TRUE(listing_.publish(*root_, c));

    // A moved file edited before the commit: the local-change error, which is retried.
    dir_.write("e2/x-copy.txt", "x-ray X-RAY");
    // The edit keeps the length at 11 bytes, so a comparison of sizes would not see it. The error
    // is of the retried sort: the loop waits, searches again and finds the file in its new state.
    Status edited = listing_.publish(*root_, c);
    ASSERT_FALSE(edited);
    EXPECT_TRUE(retry_operation(edited.error())) << edited.error().debug();
}

TEST_F(LocalOps, FreshMovedFileIsReadAgainBeforeTheCommit) {
    // A same-size rewrite within the file system's timestamp granularity keeps every field of a
    // version. The copy was made just now, so its version cannot vouch for its bytes at the commit.
    fs::rename(dir_ / "x.txt", dir_ / "d/x-moved.txt");
    fs::copy_file(dir_ / "d/x-moved.txt", dir_ / "e2/x-copy.txt");
    Changes c = changes();
    ASSERT_EQ(paths_of(c.moved), (std::vector<std::string>{"d/x-moved.txt", "e2/x-copy.txt"}));
    // A file changed this recently is marked as not settled, and that mark is what makes publish
    // read the body once more.
    EXPECT_FALSE(c.moved[1].settled);
    dir_.write("e2/x-copy.txt", "X-RAY x-ray");
    auto rewritten = commands::LocalFileVersion::from_path(dir_ / "e2/x-copy.txt");
    ASSERT_TRUE(rewritten);
    c.moved[1].version = *rewritten;  // the rewrite kept the version observed before it
    // The forged version now agrees with the file on disk, so a check by version would pass. Only
    // reading the body shows that its content is not what the weave says.
    Status stale = listing_.publish(*root_, c);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(is_recheck(stale.error())) << stale.error().debug();
}

TEST_F(LocalOps, MovedFileIsReadOnceWithTheUploadScan) {
    // A large agreed file, then moved: the upload scan and this step look at it at the same time.
    const std::string body(commands::SharedReadings::MIN_SIZE, 'q');
    dir_.write("large.bin", body);
    auto walked = commands::walk(*root_, rules_);
    ASSERT_TRUE(walked);
    for (const auto& w : *walked) {
        if (w.path != "large.bin") continue;
        // SetUp ran before this file existed, so the same three tables are filled by hand here.
        // The file has to be agreed under its old path first, or the rename would look like a new
        // file with no weave to prove it.
        auto [value, d] = weave_of(w.path.str(), body.size(), commands::hex_digest(body));
        listing_.catalog[d] = value;
        anchor::Entry e = observation(w, d, "r1");
        listing_.entries[w.path.str()] = cloud_row(e);
        listing_.anchor[w.path.str()] = e;
    }
    fs::rename(dir_ / "large.bin", dir_ / "d/large.bin");
    // Like changes(), but with the shared readings handed in. It walks anew each time, so the
    // calls differ only in what the shared object and the listing hold.
    auto find = [&](commands::SharedReadings& shared) {
        auto now = commands::walk(*root_, rules_);
        EXPECT_TRUE(now);
        auto found = listing_.find_changes(*root_, rules_, *now, recheck_, &shared);
        EXPECT_TRUE(found) << found.error().debug();
        return found ? *found : Changes{};
    };
    // Taken after the rename and under the new path, since a reading made by someone else counts
    // only for exactly the version now on disk.
    auto version = commands::LocalFileVersion::from_path(dir_ / "d/large.bin");
    ASSERT_TRUE(version);

    // The scan's reading of this very version stands in for a reading of its own: a reading that
    // claims another body of the same size (which no reading would see on disk) proves it.
    commands::SharedReadings shared;
    // The time given for the scan's start lies five seconds ahead, so the file's last change is
    // well in the past as seen from it. This makes the reading count as settled although the file
    // was written a moment ago.
    const auto scanned = std::chrono::system_clock::now() + 5s;
    {
        // The turn is held only within this block. The reading is published and the turn let go
        // before the search asks for the same path.
        auto t = shared.take("d/large.bin", commands::SharedReadings::Reader::UploadScan);
        t.turn.publish({commands::SharedReadings::Reader::UploadScan, *version, WHOLE_B, std::nullopt, scanned});
    }
    // Catalog, anchor and entry are all pointed at the claimed body. A search that read the disk
    // would find other content and no move, so a move found below can only come from the shared
    // reading.
    auto [other, other_digest] = weave_of("large.bin", body.size(), WHOLE_B);
    listing_.catalog[other_digest] = other;
    listing_.anchor["large.bin"].weave_digest = other_digest;
    listing_.entries["large.bin"]["weave_digest"] = other_digest;
    Changes c = find(shared);
    ASSERT_EQ(paths_of(c.moved), (std::vector<std::string>{"d/large.bin"}));
    EXPECT_EQ(c.moved[0].weave["whole"], WHOLE_B);
    EXPECT_TRUE(c.moved[0].settled);  // judged from the scan's start

    // Taken once: the next step reads the file itself (the body on disk no longer matches).
    EXPECT_TRUE(find(shared).moved.empty());

    // Its own reading of a file proven moved is left for the scan, with the weave it proved.
    auto [value, digest] = weave_of("large.bin", body.size(), commands::hex_digest(body));
    // The tables go back to the true content. The shared object has no reading left by now, so the
    // search has to read the file itself, and the result is unsettled because the file is still
    // young.
    listing_.catalog[digest] = value;
    listing_.anchor["large.bin"].weave_digest = digest;
    listing_.entries["large.bin"]["weave_digest"] = digest;
    c = find(shared);
    ASSERT_EQ(paths_of(c.moved), (std::vector<std::string>{"d/large.bin"}));
    EXPECT_FALSE(c.moved[0].settled);
    // The other direction: the scan asks for the file and finds the reading that the search left.
    // It has the new path in its weave, so the scan can use it as it is.
    auto left = shared.take("d/large.bin", commands::SharedReadings::Reader::UploadScan);
    ASSERT_TRUE(left.reading);
    EXPECT_EQ(left.reading->version, *version);
    EXPECT_EQ(left.reading->whole, commands::hex_digest(body));
    ASSERT_TRUE(left.reading->weave);
    EXPECT_EQ(left.reading->weave->path, "d/large.bin");
    EXPECT_EQ(left.reading->weave->whole, commands::hex_digest(body));
}

// Without a catalog there is no weave to compare the new file with, so the move cannot be proven.
// The disappearance of the old path needs no such proof and is still published; the new file is
// left to the upload.
TEST_F(LocalOps, DeletedFileWithoutCatalogWeaveIsADeletionOnly) {
    listing_.catalog.clear();
    fs::rename(dir_ / "x.txt", dir_ / "d/x-moved.txt");
    Changes c = changes();
    EXPECT_EQ(c.removed, (std::vector<std::string>{"x.txt"}));
    EXPECT_TRUE(c.moved.empty());
}

TEST_F(LocalOps, NewDirectoriesInsideNewDirectories) {
    fs::create_directories(dir_ / "n/m");
    fs::create_directories(dir_ / "d/inner");
    Changes c = changes();
    // The order is that of the paths, which puts "n" before "n/m". No path is removed, so the
    // changes consist of directories alone and still pass the check before the commit.
    EXPECT_EQ(paths_of(c.directories), (std::vector<std::string>{"d/inner", "n", "n/m"}));
    EXPECT_TRUE(c.paths.empty());
    EXPECT_TRUE(listing_.publish(*root_, c));

    listing_.observation_current = false;
    EXPECT_FALSE(changes().worth_committing());
}

// After the three renames both paths exist as before, but each is now the other directory, which
// shows only in their identities. Taken path by path it would look like many separate edits, so
// the worker publishes nothing and raises the flag for the round's full comparison.
TEST_F(LocalOps, FolderExchangeRaisesTheRecheckFlag) {
    fs::rename(dir_ / "d", dir_ / "swap");
    fs::rename(dir_ / "e2", dir_ / "d");
    fs::rename(dir_ / "swap", dir_ / "e2");
    EXPECT_FALSE(changes().worth_committing());
    EXPECT_TRUE(recheck_.load());
}

// The trigger compares directories only and does not read files, which makes it cheap enough for
// each idle second. The first reading has nothing to compare with. The second shows that reading
// again causes no change by itself, and the third that a removed directory is noticed.
TEST_F(LocalOps, DirectoryTriggerSeesChangesOnly) {
    DirectoryChanges trigger;
    auto first = trigger.changed(*root_, listing_.anchor);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);  // the filling read counts every directory as changed
    EXPECT_EQ(trigger.directories.size(), 4u);  // the folder, d, d/b, e2
    auto second = trigger.changed(*root_, listing_.anchor);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    fs::remove_all(dir_ / "d");
    auto third = trigger.changed(*root_, listing_.anchor);
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
}

TEST_F(LocalOps, LocalContentTestFindsBodiesAlreadyOnTheDevice) {
    const std::string body = "x-ray x-ray";
    int fetches = 0;
    auto fetch_weave = [&fetches](json::Value w) {
        return [&fetches, w](std::span<const std::string>) -> Result<std::vector<json::Value>> {
            ++fetches;
            return std::vector<json::Value>{w};
        };
    };
    // The weave names a path that does not exist here, but its size and content digest are those
    // of x.txt. The body counts as present because the content is looked for under any path.
    auto [here, here_digest] = weave_of("elsewhere/x.txt", body.size(), commands::hex_digest(body));
    auto present = incoming::local_content_present(listing_, *root_, {{body.size(), here_digest}}, fetch_weave(here));
    ASSERT_TRUE(present) << present.error().debug();
    EXPECT_TRUE(*present);

    // Same size, other content: not on the device.
    auto [other, other_digest] = weave_of("elsewhere/y.txt", body.size(), WHOLE_B);
    present = incoming::local_content_present(listing_, *root_, {{body.size(), other_digest}}, fetch_weave(other));
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);

    // A reply that is not the weave asked for, or no local file of that size at all.
    present = incoming::local_content_present(listing_, *root_, {{body.size(), here_digest}}, fetch_weave(other));
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    fetches = 0;
    // No file in the folder has 12345 bytes, so the sizes alone settle the question and the weave
    // is not needed.
    present = incoming::local_content_present(listing_, *root_, {{12345, here_digest}}, fetch_weave(here));
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    EXPECT_EQ(fetches, 0);  // nothing is fetched when no local file could match
}

// The incoming step against a real anchor store, with the receive replaced by a stand-in.
class IncomingStep : public LocalOps {
protected:
    void SetUp() override {
        // The base fixture has to run first, since it fills the listing that is then copied into
        // the store. Anchor rows, current id and catalog file all have to agree with the listing
        // in memory, because the step rebuilds its listing and would otherwise start from another
        // state.
        LocalOps::SetUp();
        auto store = anchor::Anchor::open(state_.path() / "anchor.db");
        ASSERT_TRUE(store) << store.error().debug();
        store_ = std::make_unique<anchor::Anchor>(std::move(*store));
        std::vector<anchor::Entry> rows;
        for (const auto& [path, e] : listing_.anchor) rows.push_back(e);
        ASSERT_TRUE(store_->upsert_many(rows));
        ASSERT_TRUE(store_->meta_set(anchor::CURRENT_ID, "r1"));
        listing_.catalog_path = state_.path() / "weaves.json";
        ASSERT_TRUE(commands::save_catalog(listing_.catalog_path, listing_.catalog));
    }

    Result<bool> apply(const json::Value& fetched) {
        incoming::Context context{listing_,
                                  *root_,
                                  rules_,
                                  *store_,
                                  state_.path(),
                                  stop_,
                                  recheck_,
                                  [](std::span<const std::string>) -> Result<std::vector<json::Value>> {
                                      // No weave is ever delivered, so a large file cannot be
                                      // shown to be on the device and the step has to turn it
                                      // down.
                                      return std::vector<json::Value>{};
                                  },
                                  [this](commands::SyncRoot& folder, const json::Value& listing) -> Status {
                                      ++receives_;
                                      // Both sides are shared pointers, so this asks whether the
                                      // folder carries the very same flag object and not one with
                                      // an equal value. Only with the same object does setting the
                                      // stop flag later reach a receive that is under way.
                                      handover_was_stop_ = folder.handover == stop_;
                                      received_id_ = listing["id"];
                                      return {};
                                  }};
        return incoming::apply(context, fetched, incoming_);
    }

    // All agreed rows stay and one is added, so the size of the change depends on the added row
    // alone. The id is a parameter because the step first decides by it whether there is anything
    // new.
    json::Value changed_listing(const std::string& id, const json::Value& extra_row) const {
        json::Value rows = json::Value::array();
        for (const auto& [path, row] : listing_.entries) rows.push_back(row);
        rows.push_back(extra_row);
        return json::Value{{"id", id}, {"entries", rows}};
    }

    TempDir state_;
    std::unique_ptr<anchor::Anchor> store_;
    commands::Flag stop_ = std::make_shared<std::atomic<bool>>(false);
    bool incoming_ = false;
    int receives_ = 0;
    bool handover_was_stop_ = false;
    json::Value received_id_;
};

TEST_F(IncomingStep, SameIdRunsTheLocalStepWithoutReceiving) {
    listing_.tree_deletes = false;  // a marker that a rebuilt listing would not keep
    // The listing has an additional row but carries the id already known. The id decides: the row
    // is not looked at, nothing is received and the listing in memory stays the same object, while
    // the answer true lets the local step run.
    json::Value same = changed_listing("r1", file_row("new.txt", 3));
    auto go_on = apply(same);
    ASSERT_TRUE(go_on) << go_on.error().debug();
    EXPECT_TRUE(*go_on);
    EXPECT_EQ(receives_, 0);
    EXPECT_FALSE(incoming_);
    EXPECT_FALSE(listing_.entries.contains("new.txt"));
    EXPECT_FALSE(recheck_.load());
}

TEST_F(IncomingStep, FolderExchangeIsNeverFollowed) {
    json::Value exchanged = changed_listing("r2", file_row("new.txt", 3));
    // The value is null, and the member's presence is enough. The added file is small and would be
    // followed otherwise, so it is this member that stops the step.
    exchanged["directoryExchange"] = nullptr;
    auto go_on = apply(exchanged);
    ASSERT_TRUE(go_on);
    // False tells the caller not to go on with local operations. The listing also stays at r1,
    // since it was not rebuilt for a change that the worker leaves alone, and the raised flag
    // passes the matter on to the round.
    EXPECT_FALSE(*go_on);
    EXPECT_TRUE(recheck_.load());
    EXPECT_TRUE(incoming_);
    EXPECT_EQ(receives_, 0);
    EXPECT_EQ(listing_.id, "r1");
}

TEST_F(IncomingStep, SmallChangeIsReceivedWithTheStopFlagAsHandOver) {
    auto go_on = apply(changed_listing("r2", file_row("new.txt", 3)));
    ASSERT_TRUE(go_on) << go_on.error().debug();
    EXPECT_TRUE(*go_on);
    EXPECT_EQ(receives_, 1);
    // The receive ran with the worker's stop flag as its hand-over, so finishing the upload can
    // interrupt it at a checkpoint. Afterwards the listing is rebuilt at r2, and later local
    // operations are measured against the new revision.
    EXPECT_TRUE(handover_was_stop_);
    EXPECT_EQ(received_id_, "r2");
    EXPECT_EQ(listing_.id, "r2");
    EXPECT_TRUE(listing_.entries.contains("new.txt"));
    EXPECT_TRUE(incoming_);
    EXPECT_FALSE(recheck_.load());
}

TEST_F(IncomingStep, LargeChangeRaisesTheFlagAndStillRebuildsTheListing) {
    auto go_on = apply(changed_listing("r2", file_row("huge.bin", incoming::SMALL_LIMIT + 1, WHOLE_B)));
    ASSERT_TRUE(go_on) << go_on.error().debug();
    // Turning the content down does not stop the worker. It goes on with local operations against
    // the r2 listing, which it needs in order to commit at all, and the raised flag makes the
    // round fetch the large file.
    EXPECT_TRUE(*go_on);
    EXPECT_EQ(receives_, 0);
    EXPECT_TRUE(recheck_.load());
    EXPECT_EQ(listing_.id, "r2");
    EXPECT_TRUE(listing_.entries.contains("huge.bin"));
}

TEST_F(IncomingStep, EntriesKeptOutOfTheFolderAreSeparatedAsInTheRound) {
    // Neither a phone-chosen folder nor an ignore rule: the engine's private names still stay out.
    auto go_on = apply(changed_listing("r2", file_row(".vesk/notes.txt", 3)));
    ASSERT_TRUE(go_on) << go_on.error().debug();
    EXPECT_TRUE(listing_.excluded_paths.contains(".vesk/notes.txt"));
    // An ignore rule's exclusion, also outside a phone-chosen folder.
    rules_ = ignore::Rules::parse("*.log\n");
    go_on = apply(changed_listing("r3", file_row("debug.log", 3)));
    ASSERT_TRUE(go_on) << go_on.error().debug();
    EXPECT_TRUE(listing_.excluded_paths.contains("debug.log"));
}

}  // namespace
}  // namespace vesk::priority
