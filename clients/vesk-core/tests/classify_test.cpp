// Reconcile classification: every rule from tables of walk, anchor and cloud states; the
// separation of entries kept out of the local tree; type conflicts on a real folder.
#include "commands/classify.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity.h"
#include "commands/member_name.h"
#include "support/temp_dir.h"

namespace vesk::commands {
namespace {

using json::Value;
using testing::TempDir;

// Digests of 64 characters. The anchor rows and cloud files below default to W1, so a cloud entry
// with W2 reads as changed in the cloud since the anchor was written. They are globals because
// cloud entries view their texts instead of copying them.
const std::string W1(64, '1');
const std::string W2(64, '2');
// Two directory identities that differ. Walked and anchored directories both default to KEY_A, so
// a case passes KEY_B on one side when the folder on disk is to be another one than the anchor
// knew.
const std::string KEY_A = "1:100:5";
const std::string KEY_B = "1:200:6";

// The default modification time 10 and size 3 equal those of afile, so lfile("a") beside
// afile("a") is an unchanged file. Passing 11 as the time or 4 as the size makes a local edit.
WalkEntry lfile(std::string path, std::int64_t mtime = 10, std::uint64_t size = 3) {
    return WalkEntry{std::move(path), {}, std::nullopt, mtime, size, false};
}
// The default time 20 and identity KEY_A match adir. A null key stands for a folder whose identity
// could not be told, which is another case than a different identity.
WalkEntry ldir(std::string path, std::optional<std::string> key = KEY_A, std::int64_t mtime = 20) {
    return WalkEntry{std::move(path), {}, std::move(key), mtime, 0, true};
}

// Besides matching lfile, the row carries current_id "r1", the revision that run() gives the
// listing. A null digest makes a row whose content was never recorded.
anchor::Entry afile(std::string path, std::optional<std::string> digest = W1, std::int64_t mtime = 10,
                    std::uint64_t size = 3) {
    anchor::Entry e;
    e.path = std::move(path);
    e.kind = "file";
    e.mtime_ns = mtime;
    e.size = size;
    e.weave_digest = std::move(digest);
    e.current_id = "r1";
    return e;
}
// The kind is a parameter because "dir", "unconfirmed-dir" and "retired-dir" are treated
// differently. The current_id decides whether a deletion may be published: it must equal the
// listing's revision, so "r0" or null makes a stale row.
anchor::Entry adir(std::string path, std::string kind = "dir", std::optional<std::string> identity = KEY_A,
                   std::optional<std::string> current_id = "r1", std::int64_t mtime = 20) {
    anchor::Entry e;
    e.path = std::move(path);
    e.kind = std::move(kind);
    e.mtime_ns = mtime;
    e.directory_identity = std::move(identity);
    e.current_id = std::move(current_id);
    return e;
}

// Cloud entries view their texts: these view texts that live as long as the test.
CloudEntry cfile(std::optional<std::string_view> digest = W1) { return CloudEntry{"file", digest}; }
CloudEntry cdir() { return CloudEntry{"dir", std::nullopt}; }
// For kinds that are neither "file" nor "dir", such as "File" or "Dir". Kinds are compared by
// exact case, and these entries show that a near match is not taken for the real one.
CloudEntry ckind(std::string_view kind, std::optional<std::string_view> digest = W1) { return CloudEntry{kind, digest}; }

// One table row: the three states going in, then the expected outcome. Each expectation has an
// empty, zero or false default and check() compares them all, so a row that sets none asserts that
// nothing is decided. A new output needs a field here and a comparison in check().
struct Case {
    std::string name;
    std::vector<WalkEntry> walk;
    std::vector<anchor::Entry> anchor;
    std::vector<std::pair<std::string, CloudEntry>> cloud;
    std::vector<std::string> excluded = {};
    // The listing's flags; the revision is "r1" when present. (Plain booleans: an optional text in
    // these table rows sets off g++ 12's false -Wmaybe-uninitialized reports.)
    struct {
        bool revision = true;
        bool tree_deletes = false;
        bool empty_directory_deletes = true;
    } flags = {};
    // Paths whose local item is confirmed unchanged, so that a cloud item of the other kind may
    // take its place. Without the path in this set the local item is left where it is.
    std::set<std::string> unchanged = {};
    std::string rules = "";
    // Cloud paths that exist on disk (the walk's own entries exist anyway).
    std::set<std::string> on_disk = {};
    // Directory -> modification time, for the empty directories on disk.
    std::map<std::string, std::int64_t> empty_dirs = {};

