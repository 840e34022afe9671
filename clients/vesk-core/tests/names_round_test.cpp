// Whole rounds against the loopback test service where names meet the volume's spelling rules: a
// case-only rename made elsewhere, cloud names the disk cannot hold side by side (on the
// case-folding test volume), normalisation twins on a case-sensitive disk, and a file the user
// replaced by a folder.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity.h"
#include "anchor.h"
#include "commands.h"
#include "commands/catalog.h"
#include "commands/local_names.h"
#include "commands/names.h"
#include "commands/reconcile.h"
#include "commands/walk.h"
#include "listing_store.h"
#include "support/casefold_volume.h"
#include "support/folder_round.h"
#include "support/round_files.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::CaseFoldVolume;
using testing::TempDir;

constexpr std::string_view SESSION = "0123456789abcdef-4a3e5";

#define ASSERT_ROUND_OK(run) ASSERT_FOLDER_ROUND_OK(run)

// Puts the test's folder on the case-folding test volume, or skips the test where none can be mounted.
#define USE_CASEFOLD_VOLUME()                                                           \
    if (auto why = CaseFoldVolume::unavailable()) GTEST_SKIP() << "skipped: " << *why; \
    ASSERT_NO_FATAL_FAILURE(mount_volume())

class NamesRoundTest : public testing::FolderRound {
protected:
    using RoundRun = Run;

    NamesRoundTest() : FolderRound(SESSION) {}

    void mount_volume() {
        auto mounted = CaseFoldVolume::mount();
        ASSERT_TRUE(mounted) << mounted.error().debug();
        volume_ = std::move(*mounted);
        base_ = volume_->path();
        fs::create_directories(folder());
    }

    // The server's current entries by path.
    std::map<std::string, nlohmann::json> listing() {
        auto rev = service().control_get("revision?channel=personal");
        EXPECT_TRUE(rev) << rev.error().debug();
        std::map<std::string, nlohmann::json> out;
        if (rev)
            for (const auto& e : (*rev)["entries"]) out[e["path"].get<std::string>()] = e;
        return out;
    }
    std::set<std::string> listed_paths() {
        std::set<std::string> out;
        for (const auto& [path, e] : listing()) out.insert(path);
        return out;
    }

    std::optional<anchor::Entry> row(std::string_view path) const {
        auto a = anchor::Anchor::open_existing(state() / "anchor.db");
        if (!a) return std::nullopt;
        auto r = a->get(path);
        return r ? *r : std::nullopt;
    }
    std::optional<std::string> meta(std::string_view key) const { return testing::anchor_meta(state(), key); }
    activity::Snapshot snapshot() const { return testing::session_snapshot(state(), SESSION); }
    static std::set<std::string> tree(const fs::path& dir) { return testing::tree(dir); }
    static std::uint64_t inode(const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static void write(const fs::path& p, const std::string& bytes) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    // A second device on the same channel: its own folder beside the first one's (on the same
    // disk or volume) and its own state directory.
    fs::path folder_b() const { return base_ / "folder-b"; }
    fs::path state_b() const { return dir_.path() / "state-b"; }
    RoundRun round_b() const {
        fs::create_directories(folder_b());
        SyncOptions o = options();
        o["local"] = folder_b().string();
        o["state-dir"] = state_b().string();
        o["device"] = "乙机";
        ::testing::internal::CaptureStdout();
        Status st = commands::sync_with_password(o, service_->password(), std::make_shared<std::atomic<bool>>(false),
                                                 commands::round_reconcile());
        return {std::move(st), ::testing::internal::GetCapturedStdout()};
    }
    std::optional<std::string> meta_b(std::string_view key) const { return testing::anchor_meta(state_b(), key); }
    // Every file below `dir` with its body, for comparing what two devices hold.
    static std::map<std::string, std::string> bodies(const fs::path& dir) {
        std::map<std::string, std::string> out;
        for (const auto& name : tree(dir))
            if (fs::is_regular_file(dir / name)) out[name] = TempDir::read(dir / name);
        return out;
    }

    std::string make_twins();

    std::size_t chunk_uploads() {
        return log("/api/vesk/v1/drifts*", "PUT").size() + log("/api/vesk/v1/drifts*", "POST").size();
    }

    // A second device with its own folder and state on the case-sensitive temporary directory.
    fs::path other_folder() const { return dir_.path() / "other"; }
    RoundRun other_round() const {
        SyncOptions o = options();
        o["local"] = other_folder().string();
        o["state-dir"] = (dir_.path() / "other-state").string();
        o["device"] = "另一台";
        fs::create_directories(other_folder());
        ::testing::internal::CaptureStdout();
        Status st = commands::sync_with_password(o, service_->password(), std::make_shared<std::atomic<bool>>(false),
                                                 commands::round_reconcile());
        return {std::move(st), ::testing::internal::GetCapturedStdout()};
    }
    // A fresh start for both devices: the service and the first device as `start_over`, and the
    // other device without folder or state.
    void start_over_with_other() {
        start_over();
        fs::remove_all(other_folder());
        fs::remove_all(dir_.path() / "other-state");
    }

    // A member of the test, destroyed before the directory that holds it: unmounted first.
    std::unique_ptr<CaseFoldVolume> volume_;
};

TEST_F(NamesRoundTest, CloudNameThatFoldsToTheStateFolderNeverLandsInIt) {
    // On a volume that ignores case, ".VESK" from another device is the folder's own state
    // directory: like ".vesk" it is the engine's, kept on the server, never landed nor deleted.
    USE_CASEFOLD_VOLUME();
    seed({{{"path", ".VESK/notes.txt"}, {"text", "another device's folder"}},
          {{"path", ".Vesk/anchor.db"}, {"text", "not a database"}},
          {{"path", "ok.txt"}, {"text", "synced"}}});
    SyncOptions o{{"server", service_->base_url()}, {"user", service_->user()}, {"channel", "personal"},
                  {"local", folder().string()}, {"device", "测试机"}};
    for (int i = 0; i < 2; ++i) {
        ::testing::internal::CaptureStdout();
        Status st = commands::sync_with_password(o, service_->password(), std::make_shared<std::atomic<bool>>(false),
                                                 commands::round_reconcile());
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(st) << st.error().debug() << "\n" << out;
    }
    EXPECT_EQ(TempDir::read(folder() / "ok.txt"), "synced");
    EXPECT_FALSE(fs::exists(folder() / ".vesk" / "notes.txt"));
    EXPECT_NE(TempDir::read(folder() / ".vesk" / "anchor.db"), "not a database");
    EXPECT_EQ(listed_paths(), (std::set<std::string>{".VESK", ".VESK/notes.txt", ".Vesk", ".Vesk/anchor.db", "ok.txt"}));
}

TEST_F(NamesRoundTest, CloudNameThatFoldsFullyToTheStateFolderIsNeitherLandedNorExchanged) {
    // "ſ" is an "s" to a volume that folds names fully, though no lower-casing makes it one: there
    // ".veſk" is the state directory. Nothing lands in it, nothing is anchored under that name,
    // and an exchange of it with a user's folder made elsewhere is not followed.
    USE_CASEFOLD_VOLUME();
    seed({{{"path", ".ve\u017fk/evil.txt"}, {"text", "into the state"}}, {{"path", "docs/a.txt"}, {"text", "mine"}}});
    SyncOptions o{{"server", service_->base_url()}, {"user", service_->user()}, {"channel", "personal"},
                  {"local", folder().string()}, {"device", "测试机"}};
    auto round = [&] {
        ::testing::internal::CaptureStdout();
        Status st = commands::sync_with_password(o, service_->password(), std::make_shared<std::atomic<bool>>(false),
                                                 commands::round_reconcile());
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(st) << st.error().debug() << "\n" << out;
    };
    round();
    EXPECT_FALSE(fs::exists(folder() / ".vesk" / "evil.txt"));
    EXPECT_FALSE(row(".ve\u017fk"));
    EXPECT_EQ(TempDir::read(folder() / "docs/a.txt"), "mine");

    auto exchanged = service().control("exchange", {{"channel", "personal"}, {"paths", {"docs", ".ve\u017fk"}}});
    ASSERT_TRUE(exchanged) << exchanged.error().debug();
    for (int i = 0; i < 2; ++i) round();
    // The folder follows what the server now holds under "docs"; the state stays where it is, and
    // what the server put under ".veſk" stays on the server, out of the folder.
    EXPECT_EQ(tree(folder() / "docs"), (std::set<std::string>{"evil.txt"}));
    EXPECT_EQ(TempDir::read(folder() / "docs/evil.txt"), "into the state");
    EXPECT_TRUE(fs::exists(folder() / ".vesk" / "anchor.db"));
    EXPECT_FALSE(fs::exists(folder() / ".vesk" / "a.txt"));
    EXPECT_FALSE(row(".ve\u017fk"));
    EXPECT_EQ(listed_paths(), (std::set<std::string>{".ve\u017fk", ".ve\u017fk/a.txt", "docs", "docs/evil.txt"}));
}

TEST_F(NamesRoundTest, NoPathThatTheVolumeResolvesToTheStateFolderIsJoined) {
    // Told by what it is, not by its name: whatever spelling the volume takes for the state
    // directory, a path through it is refused, and nothing is made there.
    USE_CASEFOLD_VOLUME();
    fs::create_directories(folder() / ".vesk");
    fs::create_directories(folder() / "docs");
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse(SyncOptions{{"local", folder().string()}}));
    ASSERT_TRUE(root) << root.error().debug();
    for (const char* path : {".ve\u017fk/evil.txt", ".VESK/inner/x", ".ve\u017fk"}) {
        auto joined = root->join(path);
        ASSERT_FALSE(joined) << path;
        EXPECT_EQ(joined.error().kind(), ErrorKind::InvalidInput) << path;
    }
    EXPECT_TRUE(root->join("docs/a.txt"));
    EXPECT_FALSE(root->make_directory(".ve\u017fk/inner"));
    EXPECT_FALSE(fs::exists(folder() / ".vesk" / "inner"));
    EXPECT_TRUE(root->make_directory("docs/inner"));
    EXPECT_TRUE(fs::is_directory(folder() / "docs" / "inner"));
}

