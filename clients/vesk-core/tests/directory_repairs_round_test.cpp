// Whole rounds against the loopback test service where folders move as a whole: a move made on
// another device followed on the disk by one rename, two local folders that traded places sent to
// the server as one exchange, and an exchange made elsewhere placed on the disk, also by three
// moves through a stage name on a volume that cannot swap, resumed after a crash between them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity.h"
#include "anchor.h"
#include "commands.h"
#include "commands/directory_exchanges.h"
#include "commands/directory_moves.h"
#include "commands/local_names.h"
#include "commands/priority.h"
#include "commands/reconcile.h"
#include "commands/verified_files.h"
#include "commands/walk.h"
#include "drift.h"
#include "platform/platform.h"
#include "settle.h"
#include "support/folder_round.h"
#include "support/listing_forms.h"
#include "support/round_files.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* SESSION = "0123456789abcdef-4c6d";
constexpr std::string_view EXCHANGE_PATH = "/api/vesk/v1/current/exchange-directories";
constexpr std::string_view THIRD_ITEM = "目录交换期间出现了另外一个本地项目，已保留现场供核对";


class DirectoryRound : public testing::FolderRound {
protected:
    using RoundRun = Run;
    DirectoryRound() : FolderRound(SESSION) {}

    // A round in a child process that dies (SIGKILL) at the chosen call of the platform layer.
    void crashing_round(const std::function<void()>& arm) {
        pid_t child = ::fork();
        if (child == 0) {
            (void)!std::freopen("/dev/null", "w", stdout);
            arm();
            (void)commands::sync_with_password(options(), service_->password(),
                                               std::make_shared<std::atomic<bool>>(false), commands::round_reconcile());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    void seed_two_folders() {
        seed({{{"path", "a/x.txt"}, {"text", "in a"}}, {{"path", "b/y.txt"}, {"text", "in b"}},
              {{"path", "b/sub/z.txt"}, {"text", "deeper in b"}}});
    }

    std::set<std::string> listed_paths() {
        auto rev = service().control_get("revision?channel=personal");
        EXPECT_TRUE(rev) << rev.error().debug();
        std::set<std::string> out;
        if (rev)
            for (const auto& e : (*rev)["entries"]) out.insert(e["path"].get<std::string>());
        return out;
    }
    std::string current_id() {
        auto rev = service().control_get("revision?channel=personal");
        EXPECT_TRUE(rev) << rev.error().debug();
        return rev ? (*rev)["id"].get<std::string>() : std::string();
    }

    std::optional<std::string> meta(std::string_view key) const { return testing::anchor_meta(state(), key); }
    std::optional<anchor::Entry> row(std::string_view path) const {
        auto a = anchor::Anchor::open_existing(state() / "anchor.db");
        if (!a) return std::nullopt;
        auto r = a->get(path);
        return r ? *r : std::nullopt;
    }
    activity::Snapshot snapshot() const { return testing::session_snapshot(state(), SESSION); }
    std::set<std::string> tree() const { return testing::tree(folder()); }
    static void write_file(const fs::path& p, const std::string& bytes) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    static std::uint64_t inode(const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::size_t chunk_uploads() {
        return log("/api/vesk/v1/drifts*", "PUT").size() + log("/api/vesk/v1/drifts*", "POST").size();
    }
    std::size_t downloads() { return log("/api/vesk/v1/ebb*").size(); }

    // An intent to exchange the synced folders "a" and "b", stored on top of a head the binding
    // never had, as an attempt of long ago left it.
    directory_exchanges::Intent store_stale_intent() {
        auto wa = row("a"), wb = row("b");
        if (!(wa && wa->directory_identity && wb && wb->directory_identity)) {
            ADD_FAILURE() << "the folders a and b have no recorded identities";
            return {};
        }
        directory_exchanges::Intent stale{std::string(64, 'e'), std::nullopt, {"a", "b"},
                                          {*wa->directory_identity, *wb->directory_identity}, settle::temp_name()};
        auto store = anchor::Anchor::open_existing(state() / "anchor.db");
        EXPECT_TRUE(store && store->meta_set(anchor::DIRECTORY_EXCHANGE_PENDING, stale.to_text()));
        return stale;
    }

    // The exchange reconcile of the worker's receive-only pass on what is stored and on disk now:
    // it answers Recheck without asking the server anything.
    void expect_receive_only_recheck(anchor::Anchor& store) {
        auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
        ASSERT_TRUE(root);
        auto rows = store.all();
        ASSERT_TRUE(rows);
        directory_exchanges::AnchorByPath by_path;
        for (auto& r : *rows) by_path.emplace(r.path, r);
        ASSERT_TRUE(service().clear_log());
        Status st = directory_exchanges::reconcile(*root, by_path, {}, store, client(), "personal",
                                                   json::Value::object(), state(), true);
        ASSERT_FALSE(st);
        EXPECT_TRUE(priority::is_recheck(st.error())) << st.error().debug();
        auto requests = service().request_log();
        ASSERT_TRUE(requests);
        EXPECT_TRUE(requests->empty());
    }

    // The user swaps two local folders through a temporary name.
    void swap_locally(const std::string& a, const std::string& b) {
        fs::rename(folder() / a, folder() / "swap-tmp");
        fs::rename(folder() / b, folder() / a);
        fs::rename(folder() / "swap-tmp", folder() / b);
    }
};

// ---- directory moves ----

TEST_F(DirectoryRound, MoveMadeElsewhereRenamesTheSameFolderWithoutDownloading) {
    seed({{{"path", "archive/keep.txt"}, {"text", "kept"}},
          {{"path", "photos/1.jpg"}, {"text", "one"}},
          {{"path", "photos/2.jpg"}, {"text", "two"}},
          {{"path", "photos/trip/3.jpg"}, {"text", "three"}}});
    ASSERT_FOLDER_ROUND_OK(round());
    const std::uint64_t photos = inode(folder() / "photos");
    ASSERT_NE(photos, 0u);

    ASSERT_TRUE(service().control("move", {{"channel", "personal"}, {"from", "photos"}, {"to", "archive/photos"}}));
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());

    EXPECT_EQ(inode(folder() / "archive/photos"), photos);
    EXPECT_EQ(tree(), (std::set<std::string>{"archive", "archive/keep.txt", "archive/photos", "archive/photos/1.jpg",
                                             "archive/photos/2.jpg", "archive/photos/trip",
                                             "archive/photos/trip/3.jpg"}));
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(chunk_uploads(), 0u);
    activity::Snapshot snap = snapshot();
    EXPECT_EQ(snap.moved_directories, 1u);
    EXPECT_EQ(snap.files_in_moved_directories, 3u);
    ASSERT_TRUE(row("archive/photos/trip/3.jpg"));
    EXPECT_FALSE(row("photos/1.jpg"));

    // Nothing is left to do afterwards.
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
    EXPECT_EQ(snapshot().moved_directories, 1u);
}

TEST_F(DirectoryRound, MoveThatCannotBeProvenIsFollowedByPath) {
    struct Case {
        const char* name;
        std::function<void()> after_move;
    };
    const std::vector<Case> cases{
        {"an untracked local file", [this] { write_file(folder() / "photos/extra.txt", "mine"); }},
        {"another change on top of the move",
         [this] { seed({{{"path", "later.txt"}, {"text", "later"}}}); }},
        {"a link in the folder", [this] { fs::create_symlink("1.jpg", folder() / "photos/link"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_over());
        seed({{{"path", "photos/1.jpg"}, {"text", "one"}}, {{"path", "photos/2.jpg"}, {"text", "two"}}});
        ASSERT_FOLDER_ROUND_OK(round());

        ASSERT_TRUE(service().control("move", {{"channel", "personal"}, {"from", "photos"}, {"to", "pictures"}}));
        c.after_move();
        ASSERT_FOLDER_ROUND_OK(round());

        // (The inode says nothing here: the removed folder's number may come back for the new one.)
        EXPECT_EQ(TempDir::read(folder() / "pictures/1.jpg"), "one");
        EXPECT_EQ(snapshot().moved_directories, 0u);
        if (std::string_view(c.name) == "an untracked local file") {
            // The user's own file stays, and so does its folder.
            EXPECT_EQ(TempDir::read(folder() / "photos/extra.txt"), "mine");
        }
    }
}

// `apply` itself on the listing of a real move, spoilt one way at a time: each leaves the folder.
TEST_F(DirectoryRound, MoveIsAppliedOnlyWhenEveryPreconditionHolds) {
    seed({{{"path", "archive/keep.txt"}, {"text", "kept"}},
          {{"path", "photos/1.jpg"}, {"text", "one"}},
          {{"path", "photos/trip/2.jpg"}, {"text", "two"}}});
    ASSERT_FOLDER_ROUND_OK(round());
    ASSERT_TRUE(service().control("move", {{"channel", "personal"}, {"from", "photos"}, {"to", "archive/photos"}}));
    auto fetched = client().get_current_since("personal", std::nullopt);
    ASSERT_TRUE(fetched) << fetched.error().debug();
    const json::Value good = *fetched;
    ASSERT_TRUE(good.contains("directoryMove"));

    auto with_move = [&](std::string from, std::string to) {
        json::Value l = good;
        l["directoryMove"] = {{"from", from}, {"to", to}};
        return l;
    };
    auto edited = [&](const std::function<void(json::Value&)>& edit) {
        json::Value l = good;
        for (json::Value& e : l["entries"]) edit(e);
        return l;
    };
    auto with_entry = [&](json::Value extra) {
        json::Value l = good;
        l["entries"].push_back(std::move(extra));
        return l;
    };
    json::Value other_parent = good;
    other_parent["parent"] = std::string(64, 'e');

    struct Case {
        const char* name;
        json::Value listing;
        std::function<void()> setup = [] {};
        std::function<void()> undo = [] {};
    };
    std::vector<Case> cases{
        {"parent is not the agreed version", other_parent},
        {"into its own subfolder", with_move("photos", "photos/trip")},
        {"onto itself", with_move("photos", "photos")},
        {"out of a subfolder into the parent", with_move("photos/trip", "photos")},
        {"a .vesk component", with_move("photos", "archive/.vesk")},
        {"a .. component", with_move("photos", "archive/../x")},
        {"an empty component", with_move("photos", "archive//photos")},
        {"a backslash", with_move("photos", "archive/ph\\otos")},
        {"a temporary name", with_move("photos", "archive/.vesk-tmp-1-2-3")},
        {"an anchor row already under the target", with_move("photos", "archive")},
        {"the listing still holds the old place", with_entry({{"path", "photos/1.jpg"}, {"kind", "file"}})},
        {"a listing entry without a local counterpart",
         with_entry({{"path", "archive/photos/new.txt"}, {"kind", "dir"}})},
        {"a size that differs", edited([](json::Value& e) {
             if (e["path"] == "archive/photos/1.jpg") e["size"] = 4;
         })},
        {"a weave that differs", edited([](json::Value& e) {
             if (e["path"] == "archive/photos/1.jpg") e["weave_digest"] = std::string(64, '0');
         })},
        {"something at the target already", good, [&] { fs::create_directory(folder() / "archive/photos"); },
         [&] { fs::remove(folder() / "archive/photos"); }},
        {"a temporary download in the folder", good,
         [&] { write_file(folder() / "photos/.vesk-tmp-1-2-3", "x"); },
         [&] { fs::remove(folder() / "photos/.vesk-tmp-1-2-3"); }},
        {"the parent folder replaced", good,
         [&] { fs::rename(folder() / "archive", folder() / "archive-old"); fs::create_directory(folder() / "archive");
               write_file(folder() / "archive/keep.txt", "kept"); },
         [&] { fs::remove_all(folder() / "archive"); fs::rename(folder() / "archive-old", folder() / "archive"); }},
    };

    auto apply = [&](const json::Value& listing) -> Status {
        VESK_ASSIGN(commands::SyncRoot root, commands::SyncRoot::open(vesk::RoundSettings::parse(options())));
        VESK_ASSIGN(anchor::Anchor store, anchor::Anchor::open_existing(state() / "anchor.db"));
        VESK_TRY(root.load_names(store, good));
        VESK_ASSIGN(std::vector<anchor::Entry> rows, store.all());
        directory_moves::AnchorByPath by_path;
        for (auto& r : rows) by_path.emplace(r.path, r);
        VESK_ASSIGN(ignore::Rules rules, commands::build_ignore_rules(vesk::RoundSettings::parse(options())));
        return directory_moves::apply(root, by_path, store, listing, rules, state());
    };
    const std::uint64_t photos = inode(folder() / "photos");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        Status st = apply(c.listing);
        ASSERT_TRUE(st) << st.error().debug();
        EXPECT_EQ(inode(folder() / "photos"), photos);
        c.undo();
    }
    ASSERT_TRUE(apply(good));
    EXPECT_EQ(inode(folder() / "archive/photos"), photos);
    EXPECT_FALSE(fs::exists(folder() / "photos"));
}

// ---- local exchanges ----

TEST_F(DirectoryRound, SwappedFoldersAreExchangedOnTheServerWithoutUploads) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    const std::string base = current_id();
    swap_locally("a", "b");
    // Without the local catalog the weaves of the moved files are fetched (and checked) again.
    fs::remove(state() / "weaves.json");
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_FALSE(log("/api/vesk/v1/weaves/get", "POST").empty());

    auto asked = log(EXCHANGE_PATH, "POST");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(asked[0]["body"].get<std::string>()),
              (nlohmann::json{{"base", base}, {"channel", "personal"}, {"paths", {"a", "b"}}}));
    const std::string head = current_id();
    EXPECT_NE(head, base);
    EXPECT_EQ(meta(anchor::DIRECTORY_EXCHANGE_HEAD), base + ":" + head);
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(chunk_uploads(), 0u);
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"a", "a/sub", "a/sub/z.txt", "a/y.txt", "b", "b/x.txt"}));
    EXPECT_EQ(TempDir::read(folder() / "a/sub/z.txt"), "deeper in b");
    ASSERT_TRUE(row("a/y.txt"));
    EXPECT_FALSE(row("b/y.txt"));

    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log(EXCHANGE_PATH).empty());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
}

