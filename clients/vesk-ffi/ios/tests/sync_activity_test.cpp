// The app's reading of the activity files: decoding and the consistency test, the size limits and
// the fallback, the formatters and the open-edits watch on real files. The reader on the files the
// engine itself writes is tested in sync_activity_engine_test.cpp.
#include <cmath>
#include <chrono>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ActivityFiles.h"
#include "AppTesting.h"
#include "SyncActivity.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ActivityFiles;
using testing::OpenEdits;
using testing::waitFor;
using testing::writeFile;

// A snapshot without optional keys. Its counts agree, 2 successes and 1 failure in 3 attempts, so
// read() accepts it as well as decode(), and a test changes just the key it is about.
json minimal() {
    return {{"attempts", 3}, {"successes", 2}, {"failures", 1}, {"uploaded", 10}, {"downloaded", 20},
            {"reused", 0},   {"conflicts", 0}, {"phase", "done"}};
}

TEST(SyncActivityDecode, RequiredKeysTypesAndNulls) {
    auto a = SyncActivity::decode(minimal().dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->attempts, 3u);
    EXPECT_EQ(a->phase, "done");
    EXPECT_FALSE(a->web_queue);

    json full = minimal();
    full["web_queue"] = {{"state", "pending"}, {"jobs", 2}, {"at", 1700000000}};
    full["last_local_check"] = {{"checked_files", 1}, {"checked_bytes", 2}, {"cached_files", 3}, {"cached_bytes", 4}};
    // The file count is signed, so -1 decodes, whereas the table below expects a negative upload
    // count to be refused.
    full["files"] = -1;
    full["last_success"] = 1700000000.25;
    // The largest 64-bit unsigned value. A detour through a double would round it, so this shows
    // that integers are read as integers.
    full["upload_per_s"] = 18446744073709551615ULL;
    full["failure_phase"] = "upload";
    // A key the reader does not know is ignored and does not make the snapshot unreadable.
    full["unknown"] = {{"x", 1}};
    a = SyncActivity::decode(full.dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->web_queue, (SyncActivity::WebQueue{"pending", 2, 1700000000}));
    EXPECT_EQ(a->last_local_check, (SyncActivity::LocalCheck{1, 2, 3, 4}));
    EXPECT_EQ(a->files, -1);
    EXPECT_EQ(a->last_success, 1700000000.25);
    EXPECT_EQ(a->upload_per_s, 18446744073709551615ULL);

    // Each case changes one thing in a fresh minimal snapshot. One wrong key makes the whole
    // snapshot unreadable, null is accepted only for optional keys, and an unsigned field takes a
    // real only when it is integral: 2.0 passes, 1.5 does not.
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        bool readable;
    } cases[] = {
        {"no phase", [](json& j) { j.erase("phase"); }, false},
        {"null attempts", [](json& j) { j["attempts"] = nullptr; }, false},
        {"files as text", [](json& j) { j["files"] = "1"; }, false},
        {"negative unsigned", [](json& j) { j["uploaded"] = -1; }, false},
        {"fractional unsigned", [](json& j) { j["retried_reads"] = 1.5; }, false},
        {"integral real for unsigned", [](json& j) { j["retried_reads"] = 2.0; }, true},
        {"web queue lacking jobs", [](json& j) { j["web_queue"] = {{"state", "idle"}, {"at", 1}}; }, false},
        {"web queue null", [](json& j) { j["web_queue"] = nullptr; }, true},
        {"every optional null", [](json& j) { j["last_duration_ms"] = nullptr; j["sampled_at"] = nullptr; }, true},
        {"real given as an integer", [](json& j) { j["sampled_at"] = 5; }, true},
        {"phase as a number", [](json& j) { j["phase"] = 1; }, false},
    };
    for (const auto& c : cases) {
        json j = minimal();
        c.edit(j);
        EXPECT_EQ(SyncActivity::decode(j.dump()).has_value(), c.readable) << c.what;
    }
    // Valid JSON that is not an object is refused just like the broken text after it.
    EXPECT_FALSE(SyncActivity::decode("[]"));
    EXPECT_FALSE(SyncActivity::decode("{"));
}

TEST(SyncActivityEquality, ComparesAllFieldsAndNeverEqualsANaN) {
    SyncActivity a, b;
    EXPECT_EQ(a, b);
    b.conflicts = 1;
    EXPECT_NE(a, b);
    // Makes the two equal again, so the NaN set in both is the only thing that can tell them
    // apart.
    a = b;
    a.sampled_at = std::nan("");
    b.sampled_at = std::nan("");
    // A NaN is unequal even to itself, so a snapshot that holds one always looks different from
    // its copy.
    EXPECT_NE(a, b);
}

