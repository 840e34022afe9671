/*
 * Exercises the code that lands files on disk whole or not at all, and the code that names
 * conflict copies. The landing tests work on real files in a temporary directory, while the
 * platform seam makes a chosen system call fail once and counts calls, so each step can be broken
 * by itself. The path under test is: body into a temporary file, digest check and sync, rename or
 * link to the final name, sync of the directory. After a failure the tests look at the error, the
 * target and the directory listing, where a leftover temporary file would show up. The naming
 * tests pass a fixed time and compare exact strings.
 */
#include "settle.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drift.h"
#include "support/round_files.h"
#include "support/temp_dir.h"

namespace vesk::settle {
namespace {

namespace fs = std::filesystem;
using platform::Call;
using vesk::testing::TempDir;
namespace seam = platform::seam;

// Names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // directory_iterator gives entries in an unspecified order, so the sort below is what lets
    // tests compare the whole listing with an exact vector. Hidden names are listed too, so a
    // leftover .vesk-tmp- file makes that comparison fail.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An empty string is refused, so a field missing between two dashes does not pass as hex.
bool is_lower_hex(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Cuts off the 10-byte prefix and splits the rest at each dash: ".vesk-tmp-1f-1234abcd-3" gives
// "1f", "1234abcd" and "3". The prefix check is an EXPECT because gtest's ASSERT macros need a
// function returning void. A name shorter than 10 bytes makes substr throw.
std::vector<std::string> temp_fields(const std::string& name) {
    EXPECT_EQ(name.rfind(".vesk-tmp-", 0), 0u) << name;
    std::vector<std::string> fields;
    std::string rest = name.substr(10);
    std::size_t start = 0;
    // The step moves start past the dash just found. The loop ends when no dash is left, with the
    // last field not yet stored, hence the push after it.
    for (std::size_t dash; (dash = rest.find('-', start)) != std::string::npos; start = dash + 1)
        fields.push_back(rest.substr(start, dash - start));
    fields.push_back(rest.substr(start));
    return fields;
}

// gtest builds a new fixture for every test, so each one starts with its own seam scope and
// directory. Tests compare call counts with exact numbers and mostly without a reset, so they rely
// on counts starting from zero. Members are destroyed in reverse order: dir_ goes first, while
// seam_ is still alive.
class SettleTest : public ::testing::Test {
protected:
    seam::Scope seam_;
    TempDir dir_;
};

// ---- temporary names ----

TEST(TempName, ThreeLowercaseHexFieldsAndTheCounterTellsNamesApart) {
    // Read before any name is made, as a lower bound for the counter field. Other tests in the
    // same process may have advanced the counter already, so no exact value can be expected.
    std::size_t before = TEMP_SEQ.load();
    std::string a = temp_name_at(0x1234ABCD);
    std::string b = temp_name_at(0x1234ABCD);  // the same nanosecond
    auto fa = temp_fields(a), fb = temp_fields(b);
    ASSERT_EQ(fa.size(), 3u);
    ASSERT_EQ(fb.size(), 3u);
    char pid[16];
    // Plain %x without padding, since the fields carry no leading zeros.
    std::snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(::getpid()));
    EXPECT_EQ(fa[0], pid);
    EXPECT_EQ(fa[1], "1234abcd");
    EXPECT_EQ(fa[0], fb[0]);
    EXPECT_EQ(fa[1], fb[1]);
    EXPECT_NE(fa[2], fb[2]);
    // Holds because nothing else takes a name between the two calls. A test running in parallel
    // threads of this process would break the exact +1.
    EXPECT_EQ(std::stoull(fb[2], nullptr, 16), std::stoull(fa[2], nullptr, 16) + 1);
    EXPECT_GE(std::stoull(fa[2], nullptr, 16), before);

    EXPECT_EQ(temp_fields(temp_name_at(0))[1], "0");
    // 2^100 in hex is a 1 followed by 25 zeros, and adding 15 turns the last zero into f. The
    // value does not fit in 64 bits, so a formatter that narrowed the time would lose the leading
    // 1.
    u128 big = (static_cast<u128>(1) << 100) + 15;
    EXPECT_EQ(temp_fields(temp_name_at(big))[1], "1000000000000000000000000f");

    for (const auto& f : temp_fields(temp_name())) {
        EXPECT_TRUE(is_lower_hex(f)) << f;
        // Zero itself is written as a single "0"; any other value must start with a nonzero digit.
        EXPECT_TRUE(f == "0" || f[0] != '0') << "leading zero in " << f;
    }
}

// ---- atomic_write ----

TEST_F(SettleTest, AtomicWriteReplacesTheTargetSyncsAndLeavesNoTemporaryFile) {
    auto target = dir_.write("weaves.json", "old");
    ASSERT_TRUE(atomic_write(target, "new content"));
    EXPECT_EQ(TempDir::read(target), "new content");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"weaves.json"});
    // One full sync for the body. Without it a power cut after the rename could leave the new name
    // on incomplete content.
    EXPECT_EQ(seam::count(Call::FullFsync), 1u);
    EXPECT_EQ(seam::count(Call::SyncDirectory), 1u);  // the directory holding the new name
}

TEST_F(SettleTest, AtomicWriteCreatesMissingParentsAndSyncsWhereItMadeThem) {
    auto target = dir_ / "state" / "deep" / "file.json";
    ASSERT_TRUE(atomic_write(target, "x"));
    EXPECT_EQ(TempDir::read(target), "x");
    // "state" in the root, "deep" in "state", the file in "deep".
    EXPECT_EQ(seam::count(Call::SyncDirectory), 3u);
    EXPECT_EQ(names_in(dir_ / "state" / "deep"), std::vector<std::string>{"file.json"});
}

