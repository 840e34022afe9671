/*
 * Tests the activity recorder through the functions that report to it, the snapshot text it writes
 * and the files it leaves behind. The fixture starts a round on a clock moved by hand, installs
 * the recorder in the calling thread's slot, and a test then reports events and looks at two
 * things: the snapshot in memory and whether the snapshot file reappeared after being removed.
 * Rounds are chained by decoding the file and starting again from it. The remaining tests cover
 * the decoder, counted request bodies, header and timestamp parsing, the atomic file write and the
 * record of a held file.
 */
#include "activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "held_file_watch.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using activity::Direction;
using activity::EditorCheck;
using activity::LocalCheck;
using activity::Recorder;
using activity::Snapshot;
using activity::WebQueue;
using held_file_watch::HeldFileWatch;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
// Wall time at the start of each test; expected timestamps are written as this value plus the
// whole seconds the test has advanced.
constexpr std::uint64_t WALL_START = 1700000000;

// Time stands still until a test calls advance, so write throttling and rates can be checked at
// exact limits without sleeping.
class ManualClock final : public activity::Clock {
public:
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall{std::chrono::seconds(WALL_START)};

    std::chrono::steady_clock::time_point steady_now() const override { return steady; }
    std::chrono::system_clock::time_point wall_now() const override { return wall; }
    // Moves both clocks by the same amount. The cast is needed because the system clock may tick
    // more coarsely than nanoseconds, and such a conversion is not implicit.
    void advance(std::chrono::nanoseconds d) {
        steady += d;
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
};

// Reads that hand out at most `step` bytes each, whatever the buffer.
class StepReader final : public io::Reader {
public:
    StepReader(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
    Result<std::size_t> read(std::span<char> buf) override {
        // The smallest of buffer, step and what is left. At the end this is 0, which readers such
        // as drain take as the end of the body.
        std::size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Fails on the first read, to show what a counted body does with an error from the reader it
// wraps.
class FailingReader final : public io::Reader {
public:
    Result<std::size_t> read(std::span<char>) override {
        return fail(ErrorKind::ConnectionReset, "connection reset by peer");
    }
};

// Reads the whole body through `reader` with buffers of `buffer` bytes.
void drain(io::Reader& reader, std::size_t buffer) {
    // The buffer must not be empty: a read into it would return 0 at once and look like the end.
    std::vector<char> buf(buffer);
    while (true) {
        auto n = reader.read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().debug();
        if (*n == 0) return;
    }
}

// Four length bytes, highest first, then the content: "abc" becomes 0, 0, 0, 3, 'a', 'b', 'c'.
// This is the framing that a counted body is asked to see through.
std::string frame(std::string_view content) {
    std::string out;
    auto len = static_cast<std::uint32_t>(content.size());
    out.push_back(static_cast<char>(len >> 24));
    out.push_back(static_cast<char>(len >> 16));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
    out.append(content);
    return out;
}

// The leading colons are needed: inside vesk the plain name testing means the project's own
// namespace, the one with the TempDir class, and not GoogleTest's.
class ActivityTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it, and members are initialised in
    // order of declaration.
    testing::TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    fs::path activity_dir = dir.path() / "activity-v1";
    fs::path snapshot_path = activity_dir / "0123456789ab-cdef.json";
    fs::path open_edits_path = activity_dir / "0123456789ab-cdef.open-edits";
    fs::path last_success_path = activity_dir / "last-success";
    std::shared_ptr<activity::LockedRecorder> recorder;

    void SetUp() override { fs::create_directories(activity_dir); }
    // The slot and the receive flag outlive a fixture, so they are cleared here; otherwise the
    // next test on this thread would report into an old recorder.
    void TearDown() override {
        activity::CURRENT.reset();
        activity::PARALLEL_RECEIVE = false;
    }

    // Begins a round the way the recorded round does: the attempt counted, phase "check", the first
    // write, and the recorder installed on this thread.
    void start(Snapshot s = {}) {
        // The counters of the given snapshot are carried on and only the attempt is added, while
        // the phase and the progress of the earlier round are replaced.
        s.attempts += 1;
        s.phase = "check";
        s.completed_files.reset();
        s.expected_files.reset();
        Recorder r(std::move(s), snapshot_path, clock);
        // This write also starts the one-second throttle, so a test that reports right after start
        // is still within that second.
        r.flush();
        recorder = std::make_shared<activity::LockedRecorder>(std::move(r));
        activity::CURRENT = recorder;
    }

    // Ends the round: the recorder taken out of the slot and finished.
    void finish(bool success) {
        // The slot is emptied before the recorder is finished, so the round is over for this
        // thread and a later start installs a new one.
        auto taken = std::exchange(activity::CURRENT, nullptr);
        ASSERT_TRUE(taken);
        taken->with([&](Recorder& r) { r.finish(success); });
    }

    // The snapshot continued from the file, as the next round of the session loads it.
    Snapshot from_file() {
        auto bytes = activity::small_file(snapshot_path);
        EXPECT_TRUE(bytes.has_value());
        auto s = Snapshot::decode(bytes.value_or(""));
        EXPECT_TRUE(s.has_value()) << s.error().debug();
        return s.value_or(Snapshot{});
    }

    // Runs the function on the recorder under its lock. A broken recorder makes with return false
    // and the test fails here.
    template <class F>
    void inspect(F&& f) {
        ASSERT_TRUE(recorder->with([&](Recorder& r) { f(r); }));
    }
    // A copy, so it can be compared with a later state. If inspect fails its assertion, only
    // inspect returns early and this yields a default snapshot.
    Snapshot snap() {
        Snapshot out;
        inspect([&](Recorder& r) { out = r.snapshot(); });
        return out;
    }

    // Removes the snapshot file so that the next write shows up as its reappearance.
    void clear() { fs::remove(snapshot_path); }
    // Since start itself writes the file, this says something about a report only when clear was
    // called just before it.
    bool written() const { return fs::exists(snapshot_path); }
};

// ---- snapshot text ----

TEST_F(ActivityTest, FreshFirstSnapshotIsExactText) {
    // Pins member names, their order, and null against 0: optional members of a first round are
    // null, plain counters are 0. Any added or moved member has to be entered here too.
    start();
    EXPECT_EQ(testing::TempDir::read(snapshot_path),
              R"({"attempts":1,"successes":0,"failures":0,"uploaded":0,"downloaded":0,)"
              R"("catalog_upload_pages":0,"catalog_upload_bytes":0,"catalog_download_pages":0,)"
              R"("catalog_download_bytes":0,"web_queue":null,"reused":0,"reused_prior_bytes":0,)"
              R"("last_local_check":null,"retried_reads":0,"catalog_retries":0,"local_rechecks":0,)"
              R"("priority_commits":0,"incoming_during_upload":0,"moved_directories":0,)"
              R"("files_in_moved_directories":0,"reused_upload_scan_bytes":0,"local_aliases":null,)"
              R"("pending_editors":null,"editor_full_checks":0,"editor_reused_checks":0,"conflicts":0,)"
              R"("files":null,"folders":null,"last_success":null,"last_duration_ms":null,"phase":"check",)"
              R"("completed_files":null,"expected_files":null,"last_failure":null,"failure_phase":"",)"
              R"("last_uploaded":null,"last_downloaded":null,"sampled_at":1700000000,"upload_per_s":0,)"
              R"("download_per_s":0})");
    // Only the activity file itself: the temporary file was renamed, not left behind.
    std::vector<std::string> names;
    // With a single name expected, the order in which the directory is listed does not matter.
    for (const auto& e : fs::directory_iterator(activity_dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"0123456789ab-cdef.json"});
}

// Every number is set to its largest value of 20 digits, so the encoded text is about as long as
// numbers can make it. A new numeric member belongs in one of the two lists, or the length limit
// and the round trip no longer cover it.
Snapshot full_snapshot() {
    Snapshot s;
    std::uint64_t n = MAX;
    for (auto* f : {&s.attempts, &s.successes, &s.failures, &s.uploaded, &s.downloaded, &s.catalog_upload_pages,
                    &s.catalog_upload_bytes, &s.catalog_download_pages, &s.catalog_download_bytes, &s.reused,
                    &s.reused_prior_bytes, &s.retried_reads, &s.catalog_retries, &s.local_rechecks,
                    &s.priority_commits, &s.incoming_during_upload, &s.moved_directories,
                    &s.files_in_moved_directories, &s.reused_upload_scan_bytes, &s.editor_full_checks,
                    &s.editor_reused_checks, &s.conflicts, &s.sampled_at, &s.upload_per_s, &s.download_per_s})
        *f = n;
    // The optional members need a loop of their own because a braced list of pointers must have a
    // single type.
    for (auto* f : {&s.local_aliases, &s.pending_editors, &s.files, &s.folders, &s.last_success,
                    &s.last_duration_ms, &s.completed_files, &s.expected_files, &s.last_failure, &s.last_uploaded,
                    &s.last_downloaded})
        *f = n;
    s.web_queue = WebQueue{"waiting", MAX, MAX};
    s.last_local_check = LocalCheck{MAX, MAX, MAX, MAX};
    s.phase = "download";
    s.failure_phase = "publish";
    return s;
}

// The searched fragments include the text around the nested objects, so they fix the order inside
// each object and, for the queue, the member that follows it.
TEST(ActivitySnapshot, NestedMembersInStatedOrderAndRoundTrip) {
    Snapshot s;
    s.web_queue = WebQueue{"pending", 3, 17};
    s.last_local_check = LocalCheck{1, 2, 3, 4};
    std::string text = s.encode();
    EXPECT_NE(text.find(R"("web_queue":{"state":"pending","jobs":3,"at":17},"reused")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("last_local_check":{"checked_files":1,"checked_bytes":2,"cached_files":3,"cached_bytes":4},)"),
              std::string::npos)
        << text;

    Snapshot full = full_snapshot();
    std::string full_text = full.encode();
    // Guards the size of the largest snapshot. The file is read back through small_file, which
    // SmallFileLimit shows refusing anything over 4096 bytes.
    EXPECT_LT(full_text.size(), 1700u);
    EXPECT_EQ(full_text.back(), '}');
    auto back = Snapshot::decode(full_text);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, full);
}

TEST(ActivitySnapshot, DecoderIsTolerantButRejectsDuplicatesAndWrongTypes) {
    // Any order, unknown members ignored, missing members default.
    auto s = Snapshot::decode(
        R"({"phase":"done","extra":{"a":[1]},"attempts":3,"files":null,"web_queue":{"at":5,"jobs":0,"state":"idle","x":1},)"
        R"("pending_editors":2})");
    ASSERT_TRUE(s.has_value()) << s.error().debug();
    EXPECT_EQ(s->attempts, 3u);
    EXPECT_EQ(s->phase, "done");
    EXPECT_EQ(s->pending_editors, 2u);
    EXPECT_EQ(s->web_queue, (WebQueue{"idle", 0, 5}));
    EXPECT_FALSE(s->files.has_value());
    EXPECT_EQ(s->successes, 0u);
    EXPECT_EQ(s->failure_phase, "");
    EXPECT_FALSE(s->last_local_check.has_value());

    // Stricter cases. Null is fine for an optional member such as "files" but not for "attempts";
    // 18446744073709551616 is 2^64, one past the largest count; and a nested object must be
    // complete, although the top level may leave members out.
    const char* unreadable[] = {
        R"({"attempts":1,"attempts":2})",
        R"({"web_queue":{"state":"idle","jobs":0,"at":1,"jobs":0}})",
        R"({"attempts":-1})",
        R"({"attempts":1.0})",
        R"({"attempts":"1"})",
        R"({"attempts":null})",
        R"({"attempts":18446744073709551616})",
        R"({"files":-2})",
        R"({"phase":3})",
        R"({"web_queue":{"state":"idle","jobs":0}})",
        R"({"web_queue":{"state":"idle","jobs":-1,"at":0}})",
        R"({"last_local_check":{"checked_files":1,"checked_bytes":2,"cached_files":3}})",
        R"({"last_local_check":[1,2,3,4]})",
        R"([1,2])",
        R"({"attempts":1} x)",
        "",
    };
    for (const char* text : unreadable) EXPECT_FALSE(Snapshot::decode(text).has_value()) << text;
}

// ---- the report table ----

enum class Write { Now, Throttled, None };

// One reporting function with its expected effect. The check runs after the report was made twice
// on the test's thread, so counters are expected at twice the reported amount, while replaced
// values appear once.
struct ReportCase {
    const char* name;
    std::function<void()> report;
    Write write;
    std::function<void(const Recorder&)> check;  // after two calls
};

TEST_F(ActivityTest, ReportTable) {
    // This record is held before each case runs, so the cases can show whether a report keeps,
    // extends or drops the map of held files.
    const HeldFileWatch held{"/f/held.txt", 5, 10, 11};
    const HeldFileWatch other{"/f/other.txt", 6, 12, std::nullopt};
    const std::vector<ReportCase> cases = {
        {"read_retry", [] { activity::read_retry(); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().retried_reads, 2u); }},
        {"observe_web_queue", [] { activity::observe_web_queue("pending/3"); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().web_queue, (WebQueue{"pending", 3, WALL_START + 1})); }},
        {"catalog_page upload", [] { activity::catalog_page(Direction::Upload, 100); }, Write::Throttled,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().catalog_upload_pages, 2u);
             EXPECT_EQ(r.snapshot().catalog_upload_bytes, 200u);
             EXPECT_EQ(r.snapshot().catalog_download_pages, 0u);
         }},
        {"catalog_page download", [] { activity::catalog_page(Direction::Download, 7); }, Write::Throttled,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().catalog_download_pages, 2u);
             EXPECT_EQ(r.snapshot().catalog_download_bytes, 14u);
             EXPECT_EQ(r.snapshot().catalog_upload_bytes, 0u);
         }},
        {"tree_totals", [] { activity::tree_totals(5, 2); }, Write::Throttled,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().files, 5u);
             EXPECT_EQ(r.snapshot().folders, 2u);
         }},
        {"conflict", [] { activity::conflict(); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().conflicts, 2u); }},
        {"local_aliases", [] { activity::local_aliases(4); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().local_aliases, 4u); }},
        {"reused_file", [] { activity::reused_file(); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().reused, 2u); }},
        {"reused_prior_bytes", [] { activity::reused_prior_bytes(10); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().reused_prior_bytes, 20u); }},
        {"local_check", [] { activity::local_check(1, 2, 3, 4); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().last_local_check, (LocalCheck{1, 2, 3, 4})); }},
        {"reused_upload_scan_bytes", [] { activity::reused_upload_scan_bytes(9); }, Write::Throttled,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().reused_upload_scan_bytes, 18u); }},
        {"editor_check full", [] { activity::editor_check(EditorCheck::Full); }, Write::Throttled,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().editor_full_checks, 2u);
             EXPECT_EQ(r.snapshot().editor_reused_checks, 0u);
         }},
        {"editor_check reused", [] { activity::editor_check(true); }, Write::Throttled,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().editor_reused_checks, 2u);
             EXPECT_EQ(r.snapshot().editor_full_checks, 0u);
         }},
        {"moved_directory", [] { activity::moved_directory(3); }, Write::Now,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().moved_directories, 2u);
             EXPECT_EQ(r.snapshot().files_in_moved_directories, 6u);
         }},
        {"pending_editors_begin keeps the map", [] { activity::pending_editors_begin(); }, Write::None,
         [](const Recorder& r) {
             ASSERT_TRUE(r.held_files().has_value());
             EXPECT_EQ(r.held_files()->size(), 1u);
         }},
        {"waiting_for_editor", [&] { activity::waiting_for_editor(other); }, Write::None,
         [&](const Recorder& r) {
             ASSERT_TRUE(r.held_files().has_value());
             ASSERT_EQ(r.held_files()->size(), 2u);
             EXPECT_EQ(r.held_files()->at("/f/other.txt"), other);
         }},
        {"local_recheck", [] { activity::local_recheck(); }, Write::None,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().local_rechecks, 2u);
             EXPECT_FALSE(r.held_files().has_value());
         }},
        {"stale_current_retry", [] { activity::stale_current_retry(); }, Write::None,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().catalog_retries, 2u);
             EXPECT_FALSE(r.held_files().has_value());
         }},
        {"NameActivity::catalog_retry", [] { activity::NameActivity::current().catalog_retry(); }, Write::Now,
         [](const Recorder& r) {
             EXPECT_EQ(r.snapshot().catalog_retries, 2u);
             EXPECT_FALSE(r.held_files().has_value());
         }},
        {"NameActivity::confirmed", [] { activity::NameActivity::current().confirmed(); }, Write::Now,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().priority_commits, 2u); }},
        {"incoming change received", [] { activity::incoming_received(); }, Write::Now,
         [](const Recorder& r) { EXPECT_EQ(r.snapshot().incoming_during_upload, 2u); }},
    };

    // Each case gets a reset clock and a new round, so neither counts nor throttling carry over
    // from the case before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *clock = ManualClock{};
        start();
        // Needed for the cases that expect the map to be gone afterwards: without an entry they
        // would pass even if nothing was dropped. It is done before the comparison copy is taken.
        activity::waiting_for_editor(held);
        const Snapshot before = snap();

        // On a thread that never had a recorder the report is dropped.
        clear();
        // The report is the same, but the slot belongs to each thread, so this one finds no
        // recorder. Joining at once makes the two checks below reliable.
        std::thread([&] { c.report(); }).join();
        EXPECT_FALSE(written());
        EXPECT_EQ(snap(), before);

        // Within a second of the last write.
        clear();
        // The clock has not moved since start wrote the file, so only a report that ignores the
        // throttle can bring the file back.
        c.report();
        EXPECT_EQ(written(), c.write == Write::Now);

        // A second later.
        clock->advance(1s);
        // A full second has passed since start. For a Now case the last write was the report just
        // above, equally one second ago.
        clear();
        c.report();
        EXPECT_EQ(written(), c.write != Write::None);

        inspect(c.check);
        // Drops the slot's hold on this round's recorder before the next case starts its own.
        activity::CURRENT.reset();
    }
}

