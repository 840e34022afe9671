// Local file observation on real files: versions, the changed-file error, stamps and the digesters.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "drift.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using commands::LocalFileVersion;
using testing::TempDir;

// Rewrites the file's bytes in place (same inode) and puts its modification time back.
void rewrite_in_place(const fs::path& p, const std::string& bytes) {
    struct stat before{};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

void set_mtime(const fs::path& p, std::int64_t sec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

bool changed(const Status& s) { return !s && commands::is_local_file_changed(s.error()); }
template <class T>
bool changed(const Result<T>& r) {
    return !r && commands::is_local_file_changed(r.error());
}

TEST(Versions, FromMetadataRules) {
    TempDir tmp;
    auto file = tmp.write("f", "abc");
    auto v = LocalFileVersion::from_path(file);
    ASSERT_TRUE(v) << v.error().debug();
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(v->device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(v->inode, st.st_ino);
    EXPECT_EQ(v->changed_s, st.st_ctim.tv_sec);
    EXPECT_EQ(v->changed_ns, st.st_ctim.tv_nsec);
    EXPECT_EQ(v->size, 3u);

    // A link is not a file version, even when it points at one.
    fs::create_symlink(file, tmp / "link");
    auto link = LocalFileVersion::from_path(tmp / "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "条目已不是普通文件");
    EXPECT_EQ(link.error().kind(), ErrorKind::Other);
    EXPECT_FALSE(commands::is_local_file_changed(link.error()));

    platform::FileMeta zero;
    zero.mode = S_IFREG | 0644;
    zero.ino = 0;
    auto unsupported = LocalFileVersion::from_metadata(zero);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(unsupported.error().message(), "此磁盘无法核对本地文件身份，已保留本地文件");

    auto missing = LocalFileVersion::from_path(tmp / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

    // Before 1970 the modification time is 0 for every file; the other fields still differ.
    auto other = tmp.write("g", "xyz");
    set_mtime(file, -86400);
    set_mtime(other, -5);
    auto a = LocalFileVersion::from_path(file), b = LocalFileVersion::from_path(other);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->modified_ns, 0u);
    EXPECT_EQ(b->modified_ns, 0u);
    EXPECT_NE(*a, *b);
}

TEST(Versions, ChangedFileError) {
    Error e = commands::local_file_changed("docs/a.txt");
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_EQ(e.message(), "同步期间本地条目已变化，已保留本地操作，请重试：docs/a.txt");
    const auto* payload = e.get<commands::LocalFileChanged>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->message, "docs/a.txt");
    EXPECT_EQ(payload->display(), e.message());
    EXPECT_EQ(e.cause(), nullptr);
}

TEST(Versions, RewriteInPlaceWithRestoredTimeIsCaught) {
    TempDir tmp;
    auto file = tmp.write("doc.txt", "version one");
    auto seen = LocalFileVersion::from_path(file);
    ASSERT_TRUE(seen);
    auto stamp = commands::observed_file_stamp(file);
    ASSERT_TRUE(stamp && *stamp);

    rewrite_in_place(file, "version two");
    auto now = LocalFileVersion::from_path(file);
    ASSERT_TRUE(now);
    ASSERT_EQ(now->inode, seen->inode);
    ASSERT_EQ(now->size, seen->size);
    ASSERT_EQ(now->modified_ns, seen->modified_ns);
    if (now->changed_s == seen->changed_s && now->changed_ns == seen->changed_ns)
        GTEST_SKIP() << "the file system kept the status-change time; no identity can tell the versions apart";

    EXPECT_TRUE(changed(commands::check_file_version(file, "doc.txt", *seen)));
    // The lighter stamp cannot see it: size and modification time are the same.
    EXPECT_TRUE(commands::check_observed_file(file, "doc.txt", *stamp));
    // An observation against the old version's stamp reads the new body, and the holder of the old
    // version (for example a held edit) refuses the file.
    auto observed = commands::observe_file(file, "doc.txt", seen->modified_ns, seen->size);
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->whole, drift::digest("version two"));
    EXPECT_NE(observed->version, *seen);
}

TEST(Versions, ReplacementByRenameIsCaught) {
    TempDir tmp;
    auto file = tmp.write("a", "same");
    auto seen = LocalFileVersion::from_path(file);
    ASSERT_TRUE(seen);
    auto twin = tmp.write("b", "same");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, twin.c_str(), times, 0), 0);
    fs::rename(twin, file);
    EXPECT_TRUE(changed(commands::check_file_version(file, "a", *seen)));
}