// A bare name has an empty parent_path(), which cannot be opened or synced as a directory, so this
// case has to be handled as the current directory.
TEST_F(SettleTest, AtomicWriteOfABareFileNameWorksInTheCurrentDirectory) {
    auto old = fs::current_path();
    fs::current_path(dir_.path());
    auto result = atomic_write("bare.json", "here");
    // The current directory belongs to the whole process, so it is put back before any ASSERT. A
    // failing ASSERT returns from the test at once and would leave later tests running in a
    // directory that is about to be removed.
    fs::current_path(old);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(TempDir::read(dir_ / "bare.json"), "here");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"bare.json"});
}

TEST_F(SettleTest, AtomicWriteFailuresLeaveTheOldFileAndNoTemporaryFile) {
    auto target = dir_.write("t.json", "old");
    struct Case {
        Call call;
        int err;
        ErrorKind kind;
    };
    // One failure comes before the new name is in place and one is the replacing step itself. Both
    // must leave "old" behind, which is also why the second round can use the same target without
    // writing it again.
    for (auto c : {Case{Call::FullFsync, EIO, ErrorKind::Other},
                   Case{Call::Rename, EACCES, ErrorKind::PermissionDenied}}) {
        // Arms a single failure, which the atomic_write below uses up, so the next round starts
        // with nothing armed.
        seam::fail_next(c.call, c.err);
        auto r = atomic_write(target, "new");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().raw_os_error(), c.err);
        EXPECT_EQ(TempDir::read(target), "old");
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.json"});
    }

    // A regular file stands where a parent directory is needed, so making the parents cannot
    // succeed.
    dir_.write("file", "");
    auto under_file = atomic_write(dir_ / "file" / "x.json", "x");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), ErrorKind::NotADirectory);
}

TEST_F(SettleTest, AtomicWriteReportsAFailedDirectorySync) {
    auto target = dir_.write("t.json", "old");
    // The directory is synced after the rename, so this error does not mean that the old content
    // is still there. The test therefore checks the error and the missing temporary file, and
    // makes no claim about what the target holds.
    seam::fail_next(Call::SyncDirectory, EIO);
    auto r = atomic_write(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), EIO);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.json"});
}

// ---- streaming writer ----

TEST_F(SettleTest, CommitLandsANewFileWithItsMetadataAndSyncsTheDirectory) {
    auto target = dir_ / "sub" / "body.bin";
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w) << w.error().debug();
    // The temporary file sits in the target's own directory, which create has just made. A rename
    // cannot cross file systems, and the same directory rules that out.
    EXPECT_EQ(w->temp_path().parent_path(), dir_ / "sub");
    EXPECT_TRUE(w->temp_path().filename().string().starts_with(".vesk-tmp-"));
    ASSERT_TRUE(w->write_all("hello "));
    ASSERT_TRUE(w->write_all("world"));
    EXPECT_EQ(w->written(), 11u);
    // Creating "sub" costs calls of its own. Clearing the counts here makes the two checks at the
    // end cover the commit alone.
    seam::reset();

    // Committing takes the writer as an rvalue, so it is used up whether the commit succeeds or
    // fails.
    auto landed = std::move(*w).commit_checked(drift::digest("hello world"), /*replace=*/false);
    ASSERT_TRUE(landed) << landed.error().debug();
    EXPECT_EQ(landed->written, 11u);
    EXPECT_EQ(landed->metadata.size, 11u);
    // A rename keeps the inode, so metadata taken from the temporary file before the landing still
    // describes the file now found under the target name. Equal inode numbers show that it is the
    // same file and not a copy.
    EXPECT_EQ(landed->metadata.ino, platform::lstat(target)->ino);
    EXPECT_EQ(TempDir::read(target), "hello world");
    EXPECT_EQ(names_in(dir_ / "sub"), std::vector<std::string>{"body.bin"});
    EXPECT_EQ(seam::count(Call::FullFsync), 1u);
    EXPECT_EQ(seam::count(Call::SyncDirectory), 1u);
}

TEST_F(SettleTest, UppercaseDigestCommitsAndReplaceOverwrites) {
    auto target = dir_.write("f", "old");
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all("new"));
    std::string upper = drift::digest("new");
    // The cast to unsigned char keeps toupper defined for every char value. Digits pass through
    // unchanged; a to f become capitals.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(std::move(*w).commit_checked(upper, /*replace=*/true));
    EXPECT_EQ(TempDir::read(target), "new");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"f"});
}

TEST_F(SettleTest, DroppedWriterLeavesNothingBehind) {
    {
        // The inner block ends the life of both writers before the directory is listed. `moved` is
        // destroyed first and owns the temporary file; the emptied `w` follows and must do
        // nothing.
        auto w = AtomicStreamWriter::create(dir_ / "never");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write_all("partial"));
        auto moved = std::move(*w);  // the moved-from writer must not remove anything twice
        EXPECT_TRUE(fs::exists(moved.temp_path()));
    }
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(SettleTest, DigestMismatchLeavesTheTargetAsItWas) {
    auto target = dir_.write("f", "original");
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all("tampered"));
    // replace=true on purpose: replacing is allowed here, so the digest is the one thing that can
    // keep "original" in place.
    auto r = std::move(*w).commit_checked(drift::digest("expected"), /*replace=*/true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "整文件校验失败，拒绝落地");
    EXPECT_EQ(TempDir::read(target), "original");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"f"});

    // A digest of another length never matches, whatever its prefix.
    auto w2 = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w2->write_all("x"));
    std::string longer = drift::digest("x") + "0";
    EXPECT_FALSE(std::move(*w2).commit_checked(longer, true));
    EXPECT_EQ(TempDir::read(target), "original");
}

