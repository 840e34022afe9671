// The bound folder: opening with its identity, the checkpoint, the joins below the root and the
// aliases' installation against a real "anchor.db".
#include "commands.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "activity.h"
#include "anchor.h"
#include "commands/walk.h"
#include "platform/platform.h"
#include "support/listing_forms.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using commands::SyncRoot;
using testing::TempDir;

std::string identity_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + std::to_string(st.st_ino);
}

class BoundFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder = tmp / "folder";
        fs::create_directories(folder);
    }
    Result<SyncRoot> open() const { return SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}})); }
    // A recorder in this thread's slot, to see the phase the checkpoint records.
    void install_recorder() {
        activity::Snapshot s;
        s.phase = "download";
        activity::CURRENT = std::make_shared<activity::LockedRecorder>(activity::Recorder(s, tmp / "s.json"));
    }
    std::string recorded_phase() const {
        std::string phase;
        activity::CURRENT->with([&](activity::Recorder& r) { phase = r.snapshot().phase; });
        return phase;
    }
    void TearDown() override {
        activity::CURRENT.reset();
        activity::PARALLEL_RECEIVE = false;
    }
    TempDir tmp;
    fs::path folder;
};

TEST_F(BoundFolder, OpeningChecksPresenceKindAndIdentity) {
    tmp.write("file", "x");
    struct Case {
        SyncOptions options;
        std::string message;
        ErrorKind kind;
    } cases[] = {
        {{}, "缺少必需参数 --local", ErrorKind::InvalidInput},
        {{{"local", ""}}, "缺少必需参数 --local", ErrorKind::InvalidInput},
        {{{"local", (tmp / "absent").string()}}, "本地目录不存在：" + (tmp / "absent").string(), ErrorKind::InvalidInput},
        {{{"local", (tmp / "file").string()}}, "--local 不是目录：" + (tmp / "file").string(), ErrorKind::InvalidInput},
        {{{"local", folder.string()}, {"root-identity", ""}}, "同步文件夹已被更换，请重新选择", ErrorKind::InvalidInput},
    };
    for (const auto& c : cases) {
        auto r = SyncRoot::open(vesk::RoundSettings::parse(c.options));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().kind(), c.kind);
    }

    const std::string identity = identity_of(folder);
    auto root = SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}, {"root-identity", identity}}));
    ASSERT_TRUE(root) << root.error().debug();
    EXPECT_EQ(root->identity(), identity);
    EXPECT_EQ(root->root, folder);
    EXPECT_FALSE(root->cancel);
    EXPECT_FALSE(root->handover);
    EXPECT_TRUE(root->names().empty());

    // The right device with another inode is another folder.
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    std::string other = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + std::to_string(st.st_ino + 1);
    auto wrong = SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}, {"root-identity", other}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "同步文件夹已被更换，请重新选择");
}

TEST_F(BoundFolder, CheckpointStopFlags) {
    auto root = open();
    ASSERT_TRUE(root);
    root->cancel = std::make_shared<std::atomic<bool>>(false);
    root->handover = std::make_shared<std::atomic<bool>>(false);
    install_recorder();
    EXPECT_TRUE(root->check());

    // Both flags set: the hand-over wins and the phase stays.
    root->cancel->store(true);
    root->handover->store(true);
    auto both = root->check();
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "正文传输已结束，转入完整核对");
    EXPECT_EQ(both.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(recorded_phase(), "download");

    // Cancel alone on a parallel receive thread: the message, but the phase is left alone.
    root->handover->store(false);
    activity::PARALLEL_RECEIVE = true;
    auto parallel = root->check_cancelled();
    ASSERT_FALSE(parallel);
    EXPECT_EQ(parallel.error().message(), "本轮同步已暂停");
    EXPECT_EQ(recorded_phase(), "download");

    // On the round's own thread the phase becomes "paused".
    activity::PARALLEL_RECEIVE = false;
    auto cancelled = root->check();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "本轮同步已暂停");
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(recorded_phase(), "paused");
}

