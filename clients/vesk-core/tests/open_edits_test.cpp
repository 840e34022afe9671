// The held-edits store on real folders (ext4 and tmpfs): protect, remove, replace, the busy probe,
// the finishing rules, recovery, release, and crashes at every durable step. The one rule that
// matters throughout: no edit is ever lost.
#include "commands/open_edits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity.h"
#include "commands/catalog.h"
#include "commands/walk.h"
#include "drift.h"
#include "platform/platform.h"
#include "settle.h"
#include "support/editor_process.h"
#include "support/listing_forms.h"
#include "support/temp_dir.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using commands::LocalFileVersion;
using commands::ObservedFile;
using open_edits::Guard;
using open_edits::Store;
using testing::Editor;
using testing::TempDir;

// Gives a test a temporary directory with a synced folder, a state directory, an open SyncRoot and
// a Store located for fixed identity strings. SetUp asks the virtual state_location() for the
// state directory, so a derived fixture can move it to another volume without repeating the setup.
// The members are public because the setup functions of the finishing-rule cases receive the
// fixture by reference and work on it from outside the class.
class HeldEdits : public ::testing::Test {
public:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. Without leases the probe falls
        // back to scanning processes and answers "busy" where it cannot look into one of them, so
        // an unchanged body would wait in the journal instead of being dropped as these tests
        // expect.
        if (!testing::leases_enabled()) GTEST_SKIP() << "the busy probe's tests need file leases (fs.leases-enable)";
        folder = tmp / "folder";
        fs::create_directories(folder);
        // The derived object is complete by the time SetUp runs, so this virtual call reaches an
        // override and that override may use its own members. The same call from a constructor
        // would not.
        state = state_location();
        fs::create_directories(state);
        auto opened = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}}));
        ASSERT_TRUE(opened);
        root = *opened;
        // Creating the store only works out where it lies. The held directory does not exist yet,
        // so a test that needs it before the first protect() has to create it itself.
        auto made = Store::create(state, root, "https://s", "u", "c");
        ASSERT_TRUE(made) << made.error().debug();
        store = *made;
    }
    // Where the state directory lies: inside the folder, on the folder's volume.
    virtual fs::path state_location() const { return folder / ".vesk"; }
    // Takes the current version of the file and observes it against that same stamp, so the result
    // describes the file as it stands now. Whatever the test does to the file afterwards counts as
    // a change against this observation. The checks are EXPECT because ASSERT would need a
    // function that returns void.
    ObservedFile observe(const fs::path& p) {
        auto v = LocalFileVersion::from_path(p);
        EXPECT_TRUE(v);
        auto o = commands::observe_file(p, "x", v->modified_ns, v->size);
        EXPECT_TRUE(o) << (o ? "" : o.error().debug());
        return *o;
    }
    // For calls that must succeed; tests of a refusal call store.protect() directly. The relative
    // path is computed from the folder, so the file has to lie inside it. A staged descriptor
    // announces a replacement, and keep asks for a conflict copy even when the body is unchanged.
    Guard protect(const fs::path& p, const ObservedFile& seen, std::optional<int> staged = std::nullopt,
                  bool keep = false) {
        auto g = store.protect(root, p, commands::relative_path(folder, p), seen, staged, keep);
        EXPECT_TRUE(g) << (g ? "" : g.error().debug());
        // The guard is moved out of the result, so the caller's object now holds the entry. When
        // that object goes out of scope without finish(), the entry stays on disk and a later
        // recovery can take it.
        return std::move(*g);
    }
    // Names in a directory other than the state directory.
    std::vector<std::string> names(const fs::path& dir) const {
        // The state directory normally lies inside the folder and would otherwise show up in each
        // listing. The result is sorted because directory order is unspecified, and it covers one
        // level only, subdirectories included.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != ".vesk") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Asks the store itself, which also counts a completed entry whose clean-up was cut short.
    // open_edits::outstanding() looks from the state directory and does not count such an entry
    // there, so the two answers can differ.
    bool pending() const {
        auto p = store.has_pending();
        EXPECT_TRUE(p);
        return *p;
    }

    // Declared first and therefore destroyed last: the root and the store, whose paths lie below
    // it, go before it does.
    TempDir tmp;
    fs::path folder, state;
    commands::SyncRoot root;
    Store store;
};

TEST_F(HeldEdits, StoreLocation) {
    const std::string held = store.held_dir().filename().string();
    ASSERT_TRUE(held.starts_with("held-edits-v1-"));
    // The folder has a directory key, so its canonical path is never part of the identity.
    auto meta = platform::stat(folder);
    ASSERT_TRUE(meta);
    // The digest runs over the dumped JSON text, so the order of the elements and the closing null
    // are part of the directory's name. Leaving out the null would give another digest, and
    // entries already held under the old name would not be found there.
    json::Value identity = json::Value::array({"https://s", "u", "c", *commands::disk_directory_key(*meta), nullptr});
    EXPECT_EQ(held, "held-edits-v1-" + drift::digest(json::dump(identity)));
    // The prefix "held-edits-v1-" has 14 characters and the digest 64 hex digits, 78 in all. The
    // substr(14) below cuts off that prefix, which shows that the detached marker carries the same
    // digest as the store it belongs to.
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

// The plain course of a removal: protect() writes the record, remove() moves the file into the
// entry, and finish() finds the body idle and equal to the observation and deletes it. Later tests
// change one of these conditions at a time.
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
    // No staged descriptor was given, so the record names no incoming file. Recovery needs that
    // difference to tell a user's previous body from a replacement that never went live.
    EXPECT_FALSE(intent->staged_id);
    struct stat st{};
    ASSERT_EQ(::stat(store.held_dir().c_str(), &st), 0);
    // The mask 077 picks the group and other bits. Mode 0700 leaves 0 and passes, while 0755 would
    // leave 055.
    EXPECT_EQ(st.st_mode & 077, 0u);

    ASSERT_TRUE(guard.remove(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(pending());
    // finish() consumes the guard and answers whether a conflict copy was made. False covers both
    // a dropped body and one left waiting, so the tests also look at the store to tell the two
    // apart.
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
    // The descriptor follows the file and not its name, so this write lands in the journal's body.
    // "EDITED" is as long as "agreed", six bytes, so the size alone cannot give the edit away.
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
    // Comparing the whole captured text checks two things: the message names the full path of the
    // copy, and nothing else was written to stderr.
    EXPECT_EQ(err, "已保留仍在编辑或已修改的文件：" + (folder / "docs" / left[0]).string() + "\n");
    EXPECT_FALSE(pending());
}

TEST_F(HeldEdits, ProtectRefusesAFileThatMovedOn) {
    auto file = tmp.write("folder/a.txt", "one");
    auto seen = observe(file);
    fs::remove(file);
    // The new content has the same length as the old, and the name exists again, so neither the
    // path nor the size shows the swap. The refusal has to come from the version recorded in the
    // observation.
    tmp.write("folder/a.txt", "two");  // a new file under the same name
    auto g = store.protect(root, file, "a.txt", seen, std::nullopt, false);
    ASSERT_FALSE(g);
    EXPECT_TRUE(commands::is_local_file_changed(g.error()));
    EXPECT_EQ(TempDir::read(file), "two");
    EXPECT_FALSE(pending());

    // Outside the folder: refused before anything is made.
    auto outside = tmp.write("elsewhere.txt", "x");
    // The relative name would fit a file in the folder, but the path itself lies beside the
    // folder. The path has to be judged too, or a record would point at a file the round does not
    // own.
    auto far = store.protect(root, outside, "elsewhere.txt", observe(outside), std::nullopt, false);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().message(), "恢复记录不属于当前同步文件夹");

    // A cancelled round journals nothing.
    root.cancel = std::make_shared<std::atomic<bool>>(true);
    // observe() receives no root and is not stopped by the flag, so the Interrupted error below
    // comes from protect(), which gets the root with its cancel flag set.
    auto now = observe(file);
    auto cancelled = store.protect(root, file, "a.txt", now, std::nullopt, false);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Interrupted);
}

