// Whole sync rounds against the loopback test service, on real temporary folders with a real
// "anchor.db": what the three-way reconcile and the download pass make of the server's listing, the
// local folder and the agreed state, and what they leave behind when something fails.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>

#include "activity.h"
#include "anchor.h"
#include "commands.h"
#include "commands/catalog.h"
#include "commands/ebb_pass.h"
#include "commands/reconcile.h"
#include "commands/walk.h"
#include "drift.h"
#include "platform/dir_handle.h"
#include "platform/platform.h"
#include "support/moved_clock.h"
#include "support/round_files.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ServiceTest;
using testing::TempDir;

constexpr std::string_view SESSION = "0123456789abcdef-e2e";

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

struct RoundRun {
    Status status;
    std::string out;
};

class ReconcileTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        fs::create_directories(folder());
        fs::create_directories(dir_.path() / "outside");
    }

    fs::path folder() const { return dir_.path() / "folder"; }
    fs::path state() const { return dir_.path() / "state"; }

    // An empty service with the personal channel, an empty folder and no state directory.
    void start_afresh() {
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
        fs::remove_all(folder());
        fs::remove_all(state());
        fs::create_directories(folder());
    }

    // A folder of `files` small files, `per_folder` to a folder "dNN", synced and then synced again
    // once they have settled, so that every file's anchor row holds its receipt.
    void synced_small_files(std::size_t files, std::size_t per_folder) {
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        for (std::size_t i = 0; i < files; ++i) {
            const std::string path = fmt::format("d{:02}/f{:03}.txt", i / per_folder, i % per_folder);
            dir_.write("folder/" + path, "hello " + path);
        }
        for (int pass = 0; pass < 2; ++pass) {
            if (pass > 0) clock_->advance(std::chrono::milliseconds(1100));
            const auto run = round();
            ASSERT_TRUE(run.status) << run.status.error().debug() << "\n" << run.out;
        }
    }

    SyncOptions options() const {
        SyncOptions o{{"server", service_->base_url()},
                      {"user", service_->user()},
                      {"channel", "personal"},
                      {"local", folder().string()},
                      {"state-dir", state().string()},
                      {"activity-session", std::string(SESSION)},
                      {"device", "测试机"}};
        o.insert(extra_.begin(), extra_.end());
        return o;
    }

    RoundRun round(commands::Flag cancel = nullptr) {
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        ::testing::internal::CaptureStdout();
        Status st = commands::sync_with_password(options(), service_->password(), cancel,
                                                 testing::round_reconcile_on(clock_));
        std::string out = ::testing::internal::GetCapturedStdout();
        return {std::move(st), std::move(out)};
    }

    // Seeds files as another device; the new revision id.
    std::string seed(const nlohmann::json& files, const nlohmann::json& remove = nlohmann::json::array()) {
        auto made = service().control("files", {{"channel", "personal"}, {"files", files}, {"remove", remove}});
        EXPECT_TRUE(made) << made.error().debug();
        return made ? (*made)["id"].get<std::string>() : std::string();
    }

    std::vector<anchor::Entry> rows() const {
        auto a = anchor::Anchor::open_existing(state() / "anchor.db");
        EXPECT_TRUE(a) << a.error().debug();
        if (!a) return {};
        auto all = a->all();
        EXPECT_TRUE(all) << all.error().debug();
        return all ? *all : std::vector<anchor::Entry>{};
    }
    std::optional<anchor::Entry> row(std::string_view path) const {
        for (auto& r : rows())
            if (r.path == path) return r;
        return std::nullopt;
    }
    std::optional<std::string> meta(std::string_view key) const { return testing::anchor_meta(state(), key); }
    activity::Snapshot snapshot() const { return testing::session_snapshot(state(), SESSION); }
    static std::set<std::string> tree(const fs::path& dir) { return testing::tree(dir); }
    // Temporary files anywhere in the folder or the state directory.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const auto& base : {folder(), state()})
            for (const auto& name : tree(base))
                if (contains(name, ".vesk-tmp-")) out.push_back(name);
        return out;
    }
    std::vector<std::string> conflict_copies(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& name : tree(dir))
            if (contains(name, " (eddy ")) out.push_back(name);
        return out;
    }

    // The regular files of a walk of the folder as it is now.
    commands::LocalEntries walked_files() const { return testing::walked_files(options()); }

    // The download pass alone over `listing`, as a round that walked `local` and holds the anchor
    // row `agreed` runs it; the pass's outcome and what it printed.
    std::pair<Result<commands::EbbOutcome>, std::string> download_pass(const listing::ListingView& listing,
                                                                       const commands::LocalEntries& local,
                                                                       const anchor::Entry& agreed) {
        return download_pass(listing, local, std::vector<anchor::Entry>{agreed});
    }
    std::pair<Result<commands::EbbOutcome>, std::string> download_pass(const listing::ListingView& listing,
                                                                       const commands::LocalEntries& local,
                                                                       const std::vector<anchor::Entry>& agreed) {
        commands::AnchorByPath anchor;
        for (const anchor::Entry& row : agreed) anchor.emplace(row.path, row);
        return download_pass(listing, local, anchor);
    }
    // The same over the rows `anchor`, with the looks `looks` taken ahead over them.
    std::pair<Result<commands::EbbOutcome>, std::string> download_pass(const listing::ListingView& listing,
                                                                       const commands::LocalEntries& local,
                                                                       const commands::AnchorByPath& anchor,
                                                                       const commands::VouchedLooks* looks = nullptr) {
        auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
        EXPECT_TRUE(root) << root.error().debug();
        if (!root) return {std::unexpected(root.error()), ""};
        std::set<std::string> outgoing;
        commands::RetainedBodies retained;
        transfer::Client worker = client();
        commands::EbbContext context{worker, listing, local, outgoing, anchor, retained, nullptr, nullptr, looks};
        ::testing::internal::CaptureStdout();
        auto outcome = commands::run_ebb(vesk::RoundContext{vesk::RoundSettings::parse(options()), "", nullptr, clock_},
                                         *root, context);
        return {std::move(outcome), ::testing::internal::GetCapturedStdout()};
    }

    // Three files of "hello", synced and read once more after their change time settled: the rows
    // of "a.txt", "b.txt" and "c.txt", each with its receipt (a failure otherwise).
    std::vector<anchor::Entry> three_vouched_files() {
        for (const char* path : {"a.txt", "b.txt", "c.txt"}) dir_.write(std::string("folder/") + path, "hello");
        RoundRun first = round();
        EXPECT_TRUE(first.status) << first.out;
        clock_->advance(std::chrono::milliseconds(1100));
        RoundRun second = round();
        EXPECT_TRUE(second.status) << second.out;
        std::vector<anchor::Entry> agreed = rows();
        EXPECT_EQ(agreed.size(), 3u);
        for (const anchor::Entry& r : agreed) EXPECT_TRUE(r.verified_file) << r.path;
        return agreed;
    }

    std::vector<nlohmann::json> ebb_requests() {
        std::vector<nlohmann::json> out;
        for (const auto& record : log("/api/vesk/v1/ebb", "POST"))
            out.push_back(nlohmann::json::parse(record["body"].get<std::string>())["digests"]);
        return out;
    }
    std::size_t upload_calls() {
        std::size_t n = 0;
        for (std::string_view glob : {"/api/vesk/v1/sound", "/api/vesk/v1/drifts*", "/api/vesk/v1/weaves", "/api/vesk/v1/weaves/batch",
                                      "/api/vesk/v1/current*"})
            n += log(glob, "POST").size() + log(glob, "PUT").size();
        return n;
    }

    TempDir dir_;
    // Options added to every round of a test.
    SyncOptions extra_;
    // The clock of the rounds' passes: moved ahead where a file's change time must settle.
    std::shared_ptr<testing::MovedClock> clock_ = std::make_shared<testing::MovedClock>();
};

#define ASSERT_ROUND_OK(run) ASSERT_TRUE((run).status) << (run).status.error().debug() << "\n" << (run).out

TEST_F(ReconcileTest, EmptyFirstRoundPrintsZerosAndUploadsNothing) {
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    for (std::string_view line :
         {"=== sync 三方合并（channel: personal）===\n", "云端条目数      : 0\n", "保留本地改动    : 0\n",
          "本地删除待传播  : 0\n", "本地空目录待删除: 0\n", "跟随云端删除    : 0\n", "跟随云端删除空目录: 0\n",
          "=== ebb 完成（channel: personal）===\n", "current 条目数  : 0\n", "需落地文件数    : 0\n",
          "下载 drift 数   : 0\n", "实际下载正文字节: 0 B\n",
          "ORV_LOCAL_VERIFY checked_files=0 checked_bytes=0 cached_files=0 cached_bytes=0\n", "本地复用文件数  : 0\n",
          "实际落地文件数  : 0\n", "落地字节数      : 0 B\n", "冲突(eddy)数    : 0\n", "需要上行 flow   : false\n",
          "[PHASE] download 正在下载文件（已完成 0/0 份 · 已落地 0.0 MB）\n"})
        EXPECT_TRUE(contains(run.out, line)) << line << "\n" << run.out;
    EXPECT_TRUE(contains(run.out, "sync 完成，耗时 "));
    EXPECT_EQ(upload_calls(), 0u);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(tree(folder()).empty());
    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.successes, 1u);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(s.phase, "done");
}

