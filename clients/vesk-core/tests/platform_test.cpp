/*
 * Checks the file system wrappers against a real temporary directory, comparing their results with
 * what plain system calls and std::filesystem see. The shared fixture gives each test its own
 * directory and a seam scope, through which a test plans failures with a chosen errno and reads
 * how often a kind of call was made. That lets retries and fallbacks run without a faulty disk or
 * another kernel. Failures come back as values, checked by error kind and, where the exact cause
 * matters, by raw errno. The last tests work through open directory handles, where a path is
 * resolved beneath the handle instead of from the root.
 */
#include "platform/platform.h"
#include "platform/dir_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using vesk::testing::TempDir;

// Owns a raw descriptor for a test's scope, so an ASSERT that returns early still closes it. The
// -1 of a failed open is held but not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

class PlatformTest : public ::testing::Test {
protected:
    // Declared before the directory and so destroyed after it: the scope is still in place while
    // the directory is cleaned up. Tests that check exact totals rely on the counts starting at
    // zero.
    seam::Scope seam_;
    TempDir dir_;
};

TEST_F(PlatformTest, MetadataCarriesNanosecondTimesTypeAndIdentity) {
    auto file = dir_.write("f.txt", "hello");
    // utimensat takes the access time first and the modification time second; the two values
    // differ in seconds and nanoseconds, so swapped fields would show.
    timespec times[2] = {{1'600'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The relative target is resolved from the link's own directory, so it names the file written
    // above.
    fs::create_symlink("f.txt", dir_ / "link");

    auto m = lstat(file);
    ASSERT_TRUE(m) << m.error().debug();
    EXPECT_TRUE(m->is_file());
    EXPECT_EQ(m->size, 5u);
    EXPECT_EQ(m->mtime, (Timespec{1'700'000'000, 987'654'321}));
    EXPECT_EQ(m->atime, (Timespec{1'600'000'000, 123'456'789}));
    // 1,700,000,000 s times 10^9 plus 987,654,321 ns; a double could not hold this exactly.
    EXPECT_EQ(m->mtime.nanos_saturating(), 1'700'000'000'987'654'321);
    struct stat st{};
    // The leading :: picks the system call; an unqualified stat here is the wrapper under test.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(m->dev, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(m->ino, static_cast<std::uint64_t>(st.st_ino));
    if (m->birthtime) {  // only where the file system reports one
        auto now = std::chrono::system_clock::now().time_since_epoch();
        EXPECT_GT(m->birthtime->sec, 0);
        // The clock is cut to whole seconds, so one second of slack absorbs a small disagreement
        // with the file system's time.
        EXPECT_LE(m->birthtime->sec, std::chrono::duration_cast<std::chrono::seconds>(now).count() + 1);
    }

    auto link_meta = lstat(dir_ / "link");
    ASSERT_TRUE(link_meta);
    EXPECT_TRUE(link_meta->is_symlink());
    auto followed = stat(dir_ / "link");
    ASSERT_TRUE(followed);
    EXPECT_TRUE(followed->is_file());
    EXPECT_EQ(followed->ino, m->ino);

    Fd fd(::open(file.c_str(), O_RDONLY));
    auto by_fd = fstat(fd.get());
    ASSERT_TRUE(by_fd);
    EXPECT_EQ(by_fd->ino, m->ino);
    EXPECT_EQ(by_fd->mtime, m->mtime);

    auto dir_meta = stat(dir_.path());
    ASSERT_TRUE(dir_meta);
    EXPECT_TRUE(dir_meta->is_dir());
}

TEST_F(PlatformTest, TimesSaturateAtTheSigned64BitLimits) {
    // Nanoseconds count forward even from negative seconds: -1 s plus 0.5 s is -0.5 s.
    EXPECT_EQ((Timespec{-1, 500'000'000}).nanos_saturating(), -500'000'000);
    // This many seconds times 10^9 does not fit in 64 bits, so the result is clamped to the limit,
    // not wrapped.
    EXPECT_EQ((Timespec{INT64_MAX, 0}).nanos_saturating(), INT64_MAX);
    EXPECT_EQ((Timespec{INT64_MIN, 0}).nanos_saturating(), INT64_MIN);
}

TEST_F(PlatformTest, FailuresAreOsErrorsMappedBySymbol) {
    auto missing = lstat(dir_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
    EXPECT_NE(missing.error().message().find("missing"), std::string::npos);

    dir_.write("file", "x");
    // A regular file in the middle of a path gives ENOTDIR, which must stay distinct from a name
    // that does not exist.
    auto through_file = stat(dir_ / "file" / "below");
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().kind(), ErrorKind::NotADirectory);

    EXPECT_EQ(fstat(-1).error().kind(), ErrorKind::Other);  // EBADF
    EXPECT_EQ(fstat(-1).error().raw_os_error(), EBADF);
}

TEST_F(PlatformTest, PathsWithNulNeverReachTheSystem) {
    auto a = dir_.write("a", "a");
    // The explicit length of 2 keeps the NUL and the b; built from the bare literal, the string
    // would end before the NUL. A C call given this path would stop at "a", an existing file.
    std::string with_nul = (dir_ / "a").native() + std::string("\0b", 2);
    auto nul = fs::path(with_nul);
    // All five calls run while the list is built, before the first result is looked at.
    for (auto st : {rename_excl(a, nul), platform::rename(a, nul), link(a, nul), unlink(nul), sync_directory(nul)}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
    }
    EXPECT_EQ(lstat(nul).error().kind(), ErrorKind::InvalidInput);
    // The truncated name "a" was never touched by any of them.
    EXPECT_EQ(TempDir::read(a), "a");
    // The path is refused before the call is counted, so no link was even attempted.
    EXPECT_EQ(seam::count(Call::Link), 0u);
}

TEST_F(PlatformTest, ExclusiveRenameNeverReplaces) {
    auto a = dir_.write("a", "A");
    auto b = dir_.write("b", "B");
    auto r = rename_excl(a, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(TempDir::read(a), "A");
    EXPECT_EQ(TempDir::read(b), "B");

    ASSERT_TRUE(rename_excl(a, dir_ / "c"));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(TempDir::read(dir_ / "c"), "A");

    // Directories move too.
    fs::create_directory(dir_ / "d");
    ASSERT_TRUE(rename_excl(dir_ / "d", dir_ / "e"));
    EXPECT_TRUE(fs::is_directory(dir_ / "e"));
}

TEST_F(PlatformTest, SwapExchangesTwoEntriesAndPlainRenameReplaces) {
    auto a = dir_.write("a", "A");
    auto b = dir_.write("b", "B");
    ASSERT_TRUE(rename_swap(a, b));
    EXPECT_EQ(TempDir::read(a), "B");
    EXPECT_EQ(TempDir::read(b), "A");
    // A swap needs both entries to exist; it does not turn into a plain move when the second one
    // is absent.
    auto missing = rename_swap(a, dir_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

    // After the swap a holds "B", so replacing b with it must leave "B" there.
    ASSERT_TRUE(platform::rename(a, b));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(TempDir::read(b), "B");
}

TEST_F(PlatformTest, LinkUnlinkAndRemoveDir) {
    auto a = dir_.write("a", "A");
    ASSERT_TRUE(link(a, dir_ / "b"));
    EXPECT_EQ(lstat(a)->nlink, 2u);
    EXPECT_EQ(lstat(a)->ino, lstat(dir_ / "b")->ino);
    auto again = link(a, dir_ / "b");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);

    ASSERT_TRUE(unlink(a));
    // Unlinking removes one name only; the content stays reachable through the other.
    EXPECT_EQ(TempDir::read(dir_ / "b"), "A");
    EXPECT_EQ(unlink(a).error().kind(), ErrorKind::NotFound);

    fs::create_directory(dir_ / "d");
    dir_.write("d/x", "");
    EXPECT_EQ(remove_dir(dir_ / "d").error().kind(), ErrorKind::DirectoryNotEmpty);
    ASSERT_TRUE(unlink(dir_ / "d/x"));
    ASSERT_TRUE(remove_dir(dir_ / "d"));
    EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(PlatformTest, FullSyncRepeatsInterruptedAttempts) {
    auto file = dir_.write("f", "data");
    Fd fd(::open(file.c_str(), O_WRONLY));
    // Two planned interruptions and the attempt that succeeds make the three counted calls below.
    seam::fail_next(Call::FullFsync, EINTR, 2);
    ASSERT_TRUE(full_fsync(fd.get()));
    EXPECT_EQ(seam::count(Call::FullFsync), 3u);

    // EIO is not retried: it comes back to the caller after the one planned failure.
    seam::fail_next(Call::FullFsync, EIO);
    auto failed = full_fsync(fd.get());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().raw_os_error(), EIO);
    EXPECT_TRUE(full_fsync(fd.get()));  // the plan was used up
}

TEST_F(PlatformTest, DirectorySync) {
    EXPECT_TRUE(sync_directory(dir_.path()));
    EXPECT_EQ(sync_directory(dir_ / "missing").error().kind(), ErrorKind::NotFound);
    auto file = dir_.write("f", "");
    EXPECT_EQ(sync_directory(file).error().kind(), ErrorKind::NotADirectory);
    // The two refused directories count too, because each attempt got as far as the seam.
    EXPECT_EQ(seam::count(Call::SyncDirectory), 3u);
}

TEST_F(PlatformTest, FlockHeldElsewhereWouldBlock) {
    auto file = dir_.write("lock", "");
    Fd first(::open(file.c_str(), O_RDWR));
    // A flock belongs to the open file description, so two separate opens conflict even within one
    // process.
    Fd second(::open(file.c_str(), O_RDWR));
    ASSERT_TRUE(flock(first.get(), LOCK_EX | LOCK_NB));
    auto busy = flock(second.get(), LOCK_EX | LOCK_NB);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ErrorKind::WouldBlock);

    // The unlock has to be repeated after the interruption; otherwise the first descriptor would
    // keep the lock and the second could not take it.
    seam::fail_next(Call::Flock, EINTR);
    ASSERT_TRUE(flock(first.get(), LOCK_UN));
    EXPECT_TRUE(flock(second.get(), LOCK_EX | LOCK_NB));
}

TEST_F(PlatformTest, SeamLetsCallsThroughThenFailsThemWithoutTouchingTheSystem) {
    auto a = dir_.write("a", "A");
    // The first call goes through, the second and third fail, and the fourth goes through again,
    // which gives the count of 4.
    seam::fail_next(Call::RenameExcl, EINVAL, /*times=*/2, /*after=*/1);
    ASSERT_TRUE(rename_excl(a, dir_ / "b"));  // let through
    for (int i = 0; i < 2; ++i) {
        auto r = rename_excl(dir_ / "b", dir_ / "c");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().raw_os_error(), EINVAL);
        EXPECT_TRUE(fs::exists(dir_ / "b"));  // nothing moved
    }
    ASSERT_TRUE(rename_excl(dir_ / "b", dir_ / "c"));
    EXPECT_EQ(seam::count(Call::RenameExcl), 4u);
    // The refused exclusive rename must not fall back to a plain one, which could replace an
    // existing target.
    EXPECT_EQ(seam::count(Call::Rename), 0u);

    seam::fail_next(Call::Lstat, EACCES);
    // Reset drops the planned failure as well as the counts, so lstat succeeds and is counted as
    // the first call.
    seam::reset();
    EXPECT_TRUE(lstat(dir_ / "c"));
    EXPECT_EQ(seam::count(Call::Lstat), 1u);
}

// ---- directories opened beneath a directory ----

TEST_F(PlatformTest, OpenBeneathNeverFollowsALinkWithTheOneCallOrTheWalk) {
    fs::create_directories(dir_ / "root/a/b");
    // The target of the link has a real b, so opening link/b can fail only because of the link.
    fs::create_directories(dir_ / "outside/b");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root/link");
    auto root = DirHandle::open(dir_ / "root");
    ASSERT_TRUE(root);
    // One pass with the kernel's confined resolution, one with the walk it falls back to.
    for (bool walk : {false, true}) {
        // Ten planned failures are more than one pass uses, so every confined open in it reports
        // ENOSYS and the walk does the work.
        if (walk) seam::fail_next(Call::OpenBeneath, ENOSYS, 10);
        auto b = root->open_beneath("a/b");
        ASSERT_TRUE(b) << b.error().debug();
        EXPECT_EQ(b->meta()->ino, lstat(dir_ / "root/a/b")->ino);
        auto through = root->open_beneath("link/b");
        ASSERT_FALSE(through) << walk;
        EXPECT_EQ(through.error().raw_os_error(), ELOOP) << walk;
        EXPECT_EQ(root->open_beneath("a/missing").error().kind(), ErrorKind::NotFound) << walk;
        // A parent step, an empty component, a dot component and an absolute path are refused as
        // input, before the seam counts them.
        for (const char* bad : {"../root", "a//b", "./a", "/a"})
            EXPECT_EQ(root->open_beneath(bad).error().kind(), ErrorKind::InvalidInput) << bad;
        auto made = root->make_beneath("link/c");
        EXPECT_FALSE(made) << walk;
        EXPECT_FALSE(fs::exists(dir_ / "outside/c")) << walk;
    }
    // Each pass counts four calls, for a/b, link/b, a/missing and link/c; the malformed paths add
    // none, so two passes give 8.
    EXPECT_EQ(seam::count(Call::OpenBeneath), 8u);
}

TEST_F(PlatformTest, MakeBeneathMakesWhatIsMissingAndEntriesMoveRelativeToTheHandles) {
    fs::create_directories(dir_ / "root/a");
    auto root = DirHandle::open(dir_ / "root");
    ASSERT_TRUE(root);
    auto made = root->make_beneath("a/b/c");
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_TRUE(fs::is_directory(dir_ / "root/a/b/c"));
    EXPECT_EQ(seam::count(Call::SyncDirectory), 2u);  // where b and c were made

    auto fd = made->create_file("f");
    ASSERT_TRUE(fd);
    // create_file hands back a raw descriptor that the caller has to close.
    Fd file(*fd);
    EXPECT_EQ(made->create_file("f").error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(made->create_file("x/y").error().kind(), ErrorKind::InvalidInput);

    // The directory moves away; what is done through its handle still happens in it.
    fs::rename(dir_ / "root/a/b/c", dir_ / "root/moved");
    auto a = root->open_beneath("a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(rename_excl_at(made->fd(), "f", made->fd(), "g", "f -> g"));
    // Even the entry itself counts as an existing target for an exclusive rename.
    EXPECT_EQ(rename_excl_at(made->fd(), "g", made->fd(), "g", "g").error().kind(), ErrorKind::AlreadyExists);
    ASSERT_TRUE(link_at(made->fd(), "g", a->fd(), "h", "g -> h"));
    ASSERT_TRUE(unlink_at(made->fd(), "g", "g"));
    ASSERT_TRUE(rename_at(a->fd(), "h", made->fd(), "g", "h -> g"));
    EXPECT_TRUE(fs::exists(dir_ / "root/moved/g"));
    EXPECT_FALSE(fs::exists(dir_ / "root/a/h"));
    ASSERT_TRUE(unlink_at(made->fd(), "g", "g"));
    // The directory must be empty by now, which is why g is unlinked first.
    ASSERT_TRUE(remove_dir_at(root->fd(), "moved", "moved"));
    EXPECT_FALSE(fs::exists(dir_ / "root/moved"));
    // These calls take a single name: a/b exists, but a path with a separator is refused.
    EXPECT_EQ(unlink_at(root->fd(), "a/b", "a/b").error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace vesk::platform
