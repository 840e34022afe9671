// The file-operations worker beside a large upload, end to end: a real temporary folder, a real
// "anchor.db" and the loopback test service, driven through the round entry. The service holds the
// first chunk batch of a 64 MiB upload (a delay fault), so that the worker runs while the upload is
// under way; the test acts once that batch has reached the service, and lets it go once the
// worker has done what the test looks for.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity.h"
#include "anchor.h"
#include "commands.h"
#include "commands/reconcile.h"
#include "drift.h"
#include "support/moved_clock.h"
#include "transfer_fixture.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* BATCH = "/api/vesk/v1/drifts/batch";
constexpr const char* SESSION = "0123456789ab-cdef-0123";
constexpr std::size_t BIG = 64u << 20;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// Bytes this process has read through read calls so far (file bodies, state files, sockets).
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

class WorkerRoundTest : public ServiceTest {
protected:
    SyncOptions options(const std::string& server) const {
        return SyncOptions{{"server", server},
                           {"user", service_->user()},
                           {"channel", "personal"},
                           {"local", local_.path().string()},
                           {"state-dir", state_.path().string()},
                           {"mobile-selected-folder", ""},
                           {"activity-session", SESSION}};
    }

    Status round(const std::string& server) {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        return commands::sync_selected_mobile_folder(options(server), service().password(), cancel,
                                                     round_reconcile_on(clock_));
    }
    Status round() { return round(service_->base_url()); }

    // A round that must succeed; gives the bytes it read.
    std::uint64_t measured_round() {
        const std::uint64_t was = bytes_read();
        Status done = round();
        const std::uint64_t read = bytes_read() - was;
        EXPECT_TRUE(done) << done.error().debug();
        return read;
    }

    // "large.bin" of `body` is listed as "docs/large.bin" only, with its content.
    void expect_moved(const std::string& body) {
        auto entries = server_entries();
        EXPECT_FALSE(entries.contains("large.bin"));
        ASSERT_TRUE(entries.contains("docs/large.bin"));
        auto weave = service_->control_get("weave?id=" + entries["docs/large.bin"]["weave_digest"].get<std::string>());
        ASSERT_TRUE(weave);
        EXPECT_EQ((*weave)["weave"]["whole"], drift::digest(body));
    }

    std::uint64_t round_after_a_move(const std::string& body, bool settle);

    // A synced folder: a few small files and a folder of them, agreed with the server.
    void synced_start() {
        local_.write("keep.txt", "kept\n");
        local_.write("docs/a.txt", "alpha\n");
        local_.write("docs/b.txt", "bravo\n");
        local_.write("docs/deep/c.txt", "charlie\n");
        auto done = round();
        ASSERT_TRUE(done) << done.error().debug();
        ASSERT_TRUE(service_->clear_log());
    }

    // The big local change and the held first batch.
    void big_change() {
        big_ = random_bytes(BIG, 7);
        local_.write("big.bin", big_);
        fault({{"method", "PUT"}, {"path", BATCH}, {"action", "delay"}, {"seconds", 60}, {"times", 1}});
    }

    // Waits (bounded, within the batch's hold) until `done` holds, then lets the held batch go.
    void release_when(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(10ms);
        release_faults();
    }

    // Listings the service has answered in full since the log entry `after` (a revision check
    // whose id moved, and a listing fetch, both count).
    std::size_t listings_sent_after(std::int64_t after) const {
        std::size_t n = 0;
        for (const auto& r : log("/api/vesk/v1/current", "GET"))
            if (r["seq"].get<std::int64_t>() > after && r["status"] == 200) ++n;
        return n;
    }
    // The number of the last request the service has logged.
    std::int64_t last_seq() const {
        auto reply = service_->control_get("log?method=NONE");
        EXPECT_TRUE(reply) << reply.error().debug();
        return reply ? (*reply)["last"].get<std::int64_t>() : 0;
    }

