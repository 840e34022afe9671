// The upload scan on a real temporary folder: weaves read from files, the round's cache of large
// reliably identified files with its bounds, files that change between the walk and the scan,
// the stop flags, the pre-commit re-check of the walked tree and the mapping of file errors.
#include "commands/upload_scan.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands.h"
#include "commands/local_names.h"
#include "commands/priority.h"
#include "commands/verified_files.h"
#include "commands/walk.h"
#include "drift.h"
#include "io.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "transfer_fixture.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using commands::UploadScans;
using commands::WalkEntry;

// The generator is seeded, so the same size and seed give the same body on each run. Each
// character takes the low byte of one 64-bit draw. Tests that rewrite a file pass another seed,
// which gives new bytes of the same length.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Each test gets its own folder, opened root and volume, plus one UploadScans whose clock is moved
// ahead. A test that builds another UploadScans starts with the default clock and must copy
// `scans_.now` if its freshly written files are to count as settled.
class UploadScanTest : public ::testing::Test {
protected:
    // A failed ASSERT here also skips the test body, so tests may dereference `root_` and
    // `volume_` without checking them.
    void SetUp() override {
        auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse(SyncOptions{{"local", dir_.path().string()}}));
        ASSERT_TRUE(opened) << opened.error().debug();
        root_.emplace(std::move(*opened));
        auto meta = platform::stat(dir_.path());
        ASSERT_TRUE(meta);
        // The device number comes from the test folder itself, so files written there lie on the
        // volume the scan is told about.
        volume_ = verified_files::Volume{meta->dev};
        // Change times written by the test are young; the cache's clock runs ahead so that they
        // count as settled.
        scans_.now = [] { return std::chrono::system_clock::now() + std::chrono::seconds(5); };
    }

    // The walked entry of one file, as the walk would give it.
    WalkEntry entry(const std::string& rel) {
        // The folder is walked anew on each call, so the entry holds the size and times of that
        // moment. Whether a test calls this before or after changing a file decides if the scan
        // sees a stale or a fresh entry.
        auto walked = commands::walk_folder(dir_.path(), ignore::Rules(), local_names::LocalNames());
        EXPECT_TRUE(walked);
        for (auto& w : *walked)
            if (w.path == rel) return w;
        // ADD_FAILURE does not end the test: the caller goes on with an empty entry, so the first
        // message is the one to look at.
        ADD_FAILURE() << "not walked: " << rel;
        return {};
    }

    // What the upload pass does with the scan of `path` when the attempt ends without a commit:
    // the reading of a small file of one chunk, which the scan leaves to it, is kept.
    static void end_attempt(UploadScans& scans, std::string_view path, const commands::Changed& changed) {
        // Packing consumes its argument, while the callers still compare `first->weave`
        // afterwards, so a copy is packed.
        commands::Changed copy = changed;
        const commands::PackedChanged packed = commands::PackedChanged::of(std::move(copy));
        if (UploadScans::one_chunk_reading(packed.version, packed.settled, packed.single))
            scans.keep_one_chunk_reading(path, *packed.version, packed.whole);
    }

    // Describes `bytes` as one single chunk: its digest and its length, with the other fields left
    // at their defaults.
    static drift::DriftRef ref(const std::string& bytes) {
        drift::DriftRef r;
        r.digest = drift::digest(bytes);
        r.bytes = bytes.size();
        return r;
    }

    TempDir dir_;
    // Optional because opening the root can fail; it is filled in SetUp and not before.
    std::optional<commands::SyncRoot> root_;
    std::optional<verified_files::Volume> volume_;
    UploadScans scans_;
};

TEST_F(UploadScanTest, EmptyFileGivesTheDigestOfNoBytes) {
    dir_.write("empty", "");
    auto c = scans_.scan(*root_, entry("empty"), volume_);
    ASSERT_TRUE(c) << c.error().debug();
    EXPECT_EQ(c->weave.path, "empty");
    EXPECT_EQ(c->weave.size, 0u);
    EXPECT_EQ(c->weave.whole, drift::digest(""));
    EXPECT_TRUE(c->weave.drifts.empty());
    // An empty body has a digest and a version but no chunk and no weave id. The file cache stays
    // empty too, although the clock makes the file count as settled.
    EXPECT_TRUE(c->weave_id.empty());
    ASSERT_TRUE(c->version);
    EXPECT_TRUE(scans_.files.empty());
}