TEST_F(DirectoryRound, SwapTheServerCannotTakeWaitsUntilPutBack) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    ASSERT_TRUE(service().set_capabilities({{"directoryExchanges", nullptr}}));
    swap_locally("a", "b");
    for (int i = 0; i < 2; ++i) {
        RoundRun run = round();
        ASSERT_FALSE(run.status);
        EXPECT_EQ(run.status.error().message(),
                  "当前服务还不能同步这次文件夹互换。将本地“a”和“b”换回原位后会自动继续，两个目录里的编辑均已保留");
    }
    swap_locally("a", "b");
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log(EXCHANGE_PATH).empty());
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"a", "a/x.txt", "b", "b/sub", "b/sub/z.txt", "b/y.txt"}));
}

TEST_F(DirectoryRound, ExchangeRepliesDecideWhatHappensToTheIntent) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    swap_locally("a", "b");

    // "pending": the same intent is sent again on the next attempt.
    reply_once(EXCHANGE_PATH, {{"state", "pending"}});
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    auto asked = log(EXCHANGE_PATH, "POST");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["bodyBytes"], asked[1]["bodyBytes"]);  // the answered one is not logged in full
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(listed_paths().count("a/y.txt"), 1u);

    // "path_limit" while still swapped: refused and kept; put back: the intent is dropped.
    swap_locally("a", "b");
    fault({{"path", EXCHANGE_PATH}, {"method", "POST"}, {"action", "status"}, {"status", 200},
           {"times", -1}, {"body", {{"state", "path_limit"}}}});
    RoundRun refused = round();
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().message(),
              "交换后有路径超过云端长度限制，已保留“a”和“b”。将这两个本地文件夹换回原位后会自动继续同步");
    EXPECT_TRUE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    swap_locally("a", "b");
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(listed_paths().count("a/y.txt"), 1u);

    // An unknown state is refused.
    swap_locally("a", "b");
    ASSERT_TRUE(service().clear_faults());
    fault({{"path", EXCHANGE_PATH}, {"method", "POST"}, {"action", "status"}, {"status", 200},
           {"times", -1}, {"body", {{"state", "later"}}}});
    RoundRun unknown = round();
    ASSERT_FALSE(unknown.status);
    EXPECT_EQ(unknown.status.error().message(), "云端返回了未知的目录交换状态");
}