TEST_F(ReconcileTest, NewCloudFilesLandAndAreRecorded) {
    std::string id = seed({{{"path", "a.txt"}, {"text", "hello"}}, {{"path", "sub/b.txt"}, {"text", "world!"}}});
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_EQ(TempDir::read(folder() / "a.txt"), "hello");
    EXPECT_EQ(TempDir::read(folder() / "sub" / "b.txt"), "world!");
    EXPECT_TRUE(contains(run.out, "需落地文件数    : 2\n"));
    EXPECT_TRUE(contains(run.out, "实际落地文件数  : 2\n"));
    EXPECT_TRUE(contains(run.out, "落地字节数      : 11 B\n"));
    EXPECT_TRUE(contains(run.out, "[PHASE] download 正在下载文件（已完成 2/2 份 · 已落地 0.0 MB）\n"));
    EXPECT_TRUE(contains(run.out, "需要上行 flow   : false\n"));
    // Two small files share one chunk request.
    EXPECT_EQ(ebb_requests().size(), 1u);

    auto a = row("a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "file");
    EXPECT_EQ(a->size, 5u);
    EXPECT_EQ(a->current_id, id);
    EXPECT_TRUE(a->weave_digest);
    auto sub = row("sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->kind, "dir");
    EXPECT_TRUE(sub->directory_identity);
    EXPECT_EQ(meta("current_id"), id);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(snapshot().phase, "done");

    // A second round finds everything in place: nothing is downloaded again.
    service().clear_log();
    RoundRun again = round();
    ASSERT_ROUND_OK(again);
    EXPECT_TRUE(contains(again.out, "需落地文件数    : 0\n"));
    EXPECT_TRUE(ebb_requests().empty());
    EXPECT_EQ(upload_calls(), 0u);
}

TEST_F(ReconcileTest, CloudDeletionsRemoveUnchangedFilesAndKeepEditedOnesAsCopies) {
    seed({{{"path", "plain.txt"}, {"text", "unchanged"}}, {{"path", "edited.txt"}, {"text", "original"}}});
    ASSERT_ROUND_OK(round());
    dir_.write("folder/edited.txt", "edited on this phone");
    seed(nlohmann::json::array(), {"plain.txt", "edited.txt"});

    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_TRUE(contains(run.out, "跟随云端删除    : 2\n"));
    EXPECT_FALSE(fs::exists(folder() / "plain.txt"));
    EXPECT_FALSE(fs::exists(folder() / "edited.txt"));
    auto copies = conflict_copies(folder());
    ASSERT_EQ(copies.size(), 1u) << run.out;
    EXPECT_TRUE(copies[0].starts_with("edited"));
    EXPECT_EQ(TempDir::read(folder() / copies[0]), "edited on this phone");
    EXPECT_FALSE(row("plain.txt"));
    EXPECT_FALSE(row("edited.txt"));
    // The kept edit is new local work: the upload pass runs.
    EXPECT_TRUE(contains(run.out, "需要上行 flow   : true\n"));
}

TEST_F(ReconcileTest, BothSidesEditedCloudVersionLandsLocalSurvivesAsCopy) {
    seed({{{"path", "doc.txt"}, {"text", "version one"}}});
    ASSERT_ROUND_OK(round());
    dir_.write("folder/doc.txt", "phone edit");
    seed({{{"path", "doc.txt"}, {"text", "cloud edit, longer"}}});

    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_EQ(TempDir::read(folder() / "doc.txt"), "cloud edit, longer");
    auto copies = conflict_copies(folder());
    ASSERT_EQ(copies.size(), 1u) << run.out;
    EXPECT_EQ(TempDir::read(folder() / copies[0]), "phone edit");
    EXPECT_TRUE(contains(run.out, "冲突(eddy)数    : 1\n"));
    EXPECT_TRUE(contains(run.out, "需要上行 flow   : true\n"));
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(ReconcileTest, LocalDirectoryMeetingACloudFileIsMovedAside) {
    dir_.write("folder/t/inner.txt", "mine");
    seed({{{"path", "t"}, {"text", "a cloud file"}}});
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_TRUE(contains(run.out, "已保留本地异类同名条目：t -> t (eddy ")) << run.out;
    EXPECT_EQ(TempDir::read(folder() / "t"), "a cloud file");
    auto copies = conflict_copies(folder());
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(TempDir::read(folder() / copies[0] / "inner.txt"), "mine");
    EXPECT_EQ(row("t")->kind, "file");
}

TEST_F(ReconcileTest, SixtyFiveFilesLandInBatchesOfSixtyFourAndOne) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 65; ++i) files.push_back({{"path", fmt::format("f{:02}.txt", i)}, {"text", fmt::format("body {}", i)}});
    seed(files);
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    auto asked = ebb_requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].size(), 64u);
    EXPECT_EQ(asked[1].size(), 1u);
    EXPECT_TRUE(contains(run.out, "[PHASE] download 正在下载文件（已完成 64/65 份 · 已落地 0.0 MB）\n"));
    EXPECT_TRUE(contains(run.out, "[PHASE] download 正在下载文件（已完成 65/65 份 · 已落地 0.0 MB）\n"));
    EXPECT_TRUE(contains(run.out, "实际落地文件数  : 65\n"));
    EXPECT_EQ(TempDir::read(folder() / "f64.txt"), "body 64");
    EXPECT_EQ(rows().size(), 65u);
}

TEST_F(ReconcileTest, DroppedFrameStreamIsRequestedOnceMore) {
    seed({{{"path", "x1.txt"}, {"text", "one"}}, {{"path", "x2.txt"}, {"text", "two"}}, {{"path", "x3.txt"}, {"text", "three"}}});
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/ebb"}, {"action", "cut"}, {"frames", 1}, {"times", 1}});
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    auto asked = ebb_requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].size(), 3u);
    EXPECT_EQ(asked[1].size(), 2u);
    EXPECT_EQ(TempDir::read(folder() / "x3.txt"), "three");
    EXPECT_EQ(snapshot().retried_reads, 1u);
}

TEST_F(ReconcileTest, FrameStreamDroppedTwiceFailsWithoutLeavingAnything) {
    seed({{{"path", "x1.txt"}, {"text", "one"}}, {{"path", "x2.txt"}, {"text", "two"}}, {{"path", "x3.txt"}, {"text", "three"}}});
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/ebb"}, {"action", "cut"}, {"frames", 1}, {"times", 2}});
    RoundRun run = round();
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(run.status.error().is<transfer::TransferError>()) << run.status.error().debug();
    EXPECT_EQ(ebb_requests().size(), 2u);
    EXPECT_FALSE(contains(run.out, "=== ebb 完成"));
    EXPECT_TRUE(temporaries().empty());
    for (std::string_view name : {"x1.txt", "x2.txt", "x3.txt"}) {
        EXPECT_FALSE(fs::exists(folder() / name));
        EXPECT_FALSE(row(name));
    }
    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.failure_phase, "download");

    // The next round picks up and lands everything.
    ASSERT_TRUE(service().clear_faults());
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(TempDir::read(folder() / "x2.txt"), "two");
}

TEST_F(ReconcileTest, CancelDuringTheSecondBatchKeepsTheFirstLandedAndPauses) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 65; ++i) files.push_back({{"path", fmt::format("f{:02}.txt", i)}, {"text", fmt::format("body {}", i)}});
    seed(files);
    // The second batch's request is held up long enough for the watcher below to cancel.
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/ebb"}, {"action", "delay"}, {"seconds", 3}, {"skip", 1}, {"times", 1}});

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        // Cancels once the first batch is recorded and the second file's staged body exists: the
        // stop then meets the second file's own chunk stream.
        auto staging_body = [&] {
            std::error_code ec;
            for (auto it = fs::directory_iterator(state() / "staged-downloads", ec); !ec && it != fs::directory_iterator();
                 it.increment(ec))
                if (contains(it->path().filename().string(), ".vesk-tmp-")) return true;
            return false;
        };
        while (!done) {
            if (fs::exists(state() / "anchor.db")) {
                if (auto a = anchor::Anchor::open_existing(state() / "anchor.db")) {
                    auto all = a->all();
                    if (all && all->size() >= 64 && staging_body()) {
                        cancel->store(true);
                        return;
                    }
                }
            }
            std::this_thread::yield();
        }
    });
    RoundRun run = round(cancel);
    done = true;
    watcher.join();

    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().kind(), ErrorKind::Interrupted) << run.status.error().debug();
    EXPECT_TRUE(contains(run.status.error().message(), "本轮同步已暂停")) << run.status.error().debug();
    EXPECT_EQ(rows().size(), 64u);
    EXPECT_EQ(TempDir::read(folder() / "f63.txt"), "body 63");
    EXPECT_FALSE(fs::exists(folder() / "f64.txt"));
    EXPECT_TRUE(temporaries().empty());
    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.phase, "paused");
    EXPECT_EQ(s.failures, 0u);

    ASSERT_TRUE(service().clear_faults());
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(TempDir::read(folder() / "f64.txt"), "body 64");
    EXPECT_EQ(rows().size(), 65u);
}

TEST_F(ReconcileTest, CancelEndsADownloadThatTheServerStalls) {
    seed({{{"path", "a.txt"}, {"text", "body a"}}, {{"path", "b.txt"}, {"text", "body b"}}});
    // One frame arrives, then the server keeps the connection open and silent for a minute.
    fault({{"method", "POST"}, {"path", "/api/vesk/v1/ebb"}, {"action", "cut"}, {"frames", 1}, {"hold", 60}});
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        while (log("/api/vesk/v1/ebb", "POST").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    auto started = std::chrono::steady_clock::now();
    RoundRun run = round(cancel);
    auto waited = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().kind(), ErrorKind::Interrupted) << run.status.error().debug();
    EXPECT_EQ(run.status.error().message(), "本轮同步已暂停") << run.status.error().debug();
    EXPECT_LT(waited, std::chrono::seconds(30));
    activity::Snapshot s = snapshot();
    EXPECT_EQ(s.phase, "paused");
    EXPECT_EQ(s.failures, 0u);
    EXPECT_TRUE(temporaries().empty());

    ASSERT_TRUE(service().clear_faults());
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(TempDir::read(folder() / "b.txt"), "body b");
}