    // Waits (bounded) until the first chunk batch has reached the service, which holds it.
    void wait_for_first_batch() {
        for (int i = 0; i < 3000; ++i) {
            if (!log(BATCH, "PUT").empty()) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "no chunk batch reached the service";
    }

    std::map<std::string, nlohmann::json> server_entries() const {
        std::map<std::string, nlohmann::json> out;
        auto rev = service_->control_get("revision?channel=personal");
        if (!rev) return out;
        for (const auto& e : (*rev)["entries"]) out[e["path"].get<std::string>()] = e;
        return out;
    }

    activity::Snapshot snapshot() const {
        std::string text = TempDir::read(state_.path() / "activity-v1" / (std::string(SESSION) + ".json"));
        auto s = activity::Snapshot::decode(text);
        EXPECT_TRUE(s) << text;
        return s ? *s : activity::Snapshot{};
    }

    // Every chunk byte that went up in batches (frame contents, from the request bodies' sizes).
    std::uint64_t batch_bytes() const {
        std::uint64_t total = 0;
        for (const auto& r : log(BATCH, "PUT")) total += r["bodyBytes"].get<std::uint64_t>();
        return total;
    }

    std::vector<std::string> anchor_paths() const {
        auto store = anchor::Anchor::open(state_.path() / "anchor.db");
        std::vector<std::string> out;
        if (!store) return out;
        auto all = store->all();
        if (all)
            for (const auto& e : *all) out.push_back(e.path);
        return out;
    }

    TempDir local_;
    TempDir state_;
    // The clock of the rounds' passes and worker: moved ahead where a file's change time must settle.
    std::shared_ptr<MovedClock> clock_ = std::make_shared<MovedClock>();
    std::string big_;
};

TEST_F(WorkerRoundTest, FolderDeletedDuringTheUploadIsCommittedByTheWorker) {
    synced_start();
    big_change();
    auto running = std::async(std::launch::async, [this] { return round(); });
    wait_for_first_batch();
    fs::remove_all(local_ / "docs");
    release_when([&] { return snapshot().priority_commits > 0; });
    Status done = running.get();
    ASSERT_TRUE(done) << done.error().debug();

    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.priority_commits, 1u);
    EXPECT_GE(s.local_rechecks, 1u);
    // Every chunk went up once: the second attempt found them all on the server.
    EXPECT_LT(batch_bytes(), BIG + BIG / 1000);
    EXPECT_GE(batch_bytes(), BIG);

    auto entries = server_entries();
    EXPECT_TRUE(entries.contains("big.bin"));
    EXPECT_TRUE(entries.contains("keep.txt"));
    for (const auto& [path, e] : entries) EXPECT_FALSE(path.starts_with("docs")) << path;
    EXPECT_EQ(anchor_paths(), (std::vector<std::string>{"big.bin", "keep.txt"}));
}

TEST_F(WorkerRoundTest, SmallRemoteAdditionIsReceivedDuringTheUpload) {
    synced_start();
    big_change();
    auto running = std::async(std::launch::async, [this] { return round(); });
    wait_for_first_batch();
    auto added = service_->control("files", {{"channel", "personal"},
                                             {"files", {{{"path", "docs/remote.txt"}, {"text", "from the other device\n"}}}}});
    ASSERT_TRUE(added) << added.error().debug();
    release_when([&] { return snapshot().incoming_during_upload > 0; });
    Status done = running.get();
    ASSERT_TRUE(done) << done.error().debug();

    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.incoming_during_upload, 1u);
    EXPECT_GE(s.local_rechecks, 1u);
    EXPECT_EQ(TempDir::read(local_ / "docs/remote.txt"), "from the other device\n");
    auto entries = server_entries();
    EXPECT_TRUE(entries.contains("big.bin"));
    EXPECT_TRUE(entries.contains("docs/remote.txt"));
    EXPECT_TRUE(entries.contains("docs/a.txt"));
}

TEST_F(WorkerRoundTest, LargeRemoteChangeIsLeftToTheNextAttempt) {
    synced_start();
    big_change();
    std::string remote = random_bytes(9u << 20, 11);
    for (auto& c : remote) c = "0123456789abcdef"[static_cast<unsigned char>(c) & 15];  // JSON text
    auto running = std::async(std::launch::async, [this] { return round(); });
    wait_for_first_batch();
    const std::int64_t seeded_after = last_seq();
    auto added = service_->control(
        "files", {{"channel", "personal"},
                  {"files", {{{"path", "remote.bin"}, {"text", remote}}}}});
    ASSERT_TRUE(added) << added.error().debug();
    // Once the worker has fetched the changed listing it turns the change down (on its own or as
    // the upload ends), whatever the timing.
    release_when([&] { return listings_sent_after(seeded_after) >= 2; });
    Status done = running.get();
    ASSERT_TRUE(done) << done.error().debug();

    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.incoming_during_upload, 0u);
    EXPECT_GE(s.local_rechecks, 1u);
    EXPECT_EQ(TempDir::read(local_ / "remote.bin"), remote);
    auto entries = server_entries();
    EXPECT_TRUE(entries.contains("big.bin"));
    EXPECT_TRUE(entries.contains("remote.bin"));
}