// A swap made while another device committed: the server refuses the stale base, and the round
// takes the newer revision by path instead of asking again on every attempt.
TEST_F(DirectoryRound, SwapOnTopOfAnOlderRevisionIsSyncedByPath) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    swap_locally("a", "b");
    seed({{{"path", "c.txt"}, {"text", "from elsewhere"}}});
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_FALSE(log(EXCHANGE_PATH, "POST").empty());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    std::set<std::string> files;
    for (const std::string& path : listed_paths())
        if (path.ends_with(".txt")) files.insert(path);
    EXPECT_EQ(files, (std::set<std::string>{"a/sub/z.txt", "a/y.txt", "b/x.txt", "c.txt"}));
    EXPECT_EQ(TempDir::read(folder() / "c.txt"), "from elsewhere");
    EXPECT_EQ(TempDir::read(folder() / "a/sub/z.txt"), "deeper in b");

    // Settled: nothing is exchanged or sent again.
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log(EXCHANGE_PATH).empty());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
    EXPECT_EQ(TempDir::read(folder() / "b/x.txt"), "in a");
}

// A folder below an aliased one (its Unicode twin is listed too) swapped with another folder: the
// alias stays as long as the twin is listed, so the swap is not exchanged but synced by path, and
// the round does not wait for good; nothing is lost and the next round is settled. The same holds
// for such an exchange received from another device.
TEST_F(DirectoryRound, SwapThroughAnAliasedFolderIsSyncedByPath) {
    const std::string composed = "caf\u00e9", decomposed = "cafe\u0301";
    seed({{{"path", composed + "/sub/x.txt"}, {"text", "in the composed one"}},
          {{"path", decomposed + "/y.txt"}, {"text", "in the decomposed one"}},
          {{"path", "b/z.txt"}, {"text", "in b"}}});
    ASSERT_FOLDER_ROUND_OK(round());
    const std::string alias = local_names::alias_name(composed, 0);
    ASSERT_TRUE(fs::is_directory(folder() / alias / "sub"));
    swap_locally(alias + "/sub", "b");
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log(EXCHANGE_PATH).empty());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    std::set<std::string> files;
    for (const std::string& path : listed_paths())
        if (path.ends_with(".txt")) files.insert(path);
    EXPECT_EQ(files, (std::set<std::string>{composed + "/sub/z.txt", decomposed + "/y.txt", "b/x.txt"}));
    EXPECT_EQ(TempDir::read(folder() / alias / "sub/z.txt"), "in b");
    EXPECT_EQ(TempDir::read(folder() / "b/x.txt"), "in the composed one");
    // The records carry the folders where they stand now: no swap is found any more.
    const std::pair<std::string, std::string> places[] = {{composed + "/sub", alias + "/sub"}, {"b", "b"}};
    for (const auto& [cloud, disk] : places) {
        auto found = platform::lstat(folder() / disk);
        ASSERT_TRUE(found);
        auto recorded = row(cloud);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->directory_identity, commands::disk_directory_key(*found)) << cloud;
    }

    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());

    // The same folders exchanged back on another device: followed by path as well.
    ASSERT_TRUE(service().control("exchange", {{"channel", "personal"}, {"paths", {composed + "/sub", "b"}}}));
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(TempDir::read(folder() / alias / "sub/x.txt"), "in the composed one");
    EXPECT_EQ(TempDir::read(folder() / "b/z.txt"), "in b");
    EXPECT_FALSE(fs::exists(folder() / "b/x.txt"));
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
}