TEST_F(ReconcileTest, HostileListingPathsAreRefusedAndNothingIsWrittenOutside) {
    auto made = service().control("files", {{"channel", "personal"}, {"files", {{{"path", "seed.txt"}, {"text", "x"}}}}});
    ASSERT_TRUE(made) << made.error().debug();
    std::string weave = (*made)["files"]["seed.txt"]["weave"];
    fs::create_directory_symlink(dir_.path() / "outside", folder() / "link");
    ASSERT_TRUE(fs::is_symlink(folder() / "link"));
    ASSERT_TRUE(tree(folder()).contains("link")) << ::testing::PrintToString(tree(folder()));

    struct Case {
        std::string path;
        std::string kind;
        std::string_view refusal;
    };
    for (const Case& c : {Case{"../evil", "file", "非法相对路径：../evil"}, Case{"a/../b", "file", "非法相对路径：a/../b"},
                          Case{"link/x", "file", "同步路径包含链接或重解析点：link/x"},
                          Case{"../evildir", "dir", "非法相对路径：../evildir"}}) {
        nlohmann::json entry = {{"path", c.path}, {"kind", c.kind}, {"mtime_ns", 1}, {"size", c.kind == "file" ? 1 : 0}};
        entry["weave_digest"] = c.kind == "file" ? nlohmann::json(weave) : nlohmann::json(nullptr);
        ASSERT_TRUE(service().control("listing", {{"channel", "personal"}, {"entries", {entry}}}));
        RoundRun run = round();
        ASSERT_FALSE(run.status) << c.path;
        EXPECT_TRUE(contains(run.status.error().message(), c.refusal)) << run.status.error().debug();
        EXPECT_EQ(tree(dir_.path() / "outside"), std::set<std::string>{}) << c.path;
        std::set<std::string> expected{"folder", "folder/link", "outside", "state"};
        for (const auto& name : tree(state())) expected.insert("state/" + name);
        EXPECT_EQ(tree(dir_.path()), expected) << c.path;
        EXPECT_FALSE(row(c.path));
    }
}

TEST_F(ReconcileTest, ListingWithoutRevisionAfterSyncRemovesNothing) {
    seed({{{"path", "keep.txt"}, {"text", "precious"}}});
    ASSERT_ROUND_OK(round());
    ASSERT_TRUE(meta("current_id"));
    reply_once("/api/vesk/v1/current", {{"channel", "personal"}, {"id", nullptr}, {"entries", nlohmann::json::array()}},
               "GET");
    RoundRun run = round();
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(contains(run.status.error().message(), "云端未能提供之前已同步的目录版本，已保留本地文件"))
        << run.status.error().debug();
    EXPECT_EQ(TempDir::read(folder() / "keep.txt"), "precious");
    EXPECT_TRUE(row("keep.txt"));
    EXPECT_FALSE(contains(run.out, "跟随云端删除"));
}

TEST_F(ReconcileTest, ReceiveOnlyAttemptLandsButNeverUploads) {
    seed({{{"path", "in.txt"}, {"text", "incoming"}}});
    dir_.write("folder/local-only.txt", "not yet on the server");
    transfer::Client worker = client();
    auto listing = worker.get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
    ASSERT_TRUE(root) << root.error().debug();
    service().clear_log();

    ::testing::internal::CaptureStdout();
    Status st = commands::reconcile(vesk::RoundContext{vesk::RoundSettings::parse(options()), service().password(), nullptr}, *root,
                                    commands::ReceiveOnly{std::move(*listing), worker});
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().debug() << out;
    EXPECT_EQ(TempDir::read(folder() / "in.txt"), "incoming");
    EXPECT_TRUE(contains(out, "需要上行 flow   : true\n")) << out;
    EXPECT_EQ(upload_calls(), 0u);
    EXPECT_TRUE(log("/api/vesk/v1/current", "GET").empty());
}

TEST_F(ReconcileTest, ServerWeavesAreCheckedBeforeAnyChunkIsRequested) {
    // One chunk of ten bytes held by the server.
    std::string ten = "0123456789";
    ASSERT_TRUE(service().control("chunks", {{"chunks", {"MDEyMzQ1Njc4OQ=="}}}));
    std::string chunk = drift::digest(ten);
    struct Case {
        std::string name;
        nlohmann::json weave;
        std::string_view refusal;
        bool asks_chunks;
        // Served under an id that is not the weave's own digest.
        bool foreign_id = false;
    };
    std::vector<Case> cases{
        {"sizes", {{"path", "bad.bin"}, {"size", 4096}, {"whole", drift::digest(ten)},
                   {"drifts", {{{"digest", chunk}, {"bytes", 10}}}}},
         "weave_size_mismatch", false},
        {"encrypted", {{"path", "bad.bin"}, {"size", 10}, {"whole", drift::digest(ten)},
                       {"drifts", {{{"digest", chunk}, {"bytes", 10}, {"nonce", "n"}}}}},
         "此文件属于加密空间，需要相应的密钥", false},
        // Consistent on paper, but the chunk is longer than declared: the frame is refused as it
        // arrives, before it is kept.
        {"short", {{"path", "bad.bin"}, {"size", 3}, {"whole", drift::digest("012")},
                   {"drifts", {{{"digest", chunk}, {"bytes", 3}}}}},
         "drift 长度不符 bad.bin：期望 3 实得 10", true},
        // A sound weave, but the server names it by another id.
        {"foreign", {{"path", "bad.bin"}, {"size", 10}, {"whole", drift::digest(ten)},
                     {"drifts", {{{"digest", chunk}, {"bytes", 10}}}}},
         "取 weave 清单失败 bad.bin：云端返回的正文清单与其编号不符", false, true},
    };
    auto made = service().control("files", {{"channel", "personal"}, {"files", {{{"path", "good.txt"}, {"text", "fine"}}}}});
    ASSERT_TRUE(made);
    std::string good = (*made)["files"]["good.txt"]["weave"];
    for (const Case& c : cases) {
        nlohmann::json stored = {{"weave", c.weave}};
        if (c.foreign_id) stored["id"] = drift::digest(c.name);
        auto ids = service().control("weaves", {{"weaves", {stored}}});
        ASSERT_TRUE(ids);
        std::string id = (*ids)["ids"][0];
        nlohmann::json entries = {
            {{"path", "bad.bin"}, {"kind", "file"}, {"mtime_ns", 1}, {"size", c.weave["size"]}, {"weave_digest", id}},
            {{"path", "good.txt"}, {"kind", "file"}, {"mtime_ns", 1}, {"size", 4}, {"weave_digest", good}}};
        ASSERT_TRUE(service().control("listing", {{"channel", "personal"}, {"entries", entries}}));
        ASSERT_TRUE(service().clear_log());
        RoundRun run = round();
        ASSERT_FALSE(run.status) << c.name;
        EXPECT_TRUE(contains(run.status.error().message(), c.refusal)) << run.status.error().debug();
        EXPECT_EQ(ebb_requests().empty(), !c.asks_chunks) << c.name;
        EXPECT_FALSE(fs::exists(folder() / "bad.bin")) << c.name;
        EXPECT_FALSE(row("bad.bin")) << c.name;
        EXPECT_TRUE(temporaries().empty()) << c.name;
    }
}

// A file that its anchor row and volume receipt vouch for is not read, but the weave the listing
// names for it must still read as one that needs no decryption key.
TEST_F(ReconcileTest, VouchedFileIsNotReadButItsWeaveIsStillChecked) {
    seed({{{"path", "a.txt"}, {"text", "hello"}}});
    ASSERT_ROUND_OK(round());
    // Once its change time has settled, one more reading gives the file its receipt.
    clock_->advance(std::chrono::milliseconds(1100));
    RoundRun checked = round();
    ASSERT_TRUE(checked.status) << checked.status.error().debug();
    EXPECT_TRUE(contains(checked.out, "checked_files=1 checked_bytes=5 cached_files=0")) << checked.out;
    RoundRun vouched = round();
    ASSERT_TRUE(vouched.status) << vouched.status.error().debug();
    EXPECT_TRUE(contains(vouched.out, "checked_files=0 checked_bytes=0 cached_files=1 cached_bytes=5")) << vouched.out;

    // The same version, named by a weave whose chunk carries a field of encrypted spaces, for
    // the listing and the anchor row alike.
    auto a = row("a.txt");
    ASSERT_TRUE(a && a->weave_digest && a->verified_file);
    auto served = client().get_weave(*a->weave_digest);
    ASSERT_TRUE(served) << served.error().debug();
    nlohmann::json weave = {{"path", "a.txt"}, {"size", 5}, {"whole", (*served)["whole"]},
                            {"drifts", (*served)["drifts"]}};
    weave["drifts"][0]["nonce"] = "n";
    auto ids = service().control("weaves", {{"weaves", {{{"weave", weave}}}}});
    ASSERT_TRUE(ids);
    std::string id = (*ids)["ids"][0];
    nlohmann::json listed = {{"path", "a.txt"}, {"kind", "file"}, {"mtime_ns", 1}, {"size", 5}, {"weave_digest", id}};
    ASSERT_TRUE(service().control("listing", {{"channel", "personal"}, {"entries", {listed}}}));
    {
        auto store = anchor::Anchor::open_existing(state() / "anchor.db");
        ASSERT_TRUE(store) << store.error().debug();
        anchor::Entry renamed = *a;
        renamed.weave_digest = id;
        ASSERT_TRUE(store->upsert_many(std::span<const anchor::Entry>(&renamed, 1)));
    }
    RoundRun run = round();
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(contains(run.status.error().message(), "此文件属于加密空间，需要相应的密钥"))
        << run.status.error().debug();
    EXPECT_EQ(TempDir::read(folder() / "a.txt"), "hello");
}

