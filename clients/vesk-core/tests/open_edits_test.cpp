// The held-edits journal on a real folder: protect, remove, replace, finish, recovery and release.
// The one rule that matters throughout: no edit is ever lost.
#include "commands/open_edits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity.h"
#include "drift.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using commands::LocalFileVersion;
using commands::ObservedFile;
using open_edits::Guard;
using open_edits::Store;
using testing::TempDir;

class HeldEdits : public ::testing::Test {
protected:
    void SetUp() override {
        folder = tmp / "folder";
        state = folder / ".vesk";
        fs::create_directories(state);
        auto opened = commands::SyncRoot::open({{"local", folder.string()}});
        ASSERT_TRUE(opened);
        root = *opened;
        auto made = Store::create(state, root, "https://s", "u", "c");
        ASSERT_TRUE(made) << made.error().debug();
        store = *made;
    }
    ObservedFile observe(const fs::path& p) {
        auto v = LocalFileVersion::from_path(p);
        EXPECT_TRUE(v);
        auto o = commands::observe_file(p, "x", v->modified_ns, v->size);
        EXPECT_TRUE(o) << (o ? "" : o.error().debug());
        return *o;
    }
    Guard protect(const fs::path& p, const ObservedFile& seen, std::optional<int> staged = std::nullopt,
                  bool keep = false) {
        auto g = store.protect(root, p, commands::relative_path(folder, p), seen, staged, keep);
        EXPECT_TRUE(g) << (g ? "" : g.error().debug());
        return std::move(*g);
    }
    // Names in a directory other than the state directory.
    std::vector<std::string> names(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != ".vesk") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    bool pending() const {
        auto p = store.has_pending();
        EXPECT_TRUE(p);
        return *p;
    }

    TempDir tmp;
    fs::path folder, state;
    commands::SyncRoot root;
    Store store;
};

TEST_F(HeldEdits, StoreLocation) {
    const std::string held = store.held_dir().filename().string();
    ASSERT_TRUE(held.starts_with("held-edits-v1-"));
    EXPECT_EQ(held.size(), 14u + 64u);
    EXPECT_EQ(store.held_dir().parent_path(), state);
    EXPECT_EQ(store.detached_marker().filename().string(), "detached-open-edits-v1-" + held.substr(14));
    auto same = Store::create(state, root, "https://s", "u", "c");
    auto other = Store::create(state, root, "https://s", "u", "other");
    ASSERT_TRUE(same && other);
    EXPECT_EQ(same->held_dir(), store.held_dir());
    EXPECT_NE(other->held_dir(), store.held_dir());
    EXPECT_FALSE(fs::exists(store.held_dir()));  // locating creates nothing
    EXPECT_FALSE(pending());
}

TEST_F(HeldEdits, UnchangedRemovedFileIsDropped) {
    auto file = tmp.write("folder/a.txt", "agreed");
    auto seen = observe(file);
    auto guard = protect(file, seen);
    // The journal record names the file and its observed version.
    auto intent = open_edits::Intent::parse(TempDir::read(guard.entry() / "intent"));
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->relative, "a.txt");
    EXPECT_EQ(intent->whole, drift::digest("agreed"));
    EXPECT_EQ(intent->expected_id, open_edits::file_identity(seen.version));
    EXPECT_FALSE(intent->staged_id);
    struct stat st{};
    ASSERT_EQ(::stat(store.held_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    ASSERT_TRUE(guard.remove(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(pending());
    auto kept = std::move(guard).finish(root, "本机", nullptr);
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(names(folder).empty());
    EXPECT_TRUE(fs::is_empty(store.held_dir()));
    EXPECT_FALSE(pending());
}

TEST_F(HeldEdits, AnEditAfterTheObservationSurvivesAsAConflictCopy) {
    fs::create_directories(folder / "docs");
    auto file = tmp.write("folder/docs/a.txt", "agreed");
    auto seen = observe(file);
    // An editor keeps the file open and saves after the round moved it into the journal.
    int editor = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(editor, 0);
    auto guard = protect(file, seen);
    ASSERT_TRUE(guard.remove(file));
    ASSERT_EQ(::pwrite(editor, "EDITED", 6, 0), 6);
    ::close(editor);

    ::testing::internal::CaptureStderr();
    auto kept = std::move(guard).finish(root, "phone", nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_TRUE(*kept);
    auto left = names(folder / "docs");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].find(" (eddy phone "), std::string::npos) << left[0];
    EXPECT_EQ(TempDir::read(folder / "docs" / left[0]), "EDITED");
    EXPECT_EQ(err, "已保留仍在编辑或已修改的文件：" + (folder / "docs" / left[0]).string() + "\n");
    EXPECT_FALSE(pending());
}

TEST_F(HeldEdits, ProtectRefusesAFileThatMovedOn) {
    auto file = tmp.write("folder/a.txt", "one");
    auto seen = observe(file);
    fs::remove(file);
    tmp.write("folder/a.txt", "two");  // a new file under the same name
    auto g = store.protect(root, file, "a.txt", seen, std::nullopt, false);
    ASSERT_FALSE(g);
    EXPECT_TRUE(commands::is_local_file_changed(g.error()));
    EXPECT_EQ(TempDir::read(file), "two");
    EXPECT_FALSE(pending());

    // Outside the folder: refused before anything is made.
    auto outside = tmp.write("elsewhere.txt", "x");
    auto far = store.protect(root, outside, "elsewhere.txt", observe(outside), std::nullopt, false);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().message(), "恢复记录不属于当前同步文件夹");

    // A cancelled round journals nothing.
    root.cancel = std::make_shared<std::atomic<bool>>(true);
    auto now = observe(file);
    auto cancelled = store.protect(root, file, "a.txt", now, std::nullopt, false);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Interrupted);
}