// Two folders swapped inside a parent that is itself no longer the recorded one (the user made a
// new parent and moved them into it crosswise): waiting would never bring the old parent back, so
// the swap is synced by path instead of failing every round.
TEST_F(DirectoryRound, SwapBelowAParentOutOfPlaceIsSyncedByPath) {
    seed({{{"path", "p/a/x.txt"}, {"text", "in a"}}, {{"path", "p/b/y.txt"}, {"text", "in b"}}});
    ASSERT_FOLDER_ROUND_OK(round());
    fs::rename(folder() / "p", folder() / "p-old");
    fs::create_directories(folder() / "p");
    fs::rename(folder() / "p-old/a", folder() / "p/b");
    fs::rename(folder() / "p-old/b", folder() / "p/a");
    fs::remove(folder() / "p-old");
    ASSERT_TRUE(service().clear_log());
    RoundRun run = round();
    ASSERT_FOLDER_ROUND_OK(run);
    EXPECT_TRUE(log(EXCHANGE_PATH).empty());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"p", "p/a", "p/a/y.txt", "p/b", "p/b/x.txt"})) << run.out;
    EXPECT_EQ(TempDir::read(folder() / "p/a/y.txt"), "in b");
    EXPECT_EQ(TempDir::read(folder() / "p/b/x.txt"), "in a");

    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
}

