// The download pass over a listing held as one value and over the same listing held compactly
// (`listing::ServerListing`): what it lands, keeps and records, and how it fails, are the same.
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "anchor.h"
#include "commands.h"
#include "commands/ebb_pass.h"
#include "listing_store.h"
#include "support/folder_round.h"
#include "support/round_files.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each run of download_pass() is paired with its own prepare(), so the files and stored rows left
// by one pass are not what the next one is meant to start from.
class EbbViewTest : public testing::FolderRound {
protected:
    EbbViewTest() : FolderRound("0123456789abcdef-ebb-view") {}

    // Seeds the cloud's files and the local files, and gives the weave digest of each cloud file.
    std::map<std::string, std::string> prepare() {
        start_over();
        // Against the two local files written below, this gives three situations: a.txt has the
        // same text on both sides, k.txt differs, and b.txt, d/c.txt, w.txt and x.txt exist only
        // in the cloud.
        auto made = service().control("files", {{"channel", "personal"},
                                                {"files",
                                                 {{{"path", "a.txt"}, {"text", "hello"}},
                                                  {{"path", "b.txt"}, {"text", "from the cloud"}},
                                                  {{"path", "d/c.txt"}, {"text", "in a directory"}},
                                                  {{"path", "k.txt"}, {"text", "the cloud's version"}},
                                                  {{"path", "w.txt"}, {"text", "inline"}},
                                                  {{"path", "x.txt"}, {"text", "with more members"}}}},
                                                {"remove", nlohmann::json::array()}});
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in
        // functions that return void. A failed seeding is reported here and yields an empty map.
        EXPECT_TRUE(made) << made.error().debug();
        std::map<std::string, std::string> digests;
        if (made)
            for (const auto& [path, file] : (*made)["files"].items()) digests[path] = file["weave"].get<std::string>();
        dir_.write("folder/a.txt", "hello");
        dir_.write("folder/k.txt", "edited here");
        return digests;
    }

    // The pass over `listing`, with an agreed row for "k.txt" at `k_digest`: its failure, or what it
    // kept and printed (but the time), the folder's files and the rows it stored.
    std::string download_pass(const listing::ListingView& listing, const std::string& k_digest) {
        // Options are parsed afresh for the root and again for the round, so nothing parsed is
        // carried from one pass to the next.
        auto root = commands::SyncRoot::open(RoundSettings::parse(options()));
        EXPECT_TRUE(root) << root.error().debug();
        if (!root) return "";
        const commands::LocalEntries local = testing::walked_files(options());
        // The agreed row carries the cloud's present digest of k.txt, so only the local side
        // counts as changed since the last agreement. That is why the pass has to keep "edited
        // here" rather than land the cloud's text or report a conflict.
        commands::AnchorByPath anchor;
        anchor::Entry agreed;
        agreed.path = "k.txt";
        agreed.kind = "file";
        agreed.weave_digest = k_digest;
        anchor.emplace(agreed.path, agreed);
        std::set<std::string> outgoing;
        commands::RetainedBodies retained;
        transfer::Client worker = client();
        commands::EbbContext context{worker, listing, local, outgoing, anchor, retained};
        ::testing::internal::CaptureStdout();
        auto outcome = commands::run_ebb(RoundContext{RoundSettings::parse(options()), "", nullptr}, *root, context);
        // The capture has to end before the failure return below: GoogleTest allows one stdout
        // capture at a time, and the next pass starts another.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // A failure is flattened to the number of its kind and its message, the same form the
        // cases build for their expected errors. The folder and the stored rows are not part of
        // the result then.
        if (!outcome) return fmt::format("{}: {}", static_cast<int>(outcome.error().kind()), outcome.error().message());
        std::string out = "kept:";
        for (const std::string& path : outcome->kept_local) out += " " + path;
        out += fmt::format("\nconflicts: {}\n", outcome->conflicts);
        // Splits the output into lines, with or without a final line feed. For "ab\ncd" the rounds
        // take at=0, end=2, then at=3, end=5 (the size put in for npos), and at=6 ends the loop.
        // Empty output gives no line.
        for (std::size_t at = 0, end; at < printed.size(); at = end + 1) {
            end = printed.find('\n', at);
            if (end == std::string::npos) end = printed.size();
            const std::string line = printed.substr(at, end - at);
            // The elapsed time differs from run to run, so its line would make two otherwise equal
            // passes compare as different.
            if (!line.starts_with("耗时")) out += line + "\n";
        }
        for (const std::string& name : testing::tree(folder()))
            if (fs::is_regular_file(folder() / name)) out += name + " = " + TempDir::read(folder() / name) + "\n";
        // The rows are read back from the database on disk, not from the `anchor` map handed in,
        // so the comparison covers what the pass really stored. A row without a digest is written
        // as "-".
        auto stored = anchor::Anchor::open_existing(state() / "anchor.db");
        EXPECT_TRUE(stored) << stored.error().debug();
        if (auto rows = stored ? stored->all() : Result<std::vector<anchor::Entry>>(); rows)
            for (const anchor::Entry& r : *rows)
                out += fmt::format("row {} {} {}\n", r.path, r.kind, r.weave_digest.value_or("-"));
        return out;
    }
};