TEST_F(ActivityTest, PhaseWritesOnlyOnChangeAndClearsProgress) {
    start();
    clear();
    activity::phase("check");
    EXPECT_FALSE(written());  // the current phase: no change, no write

    // Leaves phase "download" with 2 of 5 files, so the repeated phase below has progress that it
    // could lose.
    activity::progress("download", 2, 5);
    clear();
    activity::phase("download");
    EXPECT_FALSE(written());
    EXPECT_EQ(snap().expected_files, 5u);  // the same phase keeps the progress

    // A real change is written although the clock has not moved, and it drops the counts, since
    // they belonged to the phase that ended.
    activity::phase("publish");
    EXPECT_TRUE(written());
    Snapshot s = from_file();
    EXPECT_EQ(s.phase, "publish");
    EXPECT_FALSE(s.completed_files.has_value());
    EXPECT_FALSE(s.expected_files.has_value());
}

TEST_F(ActivityTest, ProgressWriteRules) {
    start();
    clear();
    // An expected count of 0 leaves even the phase alone, so an empty pass does not show up as a
    // download.
    activity::progress("download", 0, 0);  // nothing to do
    EXPECT_FALSE(written());
    EXPECT_EQ(snap().phase, "check");

    activity::progress("download", 0, 10);  // new phase: at once
    EXPECT_TRUE(written());
    EXPECT_EQ(snap().completed_files, 0u);
    EXPECT_EQ(snap().expected_files, 10u);

    clear();
    // Memory is updated although no write follows; the file lags behind until a later report is
    // written.
    activity::progress("download", 3, 10);  // same pass, within a second
    EXPECT_FALSE(written());
    EXPECT_EQ(snap().completed_files, 3u);

    activity::progress("download", 3, 12);  // expected count changed: at once
    EXPECT_TRUE(written());

    clear();
    // Reaching the expected count skips the throttle each time it is reported, so the finished
    // state is not held back.
    activity::progress("download", 12, 12);  // complete: at once, also twice in a second
    EXPECT_TRUE(written());
    clear();
    activity::progress("download", 12, 12);
    EXPECT_TRUE(written());

    clock->advance(1s);
    clear();
    activity::progress("download", 4, 12);
    EXPECT_TRUE(written());  // throttled write after a second
}