TEST_F(DirectoryRound, ThreeFoldersRotatedFormNoPair) {
    seed({{{"path", "a/1.txt"}, {"text", "one"}}, {{"path", "b/2.txt"}, {"text", "two"}},
          {{"path", "c/3.txt"}, {"text", "three"}}});
    ASSERT_FOLDER_ROUND_OK(round());
    fs::rename(folder() / "a", folder() / "tmp");
    fs::rename(folder() / "c", folder() / "a");
    fs::rename(folder() / "b", folder() / "c");
    fs::rename(folder() / "tmp", folder() / "b");
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_TRUE(log(EXCHANGE_PATH).empty());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"a", "a/3.txt", "b", "b/1.txt", "c", "c/2.txt"}));
}

// An intent left on top of a head the binding has since left fails every attempt; it is dropped
// once both folders stand where they stood.
TEST_F(DirectoryRound, StaleIntentIsDroppedWhenBothFoldersAreInPlace) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    const directory_exchanges::Intent stale = store_stale_intent();
    swap_locally("a", "b");
    RoundRun kept = round();
    ASSERT_FALSE(kept.status);
    EXPECT_EQ(kept.status.error().message(), "本地目录交换记录与绑定版本不符，已保留原件");
    EXPECT_EQ(meta(anchor::DIRECTORY_EXCHANGE_PENDING), stale.to_text());

    swap_locally("a", "b");
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_TRUE(log(EXCHANGE_PATH).empty());
}

TEST_F(DirectoryRound, ReceiveOnlyRunWaitsWithoutAskingTheServer) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    auto wa = row("a"), wb = row("b");
    ASSERT_TRUE(wa && wa->directory_identity && wb && wb->directory_identity);
    auto store = anchor::Anchor::open_existing(state() / "anchor.db");
    ASSERT_TRUE(store);
    auto head = store->directory_head();
    ASSERT_TRUE(head && *head);
    swap_locally("a", "b");
    directory_exchanges::Intent intent{**head, std::nullopt, {"a", "b"},
                                       {*wa->directory_identity, *wb->directory_identity}, settle::temp_name()};
    ASSERT_TRUE(store->meta_set(anchor::DIRECTORY_EXCHANGE_PENDING, intent.to_text()));

    expect_receive_only_recheck(*store);
    EXPECT_EQ(meta(anchor::DIRECTORY_EXCHANGE_PENDING), intent.to_text());

    // The next full round resumes the stored intent.
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_EQ(log(EXCHANGE_PATH, "POST").size(), 1u);
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
}

// A receive-only run leaves a stale intent as it is, whether the folders stand where they stood
// or are still swapped: it only asks for the full round.
TEST_F(DirectoryRound, ReceiveOnlyRunLeavesAStaleIntentAlone) {
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "still swapped" : "back in place");
        start_over();
        seed_two_folders();
        ASSERT_FOLDER_ROUND_OK(round());
        const directory_exchanges::Intent stale = store_stale_intent();
        auto store = anchor::Anchor::open_existing(state() / "anchor.db");
        ASSERT_TRUE(store);
        if (swapped) swap_locally("a", "b");
        const std::set<std::string> before = tree();

        expect_receive_only_recheck(*store);
        EXPECT_EQ(meta(anchor::DIRECTORY_EXCHANGE_PENDING), stale.to_text());
        EXPECT_EQ(tree(), before);
    }
}

// ---- exchanges received from another device ----

TEST_F(DirectoryRound, ExchangeMadeElsewhereSwapsTheLocalFolders) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    const std::uint64_t a = inode(folder() / "a"), b = inode(folder() / "b");
    auto exchanged = service().control("exchange", {{"channel", "personal"}, {"paths", {"a", "b"}}});
    ASSERT_TRUE(exchanged && (*exchanged)["state"] == "applied");
    ASSERT_TRUE(service().clear_log());
    ASSERT_FOLDER_ROUND_OK(round());

    EXPECT_EQ(inode(folder() / "a"), b);
    EXPECT_EQ(inode(folder() / "b"), a);
    EXPECT_EQ(TempDir::read(folder() / "b/x.txt"), "in a");
    EXPECT_EQ(downloads(), 0u);
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(meta(anchor::DIRECTORY_EXCHANGE_HEAD)->substr(meta(anchor::DIRECTORY_EXCHANGE_HEAD)->find(':') + 1),
              (*exchanged)["head"].get<std::string>());
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_EQ(inode(folder() / "a"), b);
}

// An item kept under an alias inside one of two folders that traded places (here or on another
// device) goes along with its folder: it stays that cloud path under its alias, and nothing is
// renamed, uploaded or deleted for it.
TEST_F(DirectoryRound, AliasInsideAnExchangedFolderGoesAlongWithIt) {
    const std::string composed = "caf\u00e9.txt", decomposed = "cafe\u0301.txt";
    const std::string alias = local_names::alias_name("a/" + composed, 0);
    for (bool elsewhere : {true, false}) {
        SCOPED_TRACE(elsewhere ? "exchanged elsewhere" : "swapped here");
        start_over();
        seed({{{"path", "a/" + composed}, {"text", "composed"}}, {{"path", "a/" + decomposed}, {"text", "decomposed"}},
              {{"path", "b/y.txt"}, {"text", "in b"}}});
        ASSERT_FOLDER_ROUND_OK(round());
        ASSERT_EQ(TempDir::read(folder() / "a" / alias), "composed");
        if (elsewhere)
            ASSERT_TRUE(service().control("exchange", {{"channel", "personal"}, {"paths", {"a", "b"}}}));
        else
            swap_locally("a", "b");
        RoundRun run = round();
        ASSERT_FOLDER_ROUND_OK(run);
        ASSERT_FOLDER_ROUND_OK(round());

        EXPECT_EQ(listed_paths(), (std::set<std::string>{"a", "a/y.txt", "b", "b/" + composed, "b/" + decomposed}))
            << run.out;
        EXPECT_EQ(tree(), (std::set<std::string>{"a", "a/y.txt", "b", "b/" + alias, "b/" + decomposed}));
        EXPECT_EQ(TempDir::read(folder() / "b" / alias), "composed");
        auto aliases = meta(local_names::ALIASES_KEY);
        EXPECT_EQ(aliases, "{\"b/" + composed + "\":\"" + alias + "\"}");
        ASSERT_TRUE(service().clear_log());
        ASSERT_FOLDER_ROUND_OK(round());
        EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
    }
}