TEST(Versions, VanishedAndOtherPaths) {
    TempDir tmp;
    auto file = tmp.write("a", "x");
    auto seen = LocalFileVersion::from_path(file);
    ASSERT_TRUE(seen);
    auto stamp = commands::observed_file_stamp(file);
    ASSERT_TRUE(stamp);
    fs::remove(file);

    auto gone = commands::check_file_version(file, "a", *seen);
    EXPECT_TRUE(changed(gone));
    EXPECT_EQ(gone.error().message(), "同步期间本地条目已变化，已保留本地操作，请重试：a");
    EXPECT_TRUE(changed(commands::check_observed_file(file, "a", *stamp)));
    EXPECT_TRUE(commands::check_observed_file(file, "a", std::nullopt));
    EXPECT_EQ(commands::path_is_missing(file).value_or(false), true);
    auto absent = commands::observed_file_stamp(file);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // Something new where nothing was expected.
    tmp.write("a", "new");
    EXPECT_TRUE(changed(commands::check_observed_file(file, "a", std::nullopt)));

    // A directory: the stamp fails as invalid data; it is not missing.
    fs::create_directories(tmp / "d");
    auto dir = commands::observed_file_stamp(tmp / "d");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(dir.error().message(), "条目已不是普通文件");
    EXPECT_EQ(commands::path_is_missing(tmp / "d").value_or(true), false);
    EXPECT_FALSE(commands::check_file_version(tmp / "d", "d", *seen));
    EXPECT_FALSE(changed(commands::check_file_version(tmp / "d", "d", *seen)));
}

TEST(Observation, ReadsAndChecksTheFile) {
    TempDir tmp;
    auto file = tmp.write("body.bin", "hello world");
    auto v = LocalFileVersion::from_path(file);
    ASSERT_TRUE(v);
    auto observed = commands::observe_file(file, "body.bin", v->modified_ns, v->size);
    ASSERT_TRUE(observed) << observed.error().debug();
    EXPECT_EQ(observed->whole, drift::digest("hello world"));
    EXPECT_EQ(observed->version, *v);

    // A file that moved on since the caller's stamp is not read.
    EXPECT_TRUE(changed(commands::observe_file(file, "body.bin", v->modified_ns, v->size + 1)));
    EXPECT_TRUE(changed(commands::observe_file(file, "body.bin", v->modified_ns + 1, v->size)));

    // A digester that changes the file while it reads: the second look catches it.
    commands::BodyDigester meddling = [&](io::Reader& body) -> Result<std::string> {
        auto digest = drift::digest_stream(body);
        rewrite_in_place(file, "HELLO WORLD");
        return digest;
    };
    auto meddled = commands::observe_file(file, "body.bin", v->modified_ns, v->size, meddling);
    auto after = LocalFileVersion::from_path(file);
    ASSERT_TRUE(after);
    if (after->changed_s != v->changed_s || after->changed_ns != v->changed_ns) {
        EXPECT_TRUE(changed(meddled));
    }

    // A name swapped for another file while it was read.
    auto again = LocalFileVersion::from_path(file);
    ASSERT_TRUE(again);
    commands::BodyDigester swapping = [&](io::Reader& body) -> Result<std::string> {
        auto digest = drift::digest_stream(body);
        auto other = tmp.write("other", "HELLO WORLD");
        fs::rename(other, file);
        return digest;
    };
    EXPECT_TRUE(changed(commands::observe_file(file, "body.bin", again->modified_ns, again->size, swapping)));

    // A link at the path: opening follows it, but the final look at the name (links not
    // followed) finds a link, not the file that was read.
    auto target = tmp.write("target", "abc");
    fs::create_symlink(target, tmp / "via-link");
    auto tv = LocalFileVersion::from_path(target);
    ASSERT_TRUE(tv);
    auto via = commands::observe_file(tmp / "via-link", "via-link", tv->modified_ns, tv->size);
    ASSERT_FALSE(via);
    EXPECT_EQ(via.error().message(), "条目已不是普通文件");
}