// While the main thread uploads, a receiving thread shares the recorder. With the receive flag
// set, its phase and progress calls are ignored, so the display stays at upload 1 of 4, but its
// counters still add up.
TEST_F(ActivityTest, ParallelReceiveThreadLeavesPhaseButCounts) {
    start();
    activity::progress("upload", 1, 4);
    // The handle is taken on the thread that owns the round and moved to the worker, whose own
    // slot starts empty.
    activity::NameActivity handle = activity::NameActivity::current();
    std::thread worker([&, handle = std::move(handle)] {
        // Installing the recorder is what makes the free functions below count. The handle reaches
        // it on its own, without the slot.
        activity::CURRENT = handle.recorder();
        activity::PARALLEL_RECEIVE = true;
        activity::phase("download");
        activity::progress("download", 1, 2);
        activity::conflict();
        activity::reused_file();
        activity::incoming_received();
        handle.confirmed();
        activity::CURRENT.reset();
        activity::PARALLEL_RECEIVE = false;
    });
    worker.join();
    Snapshot s = snap();
    EXPECT_EQ(s.phase, "upload");
    EXPECT_EQ(s.completed_files, 1u);
    EXPECT_EQ(s.expected_files, 4u);
    EXPECT_EQ(s.conflicts, 1u);
    EXPECT_EQ(s.reused, 1u);
    EXPECT_EQ(s.incoming_during_upload, 1u);
    EXPECT_EQ(s.priority_commits, 1u);
}