    // Expectations.
    std::set<std::string> outgoing = {};
    // Counts deleted files. A deleted directory is in outgoing and empty_deletions but leaves this
    // at 0, as the base case of EmptyDirectoryDeletions shows.
    std::uint64_t local_deletions = 0;
    std::vector<std::string> files_following = {};
    std::vector<std::string> empty_deletions = {};
    // Path and whether the match with the anchor is confirmed. The order is compared too, since a
    // directory has to come after the ones inside it.
    std::vector<std::pair<std::string, bool>> dirs_following = {};
    bool new_file = false;
    bool new_dir = false;
    std::set<std::string> recreated = {};
};

// Turns a row into the input of classify and runs it, with both disk probes answered from the row,
// so the disk is not touched. The probes capture on_disk and the row by reference, so these must
// live until classify returns.
Classification run(const Case& c) {
    AnchorByPath anchor;
    for (const auto& e : c.anchor) anchor.emplace(e.path, e);
    CloudEntries cloud;
    // A path given twice keeps its later entry here, while the anchor rows above keep the first,
    // because emplace leaves an existing row alone.
    for (const auto& [p, e] : c.cloud) cloud.insert_or_assign(p, e);
    std::vector<Value> excluded;
    for (const auto& p : c.excluded) excluded.push_back(Value{{"path", p}, {"kind", "file"}});
    auto rules = ignore::Rules::parse(c.rules);
    // A copy, since the walked paths are added to it: what the walk saw must not be reported
    // missing. A row therefore lists only the paths that exist although the walk did not give
    // them.
    std::set<std::string> on_disk = c.on_disk;
    for (const auto& w : c.walk) on_disk.insert(w.path.str());
    ClassifyInput in{
        .walk = c.walk,
        .anchor = anchor,
        .cloud = cloud,
        .excluded = excluded,
        .flags = {c.flags.revision ? std::optional<std::string>("r1") : std::nullopt, c.flags.tree_deletes,
                  c.flags.empty_directory_deletes},
        .unchanged_replacements = c.unchanged,
        .rules = rules,
        .path_missing = [&](std::string_view p) -> Result<bool> { return !on_disk.contains(std::string(p)); },
        .empty_directory_mtime = [&](std::string_view p) -> Result<std::optional<std::int64_t>> {
            // No value means that the path is not an empty directory. That is not the same as a
            // time of 0, which is a value and which the "anchor time unknown" case relies on.
            auto it = c.empty_dirs.find(std::string(p));
            if (it == c.empty_dirs.end()) return std::optional<std::int64_t>{};
            return std::optional<std::int64_t>(it->second);
        },
    };
    auto out = classify(in);
    EXPECT_TRUE(out) << out.error().debug();
    // The failed expectation above does not stop the test, so an empty result is returned in place
    // of reading a value that is not there. The comparisons in check() then go on and may add
    // failures of their own.
    return out ? std::move(*out) : Classification{};
}

// Runs one row and compares each output. The trace puts the row's name in front of a failure,
// without which the rows of a table could not be told apart.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    Classification got = run(c);
    EXPECT_EQ(got.outgoing, c.outgoing);
    EXPECT_EQ(got.local_deletions, c.local_deletions);
    EXPECT_EQ(got.files_following_cloud, c.files_following);
    EXPECT_EQ(got.empty_directory_deletions, c.empty_deletions);
    std::vector<std::pair<std::string, bool>> dirs;
    // Flattened to pairs so that path, confirmation and order are compared in one go.
    for (const auto& d : got.directories_following_cloud) dirs.emplace_back(d.entry.path, d.confirmed);
    EXPECT_EQ(dirs, c.dirs_following);
    EXPECT_EQ(got.new_local_file, c.new_file);
    EXPECT_EQ(got.new_local_directory, c.new_dir);
    EXPECT_EQ(got.recreated_directories, c.recreated);
}

// An edited file is published when its size or time differs from the anchor, the cloud kind is
// exactly "file" and the cloud digest equals the anchor's. Size 4 against 3 is enough, and so is
// time 11 against 10. If the cloud moved to W2 nothing is published, and two missing digests do
// not count as equal.
TEST(Classify, KeptLocalChanges) {
    std::vector<Case> cases = {
        {.name = "nothing changed", .walk = {lfile("a")}, .anchor = {afile("a")}, .cloud = {{"a", cfile()}}},
        {.name = "size changed", .walk = {lfile("a", 10, 4)}, .anchor = {afile("a")}, .cloud = {{"a", cfile()}},
         .outgoing = {"a"}},
        {.name = "mtime changed", .walk = {lfile("a", 11)}, .anchor = {afile("a")}, .cloud = {{"a", cfile()}},
         .outgoing = {"a"}},
        {.name = "cloud changed too: the download pass decides", .walk = {lfile("a", 11)},
         .anchor = {afile("a")}, .cloud = {{"a", cfile(W2)}}},
        {.name = "cloud kind File is not a file", .walk = {lfile("a", 11)}, .anchor = {afile("a")},
         .cloud = {{"a", ckind("File")}}},
        {.name = "cloud file without digest", .walk = {lfile("a", 11)}, .anchor = {afile("a", std::nullopt)},
         .cloud = {{"a", cfile(std::nullopt)}}},
        {.name = "unknown to the anchor", .walk = {lfile("a", 11)}, .anchor = {}, .cloud = {{"a", cfile()}}},
    };
    for (const auto& c : cases) check(c);
}

// A file is deleted locally when the anchor has it and the walk has no file there, so a directory
// of the same name counts as a deletion as well. It is published only while the cloud still holds
// a "file" with the anchor's digest. With W2 in the cloud the deletion would destroy a newer
// version, so nothing goes out.
TEST(Classify, LocalDeletions) {
    std::vector<Case> cases = {
        {.name = "deleted locally, unchanged in the cloud", .walk = {}, .anchor = {afile("a")},
         .cloud = {{"a", cfile()}}, .outgoing = {"a"}, .local_deletions = 1},
        {.name = "deleted locally while the cloud changed it: not published", .walk = {},
         .anchor = {afile("a")}, .cloud = {{"a", cfile(W2)}}},
        {.name = "cloud kind FILE", .walk = {}, .anchor = {afile("a")}, .cloud = {{"a", ckind("FILE")}}},
        {.name = "a directory now stands there", .walk = {ldir("a")}, .anchor = {afile("a")},
         .cloud = {{"a", cfile()}}, .outgoing = {"a"}, .local_deletions = 1},
        {.name = "two deletions", .walk = {}, .anchor = {afile("a"), afile("b/c")},
         .cloud = {{"a", cfile()}, {"b", cdir()}, {"b/c", cfile()}}, .outgoing = {"a", "b/c"},
         .local_deletions = 2},
    };
    for (const auto& c : cases) check(c);
}

// An anchored file that the cloud no longer has follows the cloud, even if it is gone locally too.
// The exception is a file inside a recreated directory: "d" has KEY_B on disk and KEY_A in the
// anchor, so "d/f" counts as new. In the last row "a.txt" comes before "a/x" because "." is a
// lower byte than "/".
TEST(Classify, FilesFollowingTheCloud) {
    std::vector<Case> cases = {
        {.name = "deleted in the cloud", .walk = {lfile("a")}, .anchor = {afile("a")}, .cloud = {},
         .files_following = {"a"}},
        {.name = "deleted on both sides", .walk = {}, .anchor = {afile("a")}, .cloud = {},
         .files_following = {"a"}},
        {.name = "replaced by a cloud directory over an unchanged file", .walk = {lfile("a")},
         .anchor = {afile("a")}, .cloud = {{"a", cdir()}}, .unchanged = {"a"}, .files_following = {"a"}},
        {.name = "replaced by a cloud directory, not confirmed unchanged", .walk = {lfile("a")},
         .anchor = {afile("a")}, .cloud = {{"a", cdir()}}},
        {.name = "inside a directory recreated locally: stays", .walk = {ldir("d", KEY_B), lfile("d/f")},
         .anchor = {adir("d"), afile("d/f")}, .cloud = {}, .new_file = true, .new_dir = true, .recreated = {"d"}},
        {.name = "inside the same directory: follows",
         .walk = {ldir("d"), lfile("d/f")}, .anchor = {adir("d"), afile("d/f")}, .cloud = {},
         .files_following = {"d/f"}, .new_dir = true},
        {.name = "anchor directory kinds are not files", .walk = {}, .anchor = {adir("d")}, .cloud = {}},
        {.name = "sorted by path", .walk = {}, .anchor = {afile("b"), afile("a/x"), afile("a.txt")},
         .cloud = {}, .files_following = {"a.txt", "a/x", "b"}},
    };
    for (const auto& c : cases) check(c);
}

// A directory counts as recreated when both identities are known, they differ, and the cloud lacks
// the path. If either identity is missing the question stays open: the empty folder may still
// follow the cloud, but with confirmed false. Both of those rows need time 20 in empty_dirs to
// match the anchor.
TEST(Classify, RecreatedDirectories) {
    std::vector<Case> cases = {
        {.name = "identity changed", .walk = {ldir("d", KEY_B)}, .anchor = {adir("d")}, .cloud = {},
         .new_dir = true, .recreated = {"d"}},
        {.name = "identity unknown on disk", .walk = {ldir("d", std::nullopt)}, .anchor = {adir("d")},
         .cloud = {}, .empty_dirs = {{"d", 20}}, .dirs_following = {{"d", false}}},
        {.name = "identity not recorded", .walk = {ldir("d", KEY_B)}, .anchor = {adir("d", "dir", std::nullopt)},
         .cloud = {}, .empty_dirs = {{"d", 20}}, .dirs_following = {{"d", false}}},
        {.name = "the cloud still has it", .walk = {ldir("d", KEY_B)}, .anchor = {adir("d")},
         .cloud = {{"d", cdir()}}},
    };
    for (const auto& c : cases) check(c);
}

// Publishing a directory's deletion has many conditions: the listing supports it, its revision
// equals the row's current_id, the path is really gone, no rule excludes it or a parent, the cloud
// kind is exactly "dir", and nothing that stays lies below it. Each variant changes the base to
// test one of them.
TEST(Classify, EmptyDirectoryDeletions) {
    // An anchor directory agreed at r1, deleted locally, still in the cloud.
    Case base{.name = "deleted locally", .walk = {}, .anchor = {adir("d")}, .cloud = {{"d", cdir()}},
              .outgoing = {"d"}, .empty_deletions = {"d"}};
    std::vector<Case> cases = {base};
    // Builds a row from the base. The change runs first and "d" is taken out of the expectations
    // afterwards, so a change may set outgoing to "d" and "d/f" and still end with just "d/f" when
    // deleted is false.
    auto variant = [&](std::string name, auto change, bool deleted) {
        Case c = base;
        c.name = std::move(name);
        change(c);
        if (!deleted) {
            c.outgoing.erase("d");
            std::erase(c.empty_deletions, "d");
        }
        cases.push_back(c);
    };
    variant("listing without support", [](Case& c) { c.flags.empty_directory_deletes = false; }, false);
    // The row was agreed at "r0" but the listing is "r1", so the folder may have changed in the
    // cloud since, and its deletion is held back.
    variant("anchor at another revision", [](Case& c) { c.anchor[0].current_id = "r0"; }, false);
    variant("anchor without revision", [](Case& c) { c.anchor[0].current_id = std::nullopt; }, false);
    variant("listing without revision", [](Case& c) { c.flags.revision = false; }, false);
    // The walk does not have "d" but the disk does. Absence from the walk is not proof of a
    // deletion, which is why the path_missing probe is asked.
    variant("still on disk", [](Case& c) { c.on_disk = {"d"}; }, false);
    variant("excluded by the rules", [](Case& c) { c.rules = "d/\n"; }, false);
    // The rule matches "p", not the name "d". The parents have to be tested as well, or the
    // deletion of "p/d" would be published from inside an excluded folder.
    variant("ancestor excluded", [](Case& c) {
        c.anchor = {adir("p/d")};
        c.cloud = {{"p", cdir()}, {"p/d", cdir()}};
        c.rules = "/p/\n";
    }, false);
    variant("cloud kind Dir", [](Case& c) { c.cloud = {{"d", ckind("Dir", std::nullopt)}}; }, false);
    // The anchor does not know "d/f", so this cloud file has no deletion of its own and would be
    // lost together with the folder.
    variant("a cloud file below it", [](Case& c) { c.cloud.push_back({"d/f", cfile()}); }, false);
    variant("an excluded entry below it", [](Case& c) { c.excluded = {"d/hidden"}; }, false);
    // An entry kept out of the local tree is invisible to the walk, so its absence says nothing
    // about the user's wish. It holds the folder back even where whole trees may be deleted.
    variant("an excluded entry below it, tree deletes", [](Case& c) {
        c.excluded = {"d/hidden"};
        c.flags.tree_deletes = true;
    }, false);
    // "d.txt" sorts before "d/" and "d0" after it, since "." is 0x2E, "/" is 0x2F and "0" is 0x30.
    // Both begin with "d" but neither lies below it, so a test by plain prefix would wrongly keep
    // the folder.
    variant("cloud files beside it, on either side of what lies below it", [](Case& c) {
        c.cloud = {{"d", cdir()}, {"d.txt", cfile()}, {"d0", cfile()}};
        c.flags.tree_deletes = true;
    }, true);
    // "d/f" is anchored, missing locally and unchanged in the cloud, so it is deleted in its own
    // right and counted once. Nothing that stays is left below "d", and with tree deletes the
    // folder can go in the same round.
    variant("a cloud file below it being deleted too, tree deletes", [](Case& c) {
        c.anchor.push_back(afile("d/f"));
        c.cloud.push_back({"d/f", cfile()});
        c.flags.tree_deletes = true;
        c.outgoing = {"d", "d/f"};
        c.local_deletions = 1;
    }, true);
    // The same state without tree deletes: the file's deletion goes out, but the folder is not yet
    // empty in the cloud and has to wait.
    variant("a cloud file below it being deleted too, no tree deletes", [](Case& c) {
        c.anchor.push_back(afile("d/f"));
        c.cloud.push_back({"d/f", cfile()});
        c.outgoing = {"d", "d/f"};
        c.local_deletions = 1;
    }, false);
    // The excluded file is still published as a deletion and counted, yet it does not clear the
    // way for "d". Being on its way out does not help an entry that the rules exclude.
    variant("a file below it being deleted but excluded by the rules", [](Case& c) {
        c.flags.tree_deletes = true;
        c.anchor.push_back(afile("d/f.tmp"));
        c.cloud.push_back({"d/f.tmp", cfile()});
        c.rules = "*.tmp\n";
        c.outgoing = {"d/f.tmp"};
        c.local_deletions = 1;
    }, false);
    // Nested agreed directories: without tree deletes the parent waits for the child.
    variant("agreed child directory, no tree deletes", [](Case& c) {
        c.anchor.push_back(adir("d/e"));
        c.cloud.push_back({"d/e", cdir()});
        c.outgoing = {"d/e"};
        c.empty_deletions = {"d/e"};
    }, false);
    // The child is agreed at "r1" and goes too, so it does not hold the parent back. The result is
    // in path order with the parent first, the reverse of the order used for directories that
    // follow the cloud.
    variant("agreed child directory, tree deletes", [](Case& c) {
        c.anchor.push_back(adir("d/e"));
        c.cloud.push_back({"d/e", cdir()});
        c.flags.tree_deletes = true;
        c.outgoing = {"d", "d/e"};
        c.empty_deletions = {"d", "d/e"};
    }, true);
    // The child's row is at "r0", so its own deletion is not allowed, and a child that stays keeps
    // the parent too. Neither is published, even with tree deletes.
    variant("child directory at another revision", [](Case& c) {
        c.anchor.push_back(adir("d/e", "dir", KEY_B, "r0"));
        c.cloud.push_back({"d/e", cdir()});
        c.flags.tree_deletes = true;
    }, false);
    for (const auto& c : cases) check(c);
}

// The other direction: the cloud dropped the directory and the local one may go as well. In the
// base the walk, the anchor and the empty folder on disk agree on identity KEY_A and time 20.
// Where a variant breaks this while the cloud still lacks the path, the folder is reported as a
// new local directory and so is kept.
TEST(Classify, DirectoriesFollowingTheCloud) {
    Case base{.name = "empty and unchanged", .walk = {ldir("d")}, .anchor = {adir("d")}, .cloud = {},
              .empty_dirs = {{"d", 20}}, .dirs_following = {{"d", true}}};
    std::vector<Case> cases = {base};
    // Unlike the helper for deletions this one adjusts no expectation: a change that alters the
    // outcome has to set dirs_following and the other fields itself.
    auto variant = [&](std::string name, auto change) {
        Case c = base;
        c.name = std::move(name);
        change(c);
        cases.push_back(c);
    };
    // An unconfirmed row may still follow, but it is passed on with confirmed false. The retired
    // kind below keeps the base's expectation, so it counts as confirmed.
    variant("unconfirmed kind", [](Case& c) {
        c.anchor[0].kind = "unconfirmed-dir";
        c.dirs_following = {{"d", false}};
    });
    variant("retired kind", [](Case& c) { c.anchor[0].kind = "retired-dir"; });
    // A file row at a path that is now a directory: the row follows the cloud as a file, and the
    // directory, which no directory row covers, is new.
    variant("anchor kind file", [](Case& c) {
        c.anchor[0] = afile("d");
        c.dirs_following = {};
        c.files_following = {"d"};
        c.new_dir = true;
    });
    variant("not empty", [](Case& c) {
        c.empty_dirs.clear();
        c.dirs_following = {};
        c.new_dir = true;
    });
    // Emptiness is required only without tree deletes. Here the probe has no entry for "d" and the
    // directory follows all the same.
    variant("not empty, tree deletes", [](Case& c) {
        c.empty_dirs.clear();
        c.flags.tree_deletes = true;
    });
    // The walk and the disk agree on 21 while the anchor has 20, so something happened in the
    // folder since it was agreed, even though it is empty now.
    variant("modification time moved on", [](Case& c) {
        c.walk[0].mtime_ns = 21;
        c.empty_dirs = {{"d", 21}};
        c.dirs_following = {};
        c.new_dir = true;
    });
    // All three times are 0 and therefore equal, yet the folder does not follow: a 0 in the anchor
    // means that the time is unknown, and an unknown time cannot show that nothing changed.
    variant("anchor time unknown", [](Case& c) {
        c.anchor[0].mtime_ns = 0;
        c.walk[0].mtime_ns = 0;
        c.empty_dirs = {{"d", 0}};
        c.dirs_following = {};
        c.new_dir = true;
    });
    variant("an excluded cloud entry below it", [](Case& c) {
        c.excluded = {"d/hidden"};
        c.dirs_following = {};
        c.new_dir = true;
    });
    variant("the cloud still has it", [](Case& c) {
        c.cloud = {{"d", cdir()}};
        c.dirs_following = {};
    });
    variant("cloud file over an unchanged directory", [](Case& c) {
        c.cloud = {{"d", cfile()}};
        c.unchanged = {"d"};
    });
    // The cloud has an item at the path, so the directory is not new. It is not confirmed
    // unchanged either, so it may not be replaced, and nothing is decided about it here.
    variant("cloud file over a directory not confirmed unchanged", [](Case& c) {
        c.cloud = {{"d", cfile()}};
        c.dirs_following = {};
    });
    // A directory can be removed only after those inside it, so "a/b/c" comes before "a/b" and
    // "a". Plain reverse path order would put "z" first. Tree deletes are on because these folders
    // have no entry in empty_dirs.
    variant("deepest first", [](Case& c) {
        c.walk = {ldir("a"), ldir("a/b"), ldir("a/b/c"), ldir("z")};
        c.anchor = {adir("a"), adir("a/b"), adir("a/b/c"), adir("z")};
        c.flags.tree_deletes = true;
        c.dirs_following = {{"a/b/c", true}, {"a/b", true}, {"a", true}, {"z", true}};
    });
    for (const auto& c : cases) check(c);
}

// An item is new when the cloud has nothing at its path, whatever the kind there: even the odd
// "Dir" takes the path. The last row shows the order of precedence, as a file that is anchored and
// gone from the cloud is being removed and must not count as new.
TEST(Classify, NewLocalItems) {
    std::vector<Case> cases = {
        {.name = "new file", .walk = {lfile("n")}, .anchor = {}, .cloud = {}, .new_file = true},
        {.name = "new directory", .walk = {ldir("n")}, .anchor = {}, .cloud = {}, .new_dir = true},
        {.name = "file the cloud has", .walk = {lfile("n")}, .anchor = {}, .cloud = {{"n", cfile()}}},
        {.name = "file under a weird cloud kind", .walk = {lfile("n")}, .anchor = {},
         .cloud = {{"n", ckind("Dir", std::nullopt)}}},
        {.name = "file being removed", .walk = {lfile("n")}, .anchor = {afile("n")}, .cloud = {},
         .files_following = {"n"}},
    };
    for (const auto& c : cases) check(c);
}

// Five entries go in and four remain. Of the two "b" the one with time 1 is kept, not the later
// one with time 4. Lookup is by the exact path, so "a/" finds nothing although "a" and "a/x" are
// there.
TEST(LocalEntries, SortedByPathFirstOfAPathKept) {
    LocalEntries local({lfile("b", 1), lfile("a/x", 2), lfile("a", 3), lfile("b", 4), lfile("a.txt", 5)});
    std::vector<std::string> order;
    for (const WalkEntry& e : local) order.push_back(e.path.str());
    // "." (0x2E) sorts before "/" (0x2F).
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a.txt", "a/x", "b"}));
    EXPECT_EQ(local.size(), 4u);
    ASSERT_NE(local.find("b"), nullptr);
    EXPECT_EQ(local.find("b")->mtime_ns, 1);
    EXPECT_EQ(local.find("a/x")->mtime_ns, 2);
    EXPECT_EQ(local.find("a/"), nullptr);
    EXPECT_FALSE(local.contains("c"));
    EXPECT_TRUE(LocalEntries().empty());
}

// Classification holds files and directories apart, and take_walk merges the two sorted lists back
// into one. Both lists are given unsorted here, and the expected walk has directories between
// files, so appending one list to the other would fail.
TEST(TakeWalk, GivesTheWalkBackInPathOrderAndLeavesTheClassificationEmpty) {
    // "." (0x2E) sorts between the directory "a" and its entries "a/...".
    const std::vector<WalkEntry> walk{ldir("a"), lfile("a.txt"), lfile("a/x", 7), ldir("a/y", KEY_B), lfile("b")};
    Classification c;
    c.local_files = LocalEntries({lfile("b"), lfile("a/x", 7), lfile("a.txt")});
    c.local_directories = LocalEntries({ldir("a/y", KEY_B), ldir("a")});
    EXPECT_EQ(take_walk(c), walk);
    EXPECT_TRUE(c.local_files.empty());
    EXPECT_TRUE(c.local_directories.empty());
    // Taking again gives an empty walk, not the null result. Null is reserved for lists that
    // cannot have come from one walk.
    EXPECT_EQ(take_walk(c), std::vector<WalkEntry>{});

    // A file and a directory of one path: no walk gives that.
    c.local_files = LocalEntries({lfile("a")});
    c.local_directories = LocalEntries({ldir("a")});
    EXPECT_EQ(take_walk(c), std::nullopt);
}

// The cursor must answer as cloud.find does. One cursor serves the whole sequence, so each
// question starts from where the last one left it, including past the end at "zz" before the step
// back to "d01/f07".
TEST(PathCursor, FindsAsAFullSearchDoesInAnyOrderAsked) {
    std::vector<std::string> paths;
    // Seven files per folder: "d00" holds f00 to f06 and "d05" holds f35 to f39. So "d02/f19" and
    // "d05/f39" exist, while "d00/f010" is a miss that falls between f01 and f02.
    for (int i = 0; i < 40; ++i) paths.push_back(fmt::format("d{:02}/f{:02}", i / 7, i));
    CloudEntries cloud;
    for (const auto& p : paths) cloud.insert_or_assign(p, CloudEntry{"file", std::nullopt});
    // Ascending with gaps and misses, a path asked twice, then going back and past the end.
    const std::vector<std::string> asked{"", "d00/f00", "d00/f01", "d00/f010", "d00/f03", "d00/f03", "d02/f19",
                                         "d05/f39", "d00/f02", "d03", "d05/f38", "zz", "d01/f07"};
    PathCursor cursor(cloud);
    for (const auto& p : asked) {
        auto found = cursor.find(p);
        ASSERT_EQ(found == cloud.end(), cloud.find(p) == cloud.end()) << p;
        if (found != cloud.end()) EXPECT_EQ(found->first, p);
    }
}

// Ancestors has to give the same answers as a set built by parent_paths, which is why the expected
// values come from that function and are not written out. A given path is not its own ancestor:
// "a/b" counts because "a/b/c" was given, and "q/r/s" does not.
TEST(Ancestors, TellsWhatTheSetOfParentPathsTells) {
    // Neighbours that sort between a folder and its contents ("a!" and "a.b" before "a/"),
    // empty components, a leading "/", a path given twice and paths given out of order.
    const std::vector<std::string> paths{"a",     "a!",    "a.b/c", "a/b",  "a/b/c", "a//d", "/x",
                                         "q/r/s", "a/b/c", "b",     "ab/c", "中/文", "é/"};
    const std::vector<std::string_view> views(paths.begin(), paths.end());
    const std::set<std::string> expected = parent_paths(views);
    const Ancestors ancestors(views);
    std::vector<std::string> asked{"", "a", "a!", "a.b", "a/", "a/b", "a/b/c", "ab", "b", "q", "q/r", "q/r/s",
                                   "r", "中", "é", "x", "/x", "a//d"};
    // The fixed list mostly catches paths wrongly reported as parents. Adding the expected set
    // makes sure that no real parent is missed.
    for (const auto& p : expected) asked.push_back(p);
    for (const auto& p : asked) EXPECT_EQ(ancestors.contains(p), expected.contains(p)) << p;
    EXPECT_FALSE(Ancestors({}).contains(""));
}

TEST(MemberName, FindsWhatALookupByTextFinds) {
    // Short keys as parsed and as built by hand, a long key, a key that is not the name but
    // begins like it, members of other types, and values that are not objects.
    const std::string long_name(40, 'k');
    std::vector<Value> values;
    for (const char* text : {R"({"kind":"file","path":"a/b","weave_digest":"d"})", R"({"path":7,"kind":null})",
                             R"({"paths":"x","pat":"y"})", R"({})", R"([1,2])", R"("path")", R"(null)"})
        values.push_back(*json::parse(text));
    values.push_back(Value{{"path", "by hand"}, {"weave_digest", "w"}, {long_name, "long"}});
    values.push_back(*json::parse(fmt::format(R"({{"{}":"parsed long","path":"p"}})", long_name)));
    for (const std::string& name : {std::string("path"), std::string("kind"), std::string("weave_digest"),
                                    std::string("size"), long_name}) {
        // One MemberName is used on all the values in turn, so whatever it takes from one object
        // must not mislead it in the next, where the member may sit elsewhere, have another type
        // or be absent.
        const MemberName member(name);
        for (const Value& v : values) {
            EXPECT_EQ(member.in(v), json::member(v, name)) << name << " in " << json::dump(v);
            // Both sides are pointers, so this asks for the very string inside the value, not an
            // equal copy, and for null where the member is absent or not a text.
            EXPECT_EQ(member.string_in(v), json::string_member(v, name)) << name << " in " << json::dump(v);
        }
    }
    EXPECT_EQ(*path_member().string_in(values[0]), "a/b");
    EXPECT_EQ(*kind_member().string_in(values[0]), "file");
    EXPECT_EQ(*digest_member().string_in(values[0]), "d");
}

// An excluded entry without a text path ends the classification with an error, even when the walk,
// anchor and cloud are all empty. Skipping it would lose the protection it gives to the folder
// around it.
TEST(Classify, ExcludedEntryNeedsATextPath) {
    AnchorByPath anchor;
    CloudEntries cloud;
    std::vector<WalkEntry> walk;
    std::vector<Value> excluded = {Value{{"kind", "file"}}};
    std::set<std::string> none;
    ignore::Rules rules;
    // Filled by position, so a change in the order of ClassifyInput's fields has to be followed
    // here and in the next test.
    ClassifyInput in{walk, anchor, cloud, excluded, {}, none, rules,
                     [](std::string_view) -> Result<bool> { return true; },
                     [](std::string_view) -> Result<std::optional<std::int64_t>> { return std::nullopt; }};
    auto out = classify(in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "current 条目缺少字符串字段 path");
}

// A probe that fails must stop the classification, not count as an answer. "e" is gone locally but
// still in the cloud, which leads to path_missing, and "d" is on disk but gone from the cloud,
// which leads to the emptiness probe.
TEST(Classify, ProbeErrorsEndTheClassification) {
    Case c{.name = "probe", .walk = {ldir("d")}, .anchor = {adir("d"), adir("e")}, .cloud = {{"e", cdir()}}};
    AnchorByPath anchor;
    for (const auto& e : c.anchor) anchor.emplace(e.path, e);
    CloudEntries cloud(c.cloud.begin(), c.cloud.end());
    std::vector<Value> excluded;
    std::set<std::string> none;
    ignore::Rules rules;
    ClassifyInput in{c.walk, anchor, cloud, excluded, {"r1", false, true}, none, rules,
                     [](std::string_view) -> Result<bool> { return fail(ErrorKind::PermissionDenied, "missing probe"); },
                     [](std::string_view) -> Result<std::optional<std::int64_t>> { return std::nullopt; }};
    auto out = classify(in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "missing probe");
    // With directory deletions off there is no need to ask whether "e" is missing, so the first
    // probe, which still fails, is not reached and the error has to come from the second one.
    in.flags.empty_directory_deletes = false;
    in.empty_directory_mtime = [](std::string_view) -> Result<std::optional<std::int64_t>> {
        return fail(ErrorKind::PermissionDenied, "empty probe");
    };
    out = classify(in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "empty probe");
}

// A feature is on only if its member is the integer 1: true, 1.0, "1" and 2 leave it off.
// Directory deletes also need snapshotAttempts to be 1, while tree deletes stand alone. An id that
// is not a text gives no revision, and without a revision no directory deletion is published.
TEST(ListingFlags, OnlyTheUnsignedIntegerOneCounts) {
    auto flags = [](const char* text) { return ListingFlags::of(Value::parse(text)); };
    auto f = flags(R"({"id":"r9","snapshotAttempts":1,"emptyDirectoryDeletes":1,"directoryTreeDeletes":1})");
    EXPECT_EQ(f.revision_id, "r9");
    EXPECT_TRUE(f.empty_directory_deletes);
    EXPECT_TRUE(f.tree_deletes);
    EXPECT_FALSE(flags(R"({"emptyDirectoryDeletes":1})").empty_directory_deletes);
    EXPECT_FALSE(flags(R"({"snapshotAttempts":1,"emptyDirectoryDeletes":1.0})").empty_directory_deletes);
    EXPECT_FALSE(flags(R"({"snapshotAttempts":true,"emptyDirectoryDeletes":1})").empty_directory_deletes);
    EXPECT_FALSE(flags(R"({"snapshotAttempts":1,"emptyDirectoryDeletes":"1"})").empty_directory_deletes);
    EXPECT_FALSE(flags(R"({"directoryTreeDeletes":true})").tree_deletes);
    EXPECT_FALSE(flags(R"({"directoryTreeDeletes":2})").tree_deletes);
    EXPECT_FALSE(flags(R"({"id":7})").revision_id.has_value());
}

// ---- cloud entries and separation ----

// A large listing is read in parts side by side: every entry comes back in its place, whatever
// part it fell in, its path held in the reading's own text or viewing the listing.
TEST(ListedEntries, ALargeListingReadInPartsGivesEveryEntryInItsPlace) {
    Value entries = Value::array();
    Value with_paths = Value::array();
    const std::size_t count = 10007;
    for (std::size_t i = 0; i < count; ++i) {
        // Paths come in two lengths, 14 characters or, for each seventh entry, 38, so both short
        // and long texts have to be held correctly.
        const std::string path =
            fmt::format("d{:03}/{}{:05}.txt", i / 100, i % 7 == 0 ? "beyond-the-short-length-" : "", i);
        Value entry;
        // The entries without a text path are chosen before the rules by remainder: 3000 is
        // divisible by 100 and would otherwise become an ordinary directory.
        if (i == 6001 || i == 9999)
            entry = Value{{"kind", "file"}, {"size", 1}};
        else if (i == 3000)
            entry = Value{{"path", 12}, {"kind", "file"}};
        else if (i % 100 == 0)
            entry = Value{{"path", path}, {"kind", "dir"}};
        else if (i % 13 == 0)
            entry = Value{{"path", path}, {"kind", "Dir"}, {"weave_digest", 5}};
        else
            entry = Value{{"path", path}, {"kind", "file"}, {"weave_digest", i % 2 ? W1 : W2}};
        // Copied before the entry is moved away below. All but three entries land here, which
        // gives a listing that cloud_entries accepts.
        if (entry.contains("path") && entry["path"].is_string()) with_paths.push_back(entry);
        entries.push_back(std::move(entry));
    }
    const Value listing{{"entries", entries}};
    for (auto paths : {ListedEntries::Paths::Held, ListedEntries::Paths::Viewed}) {
        const ListedEntries listed = ListedEntries::of(listing, paths);
        ASSERT_TRUE(listed.is_array());
        ASSERT_EQ(listed.size(), count);
        // Entries 6001 and 9999 have no path either. The lowest index has to be reported,
        // whichever part of the reading comes to its end first.
        EXPECT_EQ(listed.first_without_path(), 3000u);
        for (std::size_t i = 0; i < count; ++i) {
            const Value& e = listing["entries"][i];
            const std::string* path = json::string_member(e, "path");
            const std::string* kind = json::string_member(e, "kind");
            std::optional<std::string_view> digest;
            if (const std::string* d = json::string_member(e, "weave_digest")) digest = *d;
            ASSERT_EQ(listed.has_path(i), path != nullptr) << i;
            EXPECT_EQ(&listed.value(i), &e) << i;
            EXPECT_EQ(listed[i].first, path ? std::string_view(*path) : std::string_view()) << i;
            EXPECT_EQ(listed[i].second, (CloudEntry{kind ? std::string_view(*kind) : "", digest})) << i;
            // The texts are equal in both modes, so the address tells them apart: Viewed must
            // point into the listing itself and Held must not.
            if (path) EXPECT_EQ(listed[i].first.data() == path->data(), paths == ListedEntries::Paths::Viewed) << i;
        }
    }
    const Value complete{{"entries", with_paths}};
    // The ListedEntries is a temporary that is gone by the next line, so the cloud entries have to
    // keep its path texts alive themselves.
    const CloudEntries held = ListedEntries::of(complete, ListedEntries::Paths::Held).cloud();
    const auto viewed = cloud_entries(complete);
    ASSERT_TRUE(viewed);
    EXPECT_EQ(std::vector<CloudItem>(held.begin(), held.end()), std::vector<CloudItem>(viewed->begin(), viewed->end()));

    EXPECT_FALSE(ListedEntries::of(Value::parse(R"({"entries":{}})"), ListedEntries::Paths::Held).is_array());
    EXPECT_FALSE(ListedEntries::of(Value::parse(R"([{"path":"a"}])"), ListedEntries::Paths::Viewed).is_array());
}

// Over a compact listing the held paths view its store, which holds them in order already, and
// they stay what they were read as while a separation takes entries out; as the cloud entries of
// what is kept they read as those of the listing value separated alike.
TEST(ListedEntries, HeldPathsOfACompactListingViewItsStoreAcrossASeparation) {
    const Value original = Value::parse(R"({"id":"r1","entries":[
        {"path":"a","kind":"dir"},
        {"path":"a/beyond-eight-bytes.lock","kind":"file","weave_digest":"d1"},
        {"path":"a/kept-as-a-value","kind":"file","weave":{"chunks":[]}},
        {"path":"b.txt","kind":"Dir"},
        {"path":"c/beyond-eight-bytes.txt","kind":"file","weave_digest":"d2"},
        {"path":"d.lock","kind":"file"}]})");
    const auto rules = ignore::Rules::parse("*.lock\n");
    Value value = original;
    auto compact = listing::ServerListing::from_value(original);
    const listing::ListingView view(compact);
    const ListedEntries listed = ListedEntries::of(compact, ListedEntries::Paths::Held);
    ASSERT_EQ(listed.size(), view.size());
    std::vector<std::pair<std::string, std::string>> read;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].first.data(), view.text(i, listing::Name::Path)->data()) << i;
        // Copied as strings before the separation. Comparing views with views afterwards would not
        // notice if the text below them had changed.
        read.emplace_back(listed[i].first, listed[i].second.kind);
    }

    // Two ".lock" entries leave the listing, six becoming four. The loop below still goes over all
    // six, since what was read earlier must stay readable, including the two that were taken out.
    auto separated = separate_and_view(compact, listed, rules, {});
    ASSERT_TRUE(separated) << separated.error().debug();
    ASSERT_EQ(listing::ListingView(compact).size(), 4u);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].first, read[i].first) << i;
        EXPECT_EQ(listed[i].second.kind, read[i].second) << i;
    }
    auto separated_value = separate_and_view(value, ListedEntries::of(value, ListedEntries::Paths::Held), rules, {});
    ASSERT_TRUE(separated_value);
    EXPECT_EQ(separated->excluded, separated_value->excluded);
    EXPECT_EQ(std::vector<CloudItem>(separated->cloud.begin(), separated->cloud.end()),
              std::vector<CloudItem>(separated_value->cloud.begin(), separated_value->cloud.end()));
    EXPECT_EQ(compact.to_value(), value);
}