TEST_F(UploadScanTest, WeaveCoversEveryByteInChunkOrder) {
    // 3 * 1048576 + 17 is 3145745 bytes. The odd tail of 17 keeps the length off any round chunk
    // boundary.
    std::string body = random_bytes(3 * 1048576 + 17, 1);
    dir_.write("big", body);
    auto c = scans_.scan(*root_, entry("big"), volume_);
    ASSERT_TRUE(c) << c.error().debug();
    EXPECT_EQ(c->weave.size, body.size());
    EXPECT_EQ(c->weave.whole, drift::digest(body));
    ASSERT_TRUE(c->weave.validate());
    // `at` is the offset where the next chunk must begin, the sum of the lengths before it. With
    // lengths 100 and 50 the second chunk is compared with bytes 100 to 149.
    std::size_t at = 0;
    for (const auto& d : c->weave.drifts) {
        EXPECT_EQ(d.digest, drift::digest(body.substr(at, d.bytes)));
        at += d.bytes;
    }
    // The loop alone would pass if the last chunk were missing, since each remaining digest would
    // still match; the final offset proves that nothing was left out.
    EXPECT_EQ(at, body.size());
}

TEST_F(UploadScanTest, ShortAndLongBodiesGiveTheChunkersWeaveAndHandEveryChunkToTheSink) {
    // Around the shortest chunk: a body up to it is one chunk, a longer one is cut by the chunker.
    for (std::size_t size : {std::size_t(1), std::size_t(4096), std::size_t(65535), std::size_t(65536),
                             std::size_t(65537), std::size_t(1048576 + 3)}) {
        // The size doubles as the seed, so each round overwrites the file with a different body.
        const std::string body = random_bytes(size, static_cast<unsigned>(size));
        dir_.write("f", body);
        std::vector<std::pair<drift::DriftRef, std::string>> sunk;
        // The sink receives the bytes as an rvalue and moves them into the list, so each chunk can
        // later be compared and joined without another read.
        commands::ChunkSink sink = [&](const drift::DriftRef& d, std::string&& bytes) -> Status {
            sunk.emplace_back(d, std::move(bytes));
            return {};
        };
        // A new object for each size, so that no reading kept in an earlier round can stand in and
        // leave the sink without chunks.
        UploadScans scans;
        auto c = scans.scan(*root_, entry("f"), volume_, &sink);
        ASSERT_TRUE(c) << size << ": " << c.error().debug();
        EXPECT_TRUE(c->streamed);
        EXPECT_EQ(c->weave.size, size);
        EXPECT_EQ(c->weave.whole, drift::digest(body)) << size;
        // The expected list comes from running the chunker directly over the same bytes in memory.
        // The scan must cut at the same places, including for bodies it may treat as a single
        // chunk.
        io::SliceReader reader(body);
        drift::SplitStream stream(reader);
        std::vector<drift::DriftRef> expected;
        while (auto chunk = stream.next()) expected.push_back(chunk->first);
        // The loop above ends at the first empty result; `finish()` must then succeed before the
        // list counts as complete.
        ASSERT_TRUE(stream.finish());
        EXPECT_EQ(c->weave.drifts, expected) << size;
        // This has to be an ASSERT: the loop below indexes `expected` by the length of `sunk`.
        ASSERT_EQ(sunk.size(), expected.size()) << size;
        std::string joined;
        for (std::size_t i = 0; i < sunk.size(); ++i) {
            EXPECT_EQ(sunk[i].first, expected[i]);
            joined += sunk[i].second;
        }
        EXPECT_EQ(joined, body) << size;
    }
}

TEST_F(UploadScanTest, SecondScanOfAnUnchangedLargeFileReusesTheWeave) {
    RecorderScope recorder;
    dir_.write("two", random_bytes(2097152, 2));
    auto first = scans_.scan(*root_, entry("two"), volume_);
    ASSERT_TRUE(first) << first.error().debug();
    ASSERT_EQ(scans_.files.size(), 1u);
    // `drift_count` is the total number of chunks over all kept weaves. With one file kept it must
    // equal that file's chunk count.
    EXPECT_EQ(scans_.drift_count, first->weave.drifts.size());
    EXPECT_EQ(recorder.snapshot().reused_upload_scan_bytes, 0u);

    auto second = scans_.scan(*root_, entry("two"), volume_);
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(second->weave, first->weave);
    // The counter was 0 after the first scan, so the full 2097152 bytes come from the second one.
    EXPECT_EQ(recorder.snapshot().reused_upload_scan_bytes, 2097152u);
}

