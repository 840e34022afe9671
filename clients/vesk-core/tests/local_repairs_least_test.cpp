// The pieces of local tree repair that rounds rely on already: volume receipts, reference-file
// recognition and the detection of swapped folders.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "anchor.h"
#include "commands.h"
#include "commands/directory_exchanges.h"
#include "commands/git_refs.h"
#include "commands/verified_files.h"
#include "platform/volume.h"
#include "support/listing_forms.h"
#include "support/temp_dir.h"
#include "transfer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using verified_files::Volume;

// Builds a file version from the four fields the receipt rows vary: device, inode, and the seconds
// and nanoseconds of its last change. The size is fixed at 1, so no row here tells what a
// different size would do.
commands::LocalFileVersion version(std::uint64_t dev, std::uint64_t ino, std::int64_t s, std::int64_t ns) {
    commands::LocalFileVersion v;
    v.device = dev;
    v.inode = ino;
    v.changed_s = s;
    v.changed_ns = ns;
    v.size = 1;
    return v;
}

TEST(Receipts, TextAndRefusals) {
    // One hour after the change time used in most rows, so the age of the change is no reason for
    // a refusal in them. A row that expects nothing at this time is refused for its zero field or
    // its device.
    const auto later = std::chrono::system_clock::time_point(std::chrono::seconds(0x6553f100 + 3600));
    std::optional<Volume> volume = Volume{0x100000e};
    // One call of receipt_at: the file version, the moment it is judged at, and the receipt text
    // expected, or nothing where no receipt may be given. In the text the device, inode and
    // seconds appear in hexadecimal without a prefix, so inode 0x4d2 gives "4d2", and the digest
    // comes last.
    struct Case {
        commands::LocalFileVersion v;
        std::chrono::system_clock::time_point now;
        std::optional<std::string> want;
    } cases[] = {
        {version(0x100000e, 0x4d2, 0x6553f100, 5), later, "1/100000e/4d2/6553f100/5/abc"},
        {version(0x100000e, 0x4d2, 0x6553f100, 0), later, std::nullopt},  // zero nanoseconds
        {version(0x100000e, 0x4d2, 0, 5), later, std::nullopt},
        {version(0x100000f, 0x4d2, 0x6553f100, 5), later, std::nullopt},  // another volume
        // Changed less than a second before now, or after it: not settled yet.
        {version(0x100000e, 0x4d2, 0x6553f100, 5), std::chrono::system_clock::time_point(std::chrono::seconds(0x6553f101)),
         std::nullopt},
        {version(0x100000e, 0x4d2, 0x6553f100, 5),
         std::chrono::system_clock::time_point(std::chrono::seconds(0x6553f101) + std::chrono::nanoseconds(5)),
         "1/100000e/4d2/6553f100/5/abc"},
        {version(0x100000e, 0x4d2, 0x6553f100, 5), std::chrono::system_clock::time_point(std::chrono::seconds(0x6553f000)),
         std::nullopt},
    };
    // The time is passed in, so the one-second limit can be tested to the nanosecond. A change at
    // 0x6553f100 s + 5 ns judged at 0x6553f101 s is 999,999,995 ns old and gets no receipt; judged
    // 5 ns later it is exactly one second old and gets one.
    for (const auto& c : cases) EXPECT_EQ(Volume::receipt_at(volume, c.v, "abc", c.now), c.want);
    // This version gets a receipt in the first row, so here the refusal can come from the absent
    // volume alone.
    EXPECT_EQ(Volume::receipt_at(std::nullopt, cases[0].v, "abc", later), std::nullopt);
    // The same file and digest give the same text; another inode another one.
    EXPECT_NE(Volume::receipt_at(volume, version(0x100000e, 0x4d3, 0x6553f100, 5), "abc", later), cases[0].want);
}