TEST_F(NamesRoundTest, CaseOnlyRenameElsewhereMovesTheSameItemOnAFoldingVolume) {
    USE_CASEFOLD_VOLUME();
    seed({{{"path", "Readme.md"}, {"text", "hello"}}, {{"path", "docs/a.txt"}, {"text", "inside"}}});
    ASSERT_ROUND_OK(round());
    std::uint64_t before = inode(folder() / "Readme.md");
    std::uint64_t folder_before = inode(folder() / "docs");
    ASSERT_NE(before, 0u);

    // The file and the folder are re-spelt elsewhere.
    seed({{{"path", "README.md"}, {"text", "hello"}}, {{"path", "Docs/a.txt"}, {"text", "inside"}}},
         {"Readme.md", "docs/a.txt", "docs"});
    ASSERT_TRUE(service().clear_log());
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_EQ(tree(folder()), (std::set<std::string>{"README.md", "Docs", "Docs/a.txt"})) << run.out;
    EXPECT_EQ(inode(folder() / "README.md"), before);
    EXPECT_EQ(inode(folder() / "Docs"), folder_before);
    EXPECT_EQ(TempDir::read(folder() / "README.md"), "hello");
    EXPECT_TRUE(log("/api/vesk/v1/ebb", "POST").empty());
    EXPECT_TRUE(row("README.md"));
    EXPECT_TRUE(row("Docs/a.txt"));
    EXPECT_FALSE(row("Readme.md"));
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"README.md", "Docs", "Docs/a.txt"}));
    EXPECT_EQ(run.out.find(" (eddy "), std::string::npos) << run.out;
    // The old folder's row goes with the next commit.
    write(folder() / "Docs" / "a.txt", "edited");
    ASSERT_ROUND_OK(round());
    EXPECT_FALSE(row("docs"));
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"README.md", "Docs", "Docs/a.txt"}));
}

TEST_F(NamesRoundTest, CaseOnlyRenameElsewhereOnACaseSensitiveDiskLandsTheNewName) {
    seed({{{"path", "Readme.md"}, {"text", "hello"}}});
    ASSERT_ROUND_OK(round());
    seed({{{"path", "README.md"}, {"text", "hello"}}}, {"Readme.md"});
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_EQ(tree(folder()), (std::set<std::string>{"README.md"})) << run.out;
    EXPECT_EQ(TempDir::read(folder() / "README.md"), "hello");
    EXPECT_TRUE(row("README.md"));
    EXPECT_FALSE(row("Readme.md"));
}