TEST_F(UploadScanTest, SettledSmallerFilesAreNotReadAgainByTheNextAttempt) {
    RecorderScope recorder;
    std::uint64_t streamed = 0;
    commands::ChunkSink sink = [&](const drift::DriftRef&, std::string&&) -> Status {
        ++streamed;
        return {};
    };
    std::uint64_t reused = 0;
    // Empty, one chunk, one chunk at the shortest cut, several chunks, just below the large files.
    for (std::size_t size : {std::size_t(0), std::size_t(4096), std::size_t(65536), std::size_t(600000),
                             std::size_t(1048575)}) {
        SCOPED_TRACE(size);
        UploadScans scans;
        // Without the shifted clock the files written just below would be too young, and the
        // second scan would read them again.
        scans.now = scans_.now;
        dir_.write("f", random_bytes(size, 9));
        auto first = scans.scan(*root_, entry("f"), volume_, &sink);
        ASSERT_TRUE(first) << first.error().debug();
        EXPECT_TRUE(first->streamed);
        // Even 1048575 bytes, one short of a MiB, does not go into `files`; smaller settled
        // readings are kept in `bodies`.
        EXPECT_TRUE(scans.files.empty());
        // A body of several chunks is kept by the scan; one of a single chunk by the pass.
        EXPECT_EQ(scans.bodies.contains("f"), size >= 600000);
        // Until this call a single-chunk reading is in neither cache. It stands for the upload
        // pass ending, after which the second scan can reuse the body.
        end_attempt(scans, "f", *first);
        // `streamed` counts chunks over all rounds, so the second scan is measured against this
        // snapshot and not against zero.
        const std::uint64_t read = streamed;

        auto second = scans.scan(*root_, entry("f"), volume_, &sink);
        ASSERT_TRUE(second) << second.error().debug();
        EXPECT_EQ(streamed, read);
        EXPECT_FALSE(second->streamed);
        EXPECT_TRUE(second->settled);
        EXPECT_EQ(second->weave, first->weave);
        // The recorder spans the whole loop, so the expected value adds up: 0, 4096, 69632, 669632
        // and finally 1718207. The empty file adds nothing, and its reuse shows in `streamed`
        // being false.
        reused += size;
        EXPECT_EQ(recorder.snapshot().reused_upload_scan_bytes, reused);
    }

    // Rewritten in place with its times restored: only the change time tells, and the file is
    // read again.
    auto path = dir_.write("f", random_bytes(4096, 10));
    auto first = scans_.scan(*root_, entry("f"), volume_);
    ASSERT_TRUE(first);
    end_attempt(scans_, "f", *first);
    // The times are taken before the rewrite so that they can be put back after it.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    dir_.write("f", random_bytes(4096, 11));
    // Index 0 is the access time and index 1 the modification time. utimensat cannot set the
    // change time; the call itself moves it forward.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto again = scans_.scan(*root_, entry("f"), volume_, &sink);
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_TRUE(again->streamed);
    EXPECT_NE(again->weave.whole, first->weave.whole);

    // A young file is read on every attempt.
    UploadScans young;
    dir_.write("y", random_bytes(4096, 12));
    ASSERT_TRUE(young.scan(*root_, entry("y"), volume_));
    auto next = young.scan(*root_, entry("y"), volume_, &sink);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->streamed);
    EXPECT_TRUE(young.bodies.empty());
}

TEST_F(UploadScanTest, OnlyReliableVersionsAreKept) {
    // `with_volume` and `settled` are the conditions set up for a case; `kept` says whether the
    // weave must land in `files`. Each rejected case misses exactly one of size, volume and
    // settled change time.
    struct Case {
        const char* name;
        std::size_t size;
        bool with_volume;
        bool settled;
        bool kept;
    };
    for (const Case& c : {Case{"below one MiB", 1048575, true, true, false},
                          Case{"exactly one MiB", 1048576, true, true, true},
                          Case{"no volume", 1048576, false, true, false},
                          Case{"change time not settled", 1048576, true, false, false}}) {
        SCOPED_TRACE(c.name);
        UploadScans scans;
        // Leaving the default clock in place is what makes the change time count as too recent.
        if (c.settled) scans.now = scans_.now;
        dir_.write("f", random_bytes(c.size, 3));
        auto volume = c.with_volume ? volume_ : std::nullopt;
        auto scanned = scans.scan(*root_, entry("f"), volume);
        ASSERT_TRUE(scanned);
        EXPECT_EQ(scans.files.size(), c.kept ? 1u : 0u);
        // Whether the version alone vouches for the bytes later does not depend on the size.
        EXPECT_EQ(scanned->settled, c.with_volume && c.settled);
    }
    // A volume of another device never vouches.
    UploadScans scans;
    scans.now = scans_.now;
    // The file left by the last case is exactly one MiB and the clock is shifted, so the device
    // number is the one condition that fails.
    ASSERT_TRUE(scans.scan(*root_, entry("f"), verified_files::Volume{volume_->device + 1}));
    EXPECT_TRUE(scans.files.empty());
}