// The later of two entries with one path replaces the earlier as a whole: "a" becomes a directory
// and does not keep the digest "x". A kind that is not a text reads as empty and a null digest as
// none, but a missing path or entries array is an error.
TEST(CloudEntries, BuiltInListingOrder) {
    auto listing = Value::parse(R"({"entries":[
        {"path":"a","kind":"file","weave_digest":"x"},
        {"path":"b","kind":7,"weave_digest":null},
        {"path":"a","kind":"dir"}]})");
    auto cloud = cloud_entries(listing);
    ASSERT_TRUE(cloud);
    ASSERT_EQ(cloud->size(), 2u);
    EXPECT_EQ(cloud->at("a"), (CloudEntry{"dir", std::nullopt}));
    EXPECT_EQ(cloud->at("b"), (CloudEntry{"", std::nullopt}));

    auto no_array = cloud_entries(Value::parse(R"({"entries":{}})"));
    ASSERT_FALSE(no_array);
    EXPECT_EQ(no_array.error().message(), "current 响应缺少 entries 数组");
    EXPECT_EQ(no_array.error().kind(), ErrorKind::InvalidInput);
    auto no_path = cloud_entries(Value::parse(R"({"entries":[{"path":1}]})"));
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().message(), "current 条目缺少字符串字段 path");
}

// ---- entries by path ----

// Paths in the byte order of their UTF-8 bytes, as the anchor store and the listing give them.
const std::vector<std::string> PATH_ORDER = {"A", "Z", "a", "a b", "a.txt", "a/b", "a/b/c", "ab", "z", "~",
                                              "é", "é/x", "中", "中文"};

// The container sorts on construction and keeps one item per path. Of "b" tagged 1, 3 and 5,
// KeepFirst leaves 1 and KeepLast leaves 5. Bytes must compare as unsigned: "é" begins with 0xC3
// and belongs after "~", which is 0x7E, while signed bytes would put it first.
TEST(ByPath, OnePerPathInByteOrder) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, int>> given;
        SamePath same;
        std::vector<std::pair<std::string, int>> kept;
    };
    const std::vector<Case> cases = {
        {"empty", {}, SamePath::KeepLast, {}},
        {"already in order", {{"a", 1}, {"b", 2}}, SamePath::KeepLast, {{"a", 1}, {"b", 2}}},
        {"sorted", {{"b", 1}, {"a/b", 2}, {"a", 3}, {"a.txt", 4}}, SamePath::KeepFirst,
         {{"a", 3}, {"a.txt", 4}, {"a/b", 2}, {"b", 1}}},
        {"the first of the same path", {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"b", 5}}, SamePath::KeepFirst,
         {{"a", 2}, {"b", 1}}},
        {"the last of the same path", {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"b", 5}}, SamePath::KeepLast,
         {{"a", 4}, {"b", 5}}},
        {"bytes above 0x7f after ASCII", {{"中", 1}, {"é", 2}, {"~", 3}, {"z", 4}, {"Z", 5}}, SamePath::KeepLast,
         {{"Z", 5}, {"z", 4}, {"~", 3}, {"é", 2}, {"中", 1}}},
    };
    using Items = ByPath<std::pair<std::string, int>, &std::pair<std::string, int>::first>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Items items(c.given, c.same);
        EXPECT_EQ(std::vector(items.begin(), items.end()), c.kept);
        for (const auto& [path, tag] : c.kept) {
            ASSERT_TRUE(items.contains(path));
            EXPECT_EQ(items.find(path)->second, tag);
        }
        EXPECT_EQ(items.find("absent"), items.end());
    }

    std::vector<anchor::Entry> rows;
    // Given in reverse, so the order checked below can come only from the sort in the constructor.
    for (auto it = PATH_ORDER.rbegin(); it != PATH_ORDER.rend(); ++it) rows.push_back(afile(*it));
    AnchorByPath anchor(rows);
    std::vector<std::string> order;
    for (const auto& row : anchor) order.emplace_back(row.path());
    EXPECT_EQ(order, PATH_ORDER);

    // Changes keep the order and one row per path.
    EXPECT_FALSE(anchor.insert_or_assign(afile("a", W2)));
    EXPECT_EQ(anchor.at("a").entry().weave_digest, W2);
    EXPECT_FALSE(anchor.emplace(afile("a", W1)));
    EXPECT_EQ(anchor.at("a").entry().weave_digest, W2);
    EXPECT_TRUE(anchor.insert_or_assign(afile("a/a")));
    EXPECT_EQ(anchor.erase("a/b/c"), 1u);
    EXPECT_EQ(anchor.erase("a/b/c"), 0u);
    // Here the incoming row wins over the one held, so "a" goes from W2 back to W1. The rows are
    // out of order on purpose: "0" has to end up first and "zz" between "z" and "~".
    anchor.merge({afile("zz"), afile("a", W1), afile("0")});
    EXPECT_EQ(anchor.at("a").entry().weave_digest, W1);
    order.clear();
    for (const auto& row : anchor) order.emplace_back(row.path());
    std::vector<std::string> want = {"0", "A", "Z", "a", "a b", "a.txt", "a/a", "a/b", "ab", "z", "zz", "~",
                                     "é", "é/x", "中", "中文"};
    EXPECT_EQ(order, want);
    EXPECT_THROW((void)anchor.at("absent"), std::out_of_range);
}

// The rows are written in reverse, so a store that gave them back in the order of insertion would
// fail.
TEST(ByPath, AnchorStoreGivesRowsInByteOrder) {
    TempDir dir;
    auto store = anchor::Anchor::open(dir / "anchor.db");
    ASSERT_TRUE(store) << store.error().debug();
    std::vector<anchor::Entry> rows;
    for (auto it = PATH_ORDER.rbegin(); it != PATH_ORDER.rend(); ++it) rows.push_back(afile(*it));
    ASSERT_TRUE(store->upsert_many(rows));
    auto stored = store->all();
    ASSERT_TRUE(stored) << stored.error().debug();
    std::vector<std::string> order;
    for (const auto& row : *stored) order.push_back(row.path);
    EXPECT_EQ(order, PATH_ORDER);  // as the store gives them: no sort needed
}

TEST(CloudEntries, ByteOrderDuplicatesAndTheirTexts) {
    Value entries = Value::array();
    for (auto it = PATH_ORDER.rbegin(); it != PATH_ORDER.rend(); ++it)
        entries.push_back(Value{{"path", *it}, {"kind", "file"}, {"weave_digest", W1}});
    entries.push_back(Value{{"path", "a"}, {"kind", "dir"}});
    Value listing = Value{{"entries", entries}};
    auto cloud = cloud_entries(listing);
    ASSERT_TRUE(cloud);
    std::vector<std::string> order;
    for (const auto& [path, _] : *cloud) order.emplace_back(path);
    EXPECT_EQ(order, PATH_ORDER);
    EXPECT_EQ(cloud->at("a"), (CloudEntry{"dir", std::nullopt}));  // the later entry
    EXPECT_EQ(cloud->at("é"), (CloudEntry{"file", W1}));
    // Those of a listing view its texts; those given by hand keep copies that outlive what they
    // were given from, in every copy of the whole.
    EXPECT_EQ(cloud->find("é")->first.data(), listing["entries"][3]["path"].get_ref<const std::string&>().data());
    CloudEntries copied;
    {
        // These strings and the first CloudEntries are destroyed at the end of the block, before
        // anything is checked. An entry that still viewed them would then read freed memory.
        std::string path = "given/by/hand/beyond/the/short/length";
        std::string kind = "file";
        std::string digest(64, '9');
        CloudEntries given = {{path, CloudEntry{kind, digest}}, {"b", cdir()}};
        given.insert_or_assign(std::string("a"), CloudEntry{std::string("dir"), std::nullopt});
        copied = given;
    }
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_EQ(copied.begin()->first, "a");
    EXPECT_EQ(copied.at("given/by/hand/beyond/the/short/length"), (CloudEntry{"file", std::string(64, '9')}));
    EXPECT_TRUE(copied.at("b").is_dir());
}

// Each entry must have a text path, as the conversion to a string has no fallback. The overloads
// serve the array of a listing and the vector of excluded entries.
std::vector<std::string> paths_of(const Value& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["path"]);
    return out;
}
std::vector<std::string> paths_of(const std::vector<Value>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["path"]);
    return out;
}

// The excluded entries come back in listing order, followed by the kept directories that contain
// one. So "p" is in both results: it stays in the listing and is also reported. "p/.git" is
// excluded itself and is not repeated as a parent, and "q" holds nothing excluded.
TEST(SeparateMobileEntries, ExcludedEntriesAndTheirParentDirectories) {
    auto listing = Value::parse(R"({"id":"r","entries":[
        {"path":"p","kind":"dir"},
        {"path":"p/.git","kind":"dir"},
        {"path":"p/.git/HEAD","kind":"file"},
        {"path":"p/x.lock","kind":"file"},
        {"path":"p/keep.txt","kind":"file"},
        {"path":"q","kind":"dir"}]})");
    auto rules = ignore::Rules::parse("**/.git/\n*.lock\n");
    auto excluded = separate_mobile_entries(listing, rules);
    ASSERT_TRUE(excluded) << excluded.error().debug();
    EXPECT_EQ(paths_of(*excluded), (std::vector<std::string>{"p/.git", "p/.git/HEAD", "p/x.lock", "p"}));
    EXPECT_EQ(paths_of(listing["entries"]), (std::vector<std::string>{"p", "p/keep.txt", "q"}));
}

// No rules are given, so the names alone decide. ".vesk" is private at the top but not inside "a",
// and a temporary name needs three parts after ".vesk-tmp-", so "1-2-3" is taken out and "1-2" is
// kept. With empty rules both functions have to agree.
TEST(SeparateMobileEntries, EnginePrivatePathsAreKeptOut) {
    const char* text = R"({"entries":[
        {"path":".vesk","kind":"dir"},
        {"path":".vesk/anchor.db","kind":"file"},
        {"path":"a","kind":"dir"},
        {"path":"a/.vesk-tmp-1f-2A-3","kind":"file"},
        {"path":"a/.vesk-tmp-1-2-3/inner","kind":"file"},
        {"path":"a/.vesk","kind":"dir"},
        {"path":".vesk-tmp-1-2","kind":"file"},
        {"path":".vesker","kind":"file"}]})";
    std::vector<std::string> out = {".vesk", ".vesk/anchor.db", "a/.vesk-tmp-1f-2A-3", "a/.vesk-tmp-1-2-3/inner", "a"};
    std::vector<std::string> kept = {"a", "a/.vesk", ".vesk-tmp-1-2", ".vesker"};

    auto listing = Value::parse(text);
    auto mobile = separate_mobile_entries(listing, ignore::Rules());
    ASSERT_TRUE(mobile);
    EXPECT_EQ(paths_of(*mobile), out);
    EXPECT_EQ(paths_of(listing["entries"]), kept);

    // Parsed afresh, because the call above took entries out of the listing in place.
    listing = Value::parse(text);
    auto plain = separate_private_entries(listing);
    ASSERT_TRUE(plain);
    EXPECT_EQ(paths_of(*plain), out);
    EXPECT_EQ(paths_of(listing["entries"]), kept);
}

TEST(SeparateMobileEntries, AWalkUnderTheSameRulesChangesNothing) {
    // Rules that decide a name one way as a file and the other as a directory, negations, an
    // excluded folder with entries below it, private and unsyncable paths.
    auto rules = ignore::Rules::parse("keep\n!keep/\nbuild/\n*.lock\n!important.lock\n**/.git/\n");
    const char* text = R"({"entries":[
        {"path":".vesk","kind":"dir"},
        {"path":"a","kind":"dir"},
        {"path":"a/.git","kind":"dir"},
        {"path":"a/.git/HEAD","kind":"file"},
        {"path":"a/b\\c","kind":"file"},
        {"path":"a/important.lock","kind":"file"},
        {"path":"a/x.lock","kind":"file"},
        {"path":"build","kind":"dir"},
        {"path":"build/out","kind":"file"},
        {"path":"keep","kind":"file"},
        {"path":"keep.txt","kind":"file"},
        {"path":"odd","kind":"Dir"},
        {"path":"z","kind":"dir"}]})";
    // What a walk of a folder with these names (some of another kind than listed) keeps: the
    // walk leaves out every path the rules exclude for its kind on disk.
    std::vector<WalkEntry> disk = {ldir("a"),     lfile("a/important.lock"), lfile("build"), ldir("keep"),
                                   lfile("keep.txt"), ldir("odd"),           lfile("z")};
    std::vector<WalkEntry> walked;
    // The kinds on disk matter here. "build" is a file on disk and passes "build/", but the
    // listing has a directory of that name, which is excluded. "keep" is the reverse: kept as a
    // directory, excluded as the listed file. A walked path therefore cannot vouch for a listed
    // entry of another kind.
    for (const auto& w : disk)
        if (!rules.excluded(w.path, w.is_dir)) walked.push_back(w);

    auto slow_listing = Value::parse(text);
    auto slow = separate_mobile_entries(slow_listing, rules);
    ASSERT_TRUE(slow) << slow.error().debug();
    auto fast_listing = Value::parse(text);
    auto fast = separate_mobile_entries(fast_listing, rules, walked);
    ASSERT_TRUE(fast) << fast.error().debug();
    EXPECT_EQ(*fast, *slow);
    EXPECT_EQ(fast_listing, slow_listing);
    EXPECT_EQ(paths_of(*fast), (std::vector<std::string>{".vesk", "a/.git", "a/.git/HEAD", "a/b\\c", "a/x.lock",
                                                         "build", "build/out", "keep", "a"}));
}

TEST(SeparateMobileEntries, MalformedListings) {
    auto missing = Value::parse(R"({"id":"r"})");
    auto e1 = separate_mobile_entries(missing, ignore::Rules());
    ASSERT_FALSE(e1);
    EXPECT_EQ(e1.error().message(), "current 响应缺少 entries 数组");
    EXPECT_EQ(e1.error().kind(), ErrorKind::InvalidInput);
    auto no_path = Value::parse(R"({"entries":[{"path":"a"},{"kind":"file"}]})");
    auto e2 = separate_mobile_entries(no_path, ignore::Rules());
    ASSERT_FALSE(e2);
    EXPECT_EQ(e2.error().message(), "current 条目缺少字符串字段 path");
}

// What a step gave: its error, or nothing.
template <class T>
std::string error_of(const Result<T>& r) {
    // Carries the message and the number of the kind, and is empty on success. Comparing two of
    // these texts checks at once that both steps succeeded or that both failed alike.
    return r ? std::string() : fmt::format("{} ({})", r.error().message(), static_cast<int>(r.error().kind()));
}

std::vector<CloudItem> items_of(const CloudEntries& cloud) { return {cloud.begin(), cloud.end()}; }

// A compact listing must behave as the plain value it was made from. Each case goes through both
// forms, and the results, the errors and what is left in the listing are compared, so no expected
// lists are written out.
TEST(SeparateMobileEntries, ACompactListingIsSeparatedAsItsValue) {
    struct Case {
        const char* name;
        const char* listing;
        const char* rules = "";
    };
    // The rows lean on what a compact form could lose: nested and unknown members, a size of 1.5,
    // a negative time, the largest 64-bit size, null members, escaped texts and repeated paths.
    // Some rows put a removable "a.lock" before a broken entry, to see whether a failure leaves a
    // half-changed listing.
    const Case CASES[] = {
        {"excluded entries and their parent directories", R"({"id":"r","entries":[
            {"path":"p","kind":"dir"},{"path":"p/.git","kind":"dir"},{"path":"p/.git/HEAD","kind":"file"},
            {"path":"p/x.lock","kind":"file","weave_digest":"1111111111111111111111111111111111111111111111111111111111111111"},
            {"path":"p/keep.txt","kind":"file","size":3,"mtime_ns":-4},{"path":"q","kind":"dir"}]})",
         "**/.git/\n*.lock\n"},
        {"nothing taken out", R"({"id":"r","snapshotAttempts":1,"entries":[{"path":"a","kind":"dir"},
            {"path":"a/b.txt","kind":"file","weave_digest":"beyond-eight-bytes"}]})"},
        {"private and unsyncable paths", R"({"entries":[{"path":".vesk","kind":"dir"},
            {"path":".vesk/anchor.db","kind":"file"},{"path":"a","kind":"dir"},{"path":"a/.vesk-tmp-1f-2A-3","kind":"file"},
            {"path":"a/.vesk","kind":"dir"},{"path":".vesker","kind":"file"}]})"},
        {"entries with other and nested members, kept and taken", R"({"entries":[
            {"path":"p","kind":"dir","extra":[1]},{"path":"p/x.lock","kind":"file","weave":{"chunks":[1,2]}},
            {"path":"p/y","kind":"file","size":1.5,"weave_digest":"d"},
            {"path":"q.lock","kind":"file","mtime_ns":-3,"size":18446744073709551615,"weave_digest":null}]})",
         "*.lock\n"},
        {"paths out of order and given twice", R"({"entries":[{"path":"z","kind":"dir"},{"path":"build","kind":"dir"},
            {"path":"build","kind":"file","weave_digest":"f"},{"path":"z/a.lock","kind":"file"},
            {"path":"z/a.lock","kind":"file","size":2},{"path":"z","kind":"dir","size":null},{"path":"a","kind":"Dir"},
            {"path":"a/b.lock","kind":7}]})",
         "build/\n*.lock\n"},
        {"escaped texts", R"({"entries":[{"path":"d\u00e9","kind":"dir"},{"path":"d\u00e9/\"q\".lock","kind":"file"},
            {"path":"d\u00e9/t\tab","kind":"file"},{"path":"d\u00e9/\u00fc","kind":"\u0066ile"}]})",
         "*.lock\n"},
        {"an entry no object", R"({"entries":[{"path":"a.lock","kind":"file"},7]})", "*.lock\n"},
        {"a path of another type", R"({"entries":[{"path":"a.lock","kind":"file"},{"path":["b"],"kind":"file"}]})",
         "*.lock\n"},
        {"a path of another plain type", R"({"entries":[{"path":"a.lock"},{"path":12,"kind":"file"}]})", "*.lock\n"},
        {"a path missing", R"({"entries":[{"path":"a"},{"kind":"file","weave_digest":"d"}]})"},
        {"a null path", R"({"entries":[{"path":null}]})"},
        {"entries missing", R"({"id":"r"})"},
        {"entries null", R"({"entries":null})"},
        {"entries no array", R"({"entries":{"path":"a"}})"},
        {"a listing no object", R"([{"path":"a"}])"},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Value original = Value::parse(c.listing);
        const auto rules = ignore::Rules::parse(c.rules);

        const auto cloud = cloud_entries(original);
        const auto held = listing::ServerListing::from_value(original);
        const auto compact_cloud = cloud_entries(held);
        ASSERT_EQ(error_of(compact_cloud), error_of(cloud));
        if (cloud) EXPECT_EQ(items_of(*compact_cloud), items_of(*cloud));

        using Separate = std::function<Result<std::vector<Value>>(Value&)>;
        using SeparateCompact = std::function<Result<std::vector<Value>>(listing::ServerListing&)>;
        const std::pair<Separate, SeparateCompact> STEPS[] = {
            {[&](Value& l) { return separate_mobile_entries(l, rules); },
             [&](listing::ServerListing& l) { return separate_mobile_entries(l, rules); }},
            {[](Value& l) { return separate_private_entries(l); },
             [](listing::ServerListing& l) { return separate_private_entries(l); }},
        };
        for (const auto& [separate, separate_compact] : STEPS) {
            // Separation changes its listing in place, so each step starts from fresh copies of
            // the original.
            Value value = original;
            auto compact = listing::ServerListing::from_value(original);
            const auto excluded = separate(value);
            const auto compact_excluded = separate_compact(compact);
            ASSERT_EQ(error_of(compact_excluded), error_of(excluded));
            if (!excluded) {
                // A failed separation must leave the compact listing whole: "a.lock" is still
                // there although it comes before the broken entry.
                EXPECT_EQ(compact.to_value(), original);
                continue;
            }
            EXPECT_EQ(*compact_excluded, *excluded);
            EXPECT_EQ(compact.to_value(), value);
            EXPECT_EQ(listing::ListingView(compact).in_path_order(), listing::ListingView(value).in_path_order());
            // The same separation again finds nothing more to take out.
            const auto again = separate_compact(compact);
            ASSERT_TRUE(again) << again.error().debug();
            EXPECT_EQ(*again, *separate(value));
            EXPECT_EQ(compact.to_value(), value);
        }

        // Read before the separation, the entries stand for the cloud entries of what is kept.
        for (auto paths : {ListedEntries::Paths::Held, ListedEntries::Paths::Viewed}) {
            Value value = original;
            auto compact = listing::ServerListing::from_value(original);
            auto separated = separate_and_view(value, ListedEntries::of(value, paths), rules, {});
            auto compact_separated = separate_and_view(compact, ListedEntries::of(compact, paths), rules, {});
            ASSERT_EQ(error_of(compact_separated), error_of(separated));
            if (!separated) continue;
            EXPECT_EQ(compact_separated->excluded, separated->excluded);
            EXPECT_EQ(items_of(compact_separated->cloud), items_of(separated->cloud));
            EXPECT_EQ(compact.to_value(), value);
            // Read anew from the separated listing, this is the reference for the cloud entries
            // that were derived from the reading made before the separation.
            const auto kept = cloud_entries(value);
            ASSERT_TRUE(kept);
            EXPECT_EQ(items_of(compact_separated->cloud), items_of(*kept));
        }
    }
}

// A conflict is a walked file where the cloud has a "dir", or a walked directory where the cloud
// has anything but a "dir". So the odd kind "Dir" conflicts with the directory "f" but not with
// the file "e".
TEST(TypeConflicts, CandidatesInWalkOrder) {
    std::vector<WalkEntry> walk = {ldir("a"), lfile("b"), lfile("c"), ldir("d"), lfile("e"), ldir("f")};
    CloudEntries cloud = {{"a", cfile()}, {"b", cdir()}, {"c", cfile()}, {"d", cdir()},
                          {"e", ckind("Dir", std::nullopt)}, {"f", ckind("Dir", std::nullopt)}};
    std::vector<std::string> got;
    for (const auto& e : type_conflict_candidates(walk, cloud)) got.push_back(e.path.str());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "f"}));
}

// ---- type conflicts on disk ----

class TypeConflictFolder : public ::testing::Test {
protected:
    // Opens a sync root on a real temporary folder. A fatal failure here keeps the test body from
    // running with a root that was not opened.
    void SetUp() override {
        SyncOptions options{{"local", dir.path().string()}};
        auto opened = SyncRoot::open(vesk::RoundSettings::parse(options));
        ASSERT_TRUE(opened) << opened.error().debug();
        root = std::move(*opened);
    }
    // Takes the entry from a real walk, so its time, size and identity are those on disk. The
    // functions under test compare them with the disk again, and values made up by hand would look
    // like a change.
    WalkEntry walked(const std::string& path) {
        auto entries = walk_folder(dir.path(), ignore::Rules(), root.names());
        EXPECT_TRUE(entries);
        for (const auto& e : *entries)
            if (e.path == path) return e;
        ADD_FAILURE() << "not walked: " << path;
        return {};
    }
    // Sorted, because a directory iterator gives no fixed order and the tests index into the
    // result. It lists the top level only.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Members are destroyed in reverse order, so the root goes before the folder it was opened on.
    // Keep this order.
    TempDir dir;
    SyncRoot root;
};