TEST_F(ActivityTest, EmptyHandleAndBrokenRecorderDoNothing) {
    // A handle made without a recorder must accept both calls without effect; the test passes by
    // not crashing.
    activity::NameActivity none;
    none.confirmed();
    none.catalog_retry();

    start();
    // An exception inside a change may leave it half done. The recorder swallows it, returns false
    // and marks itself broken, so that no later report writes the doubtful state.
    EXPECT_FALSE(recorder->with([](Recorder&) { throw std::runtime_error("stopped mid-change"); }));
    EXPECT_TRUE(recorder->broken());
    // Past the throttle limit, so the missing write below can only come from the broken recorder
    // and not from waiting.
    clock->advance(2s);
    clear();
    activity::conflict();
    activity::moved_directory(1);
    activity::phase("upload");
    activity::NameActivity::current().confirmed();
    EXPECT_FALSE(written());
    EXPECT_FALSE(recorder->with([](Recorder&) {}));
}

TEST_F(ActivityTest, ReportFromInsideAChangeIsDroppedNotDeadlocked) {
    start();
    // The inner report comes while this thread already holds the recorder. It is dropped, so the
    // count stays 0; waiting for the lock here would hang the test.
    inspect([](Recorder&) { activity::conflict(); });
    EXPECT_EQ(snap().conflicts, 0u);
}