TEST_F(UploadScanTest, CacheBoundsOfFilesAndChunks) {
    dir_.write("f", random_bytes(1048576, 4));
    const WalkEntry w = entry("f");
    auto probe = scans_.scan(*root_, w, volume_);
    ASSERT_TRUE(probe);
    // The chunk count depends on the content, so it is measured here; the bounds below are worked
    // out from it.
    const std::uint64_t chunks = probe->weave.drifts.size();

    // 128 other files already kept: the 129th is scanned but not stored.
    UploadScans full;
    full.now = scans_.now;
    // The entries go straight into the map and `drift_count` stays 0, so the limit on the number
    // of files is tested without the chunk limit taking part.
    for (int i = 0; i < 128; ++i) full.files.emplace("other" + std::to_string(i), std::make_pair(*probe->version, probe->weave));
    ASSERT_TRUE(full.scan(*root_, w, volume_));
    EXPECT_FALSE(full.files.contains("f"));

    // Raising the chunk total to exactly the bound is fine, one more is not.
    for (std::uint64_t before : {UploadScans::MAX_DRIFTS - chunks, UploadScans::MAX_DRIFTS - chunks + 1}) {
        UploadScans scans;
        scans.now = scans_.now;
        // The total is set by hand while `files` is empty, so the file limit cannot be what
        // refuses the weave.
        scans.drift_count = before;
        ASSERT_TRUE(scans.scan(*root_, w, volume_));
        bool fits = before + chunks <= UploadScans::MAX_DRIFTS;
        EXPECT_EQ(scans.files.contains("f"), fits);
        // A weave that is refused must leave the total as it was, or later files would be charged
        // for chunks that are not kept.
        EXPECT_EQ(scans.drift_count, fits ? UploadScans::MAX_DRIFTS : before);
    }
}