TEST_F(ActivityFiles, SnapshotsUpTo4096BytesAreRead) {
    // Padded with white space inside the object to exactly the size wanted.
    auto padded = [](std::size_t size) {
        std::string text = minimal().dump();
        // Position 1 is just after the opening brace, where white space leaves the JSON valid. The
        // wanted size must not be below the minimal text's, or the unsigned difference would wrap
        // around.
        text.insert(1, size - text.size(), ' ');
        return text;
    };
    writeFile(snapshot(), padded(4096));
    EXPECT_EQ(SyncActivity::read(state, session).attempts, 3u);
    // Gives the fallback a value of its own, so the next read shows that it came from this file
    // and not from the snapshot.
    writeFile(dir / "last-success", "1700000000.5\n");
    // One byte over the limit. The content is otherwise the same readable object, so only its size
    // can cause the fallback.
    writeFile(snapshot(), padded(4097));
    SyncActivity fallback = SyncActivity::read(state, session);
    EXPECT_EQ(fallback.attempts, 0u);
    EXPECT_EQ(fallback.last_success, 1700000000.5);
    EXPECT_EQ(SyncActivity::smallFile(snapshot()), std::nullopt);
    writeFile(dir / "empty", "");
    // An empty file gives the same answer as an oversized or an absent one; a caller cannot tell
    // the three apart.
    EXPECT_EQ(SyncActivity::smallFile(dir / "empty"), std::nullopt);
    EXPECT_EQ(SyncActivity::smallFile(dir / "absent"), std::nullopt);
}

TEST_F(ActivityFiles, InconsistentOrUnreadableSnapshotsFallBackToLastSuccess) {
    // Refused are more successes than attempts (3 of 2) and outcomes that add up to more than the
    // attempts (2 + 2 of 3). All zeros are consistent.
    struct Counts {
        std::uint64_t attempts, successes, failures;
        bool accepted;
    } counts[] = {{3, 2, 1, true}, {2, 3, 0, false}, {3, 2, 2, false}, {0, 0, 0, true}};
    for (const auto& c : counts) {
        json j = minimal();
        j["attempts"] = c.attempts;
        j["successes"] = c.successes;
        j["failures"] = c.failures;
        writeFile(snapshot(), j.dump());
        SyncActivity a = SyncActivity::read(state, session);
        // The phase tells a snapshot that was accepted from the fallback, which leaves it empty.
        // The counts could not do so for 0/0/0.
        EXPECT_EQ(a.phase == "done", c.accepted) << c.attempts << "/" << c.successes << "/" << c.failures;
    }

    // Valid JSON that lacks required keys, so every read in the loop below has to use
    // last-success.
    writeFile(snapshot(), "{\"attempts\":1}");
    // White space around the number and a leading plus are accepted, but the whole text has to be
    // a number: "12abc" gives nothing, not 12.
    struct LastSuccess {
        std::string text;
        std::optional<double> value;
    } texts[] = {{"1700000000\n", 1700000000}, {"  12.5  ", 12.5}, {"+7", 7}, {"abc", std::nullopt},
                 {"", std::nullopt}, {"12abc", std::nullopt}, {"\xff\xfe", std::nullopt}};
    for (const auto& t : texts) {
        writeFile(dir / "last-success", t.text);
        SyncActivity a = SyncActivity::read(state, session);
        EXPECT_EQ(a.last_success, t.value) << t.text;
        EXPECT_EQ(a.attempts, 0u);
        EXPECT_EQ(a.phase, "");
    }
    // With neither a readable snapshot nor a last success, the result is the default value, not an
    // error.
    fs::remove(dir / "last-success");
    EXPECT_EQ(SyncActivity::read(state, session), SyncActivity{});
}