TEST_F(HeldEdits, KeepOriginalAlwaysKeepsACopy) {
    auto file = tmp.write("folder/k.txt", "same");
    // The body stays unchanged and idle, which would normally get it dropped. The last argument
    // overrides that, so the one name left in the folder is the conflict copy.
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
    // protect() reads the identity of the incoming file through this descriptor and stores it as
    // staged_id. It is needed for that call only and is closed straight afterwards.
    int staged_fd = ::open(staged.c_str(), O_RDONLY);
    ASSERT_GE(staged_fd, 0);
    auto guard = protect(file, seen, staged_fd);
    ::close(staged_fd);
    EXPECT_TRUE(guard.intent().staged_id);

    int editor = ::open(file.c_str(), O_WRONLY);  // still holding the previous file
    ASSERT_GE(editor, 0);
    // After the exchange the live name leads to the staged file, and the previous file sits in the
    // entry as its body. The live name is never absent in between, as it would be with a removal
    // followed by a rename.
    ASSERT_TRUE(guard.replace(staged, file));
    EXPECT_EQ(TempDir::read(file), "new body");
    EXPECT_FALSE(fs::exists(staged));
    // The editor still writes to the previous file: three bytes over "old body" give "OLD body".
    // The new live file must not see this write, and the edit must come back as a conflict copy.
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
        // Puts the disk in the state between the two steps of a replacement. The body now matches
        // the record's staged_id, so recovery can see that it is the incoming file and not the
        // user's, and may drop it while s.txt stays live.
        fs::rename(staged, guard.entry() / "body");
    }  // the process "dies": the guard is dropped unfinished
    // A removal whose finish never ran, of an unchanged file.
    auto gone = tmp.write("folder/t.txt", "unchanged");
    {
        auto guard = protect(gone, observe(gone));
        // The guard ends here without finish(), so the only body of t.txt is the one in the
        // journal. Recovery has to compare it with the record before it may delete it.
        ASSERT_TRUE(guard.remove(gone));
    }
    // And a completed entry whose clean-up was cut short.
    fs::create_directories(store.held_dir() / ".done-held-abcdef");
    { std::ofstream(store.held_dir() / ".done-held-abcdef" / "intent") << "{}"; }

    EXPECT_TRUE(pending());
    // Needs nothing but the state directory, neither a root nor a store, so it can be asked
    // without opening the synced folder.
    auto outstanding = open_edits::outstanding(state);
    ASSERT_TRUE(outstanding);
    EXPECT_TRUE(*outstanding);

    auto copies = store.recover(root, "本机", nullptr);
    ASSERT_TRUE(copies) << copies.error().debug();
    // The count is of conflict copies, not of entries dealt with: three entries are cleared here
    // and none of them leaves a copy.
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
    // An entry whose guard is still alive is passed over without waiting and without an error. If
    // recovery took it, two owners would decide over the same body.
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
    // The directory the file came from is gone when the copy is due. The copy goes to "a", the
    // closest parent that still exists, and not to the folder's root; the missing "b" is not made
    // again.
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
    // The body is unchanged and idle, and recover() would have dropped it. Detaching keeps it as a
    // conflict copy instead, and the result counts the files kept that way.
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
    // The marker left by detach() is what refuses this call. Without that refusal a late round
    // could put a file into a store that has already been released.
    auto refused = store.protect(root, other, "new.txt", observe(other), std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "这个同步文件夹的绑定已退出");
    EXPECT_TRUE(fs::is_empty(store.held_dir()));
}

TEST_F(HeldEdits, StoreDirectoryMustBePrivate) {
    fs::create_directories(store.held_dir());
    // Sets mode 0755, whose group and other bits are 055. Both protect() and recover() must refuse
    // such a directory and must not quietly tighten the mode and go on.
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

    // This works only on an empty directory, so it also shows that the refused calls left no entry
    // behind. A link to a real directory then takes its place, and that is refused with another
    // message than wrong permissions.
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
    // The fallback in value_or() is the answer the check does not expect, so an error from
    // outstanding() fails the test instead of passing for the right result.
    EXPECT_FALSE(open_edits::outstanding(tmp.path()).value_or(true));
    fs::create_directories(tmp / "held-edit-external-dir");  // a directory is no marker
    EXPECT_FALSE(open_edits::outstanding(tmp.path()).value_or(true));
    tmp.write("held-edit-external-abc", "\"/x\"");
    EXPECT_TRUE(open_edits::outstanding(tmp.path()).value_or(false));
}


// ---- helpers for the tests below ----

// Whether every process's descriptors and mappings can be read here.
bool all_processes_inspectable() {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string pid = e.path().filename().string();
        // Only names made of digits are processes; entries such as /proc/sys are passed over.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::error_code ec;
        fs::directory_iterator fds(e.path() / "fd", ec);
        // A process may end between the listing and this look, and one that is gone holds no file.
        // Only other errors, such as a denied permission, mean that a holder could be hidden from
        // the scan.
        if (ec && ec != std::errc::no_such_file_or_directory) return false;
        int maps = ::open((e.path() / "maps").c_str(), O_RDONLY);
        if (maps < 0 && errno != ENOENT && errno != ESRCH) return false;
        if (maps >= 0) ::close(maps);
    }
    return true;
}

// Tries to take the lock without waiting. A flock belongs to the opened file and not to the
// process, so a guard in this same process makes the attempt fail as well. Closing the descriptor
// gives the lock back. A file that cannot be opened counts as not free.
bool lock_free(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Conflict copies are told by " (eddy " in their name. The result holds full paths of one
// directory level in no fixed order, so tests check the count before they use the first element.
std::vector<std::string> eddies(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(" (eddy ") != std::string::npos) out.push_back(e.path().string());
    return out;
}

// ---- the busy probe ----