TEST_F(NamesRoundTest, NamesTheDiskCannotHoldGetStableAliases) {
    USE_CASEFOLD_VOLUME();
    seed({{{"path", "docs/Report.txt"}, {"text", "upper"}}, {{"path", "docs/report.txt"}, {"text", "lower"}}});
    RoundRun first = round();
    ASSERT_ROUND_OK(first);
    const std::string alias = "report (同名-88996128ac).txt";
    ASSERT_EQ(local_names::alias_name("docs/report.txt", 0), alias);
    EXPECT_EQ(tree(folder()), (std::set<std::string>{"docs", "docs/Report.txt", "docs/" + alias})) << first.out;
    EXPECT_EQ(TempDir::read(folder() / "docs" / "Report.txt"), "upper");
    EXPECT_EQ(TempDir::read(folder() / "docs" / alias), "lower");
    const std::string stored = "{\"docs/report.txt\":\"" + alias + "\"}";
    EXPECT_EQ(meta(local_names::ALIASES_KEY), stored);
    EXPECT_EQ(snapshot().local_aliases, 1u);

    // Nothing changed: nothing is uploaded and the map stays.
    ASSERT_TRUE(service().clear_log());
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(meta(local_names::ALIASES_KEY), stored);
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
    EXPECT_EQ(chunk_uploads(), 0u);

    // An edit of the alias uploads the cloud path.
    auto old_entries = listing();
    write(folder() / "docs" / alias, "lower, edited here");
    RoundRun edited = round();
    ASSERT_ROUND_OK(edited);
    auto entries = listing();
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"docs", "docs/Report.txt", "docs/report.txt"})) << edited.out;
    EXPECT_EQ(entries["docs/Report.txt"]["weave_digest"], old_entries["docs/Report.txt"]["weave_digest"]);
    EXPECT_NE(entries["docs/report.txt"]["weave_digest"], old_entries["docs/report.txt"]["weave_digest"]);
    EXPECT_EQ(row("docs/report.txt")->size, std::string("lower, edited here").size());

    // A local rename of the folder re-keys the alias; the bodies are already on the server.
    fs::rename(folder() / "docs", folder() / "papers");
    ASSERT_TRUE(service().clear_log());
    RoundRun moved = round();
    ASSERT_ROUND_OK(moved);
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"papers", "papers/Report.txt", "papers/report.txt"})) << moved.out;
    EXPECT_EQ(chunk_uploads(), 0u);
    EXPECT_EQ(tree(folder()), (std::set<std::string>{"papers", "papers/Report.txt", "papers/" + alias}));
    auto rekeyed = meta(local_names::ALIASES_KEY);
    ASSERT_TRUE(rekeyed);
    EXPECT_NE(rekeyed->find("\"papers/report.txt\":\"" + alias + "\""), std::string::npos) << *rekeyed;

    // Once the old path is gone everywhere its alias is dropped.
    ASSERT_ROUND_OK(round());
    EXPECT_EQ(meta(local_names::ALIASES_KEY), "{\"papers/report.txt\":\"" + alias + "\"}");
    EXPECT_EQ(TempDir::read(folder() / "papers" / alias), "lower, edited here");
}

TEST_F(NamesRoundTest, TwinsThatOnlyTheVolumeFoldsKeepBothBodies) {
    // Lower-casing keeps "ß" and "SS" apart, but the volume folds them into one name. The twin
    // made on the case-sensitive device takes an alias here: it is neither taken for the synced
    // file (which left it unlanded, and dropped from the server by this device's next upload) nor
    // landed on it, also when the synced file changes there in the same round.
    USE_CASEFOLD_VOLUME();
    struct Case {
        const char* what;
        std::string synced, twin;
        bool edit_synced;
    } cases[] = {
        {"sharp s", "ß-1.tar.gz", "SS-1.TAR.GZ", false},
        {"sharp s, the synced file edited too", "ß-1.tar.gz", "SS-1.TAR.GZ", true},
        {"long s and the Kelvin sign", "ſkip-\u212A.txt", "SKIP-k.TXT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_over_with_other();
        seed({{{"path", c.synced}, {"text", "synced body"}}});
        ASSERT_ROUND_OK(round());
        ASSERT_ROUND_OK(other_round());
        write(other_folder() / c.twin, "twin body");
        if (c.edit_synced) write(other_folder() / c.synced, "synced body, edited");
        ASSERT_ROUND_OK(other_round());
        const std::string synced_now = c.edit_synced ? "synced body, edited" : "synced body";

        RoundRun landed = round();
        ASSERT_ROUND_OK(landed);
        write(folder() / "made here.txt", "made here");
        RoundRun uploaded = round();
        ASSERT_ROUND_OK(uploaded);
        const std::string alias = local_names::alias_name(c.twin, 0);
        EXPECT_EQ(bodies(folder()), (std::map<std::string, std::string>{{c.synced, synced_now},
                                                                        {alias, "twin body"},
                                                                        {"made here.txt", "made here"}}))
            << landed.out << uploaded.out;
        EXPECT_EQ(listed_paths(), (std::set<std::string>{c.synced, c.twin, "made here.txt"}));
        ASSERT_ROUND_OK(other_round());
        EXPECT_EQ(bodies(other_folder()), (std::map<std::string, std::string>{{c.synced, synced_now},
                                                                              {c.twin, "twin body"},
                                                                              {"made here.txt", "made here"}}));
    }
}

TEST_F(NamesRoundTest, WorkerBesideAnUploadLandsChangesThroughTheAliases) {
    USE_CASEFOLD_VOLUME();
    seed({{{"path", "docs/Report.txt"}, {"text", "upper"}}, {{"path", "docs/report.txt"}, {"text", "lower"}}});
    ASSERT_ROUND_OK(round());
    const std::string alias = local_names::alias_name("docs/report.txt", 0);

    // A local change large enough for the worker to run beside its upload, whose first chunk batch
    // the service holds back until the worker has landed the change made elsewhere meanwhile.
    std::mt19937_64 gen(11);
    std::string big(4u << 20, '\0');
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(big.data() + i, &v, 8);
    }
    write(folder() / "big.bin", big);
    const char* batch = "/api/vesk/v1/drifts/batch";
    fault({{"method", "PUT"}, {"path", batch}, {"action", "delay"}, {"seconds", 60}, {"times", 1}});
    auto running = std::async(std::launch::async, [this] { return round(); });
    for (int i = 0; i < 1000 && log(batch, "PUT").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(log(batch, "PUT").empty());
    seed({{{"path", "docs/report.txt"}, {"text", "changed elsewhere"}}});
    // The worker counts its receive once it has landed the change (bounded: the hold ends by itself).
    for (int i = 0; i < 5000 && snapshot().incoming_during_upload == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release_faults();
    RoundRun run = running.get();
    ASSERT_ROUND_OK(run);

    EXPECT_EQ(snapshot().incoming_during_upload, 1u) << run.out;
    EXPECT_EQ(TempDir::read(folder() / "docs" / alias), "changed elsewhere");
    EXPECT_EQ(TempDir::read(folder() / "docs" / "Report.txt"), "upper");
    EXPECT_EQ(tree(folder()), (std::set<std::string>{"big.bin", "docs", "docs/Report.txt", "docs/" + alias}));
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"big.bin", "docs", "docs/Report.txt", "docs/report.txt"}));
}