// Counters start just below the maximum and stop there instead of wrapping. MAX - 2 plus 10 files
// would otherwise come out as 7.
TEST_F(ActivityTest, CountersSaturate) {
    Snapshot s;
    s.conflicts = MAX;
    s.uploaded = MAX - 1;
    s.files_in_moved_directories = MAX - 2;
    start(s);
    activity::conflict();
    activity::moved_directory(10);
    StepReader body("0123456789", 10);
    activity::Body counted(body, Direction::Upload, false, std::nullopt);
    // Read in parts of 4, 4 and 2 bytes: the first already reaches the maximum and the following
    // ones must leave it there.
    drain(counted, 4);
    Snapshot after = snap();
    EXPECT_EQ(after.conflicts, MAX);
    EXPECT_EQ(after.uploaded, MAX);
    EXPECT_EQ(after.files_in_moved_directories, MAX);
    EXPECT_EQ(after.moved_directories, 1u);
}

// ---- throttling and rates ----

TEST_F(ActivityTest, ThrottledWritesAtMostOncePerSecond) {
    start();
    clear();
    activity::read_retry();
    // Together with the step of 1 ms below this marks the limit: at 999 ms there is still no
    // write, at exactly 1000 ms there is one, and it carries all three retries.
    clock->advance(999ms);
    activity::read_retry();
    EXPECT_FALSE(written());
    clock->advance(1ms);
    activity::read_retry();
    EXPECT_TRUE(written());
    EXPECT_EQ(from_file().retried_reads, 3u);

    // A write that fails still counts as the last write.
    clock->advance(5s);
    // Removing the directory makes the next write fail while the change itself remains in memory.
    fs::remove_all(activity_dir);
    activity::phase("upload");
    fs::create_directories(activity_dir);
    // Half a second after the failed try. If failures did not count as writes, more than five
    // seconds would have passed and this report would write.
    clock->advance(500ms);
    activity::read_retry();
    EXPECT_FALSE(written());
}

// A rate is the bytes added since the last sample divided by the time since then, and a new sample
// is taken only after a quarter of a second.
TEST_F(ActivityTest, RatesSampledOverAQuarterSecondAndClamped) {
    start();
    activity::phase("upload");
    // Changes the totals directly, past the reporting functions, so no write or sample happens
    // until flush.
    auto add = [&](std::uint64_t up, std::uint64_t down) {
        inspect([&](Recorder& r) {
            r.snapshot().uploaded += up;
            r.snapshot().downloaded += down;
        });
    };
    auto flush = [&] { inspect([](Recorder& r) { r.flush(); }); };

    // 3 bytes in 2 s is 1.5 and is rounded up to 2; 1000 bytes in 2 s is 500.
    add(3, 1000);
    clock->advance(2s);
    flush();
    EXPECT_EQ(snap().upload_per_s, 2u);  // 1.5 rounds away from zero
    EXPECT_EQ(snap().download_per_s, 500u);

    add(1000, 1000);
    clock->advance(200ms);
    flush();  // within 0.25 s of the sample: the rates stay
    EXPECT_EQ(snap().upload_per_s, 2u);
    EXPECT_EQ(snap().download_per_s, 500u);

    // 200 ms and 50 ms make the quarter second. The flush in between moved no sample, so 1000
    // bytes over 0.25 s give 4000.
    clock->advance(50ms);  // 0.25 s since the sample: both additions count
    flush();
    EXPECT_EQ(snap().upload_per_s, 4000u);
    EXPECT_EQ(snap().download_per_s, 4000u);

    // Far beyond 2^64 bytes per second: held at the maximum instead of an undefined conversion.
    add(MAX - snap().uploaded, 0);
    clock->advance(250ms);
    flush();
    EXPECT_EQ(snap().upload_per_s, MAX);
    EXPECT_EQ(snap().download_per_s, 0u);

    // Leaving the transfer phase writes zero rates at once. The clock stands 2.5 s after the
    // start, and the sample time keeps the whole seconds, 2.
    activity::phase("publish");
    EXPECT_EQ(from_file().upload_per_s, 0u);
    EXPECT_EQ(from_file().download_per_s, 0u);
    EXPECT_EQ(from_file().sampled_at, WALL_START + 2);
}

// ---- counted bodies ----