TEST(Receipts, VolumeOfARealFolder) {
    testing::TempDir tmp;
    // The folder exists, and the same path may give a volume further down with false, so it is the
    // true flag that rules one out here.
    EXPECT_FALSE(Volume::for_root(tmp.path(), true));
    EXPECT_FALSE(Volume::for_root(tmp / "absent", false));
    EXPECT_FALSE(Volume::for_root("/proc", false));  // not a file system that keeps file versions
    // Two answers in one: the outer result says whether the volume could be examined, the inner
    // bool whether it can carry receipts. The assertion checks the first before the second is
    // read.
    auto local = platform::receipt_volume(tmp.path());
    ASSERT_TRUE(local);
    auto volume = Volume::for_root(tmp.path(), false);
    // The temporary directory may lie on any file system, so no fixed answer is expected. What
    // must hold is that for_root gives a volume exactly when the platform check says yes.
    EXPECT_EQ(volume.has_value(), *local);
    if (volume) {
        struct stat st{};
        ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
        // The volume's device has to be the one stat reports, because receipt_at compares it with
        // the device of each file version: in the rows above 0x100000f is refused against
        // 0x100000e.
        EXPECT_EQ(volume->device, static_cast<std::uint64_t>(st.st_dev));
    }
}

// Two forms of content count as a reference: 40 or 64 hexadecimal digits of either case that are
// not all zero, or "ref: refs/" followed by a valid name. One line ending may follow, as "\n",
// "\r\n" or a lone "\r"; "\n\n" and "\n\r" are refused. Nothing is trimmed in front, so a leading
// blank is refused as well.
TEST(GitRefs, ReferenceContent) {
    struct Case {
        std::string bytes;
        bool reference;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef01234567\n", true},
        {"0123456789abcdef0123456789abcdef01234567\r\n", true},
        {"0123456789ABCDEF0123456789abcdef01234567", true},
        {std::string(64, 'a'), true},
        {std::string(40, '0'), false},
        {std::string(39, 'a'), false},
        {std::string(41, 'a'), false},
        {"ref: refs/heads/main", true},
        {"ref: refs/heads/main\n", true},
        {"ref: refs/heads/ünïcode", true},
        {"ref: refs/", false},
        {"ref: refs/heads/", false},
        {"ref: refs/heads//main", false},
        {"ref: refs/heads/.hidden", false},
        {"ref: refs/heads/main.lock", false},
        {"ref: refs/heads/a..b", false},
        {"ref: refs/heads/x@{1}", false},
        {"ref: refs/heads/main.", false},
        {"ref: refs/heads/my branch", false},
        {"ref: heads/main", false},
        {"", false},
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1\n", true},
        {"0123456789abcdef0123456789abcdef01234567\r", true},
        {"0123456789abcdef0123456789abcdef01234567\n\n", false},
        {"0123456789abcdef0123456789abcdef01234567\n\r", false},
        {"0123456789abcdef0123456789abcdef0123456g", false},
        {" 0123456789abcdef0123456789abcdef01234567", false},
        {"ref: refs/heads/main\r\n", true},
        {"ref: refs/heads/main\n\n", false},
        {"ref:refs/heads/main", false},
    };
    for (const auto& c : cases) EXPECT_EQ(git_refs::is_reference(c.bytes), c.reference) << c.bytes;
}

TEST(GitRefs, OnlyAConflictCopyNameMayBeRecovered) {
    const std::string digest(64, 'a');
    // Every path below shares this one entry, so the differing answers come from the names and not
    // from kind or digest.
    commands::CloudEntry file{"file", digest};
    // With no paths at all there is nothing to recover, and the answer is false.
    EXPECT_FALSE(git_refs::may_recover({}));
    EXPECT_FALSE(git_refs::may_recover({{"refs/heads/main", file}, {"refs/heads/eddy", file}}));
    // One conflict copy beside a plain name is enough for a yes; the paths need not all be copies.
    EXPECT_TRUE(git_refs::may_recover({{"refs/heads/main", file}, {"refs/heads/main (eddy phone 1)", file}}));
}