TEST_F(UploadScanTest, RewriteInPlaceWithTimesRestoredIsReadAgain) {
    auto path = dir_.write("f", random_bytes(1048576, 5));
    // The entry is taken before the rewrite and used for both scans. Its size and modification
    // time still match the new file, so the second scan reads the file and does not ask for a
    // recheck.
    const WalkEntry w = entry("f");
    auto first = scans_.scan(*root_, w, volume_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(scans_.files.contains("f"));

    // Same size, same modification time, new bytes: only the change time tells.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    dir_.write("f", random_bytes(1048576, 6));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    auto second = scans_.scan(*root_, w, volume_);
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_NE(second->weave.whole, first->weave.whole);
    EXPECT_EQ(scans_.files.at("f").second, second->weave);
    // The new weave replaces the old one in the count as well. If the old had 5 chunks and the new
    // 6, the total must be 6, not 11.
    EXPECT_EQ(scans_.drift_count, second->weave.drifts.size());
}

TEST_F(UploadScanTest, FileThatMovedOnSinceTheWalkAsksForARecheck) {
    dir_.write("f", "0123456789");
    const WalkEntry w = entry("f");
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    for (const Case& c : {Case{"truncated", [&] { fs::resize_file(dir_ / "f", 3); }},
                          Case{"vanished", [&] { fs::remove(dir_ / "f"); }}}) {
        SCOPED_TRACE(c.name);
        // Written again in each round, because the case before may have shortened the file.
        dir_.write("f", "0123456789");
        // Walked before the change runs, so the entry describes a file that is no longer there in
        // that form.
        WalkEntry again = entry("f");
        c.change();
        auto r = scans_.scan(*root_, again, volume_);
        ASSERT_FALSE(r);
        EXPECT_TRUE(priority::is_recheck(r.error())) << r.error().debug();
    }
    // A path below a file (the parent was replaced).
    WalkEntry below = w;
    // Just the path on disk is redirected. Once `g` is a regular file, opening `g/f` fails because
    // a parent is not a directory, which must lead to a recheck just as a missing file does.
    below.disk = (dir_ / "g" / "f").native();
    dir_.write("g", "file");
    auto r = scans_.scan(*root_, below, volume_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(priority::is_recheck(r.error())) << r.error().debug();
}

TEST_F(UploadScanTest, KeptReadingIsNeverTakenForALinkNowAtItsPath) {
    // A kept weave (large file) and a kept body (small one): each path then becomes a link to a
    // file of the same size and modification time. The link is refused as it was before anything
    // was kept, and the kept reading never stands in for it.
    RecorderScope recorder;
    // One MiB is kept as a weave in `files`; 4096 bytes is kept in `bodies` through `end_attempt`.
    // Both caches must refuse the link.
    for (std::size_t size : {std::size_t(1048576), std::size_t(4096)}) {
        SCOPED_TRACE(size);
        UploadScans scans;
        scans.now = scans_.now;
        auto path = dir_.write("f", random_bytes(size, 20));
        const WalkEntry w = entry("f");
        auto first = scans.scan(*root_, w, volume_);
        ASSERT_TRUE(first);
        end_attempt(scans, "f", *first);
        ASSERT_TRUE(scans.files.contains("f") || scans.bodies.contains("f"));

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        auto target = dir_.write("g", random_bytes(size, 21));
        // The target gets the size and modification time of the old file, so a check that followed
        // the link would find both unchanged.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        fs::remove(path);
        fs::create_symlink("g", path);

        // The entry still dates from before the swap and says regular file, so the scan has to
        // notice the link on disk itself.
        auto again = scans.scan(*root_, w, volume_);
        ASSERT_FALSE(again);
        // The message says that the entry is no longer a regular file.
        EXPECT_EQ(again.error().message(), "条目已不是普通文件");
        EXPECT_EQ(recorder.snapshot().reused_upload_scan_bytes, 0u);
        // This removes the link and not its target. If it stayed, the next round's write to `f`
        // would go through the link into `g`.
        fs::remove(path);
        fs::remove(target);
    }
}

TEST_F(UploadScanTest, StopFlagsEndTheReadAndStoreNothing) {
    dir_.write("f", random_bytes(1048576, 7));
    const WalkEntry w = entry("f");
    for (bool handover : {false, true}) {
        // The flag is set on a copy, so `root_` stays without a stop flag for the next round.
        commands::SyncRoot root = *root_;
        // The flag is already true when the scan starts. The file is large and settled, so a
        // finished read would have been kept, which gives the empty cache below its meaning.
        auto flag = std::make_shared<std::atomic<bool>>(true);
        (handover ? root.handover : root.cancel) = flag;
        UploadScans scans;
        scans.now = scans_.now;
        auto r = scans.scan(root, w, volume_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
        // Both flags give the same error kind, and the text tells them apart: handover says that
        // body transfer has ended and a full check follows, cancel says that this round is paused.
        EXPECT_EQ(r.error().message(), handover ? "正文传输已结束，转入完整核对" : "本轮同步已暂停");
        EXPECT_TRUE(scans.files.empty());
    }
}

TEST_F(UploadScanTest, WorkersReadingOfTheSameVersionStandsInForTheScanOnce) {
    using commands::SharedReadings;
    RecorderScope recorder;
    const std::string body = random_bytes(2097152, 8);
    dir_.write("moved", body);
    // Taken from the file on disk, so it matches the version the scan will find and the published
    // reading can be accepted.
    auto version = commands::LocalFileVersion::from_path(dir_.path() / "moved");
    ASSERT_TRUE(version);
    // What the worker proved for the file: the weave of the file it moved from. Its chunk list
    // (one made-up record) shows that no byte was read for it.
    weave::Weave proved;
    proved.path = "old";
    proved.size = body.size();
    proved.whole = drift::digest(body);
    // One record covers all 2 MiB, while a real read gives more than one chunk. The chunk count
    // therefore shows which of the two happened.
    proved.drifts.push_back(ref(body));
    // Acts as the worker: takes the turn for the path and publishes a reading for version `v`. The
    // turn ends with the lambda, so the scan that follows does not wait for it.
    auto leave = [&](const commands::LocalFileVersion& v) {
        auto t = scans_.shared->take("moved", SharedReadings::Reader::Worker);
        t.turn.publish({SharedReadings::Reader::Worker, v, proved.whole, proved, scans_.now()});
    };
    std::uint64_t streamed = 0;
    commands::ChunkSink sink = [&](const drift::DriftRef&, std::string&&) -> Status {
        ++streamed;
        return {};
    };

    leave(*version);
    auto taken = scans_.scan(*root_, entry("moved"), volume_, &sink);
    ASSERT_TRUE(taken) << taken.error().debug();
    EXPECT_EQ(taken->weave.drifts, proved.drifts);
    // The proved weave was named `old`; the scan must put the entry's own path on it.
    EXPECT_EQ(taken->weave.path, "moved");
    EXPECT_FALSE(taken->streamed);
    EXPECT_TRUE(taken->settled);
    EXPECT_EQ(streamed, 0u);
    EXPECT_EQ(recorder.snapshot().reused_upload_scan_bytes, body.size());

    // Once only, and never its own reading back: the next scans of another attempt read the file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A new attempt has empty caches and shares just the readings. The first round finds the
        // worker's reading used up; the second finds what the first one published and must still
        // read the file.
        UploadScans again;
        again.shared = scans_.shared;
        auto read = again.scan(*root_, entry("moved"), volume_, &sink);
        ASSERT_TRUE(read) << read.error().debug();
        EXPECT_EQ(read->weave.whole, drift::digest(body));
        EXPECT_TRUE(read->streamed);
        EXPECT_GT(read->weave.drifts.size(), 1u);
    }
    // The scan's reading is there for the worker.
    auto left = scans_.shared->take("moved", SharedReadings::Reader::Worker);
    ASSERT_TRUE(left.reading);
    EXPECT_EQ(left.reading->version, *version);
    EXPECT_EQ(left.reading->whole, drift::digest(body));
    // Lets go of whatever turn `left` holds before `leave` takes the same path again; a turn still
    // held would make that call wait.
    left = {};

    // A reading of another version of the file is not taken.
    commands::LocalFileVersion other = *version;
    // Picks a change time that differs from the real one whatever that is: 1 becomes 2, anything
    // else becomes 1.
    other.changed_ns = other.changed_ns == 1 ? 2 : 1;
    leave(other);
    UploadScans fresh;
    fresh.shared = scans_.shared;
    auto read = fresh.scan(*root_, entry("moved"), volume_);
    ASSERT_TRUE(read) << read.error().debug();
    // More than one chunk proves that the file was read, since the published list has a single
    // record.
    EXPECT_GT(read->weave.drifts.size(), 1u);
}

TEST(SharedReadingsTest, AReadingUnderWayIsWaitedForAndTheStopFlagsEndTheWait) {
    using commands::SharedReadings;
    SharedReadings shared;
    // The version is made up; this test touches no file and looks only at how turns and readings
    // pass between the two sides.
    commands::LocalFileVersion version;
    version.inode = 7;
    version.size = SharedReadings::MIN_SIZE;
    auto reading = shared.take("f", SharedReadings::Reader::Worker);
    ASSERT_TRUE(reading.turn.held());

    // Stopped while another side reads: no turn, no reading.
    auto stopped = shared.take("f", SharedReadings::Reader::UploadScan, [] { return true; });
    EXPECT_FALSE(stopped.turn.held());
    EXPECT_FALSE(stopped.reading);

    // Tells whether the second `take` came back before the worker was done. `waited` and `got` are
    // plain variables because the main thread reads them after the join.
    std::atomic<bool> released{false};
    bool waited = false;
    std::optional<SharedReadings::Reading> got;
    std::thread scan([&] {
        auto t = shared.take("f", SharedReadings::Reader::UploadScan);
        waited = released.load();
        got = t.reading;
    });
    reading.turn.publish({SharedReadings::Reader::Worker, version, "w", std::nullopt, {}});
    // Set after publishing but before the turn is let go. A `take` that returned on the publish
    // alone could still see false, while one that waits for the turn sees true. A thread that
    // starts late sees true as well, so the result does not depend on timing.
    released = true;
    reading = {};
    scan.join();
    EXPECT_TRUE(waited);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->version, version);
    EXPECT_EQ(got->whole, "w");
}

TEST_F(UploadScanTest, SnapshotCheckNoticesEveryChangeOfTheWalkedTree) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool recheck;
    };
    // Rebuilds the tree for each case. `remove_all` copes with whatever the last change left at
    // these names: a file, a link, a directory or nothing.
    auto setup = [&] {
        fs::remove_all(dir_ / "d");
        fs::remove_all(dir_ / "f");
        fs::create_directory(dir_ / "d");
        dir_.write("d/x", "x");
        dir_.write("f", "file");
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, false},
        {"directory replaced by a file", [&] { fs::remove_all(dir_ / "d"); dir_.write("d", "now a file"); }, true},
        {"file replaced by a link", [&] { fs::remove(dir_ / "f"); fs::create_symlink("d/x", dir_ / "f"); }, true},
        {"directory deleted and made again", [&] { fs::remove_all(dir_ / "d"); fs::create_directory(dir_ / "d"); }, true},
        {"file grew", [&] { dir_.write("f", "file!"); }, true},
        {"file vanished", [&] { fs::remove(dir_ / "f"); }, true},
        {"file touched", [&] {
             // UTIME_OMIT leaves the access time alone, and the modification time becomes 12345
             // seconds after the epoch. Size and content stay the same, so the times alone give
             // the change away.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ::utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0);
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setup();
        // The walk must come after `setup` and before the change, since it is the state that the
        // check compares the disk with.
        auto walked = commands::walk_folder(dir_.path(), ignore::Rules(), local_names::LocalNames());
        ASSERT_TRUE(walked);
        c.change();
        auto r = commands::check_upload_snapshot(dir_.path(), *walked);
        if (c.recheck) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(priority::is_recheck(r.error())) << r.error().debug();
        } else {
            EXPECT_TRUE(r) << r.error().debug();
        }
    }
    // An empty walk names nothing to compare, so the check succeeds even though the folder has
    // content by now.
    EXPECT_TRUE(commands::check_upload_snapshot(dir_.path(), {}));
}