// A listing that names two nested folders as exchanged is not followed: nothing is parked.
TEST_F(DirectoryRound, ReceivedExchangeOfNestedFoldersIsNotFollowed) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    const std::uint64_t b = inode(folder() / "b"), sub = inode(folder() / "b/sub");
    auto listing = client().get_current_since("personal", std::nullopt);
    ASSERT_TRUE(listing);
    auto store = anchor::Anchor::open_existing(state() / "anchor.db");
    ASSERT_TRUE(store);
    auto head = store->directory_head();
    ASSERT_TRUE(head && *head);
    (*listing)["directoryExchange"] = {{"base", **head}, {"head", std::string(64, 'a')}, {"paths", {"b", "b/sub"}}};
    fault({{"path", "/api/vesk/v1/current"}, {"method", "GET"}, {"action", "status"}, {"status", 200},
           {"times", -1}, {"body", *listing}});
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_EQ(inode(folder() / "b"), b);
    EXPECT_EQ(inode(folder() / "b/sub"), sub);
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(tree(), (std::set<std::string>{"a", "a/x.txt", "b", "b/sub", "b/sub/z.txt", "b/y.txt"}));
}

// Without an atomic swap the exchange takes three moves through the stage name; a crash after
// the first or the second leaves a state the next round continues from.
TEST_F(DirectoryRound, ExchangeWithoutSwapResumesAfterACrashBetweenMoves) {
    for (unsigned moves_done : {1u, 2u}) {
        SCOPED_TRACE(moves_done);
        ASSERT_NO_FATAL_FAILURE(start_over());
        seed_two_folders();
        ASSERT_FOLDER_ROUND_OK(round());
        const std::uint64_t a = inode(folder() / "a"), b = inode(folder() / "b");
        ASSERT_TRUE(service().control("exchange", {{"channel", "personal"}, {"paths", {"a", "b"}}}));

        ASSERT_NO_FATAL_FAILURE(crashing_round([moves_done] {
            platform::seam::fail_next(platform::Call::RenameSwap, EINVAL, 1000);
            platform::seam::kill_at(platform::Call::RenameExcl, moves_done);
        }));
        auto text = meta(anchor::DIRECTORY_EXCHANGE_PENDING);
        ASSERT_TRUE(text);
        auto intent = directory_exchanges::Intent::parse(*text);
        ASSERT_TRUE(intent);
        const fs::path stage = folder() / intent->stage;
        EXPECT_EQ(inode(stage), a);
        if (moves_done == 1) {
            EXPECT_FALSE(fs::exists(folder() / "a"));
            EXPECT_EQ(inode(folder() / "b"), b);
        } else {
            EXPECT_EQ(inode(folder() / "a"), b);
            EXPECT_FALSE(fs::exists(folder() / "b"));
        }

        ASSERT_TRUE(service().clear_log());
        ASSERT_FOLDER_ROUND_OK(round());
        EXPECT_EQ(inode(folder() / "a"), b);
        EXPECT_EQ(inode(folder() / "b"), a);
        EXPECT_FALSE(fs::exists(stage));
        EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
        EXPECT_EQ(downloads(), 0u);
        EXPECT_EQ(tree(), (std::set<std::string>{"a", "a/sub", "a/sub/z.txt", "a/y.txt", "b", "b/x.txt"}));
    }
}

TEST_F(DirectoryRound, ThirdItemAtTheStageNameStopsTheExchangeUntouched) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    const std::uint64_t a = inode(folder() / "a"), b = inode(folder() / "b");
    ASSERT_TRUE(service().control("exchange", {{"channel", "personal"}, {"paths", {"a", "b"}}}));
    // The intent is stored; the round dies before its first move.
    ASSERT_NO_FATAL_FAILURE(crashing_round([] {
        platform::seam::fail_next(platform::Call::RenameSwap, EINVAL, 1000);
        platform::seam::kill_at(platform::Call::RenameExcl, 0);
    }));
    auto text = meta(anchor::DIRECTORY_EXCHANGE_PENDING);
    ASSERT_TRUE(text);
    auto intent = directory_exchanges::Intent::parse(*text);
    ASSERT_TRUE(intent);

    for (bool as_folder : {false, true}) {
        SCOPED_TRACE(as_folder ? "a folder" : "a file");
        const fs::path stage = folder() / intent->stage;
        if (as_folder)
            fs::create_directory(stage);
        else
            write_file(stage, "someone else's");
        RoundRun run = round();
        ASSERT_FALSE(run.status);
        EXPECT_EQ(run.status.error().message(), THIRD_ITEM);
        EXPECT_EQ(inode(folder() / "a"), a);
        EXPECT_EQ(inode(folder() / "b"), b);
        EXPECT_TRUE(fs::exists(stage));
        fs::remove_all(stage);
    }
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_EQ(inode(folder() / "a"), b);
    EXPECT_EQ(inode(folder() / "b"), a);
}