// Checks the name rules one by one; the numbers beside the refused rows group them by rule. The
// literal with "code" is split because "\xaf" directly followed by "c" would be read as one longer
// hexadecimal escape. The explicit length 8 keeps the NUL as the last byte of that name; without
// it the string would end before the NUL and be just "heads/a".
TEST(GitRefs, ReferenceNameRules) {
    struct Case {
        std::string name;  // after "refs/"
        bool valid;
    } cases[] = {
        {"heads/main", true},
        {"tags/v1.0", true},
        {"heads/feature/x-y_z", true},
        {"heads/@", true},
        {"heads/a.b", true},
        {"heads/\xc3\xbcn\xc3\xaf" "code", true},  // bytes from 0x80 up are allowed
        {"", false},                                  // 1: empty
        {"heads/main.", false},                       // 2: ends in "."
        {"heads/a..b", false},                        // 3
        {"heads/x@{1}", false},                       // 3
        {"heads//main", false},                       // 4: empty component
        {"/heads", false},                            // 4
        {"heads/", false},                            // 4
        {"heads/.hidden", false},                     // 5
        {".heads/main", false},                       // 5
        {"heads/main.lock", false},                   // 6
        {"heads.lock/main", false},                   // 6
        {"heads/my branch", false},                   // 7: blank
        {"heads/a\tb", false},                        // 7
        {"heads/a\x01", false},                       // 7
        {"heads/a\x7f", false},                       // 7
        {std::string("heads/a\0b", 8), false},       // 7
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git_refs::valid_reference_name(c.name), c.valid) << c.name;
        // The same name wrapped as file content must get the same answer, so the two functions
        // cannot drift apart: "heads/main.lock" is refused both as a name and as "ref:
        // refs/heads/main.lock" with a line ending.
        EXPECT_EQ(git_refs::is_reference("ref: refs/" + c.name + "\n"), c.valid) << c.name;
    }
    // Each character stands in the middle of an otherwise valid name, as in "heads/a*b", so no
    // rule about the start or end of a component can cause the refusal.
    for (char c : std::string_view("*:?[\\^~"))  // 8
        EXPECT_FALSE(git_refs::valid_reference_name(std::string("heads/a") + c + "b")) << c;
}