TEST_F(SettleTest, CreateIfAbsentCommitOntoAnExistingFileFails) {
    auto target = dir_.write("f", "theirs");
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w->write_all("ours"));
    // The digest is right, so the refusal comes from the landing step, which must not replace a
    // file that somebody else has put there.
    auto r = std::move(*w).commit_checked(drift::digest("ours"), /*replace=*/false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(TempDir::read(target), "theirs");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"f"});
}

TEST_F(SettleTest, FailuresBeforeLandingRemoveTheTemporaryFile) {
    auto target = dir_ / "f";
    struct Case {
        const char* what;
        Call call;
        int err;
    };
    // Each case breaks a different step before the file has its final name. EACCES from the
    // exclusive rename goes straight back to the caller. It must not lead to the link fallback,
    // which would succeed here and land the file.
    for (auto c : {Case{"sync", Call::FullFsync, EIO}, Case{"metadata", Call::Fstat, EIO},
                   Case{"exclusive rename", Call::RenameExcl, EACCES}}) {
        auto w = AtomicStreamWriter::create(target);
        ASSERT_TRUE(w->write_all("body"));
        seam::fail_next(c.call, c.err);
        auto r = std::move(*w).commit_checked(drift::digest("body"), false);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().raw_os_error(), c.err) << c.what;
        EXPECT_TRUE(names_in(dir_.path()).empty()) << c.what;
    }

    // The caller's check vetoes after the body is durable.
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w->write_all("body"));
    bool ran = false;
    // This check runs before the landing and can still stop it. Its error comes back to the caller
    // unchanged, and the staged body is removed as with any other failure.
    auto r = std::move(*w).commit_checked(drift::digest("body"), false, [&]() -> Status {
        ran = true;
        EXPECT_GE(seam::count(Call::FullFsync), 1u);
        return fail(ErrorKind::Interrupted, "本轮同步已暂停");
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(ran);
    EXPECT_EQ(r.error().message(), "本轮同步已暂停");
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(SettleTest, FailedDirectorySyncAfterLandingIsReported) {
    auto target = dir_ / "f";
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w->write_all("body"));
    // Armed after create, so the sync that fails is the one following the landing. A caller who
    // gets this error cannot conclude that the target is absent.
    seam::fail_next(Call::SyncDirectory, EIO);
    auto r = std::move(*w).commit_checked(drift::digest("body"), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), EIO);
    // The body is in place, but the caller was told it may not survive a power cut.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"f"});
}

TEST_F(SettleTest, StagingDirectoryIsUsedOnlyOnTheTargetsVolume) {
    fs::create_directory(dir_ / "staged-downloads");
    auto target = dir_ / "folder" / "f";
    // The staging directory is on the target's volume, so the final rename works from there.
    // Create also makes the missing "folder" for the target.
    auto same = AtomicStreamWriter::create_staged(target, dir_ / "staged-downloads");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->temp_path().parent_path(), dir_ / "staged-downloads");
    ASSERT_TRUE(same->write_all("x"));
    ASSERT_TRUE(std::move(*same).commit_checked(drift::digest("x"), false));
    EXPECT_EQ(TempDir::read(target), "x");
    EXPECT_TRUE(names_in(dir_ / "staged-downloads").empty());

    // A staging directory that does not exist is no error: the temporary file goes beside the
    // target instead.
    auto missing = AtomicStreamWriter::create_staged(dir_ / "folder" / "g", dir_ / "missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->temp_path().parent_path(), dir_ / "folder");

    // Makes sure the next case really has two devices. On a system where this does not hold, the
    // test stops here instead of passing for the wrong reason.
    ASSERT_FALSE(same_volume(dir_.path(), "/proc"));  // another device on every Linux system
    auto other = AtomicStreamWriter::create_staged(dir_ / "folder" / "h", fs::path("/proc"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->temp_path().parent_path(), dir_ / "folder");
}

TEST_F(SettleTest, WriterBeneathAFolderLandsInTheDirectoryItOpenedWhateverIsSwappedIn) {
    fs::create_directories(dir_ / "root/sub");
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "staged-downloads");
    auto root = platform::DirHandle::open(dir_ / "root");
    ASSERT_TRUE(root);
    // The target is given twice: relative to the opened root, and as a full path. What follows
    // shows that the landing goes by the opened directory and not by looking the full path up
    // again.
    auto w = AtomicStreamWriter::create_beneath(*root, "sub/new/f", dir_ / "root/sub/new/f", dir_ / "staged-downloads");
    ASSERT_TRUE(w) << w.error().debug();
    EXPECT_EQ(w->temp_path().parent_path(), dir_ / "staged-downloads");
    ASSERT_TRUE(w->write_all("body"));

    // Another process puts a link to a folder outside in the subfolder's place before the landing.
    fs::rename(dir_ / "root/sub", dir_ / "root/elsewhere");
    // From now on root/sub leads to outside, while the directory opened for the target has moved
    // along to root/elsewhere/new. A landing that resolved the path again would follow the link;
    // one through the open handle still reaches the directory it started with.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root/sub");
    auto r = std::move(*w).commit_checked(drift::digest("body"), false);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(TempDir::read(dir_ / "root/elsewhere/new/f"), "body");
    EXPECT_TRUE(names_in(dir_ / "outside").empty());
    EXPECT_TRUE(names_in(dir_ / "staged-downloads").empty());

    // A link on the way when the writer is made is refused: nothing is made through it.
    auto through = AtomicStreamWriter::create_beneath(*root, "sub/g", dir_ / "root/sub/g", std::nullopt);
    ASSERT_FALSE(through);
    // root/sub is still the link made above, so the walk down from the root must stop there with
    // ELOOP.
    EXPECT_EQ(through.error().raw_os_error(), ELOOP);
    // A parent step, an empty path and an empty component are refused as invalid input, before
    // anything is created.
    for (const char* bad : {"sub/..", "", "a//b"})
        EXPECT_EQ(AtomicStreamWriter::create_beneath(*root, bad, dir_ / "x", std::nullopt).error().kind(),
                  ErrorKind::InvalidInput)
            << bad;
    EXPECT_TRUE(names_in(dir_ / "outside").empty());
}