TEST_F(BoundFolder, CheckpointNoticesAReplacedFolder) {
    auto root = open();
    ASSERT_TRUE(root);
    fs::rename(folder, tmp / "moved");
    EXPECT_TRUE(root->check_cancelled());  // the flags alone never touch the disk
    auto gone = root->check();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "同步文件夹已被更换或移走，已停止本轮同步");
    EXPECT_EQ(gone.error().kind(), ErrorKind::InvalidData);

    // Another directory at the same path is not the bound folder.
    fs::create_directories(folder);
    auto replaced = root->check();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "同步文件夹已被更换或移走，已停止本轮同步");

    // A file in its place neither.
    fs::remove(folder);
    tmp.write("folder", "x");
    EXPECT_FALSE(root->check());
    auto copy = root->same_binding();
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "同步文件夹已被更换或移走，已停止本轮同步");
}

// A folder deleted and made again under its name often gets its inode back; its birth time tells
// it from the bound folder, at opening (when the identity carries the birth) and at every checkpoint.
TEST_F(BoundFolder, AFolderMadeAgainWithTheSameInodeIsAnotherFolder) {
    auto meta = platform::stat(folder);
    ASSERT_TRUE(meta);
    const std::optional<std::string> birth = commands::birth_text(*meta);
    if (!birth) GTEST_SKIP() << "the temporary folder's volume gives no birth times";
    const std::string identity = identity_of(folder);
    const std::string with_birth = identity + ":" + *birth;
    EXPECT_EQ(commands::disk_directory_key(*meta), with_birth);
    for (const std::string& right : {identity, with_birth}) {
        auto root = SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}, {"root-identity", right}}));
        EXPECT_TRUE(root) << right;
    }
    for (const std::string& wrong : {identity + ":", identity + ":" + *birth + "0", with_birth + ":1", *birth}) {
        auto root = SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}, {"root-identity", wrong}}));
        ASSERT_FALSE(root) << wrong;
        EXPECT_EQ(root.error().message(), "同步文件夹已被更换，请重新选择");
    }

    auto bound = SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}, {"root-identity", with_birth}}));
    ASSERT_TRUE(bound);
    ASSERT_TRUE(bound->birth);
    SyncRoot younger = *bound;
    younger.birth->sec -= 1;  // as the checkpoint would see a folder born at another time
    auto other = younger.check();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "同步文件夹已被更换或移走，已停止本轮同步");
    EXPECT_TRUE(bound->check());
    // File-system clocks advance in ticks of a few milliseconds: the new folder is born a tick later.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bool same_inode = false;
    for (int i = 0; i < 50 && !same_inode; ++i) {
        fs::remove(folder);
        fs::create_directory(folder);
        same_inode = identity_of(folder) == identity;
    }
    if (!same_inode) GTEST_SKIP() << "the volume never gave the inode back";
    auto again = platform::stat(folder);
    ASSERT_TRUE(again);
    ASSERT_NE(commands::birth_text(*again), birth);
    auto stopped = bound->check();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "同步文件夹已被更换或移走，已停止本轮同步");
    auto reopened = SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}, {"root-identity", with_birth}}));
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message(), "同步文件夹已被更换，请重新选择");
    // The identity alone cannot tell: that is what the birth time is for.
    EXPECT_TRUE(SyncRoot::open(vesk::RoundSettings::parse({{"local", folder.string()}, {"root-identity", identity}})));
}

TEST_F(BoundFolder, CopiesShareOnlyTheFlags) {
    auto root = open();
    ASSERT_TRUE(root);
    root->cancel = std::make_shared<std::atomic<bool>>(false);
    root->excluded_entries.push_back(json::Value{{"path", "x"}});
    auto copy = root->same_binding();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->root, root->root);
    EXPECT_EQ(copy->identity(), root->identity());
    EXPECT_EQ(copy->excluded_entries, root->excluded_entries);
    EXPECT_EQ(copy->cancel, root->cancel);
    copy->excluded_entries.clear();
    EXPECT_EQ(root->excluded_entries.size(), 1u);
    root->cancel->store(true);
    EXPECT_FALSE(copy->check_cancelled());
}