TEST(SyncActivityFormat, BytesPhasesProgressSpeedAndCatalog) {
    // The unit is chosen before rounding: 1048575 is below 1 MiB, so it stays in KiB and rounds up
    // to 1024.00. TiB is the unit even for 2^51 bytes, which is 2048 TiB.
    struct B {
        std::uint64_t n;
        const char* text;
    } bytes[] = {{0, "0 B"},           {512, "512 B"},         {1023, "1023 B"},           {1024, "1.00 KiB"},
                 {1536, "1.50 KiB"},   {1048575, "1024.00 KiB"}, {1048576, "1.00 MiB"},
                 {1ULL << 51, "2048.00 TiB"}};
    for (const auto& b : bytes) EXPECT_EQ(SyncActivity::bytes(b.n), b.text) << b.n;

    // The match is exact: "Check" with a capital is among the names below that have no label.
    EXPECT_EQ(SyncActivity::phaseLabel("check"), "核对文件清单");
    EXPECT_EQ(SyncActivity::phaseLabel("upload"), "上传变更");
    EXPECT_EQ(SyncActivity::phaseLabel("download"), "接收云端变更");
    EXPECT_EQ(SyncActivity::phaseLabel("publish"), "确认云端目录");
    for (const char* other : {"paused", "done", "failed", "", "Check"}) EXPECT_EQ(SyncActivity::phaseLabel(other), std::nullopt);

    // Progress needs a transfer phase, both numbers, a total above zero and a done count from 0 up
    // to the total. 10 of 10 is shown, 11 of 10 is not.
    struct P {
        const char* phase;
        std::optional<std::int64_t> done, total;
        bool shown;
    } progress[] = {{"download", 3, 10, true}, {"upload", 10, 10, true}, {"download", 11, 10, false},
                    {"download", -1, 10, false}, {"download", 0, 0, false}, {"check", 3, 10, false},
                    {"upload", std::nullopt, 10, false}};
    for (const auto& p : progress) {
        SyncActivity a;
        a.phase = p.phase;
        a.completed_files = p.done;
        a.expected_files = p.total;
        EXPECT_EQ(a.fileProgress().has_value(), p.shown) << p.phase << " " << p.done.value_or(-9);
        if (p.shown) {
            EXPECT_EQ(a.fileProgress(), (std::pair<std::int64_t, std::int64_t>{*p.done, *p.total}));
        }
    }

    SyncActivity moving;
    moving.phase = "upload";
    moving.sampled_at = 1000.0;
    // The sample was taken at 1000.0 and counts for 3 seconds, both ends included: 1003.0 shows a
    // speed, 1003.1 is too old and 999.5 lies before the sample.
    EXPECT_EQ(moving.speed(1536, 1003.0), "1.50 KiB/秒");
    EXPECT_EQ(moving.speed(1536, 1000.0), "1.50 KiB/秒");
    EXPECT_EQ(moving.speed(1536, 1003.1), std::nullopt);
    EXPECT_EQ(moving.speed(1536, 999.5), std::nullopt);
    EXPECT_EQ(moving.speed(0, 1001.0), std::nullopt);
    EXPECT_EQ(moving.speed(std::nullopt, 1001.0), std::nullopt);
    moving.phase = "done";
    EXPECT_EQ(moving.speed(1536, 1001.0), std::nullopt);

    SyncActivity catalog;
    EXPECT_EQ(catalog.confirmedCatalog(), std::nullopt);
    catalog.catalog_upload_pages = 2;
    catalog.catalog_upload_bytes = 2048;
    catalog.catalog_download_pages = 0;
    // Three of the four catalog values are set, and the text still needs the last one. Zero is a
    // value here, unlike a missing one.
    EXPECT_EQ(catalog.confirmedCatalog(), std::nullopt);
    catalog.catalog_download_bytes = 0;
    EXPECT_EQ(catalog.confirmedCatalog(), "↑ 2 页 · 2.00 KiB\u3000↓ 0 页 · 0 B");
    // Now both page counts are 0, so there is nothing to show, although 2048 upload bytes are
    // still set.
    catalog.catalog_upload_pages = 0;
    EXPECT_EQ(catalog.confirmedCatalog(), std::nullopt);

    // A fixed locale keeps the user's settings out of the result.
    const QLocale c(QLocale::C);
    struct Q {
        const char* state;
        std::optional<std::string> prefix;
    } queues[] = {{"idle", "无待写入 · "}, {"pending", "待写入 3 批 · "}, {"waiting", "等待原文件夹恢复 · 3 批 · "},
                  {"checking", "等待核对 · "}, {"other", std::nullopt}};
    for (const auto& q : queues) {
        // The batch count 3 appears for "pending" and "waiting" only, and an unknown state has no
        // description at all.
        auto text = SyncActivity::WebQueue{q.state, 3, 1700000000}.description(c);
        ASSERT_EQ(text.has_value(), q.prefix.has_value()) << q.state;
        if (text) {
            EXPECT_TRUE(text->starts_with(*q.prefix)) << *text;
            // Only the presence of the time is tested; its exact text is left open.
            EXPECT_GT(text->size(), q.prefix->size()) << "the time follows";
        }
    }
}