TEST(FolderExchanges, SwappedFoldersAreFoundAndRefusedWithoutServerSupport) {
    // Makes the anchor's side of the comparison: the identity a folder had at this path when it
    // was last recorded.
    auto dir = [](std::string path, std::string identity) {
        anchor::Entry e;
        e.path = std::move(path);
        e.kind = "dir";
        e.directory_identity = std::move(identity);
        return e;
    };
    // Makes the disk's side: the key of the folder found at this path now. Keys are written in the
    // same form as the anchor's identities, since a swap is found by matching one against the
    // other.
    auto walked = [](std::string path, std::string key) {
        commands::WalkEntry w;
        w.path = std::move(path);
        w.is_dir = true;
        w.directory_key = std::move(key);
        return w;
    };
    commands::AnchorByPath anchor_by_path;
    // Five recorded folders with distinct identities, so a key in the walk can point back to one
    // old path at most.
    for (auto e : {dir("a", "1:10"), dir("b", "1:11"), dir("x/c", "1:12"), dir("d", "1:13"), dir("e", "1:14")})
        anchor_by_path.insert_or_assign(e);
    std::vector<commands::WalkEntry> walk{
        walked("a", "1:11"), walked("b", "1:10"),  // a and b traded places
        walked("d", "1:12"), walked("x/c", "1:13"),  // across parents
        walked("e", "1:99"),                         // replaced, no partner
    };
    using Pairs = std::vector<directory_exchanges::PathPair>;
    // A pair needs both halves: "a" now holds 1:11, recorded for "b", and "b" holds 1:10, recorded
    // for "a". With false the swap of "d" and "x/c" is left out, as their parents differ. "e"
    // gives no pair in either call, because 1:99 is recorded nowhere. Each pair is reported once,
    // not a second time in reverse.
    EXPECT_EQ(directory_exchanges::candidates(anchor_by_path, walk, false), (Pairs{{"a", "b"}}));
    EXPECT_EQ(directory_exchanges::candidates(anchor_by_path, walk, true), (Pairs{{"a", "b"}, {"d", "x/c"}}));

    auto listing = [](const char* text) { return *json::parse(text); };
    // Both kinds of swap are present in the walk, so both capabilities are needed for it to pass.
    EXPECT_TRUE(directory_exchanges::require_supported(
        anchor_by_path, walk, listing(R"({"directoryExchanges":1,"crossParentDirectoryExchanges":1})")));
    // With neither capability the refusal names the first pair, "a" and "b". Its text tells the
    // user to put the two folders back, after which syncing goes on by itself, and that edits in
    // both are kept, so the whole wording is compared.
    auto none = directory_exchanges::require_supported(anchor_by_path, walk, listing("{}"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "当前服务还不能同步这次文件夹互换。将本地“a”和“b”换回原位后会自动继续，两个目录里的编辑均已保留");
    // The swap of "a" and "b" is covered now, so the refusal has to move on to the pair across
    // parents.
    auto same_parent_only = directory_exchanges::require_supported(anchor_by_path, walk,
                                                                   listing(R"({"directoryExchanges":1})"));
    ASSERT_FALSE(same_parent_only);
    EXPECT_NE(same_parent_only.error().message().find("“d”和“x/c”"), std::string::npos);
    // The first two walk entries hold just the swap within one parent, so the capability for
    // crossing parents is not asked for.
    EXPECT_TRUE(directory_exchanges::require_supported(anchor_by_path, {walk[0], walk[1]},
                                                       listing(R"({"directoryExchanges":1})")));
    // Without a swap no capability is needed, and a server that offers none must not stop the
    // round.
    EXPECT_TRUE(directory_exchanges::require_supported(anchor_by_path, {}, listing("{}")));

    // The same from a listing held compactly, whatever its entries hold.
    struct Case {
        const char* text;
        const char* refused;  // the pair named in the refusal; none: taken
    };
    // A capability counts only as the integer 1 at the top level of the listing. Given as 1.0,
    // placed inside an entry, or wrapped in an array, it is as good as absent, and the refusal
    // names "a" and "b". The shape of "entries" must not matter: odd items, an object or null
    // leave the answer unchanged.
    const Case cases[] = {
        {R"({"directoryExchanges":1,"crossParentDirectoryExchanges":1,"entries":[{"path":"a"},7,{"x":[1]}]})", nullptr},
        {R"({"directoryExchanges":1,"crossParentDirectoryExchanges":1,"entries":{"path":"a"}})", nullptr},
        {R"({"directoryExchanges":1,"entries":[{"path":"a","kind":"dir"}]})", "“d”和“x/c”"},
        {R"({"entries":[{"directoryExchanges":1,"crossParentDirectoryExchanges":1}]})", "“a”和“b”"},
        {R"({"directoryExchanges":1.0,"crossParentDirectoryExchanges":1,"entries":null})", "“a”和“b”"},
        {R"([{"directoryExchanges":1,"crossParentDirectoryExchanges":1}])", "“a”和“b”"},
    };
    for (const Case& c : cases)
        testing::in_both_forms(listing(c.text), [&](const listing::ListingView& view, std::string_view form) {
            // The name "listing" is also a local lambda here; in front of "::" the language looks
            // up namespaces and types alone, so listing::ListingView still resolves.
            auto checked = directory_exchanges::require_supported(anchor_by_path, walk, view);
            if (!c.refused) {
                EXPECT_TRUE(checked) << c.text << " (" << form << ")";
                return;
            }
            // A fatal assertion leaves just this callback, so the cases after it still run. It has
            // to come before error(), which is read only when the check was refused.
            ASSERT_FALSE(checked) << c.text << " (" << form << ")";
            EXPECT_NE(checked.error().message().find(c.refused), std::string::npos) << c.text << " (" << form << ")";
        });
}

// An exchange received in the listing's head is taken up (a receive-only run answers recheck) or
// not followed alike from a listing value and a compact one.
TEST(FolderExchanges, AReceivedExchangeIsReadAlikeFromBothFormsOfAListing) {
    testing::TempDir tmp;
    // The synced folder is a subfolder, which keeps the anchor database and the state directory
    // outside the tree being synced.
    std::filesystem::create_directories(tmp.path() / "root");
    auto root = commands::SyncRoot::open(vesk::RoundSettings::parse({{"local", (tmp.path() / "root").string()}}));
    ASSERT_TRUE(root);
    auto anchor = anchor::Anchor::open(tmp.path() / "anchor.db");
    ASSERT_TRUE(anchor);
    // The revision this device stands at. An exchange is followed only if its "base" names it:
    // "r1" is taken up, while "r0" in the second case is not.
    ASSERT_TRUE(anchor->meta_set("current_id", "r1"));
    // The test starts no service, so the expected answers have to come from the listing and the
    // anchor.
    const transfer::Client client{"http://127.0.0.1:9", "u", "p"};
    const std::string head(64, 'e');
    // Wraps the given members in a listing whose entries include a bare number and a nested array,
    // so reading the exchange must cope with entries of odd shape in front of it.
    auto exchange = [&](const std::string& members) {
        return *json::parse(R"({"id":"r2","entries":[{"path":"a","kind":"dir"},7,{"path":"b","x":[1]}],)"
                            R"("directoryExchange":{)" + members + "}}");
    };
    struct Case {
        json::Value listing;
        bool followed;
    };
    // The first case is the valid one, and those after it each break one thing: the base, the head
    // (65 characters instead of 64), the number of paths, the type of a path, a path inside the
    // other, the state folder as a partner, an array instead of an object, and an exchange placed
    // inside an entry rather than at the top.
    const Case cases[] = {
        {exchange(R"("head":")" + head + R"(","paths":["a","b"],"base":"r1")"), true},
        {exchange(R"("head":")" + head + R"(","paths":["a","b"],"base":"r0")"), false},
        {exchange(R"("head":")" + head + R"(X","paths":["a","b"],"base":"r1")"), false},
        {exchange(R"("head":")" + head + R"(","paths":["a","b","c"],"base":"r1")"), false},
        {exchange(R"("head":")" + head + R"(","paths":["a",2],"base":"r1")"), false},
        {exchange(R"("head":")" + head + R"(","paths":["a","a/b"],"base":"r1")"), false},
        {exchange(R"("head":")" + head + R"(","paths":["a",".vesk"],"base":"r1")"), false},
        {*json::parse(R"({"id":"r2","directoryExchange":[1],"entries":[]})"), false},
        {*json::parse(R"({"id":"r2","entries":[{"directoryExchange":{"head":")" + head +
                      R"(","paths":["a","b"],"base":"r1"}}]})"),
         false},
    };
    for (const Case& c : cases)
        testing::in_both_forms(c.listing, [&](const listing::ListingView& view, std::string_view form) {
            // Root and anchor are shared by all runs. The valid case is followed in both forms, so
            // a receive-only run must leave "current_id" at "r1", or the second form would no
            // longer match its base.
            auto done = directory_exchanges::reconcile(*root, {}, {}, *anchor, client, "c", view, tmp.path() / "state",
                                                       true);
            // The sense is inverted: a result without a value means the exchange was taken up and
            // the round must look again, while a value means it was passed over.
            EXPECT_EQ(!done, c.followed) << json::dump(c.listing) << " (" << form << ")";
        });
}

}  // namespace
}  // namespace vesk