TEST_F(ActivityTest, FramedBodyCountsOnlyFrameContentAcrossSplitReads) {
    // Four frames with 305 content bytes and 16 header bytes, 321 in all. The empty frame and the
    // long one show that lengths of zero and contents spread over many reads are followed.
    const std::string stream = frame("abc") + frame("") + frame("xy") + frame(std::string(300, 'z'));
    const std::uint64_t content = 3 + 0 + 2 + 300;
    start();
    // Steps 1 to 12 cut the headers at each possible place; from 12 on the step grows by 37 up to
    // 308. Steps above 64 are still limited to the 64-byte buffer of drain.
    for (std::size_t step = 1; step <= stream.size(); step += (step < 12 ? 1 : 37)) {
        SCOPED_TRACE(step);
        // The recorder is shared by all steps, so each pass is measured as a difference.
        std::uint64_t before = snap().downloaded;
        activity::Body body(std::make_unique<StepReader>(stream, step), Direction::Download, true, std::nullopt);
        drain(body, 64);
        EXPECT_EQ(snap().downloaded - before, content);
        EXPECT_EQ(snap().uploaded, 0u);
    }

    // A header split 2 + 2 across reads, then only a zero-length frame: nothing counted.
    std::uint64_t before = snap().downloaded;
    activity::Body split(std::make_unique<StepReader>(frame("") + frame(""), 2), Direction::Download, true,
                         std::nullopt);
    drain(split, 64);
    EXPECT_EQ(snap().downloaded, before);
}

TEST_F(ActivityTest, UploadBodyEndWritesAtOnceWhenTheTotalMoved) {
    start();
    activity::phase("upload");
    clear();
    StepReader inner("0123456789", 100);
    // The last argument is the number of bytes the body is expected to give. It lets the counter
    // recognise the end on the read that delivers the last byte, without a further read returning
    // 0.
    activity::Body body(inner, Direction::Upload, false, 10);
    std::vector<char> buf(4);
    ASSERT_EQ(body.read(buf).value(), 4u);
    ASSERT_EQ(body.read(buf).value(), 4u);
    EXPECT_FALSE(written());  // throttled while the body is under way
    // 10 minus two reads of 4.
    EXPECT_EQ(body.remaining(), 2u);
    ASSERT_EQ(body.read(buf).value(), 2u);
    EXPECT_TRUE(written());  // the remaining count is used up
    EXPECT_FALSE(body.remaining().has_value());
    EXPECT_EQ(from_file().uploaded, 10u);

    // Once a rate sample has taken in those bytes, a framed batch whose only frame is empty moves
    // nothing: no write at its end.
    clock->advance(300ms);
    // After 300 ms this flush takes a new sample, so its baseline becomes 10, equal to the total.
    // The end of the next body compares against that.
    inspect([](Recorder& r) { r.flush(); });
    inspect([](Recorder& r) { EXPECT_EQ(r.baseline_uploaded(), 10u); });
    clear();
    StepReader empty(frame(""), 100);
    // The 4 bytes are the header of the empty frame. They use up the expected length but add
    // nothing to the uploaded total, so the end is reached without a write.
    activity::Body batch(empty, Direction::Upload, true, 4);
    drain(batch, 16);
    EXPECT_FALSE(batch.remaining().has_value());
    EXPECT_FALSE(written());
}

// The wrapper hands errors through with kind and message intact, and it decides when it is built
// whether it counts at all.
TEST_F(ActivityTest, BodyErrorsPassUnchangedAndCountingIsFixedAtConstruction) {
    start();
    FailingReader failing;
    activity::Body body(failing, Direction::Download, false, std::nullopt);
    auto r = body.read(std::span<char>());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::ConnectionReset);
    EXPECT_EQ(r.error().message(), "connection reset by peer");

    // The slot is empty while the second body is built and is filled again before it is read. The
    // total stays 0, so the body does not look at the slot on reading.
    activity::CURRENT.reset();
    StepReader inner("abcdef", 100);
    activity::Body uncounted(inner, Direction::Download, false, std::nullopt);
    EXPECT_FALSE(uncounted.counting());
    activity::CURRENT = recorder;
    drain(uncounted, 8);
    EXPECT_EQ(snap().downloaded, 0u);
}

// ---- web queue ----

TEST(ActivityWebQueue, HeaderValues) {
    // A header of state, slash and number together with the queue it should give; the 9 is the
    // time passed to the parser below and comes back as the third member.
    struct Case {
        std::optional<std::string_view> header;
        std::optional<WebQueue> want;
    };
    // One plus sign is allowed, but no second one, no minus and no trailing text. The state must
    // match in lower case and agree with the count: pending with 0 jobs and idle with 2 are
    // refused. The largest 64-bit number passes, and one more does not.
    const Case cases[] = {
        {"pending/3", WebQueue{"pending", 3, 9}},
        {"waiting/1", WebQueue{"waiting", 1, 9}},
        {"checking/0", WebQueue{"checking", 0, 9}},
        {"idle/0", WebQueue{"idle", 0, 9}},
        {"pending/+3", WebQueue{"pending", 3, 9}},
        {"pending/18446744073709551615", WebQueue{"pending", MAX, 9}},
        {"pending/0", std::nullopt},
        {"idle/2", std::nullopt},
        {"pending/-1", std::nullopt},
        {"pending/", std::nullopt},
        {"pending/+", std::nullopt},
        {"pending/++3", std::nullopt},
        {"pending/3 ", std::nullopt},
        {"pending/3/4", std::nullopt},
        {"pending/18446744073709551616", std::nullopt},
        {"busy/1", std::nullopt},
        {"Pending/1", std::nullopt},
        {"pending3", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? std::string(*c.header) : "<missing>");
        EXPECT_EQ(activity::parse_web_queue(c.header, 9), c.want);
    }
}