// ---- the open-edits watch ----

json held(const fs::path& file, bool withChange) {
    struct stat st{};
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns json.
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    // Widened to 64 bits before multiplying. 1700000000 s and 5 ns become 1700000000000000005, too
    // long for a double to hold exactly, so the list carries integers.
    auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    json h = {{"path", file.string()}, {"size", st.st_size}, {"modified_ns", ns(st.st_mtim)}};
    if (withChange) h["changed_ns"] = ns(st.st_ctim);
    return h;
}

TEST_F(OpenEdits, ACallOnceAHeldFileChangesOrGoes) {
    writeFile(home / "a.txt", "a");
    writeFile(home / "b.txt", "b");
    // Only a.txt has its status-change time recorded; b.txt is listed by size and modification
    // time alone.
    writeFile(list(), json::array({held(home / "a.txt", true), held(home / "b.txt", false)}).dump());
    auto w = watch();
    testing::spin(100ms);
    EXPECT_EQ(calls, 0) << "nothing changed yet";
    EXPECT_FALSE(w->finished());

    // A status change alone counts only where the list recorded one.
    ::chmod((home / "b.txt").c_str(), 0600);
    testing::spin(100ms);
    EXPECT_EQ(calls, 0);
    // Removal counts as a change, and this file alone is enough although b.txt is still there.
    fs::remove(home / "a.txt");
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    testing::spin(100ms);
    EXPECT_EQ(calls, 1) << "one watch calls at most once";
    EXPECT_TRUE(w->finished());
}

TEST_F(OpenEdits, EndsWithoutACallForAnEmptyUnreadableOrOversizedList) {
    writeFile(home / "a.txt", "a");
    // Taken while the file exists, since held() needs its status. The loop below deletes the file
    // and puts it back.
    json one = held(home / "a.txt", true);
    // Well-formed but longer than the cap: held entries padded with long ignored members.
    json big = json::array();
    // Each entry adds a little over 64 KiB, so the loop stops at the first list that is longer
    // than the cap.
    while (big.dump().size() <= SyncActivity::openEditsLimit) {
        json h = one;
        h["padding"] = std::string(64 * 1024, 'x');
        big.push_back(h);
    }
    for (const std::string& text : {std::string("[]"), std::string("{"), std::string("[{\"path\":\"x\"}]"), big.dump()}) {
        writeFile(list(), text);
        fs::remove(home / "a.txt");  // would count as changed if the list were watched
        auto w = watch();
        ASSERT_TRUE(waitFor([&] { return w->finished(); })) << text.substr(0, 20);
        // Runs the event loop after the watch has finished, so a call it had posted would be
        // delivered and counted.
        testing::spin(30ms);
        EXPECT_EQ(calls, 0) << text.substr(0, 20);
        writeFile(home / "a.txt", "a");
    }
    // The list on disk is still the oversized one from the last pass, so this checks the cap in
    // the reader itself.
    EXPECT_EQ(SyncActivity::openEdits(list()), std::nullopt);
    fs::remove(list());
    auto w = watch();
    ASSERT_TRUE(waitFor([&] { return w->finished(); }));
}

TEST_F(OpenEdits, ACancelledWatchNeverCalls) {
    writeFile(home / "a.txt", "a");
    writeFile(list(), json::array({held(home / "a.txt", true)}).dump());
    // With 10 seconds between looks, a watch that slept on after the cancel could not finish
    // within the 1 second allowed below.
    auto slow = SyncActivity::watchOpenEdits(state, session, [this] { ++calls; }, 10s);
    testing::spin(50ms);
    const auto before = std::chrono::steady_clock::now();
    slow->cancel();
    ASSERT_TRUE(waitFor([&] { return slow->finished(); }, 1s)) << "cancelling ends the sleep";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    // The file is gone before the next watch starts, so that watch finds a change and posts its
    // call.
    fs::remove(home / "a.txt");

    // Changed, but cancelled before the main thread ran the call. The wait runs no events: the
    // watch posts its call before it counts as finished, so an event loop run while waiting could
    // deliver the call before the cancel.
    auto w = watch();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!w->finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(w->finished());
    // The call is already posted by now, so the cancel has to take effect when the call is
    // delivered.
    w->cancel();
    // Runs the events that were held back until here; an uncancelled call would be counted now.
    testing::spin(50ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvane
