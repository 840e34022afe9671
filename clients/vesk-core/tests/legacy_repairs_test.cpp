// Repairs of what older clients and other devices left on the server: a file and a folder under one
// name kept apart under a recovery name, and version-control reference files received under
// conflict-copy names moved to names Git accepts. Against the loopback test service, on real
// folders with a real "anchor.db".
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity.h"
#include "commands.h"
#include "commands/classify.h"
#include "commands/legacy_tree.h"
#include "commands/reconcile.h"
#include "drift.h"
#include "listing_store.h"
#include "text.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ServiceTest;
using testing::TempDir;

constexpr std::string_view RECOVERY_MARK = " (旧版重名-";
const std::string OBJECT_NAME = "0123456789abcdef0123456789abcdef01234567\n";

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

class LegacyRepairTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        fs::create_directories(folder());
    }

    fs::path folder() const { return dir_.path() / "folder"; }
    fs::path state() const { return dir_.path() / "state"; }

    SyncOptions options() const {
        SyncOptions o{{"server", service_->base_url()}, {"user", service_->user()},   {"channel", "personal"},
                      {"local", folder().string()},     {"state-dir", state().string()}, {"device", "phone"},
                      {"activity-session", "0123456789abcdef-0019"}};
        o.insert(extra_.begin(), extra_.end());
        return o;
    }

    Status round() {
        ::testing::internal::CaptureStdout();
        Status st = commands::sync_with_password(options(), service_->password(),
                                                 std::make_shared<std::atomic<bool>>(false), commands::round_reconcile());
        last_out_ = ::testing::internal::GetCapturedStdout();
        return st;
    }

    // Stores files as another device; the weave of each path.
    nlohmann::json seed(const nlohmann::json& files) {
        auto made = service().control("files", {{"channel", "personal"}, {"files", files}});
        EXPECT_TRUE(made) << made.error().debug();
        return made ? (*made)["files"] : nlohmann::json::object();
    }
    std::string inject(const nlohmann::json& body) {
        nlohmann::json b = body;
        b["channel"] = "personal";
        auto made = service().control("listing", b);
        EXPECT_TRUE(made) << made.error().debug();
        return made ? (*made)["id"].get<std::string>() : std::string();
    }
    nlohmann::json current() {
        auto rev = service().control_get("revision?channel=personal");
        EXPECT_TRUE(rev) << rev.error().debug();
        return rev ? *rev : nlohmann::json::object();
    }
    std::set<std::string> listed_paths() {
        std::set<std::string> out;
        const nlohmann::json rev = current();
        for (const auto& e : rev["entries"]) out.insert(e["path"].get<std::string>() + ":" + e["kind"].get<std::string>());
        return out;
    }
    std::size_t commits() { return log("/api/vesk/v1/current*", "POST").size(); }

    // The entry of "notes" in `listing` (the listing itself where it lists none).
    template <class Json>
    static Json& notes_entry(Json& listing) {
        for (auto& e : listing["entries"])
            if (e["path"] == "notes") return e;
        return listing;
    }

    // The listing with the entry of "notes" alone and no list of the web drive's folders.
    template <class Json>
    static void only_notes(Json& listing) {
        listing.erase("driveTypeConflicts");
        Json kept = Json::array();
        for (auto& e : listing["entries"])
            if (e["path"] == "notes") kept.push_back(e);
        listing["entries"] = kept;
    }
    // A local folder at "notes", as the walk gives it.
    static commands::WalkEntry notes_folder() {
        commands::WalkEntry folder;
        folder.path = "notes";
        folder.is_dir = true;
        return folder;
    }

    // The layout of an older client on the server, a file "notes" below which "notes/todo.txt"
    // lies: the weave of "notes", the listing as the service sends it, and the folder opened as a
    // round opens it.
    void old_layout(std::string& weave, json::Value& listing, std::optional<commands::SyncRoot>& root) {
        weave = seed({{{"path", "notes"}, {"text", "old notes"}}, {{"path", "notes/todo.txt"}, {"text", "t"}}})["notes"]
                    ["weave"];
        auto fetched = client().get_current_since("personal", std::nullopt);
        ASSERT_TRUE(fetched) << fetched.error().debug();
        listing = std::move(*fetched);
        auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
        ASSERT_TRUE(opened) << opened.error().debug();
        root.emplace(std::move(*opened));
    }

    static nlohmann::json file(std::string path, std::string weave, std::uint64_t size) {
        return {{"kind", "file"}, {"mtime_ns", 1}, {"path", std::move(path)}, {"size", size}, {"weave_digest", std::move(weave)}};
    }
    static nlohmann::json dir(std::string path) {
        return {{"kind", "dir"}, {"mtime_ns", 1}, {"path", std::move(path)}, {"size", 0}, {"weave_digest", nullptr}};
    }

    static std::set<std::string> tree(const fs::path& dir) {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
            out.insert(it->path().lexically_relative(dir).generic_string() + (it->is_directory() ? "/" : ""));
        return out;
    }

    TempDir dir_;
    SyncOptions extra_;
    std::string last_out_;
};

#define ASSERT_OK(st) ASSERT_TRUE(st) << (st).error().debug() << "\n" << last_out_

// ---- older tree layouts ----

TEST_F(LegacyRepairTest, FileBelowWhichOthersLieIsKeptUnderItsRecoveryName) {
    auto made = seed({{{"path", "notes"}, {"text", "old notes"}}, {{"path", "notes/todo.txt"}, {"text", "todo"}}});
    const std::string weave = made["notes"]["weave"];
    const std::string kept = "notes" + std::string(RECOVERY_MARK) + weave.substr(0, 10) + ")";
    const std::string parent = current()["id"];
    ASSERT_EQ(listed_paths(), (std::set<std::string>{"notes:file", "notes/todo.txt:file"}));

    Status st = round();
    ASSERT_OK(st);
    auto attempts = log("/api/vesk/v1/current/attempts", "POST");
    ASSERT_FALSE(attempts.empty());
    auto first = nlohmann::json::parse(attempts[0]["body"].get<std::string>());
    EXPECT_EQ(first["parent"], parent);
    std::set<std::string> committed;
    for (const auto& e : first["entries"]) committed.insert(e["path"].get<std::string>());
    EXPECT_EQ(committed, (std::set<std::string>{"notes/todo.txt", kept}));
    for (const auto& e : first["entries"]) {
        if (e["path"] != kept) continue;
        auto w = service().control_get("weave?id=" + e["weave_digest"].get<std::string>());
        ASSERT_TRUE(w) << w.error().debug();
        EXPECT_EQ((*w)["weave"]["path"], kept);
    }
    EXPECT_TRUE(contains(last_out_, "[PHASE] publish 正在保留旧版本留下的重名文件\n"));
    EXPECT_EQ(TempDir::read(folder() / kept), "old notes");
    EXPECT_EQ(TempDir::read(folder() / "notes" / "todo.txt"), "todo");

    // The layout is repaired for good: the next round keeps nothing more (it only lists the
    // folder that the listing implied), and the one after commits nothing.
    service().clear_log();
    st = round();
    ASSERT_OK(st);
    EXPECT_FALSE(contains(last_out_, "正在保留旧版本留下的重名文件")) << last_out_;
    EXPECT_TRUE(log("/api/vesk/v1/weaves", "POST").empty());
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"notes:dir", "notes/todo.txt:file", kept + ":file"}));
    service().clear_log();
    st = round();
    ASSERT_OK(st);
    EXPECT_EQ(commits(), 0u) << last_out_;
}

TEST_F(LegacyRepairTest, RecoveryNameIsNoneThatAVolumeFoldsOntoAListedName) {
    // "ß" and "SS" are one name where names are folded: the recovery name moves on to its counter
    // rather than take a name that such a volume holds already.
    auto made = seed({{{"path", "Stra\u00dfe"}, {"text", "old notes"}}, {{"path", "Stra\u00dfe/todo.txt"}, {"text", "todo"}}});
    const std::string tag = std::string(RECOVERY_MARK) + made["Stra\u00dfe"]["weave"].get<std::string>().substr(0, 10);
    seed({{{"path", "STRASSE" + tag + ")"}, {"text", "someone else's"}}});

    Status st = round();
    ASSERT_OK(st);
    EXPECT_EQ(TempDir::read(folder() / ("Stra\u00dfe" + tag + "-1)")), "old notes") << last_out_;
    EXPECT_TRUE(listed_paths().contains("Stra\u00dfe" + tag + "-1):file"));
    EXPECT_EQ(TempDir::read(folder() / ("STRASSE" + tag + ")")), "someone else's");
}