TEST_F(NamesRoundTest, NormalisationTwinsOnACaseSensitiveDisk) {
    const std::string composed = "caf\u00e9.txt", decomposed = "cafe\u0301.txt";
    seed({{{"path", composed}, {"text", "composed"}}, {{"path", decomposed}, {"text", "decomposed"}}});
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    // Neither was on disk: the path that sorts later (the composed one) is aliased.
    const std::string alias = local_names::alias_name(composed, 0);
    EXPECT_EQ(tree(folder()), (std::set<std::string>{decomposed, alias})) << run.out;
    EXPECT_EQ(TempDir::read(folder() / decomposed), "decomposed");
    EXPECT_EQ(TempDir::read(folder() / alias), "composed");
    EXPECT_EQ(meta(local_names::ALIASES_KEY), "{\"" + composed + "\":\"" + alias + "\"}");
    ASSERT_TRUE(service().clear_log());
    ASSERT_ROUND_OK(round());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
}

TEST_F(NamesRoundTest, CloudPathNamedLikeAnAliasTakesAnAliasOfItsOwn) {
    // Another device lists a file, or a folder, under the very name this device gives another path
    // on disk (a device that lost its state sends its aliases up so): the disk item stays that
    // other path's, and the listed one lands under an alias of its own.
    const std::string composed = "caf\u00e9.txt", decomposed = "cafe\u0301.txt";
    const std::string alias = local_names::alias_name(composed, 0);
    const std::string own = local_names::alias_name(alias, 0);
    for (bool folder_there : {false, true}) {
        SCOPED_TRACE(folder_there ? "a folder" : "a file");
        start_over();
        seed({{{"path", composed}, {"text", "composed"}}, {{"path", decomposed}, {"text", "decomposed"}}});
        ASSERT_ROUND_OK(round());
        ASSERT_EQ(TempDir::read(folder() / alias), "composed");

        const std::string listed = folder_there ? alias + "/inside.txt" : alias;
        seed({{{"path", listed}, {"text", "named like the alias"}}});
        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        ASSERT_ROUND_OK(round());
        const std::string landed = folder_there ? own + "/inside.txt" : own;
        EXPECT_EQ(bodies(folder()), (std::map<std::string, std::string>{
                                        {decomposed, "decomposed"}, {alias, "composed"}, {landed, "named like the alias"}}))
            << run.out;
        std::set<std::string> paths{composed, decomposed, alias};
        if (folder_there) paths.insert(listed);
        EXPECT_EQ(listed_paths(), paths);
        ASSERT_TRUE(service().clear_log());
        ASSERT_ROUND_OK(round());
        EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
    }
}

// Two folders whose names differ only in Unicode form, made on one device: the other one keeps
// the composed folder under an alias.
const std::string COMPOSED = "r\u00e9sum\u00e9", DECOMPOSED = "re\u0301sume\u0301";

std::multiset<std::string> body_values(const std::map<std::string, std::string>& bodies) {
    std::multiset<std::string> out;
    for (const auto& [name, body] : bodies) out.insert(body);
    return out;
}

// The first device makes both twins (a note in the decomposed one); after a round of each
// device the second holds the composed one under its alias, which is returned.
std::string NamesRoundTest::make_twins() {
    fs::create_directories(folder() / COMPOSED);
    fs::create_directories(folder() / DECOMPOSED);
    write(folder() / DECOMPOSED / "note.md", "the note");
    EXPECT_TRUE(round().status);
    EXPECT_TRUE(round_b().status);
    const std::string alias = local_names::alias_name(COMPOSED, 0);
    EXPECT_EQ(tree(folder_b()), (std::set<std::string>{DECOMPOSED, DECOMPOSED + "/note.md", alias}));
    return alias;
}

// The one name below `dir` that starts with `prefix`, or "" when there is not exactly one.
std::string only_name(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : testing::tree(dir))
        if (name.starts_with(prefix)) found.push_back(name);
    return found.size() == 1 ? found[0] : std::string();
}

TEST_F(NamesRoundTest, FolderTakingTheNameOfAnAliasedFileIsSetAside) {
    const std::string alias = make_twins();
    // On the second device the aliased folder becomes a file of the alias's name, and then a plain
    // folder of the composed name appears beside it.
    fs::remove(folder_b() / alias);
    write(folder_b() / alias, "written in place of the folder");
    ASSERT_ROUND_OK(round_b());
    fs::create_directories(folder_b() / COMPOSED);
    for (int i = 0; i < 3; ++i) {
        ASSERT_ROUND_OK(round_b());
        ASSERT_ROUND_OK(round());
    }

    // The file stays the composed path; the folder is a new item of its own on both devices.
    EXPECT_EQ(TempDir::read(folder_b() / alias), "written in place of the folder")
        << ::testing::PrintToString(tree(folder_b()));
    EXPECT_EQ(TempDir::read(folder() / COMPOSED), "written in place of the folder");
    const std::string kept = only_name(folder_b(), COMPOSED + " (eddy 乙机 ");
    ASSERT_FALSE(kept.empty()) << ::testing::PrintToString(tree(folder_b()));
    EXPECT_TRUE(fs::is_directory(folder_b() / kept));
    EXPECT_TRUE(fs::is_directory(folder() / kept)) << ::testing::PrintToString(tree(folder()));
    EXPECT_EQ(listing()[COMPOSED]["kind"], "file");
    const std::multiset<std::string> expected{"the note", "written in place of the folder"};
    EXPECT_EQ(body_values(bodies(folder_b())), expected);
    EXPECT_EQ(body_values(bodies(folder())), expected);
}