TEST_F(HeldEdits, KeepOriginalAlwaysKeepsACopy) {
    auto file = tmp.write("folder/k.txt", "same");
    auto guard = protect(file, observe(file), std::nullopt, true);
    ASSERT_TRUE(guard.remove(file));
    ::testing::internal::CaptureStderr();
    auto kept = std::move(guard).finish(root, "本机", nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(*kept);
    ASSERT_EQ(names(folder).size(), 1u);
}

TEST_F(HeldEdits, ReplaceExchangesAtomically) {
    auto file = tmp.write("folder/r.txt", "old body");
    auto staged = tmp.write("folder/.vesk/staged", "new body");
    auto seen = observe(file);
    int staged_fd = ::open(staged.c_str(), O_RDONLY);
    ASSERT_GE(staged_fd, 0);
    auto guard = protect(file, seen, staged_fd);
    ::close(staged_fd);
    EXPECT_TRUE(guard.intent().staged_id);

    int editor = ::open(file.c_str(), O_WRONLY);  // still holding the previous file
    ASSERT_GE(editor, 0);
    ASSERT_TRUE(guard.replace(staged, file));
    EXPECT_EQ(TempDir::read(file), "new body");
    EXPECT_FALSE(fs::exists(staged));
    ASSERT_EQ(::pwrite(editor, "OLD", 3, 0), 3);
    ::close(editor);

    ::testing::internal::CaptureStderr();
    auto kept = std::move(guard).finish(root, "本机", nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kept) << kept.error().debug();
    EXPECT_TRUE(*kept);
    auto left = names(folder);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(TempDir::read(file), "new body");
    for (const auto& n : left) {
        if (n != "r.txt") {
            EXPECT_EQ(TempDir::read(folder / n), "OLD body");
        }
    }
}

TEST_F(HeldEdits, LeftOverEntriesAreFinishedByTheNextRecovery) {
    // An interrupted replacement: the staged body reached the journal, the exchange never ran.
    auto file = tmp.write("folder/s.txt", "previous");
    auto staged = tmp.write("folder/.vesk/staged", "incoming");
    int staged_fd = ::open(staged.c_str(), O_RDONLY);
    {
        auto guard = protect(file, observe(file), staged_fd);
        ::close(staged_fd);
        fs::rename(staged, guard.entry() / "body");
    }  // the process "dies": the guard is dropped unfinished
    // A removal whose finish never ran, of an unchanged file.
    auto gone = tmp.write("folder/t.txt", "unchanged");
    {
        auto guard = protect(gone, observe(gone));
        ASSERT_TRUE(guard.remove(gone));
    }
    // And a completed entry whose clean-up was cut short.
    fs::create_directories(store.held_dir() / ".done-held-abcdef");
    { std::ofstream(store.held_dir() / ".done-held-abcdef" / "intent") << "{}"; }

    EXPECT_TRUE(pending());
    auto outstanding = open_edits::outstanding(state);
    ASSERT_TRUE(outstanding);
    EXPECT_TRUE(*outstanding);

    auto copies = store.recover(root, "本机", nullptr);
    ASSERT_TRUE(copies) << copies.error().debug();
    EXPECT_EQ(*copies, 0u);
    EXPECT_EQ(TempDir::read(file), "previous");  // the live file was never touched
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(names(folder), std::vector<std::string>{"s.txt"});
    EXPECT_TRUE(fs::is_empty(store.held_dir()));
    EXPECT_FALSE(pending());
}

TEST_F(HeldEdits, RecoverySkipsAnEntryHeldElsewhere) {
    auto file = tmp.write("folder/busy.txt", "x");
    auto holder = protect(file, observe(file));
    ASSERT_TRUE(holder.remove(file));
    auto copies = store.recover(root, "本机", nullptr);
    ASSERT_TRUE(copies);
    EXPECT_EQ(*copies, 0u);
    EXPECT_TRUE(pending());  // still there, for its holder
    ASSERT_TRUE(std::move(holder).finish(root, "本机", nullptr));
    EXPECT_FALSE(pending());
}

TEST_F(HeldEdits, ConflictCopyLandsInTheNearestSurvivingDirectory) {
    fs::create_directories(folder / "a" / "b");
    auto file = tmp.write("folder/a/b/c.txt", "body");
    auto guard = protect(file, observe(file), std::nullopt, true);
    ASSERT_TRUE(guard.remove(file));
    fs::remove_all(folder / "a" / "b");
    ::testing::internal::CaptureStderr();
    auto kept = std::move(guard).finish(root, "本机", nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kept) << kept.error().debug();
    auto left = names(folder / "a");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("c (eddy ")) << left[0];
}