TEST_F(LegacyRepairTest, WebDriveFolderKeepsItsEntryAndAnUpperCaseDigestStillMatches) {
    // An older client's listing: a file and a folder of one name, which the service reports; the
    // web drive shows the folder and still serves the older body under that name, its digest in
    // upper case.
    const std::string weave = seed({{{"path", "notes"}, {"text", "old notes"}}})["notes"]["weave"];
    inject({{"entries", {file("notes", weave, 9), dir("notes")}}, {"driveTypeConflicts", {"notes"}}});
    ASSERT_TRUE(service().control("drive", {{"overlay", {{"notes", {{"propfind", "collection"}, {"head", "older"}}}}}}));
    fault({{"method", "HEAD"}, {"path", "/api/dav/notes"}, {"action", "header"}, {"header", "X-Content-SHA256"},
           {"mode", "upper"}, {"times", -1}});

    Status st = round();
    ASSERT_OK(st);
    EXPECT_FALSE(log("/api/dav/notes", "HEAD").empty());
    const std::string kept = "notes" + std::string(RECOVERY_MARK) + weave.substr(0, 10) + ")";
    // Nothing else implies the folder, so its own entry stays.
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"notes:dir", kept + ":file"}));
    EXPECT_TRUE(fs::is_directory(folder() / "notes"));
    EXPECT_EQ(TempDir::read(folder() / kept), "old notes");
}

TEST_F(LegacyRepairTest, ChangedWebDriveBodyOrExcludedPathCommitsNothing) {
    const std::string weave = seed({{{"path", "notes"}, {"text", "old notes"}}})["notes"]["weave"];
    inject({{"entries", {file("notes", weave, 9), dir("notes")}}, {"driveTypeConflicts", {"notes"}}});
    const std::string other(64, 'b');
    ASSERT_TRUE(service().control(
        "drive", {{"overlay", {{"notes", {{"propfind", "collection"}, {"head", {{"size", 9}, {"sha256", other}}}}}}}}));
    Status st = round();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "网页与同步清单中的正文已变化，等待重新核对");
    EXPECT_EQ(commits(), 0u);
    EXPECT_TRUE(log("/api/vesk/v1/weaves", "POST").empty());

    // A path the ignore rules leave out never gets a recovery name.
    dir_.write("rules", "notes/\n");
    extra_["ignore"] = (dir_.path() / "rules").string();
    service().clear_log();
    st = round();
    ASSERT_OK(st);
    EXPECT_EQ(commits(), 0u);
    EXPECT_TRUE(log("/api/dav/notes", "*").empty());
    for (const auto& p : listed_paths()) EXPECT_FALSE(contains(p, RECOVERY_MARK)) << p;
}