TEST_F(NamesRoundTest, ItemMadeAgainUnderAnAliasedNameSyncsApart) {
    const std::string alias = make_twins();
    write(folder_b() / COMPOSED, "made again");
    for (int i = 0; i < 2; ++i) {
        ASSERT_ROUND_OK(round_b());
        ASSERT_ROUND_OK(round());
    }
    EXPECT_TRUE(fs::is_directory(folder_b() / alias));
    EXPECT_FALSE(fs::exists(folder_b() / COMPOSED));
    const std::string kept = only_name(folder_b(), COMPOSED + " (eddy 乙机 ");
    ASSERT_FALSE(kept.empty()) << ::testing::PrintToString(tree(folder_b()));
    EXPECT_EQ(TempDir::read(folder_b() / kept), "made again");
    EXPECT_EQ(TempDir::read(folder() / kept), "made again") << ::testing::PrintToString(tree(folder()));
    EXPECT_EQ(listing()[COMPOSED]["kind"], "dir");
}

TEST_F(NamesRoundTest, AnItemSetAsideIsUploadedUnderItsNewNameByTheSameRound) {
    // The round that sets an item aside walks the folder after doing so: the item is on the
    // server under its conflict-copy name when that one round ends.
    const std::string alias = make_twins();
    write(folder_b() / COMPOSED, "made again");
    ASSERT_ROUND_OK(round_b());
    const std::string kept = only_name(folder_b(), COMPOSED + " (eddy 乙机 ");
    ASSERT_FALSE(kept.empty()) << ::testing::PrintToString(tree(folder_b()));
    auto listed = listing();
    ASSERT_TRUE(listed.count(kept)) << ::testing::PrintToString(tree(folder_b()));
    EXPECT_EQ(listed[kept]["kind"], "file");
}

TEST_F(NamesRoundTest, OwnFolderBesideARenamedTwinKeepsItsName) {
    fs::create_directories(folder() / DECOMPOSED / "sub");
    write(folder() / DECOMPOSED / "sub" / "one.txt", "one");
    ASSERT_ROUND_OK(round());
    ASSERT_ROUND_OK(round_b());
    // At once: the first device re-spells its folder, the second makes a composed twin of it.
    const std::string upper = "R\u00c9SUM\u00c9";
    fs::rename(folder() / DECOMPOSED, folder() / upper);
    fs::create_directories(folder_b() / COMPOSED / "sub");
    write(folder_b() / COMPOSED / "sub" / "two.txt", "two");
    for (int i = 0; i < 3; ++i) {
        ASSERT_ROUND_OK(round_b());
        ASSERT_ROUND_OK(round());
    }

    // The second device's own folder keeps its name, and the first device's file arrives.
    EXPECT_EQ(TempDir::read(folder_b() / COMPOSED / "sub" / "two.txt"), "two")
        << ::testing::PrintToString(tree(folder_b()));
    EXPECT_EQ(TempDir::read(folder_b() / upper / "sub" / "one.txt"), "one");
    EXPECT_EQ(meta_b(local_names::ALIASES_KEY).value_or("{}").find(COMPOSED + "\""), std::string::npos)
        << *meta_b(local_names::ALIASES_KEY);
    EXPECT_EQ(body_values(bodies(folder())), (std::multiset<std::string>{"one", "two"}))
        << ::testing::PrintToString(tree(folder()));
}

TEST_F(NamesRoundTest, FileReSpeltIntoAnAliasedTwinFolderArrivesThere) {
    fs::create_directories(folder() / DECOMPOSED);
    write(folder() / DECOMPOSED / "photo.txt", "the photo");
    ASSERT_ROUND_OK(round());
    ASSERT_ROUND_OK(round_b());
    // The first device re-spells the folder and the file in it, and makes the old folder again:
    // the second device keeps its folder and takes the composed one as an aliased twin.
    fs::rename(folder() / DECOMPOSED, folder() / COMPOSED);
    fs::rename(folder() / COMPOSED / "photo.txt", folder() / COMPOSED / "PHOTO.TXT");
    fs::create_directories(folder() / DECOMPOSED);
    ASSERT_ROUND_OK(round());
    ASSERT_TRUE(listing().contains(DECOMPOSED));
    for (int i = 0; i < 2; ++i) {
        ASSERT_ROUND_OK(round_b());
        ASSERT_ROUND_OK(round());
    }
    const std::string alias = local_names::alias_name(COMPOSED, 0);
    EXPECT_EQ(TempDir::read(folder_b() / alias / "PHOTO.TXT"), "the photo")
        << ::testing::PrintToString(tree(folder_b()));
    EXPECT_TRUE(fs::is_directory(folder_b() / DECOMPOSED));
    EXPECT_EQ(body_values(bodies(folder_b())), body_values(bodies(folder())));
    ASSERT_TRUE(service().clear_log());
    ASSERT_ROUND_OK(round_b());
    EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
}

TEST_F(NamesRoundTest, AliasReSpeltOnTheVolumeLeavesItsPathAnotherAlias) {
    // The user re-spells an alias (by case or by Unicode form), or puts a folder of such a
    // spelling in its place: that item is the user's own under its new name, and the volume would
    // still find it under the alias. The aliased path takes another alias, so no round lands on,
    // removes or stops at that item; every body is kept and the rounds go on.
    USE_CASEFOLD_VOLUME();
    const std::string upper = "docs/Caf\u00e9.txt", lower = "docs/caf\u00e9.txt";
    const std::string alias = local_names::alias_name(lower, 0);
    auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
        for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
            s.replace(i, from.size(), to);
        return s;
    };
    const std::string decomposed = replace_all(alias, "\u00e9", "e\u0301");
    std::string capitals = replace_all(alias, "\u00e9", "\u00c9");
    for (char& ch : capitals)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    struct Case {
        const char* what;
        std::string respelt;
        bool folder;  // the file replaced by a folder of that spelling
        bool changed_elsewhere;
    } cases[] = {
        {"re-spelt by case", capitals, false, false},
        {"re-spelt by Unicode form while the file changed elsewhere", decomposed, false, true},
        {"replaced by a folder of another form while the file changed elsewhere", decomposed, true, true},
        {"replaced by a folder of another case", capitals, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_over_with_other();
        seed({{{"path", upper}, {"text", "upper"}}, {{"path", lower}, {"text", "lower"}}});
        ASSERT_ROUND_OK(round());
        ASSERT_EQ(tree(folder() / "docs"), (std::set<std::string>{"Caf\u00e9.txt", alias}));

        if (c.folder) {
            fs::remove(folder() / "docs" / alias);
            fs::create_directories(folder() / "docs" / c.respelt);
            write(folder() / "docs" / c.respelt / "in.txt", "made here");
        } else {
            fs::rename(folder() / "docs" / alias, folder() / "docs" / c.respelt);
        }
        if (c.changed_elsewhere) seed({{{"path", lower}, {"text", "changed elsewhere"}}});
        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        RoundRun again = round();
        ASSERT_ROUND_OK(again);
        ASSERT_ROUND_OK(other_round());

        std::multiset<std::string> expected{"upper", c.folder ? "made here" : "lower"};
        if (c.changed_elsewhere) expected.insert("changed elsewhere");
        EXPECT_EQ(body_values(bodies(folder())), expected) << ::testing::PrintToString(tree(folder())) << run.out;
        EXPECT_EQ(body_values(bodies(other_folder())), expected) << ::testing::PrintToString(listed_paths());
        // The re-spelt item keeps its name and content.
        fs::path mine = folder() / "docs" / c.respelt;
        if (c.folder) mine /= "in.txt";
        EXPECT_EQ(TempDir::read(mine), c.folder ? "made here" : "lower");
        ASSERT_TRUE(service().clear_log());
        ASSERT_ROUND_OK(round());
        ASSERT_ROUND_OK(other_round());
        EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
    }
}

