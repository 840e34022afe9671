// Local removals that follow the cloud, on real temporary folders with a real anchor store and
// the real held-edits store: edits survive as conflict copies, bodies are retained within their
// bounds, directories are removed only when empty and proven, and recreated names are caught.
#include "commands/removals.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "commands/open_edits.h"
#include "drift.h"
#include "settle.h"
#include "support/listing_forms.h"
#include "support/temp_dir.h"
#include "transfer.h"

namespace vesk::commands {
namespace {

using json::Value;
using testing::TempDir;

// Lists one level, without descending. The order of directory_iterator is unspecified, so the
// names are sorted to make whole-vector comparisons stable.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test a folder in agreement with the cloud. The helpers put a path on disk and record
// it in by_path and, for files, in catalog. A test then disturbs one side and runs the removal
// step, mostly through remove().
class RemovalFolder : public ::testing::Test {
protected:
    void SetUp() override {
        SyncOptions opened_with{{"local", dir.path().string()}};
        auto opened = SyncRoot::open(vesk::RoundSettings::parse(opened_with));
        ASSERT_TRUE(opened) << opened.error().debug();
        root = std::move(*opened);
        // The database lives in its own temporary folder, so it does not turn up in walks of the
        // synced one.
        auto a = anchor::Anchor::open(state / "anchor.db");
        ASSERT_TRUE(a) << a.error().debug();
        // Anchor and Store come out of fallible factories, which is why the members are optionals
        // filled here. Tests dereference them without a check, relying on the assertions in SetUp.
        anchor.emplace(std::move(*a));
        auto s = open_edits::Store::create(state.path(), root, "https://example.invalid", "u", "c");
        ASSERT_TRUE(s) << s.error().debug();
        store.emplace(std::move(*s));
    }

    // A file both sides agreed on: on disk, in the catalog and in the anchor store.
    void agreed_file(const std::string& path, const std::string& body) {
        // The file has to exist before walk_entry is called below, as the row takes its times and
        // size from the walk.
        dir.write(path, body);
        Value weave = {{"path", path}, {"size", body.size()}, {"whole", drift::digest(body)}, {"drifts", Value::array()}};
        // The digest is the key of the catalog entry and is repeated in the row, which ties the
        // two together.
        std::string digest = *catalog_entry_digest(weave);
        catalog[digest] = weave;
        auto walked = walk_entry(path);
        anchor::Entry e;
        e.path = path;
        e.kind = "file";
        // Taken from the walk, not made up, so that the next walk finds the file unchanged until a
        // test writes to it.
        e.mtime_ns = walked.mtime_ns;
        e.size = walked.size;
        e.weave_digest = digest;
        e.current_id = "r1";
        by_path.insert_or_assign(e);
    }
    // A kind other than "dir" sets up a row left by an earlier round, such as "unconfirmed-dir".
    void agreed_dir(const std::string& path, std::string kind = "dir") {
        std::filesystem::create_directories(dir / path);
        auto walked = walk_entry(path);
        anchor::Entry e;
        e.path = path;
        e.kind = std::move(kind);
        e.mtime_ns = walked.mtime_ns;
        // The identity recorded is the one the walk reports at this moment. A test that wants a
        // row without proof clears it afterwards with rewrite().
        e.directory_identity = walked.directory_key;
        e.current_id = "r1";
        by_path.insert_or_assign(e);
    }
    // A failed walk is recorded as a test failure and yields an empty list, so callers go on
    // without a check.
    std::vector<WalkEntry> walk_now() {
        auto w = walk(root, ignore::Rules());
        EXPECT_TRUE(w) << w.error().debug();
        return w ? *w : std::vector<WalkEntry>{};
    }
    // Walks the whole folder for one path. A path not found marks the test as failed and gives an
    // empty entry, so later mismatches in the same test may just follow from that.
    WalkEntry walk_entry(const std::string& path) {
        for (const auto& e : walk_now())
            if (e.path == path) return e;
        ADD_FAILURE() << "not walked: " << path;
        return {};
    }
    // The agreed row at `path` changed by `change`.
    template <class F>
    void rewrite(std::string_view path, F change) {
        // Copies the row out and puts it back under its path, so by_path must already hold it; the
        // database is untouched until store_agreed_state runs.
        anchor::Entry row = by_path.at(path).entry();
        change(row);
        by_path.insert_or_assign(row);
    }
    // Writes rows by upsert, so a path dropped from by_path keeps whatever row the database
    // already had.
    Status store_agreed_state() {
        std::vector<anchor::Entry> rows;
        for (const auto& e : by_path) rows.push_back(e.entry());
        VESK_TRY(anchor->upsert_many(rows));
        return save_catalog(state / "weaves.json", catalog);
    }

    // Classifies the folder against `listing` and runs the removal step.
    Result<Removals> remove(const Value& listing, const ignore::Rules& rules = {}) {
        // Saves the rows as they were agreed, without looking at the disk again. An edit made
        // after agreed_file therefore still differs from its row when the walk below sees it.
        VESK_TRY(store_agreed_state());
        // The walk is taken right before the step, so a change between walk and removal cannot be
        // staged through this helper. Tests of that case make the calls themselves.
        walked = walk_now();
        VESK_ASSIGN(cloud, cloud_entries(listing));
        VESK_ASSIGN(classification, classify_round(root, walked, by_path, cloud, listing, unchanged, rules));
        const vesk::RoundSettings settings = vesk::RoundSettings::parse(options);
        RemovalInputs in{settings, state.path(), listing, rules, client, *store, by_path, cloud, classification, unchanged};
        return remove_following_cloud(root, *anchor, in);
    }

    TempDir dir;
    // Holds the database, the catalog and whatever the step keeps, apart from the synced folder
    // whose names the tests count.
    TempDir state;
    SyncRoot root;
    std::optional<anchor::Anchor> anchor;
    std::optional<open_edits::Store> store;
    transfer::Client client{"http://127.0.0.1:9", "u", "p"};
    SyncOptions options;
    Catalog catalog;
    // The rows as the test wants them. After a step it is not brought up to date with the
    // database; tests that go on to another round refill it.
    AnchorByPath by_path;
    // Stays empty in these tests, so no path is passed as unchanged.
    std::set<std::string> unchanged;
    std::vector<WalkEntry> walked;
    CloudEntries cloud;
    Classification classification;
};

// With no entries, every agreed path has gone from the cloud. Its id "r2" is newer than the "r1"
// in the rows.
const Value EMPTY_LISTING = Value::parse(R"({"id":"r2","entries":[]})");

TEST_F(RemovalFolder, UnchangedFileIsRemovedAndItsRowDeleted) {
    agreed_file("a.txt", "hello");
    agreed_file("keep.txt", "stay");
    // The entry repeats the digest from the row, so for keep.txt the cloud and the folder still
    // agree and it must stay.
    auto listing = Value::parse(R"({"id":"r2","entries":[{"path":"keep.txt","kind":"file","weave_digest":")" +
                                by_path.at("keep.txt").weave_digest()->str() + R"("}]})");
    auto out = remove(listing);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"keep.txt"}));
    EXPECT_EQ(out->conflict_copies, 0u);
    // Removed names are grouped by parent directory, and the empty string stands for the root.
    EXPECT_EQ(out->removed_names, (RemovedNames{{"", {"a.txt"}}}));
    auto row = anchor->get("a.txt");
    ASSERT_TRUE(row);
    // The outer result tells whether the lookup worked, the inner optional whether there is a row.
    // Only the inner one may be empty here.
    EXPECT_FALSE(*row);
    EXPECT_TRUE(*anchor->get("keep.txt"));
    auto pending = store->has_pending();
    ASSERT_TRUE(pending);
    // An unedited file leaves nothing waiting in the held-edits store.
    EXPECT_FALSE(*pending);
}

TEST_F(RemovalFolder, EditedFileComesBackAsAConflictCopy) {
    agreed_file("notes/a.txt", "agreed");
    ASSERT_TRUE(store_agreed_state());
    // The size goes from 6 to 12 bytes while the row keeps the old one, so the file counts as
    // edited when the round is classified.
    dir.write("notes/a.txt", "edited since");
    auto out = remove(EMPTY_LISTING);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->conflict_copies, 1u);
    auto left = names_in(dir / "notes");
    ASSERT_EQ(left.size(), 1u);
    // The agreed name has to be free afterwards; the edit lives on under a new name in the same
    // directory.
    EXPECT_NE(left[0], "a.txt");
    EXPECT_NE(left[0].find(" (eddy "), std::string::npos) << left[0];
    EXPECT_EQ(TempDir::read(dir / "notes" / left[0]), "edited since");
    // No body of an edited file is kept for reuse.
    EXPECT_TRUE(out->bodies.empty());
}

TEST_F(RemovalFolder, FileChangedSinceTheWalkIsNeverRemoved) {
    agreed_file("a.txt", "hello");
    ASSERT_TRUE(store_agreed_state());
    walked = walk_now();
    // Written after the walk and before the step: the classification still takes a.txt for the
    // agreed 5-byte file. The step has to notice the change on its own.
    dir.write("a.txt", "hello, changed");
    ASSERT_TRUE(cloud_entries(EMPTY_LISTING));
    // An empty set of cloud entries matches EMPTY_LISTING, whose parsing is checked just above.
    cloud = {};
    auto cls = classify_round(root, walked, by_path, cloud, EMPTY_LISTING, unchanged, ignore::Rules());
    ASSERT_TRUE(cls);
    ignore::Rules rules;
    const vesk::RoundSettings settings = vesk::RoundSettings::parse(options);
        RemovalInputs in{settings, state.path(), EMPTY_LISTING, rules, client, *store, by_path, cloud, *cls, unchanged};
    auto out = remove_following_cloud(root, *anchor, in);
    ASSERT_FALSE(out);
    // The error kind matters: it marks a local change and not a general failure.
    EXPECT_TRUE(is_local_file_changed(out.error()));
    EXPECT_EQ(TempDir::read(dir / "a.txt"), "hello, changed");
    // The anchor still lists the file for the next attempt.
    EXPECT_TRUE(*anchor->get("a.txt"));
}

TEST_F(RemovalFolder, FilesRemovedByAnAttemptThatFailedMidwayAreNotLocalDeletionsWhenTheCloudHoldsThemAgain) {
    agreed_file("a.txt", "hello");
    agreed_file("b.txt", "world");
    agreed_dir("d");
    ASSERT_TRUE(store_agreed_state());
    walked = walk_now();
    // b.txt changes after the walk: the step removes a.txt and fails at b.txt, before the rows
    // are deleted (as a killed round leaves them, too) and before the directory's turn.
    dir.write("b.txt", "world, changed");
    cloud = {};
    auto cls = classify_round(root, walked, by_path, cloud, EMPTY_LISTING, unchanged, ignore::Rules());
    ASSERT_TRUE(cls);
    // Both files are candidates, in path order. That order is what lets a.txt go before the step
    // stops at b.txt.
    ASSERT_EQ(cls->files_following_cloud, (std::vector<std::string>{"a.txt", "b.txt"}));
    ignore::Rules rules;
    const vesk::RoundSettings settings = vesk::RoundSettings::parse(options);
    RemovalInputs in{settings, state.path(), EMPTY_LISTING, rules, client, *store, by_path, cloud, *cls, unchanged};
    ASSERT_FALSE(remove_following_cloud(root, *anchor, in));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
    // The file is gone but its row remains. Taken alone, that state looks just like a deletion
    // made by the user.
    EXPECT_TRUE(*anchor->get("a.txt"));
    EXPECT_TRUE(*anchor->get("b.txt"));
    // The list of planned removals is what tells the two apart. It names files and directories
    // alike, including those the step did not get to, so it must be in the store before the first
    // removal.
    EXPECT_EQ(anchor->meta_get(anchor::CLOUD_REMOVALS).value(), R"(["a.txt","b.txt","d"])");

    // The next attempt: the removed file's row goes, the file still on disk keeps its row.
    auto recovered = recover_cloud_removals(*anchor, root);
    ASSERT_TRUE(recovered) << recovered.error().debug();
    // The count is of rows deleted: a.txt is missing on disk, while b.txt and d still exist and
    // keep theirs.
    EXPECT_EQ(*recovered, 1u);
    EXPECT_FALSE(*anchor->get("a.txt"));
    EXPECT_TRUE(*anchor->get("b.txt"));
    EXPECT_TRUE(*anchor->get("d"));
    EXPECT_FALSE(*anchor->meta_get(anchor::CLOUD_REMOVALS));
    // The list was cleared by the first call, so a second one finds nothing to do and can be
    // repeated without effect.
    EXPECT_EQ(*recover_cloud_removals(*anchor, root), 0u);
    // A directory the step removed before it was killed goes the same way.
    std::filesystem::remove(dir / "d");
    // Put in by hand to stand for a step that was stopped after removing the directory.
    ASSERT_TRUE(anchor->meta_set(anchor::CLOUD_REMOVALS, R"(["d"])"));
    EXPECT_EQ(*recover_cloud_removals(*anchor, root), 1u);
    EXPECT_FALSE(*anchor->get("d"));

    // The cloud holds a.txt again as it was (a folder exchanged back): it is to be fetched, not a
    // local deletion to publish.
    auto rows = anchor->rows();
    ASSERT_TRUE(rows);
    // Reloaded from the database because the old by_path still has the row of a.txt, which would
    // make the missing file a local deletion again.
    by_path = AnchorByPath(std::move(*rows));
    // The digest is computed from the same four members agreed_file used, with size 5 for "hello",
    // so the cloud entry is equal to the one agreed before.
    auto listing = Value::parse(R"({"id":"r3","entries":[{"path":"a.txt","kind":"file","weave_digest":")" +
                                *catalog_entry_digest(Value{{"path", "a.txt"}, {"size", 5}, {"whole", drift::digest("hello")},
                                                            {"drifts", Value::array()}}) +
                                R"("}]})");
    auto listed = cloud_entries(listing);
    ASSERT_TRUE(listed);
    auto again = classify_round(root, walk_now(), by_path, *listed, listing, unchanged, ignore::Rules());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->outgoing.contains("a.txt"));
    // With no row there is no earlier agreement to delete from, so the missing file is not
    // counted.
    EXPECT_EQ(again->local_deletions, 0u);
}

TEST_F(RemovalFolder, EncryptionSettingsAreRefusedBeforeAnyRemoval) {
    agreed_file("a.txt", "hello");
    // Set before remove(), which parses the options anew on each call.
    options["crypto-key"] = "k";
    auto out = remove(EMPTY_LISTING);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "此版本只同步普通目录，无法打开加密空间");
    // The file would otherwise be removed under the empty listing, so its presence shows that the
    // refusal came first.
    EXPECT_TRUE(std::filesystem::exists(dir / "a.txt"));
}

TEST_F(RemovalFolder, BodiesOfMovedFilesAreRetainedForTheDownloadPass) {
    // 65536 bytes is the largest body kept in memory. One byte more moves the second file to the
    // other way of keeping it.
    std::string small(65536, 's');
    std::string large(65537, 'l');
    agreed_file("small", small);
    agreed_file("large", large);
    // No new cloud file has a size of 3, so this body is not kept. That is why two bodies are
    // expected and not three.
    agreed_file("unwanted", "xyz");
    // The cloud moved both files elsewhere: new files of those sizes that have no local file.
    auto listing = Value::parse(R"({"id":"r2","entries":[
        {"path":"moved/small","kind":"file","size":65536},
        {"path":"moved/large","kind":"file","size":65537}]})");
    auto out = remove(listing);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_FALSE(std::filesystem::exists(dir / "small"));
    EXPECT_FALSE(std::filesystem::exists(dir / "large"));
    ASSERT_EQ(out->bodies.size(), 2u);
    // Bodies are found by size and digest, not by path: the cloud entry has a new path, while the
    // content is what identifies it.
    const auto& small_body = out->bodies.at({65536, drift::digest(small)});
    const auto& large_body = out->bodies.at({65537, drift::digest(large)});
    EXPECT_TRUE(small_body.is_in_memory());
    // The large body is kept through an open file handle. On POSIX systems the content stays
    // readable after the name is removed.
    EXPECT_FALSE(large_body.is_in_memory());

    // Both stage exactly their body, even though the files are gone, and can be staged again.
    for (int round = 0; round < 2; ++round) {
        for (auto* pair : {&small, &large}) {
            const auto& body = pair == &small ? small_body : large_body;
            // A new writer for each attempt, so bytes staged earlier cannot mix with the next
            // body.
            auto writer = settle::AtomicStreamWriter::create(dir / "target");
            ASSERT_TRUE(writer);
            auto staged = body.stage(root, BodyTarget{pair->size(), drift::digest(*pair)}, *writer);
            ASSERT_TRUE(staged) << staged.error().debug();
            EXPECT_TRUE(*staged);
        }
    }
    // A body staged for another target does not match it.
    auto writer = settle::AtomicStreamWriter::create(dir / "target");
    ASSERT_TRUE(writer);
    auto wrong = small_body.stage(root, BodyTarget{65536, drift::digest(large)}, *writer);
    ASSERT_TRUE(wrong);
    // A mismatch is a successful result holding false. Here the size fits and the digest does not.
    EXPECT_FALSE(*wrong);
    auto writer2 = settle::AtomicStreamWriter::create(dir / "target");
    // One byte longer than the body held, so the target cannot be filled; this too is a mismatch
    // and not an error.
    auto too_long = small_body.stage(root, BodyTarget{65537, drift::digest(large)}, *writer2);
    ASSERT_TRUE(too_long);
    EXPECT_FALSE(*too_long);
}

TEST_F(RemovalFolder, AtMostThirtyTwoBodiesAreKeptOpen) {
    std::vector<std::string> bodies;
    std::string entries;
    for (int i = 0; i < 33; ++i) {
        // Above 65536 bytes, so each body needs an open handle and counts towards the limit of 32.
        std::string body(70000, static_cast<char>('A' + i % 26));
        // The letters repeat after 26 files: 0 and 26 both get 'A'. The appended number keeps the
        // contents, and so the digests, distinct.
        body += std::to_string(i);
        bodies.push_back(body);
        // Two digits with a leading zero make path order equal to number order; otherwise f10
        // would come before f2 and a different body would be left out.
        agreed_file(fmt::format("f{:02}", i), body);
        if (!entries.empty()) entries += ",";
        // A new cloud file of the same size makes the body wanted. Without it nothing would be
        // retained.
        entries += fmt::format(R"({{"path":"new/{}","kind":"file","size":{}}})", i, body.size());
    }
    auto out = remove(Value::parse(R"({"id":"r2","entries":[)" + entries + "]}"));
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->bodies.size(), 32u);
    // Files are handled in path order: the 33rd is the one not kept.
    EXPECT_FALSE(out->bodies.contains({bodies[32].size(), drift::digest(bodies[32])}));
    EXPECT_TRUE(out->bodies.contains({bodies[31].size(), drift::digest(bodies[31])}));
    // The limit affects what is kept for reuse, not what is removed: the 33rd file is gone as
    // well.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST_F(RemovalFolder, DirectoriesFollowTheCloudOnlyWhenEmptyAndProven) {
    agreed_dir("empty");
    agreed_dir("holds");
    dir.write("holds/ignored.tmp", "x");
    // A row of this kind has an identity and an empty directory behind it, yet it is not enough
    // for a removal.
    agreed_dir("unproven", "unconfirmed-dir");
    agreed_dir("old");
    rewrite("old", [](anchor::Entry& e) { e.directory_identity = std::nullopt; });  // recorded without an identity
    // Keep the modification times recorded before anything is written below.
    for (const auto& p : {"holds"}) rewrite(p, [&](anchor::Entry& e) { e.mtime_ns = walk_entry(p).mtime_ns; });

    auto listing = Value::parse(R"({"id":"r2","entries":[]})");
    // The rule hides ignored.tmp from the round, but the file still stands in the directory.
    auto rules = ignore::Rules::parse("*.tmp\n");
    ::testing::internal::CaptureStderr();
    auto out = remove(listing, rules);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << out.error().debug();

    // "holds" is not empty (its file is only ignored) and needs tree deletes to be a candidate at
    // all; the others are empty.
    EXPECT_FALSE(std::filesystem::exists(dir / "empty"));
    EXPECT_TRUE(std::filesystem::exists(dir / "holds/ignored.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "unproven"));
    EXPECT_TRUE(std::filesystem::exists(dir / "old"));
    EXPECT_EQ(out->removed_directories, (std::vector<std::string>{"empty"}));
    // Collected in a map so that the comparison does not depend on the order of the retained
    // entries.
    std::map<std::string, std::string> kinds;
    for (const auto& e : out->retained_directories) {
        kinds[e.path] = e.kind;
        // Retained rows carry the id of the listing just followed, not the "r1" they were recorded
        // with.
        EXPECT_EQ(e.current_id, "r2");
        EXPECT_EQ(e.size, 0u);
        EXPECT_FALSE(e.weave_digest);
    }
    // "old" was recorded as "dir" but had no identity to prove it was the same directory, so it is
    // kept and its kind changes. "unproven" stays as it was.
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"old", "unconfirmed-dir"}, {"unproven", "unconfirmed-dir"}}));
    // Only the directory the anchor recorded as "dir" gets the notice.
    EXPECT_EQ(err, "已保留本地旧目录 old。若要在其他设备重建，可在该目录添加文件或在网页新建同名目录。\n");
    EXPECT_FALSE(*anchor->get("empty"));
    auto unproven = anchor->get("unproven");
    ASSERT_TRUE(unproven && *unproven);
    // The row in the database ends up with the identity of the directory now on disk.
    EXPECT_EQ((*unproven)->directory_identity, walk_entry("unproven").directory_key);
}

TEST_F(RemovalFolder, NonEmptyDirectoryUnderTreeDeletesIsRetiredAndLaterRemoved) {
    agreed_dir("holds");
    dir.write("holds/ignored.tmp", "x");
    // Creating the file changed the modification time of the directory, so the row is brought back
    // in line with the disk.
    rewrite("holds", [&](anchor::Entry& e) { e.mtime_ns = walk_entry("holds").mtime_ns; });
    auto rules = ignore::Rules::parse("*.tmp\n");
    // The directoryTreeDeletes member is what makes a non-empty directory a candidate here.
    auto listing = Value::parse(R"({"id":"r2","directoryTreeDeletes":1,"entries":[]})");
    auto out = remove(listing, rules);
    ASSERT_TRUE(out) << out.error().debug();
    ASSERT_EQ(out->retained_directories.size(), 1u);
    const auto& retired = out->retained_directories[0];
    EXPECT_EQ(retired.kind, "retired-dir");
    EXPECT_EQ(retired.directory_identity, walk_entry("holds").directory_key);
    // The retired row describes the directory as it stands, so a later round can recognise it.
    EXPECT_EQ(retired.mtime_ns, walk_entry("holds").mtime_ns);
    auto row = anchor->get("holds");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->kind, "retired-dir");

    // Once the ignored file is gone a later round removes it (without tree deletes, too).
    std::filesystem::remove(dir / "holds/ignored.tmp");
    // The next round starts from the row the step stored, of kind "retired-dir", in place of the
    // one set up above.
    by_path.clear();
    by_path.insert_or_assign(**row);
    // Removing the file changed the modification time once more.
    rewrite("holds", [&](anchor::Entry& e) { e.mtime_ns = walk_entry("holds").mtime_ns; });
    // This listing has no directoryTreeDeletes, and the retired directory is removed all the same
    // because it is empty now.
    auto later = remove(Value::parse(R"({"id":"r3","entries":[]})"), rules);
    ASSERT_TRUE(later) << later.error().debug();
    EXPECT_EQ(later->removed_directories, (std::vector<std::string>{"holds"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "holds"));
    EXPECT_FALSE(*anchor->get("holds"));
}

TEST_F(RemovalFolder, DirectoryReplacedSinceTheWalkIsLeftAlone) {
    agreed_dir("d");
    ASSERT_TRUE(store_agreed_state());
    walked = walk_now();
    cloud = {};
    auto cls = classify_round(root, walked, by_path, cloud, EMPTY_LISTING, unchanged, ignore::Rules());
    ASSERT_TRUE(cls);
    ASSERT_EQ(cls->directories_following_cloud.size(), 1u);
    // Another directory now stands at the path.
    std::filesystem::rename(dir / "d", dir / "d-old");
    // The old directory was renamed, not deleted, so its inode is still in use and the new one
    // cannot be given the same number.
    std::filesystem::create_directory(dir / "d");
    Removals out;
    // Called directly with the classification from before the swap. Finding another directory is
    // no error: the call succeeds and records nothing, neither as removed nor as retained.
    ASSERT_TRUE(remove_directories_following_cloud(root, *cls, by_path, "r2", out));
    EXPECT_TRUE(out.removed_directories.empty());
    EXPECT_TRUE(out.retained_directories.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "d"));
}

TEST_F(RemovalFolder, StaleRetainedRowsGoWithTheRemovals) {
    // A retired row with no directory on disk and no entry in the cloud has nothing left to
    // describe.
    anchor::Entry stale;
    stale.path = "gone-retired";
    stale.kind = "retired-dir";
    by_path.insert_or_assign(stale);
    anchor::Entry listed = stale;
    // Same kind and also absent on disk, but listed in the cloud, which is enough for the row to
    // stay.
    listed.path = "still-in-cloud";
    by_path.insert_or_assign(listed);
    // Gives the same run an ordinary file to remove next to the stale row.
    agreed_file("a.txt", "x");
    auto listing = Value::parse(R"({"id":"r2","entries":[{"path":"still-in-cloud","kind":"dir"}]})");
    auto out = remove(listing);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_FALSE(*anchor->get("gone-retired"));
    EXPECT_TRUE(*anchor->get("still-in-cloud"));
    EXPECT_FALSE(*anchor->get("a.txt"));
}

// ---- recreated names ----

TEST_F(RemovalFolder, RecreatedNamesAreALocalChange) {
    ::testing::internal::CaptureStdout();  // the walk's ignore report
    // Keys are parent directories and values the names removed from them. Neither "sub" nor "gone"
    // exists yet.
    RemovedNames removed{{"", {"a.txt", "b.tmp"}}, {"sub", {"c"}}, {"gone", {"x"}}};
    auto rules = ignore::Rules::parse("*.tmp\n");
    EXPECT_TRUE(check_recreated_names(root, rules, {}));
    // A missing parent directory means that nothing in it was recreated, so it passes and is not
    // an error.
    EXPECT_TRUE(check_recreated_names(root, rules, removed));
    // An ignored or temporary name does not count.
    dir.write("b.tmp", "x");
    dir.write("sub/.vesk-tmp-1-2-3", "x");
    // The name "gone" now belongs to a plain file, so "gone/x" cannot exist. This has to pass like
    // a missing parent.
    dir.write("gone", "a file where a directory was");
    EXPECT_TRUE(check_recreated_names(root, rules, removed));
    // The one name in the set that is neither ignored nor temporary, and it is back.
    dir.write("sub/c", "recreated");
    auto changed = check_recreated_names(root, rules, removed);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(is_local_file_changed(changed.error()));
    // The message ends up naming the path from the root, with parent and name joined.
    EXPECT_NE(changed.error().message().find("：sub/c"), std::string::npos);
    ::testing::internal::GetCapturedStdout();
}

// ---- staging from open handles ----

TEST_F(RemovalFolder, StagingALocalBody) {
    dir.write("src", "0123456789");
    // Opens the file anew for each check, so every staging begins at offset zero.
    auto handle = [&]() { return *io::FdReader::open((dir / "src").c_str()); };
    auto check = [&](BodyTarget target) {
        auto writer = settle::AtomicStreamWriter::create(dir / "dst");
        EXPECT_TRUE(writer);
        auto staged = stage_local_body(root, handle(), target, *writer);
        EXPECT_TRUE(staged) << staged.error().debug();
        return staged && *staged;
    };
    EXPECT_TRUE(check({10, drift::digest("0123456789")}));
    // A target shorter than the file matches if its first bytes do: "0123" out of ten digits.
    EXPECT_TRUE(check({4, drift::digest("0123")}));
    // The file ends after 10 of the 11 bytes wanted, which is reported as false and not as a read
    // error.
    EXPECT_FALSE(check({11, drift::digest("0123456789x")}));
    EXPECT_FALSE(check({10, drift::digest("9876543210")}));

    // The flag is raised before staging starts. The target is the one that matched above, so the
    // flag alone can account for the failure.
    root.cancel = std::make_shared<std::atomic<bool>>(true);
    auto writer = settle::AtomicStreamWriter::create(dir / "dst");
    auto stopped = stage_local_body(root, handle(), {10, drift::digest("0123456789")}, *writer);
    ASSERT_FALSE(stopped);
    // Being stopped is an error of its own kind, kept apart from the false of a mismatch.
    EXPECT_EQ(stopped.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(stopped.error().message(), "本轮同步已暂停");
}

TEST_F(RemovalFolder, RetainingAChangedFileFails) {
    dir.write("f", "abc");
    auto version = LocalFileVersion::from_path(dir / "f");
    ASSERT_TRUE(version);
    // What was seen earlier: the digest of the content together with the version of the file at
    // that time.
    ObservedFile observed{drift::digest("abc"), *version};
    // The last argument chooses the way of keeping: true copies the body into memory, false holds
    // the file open.
    auto kept = retain_removed_body(root, "f", observed, true);
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_TRUE(kept->is_in_memory());
    EXPECT_EQ(kept->memory_size(), 3u);
    dir.write("f", "abd");  // rewritten in place: same size, new change time
    // The version is compared in the open-handle mode too. The same size of 3 bytes is not enough
    // to pass.
    auto refused = retain_removed_body(root, "f", observed, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_local_file_changed(refused.error()));
}

// mode_for has three answers: true for memory, false for an open handle, nullopt for not keeping
// the body. An optional holding false still tests as true, so the values are compared in full.
TEST(RetainedTotals, Bounds) {
    RetainedTotals t;
    EXPECT_EQ(t.mode_for(0), true);
    EXPECT_EQ(t.mode_for(65536), true);
    EXPECT_EQ(t.mode_for(65537), false);
    EXPECT_EQ(t.mode_for(1073741824), false);
    EXPECT_EQ(t.mode_for(1073741825), std::nullopt);
    // 8 MiB in memory: the next small body is kept open instead.
    t.memory_bytes = 8388608 - 100;
    // 100 bytes are left and a body of 100 still fits, so the limit itself is allowed.
    EXPECT_EQ(t.mode_for(100), true);
    EXPECT_EQ(t.mode_for(101), false);
    // 1 GiB open, or 32 open bodies: nothing more is kept open.
    t.open_bytes = 1073741824 - 70000;
    EXPECT_EQ(t.mode_for(70000), false);
    // One byte over the remaining 70000. A body this large cannot go into memory instead, so it is
    // not kept.
    EXPECT_EQ(t.mode_for(70001), std::nullopt);
    // Reset so that the next refusal can come only from the number of open bodies.
    t.open_bytes = 0;
    t.open_bodies = 32;
    EXPECT_EQ(t.mode_for(70000), std::nullopt);
    // The limit on handles does not touch memory: 10 bytes still fit into the 100 left.
    EXPECT_EQ(t.mode_for(10), true);
    // The total number of bodies has its own cap, which refuses even a small body that would fit
    // in memory.
    t.bodies = 16384;
    EXPECT_EQ(t.mode_for(10), std::nullopt);
    RetainedTotals added;
    added.add(10, true);
    added.add(70000, false);
    // Both ways of keeping count towards the total, while bytes go to the sum that belongs to the
    // mode.
    EXPECT_EQ(added.bodies, 2u);
    EXPECT_EQ(added.memory_bytes, 10u);
    EXPECT_EQ(added.open_bodies, 1u);
    EXPECT_EQ(added.open_bytes, 70000u);
}

TEST(WantedSizes, NewCloudFilesOnly) {
    auto listing = Value::parse(R"({"entries":[
        {"path":"a","kind":"file","size":5},
        {"path":"b","kind":"file","size":6},
        {"path":"c","kind":"dir","size":7},
        {"path":"d","kind":"File","size":8},
        {"path":"e","kind":"file","size":-1},
        {"path":"f","kind":"file","size":1.5},
        {"kind":"file","size":9}]})");
    // "b" exists locally with its size of 6, so its entry is not a new file.
    LocalEntries local(std::vector<WalkEntry>{WalkEntry{"b", {}, {}, 0, 6, false}});
    // Only "a" is left: the others are local, not of kind "file" (matched with case), without a
    // usable size, or without a path.
    EXPECT_EQ(wanted_sizes(listing, local), (std::set<std::uint64_t>{5}));
}

// Every form a size or an entry can take, read alike from a listing value and a compact one.
TEST(WantedSizes, BothFormsOfAListingReadAlike) {
    struct Case {
        const char* name;
        Value entry;
        // Absent where the entry must add no size.
        std::optional<std::uint64_t> wanted;
    };
    // The path "p" has no local counterpart, so whether a size counts depends on its form alone.
    auto file = [](Value size) { return Value{{"path", "p"}, {"kind", "file"}, {"size", std::move(size)}}; };
    const std::vector<Case> cases = {
        {"unsigned", file(Value(std::uint64_t{5})), 5},
        {"signed", file(Value(std::int64_t{6})), 6},
        {"signed zero", file(Value(std::int64_t{0})), 0},
        {"largest", Value::parse(R"({"path":"p","kind":"file","size":18446744073709551615})"), UINT64_MAX},
        {"negative", file(Value(std::int64_t{-1})), std::nullopt},
        {"float", file(Value(2.0)), std::nullopt},
        {"text", file(Value("7")), std::nullopt},
        {"null", file(Value(nullptr)), std::nullopt},
        {"true", file(Value(true)), std::nullopt},
        {"nested", file(Value::array({8})), std::nullopt},
        {"no size", Value{{"path", "p"}, {"kind", "file"}}, std::nullopt},
        {"no path", Value{{"kind", "file"}, {"size", 9}}, std::nullopt},
        {"path of another type", Value{{"path", 1}, {"kind", "file"}, {"size", 9}}, std::nullopt},
        {"kind of another type", Value{{"path", "p"}, {"kind", 1}, {"size", 9}}, std::nullopt},
        {"dir", Value{{"path", "p"}, {"kind", "dir"}, {"size", 9}}, std::nullopt},
        {"local file", Value{{"path", "here"}, {"kind", "file"}, {"size", 9}}, std::nullopt},
        {"extra member", Value{{"path", "p"}, {"kind", "file"}, {"size", 10}, {"weave", {{"a", 1}}}}, 10},
        {"no object", Value::array({"p", "file", 11}), std::nullopt},
    };
    LocalEntries local(std::vector<WalkEntry>{WalkEntry{"here", {}, {}, 0, 9, false}});
    for (const Case& c : cases) {
        // Size 3 is expected in every case. It belongs to a good entry placed after the one under
        // test, which shows that a bad entry is skipped and does not end the reading.
        const std::set<std::uint64_t> expected =
            c.wanted ? std::set<std::uint64_t>{*c.wanted, 3} : std::set<std::uint64_t>{3};
        Value listing{{"id", "r1"}, {"entries", Value::array({c.entry, file(Value(std::uint64_t{3}))})}};
        // Runs the check on both forms of the listing; the form is added to the message because
        // the case name alone would not tell which one failed.
        testing::in_both_forms(listing, [&](const listing::ListingView& view, std::string_view form) {
            EXPECT_EQ(wanted_sizes(view, local), expected) << c.name << " (" << form << ")";
        });
    }
    for (const char* text : {R"({"entries":{"size":1}})", R"({"entries":null})", R"({"id":"r1"})", R"([1])"})
        testing::in_both_forms(Value::parse(text), [&](const listing::ListingView& view, std::string_view form) {
            // Entries that are no array, or a listing that is no object, give an empty set and no
            // failure.
            EXPECT_TRUE(wanted_sizes(view, local).empty()) << text << " (" << form << ")";
        });
}

// ---- directory observation ----

TEST(DirectoryObservation, StampFollowsTheStoredRevision) {
    TempDir state;
    auto anchor = anchor::Anchor::open(state / "anchor.db");
    ASSERT_TRUE(anchor);
    // No revision: nothing observed, nothing written.
    EXPECT_FALSE(*observed_directory_index(*anchor));
    // Without a current_id the call succeeds and leaves the stamp unwritten, as the next line
    // checks.
    ASSERT_TRUE(finish_directory_observation(*anchor));
    EXPECT_FALSE(*anchor->meta_get("directory-observation-current-v1"));

    ASSERT_TRUE(anchor->meta_set("current_id", "r5"));
    EXPECT_FALSE(*observed_directory_index(*anchor));
    // Copies the current revision into the stamp, and the index counts as observed while the two
    // are equal.
    ASSERT_TRUE(finish_directory_observation(*anchor));
    EXPECT_EQ(*anchor->meta_get("directory-observation-current-v1"), "r5");
    EXPECT_TRUE(*observed_directory_index(*anchor));

    ASSERT_TRUE(anchor->meta_set("current_id", "r6"));
    // The stamp still says "r5", so a new revision is enough to make the observation out of date.
    // Nothing has to delete the stamp.
    EXPECT_FALSE(*observed_directory_index(*anchor));
    ASSERT_TRUE(finish_directory_observation(*anchor));
    EXPECT_EQ(*anchor->meta_get("directory-observation-current-v1"), "r6");
}

TEST(DirectoryMtime, OnlyDirectoriesAndOnlyEmptyOnes) {
    TempDir dir;
    dir.write("file", "x");
    dir.write("full/x", "x");
    std::filesystem::create_directory(dir / "empty");
    // Read after all the writing above, since creating an entry changes the modification time of
    // its directory.
    auto full = platform::lstat(dir / "full");
    auto empty = platform::lstat(dir / "empty");
    EXPECT_EQ(*observed_directory_mtime(dir / "full"), mtime_ns(*full));
    EXPECT_EQ(*observed_directory_mtime(dir / "missing"), std::nullopt);
    // A path that leads through a plain file is treated like a missing one: no value, but no error
    // either.
    EXPECT_EQ(*observed_directory_mtime(dir / "file/below"), std::nullopt);
    EXPECT_EQ(*observed_directory_mtime(dir / "file"), std::nullopt);
    EXPECT_EQ(*empty_directory_mtime(dir / "empty"), mtime_ns(*empty));
    // A directory with content gives no time here, though the first function does return one for
    // it.
    EXPECT_EQ(*empty_directory_mtime(dir / "full"), std::nullopt);
    EXPECT_EQ(*empty_directory_mtime(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vesk::commands