// Each case runs twice, once per way of holding the listing, and both runs are reduced to one
// string. Equality of the strings is the main claim; the later checks make sure that the two are
// not merely wrong in the same way.
TEST_F(EbbViewTest, AListingHeldCompactlyIsReadAsTheListingValue) {
    using Entries = json::Value;
    // Size stays 5 whatever the real text is, although b.txt for instance has 14 bytes. What ties
    // an entry to the cloud's file here is its digest.
    auto file = [](const std::string& path, const std::string& digest) {
        return Entries{{"path", path}, {"kind", "file"}, {"mtime_ns", 1}, {"size", 5}, {"weave_digest", digest}};
    };
    // The map is taken by non-const reference because operator[] may insert; a path missing after
    // a failed seeding gives an empty digest instead of throwing.
    auto plain = [&](std::map<std::string, std::string>& d) {
        // The weave is fetched so that the entry for w.txt can carry it inline, without any
        // weave_digest. The pass must land that file from the entry's own member.
        auto weave = client().get_weave(d["w.txt"]);
        EXPECT_TRUE(weave) << weave.error().debug();
        Entries with_more = file("x.txt", d["x.txt"]);
        // An extra nested member must neither disturb the compact form nor keep x.txt from
        // landing.
        with_more["note"] = {{"nested", {1, 2}}};
        return Entries{file("a.txt", d["a.txt"]),
                       file("b.txt", d["b.txt"]),
                       {{"path", "d"}, {"kind", "dir"}, {"mtime_ns", 1}, {"size", 0}},
                       file("d/c.txt", d["d/c.txt"]),
                       file("k.txt", d["k.txt"]),
                       {{"path", "odd"}, {"kind", 7}},
                       {{"path", "w.txt"}, {"kind", "file"}, {"size", 6}, {"weave", weave ? *weave : Entries()}},
                       with_more};
    };
    struct Case {
        std::string name;
        // The listing's entries, from the weave digests of the cloud's files.
        std::function<Entries(std::map<std::string, std::string>&)> entries;
        // The pass's failure; empty where it succeeds and lands every file but "k.txt".
        std::string error;
    };
    // Every failure here is of bad input.
    const std::string invalid = fmt::format("{}: ", static_cast<int>(ErrorKind::InvalidInput));
    const std::string no_path = invalid + "current 条目缺少字符串字段 path";
    const std::vector<Case> cases = {
        {"plain entries, an inline weave, a member of another shape and entries that are no file", plain, ""},
        {"the same among enough entries to be read on several threads",
         [&](auto& d) {
             // Adds links/0000 to links/2099 to the 8 plain entries, 2108 in all. Links are not
             // landed, so the expected result, including the count of 4 files, is that of the
             // plain case.
             Entries entries = plain(d);
             for (int i = 0; i < 2100; ++i)
                 entries.push_back(Entries{{"path", fmt::format("links/{:04}", i)}, {"kind", "link"}});
             return entries;
         },
         ""},
        {"a file without a path",
         [&](auto& d) { return Entries{file("a.txt", d["a.txt"]), {{"kind", "file"}, {"weave_digest", d["b.txt"]}}}; },
         no_path},
        {"a directory without a path", [&](auto&) { return Entries{{{"kind", "dir"}}}; }, no_path},
        {"a path of another type",
         [&](auto& d) { return Entries{{{"path", 5}, {"kind", "file"}, {"weave_digest", d["b.txt"]}}}; }, no_path},
        {"an entry that is no object", [&](auto& d) { return Entries{file("a.txt", d["a.txt"]), 5}; }, no_path},
        {"a file without a digest",
         [&](auto&) { return Entries{{{"path", "n.txt"}, {"kind", "file"}, {"size", 1}}}; },
         invalid + "文件条目缺少 weave_digest：n.txt"},
        {"a digest of another type",
         [&](auto&) { return Entries{{{"path", "n.txt"}, {"kind", "file"}, {"weave_digest", 7}}}; },
         invalid + "文件条目缺少 weave_digest：n.txt"},
        {"entries that are no array", [&](auto&) { return Entries::object(); },
         invalid + std::string(commands::MISSING_ENTRIES_ARRAY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> passes;
        // The order matters for the indexes used below: passes[0] comes from the plain value and
        // passes[1] from the compact listing.
        for (bool compact : {false, true}) {
            SCOPED_TRACE(compact ? "held compactly" : "one value");
            auto digests = prepare();
            // The listing is rebuilt for each pass from the digests its own prepare() returned.
            const json::Value value =
                json::Value::object({{"id", std::string(64, 'a')}, {"entries", c.entries(digests)}});
            const listing::ServerListing held = listing::ServerListing::from_value(value);
            passes.push_back(compact ? download_pass(held, digests["k.txt"]) : download_pass(value, digests["k.txt"]));
        }
        // Once both strings are known to be equal, checking passes[1] alone speaks for both forms.
        EXPECT_EQ(passes[0], passes[1]);
        if (!c.error.empty()) {
            EXPECT_EQ(passes[1], c.error);
            continue;
        }
        // Four files land: b.txt, d/c.txt, w.txt and x.txt. The text of a.txt already matches and
        // k.txt is kept, so neither adds to that count.
        for (const std::string_view landed :
             {"b.txt = from the cloud\n", "d/c.txt = in a directory\n", "w.txt = inline\n",
              "x.txt = with more members\n", "a.txt = hello\n", "k.txt = edited here\n", "kept: k.txt\n",
              "实际落地文件数  : 4\n", "ORV_LOCAL_VERIFY checked_files=2"})
            EXPECT_NE(passes[1].find(landed), std::string::npos) << landed << "\n" << passes[1];
    }
}

}  // namespace
}  // namespace vesk