// A substantial upload whose chunks the server already holds (as after a round killed during its
// upload), with several local operations that the worker publishes one commit at a time: each
// worker commit is slow and the upload is over quickly, so a worker publishes one operation in an
// attempt. The worker asks for one repeat; the next attempt publishes the rest with its own commit.
TEST_F(WorkerRoundTest, OperationsLeftForTheWorkerTakeOneRepeatOfTheRound) {
    synced_start();
    for (const char* tree : {"t1", "t2", "t3"}) local_.write(fmt::format("{}/x.txt", tree), tree);
    for (int i = 0; i < 60; ++i) local_.write(fmt::format("many/f{:02}.txt", i), fmt::format("file {}\n", i));
    ASSERT_TRUE(round());
    TempDir aside;
    fs::rename(local_ / "many", aside / "many");
    ASSERT_TRUE(round());
    fs::rename(aside / "many", local_ / "many");
    for (const char* tree : {"t1", "t2", "t3"}) fs::remove_all(local_ / tree);
    ASSERT_TRUE(service_->clear_log());
    const activity::Snapshot before = snapshot();
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/current/attempts"}, {"action", "delay"}, {"seconds", 1.5},
           {"times", -1}});
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/sound"}, {"action", "delay"}, {"seconds", 0.7}, {"times", -1}});

    Status done = round();
    ASSERT_TRUE(done) << done.error().debug();
    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.priority_commits - before.priority_commits, 1u);
    EXPECT_EQ(s.local_rechecks - before.local_rechecks, 1u);
    // No chunk had to go up again.
    EXPECT_TRUE(log(BATCH, "PUT").empty());
    auto entries = server_entries();
    EXPECT_TRUE(entries.contains("many/f59.txt"));
    for (const auto& [path, e] : entries) EXPECT_FALSE(path.starts_with("t")) << path;
}

constexpr std::size_t MOVED = 8u << 20;
constexpr std::size_t HELD = 2u << 20;

// A synced file of `body` moved into "docs", and another new file whose upload the service holds,
// so that the worker publishes the move while the upload is under way and the round then looks at
// everything again. `settle` waits for the move's change time to settle first. Gives the bytes
// the round read.

std::uint64_t WorkerRoundTest::round_after_a_move(const std::string& body, bool settle) {
    synced_start();
    local_.write("large.bin", body);
    EXPECT_TRUE(round());
    fs::rename(local_ / "large.bin", local_ / "docs/large.bin");
    local_.write("held.bin", random_bytes(HELD, 6));
    if (settle) clock_->advance(1100ms);
    fault({{"method", "PUT"}, {"path", BATCH}, {"action", "delay"}, {"seconds", 3}, {"times", 1}});
    return measured_round();
}

TEST_F(WorkerRoundTest, MovedFileIsReadByTheWorkerAndTheUploadScanTogether) {
    const std::size_t moved = MOVED, held = HELD;
    const std::string body = random_bytes(moved, 5);
    const std::uint64_t read = round_after_a_move(body, false);
    if (HasFailure()) return;

    EXPECT_EQ(snapshot().priority_commits, 1u);
    expect_moved(body);
    // The moved file, young all along: one reading for the worker's search and the upload scan,
    // one more right before the worker's commit, one by the next attempt's download pass. The held
    // file: its scan in each attempt. Everything else is small.
    EXPECT_LE(read, 3 * moved + 2 * held + (1u << 20));
}

TEST_F(WorkerRoundTest, SettledMovedFileIsReadOnceInTheWholeRound) {
    const std::size_t moved = MOVED, held = HELD;
    // A move made a while before the round: the worker's reading vouches for the file at its
    // commit, and the receipt it stores spares the next attempt's download pass a reading.
    const std::uint64_t read = round_after_a_move(random_bytes(moved, 5), true);
    if (HasFailure()) return;

    EXPECT_EQ(snapshot().priority_commits, 1u);
    auto store = anchor::Anchor::open(state_.path() / "anchor.db");
    ASSERT_TRUE(store);
    auto row = store->get("docs/large.bin");
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->verified_file);
    EXPECT_LE(read, moved + 2 * held + (1u << 20));
}