TEST_F(NamesRoundTest, FileReplacedByAFolderRetiresTheOldEntryFirst) {
    seed({{{"path", "x"}, {"text", "a file"}}});
    ASSERT_ROUND_OK(round());
    fs::remove(folder() / "x");
    fs::create_directories(folder() / "x");
    write(folder() / "x" / "a.txt", "inside");

    // While the web drive still shows the old file, the round waits a bounded time and stops.
    ASSERT_TRUE(service().control("drive", {{"overlay", {{"x", {{"propfind", "file"}}}}}}));
    RoundRun lagging = round();
    ASSERT_FALSE(lagging.status) << lagging.out;
    EXPECT_EQ(lagging.status.error().message(), names::RETIRE_PENDING);
    EXPECT_FALSE(listing().contains("x"));
    EXPECT_EQ(TempDir::read(folder() / "x" / "a.txt"), "inside");
    EXPECT_GE(log("/api/dav/*", "PROPFIND").size(), 5u);

    ASSERT_TRUE(service().control("drive", {{"overlay", {{"x", nullptr}}}}));
    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    auto entries = listing();
    ASSERT_TRUE(entries.contains("x")) << run.out;
    EXPECT_EQ(entries["x"]["kind"], "dir");
    EXPECT_TRUE(entries.contains("x/a.txt"));
    EXPECT_EQ(row("x")->kind, "dir");
    EXPECT_EQ(TempDir::read(folder() / "x" / "a.txt"), "inside");
}

TEST_F(NamesRoundTest, FolderReplacedByAFileRetiresTheFolderTree) {
    seed({{{"path", "d/a.txt"}, {"text", "a"}}, {{"path", "d/sub/b.txt"}, {"text", "b"}}});
    ASSERT_ROUND_OK(round());
    fs::remove_all(folder() / "d");
    write(folder() / "d", "now a file");
    ASSERT_TRUE(service().clear_log());

    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    auto attempts = log("/api/vesk/v1/current/attempts", "POST");
    ASSERT_FALSE(attempts.empty());
    auto retire = nlohmann::json::parse(attempts[0]["body"].get<std::string>());
    EXPECT_EQ(retire["deleteEmptyDirectories"], (nlohmann::json{"d", "d/sub"})) << retire.dump();
    for (const auto& e : retire["entries"]) EXPECT_FALSE(e["path"].get<std::string>().starts_with("d")) << e;
    auto entries = listing();
    ASSERT_TRUE(entries.contains("d")) << run.out;
    EXPECT_EQ(entries["d"]["kind"], "file");
    EXPECT_EQ(listed_paths(), (std::set<std::string>{"d"}));
    EXPECT_EQ(TempDir::read(folder() / "d"), "now a file");
}

// Retiring over a compact listing: the same checks and decisions, and the same listing text
// posted, as over the listing value.
TEST_F(NamesRoundTest, RetiringOverACompactListingPostsWhatItPostsOverTheValue) {
    seed({{{"path", "d/a.txt"}, {"text", "a"}}, {{"path", "d/sub/b.txt"}, {"text", "b"}}, {{"path", "e.txt"}, {"text", "e"}}});
    ASSERT_ROUND_OK(round());
    fs::remove_all(folder() / "d");
    write(folder() / "d", "now a file");

    auto client = this->client();
    auto fetched = client.get_current_since("personal", std::nullopt);
    ASSERT_TRUE(fetched) << fetched.error().debug();
    auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse(options()));
    ASSERT_TRUE(opened) << opened.error().debug();
    commands::SyncRoot root = std::move(*opened);
    auto walked = commands::walk(root, {});
    ASSERT_TRUE(walked) << walked.error().debug();
    auto store = anchor::Anchor::open_existing(state() / "anchor.db");
    ASSERT_TRUE(store) << store.error().debug();
    auto rows = store->rows();
    ASSERT_TRUE(rows) << rows.error().debug();
    const commands::AnchorByPath by_path(std::move(*rows));

    // The outcome and the attempts posted (without their tokens), over the value or compactly.
    auto outcome = [&](const json::Value& l, bool compact) {
        const listing::ServerListing held = listing::ServerListing::from_value(json::Value(l));
        EXPECT_TRUE(service().clear_log());
        ::testing::internal::CaptureStdout();
        auto r = compact ? names::retire_replaced_entries(root, {}, *walked, by_path, held, client, "personal")
                         : names::retire_replaced_entries(root, {}, *walked, by_path, l, client, "personal");
        ::testing::internal::GetCapturedStdout();
        const std::string posted = posted_attempts();
        return std::pair{std::string(r ? (*r ? "retired" : "nothing") : r.error().message()), posted};
    };
    auto changed = [&](auto edit) {
        json::Value l = *fetched;
        edit(l);
        return l;
    };
    auto entry = [&](json::Value& l, std::string_view path) -> json::Value& {
        for (auto& e : l["entries"])
            if (e["path"] == path) return e;
        return l;
    };
    const json::Value nested = {{"x", {1, 2.5}}};
    struct Case {
        const char* what;
        json::Value listing;
        std::string result;
    } cases[] = {
        {"no entries", changed([](auto& l) { l.erase("entries"); }), std::string(names::MISSING_ENTRIES)},
        {"entries of another type", changed([](auto& l) { l["entries"] = "none"; }), std::string(names::MISSING_ENTRIES)},
        {"entry no object", changed([](auto& l) { l["entries"].push_back(5); }), std::string(names::ENTRY_WITHOUT_PATH)},
        {"path of another type", changed([](auto& l) { l["entries"].push_back({{"kind", "file"}, {"path", 7}}); }),
         std::string(names::ENTRY_WITHOUT_PATH)},
        {"no version", changed([](auto& l) { l["id"] = 5; }), "nothing"},
        {"kind of another type below", changed([&](auto& l) { entry(l, "d/a.txt")["kind"] = 5; }), "nothing"},
        {"digest of another type below", changed([&](auto& l) { entry(l, "d/a.txt")["weave_digest"] = 5; }), "nothing"},
        {"changed elsewhere, with a nested member",
         changed([&](auto& l) {
             entry(l, "d/a.txt")["weave_digest"] = std::string(64, 'f');
             entry(l, "d/a.txt")["extra"] = nested;
         }),
         "nothing"},
        {"a second entry of the path changed elsewhere", changed([&](auto& l) {
             json::Value again = entry(l, "d/sub/b.txt");
             again["weave_digest"] = std::string(64, 'f');
             l["entries"].push_back(again);
         }),
         "nothing"},
    };
    for (const auto& c : cases) {
        const auto by_value = outcome(c.listing, false);
        EXPECT_EQ(by_value, (std::pair{c.result, std::string()})) << c.what;
        EXPECT_EQ(outcome(c.listing, true), by_value) << c.what;
    }

    // The entries kept go out as the server wrote them, whatever their members, out of path order too.
    const json::Value kept = changed([&](auto& l) { testing::append_odd_copies(l, "e.txt"); });
    const auto [retired, posted] = outcome(kept, false);
    ASSERT_EQ(retired, "retired") << posted;
    EXPECT_TRUE(posted.find(R"({"extra":{"x":[1,2.5]},"kind":"file","mtime_ns":)") != std::string::npos) << posted;
    EXPECT_TRUE(posted.find(R"("deleteEmptyDirectories":["d","d/sub"])") != std::string::npos) << posted;
    // The server took the first; the second posts the same text and is refused as stale.
    EXPECT_EQ(outcome(kept, true).second, posted);
}