TEST(UploadSourceErrorTest, GoneFilesAndLocalChangesBecomeARecheck) {
    EXPECT_TRUE(priority::is_recheck(commands::upload_source_error(Error(ErrorKind::NotFound, "x"))));
    EXPECT_TRUE(priority::is_recheck(commands::upload_source_error(Error(ErrorKind::NotADirectory, "x"))));
    EXPECT_TRUE(priority::is_recheck(commands::upload_source_error(commands::local_file_changed("a"))));
    Error denied(ErrorKind::PermissionDenied, "denied");
    // An error that does not mean the file moved on must come through with its kind and message
    // intact, so that a permission problem is reported and not retried as a recheck.
    Error kept = commands::upload_source_error(denied);
    EXPECT_FALSE(priority::is_recheck(kept));
    EXPECT_EQ(kept.kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(kept.message(), "denied");
}

TEST(PackedChangedTest, GivesBackTheScansWeaveAndChunkListByteForByte) {
    auto chunk = [](std::string digest, std::uint64_t bytes) {
        drift::DriftRef d;
        d.digest = std::move(digest);
        d.bytes = bytes;
        return d;
    };
    const std::string whole = drift::digest("body");
    // Digest and length equal those of the whole body, and the nonce is the one difference.
    // Packing must not take such a chunk for a plain repeat of the whole; the compressed one below
    // tests the same for its flag.
    drift::DriftRef with_nonce = chunk(whole, 4);
    with_nonce.nonce = "n";
    drift::DriftRef compressed = chunk(whole, 4);
    compressed.compressed = true;
    struct Case {
        const char* name;
        std::string whole;
        std::uint64_t size;
        std::vector<drift::DriftRef> drifts;
    } cases[] = {
        {"one chunk, the whole", whole, 4, {chunk(whole, 4)}},
        {"no byte", drift::digest(""), 0, {}},
        {"two chunks", whole, 8, {chunk(drift::digest("a"), 4), chunk(drift::digest("b"), 4)}},
        {"one chunk, another digest", whole, 4, {chunk(drift::digest("other"), 4)}},
        {"one chunk, another length", whole, 4, {chunk(whole, 3)}},
        {"one chunk with a nonce", whole, 4, {with_nonce}},
        {"one compressed chunk", whole, 4, {compressed}},
        {"a whole in another spelling", "ABC", 4, {chunk("ABC", 4)}},
        {"no chunk for some bytes", whole, 4, {}},
    };
    WalkEntry entry;
    entry.path = "d/é.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands::Changed changed;
        changed.entry = &entry;
        changed.weave.path = entry.path;
        changed.weave.size = c.size;
        changed.weave.whole = c.whole;
        changed.weave.drifts = c.drifts;
        changed.settled = true;
        // Copied before the next line moves `changed` away, so there is something to compare with.
        const weave::Weave want = changed.weave;
        const auto packed = commands::PackedChanged::of(std::move(changed));
        // The packed form keeps the pointer to the caller's entry and not a copy, so the entry has
        // to outlive it; here it is declared outside the loop.
        EXPECT_EQ(packed.entry, &entry);
        EXPECT_TRUE(packed.settled);
        EXPECT_EQ(packed.drifts(), want.drifts);
        EXPECT_EQ(packed.weave().value_text(), want.value_text());
        EXPECT_EQ(packed.weave().to_text(), want.to_text());
    }
}