TEST_F(ReconcileTest, SecondRoundOfABindingIsRefusedWhileTheFirstHoldsIt) {
    seed({{{"path", "a.txt"}, {"text", "hello"}}});
    fs::create_directories(state());
    {
        // Another round holds the state directory.
        auto held = platform::DirHandle::open(state());
        ASSERT_TRUE(held);
        ASSERT_EQ(::flock(held->fd(), LOCK_EX | LOCK_NB), 0);
        ASSERT_TRUE(service().clear_log());
        RoundRun run = round();
        ASSERT_FALSE(run.status);
        EXPECT_EQ(run.status.error().kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(run.status.error().message(), commands::ROUND_ALREADY_RUNNING);
        EXPECT_TRUE(log("*").empty());
        EXPECT_FALSE(fs::exists(state() / "anchor.db"));
        EXPECT_FALSE(fs::exists(folder() / "a.txt"));
    }
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(TempDir::read(folder() / "a.txt"), "hello");
}

TEST_F(ReconcileTest, VolumeWithoutLocksRunsTheRoundUnguarded) {
    seed({{{"path", "a.txt"}, {"text", "hello"}}});
    platform::seam::Scope seam;
    // The state directory's volume refuses locks: the round runs all the same.
    platform::seam::fail_next(platform::Call::Flock, ENOLCK);
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(TempDir::read(folder() / "a.txt"), "hello");
    // Any other failure of the lock ends the round before it starts.
    platform::seam::fail_next(platform::Call::Flock, EIO);
    RoundRun run = round();
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().raw_os_error(), EIO) << run.status.error().debug();
}

TEST_F(ReconcileTest, StagingLeftoversOfAKilledRoundAreClearedAtTheNextRound) {
    fs::create_directories(state() / "staged-downloads");
    dir_.write("state/staged-downloads/.vesk-tmp-1f-2e-3", "");
    ASSERT_ROUND_OK(round());
    EXPECT_TRUE(tree(state() / "staged-downloads").empty());
}

TEST_F(ReconcileTest, FailedRecordOfABatchStaysTheCauseOfItsFailure) {
    ASSERT_ROUND_OK(round());
    // The store refuses the record of "a.txt"; "b.bin" of the same batch fails its whole check.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((state() / "anchor.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse_a BEFORE INSERT ON anchor_entries WHEN NEW.path = 'a.txt' "
                               "BEGIN SELECT RAISE(ABORT, 'record refused by the test'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    std::string ten = "0123456789";
    ASSERT_TRUE(service().control("chunks", {{"chunks", {"MDEyMzQ1Njc4OQ=="}}}));
    nlohmann::json wrong = {{"path", "b.bin"}, {"size", 10}, {"whole", drift::digest("not the body")},
                            {"drifts", {{{"digest", drift::digest(ten)}, {"bytes", 10}}}}};
    auto ids = service().control("weaves", {{"weaves", {{{"weave", wrong}}}}});
    ASSERT_TRUE(ids);
    auto made = service().control("files", {{"channel", "personal"}, {"files", {{{"path", "a.txt"}, {"text", "fine"}}}}});
    ASSERT_TRUE(made);
    nlohmann::json entries = {
        {{"path", "a.txt"}, {"kind", "file"}, {"mtime_ns", 1}, {"size", 4}, {"weave_digest", (*made)["files"]["a.txt"]["weave"]}},
        {{"path", "b.bin"}, {"kind", "file"}, {"mtime_ns", 1}, {"size", 10}, {"weave_digest", (*ids)["ids"][0]}}};
    ASSERT_TRUE(service().control("listing", {{"channel", "personal"}, {"entries", entries}}));

    RoundRun run = round();
    ASSERT_FALSE(run.status);
    const Error& error = run.status.error();
    EXPECT_TRUE(contains(error.message(), "整文件校验/落地失败 b.bin")) << error.debug();
    std::string causes;
    for (const Error* c = error.cause(); c; c = c->cause()) causes += c->message() + "\n";
    EXPECT_TRUE(contains(causes, "record refused by the test")) << error.debug() << "\n" << causes;
    EXPECT_EQ(TempDir::read(folder() / "a.txt"), "fine");
    EXPECT_FALSE(fs::exists(folder() / "b.bin"));
}

TEST_F(ReconcileTest, ChangedLargeFileReusesTheChunksOfItsPriorVersion) {
    std::string body;
    for (int i = 0; i < 4 * 65536; ++i) body.push_back(static_cast<char>('a' + (i * 7 + i / 1000) % 26));
    auto b64 = [](const std::string& bytes) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        for (; i + 2 < bytes.size(); i += 3) {
            unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
            out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += t[v & 63];
        }
        if (i + 1 == bytes.size()) {
            unsigned v = (unsigned char)bytes[i] << 16;
            out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += "==";
        } else if (i + 2 == bytes.size()) {
            unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
            out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += '=';
        }
        return out;
    };
    auto seed_fixed = [&](const std::string& bytes) {
        auto made = service().control("files", {{"channel", "personal"},
                                                 {"chunking", "fixed"},
                                                 {"chunkSize", 65536},
                                                 {"files", {{{"path", "big.bin"}, {"base64", b64(bytes)}}}}});
        ASSERT_TRUE(made) << made.error().debug();
    };
    seed_fixed(body);
    ASSERT_ROUND_OK(round());
    ASSERT_EQ(TempDir::read(folder() / "big.bin"), body);

    std::string changed = body;
    for (int i = 0; i < 100; ++i) changed[2 * 65536 + i] = '#';
    seed_fixed(changed);
    ASSERT_TRUE(service().clear_log());
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_EQ(TempDir::read(folder() / "big.bin"), changed);
    auto asked = ebb_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].size(), 1u);
    EXPECT_TRUE(contains(run.out, "下载 drift 数   : 1\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "实际下载正文字节: 65536 B\n")) << run.out;
    EXPECT_TRUE(conflict_copies(folder()).empty());
    EXPECT_EQ(snapshot().reused_prior_bytes, 3u * 65536);
    EXPECT_TRUE(contains(run.out, "需要上行 flow   : false\n"));
}

TEST_F(ReconcileTest, BodiesAlreadyOnThePhoneAreCopiedNotDownloaded) {
    seed({{{"path", "old-name.txt"}, {"text", "a body that moves"}}});
    ASSERT_ROUND_OK(round());
    // The cloud renamed the file and added two files sharing a new body.
    seed({{{"path", "new-name.txt"}, {"text", "a body that moves"}},
          {{"path", "twin1.txt"}, {"text", "twins"}},
          {{"path", "twin2.txt"}, {"text", "twins"}}},
         {"old-name.txt"});
    ASSERT_TRUE(service().clear_log());
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_FALSE(fs::exists(folder() / "old-name.txt"));
    EXPECT_EQ(TempDir::read(folder() / "new-name.txt"), "a body that moves");
    EXPECT_EQ(TempDir::read(folder() / "twin1.txt"), "twins");
    EXPECT_EQ(TempDir::read(folder() / "twin2.txt"), "twins");
    EXPECT_TRUE(contains(run.out, "本地复用文件数  : 1\n")) << run.out;
    auto asked = ebb_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].size(), 1u);
    EXPECT_EQ(snapshot().reused, 1u);
    EXPECT_TRUE(conflict_copies(folder()).empty());
}