// An unreadable header and a missing one both clear the stored queue, so the snapshot does not go
// on showing a state that the last answer no longer confirmed.
TEST_F(ActivityTest, AbsentWebQueueClearsTheStoredOne) {
    start();
    activity::observe_web_queue("waiting/2");
    EXPECT_EQ(snap().web_queue, (WebQueue{"waiting", 2, WALL_START}));
    activity::observe_web_queue("busy/1");
    EXPECT_FALSE(snap().web_queue.has_value());
    activity::observe_web_queue("idle/0");
    activity::observe_web_queue(std::nullopt);
    EXPECT_FALSE(snap().web_queue.has_value());
}

// ---- finish ----

TEST_F(ActivityTest, FinishOnSuccessWritesHeldListAndLastSuccess) {
    start();
    activity::pending_editors_begin();
    // Paths are the keys, so the third report below replaces this one and two files remain.
    activity::waiting_for_editor(HeldFileWatch{"a-b", 2, -5, std::nullopt});
    activity::waiting_for_editor(HeldFileWatch{"a/b", 1, 7, 8});
    activity::waiting_for_editor(HeldFileWatch{"a-b", 3, 9, 10});  // replaces the older record
    // Adds to the totals within the round; finish then stores what this round moved as
    // last_uploaded and last_downloaded.
    inspect([](Recorder& r) {
        r.snapshot().uploaded += 40;
        r.snapshot().downloaded += 60;
    });
    // 1.23 s: the duration keeps whole milliseconds, 1234, and the success time keeps whole
    // seconds, 1.
    clock->advance(1234567890ns);
    finish(true);

    Snapshot s = from_file();
    EXPECT_EQ(s.successes, 1u);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(s.phase, "done");
    EXPECT_EQ(s.last_success, WALL_START + 1);
    EXPECT_EQ(s.last_duration_ms, 1234u);
    EXPECT_EQ(s.last_uploaded, 40u);
    EXPECT_EQ(s.last_downloaded, 60u);
    EXPECT_EQ(s.pending_editors, 2u);
    EXPECT_EQ(s.upload_per_s, 0u);
    EXPECT_EQ(testing::TempDir::read(last_success_path), "1700000001");
    // "a/b" comes before "a-b" because paths are ordered part by part, and "a" is less than "a-b".
    // Plain byte order would give the reverse, since '-' sorts before '/'.
    EXPECT_EQ(testing::TempDir::read(open_edits_path),
              R"([{"path":"a/b","size":1,"modified_ns":7,"changed_ns":8},)"
              R"({"path":"a-b","size":3,"modified_ns":9,"changed_ns":10}])");

    // A later successful round that never started a map leaves the list and the count alone.
    start(from_file());
    finish(true);
    EXPECT_EQ(from_file().pending_editors, 2u);
    EXPECT_TRUE(fs::exists(open_edits_path));
    EXPECT_EQ(from_file().attempts, 2u);
    EXPECT_EQ(from_file().successes, 2u);

    // One with an empty map removes the list and counts 0.
    start(from_file());
    // Starts a map and adds nothing, which states that no file is held any more.
    activity::pending_editors_begin();
    finish(true);
    EXPECT_EQ(from_file().pending_editors, 0u);
    EXPECT_FALSE(fs::exists(open_edits_path));
}

// A failed round records the phase it failed in and its time, but touches neither the held list
// nor the last-success file. A pause is no failure even though finish is told false.
TEST_F(ActivityTest, FinishOnFailureAndPause) {
    start();
    activity::pending_editors_begin();
    activity::waiting_for_editor(HeldFileWatch{"/x", 1, 1, 1});
    // Sets the phase to "upload", which finish moves into failure_phase before it writes "failed".
    activity::progress("upload", 1, 3);
    clock->advance(2s);
    finish(false);
    Snapshot s = from_file();
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.failure_phase, "upload");
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.successes, 0u);
    EXPECT_EQ(s.last_failure, WALL_START + 2);
    EXPECT_EQ(s.last_duration_ms, 2000u);
    EXPECT_EQ(s.last_uploaded, 0u);
    EXPECT_FALSE(s.last_success.has_value());
    EXPECT_FALSE(s.pending_editors.has_value());  // a failed round leaves the held files alone
    EXPECT_FALSE(fs::exists(open_edits_path));
    EXPECT_FALSE(fs::exists(last_success_path));

    start(s);
    // With this phase at the end, the failure count, phase and time of the earlier round stay;
    // only the duration is new, 3000 ms.
    activity::phase("paused");
    clock->advance(3s);
    finish(false);
    s = from_file();
    EXPECT_EQ(s.attempts, 2u);
    EXPECT_EQ(s.phase, "paused");
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.failure_phase, "upload");
    EXPECT_EQ(s.last_failure, WALL_START + 2);
    EXPECT_EQ(s.last_duration_ms, 3000u);
    // The paused round leaves 2 attempts against 1 failure and no success, so the counts need not
    // add up to the attempts.
    EXPECT_GE(s.attempts, s.successes + s.failures);
}

