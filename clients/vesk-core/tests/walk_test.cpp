// The walk of the synced folder on real temporary folders: order, fields, the ignore report,
// what is skipped without a word, and trees deeper than any path the system takes whole.
#include "commands/walk.h"

#include <fcntl.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "commands.h"
#include "commands/local_names.h"
#include "support/temp_dir.h"

namespace vesk::commands {
namespace {

using testing::TempDir;

std::vector<std::string> paths(const std::vector<WalkEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path.str());
    return out;
}

// What one call of `walk_capturing` gives: the sorted entries, and the text printed meanwhile,
// which is the ignore report or "".
struct Walked {
    std::vector<WalkEntry> entries;
    std::string out;
};

// Walks with no local aliases. The capture ends before the result is checked, so a failed walk
// cannot leave stdout redirected for later tests. The check is not fatal: after a failure the
// caller gets an empty list and its own expectations fail too.
Walked walk_capturing(const std::filesystem::path& root, const ignore::Rules& rules = {}) {
    local_names::LocalNames names;
    ::testing::internal::CaptureStdout();
    auto entries = walk_folder(root, rules, names);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(entries) << entries.error().debug();
    return {entries ? *entries : std::vector<WalkEntry>{}, out};
}

TEST(Walk, SortedByCloudPathBytesWithTheirFields) {
    TempDir dir;
    dir.write("a.txt", "abc");
    dir.write("a/x", "12345");
    std::filesystem::create_directory(dir / "b");
    dir.write("B", "");
    auto [entries, out] = walk_capturing(dir.path());
    EXPECT_EQ(out, "");
    // "." (0x2E) sorts before "/" (0x2F), capitals before lowercase: not a depth-first order.
    EXPECT_EQ(paths(entries), (std::vector<std::string>{"B", "a", "a.txt", "a/x", "b"}));
    // The expected fields come from a fresh lstat of the same item, so nothing here depends on the
    // clock or on inode numbers. A folder reports size 0 whatever the file system says, and has a
    // key; a file has its real size and no key.
    for (const auto& e : entries) {
        SCOPED_TRACE(e.path);
        auto meta = platform::lstat(dir / e.path.str());
        ASSERT_TRUE(meta);
        EXPECT_EQ(e.disk_path(dir.path()), dir / e.path.str());
        EXPECT_EQ(e.mtime_ns, mtime_ns(*meta));
        EXPECT_EQ(e.is_dir, meta->is_dir());
        if (e.is_dir) {
            EXPECT_EQ(e.size, 0u);
            ASSERT_TRUE(e.directory_key);
            EXPECT_EQ(e.directory_key, disk_directory_key(*meta));
        } else {
            EXPECT_EQ(e.size, meta->size);
            EXPECT_FALSE(e.directory_key);
        }
    }
    // Index 2 is "a.txt" with "abc", index 3 is "a/x" with "12345".
    EXPECT_EQ(entries[2].size, 3u);
    EXPECT_EQ(entries[3].size, 5u);
}

TEST(Walk, EmptyFolderGivesNothingAndNoReport) {
    TempDir dir;
    auto [entries, out] = walk_capturing(dir.path(), ignore::Rules::parse("*.log\n"));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(out, "");
}

TEST(Walk, IgnoreReportCountsEachExcludedEntryOnce) {
    TempDir dir;
    for (int i = 1; i <= 5; ++i) dir.write(std::to_string(i) + ".log", "x");
    dir.write("build/deep/a.log", "x");
    dir.write("build/b.o", "x");
    dir.write("keep/6.log", "x");
    dir.write("keep/ok.txt", "x");
    auto [entries, out] = walk_capturing(dir.path(), ignore::Rules::parse("*.log\nbuild/\n"));
    EXPECT_EQ(paths(entries), (std::vector<std::string>{"keep", "keep/ok.txt"}));
    EXPECT_EQ(out,
              "智能忽略命中（2 类规则，绝不静默跳过）：\n"
              "  · *.log → 6 项（如 1.log、2.log、3.log）\n"
              "  · build/ → 1 项（如 build）\n");
}

TEST(Walk, OnlyIgnoredEntriesGiveAnEmptyListAndAReport) {
    TempDir dir;
    dir.write(".DS_Store", "x");
    auto [entries, out] = walk_capturing(dir.path(), ignore::Rules::parse(".DS_Store\n"));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(out, "智能忽略命中（1 类规则，绝不静默跳过）：\n  · .DS_Store → 1 项（如 .DS_Store）\n");
}

// Rules are printed in the byte order of their text, not in the order they were added: "!x" (0x21)
// comes before "<" (0x3C). A hit without examples loses the bracketed part but keeps its count,
// and a report without hits is no text at all, not even the heading.
TEST(IgnoreReport, TextForms) {
    IgnoreReport report;
    EXPECT_EQ(ignore_report_text(report), "");
    report["<组合规则>"] = IgnoreHit{2, {}};
    report["!x"] = IgnoreHit{1, {"a/x"}};
    EXPECT_EQ(ignore_report_text(report),
              "智能忽略命中（2 类规则，绝不静默跳过）：\n"
              "  · !x → 1 项（如 a/x）\n"
              "  · <组合规则> → 2 项\n");

    // Rules and names from outside reach the terminal with their control characters as text.
    IgnoreReport outside;
    // The escape byte 0x1b comes out as the four characters \x1b, so neither the rule nor the file
    // name can clear the screen or set the window title when the report is printed.
    outside["*\x1b[2J.log"] = IgnoreHit{1, {"d/\x1b]0;t\x07.log"}};
    EXPECT_EQ(ignore_report_text(outside),
              "智能忽略命中（1 类规则，绝不静默跳过）：\n"
              "  · *\\x1b[2J.log → 1 项（如 d/\\x1b]0;t\\x07.log）\n");
}

// Covers links to a folder, to a file and to nothing, then a socket and a pipe. None may appear as
// an entry, and the linked folder must not be entered a second time through its link.
TEST(Walk, LinksAndSpecialFilesAreSkippedSilently) {
    TempDir dir;
    dir.write("f", "x");
    dir.write("sub/inner", "y");
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link-dir");
    std::filesystem::create_symlink(dir / "f", dir / "link-file");
    std::filesystem::create_symlink(dir / "missing", dir / "sub/dangling");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // Binding a Unix socket creates its file, and closing the descriptor leaves that file in place
    // for the walk to meet.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (dir / "sock").string();
    // `sun_path` is a small fixed array and the copy below includes the terminating zero, so the
    // path must be strictly shorter than the array. A long temporary directory fails here instead
    // of overrunning it.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);

    auto [entries, out] = walk_capturing(dir.path(), ignore::Rules::parse("pipe\n"));
    EXPECT_EQ(paths(entries), (std::vector<std::string>{"f", "sub", "sub/inner"}));
    // The pipe is excluded by name before anything looks at it, so it is reported; the socket
    // and the links are not.
    EXPECT_EQ(out, "智能忽略命中（1 类规则，绝不静默跳过）：\n  · pipe → 1 项（如 pipe）\n");
}

// The state folder is skipped at the top of the tree only, so "sub/.vesk" is walked like any other
// folder. Temporary names are skipped at every depth tried, and a folder with such a name goes
// with its contents. Two fields, four fields or an empty field make an ordinary name.
TEST(Walk, StateDirectoryAndTemporaryNames) {
    TempDir dir;
    dir.write(".vesk/anchor.db", "x");
    dir.write("sub/.vesk/kept", "x");
    dir.write(".vesk-tmp-1f-2A-3c", "skipped");
    dir.write("sub/.vesk-tmp-0-0-0", "skipped");
    dir.write(".vesk-tmp-9-9-9/inner", "skipped with its directory");
    dir.write(".vesk-tmp-1-2", "walked");
    dir.write(".vesk-tmp-1-2-3-4", "walked");
    dir.write(".vesk-tmp-1--3", "walked");
    dir.write(".vesk-tmp-1-2-g", "walked");
    // The rule matches a name whose last field is no hexadecimal number. Its line in the report
    // shows that the name reached the ignore rules instead of being dropped silently as a
    // temporary one.
    auto [entries, out] = walk_capturing(dir.path(), ignore::Rules::parse(".vesk-tmp-1-2-g\n"));
    EXPECT_EQ(paths(entries), (std::vector<std::string>{".vesk-tmp-1--3", ".vesk-tmp-1-2", ".vesk-tmp-1-2-3-4", "sub",
                                                        "sub/.vesk", "sub/.vesk/kept"}));
    EXPECT_EQ(out, "智能忽略命中（1 类规则，绝不静默跳过）：\n  · .vesk-tmp-1-2-g → 1 项（如 .vesk-tmp-1-2-g）\n");
}

// Three names are refused: a stray 0xff byte, a backslash, and an encoded surrogate (ed a0 80),
// which is not valid UTF-8. The refused folder counts once and its inner.txt does not count, hence
// 3. The accented name is valid UTF-8 and stays.
TEST(Walk, NamesTheServiceCannotHoldAreLeftOutAndReported) {
    TempDir dir;
    dir.write("bad\xff.txt", "x");
    dir.write("ok/a\\b", "x");
    dir.write("ok/caf\xc3\xa9.txt", "x");
    dir.write("d\xed\xa0\x80/inner.txt", "not entered");
    auto [entries, out] = walk_capturing(dir.path());
    EXPECT_EQ(paths(entries), (std::vector<std::string>{"ok", "ok/caf\xc3\xa9.txt"}));
    EXPECT_EQ(out, "智能忽略命中（1 类规则，绝不静默跳过）：\n"
                   "  · <无法同步的名称> → 3 项（如 bad\\xff.txt、d\\xed\\xa0\\x80、ok/a\\\\b）\n");
}

TEST(Walk, ItemUnderThePlainNameOfAnAliasedPathIsLeftOutAndReported) {
    // "d/x" lives on disk as "d/x (alias)"; a plain "d/x" beside it is another item, never "d/x".
    TempDir dir;
    dir.write("d/x (alias)/in.txt", "the aliased folder's file");
    dir.write("d/x/new.txt", "not entered");
    // The saved pair maps a cloud path to the last name of its disk path, not to a whole path.
    auto names = local_names::LocalNames::from_saved({{"d/x", "x (alias)"}});
    ASSERT_TRUE(names);
    ::testing::internal::CaptureStdout();
    auto entries = walk_folder(dir.path(), {}, *names);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(entries) << entries.error().debug();
    EXPECT_EQ(paths(*entries), (std::vector<std::string>{"d", "d/x", "d/x/in.txt"}));
    // Entry 1 is "d/x". Its cloud path keeps the plain name while its disk path goes through the
    // alias, so opening it reaches the aliased folder and not the plain one beside it.
    EXPECT_EQ((*entries)[1].disk_path(dir.path()), (dir.path() / "d" / "x (alias)").string());
    EXPECT_EQ(out, "智能忽略命中（1 类规则，绝不静默跳过）：\n  · <与同名映射重名> → 1 项（如 d/x）\n");
}

// The two functions answer different questions. A tab or the control character U+009B is escaped
// for display but does not make a name unsyncable; a backslash or malformed UTF-8 does both.
// U+00A0 lies just past the control range and is shown as it is.
TEST(UnsyncableName, Table) {
    struct Case {
        std::string_view name;
        bool unsyncable;
        std::string_view shown;
    };
    // The malformed samples are an overlong form of "/" (c0 af), a three-byte character cut after
    // two bytes, and bytes that never occur in UTF-8. "\x9b" and "2J" are separate literals
    // because the 2 would otherwise be read as part of the hexadecimal escape.
    for (const Case& c : {Case{"plain.txt", false, "plain.txt"}, Case{"caf\xc3\xa9", false, "caf\xc3\xa9"},
                          Case{"tab\there", false, "tab\\x09here"}, Case{"csi\xc2\x9b" "2J", false, "csi\\xc2\\x9b2J"},
                          Case{"nbsp\xc2\xa0", false, "nbsp\xc2\xa0"}, Case{"a\\b", true, "a\\\\b"},
                          Case{"overlong\xc0\xaf", true, "overlong\\xc0\\xaf"},
                          Case{"cut\xe2\x82", true, "cut\\xe2\\x82"}, Case{"\xff\xfe", true, "\\xff\\xfe"}}) {
        EXPECT_EQ(unsyncable_name(c.name), c.unsyncable) << c.name;
        EXPECT_EQ(escaped_name(c.name), c.shown) << c.name;
    }
    // One bad name anywhere makes the whole path unsyncable; the slashes between names do not
    // count against it.
    EXPECT_TRUE(unsyncable_path("ok/x\\y/z"));
    EXPECT_FALSE(unsyncable_path("ok/caf\xc3\xa9/z"));
}

// A start folder that does not exist is an error, not an empty list, so a caller can tell it from
// a folder with nothing in it.
TEST(Walk, ReadFailureFailsTheWalk) {
    TempDir dir;
    local_names::LocalNames names;
    auto missing = walk_folder(dir / "nowhere", ignore::Rules(), names);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// A chain of directories far deeper than the system's path limit, with a file at every level
// after the directory, so that the walk must come back up through directories it closed.
class DeepTree : public ::testing::Test {
protected:
    // Each name has 20 characters, so 320 of them with the slashes between make 320 * 20 + 319 =
    // 6719, well past the 4096 bytes Linux accepts in one path.
    static constexpr int DEPTH = 320;
    static std::string level(int i) { return fmt::format("level-{:03}-abcdefghij", i); }

    // Builds the chain with calls relative to the parent's descriptor, since the full path soon
    // becomes too long to open. `fds[0]` is the temporary folder and `fds[i]` the folder at depth
    // i. Level i and a "z-file" are made side by side in `fds[i]`, so the innermost folder stays
    // empty.
    void SetUp() override {
        int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        for (int i = 0; i < DEPTH; ++i) {
            ASSERT_EQ(::mkdirat(fds.back(), level(i).c_str(), 0700), 0);
            int f = ::openat(fds.back(), "z-file", O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(f, 0);
            ASSERT_EQ(::write(f, "abcd", 4), 4);
            ::close(f);
            int next = ::openat(fds.back(), level(i).c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(next, 0);
            fds.push_back(next);
        }
        dir.write("zz-after", "x");
    }
    // Works from the innermost folder outwards, because a directory can be removed only when
    // empty. When level i - 1 is removed, the previous pass has already taken its "z-file" and its
    // subfolder. The short "zz-after" is left to `dir`, which is destroyed after this runs.
    void TearDown() override {
        // The tree is too deep for path-based removal: take it apart through the descriptors.
        for (int i = static_cast<int>(fds.size()) - 1; i >= 1; --i) {
            ::unlinkat(fds[i - 1], "z-file", 0);
            ::close(fds[i]);
            ::unlinkat(fds[i - 1], level(i - 1).c_str(), AT_REMOVEDIR);
        }
        ::close(fds[0]);
    }

    TempDir dir;
    std::vector<int> fds;
};

TEST_F(DeepTree, WalkedWithoutDepthOrLengthLimits) {
    auto [entries, out] = walk_capturing(dir.path());
    // A folder and a "z-file" for each of the 320 levels, plus "zz-after": 641 entries.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(2 * DEPTH + 1));
    std::string prefix;
    std::vector<std::string> want;
    for (int i = 0; i < DEPTH; ++i) {
        std::string d = prefix + level(i);
        want.push_back(d);
        want.push_back(prefix + "z-file");
        prefix = d + "/";
    }
    want.push_back("zz-after");
    // The list was built level by level, but in byte order the whole chain of folders comes first,
    // since "level" sorts before "z-file". The files follow from the deepest up.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(paths(entries), want);
    // After sorting, the first DEPTH entries are the folders, so this one is the innermost. Its
    // disk path can be put together in full although no single call could open it.
    EXPECT_GT(entries[DEPTH - 1].disk_path(dir.path()).size(), 6000u);
    for (const auto& e : entries) {
        if (e.is_dir) {
            EXPECT_TRUE(e.directory_key) << e.path;
        } else {
            EXPECT_EQ(e.size, e.path == "zz-after" ? 1u : 4u) << e.path;
        }
    }
}

// The paths stay relative to the root, not to the start, so they begin with level 0. The start
// itself is not listed, nor is anything beside it: 319 folders and 319 files remain, which is 2 *
// (DEPTH - 1).
TEST_F(DeepTree, SubtreeWalkStartsBelowTheRoot) {
    local_names::LocalNames names;
    std::vector<WalkEntry> out;
    IgnoreReport report;
    ASSERT_TRUE(walk_dir(dir.path(), dir / level(0), ignore::Rules(), names, out, report));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(2 * (DEPTH - 1)));
    EXPECT_EQ(out[0].path, level(0) + "/" + level(1));
    EXPECT_EQ(out[1].path, level(0) + "/" + level(1) + "/" + level(2));
}

// ---- one thread or several ----

struct ThreadedWalk {
    Status status;
    std::vector<WalkEntry> entries;
    IgnoreReport report;
};

// Each run gets its own list and report, as `walk_dir` writes to those it is handed. The entries
// keep the order the walk gave them; sorting them here would hide a difference between one thread
// and several.
ThreadedWalk walk_on(const std::filesystem::path& root, const ignore::Rules& rules, const local_names::LocalNames& names,
                WalkThreads threads) {
    ThreadedWalk w;
    w.status = walk_dir(root, root, rules, names, w.entries, w.report, threads);
    return w;
}

constexpr WalkThreads ONE_THREAD{1, 0};
// Several threads from the first entry on, so that even a small tree is spread over them.
constexpr WalkThreads SEVERAL_THREADS{4, 0};

// Ignored names, names the service cannot hold, links, a pipe, the state folder, temporary
// names and an aliased folder, spread over many folders at several depths.
class ManyFolders : public ::testing::Test {
protected:
    // Each numbered folder gives 8 entries: itself, three files, n, n/m, n/m/k and deep.txt. Its
    // logs, its build folder, its links and its unsyncable names give none. The later tests rely
    // on these numbers, so a change here changes their totals.
    void SetUp() override {
        dir.write(".vesk/anchor.db", "x");
        dir.write(".vesk/sub/x", "x");
        dir.write(".vesk-tmp-1-2-3", "x");
        dir.write("top.log", "x");
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        for (int i = 0; i < 24; ++i) {
            const std::string d = fmt::format("d{:02}", i);
            for (int f = 0; f < 3; ++f) dir.write(fmt::format("{}/f{}.txt", d, f), std::string(static_cast<std::size_t>(f + i), 'x'));
            dir.write(d + "/x.log", "x");
            dir.write(d + "/n/x.log", "x");
            dir.write(d + "/n/m/k/deep.txt", "x");
            dir.write(d + "/build/out.o", "x");
            if (i % 3 == 0) dir.write(d + "/bad\xff", "x");
            if (i % 4 == 1) dir.write(d + "/n/a\\b", "x");
            // The link lies inside "n", which exists because the logs above were written first.
            if (i % 5 == 2) std::filesystem::create_directory_symlink(dir / "d00", dir / d / "n/link-dir");
            if (i % 5 == 3) std::filesystem::create_symlink(dir / "d00/f0.txt", dir / d / "link-file");
        }
        // A folder large enough to be read on several threads, a run of names each.
        for (int i = 0; i < 2500; ++i) {
            // The four .bak files lie far apart, so that threads reading different runs of names
            // each find some. The report must still name 5, 1000 and 1300 as its examples and just
            // count 2410.
            const bool kept_back = i == 5 || i == 1000 || i == 1300 || i == 2410;
            dir.write(fmt::format("d09/many/f{:04}.{}", i, kept_back ? "bak" : i % 250 == 7 ? "log" : "txt"), "x");
        }
        // Two folders among the many files: one holds a file that is kept, the other a log that is
        // ignored, so its folder is listed without contents.
        dir.write("d09/many/f1200.dir/x.txt", "x");
        dir.write("d09/many/f2300.dir/x.log", "x");
        // "." sorts before "/": the walk meets "d00.x" after all of "d00", the path order before.
        dir.write("d00.x/x.log", "x");
        dir.write("d05/x (alias)/in.txt", "x");
        dir.write("d05/x/new.txt", "x");
        auto aliased = local_names::LocalNames::from_saved({{"d05/x", "x (alias)"}});
        ASSERT_TRUE(aliased);
        names = *aliased;
    }

    TempDir dir;
    local_names::LocalNames names;
    ignore::Rules rules = ignore::Rules::parse("*.log\nbuild/\n*.bak\n");
};

TEST_F(ManyFolders, SeveralThreadsWalkAsOneDoes) {
    const ThreadedWalk one = walk_on(dir.path(), rules, names, ONE_THREAD);
    ASSERT_TRUE(one.status) << one.status.error().debug();
    // The first examples are the first the walk meets, not the first in path order.
    ASSERT_TRUE(one.report.contains("*.log"));
    // Two logs in each of the 24 folders, top.log and d00.x/x.log, then ten in the large folder
    // (7, 257, up to 2257), and the one in f2300.dir: 61. The files in build/ are never looked at.
    EXPECT_EQ(one.report.at("*.log").count, 2u * 24 + 2 + 10 + 1);
    EXPECT_EQ(one.report.at("*.log").examples, (std::vector<std::string>{"d00/n/x.log", "d00/x.log", "d00.x/x.log"}));
    EXPECT_EQ(one.report.at("build/").count, 24u);
    EXPECT_EQ(one.report.at("*.bak").count, 4u);
    EXPECT_EQ(one.report.at("*.bak").examples,
              (std::vector<std::string>{"d09/many/f0005.bak", "d09/many/f1000.bak", "d09/many/f1300.bak"}));
    // Folder 0 has the bad byte since 0 is divisible by 3, folder 1 the backslash since 1 % 4 is
    // 1, and folder 2 neither, so the third example comes from folder 3.
    EXPECT_EQ(one.report.at(std::string(UNSYNCABLE_NAME_RULE)).examples,
              (std::vector<std::string>{"d00/bad\xff", "d01/n/a\\b", "d03/bad\xff"}));
    EXPECT_EQ(one.report.at(std::string(ALIAS_SHADOW_RULE)).examples, std::vector<std::string>{"d05/x"});
    // 24 * 8 for the numbered folders; 3 for d00.x, the aliased d05/x and its in.txt; then the
    // large folder itself, its 2500 - 4 - 10 = 2486 text files, and the two folders in it with one
    // kept file. Together 2685.
    EXPECT_EQ(one.entries.size(), 24u * 8 + 3 + (1 + 2486 + 3));
    // Threads from the first entry on, and threads started while the large folder is read.
    for (WalkThreads threads : {SEVERAL_THREADS, WalkThreads{4, 1000}}) {
        // Thread timing differs from run to run, so each setting is repeated. The lists are
        // compared unsorted: several threads must give the same order as one, not just the same
        // set.
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(fmt::format("after {}, round {}", threads.after, round));
            const ThreadedWalk several = walk_on(dir.path(), rules, names, threads);
            ASSERT_TRUE(several.status) << several.status.error().debug();
            EXPECT_TRUE(several.entries == one.entries);
            EXPECT_EQ(several.report, one.report);
        }
    }
    // What the round is given: the sorted list and the printed report.
    ::testing::internal::CaptureStdout();
    auto folder = walk_folder(dir.path(), rules, names);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(folder);
    std::vector<WalkEntry> sorted = one.entries;
    // `walk_folder` returns its list in path order, so the list from `walk_dir` has to be sorted
    // before the two can be compared.
    sort_walk(sorted);
    EXPECT_TRUE(*folder == sorted);
    EXPECT_EQ(printed, ignore_report_text(one.report));
}

// Lowers this thread's power to read what its mode forbids (root's), and that of the threads it
// starts meanwhile, so that a folder without permissions fails as it does for anyone else.
class WithoutReadingEverything {
public:
    // Clears the two capabilities from the effective set only. They stay in the permitted set,
    // which is what lets the destructor raise them again. Outside Linux this does nothing, and the
    // test that uses it must find out for itself whether a locked folder can be read.
    WithoutReadingEverything() {
#if defined(__linux__)
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // This version of the interface describes 64 capabilities in two 32-bit words; both bits
        // cleared here are in the first word.
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
#endif
    }
    // Linux keeps capabilities per thread, so the object must be destroyed on the thread that made
    // it. If they were not lowered, there is nothing to put back.
    ~WithoutReadingEverything() {
#if defined(__linux__)
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
#endif
    }
    WithoutReadingEverything(const WithoutReadingEverything&) = delete;
    WithoutReadingEverything& operator=(const WithoutReadingEverything&) = delete;

private:
#if defined(__linux__)
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
#endif
    // Stays false when reading or lowering the capabilities failed, so the destructor does not
    // write back a set that was not changed.
    bool lowered_ = false;
};

// Takes every permission from some folders while it lives.
class Locked {
public:
    // No folder in the list may lie inside another: without special rights, chmod cannot reach a
    // path below a folder whose permissions are gone.
    explicit Locked(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {
        for (const auto& d : dirs_) ::chmod(d.c_str(), 0);
    }
    // Gives the owner full access again, without which the temporary folder could not be cleared.
    // The object must therefore be destroyed before that folder is, as a local variable in a
    // fixture's test is.
    ~Locked() {
        for (const auto& d : dirs_) ::chmod(d.c_str(), 0700);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    std::vector<std::filesystem::path> dirs_;
};

TEST_F(ManyFolders, AFailureFarFromTheStartIsTheOneTheWalkMeetsFirst) {
    // Folders the walk cannot open: one deep down, then shallower ones after it that threads
    // may well meet first.
    const auto first = dir / "d17/n/m/k";
    // Seven folders: the one at d17/n/m/k, then "n" in d18 to d23. One thread reaches d17 first;
    // with several, an error from d18 may turn up earlier and must still give way.
    std::vector<std::filesystem::path> locked{first};
    for (int i = 18; i < 24; ++i) locked.push_back(dir / fmt::format("d{:02}/n", i));
    Locked lock(locked);
    WithoutReadingEverything lowered;
    // A direct attempt to open the folder shows whether the locks have any effect. Where it
    // succeeds, the walk would not fail either, and the expectations below would mean nothing.
    if (int fd = ::open(first.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "this process reads a folder whatever its mode";
    }
    const ThreadedWalk one = walk_on(dir.path(), rules, names, ONE_THREAD);
    ASSERT_FALSE(one.status);
    EXPECT_EQ(one.status.error().kind(), ErrorKind::PermissionDenied);
    // The message has to name the folder that failed, which is how the single-threaded run proves
    // that it stopped at d17.
    EXPECT_NE(one.status.error().message().find("d17/n/m/k"), std::string::npos) << one.status.error().message();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // The list starts with one entry because `walk_dir` may be given a list already in use.
        // After a failure that entry must be there alone, without the entries that threads had
        // gathered before the error.
        std::vector<WalkEntry> out(1);
        out[0].path = "before";
        IgnoreReport report;
        Status several = walk_dir(dir.path(), dir.path(), rules, names, out, report, SEVERAL_THREADS);
        ASSERT_FALSE(several);
        EXPECT_EQ(several.error().kind(), one.status.error().kind());
        EXPECT_EQ(several.error().message(), one.status.error().message());
        // Nothing of a failed walk is kept.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].path, "before");
        EXPECT_TRUE(report.empty());
    }
}

// The opposite shape to many folders side by side: here each folder has at most one subfolder, so
// work for other threads turns up one folder at a time.
TEST_F(DeepTree, SeveralThreadsWalkAsOneDoes) {
    local_names::LocalNames names;
    const ThreadedWalk one = walk_on(dir.path(), ignore::Rules(), names, ONE_THREAD);
    ASSERT_TRUE(one.status);
    const ThreadedWalk several = walk_on(dir.path(), ignore::Rules(), names, SEVERAL_THREADS);
    ASSERT_TRUE(several.status) << several.status.error().debug();
    EXPECT_TRUE(several.entries == one.entries);
}

// ---- pure helpers ----

// A walked path reads back byte for byte and compares, orders and copies as the std::string it
// replaced, at every length its block's length bytes take (1, 2 and 3 of them).
TEST(WalkPath, ReadsComparesAndOrdersAsItsText) {
    // Lengths 127 and 128 lie on either side of 2^7, and 16383 and 16389 on either side of 2^14,
    // where the length needs one more byte. The text with a zero byte is given its length, 10, as
    // the literal would otherwise end at "nul".
    const std::vector<std::string> texts = {
        "",
        "a",
        "small/d000/s00000.txt",
        "é/文件/ñ.txt",
        std::string("nul\0inside", 10),
        std::string(127, 'x'),
        std::string(128, 'x'),
        "deep/" + std::string(300, 'y') + "/\xf0\x9f\x93\x81",
        std::string(16383, 'z'),
        std::string(16384, 'z') + "/tail",
        "\xff\xfe",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        const WalkPath path(text);
        EXPECT_EQ(path.view(), text);
        EXPECT_EQ(path.str(), text);
        EXPECT_EQ(path.size(), text.size());
        EXPECT_EQ(path.empty(), text.empty());
        EXPECT_TRUE(path == text);
        WalkPath copy = path;
        EXPECT_EQ(copy.view(), text);
        WalkPath moved = std::move(copy);
        EXPECT_EQ(moved.view(), text);
        // A moved-from path must be empty, which is more than std::string promises. The next line
        // assigns to it again, so it also has to remain usable.
        EXPECT_TRUE(copy.empty());
        copy = moved;
        EXPECT_EQ(copy.view(), text);
        // Each pair is compared in both directions, and each text with itself. Bytes count as
        // unsigned, so "\xff\xfe" sorts after all the others.
        for (const auto& other : texts) {
            const WalkPath o(other);
            EXPECT_EQ(path == o, text == other);
            EXPECT_EQ(path < o, text < other);
            EXPECT_EQ(path <=> o, text <=> other);
            EXPECT_EQ(path < other, text < other);
        }
        const auto slash = text.rfind('/');
        // Splits at the last slash and joins again: "small/d000/s00000.txt" becomes "small/d000"
        // and "s00000.txt". A slash at position 0 is left out, because an empty directory part
        // adds no slash and the text would not come back.
        if (slash != std::string::npos && slash > 0) {
            const auto joined = WalkPath::joined(std::string_view(text).substr(0, slash), std::string_view(text).substr(slash + 1));
            EXPECT_EQ(joined.view(), text);
        }
    }
    // No slash is added after an empty directory part, nor a second one after a part that already
    // ends in a slash.
    EXPECT_EQ(WalkPath::joined("", "name").view(), "name");
    EXPECT_EQ(WalkPath::joined("dir/", "name").view(), "dir/name");
    EXPECT_TRUE(WalkPath::joined("", "").empty());
    EXPECT_EQ(fmt::format("<{}>", WalkPath("文件")), "<文件>");
    // Entries made by hand take their paths as texts.
    WalkEntry entry{.path = "a/b", .mtime_ns = 1, .size = 2};
    EXPECT_EQ(entry.path, "a/b");
    entry.path = std::string(200, 'q');
    EXPECT_EQ(entry.path.view(), std::string(200, 'q'));
    EXPECT_EQ(entry, (WalkEntry{.path = std::string(200, 'q'), .mtime_ns = 1, .size = 2}));
}

// The key is device, inode and, where known, the birth time in nanoseconds: 1 s and 2 ns give
// 1000000002. A birth time of zero is still written, so it differs from having none, while a
// negative one is left out.
TEST(DiskDirectoryKey, Forms) {
    platform::FileMeta dir;
    dir.mode = S_IFDIR | 0755;
    dir.dev = 5;
    dir.ino = 7;
    EXPECT_EQ(disk_directory_key(dir), "5:7");
    dir.birthtime = platform::Timespec{1, 2};
    EXPECT_EQ(disk_directory_key(dir), "5:7:1000000002");
    dir.birthtime = platform::Timespec{0, 0};
    EXPECT_EQ(disk_directory_key(dir), "5:7:0");
    dir.birthtime = platform::Timespec{-1, 5};
    EXPECT_EQ(disk_directory_key(dir), "5:7");
    // Full width: no truncation of a large device or birth time.
    dir.dev = UINT64_MAX;
    // 2^62 seconds is 4611686018427387904, and the nanoseconds fill the nine digits after it. The
    // result is far beyond 64 bits, so multiplying in a 64-bit integer would give a wrong key.
    dir.birthtime = platform::Timespec{std::int64_t{1} << 62, 999999999};
    EXPECT_EQ(disk_directory_key(dir), "18446744073709551615:7:4611686018427387904999999999");
    // An inode of 0 identifies nothing, so there is no key at all, not one ending in 0.
    dir.ino = 0;
    EXPECT_FALSE(disk_directory_key(dir));
    platform::FileMeta file = dir;
    // The copy took over inode 0, which alone would prevent a key. With a real inode, the file
    // type is the one reason left.
    file.ino = 7;
    file.mode = S_IFREG | 0644;
    EXPECT_FALSE(disk_directory_key(file));
}

// A match is the lowercase prefix at the very start, then exactly three non-empty hexadecimal
// fields, in either case and of any length tried, and nothing after them. Even a trailing space
// makes it another name.
TEST(IsStagedDownload, Table) {
    std::vector<std::pair<const char*, bool>> cases = {
        {".vesk-tmp-1-2-3", true},         {".vesk-tmp-aBc-DEF-0123456789", true},
        {".vesk-tmp-1-2", false},          {".vesk-tmp-1-2-3-4", false},
        {".vesk-tmp--2-3", false},         {".vesk-tmp-1-2-", false},
        {".vesk-tmp-1-2-g", false},        {".vesk-tmp-", false},
        {".vesk-tmp-1-2-3 ", false},       {"vesk-tmp-1-2-3", false},
        {".VESK-TMP-1-2-3", false},        {"x.vesk-tmp-1-2-3", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_staged_download(name), want) << name;
}

// A path is inside when it equals a listed folder or continues it after a slash. "a/bc" begins
// with the text "a/b" but is a sibling, and "a" is a parent; neither counts.
TEST(InsideDirectories, Table) {
    std::set<std::string> dirs = {"a/b", "c"};
    std::vector<std::pair<const char*, bool>> cases = {
        {"a/b", true}, {"a/b/c", true}, {"c", true}, {"c/d/e", true},
        {"a", false},  {"a/bc", false}, {"a/bc/d", false}, {"cd", false}, {"", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(inside_directories(path, dirs), want) << path;
    EXPECT_FALSE(inside_directories("a/b", std::set<std::string>{}));
    // The same function has to accept a hashed set, so it cannot rely on the set being ordered.
    std::unordered_set<std::string> hashed = {"x"};
    EXPECT_TRUE(inside_directories("x/y", hashed));
}

// The state folder is recognised as the first name of a path only, and after case folding, as a
// volume that ignores case would open the same folder under those spellings. A temporary name
// counts wherever it stands in the path, including as a folder above the item.
TEST(EnginePrivatePath, Table) {
    std::vector<std::pair<const char*, bool>> cases = {
        {".vesk", true},
        {".vesk/anchor.db", true},
        {".vesk/a/b", true},
        {".vesk-tmp-1-2-3", true},
        {"a/.vesk-tmp-1-2-3", true},
        {"a/.vesk-tmp-1-2-3/b", true},
        {".VESK/notes.txt", true},
        {".Vesk", true},
        {".ves\u212a/x", true},  // KELVIN SIGN: "k" on a volume that ignores case
        {".ve\u017fk/evil.txt", true},  // LONG S: folded, though not lowered, to "s"
        {".VE\u017fK", true},
        {".\u1d20esk", false},          // SMALL CAPITAL V: a letter of its own even when folded
        {"a/.ve\u017fk", false},
        {"a/.VESK", false},
        {"a/.vesk", false},
        {".vesker", false},
        {".vesk-tmp-1-2", false},
        {"a/b", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(engine_private_path(path), want) << path;
}

// ---- disk paths ----

// `below` (a relative disk path) joined to the text of the directory a walk started from, as the
// walk joined an entry's name to its directory's text: a "/" before each name unless the text
// ends in one.
std::string joined_as_walked(std::string text, std::string_view below) {
    // From "/t" and "d/x" the passes give "/t/d" and then "/t/d/x"; "/t/" gives the same without a
    // doubled slash. Slashes already inside the starting text are not tidied.
    for (std::size_t start = 0;;) {
        const std::size_t end = below.find('/', start);
        if (!text.empty() && text.back() != '/') text += '/';
        text += below.substr(start, end == std::string_view::npos ? end : end - start);
        if (end == std::string_view::npos) return text;
        start = end + 1;
    }
}

TEST(Walk, DiskPathsAreTheStartJoinedWithEachNameOnDisk) {
    TempDir dir;
    // Cloud path -> its path on disk below the folder; the local names alias two directories,
    // one inside the other.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"d", "d"},
        {"d/x", "d/x (alias)"},
        {"d/x/in.txt", "d/x (alias)/in.txt"},
        {"d/x/ü", "d/x (alias)/ü (2)"},
        {"d/x/ü/深", "d/x (alias)/ü (2)/深"},
        {"d/x/ü/深/f é.txt", "d/x (alias)/ü (2)/深/f é.txt"},
        {"d/y.txt", "d/y.txt"},
        {"top.txt", "top.txt"},
        {"ä", "ä"},
        {"ä/ö.txt", "ä/ö.txt"},
    };
    // Only the files are written; the folders in the table come into being as their parents.
    for (const auto& [cloud, disk] : table)
        if (disk.ends_with(".txt")) dir.write(disk, "x");
    // The second alias is keyed by the cloud path "d/x/ü", not by the disk path that runs through
    // the first alias.
    auto names = local_names::LocalNames::from_saved({{"d/x", "x (alias)"}, {"d/x/ü", "ü (2)"}});
    ASSERT_TRUE(names) << names.error().debug();

    // Root and start are kept as plain text, because spellings such as "//d" or "/./d" name the
    // same folder but must come back in the disk paths exactly as they were given.
    struct Case {
        std::string root;
        std::string start;  // where the walk starts: the folder or a directory below it
        WalkThreads threads;
    };
    const std::string folder = dir.path().native();
    const std::vector<Case> cases = {
        {folder, folder, ONE_THREAD},
        {folder, folder, SEVERAL_THREADS},
        {folder + "/", folder + "/", ONE_THREAD},
        {folder + "/", folder + "/", SEVERAL_THREADS},
        {folder, folder + "/d", ONE_THREAD},
        {folder, folder + "/d/", SEVERAL_THREADS},
        {folder, folder + "//d", ONE_THREAD},
        {folder + "/", folder + "/./d", SEVERAL_THREADS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start + " in " + c.root);
        std::vector<WalkEntry> out;
        IgnoreReport report;
        ASSERT_TRUE(walk_dir(c.root, c.start, {}, *names, out, report, c.threads));
        sort_walk(out);
        // A start that differs from the root is "d" in one of its spellings, so the list then
        // covers what lies below "d" and not "d" itself.
        const bool below_d = c.start.find("d") != std::string::npos && c.start != c.root;
        // The expected list keeps the table's order, so the table must stay sorted by the bytes of
        // the cloud path to match the sorted walk. Below "d" the leading "d/" is cut from the disk
        // path, as the starting text already ends with that folder.
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& [cloud, disk] : table)
            if (!below_d) want.emplace_back(cloud, joined_as_walked(c.start, disk));
            else if (cloud.starts_with("d/")) want.emplace_back(cloud, joined_as_walked(c.start, disk.substr(2)));
        std::vector<std::pair<std::string, std::string>> got;
        // Disk paths are asked for with the root, yet must show the start's own spelling: root
        // "/t" and start "/t//d" give "/t//d/y.txt".
        for (const auto& e : out) got.emplace_back(e.path, e.disk_path(c.root));
        EXPECT_EQ(got, want);
    }
}

// ---- the bound folder's walks ----

TEST(WalkWithMovedDirectories, RefusesAnExchangeTheServerCannotTake) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a");
    std::filesystem::create_directory(dir / "b");
    SyncOptions options{{"local", dir.path().string()}};
    auto root = SyncRoot::open(vesk::RoundSettings::parse(options));
    ASSERT_TRUE(root);
    // The database gets a folder of its own; inside the walked one it would appear as an entry
    // beside "a" and "b".
    TempDir state;
    auto anchor = anchor::Anchor::open(state / "anchor.db");
    ASSERT_TRUE(anchor);
    auto listing = json::Value::parse(R"({"id":"r1","entries":[]})");

    ::testing::internal::CaptureStdout();
    auto plain = walk(*root, ignore::Rules());
    ASSERT_TRUE(plain);
    AnchorByPath by_path;
    // With nothing recorded there is no move to find, and the result must equal the plain walk.
    auto same = walk_with_moved_directories(*root, ignore::Rules(), by_path, *anchor, listing);
    ASSERT_TRUE(same) << same.error().debug();
    EXPECT_EQ(*same, *plain);

    // The anchor recorded each folder's identity at the other's path: they traded places.
    auto row = [](std::string path, std::optional<std::string> identity) {
        anchor::Entry e;
        e.path = std::move(path);
        e.kind = "dir";
        e.directory_identity = std::move(identity);
        return e;
    };
    // The plain walk is sorted, so index 0 is "a" and index 1 is "b"; the crossed indexes are what
    // makes this an exchange. Both rows are needed, since one alone would describe a single move.
    by_path.insert_or_assign(row("a", (*plain)[1].directory_key));
    by_path.insert_or_assign(row("b", (*plain)[0].directory_key));
    auto refused = walk_with_moved_directories(*root, ignore::Rules(), by_path, *anchor, listing);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("当前服务还不能同步这次文件夹互换"), std::string::npos);
}

}  // namespace
}  // namespace vesk::commands