TEST_F(BoundFolder, Joins) {
    auto root = open();
    ASSERT_TRUE(root);
    fs::create_directories(folder / "a" / "real");
    tmp.write("folder/a/file", "x");
    fs::create_directory_symlink(folder / "a" / "real", folder / "a" / "link");
    fs::create_symlink(folder / "a" / "file", folder / "a" / "file-link");

    // Refused cloud paths: every component must be a plain name.
    for (const std::string& bad : std::vector<std::string>{"", "a//b", "/a", "a/", ".", "./a", "a/./b", "..", "a/../b", "a/..", "a\\b",
                            std::string("a\0b", 3)}) {
        auto r = root->join(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "非法相对路径：" + bad);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }

    struct Case {
        const char* relative;
        bool final_link_allowed;
        bool ok;
    } cases[] = {
        {"a/real", false, true},
        {"a/not/yet/there", false, true},  // missing components are fine
        {"a/file/below", false, true},     // below a file: not a directory, so not there
        {"a/link/x", false, false},        // a link in the middle, although its target exists
        {"a/link/x", true, false},         // even when a final link would be allowed
        {"a/link", false, false},
        {"a/link", true, true},
        {"a/file-link", true, true},
    };
    for (const auto& c : cases) {
        auto r = commands::checked_join(folder, c.relative, c.final_link_allowed);
        EXPECT_EQ(r.has_value(), c.ok) << c.relative;
        if (r) {
            EXPECT_EQ(*r, folder / c.relative);
        } else {
            EXPECT_EQ(r.error().message(), std::string("同步路径包含链接或重解析点：") + c.relative);
        }
    }
    // The root itself is not examined: a folder reached through a link joins fine.
    fs::create_directory_symlink(folder, tmp / "folder-link");
    EXPECT_TRUE(commands::checked_join(tmp / "folder-link", "a/real", false));
}

TEST_F(BoundFolder, LogicalAndRelativePaths) {
    auto root = open();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->logical(folder / "a" / "b.txt"), "a/b.txt");
    EXPECT_EQ(root->logical(folder), "");
    EXPECT_EQ(commands::relative_path(folder, folder / "x" / "y"), "x/y");
    EXPECT_EQ(commands::relative_path("/r", "/r/./x//y/"), "x/y");
    EXPECT_EQ(commands::relative_path("/r", "other/z"), "other/z");  // outside the root: kept whole
    EXPECT_EQ(commands::relative_path("/r", std::string("/r/\xff.txt")), "\xEF\xBF\xBD.txt");
}

TEST_F(BoundFolder, LoadNamesAgainstTheAnchorStore) {
    auto root = open();
    ASSERT_TRUE(root);
    auto store = anchor::Anchor::open(tmp / "anchor.db");
    ASSERT_TRUE(store);
    auto listing = [](const char* text) { return *json::parse(text); };

    auto no_entries = root->load_names(*store, listing(R"({"id":"r1"})"));
    ASSERT_FALSE(no_entries);
    EXPECT_EQ(no_entries.error().message(), "云端未能提供完整的文件清单，已保留本地文件");
    EXPECT_FALSE(root->load_names(*store, listing(R"({"id":"r1","entries":{}})")));

    // A first round against an empty channel may have no revision id.
    EXPECT_TRUE(root->load_names(*store, listing(R"({"entries":[]})")));
    EXPECT_TRUE(root->load_names(*store, listing(R"({"id":null,"entries":[]})")));

    ASSERT_TRUE(store->meta_set("current_id", "r1"));
    for (const char* text : {R"({"entries":[]})", R"({"id":null,"entries":[]})"}) {
        auto refused = root->load_names(*store, listing(text));
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().message(), "云端未能提供之前已同步的目录版本，已保留本地文件");
    }
    // Every entry needs a text "path", wherever it lies in the listing.
    for (const char* text : {R"({"id":"r2","entries":[{"kind":"dir"}]})",
                             R"({"id":"r2","entries":[{"path":"a","kind":"dir"},{"path":1,"kind":"file"}]})",
                             R"({"id":"r2","entries":[{"path":"a","kind":"dir"},"a/b"]})"}) {
        auto refused = root->load_names(*store, listing(text));
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().message(), "云端条目缺少名称") << text;
    }
    EXPECT_TRUE(root->load_names(*store, listing(R"({"id":"r2","entries":[{"path":"a","kind":"dir"}]})")));
    EXPECT_TRUE(root->names().empty());
    EXPECT_EQ(root->join("a").value_or(""), folder / "a");

    // The checkpoint runs first.
    root->cancel = std::make_shared<std::atomic<bool>>(true);
    auto cancelled = root->load_names(*store, listing(R"({"id":"r2","entries":[]})"));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Interrupted);
}