// The repair called directly on listings the service would not send.
TEST_F(LegacyRepairTest, RepairChecksTheListingBeforeItKeepsAnything) {
    std::string weave;
    json::Value listing;
    std::optional<commands::SyncRoot> root;
    ASSERT_NO_FATAL_FAILURE(old_layout(weave, listing, root));
    auto client = this->client();

    auto repair = [&](const nlohmann::json& l, const ignore::Rules& rules = {},
                      const std::vector<commands::WalkEntry>& walked = {}) {
        using commands::ListedEntries;
        return legacy_tree::repair(l, ListedEntries::of(l, ListedEntries::Paths::Viewed), "personal", *root, walked,
                                   rules, client);
    };
    auto changed = [&](auto edit) {
        nlohmann::json l = listing;
        edit(l);
        return l;
    };
    struct Case {
        const char* what;
        nlohmann::json listing;
        std::string message;
    } cases[] = {
        {"no entries", changed([](auto& l) { l.erase("entries"); }), "云端目录缺少条目"},
        {"another channel", changed([](auto& l) { l["channel"] = "other"; }), "旧同步记录中的文件与目录同名，当前连接尚不能安全保留两份"},
        {"no attempts", changed([](auto& l) { l.erase("snapshotAttempts"); }), "旧同步记录中的文件与目录同名，当前连接尚不能安全保留两份"},
        {"no version", changed([](auto& l) { l["id"] = nullptr; }), "缺少云端目录版本"},
        {"entry without path", changed([](auto& l) { l["entries"].push_back({{"kind", "file"}}); }), "云端条目缺少路径"},
        {"unknown kind", changed([](auto& l) { l["entries"].push_back({{"kind", "link"}, {"path", "notes"}}); }),
         "旧版重名条目的类型未知，已保留原目录"},
        {"bad weave digest", changed([&](auto& l) { notes_entry(l)["weave_digest"] = "xyz"; }), "旧版重名文件缺少有效的内容清单"},
        {"size differs from the weave", changed([&](auto& l) { notes_entry(l)["size"] = 10; }),
         "旧版重名文件的内容清单不一致，已保留原目录"},
    };
    for (const auto& c : cases) {
        auto r = repair(c.listing);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    auto excluded = repair(listing, ignore::Rules::parse("*旧版重名*\n"));
    ASSERT_FALSE(excluded);
    EXPECT_EQ(excluded.error().message(), "保留旧文件的新名称被排除，本次保留原目录");
    EXPECT_EQ(commits(), 0u);

    // Without a list from the service, local folders at file paths are asked of the web drive, and
    // only when the service can clean up directory trees.
    nlohmann::json lone = changed([](auto& l) { only_notes(l); });
    const commands::WalkEntry local_dir = notes_folder();
    nlohmann::json unsized = lone;
    unsized["entries"][0].erase("size");
    auto no_size = repair(unsized, {}, {local_dir});
    ASSERT_FALSE(no_size);
    EXPECT_EQ(no_size.error().message(), "旧版文件缺少大小");
    nlohmann::json no_cleanup = lone;
    no_cleanup["directoryTreeDeletes"] = 0;
    service().clear_log();
    EXPECT_EQ(repair(no_cleanup, {}, {local_dir}), false);
    EXPECT_EQ(repair(lone, {}, {}), false);
    EXPECT_TRUE(log("/api/dav/*", "*").empty());
    // The drive shows a plain file there: nothing to keep.
    EXPECT_EQ(repair(lone, {}, {local_dir}), false);
    EXPECT_EQ(log("/api/dav/notes", "PROPFIND").size(), 1u);
    EXPECT_TRUE(log("/api/dav/notes", "HEAD").empty());
    ASSERT_TRUE(service().control("drive", {{"overlay", {{"notes", {{"propfind", "collection"}, {"head", "older"}}}}}}));
    auto kept = repair(lone, {}, {local_dir});
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_TRUE(*kept);
    EXPECT_EQ(listed_paths(),
              (std::set<std::string>{"notes" + std::string(RECOVERY_MARK) + weave.substr(0, 10) + "):file"}));
}

// The repair over a compact listing: the same checks in the same order, and the same listing text
// posted, as over the listing value.
TEST_F(LegacyRepairTest, CompactListingIsRepairedAsTheListingValue) {
    std::string weave;
    json::Value listing;
    std::optional<commands::SyncRoot> root;
    ASSERT_NO_FATAL_FAILURE(old_layout(weave, listing, root));
    auto client = this->client();

    using commands::ListedEntries;
    auto repair = [&](const listing::ListingView& view, const std::vector<commands::WalkEntry>& walked) {
        return legacy_tree::repair(view, ListedEntries::of(view, ListedEntries::Paths::Viewed), "personal", *root,
                                   walked, {}, client);
    };
    // The outcome and the attempt posted (without its token), over the value and then compactly.
    auto outcome = [&](const json::Value& l, const std::vector<commands::WalkEntry>& walked, bool compact) {
        const listing::ServerListing held = listing::ServerListing::from_value(json::Value(l));
        EXPECT_TRUE(service().clear_log());
        auto r = compact ? repair(held, walked) : repair(l, walked);
        const std::string posted = posted_attempts();
        return std::pair{std::string(r ? (*r ? "repaired" : "nothing") : r.error().message()), posted};
    };
    auto changed = [&](auto edit) {
        json::Value l = listing;
        edit(l);
        return l;
    };
    const json::Value nested = {{"x", {1, 2.5}}};
    const commands::WalkEntry local_dir = notes_folder();
    struct Case {
        const char* what;
        json::Value listing;
        std::vector<commands::WalkEntry> walked;
        std::string message;
    } cases[] = {
        {"entry no object", changed([](auto& l) { l["entries"].push_back(5); }), {}, "云端条目缺少路径"},
        {"path of another type", changed([](auto& l) { l["entries"].push_back({{"kind", "file"}, {"path", 7}}); }), {},
         "云端条目缺少路径"},
        {"unknown kind with a nested member",
         changed([&](auto& l) { l["entries"].push_back({{"extra", nested}, {"kind", "link"}, {"path", "notes"}}); }), {},
         "旧版重名条目的类型未知，已保留原目录"},
        {"bad digest with a nested member", changed([&](auto& l) {
             notes_entry(l)["weave_digest"] = "xyz";
             notes_entry(l)["extra"] = nested;
         }),
         {}, "旧版重名文件缺少有效的内容清单"},
        {"size differs from the weave", changed([&](auto& l) { notes_entry(l)["size"] = 10; }), {},
         "旧版重名文件的内容清单不一致，已保留原目录"},
        {"size a text", changed([&](auto& l) { only_notes(l), l["entries"][0]["size"] = "9"; }), {local_dir}, "旧版文件缺少大小"},
        {"size negative", changed([&](auto& l) { only_notes(l), l["entries"][0]["size"] = -9; }), {local_dir}, "旧版文件缺少大小"},
    };
    for (const auto& c : cases) {
        const auto by_value = outcome(c.listing, c.walked, false);
        EXPECT_EQ(by_value.first, c.message) << c.what;
        EXPECT_EQ(outcome(c.listing, c.walked, true), by_value) << c.what;
    }

    // Entries the repair keeps as they are go out as the server wrote them, whatever their members,
    // out of path order too; the file kept under its recovery name is its entry made again.
    const json::Value kept = changed([&](auto& l) { testing::append_odd_copies(l, "notes/todo.txt"); });
    const auto [repaired, posted] = outcome(kept, {}, false);
    ASSERT_EQ(repaired, "repaired") << posted;
    EXPECT_TRUE(contains(posted, R"({"extra":{"x":[1,2.5]},"kind":"file","mtime_ns":)")) << posted;
    EXPECT_TRUE(contains(posted, std::string(RECOVERY_MARK))) << posted;
    // The server took the first; the second posts the same text and is refused as stale.
    EXPECT_EQ(outcome(kept, {}, true).second, posted);

    // Out of path order, the file that another lies below is still found (and its repair posted,
    // then refused as stale like the one above).
    json::Value reversed = listing;
    std::reverse(reversed["entries"].begin(), reversed["entries"].end());
    for (bool compact : {false, true})
        EXPECT_TRUE(contains(outcome(reversed, {}, compact).second, std::string(RECOVERY_MARK))) << compact;
}

TEST_F(LegacyRepairTest, RecoveryNames) {
    auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
    ASSERT_TRUE(opened) << opened.error().debug();
    const commands::SyncRoot& root = *opened;
    const std::string d = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string mark = std::string(RECOVERY_MARK) + "0123456789";
    dir_.write("folder/taken" + mark + ")", "x");
    dir_.write("folder/taken" + mark + "-1)", "x");
    dir_.write("folder/plain", "a file, not a folder");
    std::string long_ext(50, 'e');
    std::string wide_stem;
    for (int i = 0; i < 100; ++i) wide_stem += "名";  // 300 bytes

    struct Case {
        std::string path;
        legacy_tree::ReservedKeys reserved;
        std::string want;
    } cases[] = {
        {"a", {}, "a" + mark + ")"},
        {"dir/photo.jpeg", {}, "dir/photo" + mark + ").jpeg"},
        {"x/archive.tar.gz", {}, "x/archive.tar" + mark + ").gz"},
        {".profile", {}, ".profile" + mark + ")"},
        {"notes.", {}, "notes" + mark + ")"},
        {"doc." + long_ext, {}, "doc" + mark + ")." + std::string(40, 'e')},
        // Another entry already holds the name, spelt in another case: the counters move on.
        {"Readme", {"readme" + mark + ")", "readme" + mark + "-1)"}, "Readme" + mark + "-2)"},
        // On disk already.
        {"taken", {}, "taken" + mark + "-2)"},
        // A file where the parent folder would be is no item in the way.
        {"plain/inner", {}, "plain/inner" + mark + ")"},
    };
    for (const auto& c : cases) {
        auto got = legacy_tree::recovery_path(c.path, d, c.reserved, root);
        ASSERT_TRUE(got) << c.path << ": " << got.error().debug();
        EXPECT_EQ(*got, c.want) << c.path;
    }

    auto wide = legacy_tree::recovery_path(wide_stem, d, {}, root);
    ASSERT_TRUE(wide);
    EXPECT_LE(wide->size(), 255u);
    EXPECT_GT(wide->size(), 252u);
    EXPECT_TRUE(text::valid_utf8(*wide));
    EXPECT_TRUE(wide->ends_with(mark + ")"));

    // The parent path leaves no room for the mark.
    std::string deep;
    while (deep.size() < 1000) deep += "segment/";
    auto too_long = legacy_tree::recovery_path(deep + "f", d, {}, root);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "路径过长，无法为旧文件分配保留名称");
    EXPECT_EQ(too_long.error().kind(), ErrorKind::Other);
}