TEST_F(TypeConflictFolder, ChangedFileIsMovedAsideWithANotice) {
    dir.write("a", "edited");
    dir.write("keep", "k");
    std::vector<WalkEntry> walk = {walked("a"), walked("keep")};
    CloudEntries cloud = {{"a", cdir()}, {"a/x", cfile()}, {"keep", cfile()}};
    ::testing::internal::CaptureStdout();
    auto moved = preserve_type_conflicts(root, ignore::Rules(), walk, cloud, "本机", {});
    // Ends the capture before the first fatal assertion, which would otherwise leave the test with
    // standard output still redirected.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved) << moved.error().debug();
    EXPECT_EQ(*moved, 1u);
    auto listed = names();
    // The copy's name begins with "a" and so sorts before "keep". The content must be the edited
    // one, and "keep", a file on both sides, must not be touched.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1], "keep");
    EXPECT_NE(listed[0].find(" (eddy "), std::string::npos) << listed[0];
    EXPECT_EQ(TempDir::read(dir / listed[0]), "edited");
    EXPECT_EQ(out, "已保留本地异类同名条目：a -> " + listed[0] + "\n");
}

TEST_F(TypeConflictFolder, UnchangedReplacementStays) {
    dir.write("a", "same");
    std::vector<WalkEntry> walk = {walked("a")};
    CloudEntries cloud = {{"a", cdir()}};
    // The only difference from the changed file above is "a" in the unchanged set. An unchanged
    // file has nothing to preserve, so no copy is made and the count is 0.
    auto moved = preserve_type_conflicts(root, ignore::Rules(), walk, cloud, "本机", {"a"});
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
}

TEST_F(TypeConflictFolder, ItemChangedSinceTheWalkIsNotMoved) {
    dir.write("a", "one");
    std::vector<WalkEntry> walk = {walked("a")};
    // Written after the walk, with 11 bytes in place of 3, so the change shows in the size even if
    // the clock did not move between the writes. The item must not be moved on the strength of an
    // outdated walk, and the error must be recognisable as a local change.
    dir.write("a", "longer body");
    CloudEntries cloud = {{"a", cdir()}};
    auto moved = preserve_type_conflicts(root, ignore::Rules(), walk, cloud, "本机", {});
    ASSERT_FALSE(moved);
    EXPECT_TRUE(is_local_file_changed(moved.error()));
    EXPECT_NE(moved.error().message().find("：a"), std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
}

TEST_F(TypeConflictFolder, DirectoryMoveMustKeepTheIgnoreRulesApart) {
    std::filesystem::create_directories(dir / "d/sub");
    dir.write("d/sub/f.txt", "x");
    auto item = walked("d");
    // The copy's name does not change what "*.txt" excludes inside: allowed.
    auto txt = ignore::Rules::parse("*.txt\n");
    // Only a proposed name is checked, nothing is moved. The question is whether each path inside
    // is excluded alike under both names: "sub/f.txt" matches "*.txt" in either place, so nothing
    // would start or stop being synced.
    EXPECT_TRUE(check_conflict_filters(root, item, dir / "d (eddy x)", txt));
    // A rule anchored at "d" would stop excluding the moved contents: refused.
    auto anchored = ignore::Rules::parse("/d/sub/f.txt\n");
    auto refused = check_conflict_filters(root, item, dir / "d (eddy x)", anchored);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "同名冲突涉及排除规则，请为本地条目选择其他名称：d");
    EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
    // A rule that would exclude the copy's own name: refused as well.
    auto copy_rule = ignore::Rules::parse("*(eddy*\n");
    EXPECT_FALSE(check_conflict_filters(root, item, dir / "d (eddy x)", copy_rule));
}

TEST_F(TypeConflictFolder, RoundClassificationProbesTheDisk) {
    std::filesystem::create_directories(dir / "gone-is-not");
    std::vector<WalkEntry> walk = {walked("gone-is-not")};
    // The row for the existing folder takes its identity and time from the walk, since the
    // defaults KEY_A and 20 would not match a real folder. "gone" has no folder on disk, so the
    // defaults do.
    AnchorByPath anchor = {{"gone", adir("gone")}, {"gone-is-not", adir("gone-is-not", "dir", walk[0].directory_key,
                                                                           "r1", walk[0].mtime_ns)}};
    CloudEntries cloud = {{"gone", cdir()}};
    // The listing has no entries although the cloud has "gone": the round takes its cloud entries
    // from the argument and reads the flags and the revision from the listing.
    auto listing = Value::parse(R"({"id":"r1","snapshotAttempts":1,"emptyDirectoryDeletes":1,"entries":[]})");
    auto out = classify_round(root, walk, anchor, cloud, listing, {}, ignore::Rules());
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->empty_directory_deletions, (std::vector<std::string>{"gone"}));
    ASSERT_EQ(out->directories_following_cloud.size(), 1u);
    EXPECT_EQ(out->directories_following_cloud[0].entry.path, "gone-is-not");
    EXPECT_TRUE(out->directories_following_cloud[0].confirmed);
}

// What a classification decided, as one text.
std::string decided(const Result<Classification>& c) {
    if (!c) return "error: " + c.error().message();
    std::string out;
    auto list = [&out](const char* what, const auto& paths) {
        out += what;
        for (const auto& p : paths) out += " " + std::string(p);
        out += "\n";
    };
    list("outgoing", c->outgoing);
    list("recreated", c->recreated_directories);
    list("following", c->files_following_cloud);
    list("empty deletions", c->empty_directory_deletions);
    for (const auto& d : c->directories_following_cloud)
        out += fmt::format("directory following {} {}\n", d.entry.path.str(), d.confirmed);
    out += fmt::format("deletions {} new {} {}\n", c->local_deletions, c->new_local_file, c->new_local_directory);
    return out;
}

TEST_F(TypeConflictFolder, ACompactListingClassifiesAsItsValue) {
    std::filesystem::create_directories(dir / "gone-is-not");
    dir.write("local.txt", "x");
    const std::vector<WalkEntry> walk = {walked("gone-is-not"), walked("local.txt")};
    const AnchorByPath anchor = {
        {"gone", adir("gone")},
        {"gone-is-not", adir("gone-is-not", "dir", walk[0].directory_key, "r1", walk[0].mtime_ns)},
        {"kept.lock", afile("kept.lock")}};
    const auto rules = ignore::Rules::parse("*.lock\n");
    const char* const LISTINGS[] = {
        R"({"id":"r1","snapshotAttempts":1,"emptyDirectoryDeletes":1,"entries":[{"path":"gone","kind":"dir"}]})",
        R"({"id":"r1","entries":[{"path":"gone","kind":"dir"}]})",
        R"({"id":"r1","entries":[]})",
        R"({"id":"r1","snapshotAttempts":1,"emptyDirectoryDeletes":1,"entries":[{"path":"gone","kind":"dir"},
            {"path":"gone/x.lock","kind":"file","weave":{"chunks":[]}},{"path":"kept.lock","kind":"file"}]})",
        R"({"id":"r1","directoryTreeDeletes":1,"entries":[{"path":"new.txt","kind":"file","weave_digest":"d"},
            {"path":"local.txt","kind":"dir","size":1.5}]})",
        R"({"id":"r1","entries":[{"path":"a.lock"},{"kind":"file"}]})",
    };
    for (const char* text : LISTINGS) {
        SCOPED_TRACE(text);
        auto round = [&](auto& listing) -> Result<Classification> {
            VESK_ASSIGN(auto separated,
                        separate_and_view(listing, ListedEntries::of(listing, ListedEntries::Paths::Held), rules, walk));
            // classify_round has no parameter for the excluded entries, so they are put on the
            // root before the call. Leaving this out would classify with those of the previous
            // listing.
            root.excluded_entries = std::move(separated.excluded);
            return classify_round(root, walk, anchor, separated.cloud, listing, {}, rules);
        };
        Value value = Value::parse(text);
        // Must come before the first round, which takes entries out of value in place. Made
        // afterwards, the compact listing would start from a listing already separated.
        auto compact = listing::ServerListing::from_value(value);
        const std::string want = decided(round(value));
        EXPECT_EQ(decided(round(compact)), want);
        EXPECT_EQ(compact.to_value(), value);
    }
}

TEST_F(TypeConflictFolder, DirectoryFollowingTheCloudMustJoinUnderTheFolder) {
    // The walk saw a directory "d"; a link stands there now. With tree deletes no probe looks at
    // the disk, and still the path must join under the folder before the directory may follow.
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "d");
    // Written by hand as the earlier state of the disk. It agrees with the anchor row in identity
    // and time, so by the rules alone "d" would be free to follow the cloud, and the refusal has
    // to come from joining the path.
    std::vector<WalkEntry> walk = {ldir("d")};
    AnchorByPath anchor = {{"d", adir("d")}};
    auto listing = Value::parse(R"({"id":"r1","directoryTreeDeletes":1,"entries":[]})");
    auto out = classify_round(root, walk, anchor, {}, listing, {}, ignore::Rules());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "同步路径包含链接或重解析点：d");
}

}  // namespace
}  // namespace vesk::commands