// A received exchange whose folders here are neither swapped nor as they were (one of them was
// removed) cannot be placed; the round follows the listing by path instead of waiting for good.
TEST_F(DirectoryRound, ExchangeThatCannotBePlacedIsFollowedByPath) {
    seed_two_folders();
    ASSERT_FOLDER_ROUND_OK(round());
    ASSERT_TRUE(service().control("exchange", {{"channel", "personal"}, {"paths", {"a", "b"}}}));
    fs::remove_all(folder() / "a");
    ASSERT_FOLDER_ROUND_OK(round());
    EXPECT_FALSE(meta(anchor::DIRECTORY_EXCHANGE_PENDING));
    EXPECT_EQ(TempDir::read(folder() / "b/x.txt"), "in a");
    ASSERT_FOLDER_ROUND_OK(round());
}


// The proof reads at most 64 MiB of bodies; files whose volume receipt still matches are not read.
TEST(DirectoryMoveProof, LargeTreeIsProvenOnlyByReceipts) {
    TempDir dir;
    const fs::path folder = dir.path();
    const std::uint64_t sizes[] = {40ull << 20, 25ull << 20};  // 65 MiB together
    const std::string names[] = {"big/one.bin", "big/two.bin"};
    fs::create_directory(folder / "big");
    for (int i = 0; i < 2; ++i) {
        std::FILE* f = std::fopen((folder / names[i]).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(sizes[i])), 0);
        std::fclose(f);
    }
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(SyncOptions{{"local", folder.string()}}));
    ASSERT_TRUE(root);
    auto big = platform::lstat(folder / "big");
    ASSERT_TRUE(big);

    directory_moves::AnchorByPath recorded;
    recorded.insert_or_assign(anchor::Entry{"big", "dir", 0, 0, std::nullopt, "c1", commands::disk_directory_key(*big)});
    commands::Catalog catalog;
    json::Value listing = json::Value::array();
    listing.push_back({{"path", "moved"}, {"kind", "dir"}});
    std::vector<commands::LocalFileVersion> versions;
    std::vector<std::string> wholes;
    for (int i = 0; i < 2; ++i) {
        std::string whole = drift::digest(std::string(sizes[i], '\0'));
        json::Value weave = {{"path", names[i]}, {"size", sizes[i]}, {"whole", whole}, {"drifts", json::Value::array()}};
        std::string digest = *commands::catalog_entry_digest(weave);
        catalog[digest] = weave;
        weave["path"] = "moved" + names[i].substr(3);
        listing.push_back({{"path", weave["path"]}, {"kind", "file"}, {"size", sizes[i]},
                           {"weave_digest", *commands::catalog_entry_digest(weave)}});
        recorded.insert_or_assign(anchor::Entry{names[i], "file", 0, sizes[i], digest, "c1"});
        versions.push_back(*commands::LocalFileVersion::from_path(folder / names[i]));
        wholes.push_back(whole);
    }
    auto prove = [&]() {
        ignore::Rules rules;
        const json::Value whole{{"entries", listing}};
        directory_moves::ConfirmedMove move{*root, recorded, whole, {}, "big", "moved", rules, catalog};
        for (std::size_t i = 0; i < listing.size(); ++i) move.targets.emplace(listing[i]["path"].get<std::string>(), i);
        auto proof = move.verified_descendants();
        EXPECT_TRUE(proof) << proof.error().debug();
        return proof ? *proof : directory_moves::ConfirmedMove::Proof{};
    };
    EXPECT_FALSE(prove().verified);

    // Receipts are given only for changes older than a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto volume = verified_files::Volume::for_root(folder, false);
    if (!volume) GTEST_SKIP() << "the temporary folder's volume gives no receipts";
    // The larger file by its receipt; the other one fits the budget and is read.
    anchor::Entry vouched = recorded.at(names[0]).entry();
    vouched.verified_file = verified_files::Volume::receipt(volume, versions[0], wholes[0]);
    recorded.insert_or_assign(vouched);
    auto proven = prove();
    EXPECT_TRUE(proven.verified);
    EXPECT_EQ(proven.files, 2u);
}

// A synced folder "old" holding "old/one.txt" ("hello"), recorded at "c1" with its weave in the
// catalog, to be moved to "new".
struct MovableFolder {
    TempDir dir;
    const fs::path folder = dir.path() / "folder";
    commands::SyncRoot root;
    directory_moves::AnchorByPath recorded;
    commands::Catalog catalog;

    MovableFolder() { make(); }
    void make() {
        fs::create_directories(folder / "old");
        dir.write("folder/old/one.txt", "hello");
        auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse(SyncOptions{{"local", folder.string()}}));
        ASSERT_TRUE(opened);
        root = *opened;
        auto old = platform::lstat(folder / "old");
        ASSERT_TRUE(old);
        recorded.insert_or_assign(
            anchor::Entry{"old", "dir", 0, 0, std::nullopt, "c1", commands::disk_directory_key(*old)});
        const json::Value weave = weave_at("old/one.txt");
        const std::string digest = *commands::catalog_entry_digest(weave);
        catalog[digest] = weave;
        recorded.insert_or_assign(anchor::Entry{"old/one.txt", "file", 0, 5, digest, "c1"});
    }
    static json::Value weave_at(const std::string& path) {
        return {{"path", path}, {"size", 5}, {"whole", drift::digest("hello")}, {"drifts", json::Value::array()}};
    }
    // The digest a listing gives the file at its new path.
    static std::string listed_digest() { return *commands::catalog_entry_digest(weave_at("new/one.txt")); }
};