// ---- version-control reference files ----

const std::string REFS = "proj.git/refs/heads/";
const std::string COPY = "main (eddy phone 1700000000000)";

std::string recovered_name(const std::string& name) { return "vesk-recovered-main-" + drift::digest(name).substr(0, 24); }

TEST_F(LegacyRepairTest, ReceivedReferenceCopyMovesToANameGitAccepts) {
    // As the app binds a folder: ".git" directories stay out, bare repositories are synced.
    extra_["mobile-selected-folder"] = "";
    seed({{{"path", REFS + "main"}, {"text", OBJECT_NAME}}, {{"path", REFS + COPY}, {"text", OBJECT_NAME}}});
    Status st = round();
    ASSERT_OK(st);
    const std::string moved = REFS + recovered_name(COPY);
    EXPECT_FALSE(fs::exists(folder() / (REFS + COPY)));
    EXPECT_EQ(TempDir::read(folder() / moved), OBJECT_NAME);
    EXPECT_EQ(TempDir::read(folder() / (REFS + "main")), OBJECT_NAME);
    // The move ended the attempt; the next one sent it up like any local rename.
    auto snapshot = activity::Snapshot::decode(TempDir::read(state() / "activity-v1" / "0123456789abcdef-0019.json"));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->local_rechecks, 1u);
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"proj.git:dir", "proj.git/refs:dir", "proj.git/refs/heads:dir",
                                                     REFS + "main:file", moved + ":file"}));

    service().clear_log();
    st = round();
    ASSERT_OK(st);
    EXPECT_EQ(commits(), 0u);
}