TEST_F(ReconcileTest, CloudEntriesTheWalkNeverSeesAreNeitherLandedNorDeleted) {
    // The walk leaves out what the ignore rules exclude and the engine's private names. A cloud
    // entry there must neither land (the next round would take it for a local deletion) nor stop
    // the round when a local file the walk skips stands at its path.
    struct Case {
        std::string name;
        bool phone_folder;
    };
    for (const Case& c : {Case{"plain folder", false}, Case{"phone-chosen folder", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        extra_.clear();
        if (c.phone_folder) extra_["mobile-selected-folder"] = "";

        seed({{{"path", "notes.txt"}, {"text", "synced"}},
              {{"path", "target/out.bin"}, {"text", "cloud build output"}},
              {{"path", "node_modules/m.js"}, {"text", "module"}},
              {{"path", ".vesk/private"}, {"text", "engine state of another client"}},
              {{"path", ".git/config"}, {"text", "[core]"}}});
        dir_.write("folder/target/out.bin", "my own build");

        for (int i = 0; i < 2; ++i) {
            RoundRun run = round();
            ASSERT_ROUND_OK(run) << "round " << i + 1;
        }
        EXPECT_EQ(TempDir::read(folder() / "notes.txt"), "synced");
        EXPECT_EQ(TempDir::read(folder() / "target" / "out.bin"), "my own build");
        EXPECT_FALSE(fs::exists(folder() / "node_modules"));
        EXPECT_FALSE(fs::exists(folder() / ".vesk"));
        // A phone-chosen folder leaves every ".git" directory out; a plain one synchronises it.
        EXPECT_EQ(fs::exists(folder() / ".git" / "config"), !c.phone_folder);
        EXPECT_EQ(row(".git/config").has_value(), !c.phone_folder);
        for (std::string_view kept : {"target/out.bin", "node_modules/m.js", ".vesk/private"})
            EXPECT_FALSE(row(kept)) << kept;

        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        std::set<std::string> paths;
        for (const auto& e : (*listing)["entries"]) paths.insert(e["path"].get<std::string>());
        for (std::string_view kept : {"notes.txt", "target/out.bin", "node_modules/m.js", ".vesk/private", ".git/config"})
            EXPECT_TRUE(paths.contains(std::string(kept))) << kept << " was deleted from the server";
    }
}

TEST_F(ReconcileTest, RetiredFolderHoldingOnlyIgnoredFilesLeavesTheRoundsQuiet) {
    // A folder the server retired is on the disk of a device that starts over, holding nothing
    // but what the ignore rules leave out: the upload pass keeps it out of the listing, so once
    // its retained row is written no round may take it for new local work and post the same
    // listing again. (With whole trees deleted on the server such a folder follows the cloud.)
    ASSERT_TRUE(service().set_capabilities({{"directoryTreeDeletes", nullptr}}));
    dir_.write("folder/d/f.txt", "synced");
    ASSERT_ROUND_OK(round());
    seed({{{"path", "elsewhere.txt"}, {"text", "another device"}}}, {"d/f.txt", "d"});
    fs::remove_all(state());
    fs::remove_all(folder() / "d");
    dir_.write("folder/d/target/out.o", "my own build");

    RoundRun first = round();
    ASSERT_ROUND_OK(first);
    auto retained = row("d");
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->kind, "unconfirmed-dir");
    auto settled = client().get_current("personal");
    ASSERT_TRUE(settled) << settled.error().debug();
    for (int i = 0; i < 2; ++i) {
        RoundRun run = round();
        ASSERT_ROUND_OK(run) << "round " << i + 2;
        EXPECT_TRUE(contains(run.out, "需要上行 flow   : false")) << run.out;
    }
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    EXPECT_EQ((*listing)["id"], (*settled)["id"]) << "a quiet round posted a listing";
    std::set<std::string> paths;
    for (const auto& e : (*listing)["entries"]) paths.insert(e["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"elsewhere.txt"}));
    EXPECT_EQ(TempDir::read(folder() / "d" / "target" / "out.o"), "my own build");

    // A file put into it makes it a folder to post again.
    dir_.write("folder/d/new.txt", "new");
    RoundRun posted = round();
    ASSERT_ROUND_OK(posted);
    EXPECT_TRUE(contains(posted.out, "需要上行 flow   : true")) << posted.out;
    listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    paths.clear();
    for (const auto& e : (*listing)["entries"]) paths.insert(e["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"d", "d/new.txt", "elsewhere.txt"}));
}

TEST_F(ReconcileTest, NamesTheServiceCannotHoldStayOutAndTheRestSyncs) {
    // Local names that are not UTF-8 or hold a backslash, and a cloud name with a backslash that
    // another device could store: each stays where it is, reported, never landed nor deleted.
    seed({{{"path", "x\\y.txt"}, {"text", "from a device that allows it"}},
          {{"path", "shared.txt"}, {"text", "shared"}}});
    dir_.write("folder/good.txt", "good");
    dir_.write("folder/caf\xe9.txt", "latin-1 name");
    dir_.write("folder/a\\b.txt", "backslash");
    dir_.write("folder/bad\xff/inner.txt", "inside a bad name");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(fmt::format("round {}", i + 1));
        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        // Once in each round, however often the round walks the folder.
        const std::string line = "  · <无法同步的名称> → 3 项（如 a\\\\b.txt、bad\\xff、caf\\xe9.txt）\n";
        auto first = run.out.find(line);
        EXPECT_NE(first, std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(line, first + 1), std::string::npos) << run.out;
    }
    EXPECT_EQ(TempDir::read(folder() / "shared.txt"), "shared");
    EXPECT_FALSE(fs::exists(folder() / "x\\y.txt"));
    EXPECT_EQ(TempDir::read(folder() / "caf\xe9.txt"), "latin-1 name");
    EXPECT_EQ(TempDir::read(folder() / "a\\b.txt"), "backslash");
    EXPECT_EQ(TempDir::read(folder() / "bad\xff" / "inner.txt"), "inside a bad name");
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    std::set<std::string> paths;
    for (const auto& e : (*listing)["entries"]) paths.insert(e["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"good.txt", "shared.txt", "x\\y.txt"}));
    std::set<std::string> known;
    for (const auto& r : rows()) known.insert(r.path);
    EXPECT_EQ(known, (std::set<std::string>{"good.txt", "shared.txt"}));
}

TEST_F(ReconcileTest, NestedStateDirectoryNamesSyncBothWays) {
    // Only the folder's own ".vesk" is the engine's; "sub/.vesk" is the user's like any other
    // folder: the walk, the upload and the download pass treat it alike on both devices, with and
    // without the phone-folder option, whether the state folder lies inside the folder or not.
    struct Case {
        bool phone_folder;
        bool state_inside;
    };
    for (const Case& c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(fmt::format("phone folder {}, state folder {}", c.phone_folder, c.state_inside ? "inside" : "outside"));
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
        fs::remove_all(dir_.path() / "devices");
        auto device = [&](std::string_view name) {
            fs::path base = dir_.path() / "devices" / std::string(name);
            fs::create_directories(base / "folder");
            SyncOptions o{{"server", service().base_url()}, {"user", service().user()},
                          {"channel", "personal"},           {"local", (base / "folder").string()},
                          {"device", std::string(name)}};
            if (!c.state_inside) o["state-dir"] = (base / "state").string();
            if (c.phone_folder) o["mobile-selected-folder"] = "";
            return std::pair(base / "folder", o);
        };
        auto run = [&](const SyncOptions& o) {
            ::testing::internal::CaptureStdout();
            Status st = commands::sync_with_password(o, service().password(), std::make_shared<std::atomic<bool>>(false),
                                                     commands::round_reconcile());
            std::string out = ::testing::internal::GetCapturedStdout();
            EXPECT_TRUE(st) << st.error().debug() << "\n" << out;
        };
        auto [a, a_options] = device("A");
        auto [b, b_options] = device("B");
        dir_.write(fs::relative(a / "sub" / ".vesk" / "notes.txt", dir_.path()), "user notes");
        dir_.write(fs::relative(a / "sub" / ".vesk" / "deeper" / "x.txt", dir_.path()), "deeper");
        run(a_options);
        run(b_options);
        EXPECT_EQ(TempDir::read(b / "sub" / ".vesk" / "notes.txt"), "user notes");
        EXPECT_EQ(TempDir::read(b / "sub" / ".vesk" / "deeper" / "x.txt"), "deeper");

        // Back the other way.
        dir_.write(fs::relative(b / "sub" / ".vesk" / "notes.txt", dir_.path()), "user notes, edited on B");
        dir_.write(fs::relative(b / "sub" / ".vesk" / "new.txt", dir_.path()), "new on B");
        run(b_options);
        run(a_options);
        EXPECT_EQ(TempDir::read(a / "sub" / ".vesk" / "notes.txt"), "user notes, edited on B");
        EXPECT_EQ(TempDir::read(a / "sub" / ".vesk" / "new.txt"), "new on B");

        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        std::set<std::string> paths;
        for (const auto& e : (*listing)["entries"]) paths.insert(e["path"].get<std::string>());
        EXPECT_EQ(paths, (std::set<std::string>{"sub", "sub/.vesk", "sub/.vesk/deeper", "sub/.vesk/deeper/x.txt",
                                                "sub/.vesk/new.txt", "sub/.vesk/notes.txt"}));
        EXPECT_EQ(fs::exists(a / ".vesk"), c.state_inside);
        EXPECT_EQ(fs::exists(b / ".vesk"), c.state_inside);
    }
}

TEST_F(ReconcileTest, UploadPassSeesWhatTheRoundChangedAndReportsExclusionsAsItsOwnWalk) {
    // Each round takes one change from the cloud and uploads one new local file. The upload pass
    // goes by the round's walk where nothing the round did since can have changed the folder, and
    // looks again where it did: a file landed or a folder made must not read as a local deletion,
    // nor a file removed after the cloud as one that went away under the upload.
    seed({{{"path", "kept.txt"}, {"text", "kept"}}, {{"path", "gone.txt"}, {"text", "to be deleted"}}});
    dir_.write("folder/.DS_Store", "excluded");
    ASSERT_ROUND_OK(round());
    struct Case {
        const char* name;
        std::function<void()> cloud_change;
        std::set<std::string> listed;
    };
    const Case cases[] = {
        {"nothing from the cloud", [] {}, {"kept.txt", "gone.txt", "local-0.txt"}},
        {"a file landed", [&] { seed({{{"path", "landed.txt"}, {"text", "from the cloud"}}}); },
         {"kept.txt", "gone.txt", "local-0.txt", "landed.txt", "local-1.txt"}},
        {"a folder made",
         [&] {
             auto made = service().control("files", {{"channel", "personal"}, {"dirs", {"made"}}});
             ASSERT_TRUE(made) << made.error().debug();
         },
         {"kept.txt", "gone.txt", "local-0.txt", "landed.txt", "local-1.txt", "made", "local-2.txt"}},
        {"a deletion followed", [&] { seed(nlohmann::json::array(), {"gone.txt"}); },
         {"kept.txt", "local-0.txt", "landed.txt", "local-1.txt", "made", "local-2.txt", "local-3.txt"}},
        {"nothing from the cloud, with folders in the walk", [] {},
         {"kept.txt", "local-0.txt", "landed.txt", "local-1.txt", "made", "local-2.txt", "local-3.txt", "new",
          "new/local-4.txt"}},
    };
    const std::string excluded = "  · .DS_Store → 1 项（如 .DS_Store）\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_NO_FATAL_FAILURE(cases[i].cloud_change());
        dir_.write(fmt::format("folder/{}local-{}.txt", i == 4 ? "new/" : "", i), "local");
        const auto rechecks = snapshot().local_rechecks;
        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        EXPECT_TRUE(contains(run.out, "需要上行 flow   : true\n")) << run.out;
        EXPECT_EQ(snapshot().local_rechecks, rechecks) << run.out;
        // Once by the round's walk and once by the upload pass's.
        auto first = run.out.find(excluded);
        ASSERT_NE(first, std::string::npos) << run.out;
        auto second = run.out.find(excluded, first + 1);
        EXPECT_NE(second, std::string::npos) << run.out;
        EXPECT_GT(run.out.find("需要上行 flow"), first);
        EXPECT_LT(run.out.find("需要上行 flow"), second);
        EXPECT_EQ(run.out.find(excluded, second + 1), std::string::npos) << run.out;

        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        std::set<std::string> paths;
        for (const auto& e : (*listing)["entries"]) paths.insert(e["path"].get<std::string>());
        EXPECT_EQ(paths, cases[i].listed);
        std::set<std::string> local;
        for (const auto& name : tree(folder()))
            if (name != ".DS_Store") local.insert(name);
        EXPECT_EQ(local, cases[i].listed);
        std::set<std::string> known;
        for (const auto& r : rows()) {
            known.insert(r.path);
            if (r.kind == "dir") EXPECT_TRUE(r.directory_identity) << r.path;
        }
        EXPECT_EQ(known, cases[i].listed);
    }
}

TEST_F(ReconcileTest, DownloadPassStopsWhenTheFolderMovedOnSinceTheWalk) {
    seed({{{"path", "n.txt"}, {"text", "the cloud's file"}}});
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
    ASSERT_TRUE(root) << root.error().debug();
    struct Case {
        std::string name;
        commands::LocalEntries walked;  // what the driver's walk saw at "n.txt"
    };
    commands::WalkEntry stale;
    stale.path = "n.txt";
    stale.disk = (folder() / "n.txt").native();
    stale.mtime_ns = 1;
    stale.size = 4;
    for (const Case& c : {Case{"created by another app after the walk", {}},
                          Case{"changed since the walk", commands::LocalEntries({stale})}}) {
        SCOPED_TRACE(c.name);
        dir_.write("folder/n.txt", "mine");
        std::set<std::string> outgoing;
        commands::AnchorByPath anchor;
        commands::RetainedBodies retained;
        transfer::Client worker = client();
        commands::EbbContext context{worker, *listing, c.walked, outgoing, anchor, retained};
        ::testing::internal::CaptureStdout();
        auto outcome = commands::run_ebb(vesk::RoundContext{vesk::RoundSettings::parse(options()), "", nullptr}, *root, context);
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(outcome.error().message(), "同步期间本地条目已变化，已保留本地操作，请重试：n.txt");
        EXPECT_FALSE(contains(out, "=== ebb 完成"));
        EXPECT_EQ(TempDir::read(folder() / "n.txt"), "mine");
        EXPECT_FALSE(row("n.txt"));
        EXPECT_TRUE(temporaries().empty());
    }
}

// A file that its anchor row and volume receipt vouch for, changed by another app after the walk:
// the download pass looks at it again and so catches the change in that very round.
TEST_F(ReconcileTest, VouchedFileChangedAfterTheWalkIsCaughtByTheDownloadPass) {
    struct Case {
        std::string name;
        std::string body;       // written after the walk
        bool keep_times;        // modification time put back (a rewrite in place of the same size)
        bool pass_fails;        // the walk check ends the pass; otherwise the file is read again
    };
    for (const Case& c : {Case{"edited", "hello, edited", false, true}, Case{"rewritten in place", "jello", true, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        seed({{{"path", "a.txt"}, {"text", "hello"}}});
        ASSERT_ROUND_OK(round());
        // Once its change time has settled, one more reading gives the file its receipt.
        clock_->advance(std::chrono::milliseconds(1100));
        ASSERT_ROUND_OK(round());
        auto agreed = row("a.txt");
        ASSERT_TRUE(agreed && agreed->verified_file);

        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        commands::LocalEntries local = walked_files();

        const fs::path file = folder() / "a.txt";
        auto before = platform::lstat(file);
        ASSERT_TRUE(before);
        dir_.write("folder/a.txt", c.body);
        if (c.keep_times) {
            timespec times[2] = {{before->atime.sec, before->atime.nsec}, {before->mtime.sec, before->mtime.nsec}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }

        auto [outcome, out] = download_pass(*listing, local, *agreed);
        if (c.pass_fails) {
            ASSERT_FALSE(outcome) << out;
            EXPECT_EQ(outcome.error().message(), "同步期间本地条目已变化，已保留本地操作，请重试：a.txt");
        } else {
            ASSERT_TRUE(outcome) << outcome.error().debug() << out;
            // Read again, found to be a local edit of the agreed version: left for the upload.
            EXPECT_EQ(outcome->kept_local, std::set<std::string>{"a.txt"});
            EXPECT_TRUE(contains(out, "checked_files=1 checked_bytes=5 cached_files=0")) << out;
        }
        EXPECT_EQ(TempDir::read(file), c.body);
        EXPECT_EQ(row("a.txt"), agreed);
    }
}

// A vouched file whose folder another app replaced by a link after the walk (the folder moved out
// of the synced folder and linked back, the file in it untouched): the download pass never looks
// at the file through the link, whether it meets the link at the listed folder or at the file.
TEST_F(ReconcileTest, VouchedFileBehindAFolderReplacedByALinkAfterTheWalkIsRefused) {
    struct Case {
        std::string name;
        bool listed_folder;     // the listing names the folder as well
        std::string_view refusal;
    };
    for (const Case& c : {Case{"listed folder", true, "同步路径包含链接或重解析点：d"},
                          Case{"file alone", false, "同步路径包含链接或重解析点：d/a.txt"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        seed({{{"path", "d/a.txt"}, {"text", "hello"}}});
        ASSERT_ROUND_OK(round());
        clock_->advance(std::chrono::milliseconds(1100));
        ASSERT_ROUND_OK(round());
        auto agreed = row("d/a.txt");
        ASSERT_TRUE(agreed && agreed->verified_file);

        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        if (!c.listed_folder) {
            json::Value files = json::Value::array();
            for (const auto& e : (*listing)["entries"])
                if (!json::text_is(e, "kind", "dir")) files.push_back(e);
            (*listing)["entries"] = std::move(files);
        }
        commands::LocalEntries local = walked_files();

        const fs::path moved = dir_.path() / "moved";
        fs::remove_all(moved);
        fs::rename(folder() / "d", moved);
        fs::create_directory_symlink(moved, folder() / "d");

        auto [outcome, out] = download_pass(*listing, local, *agreed);
        ASSERT_FALSE(outcome) << out;
        EXPECT_EQ(outcome.error().message(), c.refusal);
        EXPECT_FALSE(contains(out, "=== ebb 完成")) << out;
        EXPECT_EQ(tree(moved), std::set<std::string>{"a.txt"});
        EXPECT_EQ(TempDir::read(moved / "a.txt"), "hello");
        EXPECT_TRUE(fs::is_symlink(folder() / "d"));
        fs::remove(folder() / "d");
    }
}

// A listing large enough that the download pass re-checks its vouched files on several threads:
// what changed after the walk in one folder among many is found as a single thread finds it, and
// every other file is still vouched for without being read.
TEST_F(ReconcileTest, ManyVouchedFilesAreRecheckedOnThreadsAndOneChangeAmongThemIsFound) {
    constexpr std::size_t FOLDERS = 21, PER_FOLDER = 100, FILES = FOLDERS * PER_FOLDER;
    static_assert(FILES >= 2 * commands::EBB_SHARED_CHECK_FILES);
    const std::string changed = "d10/f050.txt";
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder, const fs::path& aside)> change;  // after the walk
        std::string refusal;  // empty: the pass ends well, reading the changed file alone
    };
    const std::vector<Case> cases{
        {"rewritten in place", [&](const fs::path& folder, const fs::path&) {
             const fs::path file = folder / changed;
             auto before = platform::lstat(file);
             ASSERT_TRUE(before);
             dir_.write("folder/" + changed, "jello " + changed);
             timespec times[2] = {{before->atime.sec, before->atime.nsec}, {before->mtime.sec, before->mtime.nsec}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
         }, ""},
        {"file replaced by a link", [&](const fs::path& folder, const fs::path& aside) {
             fs::rename(folder / changed, aside / "f050.txt");
             fs::create_symlink(aside / "f050.txt", folder / changed);
         }, "同步路径包含链接或重解析点：" + changed},
        {"folder replaced by a link", [&](const fs::path& folder, const fs::path& aside) {
             fs::rename(folder / "d10", aside / "d10");
             fs::create_directory_symlink(aside / "d10", folder / "d10");
         }, "同步路径包含链接或重解析点：d10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(synced_small_files(FILES, PER_FOLDER));
        std::vector<anchor::Entry> agreed = rows();
        ASSERT_EQ(std::count_if(agreed.begin(), agreed.end(), [](const anchor::Entry& r) { return r.verified_file.has_value(); }),
                  static_cast<std::ptrdiff_t>(FILES));

        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        commands::LocalEntries local = walked_files();
        const fs::path aside = dir_.path() / "aside";
        fs::remove_all(aside);
        fs::create_directories(aside);
        ASSERT_NO_FATAL_FAILURE(c.change(folder(), aside));

        auto [outcome, out] = download_pass(*listing, local, agreed);
        if (c.refusal.empty()) {
            ASSERT_TRUE(outcome) << outcome.error().debug() << out;
            EXPECT_EQ(outcome->kept_local, std::set<std::string>{changed});
            EXPECT_TRUE(contains(out, fmt::format("checked_files=1 checked_bytes=18 cached_files={}", FILES - 1))) << out;
        } else {
            ASSERT_FALSE(outcome) << out;
            EXPECT_EQ(outcome.error().message(), c.refusal);
            EXPECT_FALSE(contains(out, "=== ebb 完成")) << out;
        }
        EXPECT_EQ(rows(), agreed);
        fs::remove_all(folder() / "d10");
    }
}

// A listing large enough that its catalog's wholes are read on a thread of their own: a round
// where nothing changed vouches for every file from those wholes and leaves the catalog file as
// it was; a file whose receipt names another whole, or whose catalog entry is missing, or a
// catalog file the wholes cannot be read from, makes the pass load the catalog and do as it did
// before (the one file read, or its weave fetched and the catalog saved with it), the other files
// vouched for all the same.
TEST_F(ReconcileTest, ManyVouchedFilesAreCheckedAgainstTheCatalogsWholes) {
    constexpr std::size_t FOLDERS = 11, PER_FOLDER = 100, FILES = FOLDERS * PER_FOLDER;
    static_assert(FILES >= commands::EBB_SHARED_CHECK_FILES);
    ASSERT_NO_FATAL_FAILURE(synced_small_files(FILES, PER_FOLDER));
    const std::vector<anchor::Entry> agreed = rows();
    ASSERT_EQ(agreed.size(), FILES + FOLDERS);
    for (const anchor::Entry& r : agreed)
        if (r.kind == "file") ASSERT_TRUE(r.verified_file && r.weave_digest) << r.path;
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    const commands::LocalEntries local = walked_files();

    fs::path catalog_file;
    for (const auto& name : tree(state()))
        if (name.ends_with(commands::CATALOG_FILE)) catalog_file = state() / name;
    ASSERT_FALSE(catalog_file.empty());
    const std::string sealed = TempDir::read(catalog_file);
    ASSERT_NE(sealed.find(",\"\":\""), std::string::npos);
    auto catalog = commands::load_catalog(catalog_file);
    ASSERT_TRUE(catalog);

    const std::size_t odd_at = FILES / 2;  // the one file each case touches
    const anchor::Entry& odd = agreed[odd_at];
    ASSERT_EQ(odd.kind, "file");
    const std::string receipt = *odd.verified_file;
    const std::string other_whole = receipt.substr(0, receipt.rfind('/') + 1) + std::string(64, '0');
    // The catalog file without the odd file's entry, and with an entry not under its own digest.
    auto catalog_with = [&](bool odd_entry, bool stray) {
        commands::Catalog out;
        for (const anchor::Entry& r : agreed)
            if (r.kind == "file" && (r.path != odd.path || odd_entry)) out.insert_or_assign(*r.weave_digest, *catalog->find(*r.weave_digest));
        if (stray) out.insert_or_assign(std::string(64, '0'), *catalog->find(*odd.weave_digest));
        const fs::path made = dir_.path() / "made.json";
        EXPECT_TRUE(commands::save_catalog(made, out));
        return TempDir::read(made);
    };
    struct Case {
        std::string name;
        std::string catalog;      // the catalog file's bytes
        std::string odd_receipt;  // the odd file's receipt given to the pass
        std::string check;        // the pass's count of files read and vouched
        bool saved;               // the catalog file saved anew, with every file's entry
    };
    const std::string all_cached = fmt::format("checked_files=0 checked_bytes=0 cached_files={}", FILES);
    const std::vector<Case> cases{
        {"nothing changed", sealed, receipt, all_cached, false},
        {"a receipt's whole not the catalog's", sealed, other_whole,
         fmt::format("checked_files=1 checked_bytes={} cached_files={}", odd.size, FILES - 1), false},
        {"an entry missing from the catalog", catalog_with(false, false), receipt, all_cached, true},
        {"a catalog not sealed", catalog_with(true, true), receipt, all_cached, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write(fs::relative(catalog_file, dir_.path()).string(), c.catalog);
        auto before = platform::lstat(catalog_file);
        ASSERT_TRUE(before);
        std::vector<anchor::Entry> given = agreed;
        given[odd_at].verified_file = c.odd_receipt;
        auto [outcome, out] = download_pass(*listing, local, given);
        ASSERT_TRUE(outcome) << outcome.error().debug() << out;
        EXPECT_TRUE(contains(out, c.check)) << out;
        EXPECT_TRUE(outcome->kept_local.empty());
        EXPECT_EQ(row(odd.path), odd);
        auto after = platform::lstat(catalog_file);
        ASSERT_TRUE(after);
        const std::string now = TempDir::read(catalog_file);
        if (!c.saved) {
            EXPECT_TRUE(now == c.catalog);
            EXPECT_EQ(after->ino, before->ino);
            EXPECT_EQ(after->mtime.sec, before->mtime.sec);
            EXPECT_EQ(after->mtime.nsec, before->mtime.nsec);
            continue;
        }
        // Saved anew, sealed, with the fetched weave.
        EXPECT_NE(after->ino, before->ino);
        EXPECT_NE(now.find(",\"\":\""), std::string::npos);
        auto saved = commands::load_catalog(catalog_file);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->size(), catalog->size());
        EXPECT_TRUE(saved->contains(*odd.weave_digest));
    }
}

TEST_F(ReconcileTest, VouchedFileWhoseReceiptIsNotItsVersionsHeadAndWholeIsReadAgain) {
    const std::vector<anchor::Entry> agreed = three_vouched_files();
    ASSERT_FALSE(HasFailure());
    const std::string receipt = *agreed[1].verified_file;
    const std::size_t whole_at = receipt.rfind('/') + 1;
    const std::string head = receipt.substr(0, whole_at), whole = receipt.substr(whole_at);
    ASSERT_EQ(whole.size(), 64u);
    // The head's fields: "1/{device}/{inode}/{change seconds}/{change nanoseconds}/".
    const std::size_t inode_at = head.find('/', 2) + 1;
    struct Case {
        std::string name;
        std::string receipt;  // of b.txt, which is then read; the other two stay vouched
    };
    const std::vector<Case> cases{
        {"another whole", head + std::string(64, '0')},
        {"the head of another version", head.substr(0, inode_at) + "f" + head.substr(inode_at) + whole},
        {"its whole after a further field", head + "0/" + whole},
        {"its whole short of a digit", head + whole.substr(1)},
    };
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    // The pass reads the listing held as one value and held compactly alike.
    const listing::ServerListing held = listing::ServerListing::from_value(*listing);
    const commands::LocalEntries local = walked_files();
    for (const listing::ListingView& view : {listing::ListingView(*listing), listing::ListingView(held)}) {
        SCOPED_TRACE(view.entry_value(0) ? "one value" : "held compactly");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<anchor::Entry> given = agreed;
            given[1].verified_file = c.receipt;
            auto [outcome, out] = download_pass(view, local, given);
            ASSERT_TRUE(outcome) << outcome.error().debug() << out;
            EXPECT_TRUE(contains(out, "checked_files=1 checked_bytes=5 cached_files=2 cached_bytes=10")) << out;
            // The file read gets its receipt back.
            EXPECT_EQ(row("b.txt"), agreed[1]);
        }
        auto [outcome, out] = download_pass(view, local, agreed);
        ASSERT_TRUE(outcome) << outcome.error().debug() << out;
        EXPECT_TRUE(contains(out, "checked_files=0 checked_bytes=0 cached_files=3 cached_bytes=15")) << out;
    }
}

// The looks at vouched files taken ahead of the pass, while the listing comes, stand for the pass's
// own: where the listing, the rows, the pass's clock or the file itself (before the looks) tell
// otherwise, the pass does what it does without them.
TEST_F(ReconcileTest, LooksTakenAheadStandForThePassOnlyWhereItWouldFindTheSame) {
    enum class Change { None, ListedAnew, RewrittenBeforeLooks, RewrittenAfterLooks };
    struct Case {
        std::string name;
        Change change;
        bool later_clock;   // the looks taken at a later moment than the pass's
        bool other_rows;    // the pass given rows read again, not those looked at
        std::string check;  // the pass's count of files read and vouched
    };
    const std::vector<Case> cases{
        {"as they were", Change::None, false, false, "checked_files=0 checked_bytes=0 cached_files=3"},
        {"b listed anew", Change::ListedAnew, false, false, "checked_files=1 checked_bytes=5 cached_files=2"},
        {"b rewritten before the looks", Change::RewrittenBeforeLooks, false, false,
         "checked_files=1 checked_bytes=5 cached_files=2"},
        // Taken for the pass's own, the looks leave a rewrite after them to the next round, as a
        // rewrite after the pass's own look.
        {"b rewritten after the looks", Change::RewrittenAfterLooks, false, false,
         "checked_files=0 checked_bytes=0 cached_files=3"},
        {"looks of a later moment", Change::RewrittenAfterLooks, true, false,
         "checked_files=1 checked_bytes=5 cached_files=2"},
        {"rows read again", Change::RewrittenAfterLooks, false, true, "checked_files=1 checked_bytes=5 cached_files=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        const std::vector<anchor::Entry> agreed = three_vouched_files();
        ASSERT_FALSE(HasFailure());
        commands::AnchorByPath looked_rows;
        for (const anchor::Entry& r : agreed) looked_rows.emplace(r.path, r);

        const fs::path b = folder() / "b.txt";
        auto rewrite = [&] {
            auto before = platform::lstat(b);
            ASSERT_TRUE(before);
            dir_.write("folder/b.txt", "jello");
            timespec times[2] = {{before->atime.sec, before->atime.nsec}, {before->mtime.sec, before->mtime.nsec}};
            ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        };
        if (c.change == Change::ListedAnew) seed({{{"path", "b.txt"}, {"text", "b, edited elsewhere"}}});
        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        const commands::LocalEntries local = walked_files();
        if (c.change == Change::RewrittenBeforeLooks) ASSERT_NO_FATAL_FAILURE(rewrite());

        auto looks_clock = std::make_shared<testing::MovedClock>();
        looks_clock->advance(std::chrono::milliseconds(1100) + (c.later_clock ? std::chrono::hours(1) : std::chrono::hours(0)));
        auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
        ASSERT_TRUE(root) << root.error().debug();
        const commands::VouchedLooks looks = commands::VouchedLooks::take(
            vesk::RoundContext{vesk::RoundSettings::parse(options()), "", nullptr, looks_clock}, *root, looked_rows);
        if (c.change == Change::RewrittenAfterLooks) ASSERT_NO_FATAL_FAILURE(rewrite());

        commands::AnchorByPath read_again;
        for (const anchor::Entry& r : agreed) read_again.emplace(r.path, r);
        auto [outcome, out] = download_pass(*listing, local, c.other_rows ? read_again : looked_rows, &looks);
        ASSERT_TRUE(outcome) << outcome.error().debug() << out;
        EXPECT_TRUE(contains(out, c.check)) << out;
        // A rewrite the pass reads is a local edit, left for the upload.
        const bool edit_read = c.change != Change::ListedAnew && c.check.starts_with("checked_files=1");
        EXPECT_EQ(outcome->kept_local, edit_read ? std::set<std::string>{"b.txt"} : std::set<std::string>{});
        if (c.change == Change::ListedAnew) {
            EXPECT_TRUE(contains(out, "需落地文件数    : 1")) << out;
            EXPECT_EQ(TempDir::read(b), "b, edited elsewhere");
        }
    }
}

// Runs one round of the development driver in a child process and kills it (SIGKILL) as soon as
// `landings` files have landed in `watched`, or lets it finish when fewer land. True when it was
// killed.
bool kill_driver_after_landings(const std::vector<std::string>& args, const std::string& password,
                                const fs::path& watched, int landings) {
    const fs::path driver = fs::read_symlink("/proc/self/exe").parent_path() / "vesk-sync";
    int watch = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, watched.c_str(), IN_MOVED_TO | IN_CREATE), 0);

    std::vector<std::string> argv_text{driver.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env_password = "VESK_APP_PASSWORD=" + password;
    std::vector<char*> envp{env_password.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    EXPECT_EQ(posix_spawn(&child, driver.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    int seen = 0;
    bool killed = false;
    alignas(inotify_event) char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t off = 0; off < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + off);
                if (!(event->mask & IN_ISDIR)) ++seen;
                off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (seen >= landings) {
                ::kill(child, SIGKILL);
                killed = true;
                break;
            }
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) child = -1;
    }
    if (child > 0) {
        if (!killed) ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(watch);
    return killed;
}

TEST_F(ReconcileTest, FilesLandedByAKilledRoundAreKnownAsLandedAtTheNext) {
    // Seventy small files: batches of sixty-four and six, new files or newer versions of files the
    // folder already holds as agreed. The round is killed after the k-th file has landed; every
    // landed file is then edited, and the next round must upload those edits as edits: no conflict
    // copy, no older server version put back, the anchor agreeing with the disk.
    constexpr int FILES = 70;
    auto body = [](int i, int version) {
        std::mt19937 gen(static_cast<unsigned>(i * 7 + version));
        std::string out(3000, 'a');
        for (auto& c : out) c = static_cast<char>('a' + gen() % 26);
        return out;
    };
    auto name = [](int i) { return fmt::format("d/f{:02}.txt", i); };
    auto seed_version = [&](int version) {
        nlohmann::json files = nlohmann::json::array();
        for (int i = 0; i < FILES; ++i) files.push_back({{"path", name(i)}, {"text", body(i, version)}});
        seed(files);
    };
    auto server_wholes = [this]() {
        std::map<std::string, std::string> out;
        auto rev = service().control_get("revision?channel=personal");
        EXPECT_TRUE(rev) << rev.error().debug();
        if (!rev) return out;
        for (const auto& e : (*rev)["entries"]) {
            if (!e["weave_digest"].is_string()) continue;
            auto w = service().control_get("weave?id=" + e["weave_digest"].get<std::string>());
            if (w) out[e["path"].get<std::string>()] = (*w)["weave"]["whole"].get<std::string>();
        }
        return out;
    };
    struct Case {
        bool replacing;
        int k;
    };
    for (const Case& c : {Case{false, 1}, Case{false, 9}, Case{false, 40}, Case{false, 64}, Case{false, 65},
                          Case{false, 70}, Case{true, 1}, Case{true, 40}, Case{true, 66}}) {
        SCOPED_TRACE(fmt::format("{} files, killed after {} landings", c.replacing ? "replaced" : "new", c.k));
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        fs::create_directories(folder() / "d");
        seed_version(1);
        if (c.replacing) {
            RoundRun first = round();
            ASSERT_ROUND_OK(first);
            seed_version(2);
        }
        const int version = c.replacing ? 2 : 1;

        kill_driver_after_landings({"--server", service().base_url(), "--user", service().user(), "--channel",
                                    "personal", "--local", folder().string(), "--state-dir", state().string()},
                                   service().password(), folder() / "d", c.k);
        std::set<int> landed;
        for (int i = 0; i < FILES; ++i)
            if (TempDir::read(folder() / name(i)) == body(i, version)) landed.insert(i);
        EXPECT_GE(landed.size(), static_cast<std::size_t>(c.k));
        for (int i : landed) dir_.write("folder/" + name(i), body(i, version) + "\nedited on this device");

        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        EXPECT_TRUE(conflict_copies(folder()).empty()) << run.out;
        auto wholes = server_wholes();
        for (int i = 0; i < FILES; ++i) {
            std::string want = landed.contains(i) ? body(i, version) + "\nedited on this device" : body(i, version);
            EXPECT_EQ(TempDir::read(folder() / name(i)), want) << name(i);
            EXPECT_EQ(wholes[name(i)], drift::digest(want)) << name(i);
            auto r = row(name(i));
            ASSERT_TRUE(r) << name(i);
            auto disk = platform::lstat(folder() / name(i));
            ASSERT_TRUE(disk);
            EXPECT_EQ(r->size, disk->size) << name(i);
            EXPECT_EQ(r->mtime_ns, commands::mtime_ns(*disk)) << name(i);
        }
        EXPECT_FALSE(meta(anchor::DOWNLOAD_LANDINGS));
    }
}

TEST_F(ReconcileTest, FilesLandedByAKilledRoundFollowTheirDeletionElsewhere) {
    // The round that lands "d" is killed after its first file; another device then deletes "d".
    // The next round removes what was landed and brings nothing back to the server.
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 70; ++i)
        files.push_back({{"path", fmt::format("d/f{:02}.txt", i)}, {"text", std::string(3000, 'a' + i % 26)}});
    seed(files);
    fs::create_directories(folder() / "d");
    ASSERT_TRUE(kill_driver_after_landings({"--server", service().base_url(), "--user", service().user(), "--channel",
                                            "personal", "--local", folder().string(), "--state-dir", state().string()},
                                           service().password(), folder() / "d", 1));
    seed(nlohmann::json::array(), {"d"});

    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    EXPECT_TRUE((*listing)["entries"].empty()) << (*listing)["entries"].dump();
    EXPECT_TRUE(tree(folder() / "d").empty());
}

TEST(StagedDownloads, MustBeARealDirectory) {
    TempDir dir;
    ASSERT_TRUE(commands::prepare_staged_downloads(dir.path() / "state" / "staged-downloads"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "state" / "staged-downloads"));
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
    auto linked = commands::prepare_staged_downloads(dir.path() / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), ErrorKind::Other);
    EXPECT_EQ(linked.error().message(), "同步暂存目录不是普通文件夹");
}

TEST(EbbBatches, FormedBySizeCountAndPriorCandidates) {
    auto task = [](std::uint64_t size, bool prior = false) {
        commands::EbbTask t;
        t.weave.size = size;
        if (prior) {
            t.observed = commands::ObservedFile{};
            t.weave.drifts.resize(2);
        }
        return t;
    };
    constexpr std::uint64_t MiB = 1048576;
    std::vector<commands::EbbTask> three{task(3 * MiB), task(3 * MiB), task(3 * MiB)};
    EXPECT_EQ(commands::batch_end(three, 0), 2u);
    EXPECT_EQ(commands::batch_end(three, 2), 3u);
    std::vector<commands::EbbTask> big{task(20 * MiB), task(1)};
    EXPECT_EQ(commands::batch_end(big, 0), 1u);
    std::vector<commands::EbbTask> after{task(1), task(20 * MiB)};
    EXPECT_EQ(commands::batch_end(after, 0), 1u);
    std::vector<commands::EbbTask> prior{task(1), task(1, true), task(1)};
    EXPECT_EQ(commands::batch_end(prior, 0), 1u);
    EXPECT_EQ(commands::batch_end(prior, 1), 2u);
    std::vector<commands::EbbTask> many(65, task(1));
    EXPECT_EQ(commands::batch_end(many, 0), 64u);
}

}  // namespace
}  // namespace vesk