TEST_F(HeldEdits, BusyProbeSeesEveryOtherHolder) {
    auto file = tmp.write("folder/probe/body", "content");
    const fs::path probe = folder / "probe" / "idle-probe";
    auto idle = [&]() {
        // There are three outcomes: a value means the file is idle, an empty optional means
        // somebody holds it, and an error means the probe itself could not be carried out.
        auto r = open_edits::idle_file(file);
        EXPECT_TRUE(r) << (r ? "" : r.error().debug());
        return r && r->has_value();
    };
    EXPECT_TRUE(idle());
    EXPECT_FALSE(fs::exists(probe));

    // Another descriptor of this very process: busy; the probe link stays and is reused.
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(idle());
    EXPECT_TRUE(fs::exists(probe));
    // The two names are the body and the probe link beside it. The link remains after a "busy"
    // answer, and the next probe has to accept it as its own.
    EXPECT_EQ(fs::hard_link_count(file), 2u);
    EXPECT_FALSE(idle());
    ::close(fd);

    // Another process holding it read-write.
    {
        Editor editor(file);
        ASSERT_TRUE(editor.opened());
        EXPECT_FALSE(idle());
    }
    // A mapping whose descriptor is long closed.
    fd = ::open(file.c_str(), O_RDONLY);
    // Seven bytes are the length of "content". The mapping keeps the file in use after its
    // descriptor is closed, so a probe that looked at descriptors alone would miss it.
    void* map = ::mmap(nullptr, 7, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    ::close(fd);
    EXPECT_FALSE(idle());
    ::munmap(map, 7);
    EXPECT_TRUE(idle());
    EXPECT_FALSE(fs::exists(probe));

    // A probe name taken by another file.
    tmp.write("folder/probe/idle-probe", "other");
    // The name "idle-probe" now belongs to a different file. The probe must report an error here:
    // taking the file for its own link would say nothing about the body.
    auto replaced = open_edits::idle_file(file);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "编辑保护校验文件已更换");
}