TEST_F(LegacyRepairTest, TakenNamesEditedCopiesAndOtherFoldersAreLeftAlone) {
    const std::string second = "main (eddy phone 1700000000001)";
    const std::string third = "main (eddy phone 1700000000002)";
    const std::string edited = "main (eddy phone 1700000000003)";
    dir_.write("rules", "*-recovered-main-" + drift::digest(third).substr(0, 24) + "\n");
    extra_["ignore"] = (dir_.path() / "rules").string();
    seed({
        {{"path", REFS + second}, {"text", "ref: refs/heads/main\n"}},
        // The recovered name is listed on the server already, and "-1" exists locally.
        {{"path", REFS + recovered_name(second)}, {"text", "someone else's"}},
        {{"path", REFS + third}, {"text", OBJECT_NAME}},
        {{"path", REFS + edited}, {"text", "not a reference yet"}},
        {{"path", "notes/" + COPY}, {"text", OBJECT_NAME}},
    });
    dir_.write("folder/" + REFS + recovered_name(second) + "-1", "local");
    // The first round finds the refs tree half synced: nothing but the local "-1" name is settled.
    Status st = round();
    ASSERT_OK(st);

    EXPECT_EQ(TempDir::read(folder() / (REFS + recovered_name(second) + "-2")), "ref: refs/heads/main\n");
    EXPECT_EQ(TempDir::read(folder() / (REFS + recovered_name(second) + "-1")), "local");
    EXPECT_FALSE(fs::exists(folder() / (REFS + second)));
    // Its new name is excluded: left where it is.
    EXPECT_EQ(TempDir::read(folder() / (REFS + third)), OBJECT_NAME);
    // Not inside a refs tree.
    EXPECT_EQ(TempDir::read(folder() / "notes" / COPY), OBJECT_NAME);

    // Edited here into a reference after the last sync: what the server holds differs, so it stays.
    dir_.write("folder/" + REFS + edited, OBJECT_NAME);
    st = round();
    ASSERT_OK(st);
    EXPECT_EQ(TempDir::read(folder() / (REFS + edited)), OBJECT_NAME);
    EXPECT_TRUE(listed_paths().contains(REFS + edited + ":file"));
}

}  // namespace
}  // namespace vesk