TEST_F(NamesRoundTest, ReplacedEntriesStayWhereTheServerCannotTakeItOrChangedThem) {
    struct Case {
        const char* what;
        nlohmann::json capabilities;
        bool changed_elsewhere;
    } cases[] = {
        {"tree deletes given as 1.0", {{"directoryTreeDeletes", 1.0}}, false},
        {"listing attempts given as 2", {{"snapshotAttempts", 2}}, false},
        {"the server's file changed since", nlohmann::json::object(), true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
        fs::remove_all(folder());
        fs::remove_all(state());
        fs::create_directories(folder());
        seed({{{"path", "x"}, {"text", "a file"}}});
        ASSERT_ROUND_OK(round());
        if (!c.capabilities.empty()) ASSERT_TRUE(service().set_capabilities(c.capabilities));
        if (c.changed_elsewhere) seed({{{"path", "x"}, {"text", "changed elsewhere"}}});
        fs::remove(folder() / "x");
        fs::create_directories(folder() / "x");
        write(folder() / "x" / "a.txt", "inside");
        ASSERT_TRUE(service().clear_log());

        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        EXPECT_EQ(run.out.find(names::RETIRE_PHASE_DETAIL), std::string::npos) << c.what;
        EXPECT_TRUE(log("/api/dav/*", "PROPFIND").empty()) << c.what;
        // Nothing is retired: the local folder is kept under a conflict name, and a file changed
        // elsewhere lands under its own.
        if (c.changed_elsewhere) EXPECT_EQ(TempDir::read(folder() / "x"), "changed elsewhere") << run.out;
        bool kept = false;
        for (const auto& name : tree(folder()))
            kept = kept || (name.starts_with("x (eddy ") && name.ends_with("/a.txt") &&
                            TempDir::read(folder() / name) == "inside");
        EXPECT_TRUE(kept) << c.what << "\n" << run.out;
    }
}

TEST_F(NamesRoundTest, CloudItemOfTheOtherKindReplacesOnlyUnchangedLocalItems) {
    seed({{{"path", "same"}, {"text", "as agreed"}}, {{"path", "edited"}, {"text", "as agreed"}},
          {{"path", "tree/a.txt"}, {"text", "a"}}, {{"path", "tree/sub/b.txt"}, {"text", "b"}}});
    ASSERT_ROUND_OK(round());
    write(folder() / "edited", "edited here");
    // Another device turns both files into folders and the folder into a file.
    seed({{{"path", "same/in.txt"}, {"text", "1"}}, {{"path", "edited/in.txt"}, {"text", "2"}}},
         {"same", "edited", "tree/a.txt", "tree/sub/b.txt", "tree/sub", "tree"});
    seed({{{"path", "tree"}, {"text", "now a file"}}});

    RoundRun run = round();
    ASSERT_ROUND_OK(run);
    EXPECT_EQ(TempDir::read(folder() / "same" / "in.txt"), "1");
    EXPECT_EQ(TempDir::read(folder() / "edited" / "in.txt"), "2");
    EXPECT_EQ(TempDir::read(folder() / "tree"), "now a file");
    // Only the edited file is kept aside.
    std::vector<std::string> copies;
    for (const auto& name : tree(folder()))
        if (name.find(" (eddy ") != std::string::npos && name.find('/') == std::string::npos) copies.push_back(name);
    ASSERT_EQ(copies.size(), 1u) << run.out;
    EXPECT_TRUE(copies[0].starts_with("edited")) << copies[0];
    EXPECT_EQ(TempDir::read(folder() / copies[0]), "edited here");
}

TEST_F(NamesRoundTest, LocalOnlyItemOfTheOtherKindKeepsItsNameAndTheCloudItemTakesAnAlias) {
    // An item made here under a name that the volume takes for a listed item of the other kind:
    // both are kept, the local one under its own name, the cloud one under an alias.
    USE_CASEFOLD_VOLUME();
    struct Case {
        const char* what;
        nlohmann::json cloud;
        std::string cloud_name;
        std::function<void()> make_local;
        std::set<std::string> local_tree;
        std::string alias_file;  // below the alias
        std::set<std::string> listed;
    } cases[] = {
        {"a folder where the cloud has a file",
         {{{"path", "Caf\u00e9.txt"}, {"text", "from elsewhere"}}},
         "Caf\u00e9.txt",
         [this] {
             fs::create_directories(folder() / "caf\u00e9.txt");
             write(folder() / "caf\u00e9.txt" / "in.txt", "made here");
         },
         {"caf\u00e9.txt", "caf\u00e9.txt/in.txt"},
         "",
         {"Caf\u00e9.txt", "caf\u00e9.txt", "caf\u00e9.txt/in.txt"}},
        {"a file where the cloud has a folder",
         {{{"path", "Docs/a.txt"}, {"text", "from elsewhere"}}},
         "Docs",
         [this] { write(folder() / "docs", "made here"); },
         {"docs"},
         "a.txt",
         {"Docs", "Docs/a.txt", "docs"}},
    };
    for (const auto& c : cases) {
        start_over();
        seed(c.cloud);
        c.make_local();
        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        const std::string alias = local_names::alias_name(c.cloud_name, 0);
        std::set<std::string> expected = c.local_tree;
        expected.insert(alias);
        if (!c.alias_file.empty()) expected.insert(alias + "/" + c.alias_file);
        EXPECT_EQ(tree(folder()), expected) << c.what << "\n" << run.out;
        fs::path landed = folder() / alias;
        if (!c.alias_file.empty()) landed /= c.alias_file;
        EXPECT_EQ(TempDir::read(landed), "from elsewhere") << c.what;
        EXPECT_EQ(listed_paths(), c.listed) << c.what;
        ASSERT_TRUE(service().clear_log());
        ASSERT_ROUND_OK(round());
        EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty()) << c.what;
        EXPECT_EQ(tree(folder()), expected) << c.what;
    }
}