// The proof reads each listed item alike from a listing value and a compact one: a file's "size"
// counts only as a non-negative integer of either sign form, its digest only as text.
TEST(DirectoryMoveProof, BothFormsOfAListingProveAlike) {
    MovableFolder f;
    const std::string listed_digest = MovableFolder::listed_digest();
    auto file = [&](json::Value size) {
        return json::Value{{"path", "new/one.txt"}, {"kind", "file"}, {"size", std::move(size)},
                           {"weave_digest", listed_digest}};
    };
    struct Case {
        const char* name;
        json::Value entry;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"unsigned", file(json::Value(std::uint64_t{5})), true},
        {"signed", file(json::Value(std::int64_t{5})), true},
        {"kept with another member", [&] { json::Value e = file(5); e["weave"] = {{"a", 1}}; return e; }(), true},
        {"another size", file(6), false},
        {"negative", file(json::Value(std::int64_t{-5})), false},
        {"float", file(json::Value(5.0)), false},
        {"text", file("5"), false},
        {"null", file(nullptr), false},
        {"no size", json::Value{{"path", "new/one.txt"}, {"kind", "file"}, {"weave_digest", listed_digest}}, false},
        {"digest of another type",
         json::Value{{"path", "new/one.txt"}, {"kind", "file"}, {"size", 5}, {"weave_digest", 1}}, false},
        {"a dir", json::Value{{"path", "new/one.txt"}, {"kind", "dir"}, {"size", 5}}, false},
    };
    for (const Case& c : cases) {
        json::Value listing{{"entries", json::Value::array({json::Value{{"path", "new"}, {"kind", "dir"}}, c.entry})}};
        testing::in_both_forms(listing, [&](const listing::ListingView& view, std::string_view form) {
            ignore::Rules rules;
            directory_moves::ConfirmedMove move{f.root, f.recorded, view, {}, "old", "new", rules, f.catalog};
            for (std::size_t i = 0; i < view.size(); ++i) move.targets.emplace(*view.text(i, listing::Name::Path), i);
            auto proof = move.verified_descendants();
            ASSERT_TRUE(proof) << proof.error().debug();
            EXPECT_EQ(proof->verified, c.verified) << c.name << " (" << form << ")";
        });
    }
}

// A confirmed move is made, or left, alike from a listing value and a compact one: every entry
// needs a text path, none may stay below the old folder and none be listed twice below the new one.
TEST(DirectoryMoveProof, BothFormsOfAListingMoveAlike) {
    struct Case {
        const char* name;
        std::string head;     // members beside "entries"
        std::string entries;  // beside the new folder and its file
        bool moved;
    };
    const std::string move = R"("parent":"c1","directoryMove":{"from":"old","to":"new"})";
    const Case cases[] = {
        {"plain", move, "", true},
        {"other entries of any shape", move, R"(,{"path":"z","kind":"dir","x":[{"y":1}]},{"path":"z/a","size":-1})",
         true},
        {"an entry without a path", move, R"(,{"kind":"dir"})", false},
        {"a path of another type", move, R"(,{"path":["z"],"kind":"dir"})", false},
        {"an entry no object", move, R"(,"z")", false},
        {"an entry left below the old folder", move, R"(,{"path":"old/two.txt","kind":"file"})", false},
        {"a new path listed twice", move, R"(,{"path":"new","kind":"dir"})", false},
        {"another parent", R"("parent":"c0","directoryMove":{"from":"old","to":"new"})", "", false},
        {"a move of another shape", R"("parent":"c1","directoryMove":{"from":1,"to":"new"})", "", false},
    };
    for (const Case& c : cases) {
        const std::string text = "{" + c.head + R"(,"entries":[{"path":"new","kind":"dir"},)" +
                                 R"({"path":"new/one.txt","kind":"file","size":5,"weave_digest":")" +
                                 MovableFolder::listed_digest() + R"("})" + c.entries + "]}";
        testing::in_both_forms(*json::parse(text), [&](const listing::ListingView& view, std::string_view form) {
            MovableFolder f;
            const fs::path& folder = f.folder;
            ASSERT_TRUE(commands::save_catalog(f.dir.path() / commands::CATALOG_FILE, f.catalog));
            auto anchor = anchor::Anchor::open(f.dir.path() / "anchor.db");
            ASSERT_TRUE(anchor);
            ASSERT_TRUE(anchor->meta_set(anchor::CURRENT_ID, "c1"));
            auto applied = directory_moves::apply(f.root, f.recorded, *anchor, view, ignore::Rules{}, f.dir.path());
            ASSERT_TRUE(applied) << c.name << " (" << form << "): " << applied.error().debug();
            EXPECT_EQ(fs::exists(folder / "new/one.txt"), c.moved) << c.name << " (" << form << ")";
            EXPECT_EQ(fs::exists(folder / "old/one.txt"), !c.moved) << c.name << " (" << form << ")";
        });
    }
}

}  // namespace
}  // namespace vesk