TEST_F(SettleTest, MatchesContentWithoutDisturbingTheRunningDigest) {
    auto w = AtomicStreamWriter::create(dir_ / "f");
    // matches_content asks for a digest in the middle of writing. Finishing the running digest
    // itself would spoil it for later writes, so "def" is added afterwards and the digest of all
    // six bytes has to come out right.
    ASSERT_TRUE(w->write_all("abc"));
    std::string d = drift::digest("abc");
    EXPECT_TRUE(w->matches_content(3, d));
    std::string upper = d;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(w->matches_content(3, upper));
    EXPECT_FALSE(w->matches_content(4, d));  // right digest, wrong length
    // 63 of the 64 digits: a correct prefix is not a match.
    EXPECT_FALSE(w->matches_content(3, d.substr(0, 63)));
    EXPECT_FALSE(w->matches_content(3, drift::digest("abd")));

    ASSERT_TRUE(w->write_all("def"));
    EXPECT_TRUE(w->matches_content(6, drift::digest("abcdef")));

    // The reader starts at the first byte although six bytes have already been written, and
    // reading must not disturb the writer: the commit below still succeeds with the digest of the
    // whole body.
    auto reader = w->staged_reader();
    ASSERT_TRUE(reader) << reader.error().debug();
    std::string back(6, '\0');
    ASSERT_TRUE(io::read_exact(*reader, std::span<char>(back.data(), back.size())));
    EXPECT_EQ(back, "abcdef");

    EXPECT_TRUE(std::move(*w).commit_checked(drift::digest("abcdef"), false));
}

TEST_F(SettleTest, NoExclusiveRenameLandsThroughTheLinkFallback) {
    auto target = dir_ / "f";
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w->write_all("body"));
    seam::fail_next(Call::RenameExcl, EINVAL);  // a Linux file system without RENAME_NOREPLACE
    auto r = std::move(*w).commit_checked(drift::digest("body"), false);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(TempDir::read(target), "body");
    // The fallback links the staged file to the target name, which gives the file two names, and
    // then removes the staged one. A count of 1 shows that the second step took place.
    EXPECT_EQ(platform::lstat(target)->nlink, 1u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"f"});
    EXPECT_EQ(seam::count(Call::Link), 1u);
    EXPECT_EQ(seam::count(Call::SyncDirectory), 1u);
}