// A move that the worker has proven only as the upload sends its last batch (the service holds the
// worker's weaves): the upload's own commit carries it, so the round needs no second attempt and
// the moved file, young all along, is read by its scan and once more before the commit.
TEST_F(WorkerRoundTest, MoveProvenAsTheUploadEndsIsLeftToTheUploadsCommit) {
    const std::string body = random_bytes(MOVED, 5);
    synced_start();
    local_.write("large.bin", body);
    ASSERT_TRUE(round());
    ASSERT_TRUE(service_->clear_log());
    fs::rename(local_ / "large.bin", local_ / "docs/large.bin");
    // The first question about the chunks holds the scan, so that the worker waits for its reading;
    // the worker's weaves are held until the upload has ended.
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/sound"}, {"action", "delay"}, {"seconds", 0.3}, {"times", 1}});
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/weaves/batch"}, {"action", "delay"}, {"seconds", 2},
           {"times", 1}});
    const activity::Snapshot before = snapshot();
    const std::uint64_t read = measured_round();
    if (HasFailure()) return;

    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.priority_commits - before.priority_commits, 0u);
    EXPECT_EQ(s.local_rechecks - before.local_rechecks, 0u);
    EXPECT_LE(read, 2 * MOVED + (1u << 20)) << read;
    EXPECT_TRUE(log(BATCH, "PUT").empty());
    expect_moved(body);
}

// A first upload of many settled small files in new folders of a synced tree: the worker
// publishes the new folders while the upload asks the service about the chunks, so the round runs
// its reconcile again. That attempt takes every file's weave from the round's scans: each body is
// read once in the whole round.
TEST_F(WorkerRoundTest, SettledNewFilesAreReadOnceAcrossTheWorkersRepeat) {
    synced_start();
    constexpr int FILES = 96;
    constexpr std::size_t SIZE = 48u << 10;
    for (int i = 0; i < FILES; ++i)
        local_.write(fmt::format("new/d{}/f{:02}.bin", i / 32, i), random_bytes(SIZE, 100 + i));
    std::this_thread::sleep_for(1100ms);
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/sound"}, {"action", "delay"}, {"seconds", 3}, {"times", 1}});
    const activity::Snapshot before = snapshot();
    const std::uint64_t read = measured_round();
    if (HasFailure()) return;

    activity::Snapshot s = snapshot();
    ASSERT_EQ(s.priority_commits - before.priority_commits, 1u);
    ASSERT_GE(s.local_rechecks - before.local_rechecks, 1u);
    EXPECT_EQ(s.reused_upload_scan_bytes - before.reused_upload_scan_bytes, FILES * SIZE);
    EXPECT_LE(read, FILES * SIZE + (1u << 20));
    EXPECT_TRUE(server_entries().contains("new/d2/f95.bin"));
}

TEST_F(WorkerRoundTest, SettledNewFilesAreReadOnceWhenTheCommitIsRefusedAsStale) {
    // The attempt gets as far as its commit, whose listing the service refuses as stale: the
    // attempt that follows takes every reading the first one made.
    synced_start();
    constexpr int FILES = 64;
    constexpr std::size_t SIZE = 8u << 10;
    for (int i = 0; i < FILES; ++i) local_.write(fmt::format("f{:02}.bin", i), random_bytes(SIZE, 300 + i));
    std::this_thread::sleep_for(1100ms);
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/current/attempts"}, {"action", "status"}, {"status", 409},
           {"body", {{"error", "stale_current"}}}, {"times", 1}});
    const activity::Snapshot before = snapshot();
    const std::uint64_t read = measured_round();
    if (HasFailure()) return;

    activity::Snapshot s = snapshot();
    ASSERT_EQ(log("/api/vesk/v1/current/attempts", "POST").size(), 2u);
    EXPECT_EQ(s.reused_upload_scan_bytes - before.reused_upload_scan_bytes, FILES * SIZE);
    EXPECT_LE(read, FILES * SIZE + (1u << 20));
    EXPECT_TRUE(server_entries().contains("f63.bin"));
}

TEST_F(WorkerRoundTest, NoWorkerForAServerNamedLocalhost) {
    synced_start();
    big_ = random_bytes(BIG, 3);
    local_.write("big.bin", big_);
    fault({{"method", "PUT"}, {"path", BATCH}, {"action", "delay"}, {"seconds", 3}, {"times", 1}});
    ::testing::internal::CaptureStderr();
    Status done = round(fmt::format("http://localhost:{}", service_->port()));
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_EQ(errors.find("等待重新核对"), std::string::npos) << errors;
    // A worker would have asked the web drive for change hints within its first second.
    EXPECT_TRUE(log("/api/dav/*", "OPTIONS").empty());
    EXPECT_TRUE(log("/api/dav/", "OPTIONS").empty());
    EXPECT_EQ(snapshot().local_rechecks, 0u);
    EXPECT_TRUE(server_entries().contains("big.bin"));
}

}  // namespace
}  // namespace vesk::testing