TEST_F(NamesRoundTest, CaseRenameHereWhileTheFileChangesElsewhereKeepsBoth) {
    // The user re-spells a file or a folder on the volume (or puts a file of another spelling in
    // a folder's place) while another device edits the file: the edit lands under an alias, the
    // local items go up under their new names, and nothing blocks the rounds.
    USE_CASEFOLD_VOLUME();
    struct Case {
        const char* what;
        nlohmann::json before;
        std::function<void()> change_here;
        std::string edited, aliased;
        std::set<std::string> local;  // besides the alias
    } cases[] = {
        {"a file re-spelt", {{{"path", "NOTE.MD"}, {"text", "first"}}},
         [this] { fs::rename(folder() / "NOTE.MD", folder() / "note.md"); }, "NOTE.MD", "NOTE.MD", {"note.md"}},
        {"a folder re-spelt", {{{"path", "Docs/a.txt"}, {"text", "first"}}, {{"path", "Docs/k.txt"}, {"text", "k"}}},
         [this] { fs::rename(folder() / "Docs", folder() / "docs"); }, "Docs/a.txt", "Docs",
         {"docs", "docs/a.txt", "docs/k.txt"}},
        {"a folder replaced by a file", {{{"path", "Docs/a.txt"}, {"text", "first"}}},
         [this] {
             fs::remove_all(folder() / "Docs");
             write(folder() / "docs", "now a file");
         },
         "Docs/a.txt", "Docs", {"docs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_over_with_other();
        seed(c.before);
        ASSERT_ROUND_OK(round());
        c.change_here();
        seed({{{"path", c.edited}, {"text", "edited elsewhere"}}});

        RoundRun run = round();
        ASSERT_ROUND_OK(run);
        const std::string alias = local_names::alias_name(c.aliased, 0);
        const std::string landed = alias + std::string(c.edited).substr(c.aliased.size());
        std::set<std::string> expected = c.local;
        expected.insert(alias);
        expected.insert(landed);
        EXPECT_EQ(tree(folder()), expected) << run.out;
        EXPECT_EQ(TempDir::read(folder() / landed), "edited elsewhere");
        ASSERT_TRUE(service().clear_log());
        ASSERT_ROUND_OK(round());
        EXPECT_TRUE(log("/api/vesk/v1/current*", "POST").empty());
        EXPECT_EQ(tree(folder()), expected);

        ASSERT_ROUND_OK(other_round());
        EXPECT_EQ(TempDir::read(other_folder() / c.edited), "edited elsewhere");
        std::set<std::string> there = tree(other_folder());
        for (const auto& name : c.local) EXPECT_TRUE(there.contains(name)) << name;
    }
}

TEST_F(NamesRoundTest, CaseRenameOnOneDeviceAndAnEditOnTheOtherMakeOneEditedFile) {
    // One device re-spells a file or a folder, the other edits the file under the old spelling
    // before it hears of that: the edit follows the new spelling, no conflict copy is made.
    USE_CASEFOLD_VOLUME();
    struct Case {
        const char* what;
        bool renamed_on_the_volume;
        std::string renamed, respelt, edited, edited_now;
        std::set<std::string> tree;
    };
    std::vector<Case> cases;
    for (bool on_volume : {true, false}) {
        cases.push_back({"a file", on_volume, "F.TXT", "f.txt", "F.TXT", "f.txt", {"f.txt"}});
        cases.push_back({"a folder", on_volume, "docs", "Docs", "docs/a.txt", "Docs/a.txt", {"Docs", "Docs/a.txt"}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} renamed on the {}", c.what, c.renamed_on_the_volume ? "volume" : "other device"));
        start_over_with_other();
        seed({{{"path", c.edited}, {"text", "first"}}});
        ASSERT_ROUND_OK(round());
        ASSERT_ROUND_OK(other_round());
        auto rename_round = [&] { return c.renamed_on_the_volume ? round() : other_round(); };
        auto edit_round = [&] { return c.renamed_on_the_volume ? other_round() : round(); };
        fs::path renaming = c.renamed_on_the_volume ? folder() : other_folder();
        fs::path editing = c.renamed_on_the_volume ? other_folder() : folder();

        fs::rename(renaming / c.renamed, renaming / c.respelt);
        ASSERT_ROUND_OK(rename_round());
        write(editing / c.edited, "edited before the rename arrived");
        RoundRun edited = edit_round();
        ASSERT_ROUND_OK(edited);
        EXPECT_EQ(tree(editing), c.tree) << edited.out;
        EXPECT_EQ(TempDir::read(editing / c.edited_now), "edited before the rename arrived");
        EXPECT_EQ(listed_paths(), c.tree);

        ASSERT_ROUND_OK(rename_round());
        EXPECT_EQ(tree(renaming), c.tree);
        EXPECT_EQ(TempDir::read(renaming / c.edited_now), "edited before the rename arrived");
    }
}

}  // namespace
}  // namespace vesk