TEST_F(HeldEdits, BusyProbeWithoutLeasesScansProcessesAndAnswersBusyWhenUndecided) {
    platform::seam::Scope seam;
    auto file = tmp.write("folder/probe/body", "content");
    auto idle = [&]() {
        // Set anew inside the function, so that each probe meets failing leases and has to use the
        // process scan.
        platform::seam::fail_next(platform::Call::Lease, EINVAL, 100);
        auto r = open_edits::idle_file(file);
        EXPECT_TRUE(r) << (r ? "" : r.error().debug());
        return r && r->has_value();
    };
    // Where some process cannot be looked into (here perhaps the container's first process),
    // nobody can say that the file is free.
    const bool inspectable = all_processes_inspectable();
    // The expected answer depends on the machine. Where all processes can be looked into, the scan
    // can call the file idle; where one cannot, the probe has to say "busy" for the same file.
    EXPECT_EQ(idle(), inspectable);
    {
        Editor editor(file);
        ASSERT_TRUE(editor.opened());
        EXPECT_FALSE(idle());
    }
    int fd = ::open(file.c_str(), O_RDONLY);
    void* map = ::mmap(nullptr, 7, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_FALSE(idle());
    ::munmap(map, 7);
    EXPECT_EQ(idle(), inspectable);
    // Four probes have run by now. The count shows that their answers came from the scan and not
    // from a lease that happened to work.
    EXPECT_GE(platform::seam::count(platform::Call::ProcScan), 3u);

    // Neither leases nor /proc: nobody can say the file is free, so it is not.
    platform::seam::fail_next(platform::Call::ProcScan, EACCES, 100);
    EXPECT_FALSE(idle());
}

TEST(HeldEditPlatform, ExchangeThatTheVolumeCannotMakeIsUnsupported) {
    TempDir tmp;
    auto a = tmp.write("a", "A");
    auto b = tmp.write("b", "B");
    ASSERT_TRUE(open_edits::exchange_entries(a, b));
    EXPECT_EQ(TempDir::read(a), "B");
    platform::seam::Scope seam;
    // The seam makes the exchange fail with EINVAL, which becomes the kind Unsupported while the
    // raw error number is kept. ENOENT below keeps its own kind, so a missing file is not mistaken
    // for a volume that lacks the exchange. After both failures "a" still holds "B" from the
    // first, successful exchange.
    platform::seam::fail_next(platform::Call::RenameSwap, EINVAL);
    auto refused = open_edits::exchange_entries(a, b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(refused.error().raw_os_error(), EINVAL);
    platform::seam::fail_next(platform::Call::RenameSwap, ENOENT);
    auto missing = open_edits::exchange_entries(a, b);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(TempDir::read(a), "B");
}

TEST(HeldEditPlatform, BindMountsAreNotOneVolume) {
    TempDir tmp;
    fs::create_directories(tmp / "src" / "x");
    fs::create_directories(tmp / "mnt");
    EXPECT_TRUE(settle::same_volume(tmp / "src", tmp / "mnt"));
    EXPECT_FALSE(settle::same_volume(tmp.path(), "/dev/shm"));
    if (::mount((tmp / "src").c_str(), (tmp / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN";
    // The destructor also runs when an ASSERT leaves the test early. It is declared after tmp and
    // so runs before it, which takes the mount away before the temporary directory is cleaned up.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{tmp / "mnt"};
    auto a = platform::stat(tmp / "src" / "x");
    auto b = platform::stat(tmp / "mnt" / "x");
    ASSERT_TRUE(a && b);
    // Both sides report the same device number, yet a rename between them fails. Comparing device
    // numbers is therefore not enough to decide that two paths share a volume.
    EXPECT_EQ(a->dev, b->dev);  // one file system
    EXPECT_FALSE(settle::same_volume(tmp / "src", tmp / "mnt" / "x"));
    // And indeed a rename across them fails.
    EXPECT_NE(::rename((tmp / "src" / "x").c_str(), (tmp / "mnt" / "y").c_str()), 0);
    EXPECT_EQ(errno, EXDEV);
}

// ---- the finishing rules, in their order ----

enum class Fate { Gone, Dropped, Copied, Waiting, Failed };

// The working state of one rule case. The linked-files context may hold the address of listing, so
// the object is passed by reference and stays in place. body() needs a guard and must not be used
// once finish() has consumed it. The descriptors in fds stay open until finish() has returned.
struct RuleRun {
    fs::path dir, file;  // the case's directory and its live file "a.txt" ("agreed")
    std::optional<Guard> guard;
    std::optional<open_edits::linked::LinkedFiles> linked;
    json::Value listing;
    std::vector<int> fds;
    fs::path body() const { return guard->entry() / "body"; }
};

// One line of the rule table. An empty kept means that the content is not compared, as for a
// directory or a link. The checking loop also tests the beginning of name, so renaming a case can
// change what is checked for it.
struct RuleCase {
    std::string name;
    std::function<void(HeldEdits&, RuleRun&)> setup;
    Fate fate;
    std::string kept;  // the conflict copy's content, when it is a file
};

// Builds the catalog record of a file from its content, so that size and digest agree with the
// body. The list of drifts stays empty.
json::Value weave_of(const std::string& path, const std::string& body) {
    return json::Value{{"path", path}, {"size", body.size()}, {"whole", drift::digest(body)},
                       {"drifts", json::Value::array()}};
}

TEST_F(HeldEdits, FinishingRulesInTheirOrder) {
    testing::RecorderScope recording;
    auto removed = [](HeldEdits& t, RuleRun& r) {
        r.guard = t.protect(r.file, t.observe(r.file));
        ASSERT_TRUE(r.guard->remove(r.file));
    };
    // Opened without O_CREAT, so the existing file is rewritten and keeps its inode. Writing
    // through one hard link thus changes the body seen under the others too, including the one in
    // the journal.
    auto write = [](const fs::path& p, const std::string& text) {
        int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    };
    // A second synced name of the live file, edited after the observation.
    auto linked_edit = [&](HeldEdits& t, RuleRun& r, const std::string& digest) {
        // The link has to come before the observation, because adding a name renews the file's
        // change time. Made afterwards, it would make protect() refuse the file as changed.
        fs::create_hard_link(r.file, r.dir / "b.txt");
        removed(t, r);
        write(r.dir / "b.txt", "edited");
        std::string cloud = r.dir.filename().string() + "/b.txt";
        r.listing = json::Value{{"entries", json::Value::array({json::Value{
                                                {"kind", "file"}, {"path", cloud}, {"weave_digest", digest}}})}};
        // The listing is passed by address, so a case can still replace r.listing after this call
        // and finish() will see the new value. The state directory is where the catalog saved
        // below is found.
        r.linked.emplace(open_edits::linked::LinkedFiles{&r.listing, nullptr, nullptr, t.state});
    };
    // "case-11" is the zero-based place of the matching case in the list below. Adding or removing
    // a case before it moves that case's directory, and this path has to move with it.
    const json::Value server_weave = weave_of("case-11/b.txt", "edited");
    const std::string server_digest = *commands::catalog_entry_digest(server_weave);
    ASSERT_TRUE(commands::save_catalog(state / "weaves.json", {{server_digest, server_weave}}));

    std::vector<RuleCase> cases = {
        {"no body: the change never happened",
         [](HeldEdits& t, RuleRun& r) { r.guard = t.protect(r.file, t.observe(r.file)); }, Fate::Gone, ""},
        {"a directory in the body's place",
         [&](HeldEdits& t, RuleRun& r) {
             r.guard = t.protect(r.file, t.observe(r.file));
             fs::create_directory(r.body());
         },
         Fate::Copied, ""},
        {"a link in the body's place",
         [&](HeldEdits& t, RuleRun& r) {
             r.guard = t.protect(r.file, t.observe(r.file));
             fs::create_symlink("a.txt", r.body());
         },
         Fate::Copied, ""},
        {"the staged body of a replacement cut short",
         [](HeldEdits& t, RuleRun& r) {
             // TempDir::write takes a path relative to the temporary directory, hence the
             // conversion. The staged file lies next to a.txt, so the rename into the journal
             // stays on one volume.
             auto staged = t.tmp.write((r.dir / ".staged").lexically_relative(t.tmp.path()).string(), "incoming");
             int fd = ::open(staged.c_str(), O_RDONLY);
             r.guard = t.protect(r.file, t.observe(r.file), fd);
             ::close(fd);
             fs::rename(staged, r.body());
         },
         Fate::Dropped, ""},
        {"another file in the body's place",
         [&](HeldEdits& t, RuleRun& r) {
             removed(t, r);
             std::ofstream(r.dir / "other") << "agreed";  // made first: it cannot reuse the inode
             fs::rename(r.dir / "other", r.body());
         },
         Fate::Copied, "agreed"},
        {"keep the original",
         [](HeldEdits& t, RuleRun& r) {
             r.guard = t.protect(r.file, t.observe(r.file), std::nullopt, true);
             ASSERT_TRUE(r.guard->remove(r.file));
         },
         Fate::Copied, "agreed"},
        {"a released binding", [&](HeldEdits& t, RuleRun& r) {
             removed(t, r);
             // Merely opening the stream creates the marker, and its presence is enough. The loop
             // removes it after each case, since otherwise all later cases would run as released.
             std::ofstream(t.store.detached_marker()).flush();
         },
         Fate::Copied, "agreed"},
        {"idle and unchanged, digest recorded in upper case",
         [](HeldEdits& t, RuleRun& r) {
             auto seen = t.observe(r.file);
             // The same digest in capital letters still has to count as equal. A plain text
             // comparison would take the unchanged file for an edited one and leave a needless
             // conflict copy.
             for (char& c : seen.whole) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r.guard = t.protect(r.file, seen);
             ASSERT_TRUE(r.guard->remove(r.file));
         },
         Fate::Dropped, ""},
        {"still open in an editor, unchanged",
         [&](HeldEdits& t, RuleRun& r) {
             removed(t, r);
             // The body is opened through its place in the journal and stays open during finish().
             // Unchanged but in use, it may still receive an edit, so it must be neither dropped
             // nor copied yet.
             r.fds.push_back(::open(r.body().c_str(), O_RDWR));
         },
         Fate::Waiting, ""},
        {"still open in an editor, changed",
         [&](HeldEdits& t, RuleRun& r) {
             removed(t, r);
             int fd = ::open(r.body().c_str(), O_RDWR);
             ASSERT_EQ(::pwrite(fd, "EDITED", 6, 0), 6);
             r.fds.push_back(fd);
         },
         Fate::Copied, "EDITED"},
        {"closed and changed, no linked-files context",
         [&](HeldEdits& t, RuleRun& r) {
             removed(t, r);
             write(r.body(), "edited");
         },
         Fate::Copied, "edited"},
        {"changed, a second name whose content the server holds",
         [&](HeldEdits& t, RuleRun& r) { linked_edit(t, r, server_digest); }, Fate::Dropped, ""},
        {"changed, a second name whose weave is nowhere to be had",
         [&](HeldEdits& t, RuleRun& r) { linked_edit(t, r, std::string(64, 'a')); }, Fate::Waiting, ""},
        {"changed, a second name with a digest that is no digest",
         [&](HeldEdits& t, RuleRun& r) { linked_edit(t, r, "../../" + std::string(58, 'a')); }, Fate::Copied,
         "edited"},
        {"changed, a second name and a listing without entries",
         [&](HeldEdits& t, RuleRun& r) {
             linked_edit(t, r, server_digest);
             // A listing without entries is an error and not an empty list. Treated as empty, it
             // would say that no second name is synced, which nobody knows at this point.
             r.listing = json::Value::object();
         },
         Fate::Failed, ""},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RuleCase& c = cases[i];
        SCOPED_TRACE(c.name);
        RuleRun r;
        r.dir = folder / fmt::format("case-{}", i);
        r.file = tmp.write(r.dir.lexically_relative(tmp.path()).string() + "/a.txt", "agreed");
        c.setup(*this, r);
        ASSERT_TRUE(r.guard);
        // Copied now because finish() takes the guard with it, and the checks below still need to
        // know where the entry was.
        const fs::path entry = r.guard->entry();
        ::testing::internal::CaptureStderr();
        auto result = std::move(*r.guard).finish(root, "本机", r.linked ? &*r.linked : nullptr);
        std::string err = ::testing::internal::GetCapturedStderr();
        // Closed only after finish(): closing earlier would make the body idle and turn the "still
        // open" cases into closed ones.
        for (int fd : r.fds) ::close(fd);
        fs::remove(store.detached_marker());

        auto copies = eddies(r.dir);
        switch (c.fate) {
            case Fate::Gone:
            case Fate::Dropped:
                ASSERT_TRUE(result) << result.error().debug();
                EXPECT_FALSE(*result);
                EXPECT_FALSE(fs::exists(entry));
                EXPECT_TRUE(copies.empty());
                // Only these two cases never call remove(), so only they leave the live file in
                // place. In the other dropped cases its absence is the agreed removal.
                EXPECT_EQ(fs::exists(r.file), c.name.starts_with("no body") || c.name.starts_with("the staged"));
                if (fs::exists(r.file)) {
                    EXPECT_EQ(TempDir::read(r.file), "agreed");
                }
                break;
            case Fate::Copied:
                ASSERT_TRUE(result) << result.error().debug();
                EXPECT_TRUE(*result);
                EXPECT_FALSE(fs::exists(entry));
                ASSERT_EQ(copies.size(), 1u);
                if (!c.kept.empty()) {
                    EXPECT_EQ(TempDir::read(copies[0]), c.kept);
                }
                EXPECT_EQ(err, "已保留仍在编辑或已修改的文件：" + copies[0] + "\n");
                break;
            case Fate::Waiting: {
                ASSERT_TRUE(result) << result.error().debug();
                EXPECT_FALSE(*result);
                EXPECT_TRUE(fs::exists(entry / "body"));
                // The entry stays, but nobody may go on holding it. A lock left behind would make
                // each later recovery pass it over.
                EXPECT_TRUE(lock_free(entry / "intent"));
                auto held = recording.held();
                EXPECT_NE(std::find(held.begin(), held.end(), (entry / "body").string()), held.end());
                EXPECT_TRUE(copies.empty());
                break;
            }
            case Fate::Failed:
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message(), "云端目录缺少文件清单");
                EXPECT_TRUE(fs::exists(entry / "body"));
                EXPECT_TRUE(lock_free(entry / "intent"));
                break;
        }
        if (c.name.starts_with("changed, a second name whose content")) {
            EXPECT_EQ(TempDir::read(r.dir / "b.txt"), "edited");  // the other name keeps the data
        }
    }
    // Eight of the cases end as Copied, and each counts once. Bodies that were dropped, left
    // waiting or failed must not raise the number.
    EXPECT_EQ(recording.snapshot().conflicts, 8u);
}

// ---- a body still open: the receipt in "checked" ----

TEST_F(HeldEdits, AnOpenBodyIsReadOnceWhileItsChangeTimeStands) {
    testing::RecorderScope recording;
    auto file = tmp.write("folder/big.bin", std::string(100000, 'x'));
    auto guard = protect(file, observe(file));
    ASSERT_TRUE(guard.remove(file));
    const fs::path entry = guard.entry();
    int editor = ::open((entry / "body").c_str(), O_RDWR);
    ASSERT_GE(editor, 0);

    auto again = [&]() {
        auto copies = store.recover(root, "本机", nullptr);
        ASSERT_TRUE(copies) << copies.error().debug();
        EXPECT_EQ(*copies, 0u);
    };
    ASSERT_TRUE(std::move(guard).finish(root, "本机", nullptr));
    // The move and the probe's link renewed the change time; a receipt vouches only for a
    // settled one, so this first reading leaves none.
    EXPECT_FALSE(fs::exists(entry / "checked"));
    EXPECT_EQ(recording.snapshot().editor_full_checks, 1u);
    // Lets the change time grow more than a second old. Only then may a reading be recorded, since
    // a write at nearly the same moment as the reading might not show in the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    again();
    ASSERT_TRUE(fs::exists(entry / "checked"));
    const std::string receipt = TempDir::read(entry / "checked");
    // The receipt starts with "1/" and ends with the digest of the body. Reading it back is what
    // spares the next recovery a full pass over the 100000 bytes.
    EXPECT_TRUE(receipt.starts_with("1/")) << receipt;
    EXPECT_TRUE(receipt.ends_with("/" + drift::digest(std::string(100000, 'x'))));
    EXPECT_EQ(recording.snapshot().editor_full_checks, 2u);

    again();
    again();
    // Two more recoveries leave the full readings at two and raise the reused ones to two, so
    // neither read the body again, while the entry stays pending.
    EXPECT_EQ(recording.snapshot().editor_full_checks, 2u);
    EXPECT_EQ(recording.snapshot().editor_reused_checks, 2u);
    EXPECT_TRUE(pending());

    // The editor saves: the receipt no longer fits, the body is read and kept.
    ASSERT_EQ(::pwrite(editor, "y", 1, 0), 1);
    ::testing::internal::CaptureStderr();
    auto copies = store.recover(root, "本机", nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copies) << copies.error().debug();
    // The body is kept although the editor still has it open. An unchanged open body waits, but a
    // changed one is copied out at once.
    EXPECT_EQ(*copies, 1u);
    EXPECT_EQ(recording.snapshot().editor_full_checks, 3u);
    ::close(editor);
    EXPECT_FALSE(pending());
    ASSERT_EQ(eddies(folder).size(), 1u);
}

// ---- where the store lives, and its markers ----

// The state directory on another volume (tmpfs) than the folder (ext4).
class HeldEditsBeside : public HeldEdits {
protected:
    // The path lies in shm, a member of this class. That works because SetUp, which calls this,
    // runs after the whole object has been built.
    fs::path state_location() const override { return shm.path() / "state"; }
    bool outstanding() {
        auto o = open_edits::outstanding(state);
        EXPECT_TRUE(o) << (o ? "" : o.error().debug());
        return o && *o;
    }
    std::vector<fs::path> markers() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(state))
            if (e.path().filename().string().starts_with("held-edit-external-")) out.push_back(e.path());
        return out;
    }
    std::vector<std::string> store_names() const {
        std::vector<std::string> out;
        // Before the first protect() the directory does not exist, and iterating over it would
        // throw; a missing store simply has no names.
        if (fs::exists(store.held_dir()))
            for (const auto& e : fs::directory_iterator(store.held_dir())) out.push_back(e.path().filename().string());
        return out;
    }

    TempDir shm{"/dev/shm"};
};

TEST_F(HeldEditsBeside, StoreSitsBesideTheFolderWithAMarkerPerEntry) {
    // Everything below depends on the two lying on different volumes. Where that does not hold,
    // the test stops here and does not fail later for an unclear reason.
    ASSERT_FALSE(settle::same_volume(state, folder));
    // The store lies in the folder's parent, because files are moved into it by rename and a
    // rename cannot cross volumes. The detached marker stays in the state directory.
    EXPECT_EQ(store.held_dir().parent_path(), tmp.path());
    EXPECT_TRUE(store.held_dir().filename().string().starts_with(".orvane-held-edits-"));
    EXPECT_EQ(store.detached_marker().parent_path(), state);

    auto file = tmp.write("folder/a.txt", "agreed");
    auto g = store.protect(root, file, "a.txt", observe(file), std::nullopt, false);
    ASSERT_TRUE(g) << g.error().debug();
    ASSERT_EQ(markers().size(), 1u);
    // The marker holds the entry's full path as a JSON string. With the store elsewhere, this is
    // how a look at the state directory alone can learn of the entry.
    EXPECT_EQ(TempDir::read(markers()[0]), json::dump(json::Value(g->entry().string())));
    EXPECT_EQ(*store.external_marker(g->entry()), markers()[0]);
    EXPECT_TRUE(outstanding());
    auto pending = commands::has_pending_local_editors(state);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(*pending);
    ASSERT_TRUE(g->remove(file));
    ASSERT_TRUE(std::move(*g).finish(root, "本机", nullptr));
    EXPECT_TRUE(markers().empty());
    EXPECT_FALSE(outstanding());
}

TEST_F(HeldEditsBeside, AMarkerIsWrittenBeforeItsEntryAndTakenBackWhenTheEntryNeverCame) {
    platform::seam::Scope seam;
    auto file = tmp.write("folder/a.txt", "agreed");
    // The entry cannot take its held name: the marker written for it goes again.
    platform::seam::fail_next(platform::Call::RenameExcl, EIO);
    auto refused = store.protect(root, file, "a.txt", observe(file), std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(markers().empty());
    // The failed rename takes back both parts, the marker and the temporary entry, so a refused
    // call leaves nothing to report or recover.
    EXPECT_TRUE(store_names().empty());
    EXPECT_FALSE(outstanding());

    // A crash at that very step leaves the marker and the temporary entry.
    pid_t child = ::fork();
    // The kill is armed in the child only, as a fork has its own memory. _exit() skips
    // destructors, so the child never cleans up the directory the parent still uses. Exit code 3
    // is reached only if the kill never came, and the signal check below then fails.
    if (child == 0) {
        platform::seam::kill_at(platform::Call::RenameExcl);
        (void)store.protect(root, file, "a.txt", observe(file), std::nullopt, false);
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(markers().size(), 1u);
    ASSERT_EQ(store_names().size(), 1u);
    EXPECT_TRUE(store_names()[0].starts_with(".creating-"));
    EXPECT_TRUE(outstanding());  // visible, so the release at sign-out runs

    auto released = store.detach(root, "本机");
    ASSERT_TRUE(released) << released.error().debug();
    EXPECT_TRUE(markers().empty());
    EXPECT_FALSE(outstanding());
    EXPECT_EQ(TempDir::read(file), "agreed");
    // The crash came before the original was moved, so the temporary entry is not the home of the
    // user's file. The release removes the marker, and with it the outstanding state, but leaves
    // this directory alone.
    EXPECT_TRUE(store_names()[0].starts_with(".creating-"));  // never touched
}

TEST_F(HeldEditsBeside, ACompletedEntryCutShortLosesItsMarkerToo) {
    auto file = tmp.write("folder/a.txt", "agreed");
    pid_t child = ::fork();
    if (child == 0) {
        auto g = store.protect(root, file, "a.txt", observe(file), std::nullopt, false);
        // Exit code 2 separates a failed preparation from a crash at the intended step; the parent
        // accepts only a death by signal.
        if (!g || !g->remove(file)) ::_exit(2);
        // The crash: after the ".done-" rename and the record's removal, before the marker went.
        platform::seam::kill_at(platform::Call::RemoveDir);
        (void)std::move(*g).finish(root, "本机", nullptr);
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(store_names().size(), 1u);
    EXPECT_TRUE(store_names()[0].starts_with(".done-held-"));
    EXPECT_TRUE(outstanding());
    auto has = store.has_pending();
    ASSERT_TRUE(has && *has);

    auto copies = store.recover(root, "本机", nullptr);
    ASSERT_TRUE(copies) << copies.error().debug();
    // The ".done-" name says that the decision was made before the crash. Recovery therefore only
    // clears up, entry and marker alike, and does not judge the body again.
    EXPECT_TRUE(store_names().empty());
    EXPECT_FALSE(outstanding());
    EXPECT_FALSE(fs::exists(file));  // an unchanged file that the server removed
}

// ---- recovery that goes on, release that ends ----

TEST_F(HeldEdits, AnUnreadableRecordIsSetAsideOnceAndTheRestGoesOn) {
    auto bad = tmp.write("folder/bad.txt", "precious");
    std::string aside;
    {
        auto g = protect(bad, observe(bad));
        ASSERT_TRUE(g.remove(bad));
        // Cuts off the five characters of "held-" and keeps the entry's own suffix, which returns
        // in the name ".broken-held-" after recovery.
        aside = g.entry().filename().string().substr(5);
        // Leaves a record that breaks off in the middle of the JSON. The body beside it is intact,
        // but nothing readable says any more where it belongs.
        std::ofstream(g.entry() / "intent", std::ios::trunc) << "{\"relative\":";
    }
    auto good = tmp.write("folder/good.txt", "x");
    {
        auto g = protect(good, observe(good));
        ASSERT_TRUE(g.remove(good));
    }
    ::testing::internal::CaptureStderr();
    auto copies = store.recover(root, "本机", nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copies) << copies.error().debug();
    const fs::path broken = store.held_dir() / (".broken-held-" + aside);
    EXPECT_EQ(err, "无法读取本地编辑保护记录，已原样保留在：" + broken.string() + "\n");
    EXPECT_EQ(TempDir::read(broken / "body"), "precious");
    // The good entry is finished in the same pass, so one unreadable record does not hold up the
    // others.
    EXPECT_FALSE(fs::exists(good));
    // The body set aside is the only copy of the file: still pending, for the app's release too.
    EXPECT_TRUE(pending());
    auto outstanding = open_edits::outstanding(state);
    ASSERT_TRUE(outstanding);
    EXPECT_TRUE(*outstanding);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store.recover(root, "本机", nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // reported once
    EXPECT_TRUE(fs::exists(broken / "body"));

    // The release puts the body back in the folder's root as a conflict copy, and nothing is left.
    ::testing::internal::CaptureStderr();
    auto released = store.detach(root, "本机");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(released) << released.error().debug();
    EXPECT_EQ(*released, 1u);
    auto kept = names(folder);
    ASSERT_EQ(kept.size(), 1u);
    // The file's own name was in the lost record, so the copy gets a fixed substitute name and
    // goes to the folder's root.
    EXPECT_TRUE(kept[0].starts_with(std::string(open_edits::BROKEN_BODY_NAME) + " (eddy 本机 ")) << kept[0];
    EXPECT_EQ(TempDir::read(folder / kept[0]), "precious");
    EXPECT_TRUE(fs::is_empty(store.held_dir()));
    EXPECT_FALSE(pending());
    outstanding = open_edits::outstanding(state);
    ASSERT_TRUE(outstanding);
    EXPECT_FALSE(*outstanding);
}

// Beside the folder, the entry's external marker is what shows it from the state directory.
TEST_F(HeldEditsBeside, AnEntrySetAsideUnreadStaysOutstandingUntilTheRelease) {
    auto bad = tmp.write("folder/bad.txt", "precious");
    {
        auto g = protect(bad, observe(bad));
        ASSERT_TRUE(g.remove(bad));
        std::ofstream(g.entry() / "intent", std::ios::trunc) << "[";
    }
    // The first pass sets the entry aside, the second meets it already set aside. Both must leave
    // the marker in place, since with the store beside the folder it is what keeps the body
    // visible from the state directory.
    for (int pass = 0; pass < 2; ++pass) {
        ::testing::internal::CaptureStderr();
        auto copies = store.recover(root, "本机", nullptr);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(copies) << copies.error().debug();
        ASSERT_EQ(store_names().size(), 1u);
        EXPECT_TRUE(store_names()[0].starts_with(".broken-held-"));
        EXPECT_EQ(markers().size(), 1u) << "pass " << pass;
        EXPECT_TRUE(outstanding());
        EXPECT_TRUE(pending());
    }

    ::testing::internal::CaptureStderr();
    auto released = store.detach(root, "本机");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(released) << released.error().debug();
    EXPECT_EQ(*released, 1u);
    EXPECT_TRUE(store_names().empty());
    EXPECT_TRUE(markers().empty());
    EXPECT_FALSE(outstanding());
    auto kept = names(folder);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(TempDir::read(folder / kept[0]), "precious");
}

TEST_F(HeldEdits, ReleaseWaitsForAnotherHolderOnlySoLong) {
    auto file = tmp.write("folder/held.txt", "x");
    auto holder = protect(file, observe(file));
    ASSERT_TRUE(holder.remove(file));
    // Shortens the wait so that the refusal comes quickly. The limit of five seconds below is
    // generous, to allow for a slow machine, and still shows that the call does not wait without
    // end.
    store.release_wait = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    auto released = store.detach(root, "本机");
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().message(), open_edits::RELEASE_BUSY);
    EXPECT_EQ(released.error().kind(), ErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // Its holder lets go meanwhile: the release finishes what is left and keeps the file.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Moves the guard into a local object that ends with the thread's function, which releases
        // the entry while detach() is waiting. The main thread does not use the guard again before
        // join().
        Guard gone = std::move(holder);
    });
    store.release_wait = std::chrono::seconds(10);
    ::testing::internal::CaptureStderr();
    auto second = store.detach(root, "本机");
    ::testing::internal::GetCapturedStderr();
    later.join();
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(*second, 1u);
    EXPECT_FALSE(pending());
}

TEST_F(HeldEdits, AnOlderLayoutStoreIsFinishedAfterTheCurrentOne) {
    auto meta = platform::stat(folder);
    ASSERT_TRUE(meta);
    // The older identity has the folder's path in fourth place and the directory key in fifth; the
    // current one has the key and then null. The digests differ, so the two layouts use separate
    // directories for the same folder.
    json::Value older = json::Value::array({"https://s", "u", "c", folder.string(), *commands::disk_directory_key(*meta)});
    const fs::path older_dir = state / ("held-edits-v1-" + drift::digest(json::dump(older)));
    // None yet: none is made.
    EXPECT_FALSE(store.older_held_dir());

    // An entry left there by an earlier build, plus one in the current store.
    auto file = tmp.write("folder/old.txt", "old");
    {
        auto g = protect(file, observe(file), std::nullopt, true);
        ASSERT_TRUE(g.remove(file));
        // Passing the current store as a model copies its attributes. The mode is then set
        // outright to the owner's rights only, since a store open to others would be refused.
        fs::create_directory(older_dir, store.held_dir());
        fs::permissions(older_dir, fs::perms::owner_all);
        // Moves the whole entry, record and body together, while its guard is still alive. The
        // guard is then dropped unfinished, which leaves an entry ready for recovery.
        fs::rename(g.entry(), older_dir / g.entry().filename());
    }
    auto now = tmp.write("folder/now.txt", "now");
    {
        auto g = protect(now, observe(now), std::nullopt, true);
        ASSERT_TRUE(g.remove(now));
    }
    auto again = Store::create(state, root, "https://s", "u", "c");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->older_held_dir());
    EXPECT_EQ(*again->older_held_dir(), older_dir);
    EXPECT_TRUE(again->has_pending().value_or(false));
    ::testing::internal::CaptureStderr();
    auto copies = again->recover(root, "本机", nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copies) << copies.error().debug();
    // Both entries were made with the keep flag, so each one gives a copy: one from the older
    // directory and one from the current.
    EXPECT_EQ(*copies, 2u);
    EXPECT_FALSE(again->has_pending().value_or(true));
    EXPECT_EQ(eddies(folder).size(), 2u);
}


TEST_F(HeldEdits, RecoveryLeavesWhatItCannotDecideAndDecidesAgainLater) {
    // A conflict copy whose name is taken just before the move: the entry stays for next time.
    auto file = tmp.write("folder/k.txt", "keep");
    {
        auto g = protect(file, observe(file), std::nullopt, true);
        ASSERT_TRUE(g.remove(file));
    }
    // A completed entry that holds more than its record stays; recovery goes on past it.
    fs::create_directories(store.held_dir() / ".done-held-abcdef");
    std::ofstream(store.held_dir() / ".done-held-abcdef" / "stray") << "x";
    platform::seam::Scope seam;
    // Fails one exclusive rename, the one that would give the conflict copy its name. The error is
    // passed on and the body stays in its entry, so the second recovery can make the copy.
    platform::seam::fail_next(platform::Call::RenameExcl, EEXIST);
    auto failed = store.recover(root, "本机", nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_TRUE(eddies(folder).empty());
    ::testing::internal::CaptureStderr();
    auto copies = store.recover(root, "本机", nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copies) << copies.error().debug();
    EXPECT_EQ(*copies, 1u);
    ASSERT_EQ(eddies(folder).size(), 1u);
    EXPECT_EQ(TempDir::read(eddies(folder)[0]), "keep");
    EXPECT_TRUE(fs::exists(store.held_dir() / ".done-held-abcdef" / "stray"));
    EXPECT_TRUE(pending());                                      // a ".done-held-" entry counts here
    EXPECT_FALSE(open_edits::outstanding(state).value_or(true));  // but not for the release
}

// ---- crashes ----

// The process dies at each durable step of protect, of the change and of finishing in turn; the
// next recovery must leave no entry behind, the live file whole, and the previous body (edited
// after the observation, so that it is worth keeping) exactly once: live or as a conflict copy.
// The index of linked synced files is the same from a listing value and from a compact one: files
// of a 64-hex weave digest only (the last entry of a path wins), and a listing without an entry
// array refused with the same text.
TEST(LinkedBodies, BothFormsOfAListingIndexTheSameFiles) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "folder";
    fs::create_directories(folder / "d");
    tmp.write("folder/d/a.txt", "x");
    // All three names lead to one inode, so the index can hold them under a single file identity.
    fs::create_hard_link(folder / "d/a.txt", folder / "d/b.txt");
    fs::create_hard_link(folder / "d/a.txt", folder / "c.txt");
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}}));
    ASSERT_TRUE(root);
    // Capital letters are valid hex digits. The index must accept d2 and keep it as written, since
    // the expected results compare the text exactly.
    const std::string d1(64, 'a'), d2(64, 'B');
    using Listed = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string listing;
        Listed indexed;  // (path, digest), sorted
        bool refused = false;
    };
    // In the second listing only two entries count. The number 7, the kind "File", the digest with
    // an extra "x", the path 1 and the entry without a digest are passed over, which leaves c.txt
    // and the later d/a.txt, both with d2. An earlier entry that does not qualify does not block a
    // later one for the same path.
    const std::vector<Case> cases = {
        {fmt::format(R"({{"entries":[{{"path":"d/a.txt","kind":"file","weave_digest":"{0}"}},
            {{"path":"d/b.txt","kind":"file","weave_digest":"{0}"}},
            {{"path":"c.txt","kind":"file","weave_digest":"{1}"}},
            {{"path":"d","kind":"dir"}}]}})", d1, d2),
         {{"c.txt", d2}, {"d/a.txt", d1}, {"d/b.txt", d1}}},
        {fmt::format(R"({{"entries":[7,{{"path":"d/a.txt","kind":"File","weave_digest":"{0}"}},
            {{"path":"d/b.txt","kind":"file","weave_digest":"{0}x"}},{{"path":1,"kind":"file","weave_digest":"{0}"}},
            {{"path":"c.txt","kind":"file","weave_digest":"{1}","weave":{{"drifts":[]}}}},
            {{"path":"d/a.txt","kind":"file","weave_digest":"{1}"}},{{"path":"d/b.txt","kind":"file"}}]}})", d1, d2),
         {{"c.txt", d2}, {"d/a.txt", d2}}},
        {fmt::format(R"({{"entries":[{{"path":"d/a.txt","kind":"file","weave_digest":"{0}"}},
            {{"path":"d/a.txt","kind":"file","weave_digest":"{1}"}}]}})", d1, d2),
         {{"d/a.txt", d2}}},
        {R"({"id":"r1"})", {}, true},
        {R"({"entries":{"path":"d/a.txt"}})", {}, true},
        {R"({"entries":null})", {}, true},
        {R"([{"path":"d/a.txt"}])", {}, true},
    };
    for (const Case& c : cases) {
        testing::in_both_forms(*json::parse(c.listing), [&](const listing::ListingView& view, std::string_view form) {
            open_edits::linked::LinkedFiles linked{view, nullptr, nullptr, tmp.path() / "state"};
            // The last argument matches no file identity, so the answer is NotLinked. The call is
            // made for its effect: it builds the index that is compared below.
            auto status = linked.status(*root, folder / "d/a.txt", "no such file");
            if (c.refused) {
                ASSERT_FALSE(status) << c.listing << " (" << form << ")";
                EXPECT_EQ(status.error().message(), "云端目录缺少文件清单") << c.listing << " (" << form << ")";
                return;
            }
            ASSERT_TRUE(status) << c.listing << " (" << form << "): " << status.error().debug();
            EXPECT_EQ(*status, open_edits::linked::LinkedFiles::Status::NotLinked);
            Listed indexed;
            for (const auto& [identity, files] : linked.index)
                indexed.insert(indexed.end(), files.begin(), files.end());
            std::sort(indexed.begin(), indexed.end());
            EXPECT_EQ(indexed, c.indexed) << c.listing << " (" << form << ")";
        });
    }
    // A compact listing lent by address is read as it stands when the index is built.
    listing::ServerListing held;
    open_edits::linked::LinkedFiles by_address{&held, nullptr, nullptr, tmp.path() / "state"};
    held = listing::ServerListing::from_value(*json::parse(cases[0].listing));
    ASSERT_TRUE(by_address.status(*root, folder / "d/a.txt", "no such file"));
    // One identity with three files: the hard links made at the start are grouped together and not
    // listed as separate files.
    EXPECT_EQ(by_address.index.size(), 1u);
    EXPECT_EQ(by_address.index.begin()->second.size(), 3u);

    open_edits::linked::LinkedFiles none;
    auto refused = none.status(*root, folder / "d/a.txt", "no such file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "云端目录缺少文件清单");
}