TEST_F(HeldEdits, ReleaseKeepsEveryPreviousFileAndStopsNewEntries) {
    auto file = tmp.write("folder/held.txt", "unchanged");
    {
        auto guard = protect(file, observe(file));
        ASSERT_TRUE(guard.remove(file));
    }
    ::testing::internal::CaptureStderr();
    auto released = store.detach(root, "本机");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(released) << released.error().debug();
    EXPECT_EQ(*released, 1u);
    EXPECT_TRUE(fs::exists(store.detached_marker()));
    ASSERT_EQ(names(folder).size(), 1u);

    auto again = store.detach(root, "本机");  // harmless
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);

    auto other = tmp.write("folder/new.txt", "n");
    auto refused = store.protect(root, other, "new.txt", observe(other), std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "这个同步文件夹的绑定已退出");
    EXPECT_TRUE(fs::is_empty(store.held_dir()));
}

TEST_F(HeldEdits, StoreDirectoryMustBePrivate) {
    fs::create_directories(store.held_dir());
    fs::permissions(store.held_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    auto file = tmp.write("folder/p.txt", "x");
    auto g = store.protect(root, file, "p.txt", observe(file), std::nullopt, false);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "本机编辑恢复目录需要账号专用权限");
    EXPECT_EQ(g.error().kind(), ErrorKind::PermissionDenied);
    auto r = store.recover(root, "本机", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "本机编辑恢复目录需要账号专用权限");
    EXPECT_TRUE(fs::exists(file));

    fs::remove(store.held_dir());
    fs::create_directory_symlink(tmp.path(), store.held_dir());
    auto link = store.protect(root, file, "p.txt", observe(file), std::nullopt, false);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "待保护文件的存储位置已更换");
}

TEST(Outstanding, CountsOnlyHeldEntries) {
    TempDir tmp;
    auto missing = open_edits::outstanding(tmp / "absent");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    fs::create_directories(tmp / "held-edits-v1-x" / ".done-held-abcdef");
    EXPECT_FALSE(open_edits::outstanding(tmp.path()).value_or(true));
    fs::create_directories(tmp / "held-edit-external-dir");  // a directory is no marker
    EXPECT_FALSE(open_edits::outstanding(tmp.path()).value_or(true));
    tmp.write("held-edit-external-abc", "\"/x\"");
    EXPECT_TRUE(open_edits::outstanding(tmp.path()).value_or(false));
}

}  // namespace
}  // namespace vesk