TEST(KeptBodiesTest, EveryPathFindsWhatWasLastKeptForItInWhateverOrderThePathsCame) {
    // Against an ordered map of the same operations: paths in order, out of order, before and
    // after every other, prefixes of each other, empty, non-ASCII; readings replaced and dropped.
    UploadScans::KeptBodies kept;
    std::map<std::string, std::uint64_t> model;
    // Everything in a body follows from `n`, so the model stores just the number and rebuilds the
    // expected body. For n = 9 the digest is 64 times '9' and, as 9 divides by 3, there is one
    // chunk of 9 bytes; for n = 10 it is 64 times 'a' with no chunk.
    auto body = [](std::uint64_t n) {
        UploadScans::Body b;
        b.version.inode = n;
        b.whole = commands::PackedDigest::of(std::string(64, "0123456789abcdef"[n % 16]));
        if (n % 3 == 0) {
            drift::DriftRef d;
            d.digest = std::string(64, 'a');
            d.bytes = n;
            b.drifts.push_back(d);
        }
        return b;
    };
    struct Step {
        const char* path;
        // Since 0 marks a removal, kept readings are numbered from 1.
        int inode;  // 0: drop the path
    } steps[] = {
        {"b/1", 1}, {"b/2", 2}, {"c", 3},   {"a", 4},    {"b/1", 5}, {"b", 6},     {"", 7},   {"b/10", 8},
        {"b/2", 0}, {"zz", 9},  {"b/2", 10}, {"é", 11},  {"c", 0},   {"missing", 0}, {"c", 12}, {"a", 13},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        if (step.inode == 0) {
            // One step drops `missing`, which was not kept before; that must change neither the
            // size nor any other path.
            kept.erase(step.path);
            model.erase(step.path);
        } else {
            kept.insert_or_assign(step.path, body(static_cast<std::uint64_t>(step.inode)));
            model[step.path] = static_cast<std::uint64_t>(step.inode);
        }
        EXPECT_EQ(kept.size(), model.size());
        // All paths are looked up after each step, not just the one touched, so an insert or
        // removal that disturbs a neighbour shows at once. `b/` is never kept and must not be
        // found through `b/1` or `b`.
        for (const auto& probe : {"", "a", "b", "b/1", "b/10", "b/2", "c", "zz", "é", "missing", "b/"}) {
            const UploadScans::Body* found = kept.find(probe);
            auto it = model.find(probe);
            // An ASSERT, because the lines below dereference `it` whenever `found` is set.
            ASSERT_EQ(found != nullptr, it != model.end()) << probe;
            EXPECT_EQ(kept.contains(probe), it != model.end()) << probe;
            if (!found) continue;
            const UploadScans::Body want = body(it->second);
            EXPECT_EQ(found->version, want.version) << probe;
            EXPECT_EQ(found->whole.text(), want.whole.text()) << probe;
            EXPECT_EQ(found->drifts, want.drifts) << probe;
        }
    }
}