TEST(Observation, NeverBlocksOnAPipe) {
    TempDir tmp;
    auto fifo = tmp / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer holds the pipe: a blocking open would wait forever.
    auto observed = commands::observe_file(fifo, "pipe", 0, 0);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().message(), "条目已不是普通文件");
}

TEST(Observation, ReadingLeavesTheAccessTime) {
    TempDir tmp;
    auto p = tmp / "a.txt";
    { std::ofstream(p) << "body"; }
    // An access time before the modification time is the one a plain read would move.
    struct timespec times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto observed = commands::observe_file(p, "a.txt", commands::LocalFileVersion::from_path(p)->modified_ns, 4);
    ASSERT_TRUE(observed) << observed.error().message();
    struct stat after{};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1'000'000'000);
}

TEST(Observation, ReferenceDigester) {
    TempDir tmp;
    const std::string ref = "0123456789abcdef0123456789abcdef01234567\n";
    auto file = tmp.write("HEAD", ref);
    auto v = LocalFileVersion::from_path(file);
    ASSERT_TRUE(v);
    bool is_ref = false;
    auto observed = commands::observe_file(file, "HEAD", v->modified_ns, v->size,
                                           commands::reference_digester(v->size, is_ref));
    ASSERT_TRUE(observed);
    EXPECT_TRUE(is_ref);
    EXPECT_EQ(observed->whole, drift::digest(ref));

    // A file that grew by one byte after the stamp: N + 1 bytes read, no reference, and the
    // observation fails at its second look.
    bool grown_ref = true;
    commands::BodyDigester grow = [&](io::Reader& body) -> Result<std::string> {
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        return commands::reference_digester(v->size, grown_ref)(body);
    };
    EXPECT_TRUE(changed(commands::observe_file(file, "HEAD", v->modified_ns, v->size, grow)));
    EXPECT_FALSE(grown_ref);
}

TEST(Observation, OpenLocalBody) {
    TempDir tmp;
    fs::create_directories(tmp / "folder" / "d");
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", (tmp / "folder").string()}}));
    ASSERT_TRUE(root);
    tmp.write("folder/d/f.txt", "12345");
    auto body = commands::open_local_body(*root, "d/f.txt", 5);
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(drift::digest_stream(*body).value_or(""), drift::digest("12345"));

    auto wrong_size = commands::open_local_body(*root, "d/f.txt", 4);
    ASSERT_FALSE(wrong_size);
    EXPECT_EQ(wrong_size.error().message(), "同步期间本地条目已变化，已保留本地操作，请重试：d/f.txt");

    fs::create_symlink(tmp / "folder" / "d" / "f.txt", tmp / "folder" / "d" / "l.txt");
    auto link = commands::open_local_body(*root, "d/l.txt", 5);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "同步路径包含链接或重解析点：d/l.txt");
    // A pipe in its place is no body (and is never waited on).
    ASSERT_EQ(::mkfifo((tmp / "folder" / "d" / "p").c_str(), 0600), 0);
    auto pipe = commands::open_local_body(*root, "d/p", 0);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().message(), "条目已不是普通文件");
    EXPECT_FALSE(commands::open_local_body(*root, "d/../d/f.txt", 5));
}

}  // namespace
}  // namespace vesk