TEST_F(ActivityTest, UnencodableHeldPathKeepsListAndCountInStep) {
    // An earlier round left a list behind.
    start();
    activity::waiting_for_editor(HeldFileWatch{"/old", 1, 1, 1});
    finish(true);
    ASSERT_TRUE(fs::exists(open_edits_path));

    start(from_file());
    // The byte 0xFF cannot occur in UTF-8, so this path cannot be written as JSON text. It is left
    // out, and the count of 1 covers only the entry that was written.
    activity::waiting_for_editor(HeldFileWatch{"/x/\xff.txt", 1, 1, 1});
    activity::waiting_for_editor(HeldFileWatch{"/x/ok.txt", 2, 3, std::nullopt});
    finish(true);
    EXPECT_EQ(testing::TempDir::read(open_edits_path),
              R"([{"path":"/x/ok.txt","size":2,"modified_ns":3,"changed_ns":null}])");
    EXPECT_EQ(from_file().pending_editors, 1u);

    start(from_file());
    // 0xC3 opens a two-byte character and '(' cannot complete it. With no entry left to write, the
    // old list is removed and the count is 0, the same result as for an empty map.
    activity::waiting_for_editor(HeldFileWatch{"/x/\xc3(", 1, 1, 1});
    finish(true);
    EXPECT_FALSE(fs::exists(open_edits_path));  // no stale list for the app to watch
    EXPECT_EQ(from_file().pending_editors, 0u);
}

// ---- files ----

TEST_F(ActivityTest, WriteReplacesAtomicallyAndCleansUp) {
    fs::path target = activity_dir / "t.json";
    ASSERT_TRUE(activity::write(target, "one").has_value());
    // The second call shows that an existing target is replaced and is no obstacle.
    ASSERT_TRUE(activity::write(target, "two").has_value());
    EXPECT_EQ(testing::TempDir::read(target), "two");

    {
        // A failed replace leaves the previous complete file and no temporary file.
        platform::seam::Scope scope;
        // Makes the next rename fail with EIO, after the new text has been written aside. The
        // scope is closed before the other writes below.
        platform::seam::fail_next(platform::Call::Rename, EIO);
        auto failed = activity::write(target, "three");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().raw_os_error(), EIO);
        EXPECT_EQ(testing::TempDir::read(target), "two");
    }

    // A bare file name has no directory part in which a temporary file could be placed, so it is
    // refused as invalid input, with no message.
    auto no_parent = activity::write("t.json", "x");
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(no_parent.error().message(), "");

    // A missing parent directory is an error; write does not create it.
    EXPECT_FALSE(activity::write(activity_dir / "missing" / "t.json", "x").has_value());

    // A directory in the way makes the rename fail: the temporary file goes away.
    fs::create_directories(activity_dir / "d" / "inner");
    EXPECT_FALSE(activity::write(activity_dir / "d", "x").has_value());

    // Sorted, because directory order is unspecified. Just the target and the blocking directory
    // may remain after all the failed writes.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(activity_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d", "t.json"}));
}

// 4096 bytes are still read and 4097 are refused. An empty file gives an empty text, which is a
// result and differs from the nothing returned for a missing file.
TEST_F(ActivityTest, SmallFileLimit) {
    auto exact = dir.write("exact", std::string(4096, 'a'));
    auto over = dir.write("over", std::string(4097, 'a'));
    auto empty = dir.write("empty", "");
    EXPECT_EQ(activity::small_file(exact).value_or("").size(), 4096u);
    EXPECT_FALSE(activity::small_file(over).has_value());
    EXPECT_EQ(activity::small_file(empty), std::string());
    EXPECT_FALSE(activity::small_file(dir / "missing").has_value());
}

// Blanks and line ends around the number are ignored and a single plus is taken; signs below zero,
// fractions, inner blanks and values beyond 64 bits give nothing.
TEST(ActivityLastSuccess, Parse) {
    EXPECT_EQ(activity::parse_last_success("1700000000"), 1700000000u);
    EXPECT_EQ(activity::parse_last_success(" \n+1700000000\r\n"), 1700000000u);
    EXPECT_EQ(activity::parse_last_success("18446744073709551615"), MAX);
    for (const char* bad : {"", "  ", "-1", "+", "++1", "12a", "1 2", "abc", "18446744073709551616", "1.5"})
        EXPECT_FALSE(activity::parse_last_success(bad).has_value()) << bad;
}

// ---- held-file record ----

TEST_F(ActivityTest, HeldFileWatchObserve) {
    fs::path file = dir.write("held.txt", "hello");
    // The seconds are rounded down and the nanoseconds count upwards: -10 s plus 0.5 s is -9.5 s,
    // hence -9500000000 below. UTIME_OMIT leaves the access time as it is.
    timespec times[2] = {{0, UTIME_OMIT}, {-10, 500000000}};  // 9.5 s before 1970
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto held = HeldFileWatch::observe(file);
    ASSERT_TRUE(held.has_value()) << held.error().debug();
    EXPECT_EQ(held->path, file.string());
    EXPECT_EQ(held->size, 5u);
    EXPECT_EQ(held->modified_ns, -9500000000);
    ASSERT_TRUE(held->changed_ns.has_value());
    // The system sets the change time itself and utimensat cannot choose it, so only its sign is
    // checked here.
    EXPECT_GT(*held->changed_ns, 0);

    // A final link is not followed.
    fs::path link = dir.path() / "link";
    fs::create_symlink("held.txt", link);
    auto linked = HeldFileWatch::observe(link);
    ASSERT_TRUE(linked.has_value());
    // The size of a link is the length of its target text, 8 for "held.txt", while the file behind
    // it has 5 bytes; so the link itself was examined.
    EXPECT_EQ(linked->size, std::string("held.txt").size());

    auto missing = HeldFileWatch::observe(dir / "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace vesk