// The same listing, as one value or held compactly, is taken or refused alike, with the same text.
TEST_F(BoundFolder, LoadNamesReadsBothFormsOfAListingAlike) {
    auto root = open();
    ASSERT_TRUE(root);
    struct Case {
        const char* text;
        bool synced;         // the binding holds a "current_id"
        const char* error;   // none: taken
    };
    const char* const INCOMPLETE = "云端未能提供完整的文件清单，已保留本地文件";
    const Case cases[] = {
        {R"({"id":"r1","entries":[{"path":"a","kind":"dir"},{"path":"a/b","kind":"file","weave_digest":"d"}]})", true,
         nullptr},
        {R"({"id":"r1"})", false, INCOMPLETE},
        {R"({"id":"r1","entries":{}})", false, INCOMPLETE},
        {R"({"id":"r1","entries":"a"})", false, INCOMPLETE},
        {R"({"id":"r1","entries":null})", true, INCOMPLETE},
        {R"([{"path":"a"}])", false, INCOMPLETE},
        // The entries are asked for before the revision.
        {R"({"entries":7})", true, INCOMPLETE},
        {R"({"entries":[]})", true, "云端未能提供之前已同步的目录版本，已保留本地文件"},
        {R"({"id":null,"entries":[{"path":"a"}]})", true, "云端未能提供之前已同步的目录版本，已保留本地文件"},
        {R"({"id":null,"entries":[]})", false, nullptr},
        {R"({"id":"r2","entries":[{"path":"a","kind":"dir"},"a/b"]})", false, "云端条目缺少名称"},
        {R"({"id":"r2","entries":[{"path":["a"],"kind":"dir"}]})", false, "云端条目缺少名称"},
        {R"({"id":"r2","entries":[{"path":"a","kind":"dir","extra":{"x":[1]}},{"path":"a","kind":"dir"}]})", true,
         nullptr},
    };
    for (const Case& c : cases) {
        testing::in_both_forms(*json::parse(c.text), [&](const listing::ListingView& view, std::string_view form) {
            TempDir state;
            auto store = anchor::Anchor::open(state.path() / "anchor.db");
            ASSERT_TRUE(store);
            if (c.synced) ASSERT_TRUE(store->meta_set("current_id", "r1"));
            auto loaded = root->load_names(*store, view);
            if (!c.error) {
                EXPECT_TRUE(loaded) << c.text << " (" << form << "): " << loaded.error().debug();
                return;
            }
            ASSERT_FALSE(loaded) << c.text << " (" << form << ")";
            EXPECT_EQ(loaded.error().message(), c.error) << c.text << " (" << form << ")";
        });
    }
}

TEST(ModificationTime, BeforeAndAfter1970) {
    platform::FileMeta meta;
    struct Case {
        std::int64_t sec, nsec, want;
    } cases[] = {
        {0, 0, 0},
        {1, 5, 1'000'000'005},
        {-1, 0, 0},
        {-100, 999'999'999, 0},
        {1'700'000'000, 123, 1'700'000'000'000'000'123},
    };
    for (const auto& c : cases) {
        meta.mtime = {c.sec, c.nsec};
        EXPECT_EQ(commands::mtime_ns(meta), c.want) << c.sec;
    }
}

}  // namespace
}  // namespace vesk