TEST_F(SettleTest, FallbackNeverReplacesAnExistingFile) {
    auto staged = dir_.write("staged", "ours");
    auto target = dir_.write("f", "theirs");
    // With the exclusive rename unavailable, not replacing depends on link, which fails if the new
    // name exists. The staged file stays too, so the caller still has its content after the
    // failure.
    seam::fail_next(Call::RenameExcl, EINVAL);
    auto r = install_new_file(staged, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(TempDir::read(target), "theirs");
    EXPECT_EQ(TempDir::read(staged), "ours");
}

TEST_F(SettleTest, NeitherExclusiveRenameNorLinkGivesTheUnsupportedMessage) {
    // On Linux ENOTSUP and EOPNOTSUPP are the same number, so the third round repeats the first
    // there. Elsewhere they can differ, and all three must give the same message.
    for (int err : {ENOTSUP, ENOSYS, EOPNOTSUPP}) {
        auto w = AtomicStreamWriter::create(dir_ / "f");
        ASSERT_TRUE(w->write_all("body"));
        seam::fail_next(Call::RenameExcl, err);
        // Both calls have to fail. With only the rename refused, the link would land the file.
        seam::fail_next(Call::Link, err);
        auto r = std::move(*w).commit_checked(drift::digest("body"), false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
        EXPECT_EQ(r.error().message(),
                  "这个磁盘无法安全新建同步文件。已保留本地和云端原件，请选择本机 APFS 磁盘上的同步文件夹。");
        EXPECT_TRUE(names_in(dir_.path()).empty());
    }
    // Other link failures come back as they are.
    auto staged = dir_.write("staged", "x");
    seam::fail_next(Call::RenameExcl, ENOTSUP);
    // EPERM is not among the codes taken to mean "unsupported", so the caller sees a permission
    // error and not the advice to choose another disk.
    seam::fail_next(Call::Link, EPERM);
    auto r = install_new_file(staged, dir_ / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
}

TEST_F(SettleTest, StagedNameThatCannotBeRemovedIsRetriedWhenTheWriterIsDropped) {
    auto target = dir_ / "f";
    auto w = AtomicStreamWriter::create(target);
    ASSERT_TRUE(w->write_all("body"));
    seam::fail_next(Call::RenameExcl, EINVAL);
    // The link has already put the body in place when removing the staged name fails, so the
    // commit still counts as a success.
    seam::fail_next(Call::Unlink, EBUSY);
    auto r = std::move(*w).commit_checked(drift::digest("body"), false);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(TempDir::read(target), "body");
    // The refused removal and the retry that worked. `w` is still in scope here, so the retry has
    // happened by the time commit_checked returns.
    EXPECT_EQ(seam::count(Call::Unlink), 2u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"f"});

    auto staged = dir_.write("staged", "x");
    seam::fail_next(Call::RenameExcl, EINVAL);
    seam::fail_next(Call::Unlink, EBUSY);
    auto installed = install_new_file(staged, dir_ / "g");
    ASSERT_TRUE(installed);
    // Success with the value false: the file has landed, but the staged name could not be removed.
    // install_new_file does not try again, so the leftover is the caller's to clean up.
    EXPECT_FALSE(*installed);
    EXPECT_EQ(TempDir::read(dir_ / "g"), "x");
}

TEST_F(SettleTest, MoveNewEntry) {
    auto a = dir_.write("a", "A");
    auto b = dir_.write("b", "B");
    auto exists = move_new_entry(a, b);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(TempDir::read(b), "B");

    // Whole directories can be moved as well. Directories cannot be hard-linked on Linux, so the
    // link fallback would be no help for them.
    fs::create_directories(dir_ / "d" / "inner");
    ASSERT_TRUE(move_new_entry(dir_ / "d", dir_ / "e"));
    EXPECT_TRUE(fs::is_directory(dir_ / "e" / "inner"));

    // The same refusal that install_new_file works around with a link ends here in Unsupported.
    seam::fail_next(Call::RenameExcl, ENOSYS);
    auto unsupported = move_new_entry(a, dir_ / "c");
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(unsupported.error().message(), UNSUPPORTED_LANDING);

    // The explicit length 2 keeps the NUL byte; without it the literal would count as empty. C
    // calls stop at the first NUL and would act on "c" instead, hence the check at the end that
    // "c" does not exist.
    auto nul = fs::path((dir_ / "c").native() + std::string("\0x", 2));
    auto bad = move_new_entry(a, nul);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
    // install_new_file does not try a link for a path that names no file.
    auto bad_install = install_new_file(a, nul);
    ASSERT_FALSE(bad_install);
    EXPECT_EQ(bad_install.error().kind(), ErrorKind::InvalidInput);
    // The count covers the whole test, so it also shows that move_new_entry did not try a link
    // after ENOSYS.
    EXPECT_EQ(seam::count(Call::Link), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "c"));
}

TEST_F(SettleTest, SameVolumeAndLongPath) {
    fs::create_directory(dir_ / "x");
    EXPECT_TRUE(same_volume(dir_.path(), dir_ / "x"));
    // A path that cannot be examined counts as another volume, whichever side it is on. For
    // create_staged this means staging beside the target.
    EXPECT_FALSE(same_volume(dir_.path(), dir_ / "missing"));
    EXPECT_FALSE(same_volume(dir_ / "missing", dir_.path()));
    EXPECT_FALSE(same_volume(dir_.path(), "/proc"));
    EXPECT_EQ(long_path("a/b c"), fs::path("a/b c"));
}

// ---- conflict-copy names ----

constexpr u128 T = 1'700'000'000'123;
// T in decimal, as it appears in the names; change the two together. It has 13 digits, the one
// length legacy_git_ref_name accepts.
const std::string TS = "1700000000123";

TEST(EddyName, OrdinaryForms) {
    struct Case {
        const char* path;
        const char* device;
        std::uint64_t n;
        std::string want;
    };
    // The name is split at its last dot, so "archive.tar.gz" has the stem "archive.tar" and the
    // extension "gz". A dot in first place does not start an extension, which keeps ".profile"
    // whole, while "..foo" splits into "." and "foo". A trailing dot is dropped, and so is a
    // trailing slash. A stem that is not valid UTF-8 becomes "file"; such an extension is left
    // out. Counter 0 is not written.
    const std::vector<Case> cases = {
        {"a/report.txt", "本机", 0, "a/report (eddy 本机 " + TS + ").txt"},
        {"a/report.txt", "本机", 1, "a/report (eddy 本机 " + TS + " 1).txt"},
        {"a/report.txt", "本机", 2, "a/report (eddy 本机 " + TS + " 2).txt"},
        {"report.txt", "本机", 0, "./report (eddy 本机 " + TS + ").txt"},
        {"/abs/x/archive.tar.gz", "Mac", 0, "/abs/x/archive.tar (eddy Mac " + TS + ").gz"},
        {"d/.profile", "本机", 0, "d/.profile (eddy 本机 " + TS + ")"},
        {"d/notes.", "本机", 0, "d/notes (eddy 本机 " + TS + ")"},
        {"d/..foo", "本机", 0, "d/. (eddy 本机 " + TS + ").foo"},
        {"d/Makefile", "本机", 0, "d/Makefile (eddy 本机 " + TS + ")"},
        {"d/报告 终稿.docx", "小明的 iPhone", 0, "d/报告 终稿 (eddy 小明的 iPhone " + TS + ").docx"},
        {"d/😀🎉.png", "📱", 3, "d/😀🎉 (eddy 📱 " + TS + " 3).png"},
        {"d/dir/", "本机", 0, "d/dir (eddy 本机 " + TS + ")"},
        {"d/\xff\xfe.txt", "本机", 0, "d/file (eddy 本机 " + TS + ").txt"},
        {"d/ok.\xff", "本机", 0, "d/ok (eddy 本机 " + TS + ")"},
        {"d/a.b", " My:Phone\t", 0, "d/a (eddy My_Phone_ " + TS + ").b"},
        {"d/a.b", "   ", 0, "d/a (eddy 本机 " + TS + ").b"},
    };
    // Comparing native() checks the exact bytes. fs::path equality works by components and would
    // let differences such as a doubled slash pass.
    for (const auto& c : cases) EXPECT_EQ(eddy_candidate(c.path, c.device, T, c.n).native(), c.want) << c.path;
    // The time is not padded: zero is written as one digit.
    EXPECT_EQ(eddy_candidate("x.txt", "d", 0, 0).native(), "./x (eddy d 0).txt");
}

TEST(EddyName, SanitizeDevice) {
    struct Case {
        std::string label;
        std::string want;
    };
    // Replacing comes before trimming. The tab in " My:Phone\t" turns into "_" and stays, while
    // the leading space is trimmed, giving "My_Phone_". Trimming covers Unicode spaces too, such
    // as U+3000 and U+00A0, but leaves the space inside "iPhone 15". Bytes that are not UTF-8
    // become U+FFFD, and a label with nothing left becomes 本机.
    const std::vector<Case> cases = {
        {" My:Phone\t", "My_Phone_"},
        {"   ", "本机"},
        {"", "本机"},
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"x\ny\x7f", "x_y_"},
        {"\u3000\u00a0iPhone 15\u2003\u202f", "iPhone 15"},
        {"\u0085tail", "_tail"},  // a C1 control is replaced, not trimmed
        {"\xffname", "\uFFFDname"},
        {"小明的 iPad", "小明的 iPad"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_device(c.label), c.want) << c.label;
}

using testing::valid_utf8;

TEST(EddyName, LongNamesStayWithin255BytesAndCutAtCharacterBoundaries) {
    // 300 bytes, longer than the whole name may be, so each has to be cut even before the suffix
    // is added.
    const std::string stem300(300, 's');
    const std::string ext300(300, 'e');
    auto name_of = [](const fs::path& p) { return p.filename().native(); };

    // Long stem, short extension: the extension stays whole.
    std::string n1 = name_of(eddy_candidate("d/" + stem300 + ".extension", "本机", T, 0));
    // The suffix takes 28 bytes and ".extension" 10, so 217 bytes of the stem remain: 217 + 28 +
    // 10 = 255.
    EXPECT_EQ(n1.size(), 255u);
    EXPECT_TRUE(n1.ends_with(" (eddy 本机 " + TS + ").extension"));

    // Long extension: cut to 250 - suffix, the stem keeps the rest.
    std::string suffix = " (eddy 本机 " + TS + ")";
    std::string n2 = name_of(eddy_candidate("d/stem." + ext300, "本机", T, 0));
    EXPECT_EQ(n2.size(), 255u);
    EXPECT_TRUE(n2.starts_with("stem" + suffix + "."));
    // With a 28-byte suffix the extension gets 250 - 28 = 222 bytes. Together with the stem, 4,
    // and the dot, 1, that fills the 255 exactly.
    EXPECT_EQ(n2.size() - (4 + suffix.size() + 1), 250 - suffix.size());

    // Multi-byte characters are never split, with or without a counter, in stem, extension
    // and device label alike.
    std::string cjk, emoji, device;
    // 120 characters of 3 bytes and 90 of 4 bytes are 360 bytes each, so both are too long for a
    // name. The device label has 60 bytes and must be cut as well.
    for (int i = 0; i < 120; ++i) cjk += "汉";
    for (int i = 0; i < 90; ++i) emoji += "😀";
    for (int i = 0; i < 20; ++i) device += "机";
    struct Case {
        std::string path;
        std::string device;
    };
    const std::vector<Case> cases = {
        {"d/" + cjk + ".txt", "本机"},   {"d/" + emoji + ".txt", "本机"}, {"d/x" + cjk, "本机"},
        {"d/a." + cjk, "本机"},          {"d/a." + emoji, "p"},          {"d/" + cjk + "." + emoji, device},
        {"d/" + stem300, std::string(60, 'a')},
    };
    for (const auto& c : cases) {
        // No counter, one digit, and the largest 64-bit value with 20 digits. The suffix grows
        // with the counter, so the room left for stem and extension has to be worked out from its
        // real length.
        for (std::uint64_t n : {0ull, 7ull, 18446744073709551615ull}) {
            std::string name = name_of(eddy_candidate(c.path, c.device, T, n));
            EXPECT_LE(name.size(), 255u) << c.path;
            EXPECT_TRUE(valid_utf8(name)) << name;
            EXPECT_NE(name.find(" (eddy "), std::string::npos);
        }
    }
    std::string cut = name_of(eddy_candidate("d/" + cjk, "本机", T, 0));
    std::string cut_stem = cut.substr(0, cut.find(" (eddy "));
    // After the 28-byte suffix 227 bytes remain, room for 75 characters of 3 bytes, 225 in all. A
    // remainder would mean a split character, and the lower bound catches a cut that throws away
    // far too much.
    EXPECT_EQ(cut_stem.size() % 3, 0u);
    EXPECT_GT(cut_stem.size(), 200u);

    // The device label is cut to 48 bytes: 60 ASCII letters keep 48, 3-byte characters 16.
    EXPECT_EQ(name_of(eddy_candidate("d/a", std::string(60, 'a'), T, 0)),
              "a (eddy " + std::string(48, 'a') + " " + TS + ")");
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "机";
    EXPECT_EQ(name_of(eddy_candidate("d/a", device, T, 0)), "a (eddy " + sixteen + " " + TS + ")");
}

TEST(EddyName, GitReferenceForms) {
    struct Case {
        const char* path;
        const char* device;
        std::uint64_t n;
        std::string want;
    };
    // Git does not allow spaces in reference names, so these use dashes and no brackets. There is
    // no extension here: the dot in "feature.x" becomes a dash like other characters that do not
    // fit. Letters and number signs of any script stay, as does "_". Dashes are not merged, so
    // "fix😀" gives "fix-" and then the separator's own dash. A name that is not valid UTF-8
    // becomes "ref".
    const std::vector<Case> cases = {
        {"r/.git/refs/heads/main", "本机", 0, "r/.git/refs/heads/vesk-main-本机-" + TS},
        {"r/.git/refs/heads/main", "本机", 1, "r/.git/refs/heads/vesk-main-本机-" + TS + "-1"},
        {"r/.git/refs/heads/feature.x", "本机", 0, "r/.git/refs/heads/vesk-feature-x-本机-" + TS},
        {".git/refs/tags/v1.2", "My Phone", 0, ".git/refs/tags/vesk-v1-2-My-Phone-" + TS},
        {".git/refs/heads/功能_分支Ⅻ²", "本机", 0, ".git/refs/heads/vesk-功能_分支Ⅻ²-本机-" + TS},
        {".git/refs/heads/fix😀", "本机", 0, ".git/refs/heads/vesk-fix--本机-" + TS},
        {".git/refs/heads/\xff", "本机", 0, ".git/refs/heads/vesk-ref-本机-" + TS},
        {"p.git/refs/heads/a.b", "本机", 0, "p.git/refs/heads/vesk-a-b-本机-" + TS},
    };
    for (const auto& c : cases) EXPECT_EQ(eddy_candidate(c.path, c.device, T, c.n).native(), c.want) << c.path;

    std::string long_name(300, 'b');
    std::string got = eddy_candidate(".git/refs/heads/" + long_name, "本机", T, 12).filename().native();
    // "vesk-" takes 5 bytes and the tail 24, which leaves 226 of the 300 letters. The cut falls on
    // the name alone, so device, time and counter stay readable.
    EXPECT_EQ(got.size(), 255u);
    EXPECT_TRUE(got.ends_with("-本机-" + TS + "-12"));
}

TEST(EddyName, InsideGitRefs) {
    struct Case {
        const char* dir;
        bool want;
    };
    // The argument is the directory holding the entry. It counts when a component that is ".git"
    // or ends in ".git" is followed by refs, directly or after logs, worktrees/<name> or
    // modules/<path>, where the module path may have several parts. Without that component,
    // "refs/heads" is an ordinary folder. The comparison is case-sensitive, and ".git-not" does
    // not match.
    const std::vector<Case> cases = {
        {".git/refs/heads", true},
        {"repo/.git/refs", true},
        {"/home/u/repo/.git/refs/remotes/origin", true},
        {".git/logs/refs/remotes/origin", true},
        {"project.git/refs/tags", true},
        {".git/worktrees/w1/refs/heads", true},
        {".git/modules/sub/refs/heads", true},
        {".git/modules/a/b/refs/heads", true},
        {".git/refs/heads/", true},
        {".git/objects", false},
        {".git", false},
        {"refs/heads", false},
        {"logs/refs", false},
        {".GIT/refs/heads", false},
        {"x/.git-not/refs", false},
        {"worktrees/w1/refs", false},
        {".", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(inside_git_refs(c.dir), c.want) << c.dir;
}

TEST(EddyName, LegacyGitRefName) {
    // The hash covers the complete old file name without its directory, cut to 24 hex digits. The
    // same old name therefore gives the same new one each time, and names differing in device or
    // time stay apart even when their stems are equal.
    const std::string hex24 = drift::digest("main (eddy 本机 " + TS + ")").substr(0, 24);
    EXPECT_EQ(legacy_git_ref_name(".git/refs/heads/main (eddy 本机 " + TS + ")"), "vesk-recovered-main-" + hex24);

    struct Case {
        std::string path;
        bool some;
    };
    // The last " (eddy " counts, so a stem may contain an earlier one, and a device label may
    // contain spaces. Behind the closing bracket there may be nothing or a dot and more text, so
    // ".lock" passes and "x" does not. A counter may carry a plus sign but must be at least 1,
    // since 0 is never written, and must stay below 2^32, which is 4294967296.
    const std::vector<Case> cases = {
        {".git/refs/heads/main (eddy 本机 " + TS + " 2)", true},
        {".git/refs/heads/main (eddy 本机 " + TS + " +2)", true},
        {".git/refs/heads/main (eddy 我的 手机 " + TS + ")", true},
        {".git/refs/heads/main (eddy 本机 " + TS + ").lock", true},
        {".git/refs/heads/a (eddy x) (eddy 本机 " + TS + ")", true},
        {".git/refs/heads/main (eddy 本机 170000000012)", false},   // 12 digits
        {".git/refs/heads/main (eddy 本机 " + TS + " 0)", false},   // counter 0
        {".git/refs/heads/main (eddy 本机 " + TS + " 4294967296)", false},
        {".git/refs/heads/main (eddy " + TS + ")", false},           // no device
        {".git/refs/heads/main (eddy  " + TS + ")", false},          // empty device
        {".git/refs/heads/main (eddy 本机 " + TS + ")x", false},
        {".git/refs/heads/main (eddy 本机 17000000001234)", false},  // 14 digits
        {".git/refs/heads/main (eddy 本机 170000000012a)", false},
        {".git/refs/heads/ (eddy 本机 " + TS + ")", false},          // empty stem
        {".git/refs/heads/main", false},
        {"docs/main (eddy 本机 " + TS + ")", false},                 // outside a reference tree
        {"main (eddy 本机 " + TS + ")", false},
        {".git/refs/heads/\xff (eddy 本机 " + TS + ")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(legacy_git_ref_name(c.path).has_value(), c.some) << c.path;

    auto with_counter = legacy_git_ref_name(".git/refs/heads/feature.x (eddy 本机 " + TS + " 2)");
    ASSERT_TRUE(with_counter);
    EXPECT_TRUE(with_counter->starts_with("vesk-recovered-feature-x-"));
    // The dot of "feature.x" has become a dash, and 24 hex digits follow the last dash.
    EXPECT_EQ(with_counter->size(), std::string("vesk-recovered-feature-x-").size() + 24);

    std::string long_stem;
    for (int i = 0; i < 40; ++i) long_stem += "汉";  // 120 bytes, cut to 78
    auto cut = legacy_git_ref_name(".git/refs/heads/" + long_stem + " (eddy 本机 " + TS + ")");
    ASSERT_TRUE(cut);
    // "vesk-recovered-" is 15 bytes, then 26 characters of 3 bytes, one dash and 24 hex digits:
    // 118 in all. The limit of 78 falls on a character boundary.
    EXPECT_EQ(cut->size(), 15 + 78 + 1 + 24u);
}

TEST_F(SettleTest, EddyPathSkipsExistingEntriesWithoutFollowingLinks) {
    dir_.write("a/report.txt", "mine");
    auto first = eddy_path_at(dir_ / "a" / "report.txt", "本机", T);
    EXPECT_EQ(first, dir_ / "a" / ("report (eddy 本机 " + TS + ").txt"));
    dir_.write("a/report (eddy 本机 " + TS + ").txt", "");
    // fs::exists follows links and would call this name free, because its target is missing. The
    // entry still occupies the name, so the search has to look at the link itself and go on to
    // counter 2.
    fs::create_symlink("nowhere", dir_ / "a" / ("report (eddy 本机 " + TS + " 1).txt"));  // dangling
    EXPECT_EQ(eddy_path_at(dir_ / "a" / "report.txt", "本机", T),
              dir_ / "a" / ("report (eddy 本机 " + TS + " 2).txt"));

    // With the real clock: 13 digits of milliseconds.
    std::string name = eddy_path(dir_ / "a" / "report.txt", "本机").filename().native();
    ASSERT_TRUE(name.starts_with("report (eddy 本机 ")) << name;
    EXPECT_EQ(name.size(), std::string("report (eddy 本机 ").size() + 13 + std::string(").txt").size());
    // The original, the plain candidate and the link. The returned name is not reserved, so
    // another process can still take it before the caller uses it.
    EXPECT_EQ(names_in(dir_ / "a").size(), 3u);  // nothing created
}

TEST_F(SettleTest, EddyPathUnreservedSkipsReservedCloudPaths) {
    const fs::path root = dir_.path();
    dir_.write("docs/a.txt", "x");
    // Turns a disk path into the slash-separated path relative to the root, the same form as the
    // reserved names below. Without it a candidate's full path would not match any of them.
    LogicalPath logical = [&](const fs::path& disk) { return disk.lexically_relative(root).generic_string(); };
    std::string c0 = "docs/a (eddy 本机 " + TS + ").txt";
    std::string c1 = "docs/a (eddy 本机 " + TS + " 1).txt";
    std::string c2 = "docs/a (eddy 本机 " + TS + " 2).txt";

    // Candidate 0 is free on disk but reserved in the listing.
    std::set<std::string> reserved = {c0};
    EXPECT_EQ(eddy_path_unreserved_at(root / "docs" / "a.txt", "本机",
                                      [&](std::string_view p) { return reserved.contains(std::string(p)); },
                                      logical, T),
              root / c1);

    // Candidate 1 exists on disk as well: the next free, unreserved one wins.
    dir_.write(c1, "");
    std::map<std::string, int> listing = {{c0, 1}};
    // This overload takes the listing itself and looks for its keys. It uses the real clock, so
    // only the directory and the start of the name can be checked.
    auto found = eddy_path_unreserved(root / "docs" / "a.txt", "本机", listing, logical);
    EXPECT_EQ(found.parent_path(), root / "docs");
    EXPECT_TRUE(found.filename().native().starts_with("a (eddy 本机 "));
    // The fixed time again, now with both obstacles: counter 0 is in the listing and counter 1 on
    // disk, so the search has to test each candidate against both and ends at 2.
    EXPECT_EQ(eddy_path_unreserved_at(root / "docs" / "a.txt", "本机",
                                      [&](std::string_view p) { return listing.contains(std::string(p)); },
                                      logical, T),
              root / c2);
}

}  // namespace
}  // namespace vesk::settle