TEST(HeldEditCrashes, EveryDurableStepLeavesAWholeEntryOrNothing) {
    if (!testing::leases_enabled()) GTEST_SKIP() << "the busy probe's tests need file leases (fs.leases-enable)";
    using platform::Call;
    const Call steps[] = {Call::Flock, Call::FullFsync, Call::SyncDirectory, Call::RenameExcl, Call::RenameSwap,
                          Call::Link, Call::Unlink, Call::Rename, Call::RemoveDir};
    // Writing "EDITED" over the first six of the eight letters of "previous" gives "EDITEDus".
    // Both forms count as the user's body, because the crash may come before or after that write.
    const std::set<std::string> previous = {"previous", "EDITEDus"};
    std::size_t crashes = 0;
    for (bool replacing : {false, true}) {
        for (Call step : steps) {
            // The child dies at call n of the chosen step. Once a child gets through unharmed,
            // that step has no further calls and the loop ends at the break below, so 30 is only
            // an upper limit.
            for (unsigned n = 0; n < 30; ++n) {
                SCOPED_TRACE(fmt::format("{} at call {} of kind {}", replacing ? "replace" : "remove", n,
                                         static_cast<unsigned>(step)));
                TempDir tmp;
                const fs::path folder = tmp / "folder", state = folder / ".vesk";
                fs::create_directories(state);
                auto live = tmp.write("folder/docs/a.txt", "previous");
                auto staged = tmp.write("folder/.vesk/staged", "incoming");
                auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}}));
                ASSERT_TRUE(root);
                auto store = Store::create(state, *root, "https://s", "u", "c");
                ASSERT_TRUE(store);
                auto v = LocalFileVersion::from_path(live);
                auto seen = commands::observe_file(live, "docs/a.txt", v->modified_ns, v->size);
                ASSERT_TRUE(seen);

                pid_t child = ::fork();
                if (child == 0) {
                    // Both files are opened before the kill is armed, so the counted calls start
                    // with protect(). The exit codes 2, 3 and 4 tell the parent whether
                    // protecting, changing or finishing failed without a crash.
                    int editor = ::open(live.c_str(), O_RDWR);
                    int staged_fd = ::open(staged.c_str(), O_RDONLY);
                    platform::seam::kill_at(step, n);
                    auto guard = store->protect(*root, live, "docs/a.txt", *seen,
                                                replacing ? std::optional<int>(staged_fd) : std::nullopt, false);
                    if (!guard) ::_exit(2);
                    (void)!::pwrite(editor, "EDITED", 6, 0);
                    ::close(editor);
                    ::close(staged_fd);
                    if (!(replacing ? guard->replace(staged, live) : guard->remove(live))) ::_exit(3);
                    ::freopen("/dev/null", "w", stderr);
                    if (!std::move(*guard).finish(*root, "本机", nullptr)) ::_exit(4);
                    ::_exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                // SIGKILL gives the process no chance to clean up, so the disk is left just as the
                // interrupted step had it. Any ending other than this or a clean exit is a
                // failure.
                const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
                if (killed) ++crashes;

                ::testing::internal::CaptureStderr();
                auto again = Store::create(state, *root, "https://s", "u", "c");
                ASSERT_TRUE(again);
                auto recovered = again->recover(*root, "本机", nullptr);
                ::testing::internal::GetCapturedStderr();
                ASSERT_TRUE(recovered) << recovered.error().debug();

                for (const auto& e : fs::directory_iterator(again->held_dir())) {
                    std::string name = e.path().filename().string();
                    // Neither a held nor a completed entry may outlast the recovery. Other names
                    // are allowed, such as a ".creating-" directory from a crash before the entry
                    // got its name.
                    EXPECT_FALSE(name.starts_with("held-") || name.starts_with(".done-held-")) << name;
                }
                std::size_t previous_seen = 0;
                if (fs::exists(live)) {
                    std::string now = TempDir::read(live);
                    // The new body counts as whole only in a replacement. A mixture or a part of
                    // the two contents fails in both modes.
                    EXPECT_TRUE(previous.contains(now) || (replacing && now == "incoming")) << now;
                    previous_seen += previous.contains(now);
                }
                for (const auto& copy : eddies(folder / "docs")) {
                    EXPECT_TRUE(previous.contains(TempDir::read(copy))) << copy;
                    ++previous_seen;
                }
                // Zero would mean that the user's body was lost, two that it was both live and
                // copied. With "incoming" live, for example, the live file adds nothing and
                // exactly one conflict copy has to make up the one.
                EXPECT_EQ(previous_seen, 1u);
                if (!killed) break;
            }
        }
    }
    // Guards against a test that passes without testing: if the kills stopped working, all
    // children would exit cleanly and the checks above would still hold.
    EXPECT_GT(crashes, 30u);
}

}  // namespace
}  // namespace vesk