TEST(PackedDigestTest, GivesBackEveryTextByteForByte) {
    const std::string plain = drift::digest("x");
    // The texts sit around the form of 64 lowercase hex digits: upper case, one character short,
    // one too many, a letter outside hex, empty and plain words. Each must come back exactly as
    // given.
    for (const std::string& text :
         {plain, std::string(64, '0'), std::string(64, 'f'), std::string(64, 'A'), plain.substr(1), plain + "0",
          std::string(63, 'a') + "g", std::string(), std::string("not a digest")}) {
        SCOPED_TRACE(text);
        auto packed = commands::PackedDigest::of(text);
        EXPECT_EQ(packed.text(), text);
        std::array<char, 64> buffer;
        EXPECT_EQ(packed.text(buffer), text);
        EXPECT_TRUE(packed.is(text));
        // One more character makes another text, also for the empty one, which must not equal "0".
        EXPECT_FALSE(packed.is(text + "0"));
    }
    EXPECT_FALSE(commands::PackedDigest::of(plain).is(std::string(64, 'A')));
    // Read as hex, both spellings give the same bytes, but as texts they differ, and the
    // comparison goes by the text.
    EXPECT_FALSE(commands::PackedDigest::of(std::string(64, 'A')).is(std::string(64, 'a')));
}

}  // namespace
}  // namespace vesk::testing
