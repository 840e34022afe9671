// Paged listing snapshots against the loopback test service: pages pulled and checked while the
// joined text is parsed, their repeats and failures; and commit entries prepared inline or uploaded
// as pages, with the threshold, the cached page-support probe, the page limits and the receipts.
#include "transfer/pages.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "current.h"
#include "listing_store.h"
#include "drift.h"
#include "transfer_fixture.h"

namespace vesk::testing {
namespace {

using transfer::Client;
using transfer::pages::Inline;
using transfer::pages::Pages;
using transfer::pages::PreparedEntries;

// Serves both as the key for reading the service's log and as the path of fault rules, so one
// spelling decides what is counted and what is disturbed.
constexpr const char* PAGE_PATH = "/api/vesk/v1/current/page";
// The two stars stand for the attempt's name and the page number, so one pattern finds the uploads
// of attempts such as t1 and t2 alike.
constexpr const char* PUT_PATH = "/api/vesk/v1/current/attempts/*/pages/*";

// Builds an entry with the same five members that one_entry_text writes by hand. With a
// seven-character path such as d100000 its dumped text is 73 bytes, which is what the page
// arithmetic of the upload tests rests on.
json::Value dir_entry(const std::string& path) {
    json::Value e = json::Value::object();
    e["kind"] = "dir";
    e["mtime_ns"] = 1;
    e["path"] = path;
    e["size"] = 0;
    e["weave_digest"] = nullptr;
    return e;
}

// Counting from 100000 keeps the names equally wide for up to 900,000 entries, so that they sort
// in the order they were made and their texts have one length.
json::Value dirs(std::size_t count, const std::string& prefix = "d") {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(dir_entry(prefix + std::to_string(100000 + i)));
    return out;
}

// A one-entry listing text of exactly `total` bytes whose path puts a two-byte character across
// byte offset `split` (when it lies inside the path).
std::string one_entry_text(std::size_t total, std::size_t split) {
    const std::string head = R"([{"kind":"dir","mtime_ns":1,"path":")";
    const std::string tail = R"(","size":0,"weave_digest":null}])";
    std::string path;
    // The fixed text around the path takes 68 bytes (36 before, 32 after), so `total` has to be at
    // least that: the subtraction is unsigned and would wrap below it.
    std::size_t room = total - head.size() - tail.size();
    // The two-byte character is placed only if both its bytes fall inside the path; a `split` of
    // 0, or one behind the path, gives a plain path instead. For a total of 524288 the path ends
    // at byte 524256, so a split at 524288 places none.
    if (split > head.size() && split + 1 < head.size() + room) {
        // Puts the character's first byte at `split` - 1 and its second at `split`. For a split of
        // 524288 that takes 524,251 fillers after the 36 bytes of head, and the first page then
        // ends in the middle of the character.
        path.assign(split - 1 - head.size(), 'x');
        path += "ü";
    }
    path.append(room - path.size(), 'y');
    return head + path + tail;
}

// Fixture for reading listings. A listing is either seeded into the service, which then cuts and
// signs the pages itself, or played by hand through fault rules when the text is one that must
// reach the client with faults in it.
class PagedListingTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Set low so that the listings seeded here come back as pages instead of inside the reply.
        ASSERT_TRUE(service().set_config({{"pageThreshold", 1000}}));
    }
    // Makes `text` the current listing; returns its id.
    std::string seed_text(const std::string& text) {
        // A failed seeding is recorded without ending the test, as a function that returns a value
        // can't use the ASSERT macros; the caller then gets an empty id.
        auto made = service().control("listing", {{"channel", "personal"}, {"text", text}});
        EXPECT_TRUE(made) << made.error().debug();
        return made ? (*made)["id"].get<std::string>() : std::string();
    }
    std::string seed_json(const json::Value& entries) { return seed_text(json::dump(entries)); }
    // Makes `text` (which need not be JSON) the next listing's snapshot, its pages served by hand
    // `readings` times each; the listing has the members `more` besides its own.
    void serve_by_hand(std::string_view text, int readings, const nlohmann::json& more = nlohmann::json::object()) {
        // Has the form of a real listing id, 64 lower-case hex digits, and comes back as the ETag
        // of the pages below.
        const std::string id(64, 'c');
        // Announces the length of the entry text in place of the entries themselves, which is what
        // sends the client to the pages.
        nlohmann::json head = {{"channel", "personal"}, {"id", id}, {"entriesBytes", text.size()}, {"snapshotPages", 1}};
        // Applied after the listing's own members, so a member of the same name in `more` wins.
        head.update(more);
        reply_once("/api/vesk/v1/current", head);
        // Makes one rule for each page, told apart by the offset in the query. A text of 600,000
        // bytes gives the offsets 0 and 524288, the second page being 75,712 bytes long.
        for (std::size_t offset = 0; offset < text.size(); offset += transfer::pages::PAGE_BYTES) {
            // The digest sent along covers this page's bytes alone, while X-Vesk-Entry-Bytes gives
            // the length of the whole text; the client checks both.
            const std::string page(text.substr(offset, transfer::pages::PAGE_BYTES));
            fault({{"path", PAGE_PATH}, {"query", "&offset=" + std::to_string(offset)}, {"times", readings},
                   {"action", "status"}, {"status", 200}, {"body", page}, {"contentType", "application/octet-stream"},
                   {"headers", {{"ETag", "\"" + id + "\""}, {"X-Vesk-Page-Offset", std::to_string(offset)},
                                {"X-Vesk-Entry-Bytes", std::to_string(text.size())},
                                {"X-Vesk-Page-SHA256", drift::digest(page)}}}});
        }
    }
};

// Compares two ways of writing the same entries: straight from the fields, and through a JSON
// value that is then dumped. The two have to agree byte for byte, because digests are taken over
// such texts. The third case brings together what is easily written differently: a negative time,
// the largest unsigned 64-bit size, quotes, a backslash and control characters.
TEST(EntryTexts, WritesListingEntriesAsTheValueTypeDoes) {
    struct Case {
        const char* kind;
        std::int64_t mtime_ns;
        std::string path;
        std::uint64_t size;
        std::optional<std::string> digest;
    } cases[] = {
        {"dir", 0, "d", 0, std::nullopt},
        {"file", 1766000000123456789, "d/f.txt", 4096, std::string(64, 'a')},
        {"file", -5, "名字/\"q\\ \t\x01", 18446744073709551615ull, "x"},
    };
    transfer::pages::EntryTexts texts;
    json::Value array = json::Value::array();
    for (const auto& c : cases) {
        texts.push_entry(c.kind, c.mtime_ns, c.path, c.size, c.digest);
        current::TreeEntry te;
        te.path = c.path;
        te.mtime_ns = c.mtime_ns;
        te.size = c.size;
        te.weave_digest = c.digest;
        json::Value value = te.to_value();
        // Set by hand because the tree entry was filled without a kind; without it the directory
        // and file cases could not match.
        value["kind"] = c.kind;
        array.push_back(std::move(value));
    }
    ASSERT_EQ(texts.size(), array.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], json::dump(array[i])) << i;
    std::string joined;
    texts.append_array(joined);
    EXPECT_EQ(joined, json::dump(array));
    // Counts the bytes of the paths as they are, before escaping: 1 for "d", 7 for "d/f.txt" and
    // 13 for the third, 21 in all. The escaped text of the third path is longer.
    EXPECT_EQ(texts.path_bytes(), 1 + 7 + cases[2].path.size());

    // Built from finished values instead of fields, the texts and the path count have to come out
    // the same, so that callers may use either way.
    const auto of = transfer::pages::EntryTexts::of(array);
    ASSERT_EQ(of.size(), texts.size());
    for (std::size_t i = 0; i < of.size(); ++i) EXPECT_EQ(of[i], texts[i]);
    EXPECT_EQ(of.path_bytes(), texts.path_bytes());
    std::string empty;
    // No entries still make a valid array, not an empty text.
    transfer::pages::EntryTexts().append_array(empty);
    EXPECT_EQ(empty, "[]");
}

// Covers the edges of the page size: a text that fills one page exactly, one that is a single byte
// longer and so needs a second page, and one whose cut falls inside a character. The last shows
// that pages are joined as bytes, not decoded one by one.
TEST_F(PagedListingTest, PagesJoinIntoOneArray) {
    struct Case {
        std::size_t total;
        std::vector<std::uint64_t> offsets;
    } cases[] = {
        {524288, {0}},
        {524289, {0, 524288}},
        {600000, {0, 524288}},  // a character split between the pages
    };
    for (const auto& k : cases) {
        // The log is emptied for each case, as the number of requests is compared exactly further
        // down.
        ASSERT_TRUE(service().clear_log());
        std::string text = one_entry_text(k.total, 524288);
        ASSERT_EQ(text.size(), k.total);
        std::string id = seed_text(text);
        RecorderScope recorder;
        Client c = client();
        auto listing = c.get_current("personal");
        ASSERT_TRUE(listing) << k.total << ": " << listing.error().debug();
        EXPECT_EQ((*listing)["entries"], json::parse(text).value()) << k.total;
        EXPECT_EQ((*listing)["id"], id);
        EXPECT_EQ((*listing)["entriesBytes"], k.total);
        // A paged listing also teaches the client that the service has pages; 2 is the value for
        // that, 0 means not known yet and 1 means a service without them.
        EXPECT_EQ(c.snapshot_pages(), 2);

        auto pages = log(PAGE_PATH);
        ASSERT_EQ(pages.size(), k.offsets.size()) << k.total;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // Compares the whole query, so the snapshot's id is pinned in each request and pages
            // of two versions of the listing can't be mixed.
            EXPECT_EQ(pages[i]["query"], "channel=personal&snapshot=" + id + "&offset=" + std::to_string(k.offsets[i]));
            EXPECT_EQ(logged_header(pages[i], "X-Tavrin-Client"), "1");
            EXPECT_EQ(pages[i]["auth"], "ok");
        }
        auto snap = recorder.snapshot();
        EXPECT_EQ(snap.catalog_download_pages, k.offsets.size());
        // The byte count is that of the entry text, with nothing added for requests or headers.
        EXPECT_EQ(snap.catalog_download_bytes, k.total);
        EXPECT_EQ(snap.retried_reads, 0u);
    }
}

TEST_F(PagedListingTest, TextLeftToTheParserMidwayIsReadWholeWithEachPageFetchedOnce) {
    // Escapes, surrogate pairs and numbers that are no plain integers on the first page and on the
    // last: the scanner takes them as the parser would, so that no page is fetched twice.
    const std::string big = "\"" + std::string(1100000, 'y') + "\"";
    // Holds numbers just outside the 64-bit ranges: 18446744073709551616 is one more than the
    // largest unsigned value and -9223372036854775809 one less than the smallest signed one.
    // Escapes also stand inside a key, not just inside values.
    const std::string rich = R"([1.5e-3,-0.25,18446744073709551616,"\ud83d\ude00\u00e9\n",)" + big +
                             R"(,{"t":1766779391.5,"p\u0061th":"a\\b\/c\"","n":-9223372036854775809}])";
    for (const std::string& text : {"[\"a\\\"b\"," + big + "]", "[" + big + ",{\"p\":\"a\\\\b\"}]", rich}) {
        ASSERT_TRUE(service().clear_log());
        seed_text(text);
        RecorderScope recorder;
        auto listing = client().get_current("personal");
        ASSERT_TRUE(listing) << listing.error().debug();
        EXPECT_EQ((*listing)["entries"], json::parse(text).value());
        // The result alone would not show a second reading, since it would be correct too; the
        // request count does, as starting over would ask for the pages again.
        EXPECT_EQ(log(PAGE_PATH).size(), 3u);
        EXPECT_EQ(recorder.snapshot().catalog_download_pages, 3u);
    }
}

TEST_F(PagedListingTest, ManyEntriesAcrossPages) {
    json::Value entries = json::Value::array();
    // The paths hold multi-byte characters and grow with the number, so the page cut falls at no
    // regular place. The text comes to 960,891 bytes, which is two pages.
    for (int i = 0; i < 12000; ++i) entries.push_back(dir_entry("目录/ü" + std::to_string(i)));
    seed_json(entries);
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    EXPECT_EQ((*listing)["entries"], entries);
    EXPECT_EQ(log(PAGE_PATH).size(), 2u);
}

// A page is tried twice at the most, and a repeat goes for that page alone: the pages already
// taken are kept.
TEST_F(PagedListingTest, PageCutShortIsRepeatedOnceAndCounted) {
    seed_text(one_entry_text(600000, 524288));
    fault({{"path", PAGE_PATH}, {"action", "cut"}, {"bytes", 1000}});
    RecorderScope recorder;
    auto listing = client().get_current("personal");
    ASSERT_TRUE(listing) << listing.error().debug();
    auto pages = log(PAGE_PATH);
    // The first page twice and the second once; the equal queries below show that the repeat asks
    // for the same offset.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0]["query"], pages[1]["query"]);
    EXPECT_EQ(recorder.snapshot().retried_reads, 1u);
    // The page that was cut short does not count as downloaded, though three requests were made.
    EXPECT_EQ(recorder.snapshot().catalog_download_pages, 2u);

    // A retryable status is repeated the same way.
    ASSERT_TRUE(service().clear_log());
    // Skips one request, so this time it is the second page that meets the fault.
    fault({{"path", PAGE_PATH}, {"action", "status"}, {"status", 503}, {"skip", 1}});
    ASSERT_TRUE(client().get_current("personal"));
    EXPECT_EQ(log(PAGE_PATH).size(), 3u);
    // One recorder spans both halves of the test, so this is one repeat from each.
    EXPECT_EQ(recorder.snapshot().retried_reads, 2u);
}

// When the repeat is cut short as well, the listing fails with a JSON error, because the pages are
// read from within the parse; the transport error has to stay reachable as a cause.
TEST_F(PagedListingTest, PageCutShortTwiceFails) {
    seed_text(one_entry_text(600000, 524288));
    fault({{"path", PAGE_PATH}, {"action", "cut"}, {"bytes", 1000}, {"times", 2}});
    Client c = client();
    auto listing = c.get_current("personal");
    ASSERT_FALSE(listing);
    EXPECT_EQ(kind_of(listing.error()), "Json");
    EXPECT_NE(listing.error().message().find("目录页接收中断"), std::string::npos) << listing.error().message();
    // The page's own error travels underneath the JSON error.
    const Error* page_error = nullptr;
    // Walks the whole chain and keeps the last match, so the innermost transfer error is the one
    // examined. The outermost is passed over because it is a transfer error itself, of the kind
    // Json.
    for (const Error* e = &listing.error(); e; e = e->cause())
        if (e != &listing.error() && e->get<transfer::TransferError>()) page_error = e;
    ASSERT_NE(page_error, nullptr);
    EXPECT_EQ(page_error->get<transfer::TransferError>()->kind, transfer::TransferError::Kind::Io);
    // Both requests are for the first page. Its failure ends the reading before the second page is
    // asked for.
    EXPECT_EQ(log(PAGE_PATH).size(), 2u);
    // A listing that failed in its pages leaves the page support unknown, so a later upload would
    // still ask for it.
    EXPECT_EQ(c.snapshot_pages(), 0);
}

// A page that arrived whole but contradicts its headers is refused at once, unlike one that was
// cut short. A missing header counts as a wrong one, and a digest in upper case is a mismatch,
// since the comparison is exact.
TEST_F(PagedListingTest, PageChecksAreNotRepeated) {
    struct Case {
        const char* header;
        const char* mode;
        const char* message;
    } cases[] = {
        {"X-Vesk-Page-SHA256", "upper", "下载的目录页校验失败"},
        {"X-Vesk-Page-SHA256", "remove", "下载的目录页校验失败"},
        {"X-Vesk-Page-SHA256", "wrong", "下载的目录页校验失败"},
        {"ETag", "wrong", "下载的目录页版本或位置不一致"},
        {"ETag", "remove", "下载的目录页版本或位置不一致"},
        {"X-Vesk-Page-Offset", "wrong", "下载的目录页版本或位置不一致"},
        {"X-Vesk-Page-Offset", "remove", "下载的目录页版本或位置不一致"},
        {"X-Vesk-Entry-Bytes", "wrong", "下载的目录页版本或位置不一致"},
    };
    seed_text(one_entry_text(600000, 524288));
    for (const auto& k : cases) {
        ASSERT_TRUE(service().clear_log());
        // The rule skips the first page and alters a header of the second.
        fault({{"path", PAGE_PATH}, {"action", "header"}, {"header", k.header}, {"mode", k.mode}, {"skip", 1}});
        auto listing = client().get_current("personal");
        ASSERT_FALSE(listing) << k.header << " " << k.mode;
        EXPECT_EQ(kind_of(listing.error()), "Json");
        EXPECT_NE(listing.error().message().find(k.message), std::string::npos)
            << k.header << " " << k.mode << ": " << listing.error().message();
        // One request for the good first page and one for the refused second; a repeat would make
        // it three.
        EXPECT_EQ(log(PAGE_PATH).size(), 2u) << k.header << " " << k.mode;
    }
}

TEST_F(PagedListingTest, PagesThatDoNotFormOneArrayFail) {
    // A snapshot served by hand: the listing names it, one page carries `text` (for both readings
    // of a text that is no JSON).
    auto serve = [&](const std::string& text) {
        // A text that is taken on the first reading leaves a use of its page rule behind, which
        // would otherwise answer for the next text.
        ASSERT_TRUE(service().clear_faults());
        serve_by_hand(text, 2);
    };
    serve(R"([{"path":"a"},{"path":"b"}])");
    auto good = client().get_current("personal");
    ASSERT_TRUE(good) << good.error().debug();
    EXPECT_EQ((*good)["entries"].size(), 2u);

    for (std::string text : {std::string(R"({"not":"an array"})"), std::string("[1,2] [3]"), std::string("[1,2"),
                             std::string(R"([{"a":1,"a":2}])")}) {
        serve(text);
        auto listing = client().get_current("personal");
        ASSERT_FALSE(listing) << text;
        EXPECT_EQ(kind_of(listing.error()), "Json") << text;
        // The object text is valid JSON and just not an array, so the parser has no message to
        // compare and the kind checked above has to do. For the texts the parser refuses, its own
        // wording must appear in the listing's error.
        if (auto parsed = json::parse(text); !parsed) {
            EXPECT_NE(listing.error().message().find(parsed.error().message()), std::string::npos)
                << text << ": " << listing.error().message();
        }
    }
    // Trailing blanks are fine.
    serve("[1]  \n");
    EXPECT_TRUE(client().get_current("personal"));
}

// A text as one piece.
class OnePiece final : public json::PieceReader {
public:
    // Holds a view, so the text must outlive the reader.
    explicit OnePiece(std::string_view text) : text_(text) {}
    // Gives the whole text on the first call and an empty piece from then on, which is how a
    // reader marks the end.
    Result<std::string_view> next() override { return std::exchange(text_, std::string_view()); }

private:
    std::string_view text_;
};

// Whether an error or one of its causes is the failure of a page.
bool page_failure_within(const Error& e) {
    // The outermost error does not count, because a failed listing is itself a transfer error; a
    // match further down means that a page failed and not the parse.
    for (const Error* at = &e; at; at = at->cause())
        if (at != &e && at->get<transfer::TransferError>()) return true;
    return false;
}

// The page requests of the log by offset, each with its logged status (null while unanswered).
std::vector<std::pair<std::uint64_t, nlohmann::json>> page_requests(const nlohmann::json& pages) {
    std::vector<std::pair<std::uint64_t, nlohmann::json>> out;
    for (const auto& p : pages) {
        const std::string query = p["query"].get<std::string>();
        // Relies on the offset being the last parameter of the query: "...&offset=524288" gives
        // 524288.
        out.emplace_back(std::stoull(query.substr(query.rfind('=') + 1)), p["status"]);
    }
    return out;
}

// The third page fails while the text before it is already being parsed. A 503 or a cut is
// repeated once; a wrong digest or a 404 is not, even where the rule would fire again. `counted`
// holds the pages that passed their checks: two when the third is lost, three when its repeat
// succeeds.
TEST_F(PagedListingTest, LaterPageRefusedWhileEarlierOnesParse) {
    struct Case {
        nlohmann::json fault;
        bool ok;
        const char* message;
        std::size_t requests;
        std::uint64_t counted;
        std::uint64_t retries;
    } cases[] = {
        {{{"action", "header"}, {"header", "X-Vesk-Page-SHA256"}, {"mode", "wrong"}}, false, "下载的目录页校验失败", 3, 2, 0},
        {{{"action", "status"}, {"status", 503}}, true, "", 4, 3, 1},
        {{{"action", "cut"}, {"bytes", 1000}, {"times", 2}}, false, "目录页接收中断", 4, 2, 1},
        {{{"action", "status"}, {"status", 404}, {"times", 2}}, false, "HTTP 404", 3, 2, 0},
    };
    // Split 0 leaves out the two-byte character. The text makes three pages, the last of 151,424
    // bytes.
    const std::string text = one_entry_text(1200000, 0);
    seed_text(text);
    for (const auto& k : cases) {
        ASSERT_TRUE(service().clear_log());
        nlohmann::json rule = k.fault;
        rule["path"] = PAGE_PATH;
        // Lets the first two pages through, so the rule meets the third.
        rule["skip"] = 2;
        fault(rule);
        RecorderScope recorder;
        auto listing = client().get_current("personal");
        ASSERT_EQ(listing.has_value(), k.ok) << k.fault.dump() << (listing ? "" : listing.error().debug());
        if (k.ok) {
            EXPECT_EQ((*listing)["entries"], json::parse(text).value());
        } else {
            EXPECT_EQ(kind_of(listing.error()), "Json") << k.fault.dump();
            EXPECT_NE(listing.error().message().find(k.message), std::string::npos) << listing.error().message();
        }
        auto requests = page_requests(log(PAGE_PATH));
        ASSERT_EQ(requests.size(), k.requests) << k.fault.dump();
        // Index 2 and whatever follows it belong to the third page. With one repeat the offsets
        // are 0, 524288, 1048576 and 1048576, so no earlier page is asked for again.
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].first, std::min<std::uint64_t>(i, 2) * transfer::pages::PAGE_BYTES) << k.fault.dump();
        auto snap = recorder.snapshot();
        EXPECT_EQ(snap.catalog_download_pages, k.counted) << k.fault.dump();
        EXPECT_EQ(snap.retried_reads, k.retries) << k.fault.dump();
        // The 404 rule has a use left, since that status is not repeated; cleared, it can't reach
        // a further case.
        ASSERT_TRUE(service().clear_faults());
    }
}

// A three-page text whose second page ends in a value nested too deeply for the parser (the
// service takes it) while the third page is held back by the service for `delay` seconds.
std::string deep_in_second_page() {
    // 600 levels are more than the 512 the parser allows, yet this is still well-formed JSON, so
    // the service accepts it as a listing.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The deep value starts at byte 1,000,004 and ends at 1,001,204, inside the second page, which
    // runs up to 1,048,576. The final string carries the text over into a third page of 52,632
    // bytes.
    std::string text = "[\"" + std::string(1000000, 'y') + "\"," + deep + ",\"" + std::string(100000, 'z') + "\"]";
    return text;
}

// An error found by the parse must not wait for a page already asked for: the failure has to come
// while the service still holds the third page back.
TEST_F(PagedListingTest, ParseFailingOnAnEarlyPageEndsTheFetchAhead) {
    seed_text(deep_in_second_page());
    // The third page would come only after half a minute.
    fault({{"path", PAGE_PATH}, {"action", "delay"}, {"seconds", 30}, {"skip", 2}});
    RecorderScope recorder;
    auto listing = client().get_current("personal");
    ASSERT_FALSE(listing);
    EXPECT_EQ(kind_of(listing.error()), "Json");
    EXPECT_NE(listing.error().message().find("nested deeper than 512"), std::string::npos) << listing.error().message();
    // The parse's own failure, not a page's.
    for (const Error* e = listing.error().cause(); e; e = e->cause()) EXPECT_EQ(e->get<transfer::TransferError>(), nullptr);

    auto requests = page_requests(log(PAGE_PATH));
    ASSERT_GE(requests.size(), 2u);
    // Whether the third page was asked for before the parse failed depends on timing, so both
    // counts are right. The upper limit also shows that nesting too deep is reported from the
    // first reading, without going back to the first page.
    ASSERT_LE(requests.size(), 3u);
    EXPECT_EQ(requests[0].first, 0u);
    EXPECT_EQ(requests[1].first, transfer::pages::PAGE_BYTES);
    if (requests.size() == 3) {
        // Asked for ahead of the parse, and given up without waiting for its reply.
        EXPECT_EQ(requests[2].first, 2 * transfer::pages::PAGE_BYTES);
        EXPECT_TRUE(requests[2].second.is_null()) << requests[2].second.dump();
    }
    // A page asked for ahead and given up is not counted.
    EXPECT_EQ(recorder.snapshot().catalog_download_pages, 2u);
}

// For a text that is no JSON the scanner gives up and the general parser reads the text again from
// the start, so that the error is the parser's own. Syntax errors take this way; keys given twice
// and nesting too deep do not.
TEST_F(PagedListingTest, TextThatIsNoJsonMidwayIsReadAgainFromTheFirstPageForTheParsersError) {
    // Ends at byte 1,000,004, so what follows it is on the second page. The tail then reaches into
    // the third, except in the last case, where the text simply stops there.
    const std::string head = "[\"" + std::string(1000000, 'y') + "\",";
    const std::string tail = ",\"" + std::string(100000, 'z') + "\"]";
    struct Case {
        std::string text;
        std::uint64_t pages;  // pages read up to the fault
    } cases[] = {
        {head + "tru" + tail, 2},                  // a syntax error on the second page
        {head + "\"\\ud800\"" + tail, 2},          // a lone surrogate
        {head + "\"a\x01\"" + tail, 2},              // a control character in a string
        {head + "1e400" + tail, 2},                // a number too large for a double
        {head + "\"" + std::string(200000, 'x'), 3},  // a text that ends inside a string
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(service().clear_log());
        ASSERT_TRUE(service().clear_faults());
        // Two uses for each page: one for the scanner and one for the parser.
        serve_by_hand(k.text, 2);
        RecorderScope recorder;
        auto listing = client().get_current("personal");
        ASSERT_FALSE(listing) << k.text.substr(head.size(), 20);
        EXPECT_EQ(kind_of(listing.error()), "Json");
        // The parser's error, as it gives it for the whole text.
        OnePiece whole(k.text);
        // Runs the parser over the undivided text to get the error to expect, so the test does not
        // depend on the parser's wording.
        auto expected = json::parse_events_for_testing(whole);
        ASSERT_FALSE(expected);
        EXPECT_NE(listing.error().message().find(expected.error().message()), std::string::npos)
            << listing.error().message() << " / " << expected.error().message();
        const Error* parse_error = listing.error().cause();
        ASSERT_TRUE(parse_error && parse_error->get<json::JsonError>());
        // Callers can tell a text that ended too early from a wrong one by this mark, so it has to
        // survive the way through the pages as well.
        EXPECT_EQ(parse_error->get<json::JsonError>()->eof, expected.error().get<json::JsonError>()->eof);
        EXPECT_FALSE(page_failure_within(listing.error())) << listing.error().debug();

        // The pages up to the fault once for the scanner, then again from the first for the parser
        // (a page fetched ahead of the scanner may have been asked for, and given up, in between).
        auto requests = page_requests(log(PAGE_PATH));
        // Requests without a logged status were given up before their answer and say nothing about
        // the order in which pages were read.
        std::vector<std::uint64_t> answered;
        for (const auto& [offset, status] : requests)
            if (!status.is_null()) answered.push_back(offset);
        std::vector<std::uint64_t> expected_offsets;
        for (int reading = 0; reading < 2; ++reading)
            for (std::uint64_t page = 0; page < k.pages; ++page) expected_offsets.push_back(page * transfer::pages::PAGE_BYTES);
        // More answers than expected can only be tolerated for pages behind the fault. With the
        // fault on the second page, offsets from 1,048,576 on are dropped; one page too many
        // before that still fails the comparison.
        if (answered.size() > expected_offsets.size()) {
            // Pages fetched ahead that were answered before they were given up.
            std::erase_if(answered, [&](std::uint64_t offset) { return offset >= k.pages * transfer::pages::PAGE_BYTES; });
        }
        EXPECT_EQ(answered, expected_offsets);
        // Two readings of a three-page text are the limit, whatever was fetched ahead.
        EXPECT_LE(requests.size(), 2 * 3u);
        // Exact in spite of the fetching ahead: a page that was answered but not used is left out
        // of the count.
        EXPECT_EQ(recorder.snapshot().catalog_download_pages, 2 * k.pages);
    }
}

// Both bodies are five bytes long and come with correct headers of their own, so each would pass
// its page checks. Only the comparison with the first reading shows the change; without it the
// second reading would turn a refused text into the listing [1,2].
TEST_F(PagedListingTest, PageThatDiffersOnTheSecondReadingIsRefused) {
    const std::string id(64, 'c');
    const std::string first = "[1,x]";
    const std::string second = "[1,2]";
    ASSERT_TRUE(service().clear_faults());
    reply_once("/api/vesk/v1/current",
               {{"channel", "personal"}, {"id", id}, {"entriesBytes", first.size()}, {"snapshotPages", 1}});
    for (const std::string& body : {first, second})
        fault({{"path", PAGE_PATH}, {"action", "status"}, {"status", 200}, {"body", body},
               {"contentType", "application/octet-stream"},
               {"headers", {{"ETag", "\"" + id + "\""}, {"X-Vesk-Page-Offset", "0"},
                            {"X-Vesk-Entry-Bytes", std::to_string(body.size())},
                            {"X-Vesk-Page-SHA256", drift::digest(body)}}}});
    auto listing = client().get_current("personal");
    ASSERT_FALSE(listing);
    EXPECT_EQ(kind_of(listing.error()), "Json");
    EXPECT_NE(listing.error().message().find("下载的目录页校验失败"), std::string::npos) << listing.error().message();
    // Reported as a page's failure and not the parser's, since the second text is valid JSON.
    EXPECT_TRUE(page_failure_within(listing.error()));
    EXPECT_EQ(log(PAGE_PATH).size(), 2u);
}

// The stop flag has to break off a request that is already waiting for its answer, not just keep
// the next one from starting.
TEST_F(PagedListingTest, CancelEndsAFetchAheadAtOnce) {
    seed_text(deep_in_second_page());
    // Lets the first page through and holds back the second for 30 seconds.
    fault({{"path", PAGE_PATH}, {"action", "delay"}, {"seconds", 30}, {"skip", 1}});
    Client c = client();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    c.stop_on(transfer::StopFlags{cancel, nullptr});
    std::optional<Result<json::Value>> listing;
    // The thread writes `listing` and the test reads it after the join, so the variable needs no
    // lock.
    std::thread reading([&] { listing = c.get_current("personal"); });
    // Cancelled once the second page is asked for (and held back by the service).
    while (log(PAGE_PATH).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel->store(true);
    reading.join();
    // First that the call returned at all, then that what it returned is an error.
    ASSERT_TRUE(listing && !*listing);
    EXPECT_NE(listing->error().message().find("本轮同步已暂停"), std::string::npos) << listing->error().message();
    auto requests = page_requests(log(PAGE_PATH));
    ASSERT_EQ(requests.size(), 2u);
    // No status was logged, so the client left before the service answered and did not sit out the
    // delay.
    EXPECT_TRUE(requests[1].second.is_null()) << requests[1].second.dump();
}

// An id that is not of the fixed form is treated like a missing one and refused before anything is
// sent, as the log of all paths shows.
TEST_F(PagedListingTest, ReaderWithoutListingMembers) {
    Client c = client();
    json::Value listing = json::Value::object();
    listing["id"] = "ABC";
    auto no_id = transfer::pages::read_current_entries(c, "personal", listing, 10);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message(), "Vesk 协议错误：目录缺少固定版本");
    EXPECT_EQ(log("*").size(), 0u);
}

// The elements of a listing after enough plain entries to fill the first page: the hostile ones
// come on the second page.
std::string after_a_page(const std::string& elements) {
    std::string out = "[";
    // An entry with its comma is 158 bytes, so the loop ends after 3319 of them, at 524,403 bytes,
    // and the given elements start on the second page. Each entry ends in a comma, so `elements`
    // must not be empty.
    for (int i = 0; out.size() < transfer::pages::PAGE_BYTES; ++i)
        out += fmt::format(R"({{"kind":"file","mtime_ns":{},"path":"a/{:05}","size":{},"weave_digest":"{}"}},)",
                           1766779391123456789ll + i, i, 4096 + i, std::string(64, "0123456789abcdef"[i % 16]));
    return out + elements + "]";
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Reads the same text in two ways, as a compact listing and as a plain value, both inside the
// reply and by pages, and wants equal results or equal errors. The outcome to expect comes from
// the general parser over the whole text. Of the refused texts, those the scanner can judge itself
// cost one reading of the pages; for "no JSON" the two pages are read twice, and for "no array"
// the single page is.
TEST_F(PagedListingTest, ListingHeldCompactIsTheListingTheReplyHolds) {
    const std::string digest(64, 'e');
    struct Case {
        const char* name;
        std::string text;     // the entry array's text
        const char* refused;  // null: taken; else the error the parse gives
        std::size_t fetched;  // pages fetched, paged
    } cases[] = {
        {"plain", after_a_page(R"({"kind":"dir","mtime_ns":-1,"path":"zz","size":0,"weave_digest":null})"), nullptr, 2},
        {"escaped names", after_a_page(R"({"kind":"file","mtime_ns":1,"path":"zz/a\"b\\c\u00e9\ud83d\ude00\/","size":1,"weave_digest":")" + digest + R"("},{"kind":"fil\u0065","path":"zz/\t"})"), nullptr, 2},
        {"floats and big integers", after_a_page(R"({"path":"zz/f","mtime_ns":1.5,"size":1e3},{"path":"zz/g","size":18446744073709551615,"mtime_ns":-9223372036854775808},{"path":"zz/h","size":18446744073709551616,"mtime_ns":-0})"), nullptr, 2},
        {"nested, extra and odd members", after_a_page(R"({"path":"zz/n","kind":"file","weave":{"pieces":[1,{"x":null}]}},{"path":"zz/x","extra":true},1,"s",null,[],{},{"kind":"file"},{"path":5,"kind":true,"size":"big","weave_digest":[]})"), nullptr, 2},
        {"paths twice and out of order", after_a_page(R"({"path":"zz/b"},{"path":"zz/a"},{"path":"zz/a"})"), nullptr, 2},
        {"nesting the parser takes", after_a_page(R"({"path":"zz/deep","weave":)" + nested(100) + "}"), nullptr, 2},
        {"key twice in a plain entry", after_a_page(R"({"path":"zz/d","size":1,"path":"zz/e"})"), "duplicate field `path`", 2},
        {"key twice in another entry", after_a_page(R"({"path":"zz/d","x":{"y":1,"y":2}})"), "duplicate field `y`", 2},
        {"nesting beyond the bound", after_a_page(nested(600)), "JSON nested deeper than 512 levels", 2},
        {"no JSON", after_a_page(R"({"path":tru})"), "", 4},
        {"no array", R"({"path":"a"})", "invalid type: an object, expected a sequence", 2},
    };
    // Extra members of the reply, one null and one nested with a fraction, which have to survive
    // beside the entries in both forms.
    const nlohmann::json more = {{"parent", nullptr}, {"zz", {{"x", nlohmann::json::array({1.5})}}}};
    for (const auto& k : cases) {
        // The parse's outcome for the whole text.
        OnePiece whole(k.text);
        auto parsed = json::parse_pieces(whole);
        std::optional<json::Value> expected;
        std::string refusal;
        // The expected message is wrapped as the client wraps it, so that it can be compared whole
        // for the paged form.
        if (!parsed) {
            refusal = transfer::TransferError::json(parsed.error()).message();
        } else if (!parsed->is_array()) {
            refusal = transfer::TransferError::json(json::error(k.refused)).message();
        } else {
            expected = *parsed;
        }
        // Checks the table against the parser first: a case marked as taken must parse, and one
        // with a message must not.
        ASSERT_EQ(expected.has_value(), k.refused == nullptr) << k.name;
        if (k.refused) EXPECT_NE(refusal.find(k.refused), std::string::npos) << k.name << ": " << refusal;

        for (bool paged : {false, true}) {
            if (!paged && parsed && !parsed->is_array()) continue;  // inline, "entries" is then no list
            const std::string form = std::string(k.name) + (paged ? ", paged" : ", inline");
            nlohmann::json head = {{"channel", "personal"}, {"id", std::string(64, 'c')}, {"snapshotPages", 1}};
            head.update(more);
            if (paged) head["entriesBytes"] = k.text.size();
            // The entry text is spliced in as it stands: the closing brace is taken off and put
            // back behind it. Passing it through a JSON value would lose the doubled keys and the
            // spelling of the numbers that the cases are about.
            std::string inline_body = head.dump();
            inline_body.pop_back();
            inline_body += R"(,"entries":)" + k.text + "}";
            ASSERT_TRUE(service().clear_log());
            ASSERT_TRUE(service().clear_faults());
            // Called before each of the two reads, because the listing's reply is good for one
            // request.
            auto serve = [&] {
                if (paged)
                    serve_by_hand(k.text, 2, more);
                else
                    reply_once("/api/vesk/v1/current", inline_body);
            };
            serve();
            auto listing = client().get_listing("personal");
            // Taken now, before the second read adds its own page requests to the log.
            const std::size_t fetched = log(PAGE_PATH).size();
            ASSERT_TRUE(service().clear_faults());
            serve();
            auto value = client().get_current("personal");
            if (!expected) {
                ASSERT_FALSE(listing) << form;
                ASSERT_FALSE(value) << form;
                EXPECT_EQ(kind_of(listing.error()), "Json") << form;
                // Inside the reply the array is parsed as a part of a larger text, so its error
                // need not equal the one for the text alone; the two ways of reading must still
                // agree with each other.
                if (paged) {
                    EXPECT_EQ(listing.error().message(), refusal) << form;
                }
                EXPECT_EQ(listing.error().message(), value.error().message()) << form;
            } else {
                ASSERT_TRUE(listing) << form << ": " << listing.error().debug();
                ASSERT_TRUE(value) << form << ": " << value.error().debug();
                // The entries live in the compact store and not in the head as well, so they are
                // not held twice.
                EXPECT_FALSE(listing->head().contains("entries")) << form;
                ASSERT_TRUE(listing->has_entry_array()) << form;
                json::Value whole = json::parse(head.dump()).value();
                whole["entries"] = *expected;
                const json::Value held = listing->to_value();
                EXPECT_EQ(held, whole) << form;
                // Compared as text too, which also fixes how numbers are written, such as 1e3 and
                // -0 in the cases above.
                EXPECT_EQ(json::dump(held), json::dump(whole)) << form;
                EXPECT_EQ(json::dump(*value), json::dump(whole)) << form;
                // The plain entries of the first page are records, not values.
                EXPECT_TRUE(listing->entries().is_plain(0) && listing->entries().is_plain(1000)) << form;
            }
            EXPECT_EQ(fetched, paged ? k.fetched : 0u) << form;
        }
    }
}

// A text in pieces of `cut` bytes that can be given again from its first piece, failing at piece
// `fail_at` (none: never); it counts its readings.
class Restartable final : public json::PieceReader {
public:
    Restartable(std::string text, std::size_t cut, std::optional<std::size_t> fail_at)
        : text_(std::move(text)), cut_(cut), fail_at_(fail_at) {}
    Result<std::string_view> next() override {
        // Counts pieces by position: with cuts of 5 bytes and `fail_at` 2 the failure comes once
        // 10 bytes have been given. A text shorter than that many pieces is read to its end
        // without failing.
        if (fail_at_ && at_ / cut_ == *fail_at_) return std::unexpected(Error(ErrorKind::Other, "piece lost"));
        // At the end of the text the piece is empty, which tells the parser to stop. The limit
        // keeps the start from passing the text's size, where substr would throw.
        piece_ = text_.substr(std::min(at_, text_.size()), cut_);
        at_ += piece_.size();
        // The view points into `piece_` and holds until the next call to next() or keep().
        return std::string_view(piece_);
    }
    // Hands the current piece over without copying it and ignores its argument, so it has to be
    // called for the piece last given.
    std::string keep(std::string_view) override { return std::move(piece_); }
    bool restartable() const override { return true; }
    // Sets the position back and counts, so that the test can tell a second reading from the
    // first.
    void restart() override {
        at_ = 0;
        ++restarts_;
    }
    // The first reading needs no restart, hence the one added.
    int readings() const { return restarts_ + 1; }

private:
    std::string text_;
    std::size_t cut_;
    std::optional<std::size_t> fail_at_;
    std::size_t at_ = 0;
    std::string piece_;
    int restarts_ = 0;
};

// Pins down which failures are final at once. Doubled keys, nesting too deep and a failing reader
// are reported from the first reading; texts that are no JSON, have something behind the array or
// are no array are read a second time for the parser's error. The failing case has 40 bytes, so in
// pieces of 64 it arrives whole and both parsers take it.
TEST(ListingParse, FromAReaderThatStartsAgainTheStoreIsTheParsersOutcomeInAtMostTwoReadings) {
    struct Case {
        std::string text;
        std::optional<std::size_t> fail_at;
        int readings;
    } cases[] = {
        {R"([{"kind":"dir","mtime_ns":1,"path":"a","size":0,"weave_digest":null},{"path":"b\u00e9","x":[1.5]},7])", {}, 1},
        {"[]", {}, 1},
        {R"([{"path":"a","kind":"file","path":"b"}])", {}, 1},
        {R"([{"path":"a"},{"w":{"q":1,"q":2}}])", {}, 1},
        {"[" + nested(513) + "]", {}, 1},
        {R"([{"path":"a"},{"path":"b"},{"path":"c"}])", 2, 1},
        {R"([{"path":"a"},{"path":tru}])", {}, 2},
        {R"([{"path":"a"}] [])", {}, 2},
        {R"([{"path":"a"},1e400])", {}, 2},
        {"\xEF\xBB\xBF[1]", {}, 2},
        {R"({"path":"a"})", {}, 2},
        {R"("[]")", {}, 2},
    };
    for (const auto& k : cases) {
        // Single bytes split each token, five bytes cut at changing places inside tokens, and 64
        // lets the short texts through in one piece. The outcome must not depend on the cut.
        for (std::size_t cut : {std::size_t(1), std::size_t(5), std::size_t(64)}) {
            const std::string name = k.text.substr(0, 40) + " cut " + std::to_string(cut);
            Restartable pieces(k.text, cut, k.fail_at);
            auto store = listing::parse_entries(pieces);
            EXPECT_EQ(pieces.readings(), k.readings) << name;
            // The general parser over the same pieces, kept by it as it reads them.
            Restartable again(k.text, cut, k.fail_at);
            // Passes on next() alone, so keep() and the restarting stay as the base class has them
            // and the parser can't use what Restartable offers there.
            struct Kept final : json::PieceReader {
                explicit Kept(json::PieceReader& p) : p(p) {}
                Result<std::string_view> next() override { return p.next(); }
                json::PieceReader& p;
            } kept(again);
            auto value = json::parse_pieces(kept);
            // To the general parser a valid object or string is a success; it is turned into the
            // error that a store of entries has to give for it.
            if (value && !value->is_array())
                value = std::unexpected(json::error(fmt::format("invalid type: {}, expected a sequence",
                                                                json::detail::type_name_of(value->type()))));
            ASSERT_EQ(store.has_value(), value.has_value()) << name << ": " << (store ? "" : store.error().debug());
            if (value) {
                EXPECT_EQ(json::dump(store->to_value()), json::dump(*value)) << name;
                continue;
            }
            EXPECT_EQ(store.error().message(), value.error().message()) << name;
            // Beyond the message, the full description has to match too, so the two errors can't
            // differ in their details.
            EXPECT_EQ(store.error().debug(), value.error().debug()) << name;
        }
    }
}

// ---- upload ----

class PageUploadTest : public ServiceTest {
protected:
    // Gives the revision a commit names as its parent. An empty id means there is no listing yet
    // and becomes nullopt, as does a failed request, which is recorded as a test failure first.
    std::optional<std::string> parent() {
        auto id = client().current_revision("personal", "");
        EXPECT_TRUE(id) << id.error().debug();
        if (!id || id->empty()) return std::nullopt;
        return *id;
    }
};

// From 8192 entries on, a listing is uploaded as pages; one entry fewer goes inline and sends no
// request at all. The first large preparation asks the service whether it takes pages, and the
// client keeps the answer.
TEST_F(PageUploadTest, InlineThresholdAndCachedProbe) {
    Client c = client();
    auto small = transfer::pages::prepare_current_entries(c, "personal", "t1", dirs(8191));
    ASSERT_TRUE(small) << small.error().debug();
    EXPECT_TRUE(small->is_inline());
    EXPECT_EQ(std::get<Inline>(*small).entries.size(), 8191u);
    EXPECT_EQ(log("/api/vesk/v1/current/page-support").size(), 0u);
    // Still unknown: the small listing gave no reason to ask.
    EXPECT_EQ(c.snapshot_pages(), 0);

    RecorderScope recorder;
    auto large = transfer::pages::prepare_current_entries(c, "personal", "t1", dirs(8192));
    ASSERT_TRUE(large) << large.error().debug();
    ASSERT_FALSE(large->is_inline());
    const auto& digests = std::get<Pages>(*large).digests;
    EXPECT_GE(digests.size(), 2u);
    for (const auto& d : digests) EXPECT_TRUE(transfer::is_lower_hex64(d));
    EXPECT_EQ(c.snapshot_pages(), 2);
    auto probes = log("/api/vesk/v1/current/page-support");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0]["query"], "channel=personal");

    auto puts = log(PUT_PATH);
    ASSERT_EQ(puts.size(), digests.size());
    std::uint64_t sent = 0;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        // Pages are numbered from 0 in the order they are sent, and the digests follow the same
        // order, which is what lets the commit name them.
        EXPECT_EQ(puts[i]["path"], "/api/vesk/v1/current/attempts/t1/pages/" + std::to_string(i));
        EXPECT_EQ(puts[i]["query"], "channel=personal");
        EXPECT_EQ(puts[i]["gzip"], true);
        EXPECT_EQ(logged_header(puts[i], "Content-Type"), "application/json");
        EXPECT_EQ(logged_header(puts[i], "Content-Encoding"), "gzip");
        // The limit holds for the text before compression. At 73 bytes for an entry plus a comma,
        // 3542 entries fit into one page.
        EXPECT_LE(puts[i]["decodedBytes"].get<std::uint64_t>(), 262144u);
        sent += puts[i]["bodyBytes"].get<std::uint64_t>();
    }
    // `digests` refers into `large`, which the commit below moves away, so it has to be used
    // before that.
    EXPECT_EQ(recorder.snapshot().catalog_upload_pages, digests.size());
    // Counts the compressed bytes that were sent, not the length of the entry text.
    EXPECT_EQ(recorder.snapshot().catalog_upload_bytes, sent);

    // The pages make the commit.
    auto id = c.commit_prepared_entries("personal", parent(), std::move(*large), "t1", {}, {});
    ASSERT_TRUE(id) << id.error().debug();
    auto listing = c.get_current("personal");
    ASSERT_TRUE(listing);
    // Read back from the service, the entries show that the pages were joined in order with none
    // lost between them.
    EXPECT_EQ((*listing)["entries"], dirs(8192));
    std::string body = log("/api/vesk/v1/current/attempts", "POST")[0]["body"];
    // The commit carries the digests of the pages in place of the entries.
    EXPECT_NE(body.find(R"("channel":"personal","entryPages":[")"), std::string::npos);

    // The capability is known now: no second probe, and the numbering restarts per preparation.
    ASSERT_TRUE(service().clear_log());
    auto again = transfer::pages::prepare_current_entries(c, "personal", "t2", dirs(8192));
    ASSERT_TRUE(again);
    EXPECT_EQ(log("/api/vesk/v1/current/page-support").size(), 0u);
    EXPECT_EQ(log(PUT_PATH)[0]["path"], "/api/vesk/v1/current/attempts/t2/pages/0");
}

// A service without pages may answer the probe with 404 or 405; both mean entries inline and not a
// failure. That answer is remembered like a positive one.
TEST_F(PageUploadTest, ServerWithoutPagesGetsInlineEntries) {
    for (int status : {404, 405}) {
        ASSERT_TRUE(service().clear_log());
        ASSERT_TRUE(service().set_capabilities({{"snapshotPages", 0}}));
        ASSERT_TRUE(service().set_config({{"pageSupportOffStatus", status}}));
        Client c = client();
        // The second round has to do without a probe, as the single logged request shows.
        for (int round = 0; round < 2; ++round) {
            auto prepared = transfer::pages::prepare_current_entries(c, "personal", "t", dirs(8192));
            ASSERT_TRUE(prepared) << status << ": " << prepared.error().debug();
            EXPECT_TRUE(prepared->is_inline()) << status;
        }
        EXPECT_EQ(c.snapshot_pages(), 1);
        EXPECT_EQ(log("/api/vesk/v1/current/page-support").size(), 1u) << status;
        EXPECT_EQ(log(PUT_PATH).size(), 0u);
        // And the whole attempt goes through inline.
        auto id = c.post_current_attempt("personal", std::nullopt, dirs(8192), "inline-" + std::to_string(status));
        ASSERT_TRUE(id) << id.error().debug();
        // Puts the service back to its start, page support included, so the channel has to be set
        // up again for the next status and for the checks behind the loop.
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
    }

    // Other probe failures are failures, and a listing's flag spares the probe.
    fault({{"path", "/api/vesk/v1/current/page-support"}, {"action", "status"}, {"status", 500}});
    // A fresh client, so nothing is cached and the probe is really sent. A 500 says nothing about
    // page support, and taking it for a no would hide the fault.
    auto failed = transfer::pages::prepare_current_entries(client(), "personal", "t", dirs(8192));
    ASSERT_FALSE(failed);
    EXPECT_EQ(transfer_error(failed.error())->code, 500);

    ASSERT_TRUE(service().clear_log());
    Client c = client();
    ASSERT_TRUE(c.get_current("personal"));
    // Learned from the listing just read, which is why the large preparation below sends no probe.
    ASSERT_EQ(c.snapshot_pages(), 2);
    ASSERT_TRUE(transfer::pages::prepare_current_entries(c, "personal", "t", dirs(8192)));
    EXPECT_EQ(log("/api/vesk/v1/current/page-support").size(), 0u);

    // Only the unsigned number 1 means paged listings.
    for (const nlohmann::json& flag : {nlohmann::json(1.0), nlohmann::json(true), nlohmann::json("1"), nlohmann::json(2)}) {
        ASSERT_TRUE(service().clear_log());
        reply_once("/api/vesk/v1/current/page-support", {{"snapshotPages", flag}});
        // The answer is cached in the client, so each flag needs a new one.
        Client other = client();
        auto odd = transfer::pages::prepare_current_entries(other, "personal", "t", dirs(8192));
        ASSERT_TRUE(odd) << flag.dump();
        EXPECT_TRUE(odd->is_inline()) << flag.dump();
        // An odd flag counts as a definite no and is stored as such, not left open.
        EXPECT_EQ(other.snapshot_pages(), 1) << flag.dump();
        EXPECT_EQ(log(PUT_PATH).size(), 0u) << flag.dump();
    }
}

// Covers the second reason for pages, the length of the paths, and then the size limits of a page.
// An entry too long for the usual page travels alone in its own, up to 524,288 bytes with the
// brackets.
TEST_F(PageUploadTest, PathBytesThresholdAndPageSizes) {
    // The entries here have a path and nothing else.
    ASSERT_TRUE(service().set_config({{"validateCommits", false}}));
    Client c = client();
    auto entry_of_text_length = [](std::size_t length) {
        json::Value e = json::Value::object();
        // The text around the path is 11 bytes, so the dumped entry has exactly `length` bytes;
        // `length` must not be less than that, as the subtraction is unsigned.
        e["path"] = std::string(length - 11, 'p');  // {"path":"…"}
        return e;
    };

    // Few entries, but paths totalling 2 MiB: one page per 300,000-byte entry.
    json::Value big = json::Value::array();
    for (int i = 0; i < 6; ++i) big.push_back(entry_of_text_length(300000));
    auto below = transfer::pages::prepare_current_entries(c, "personal", "t", big);
    ASSERT_TRUE(below);
    EXPECT_TRUE(below->is_inline());  // 6 × 299,989 path bytes stay under 2 MiB
    // The seventh entry brings the paths to 7 × 299,989 = 2,099,923 bytes, past the 2,097,152 of 2
    // MiB.
    big.push_back(entry_of_text_length(300000));
    auto prepared = transfer::pages::prepare_current_entries(c, "personal", "t", big);
    ASSERT_TRUE(prepared) << prepared.error().debug();
    ASSERT_FALSE(prepared->is_inline());
    const auto& digests = std::get<Pages>(*prepared).digests;
    ASSERT_EQ(digests.size(), 7u);
    // The digest is taken over the page's uncompressed text with its brackets, so it does not
    // depend on how gzip packs it.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(digests[i], drift::digest("[" + json::dump(big[i]) + "]"));

    // The largest page that fits holds an entry of 524,286 bytes; one byte more is refused unsent.
    for (std::size_t length : {std::size_t(524286), std::size_t(524287)}) {
        ASSERT_TRUE(service().clear_log());
        json::Value huge = json::Value::array();
        // Five such entries are needed to pass the threshold for path bytes; fewer would go inline
        // and never meet the page limit.
        for (int i = 0; i < 5; ++i) huge.push_back(entry_of_text_length(length));
        auto r = transfer::pages::prepare_current_entries(c, "personal", "h", huge);
        if (length == 524286) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(std::get<Pages>(*r).digests.size(), 5u);
            EXPECT_EQ(log(PUT_PATH)[0]["decodedBytes"], 524288);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Vesk 协议错误：单项目录元数据超过可传输页大小");
            // The size is checked before the first page is sent, so a listing that can't be
            // carried leaves no pages behind.
            EXPECT_EQ(log(PUT_PATH).size(), 0u);
        }
    }

    auto not_list = transfer::pages::prepare_current_entries(c, "personal", "t", json::Value::object());
    ASSERT_FALSE(not_list);
    EXPECT_EQ(not_list.error().message(), "Vesk 协议错误：目录条目不是数组");
    auto empty = transfer::pages::prepare_current_entries(c, "personal", "t", json::Value::array());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_inline());
}

// An upload is repeated once when its status is retryable or its receipt breaks off. A receipt
// that arrived whole but does not name the page's digest ends the preparation.
TEST_F(PageUploadTest, UploadRepeatsAndReceipts) {
    Client c = client();
    ASSERT_TRUE(c.get_current("personal"));  // capability known: no probe in the logs below

    // A retryable status, then a receipt cut short: each repeated once with the same page.
    for (const nlohmann::json& rule :
         {nlohmann::json{{"path", PUT_PATH}, {"action", "status"}, {"status", 503}},
          nlohmann::json{{"path", PUT_PATH}, {"action", "cut"}, {"bytes", 3}}}) {
        ASSERT_TRUE(service().clear_log());
        fault(rule);
        RecorderScope recorder;
        auto prepared = transfer::pages::prepare_current_entries(c, "personal", "r", dirs(8192));
        ASSERT_TRUE(prepared) << rule.dump() << ": " << prepared.error().debug();
        auto puts = log(PUT_PATH);
        std::size_t pages = std::get<Pages>(*prepared).digests.size();
        // One request more than there are pages; the two comparisons below show that the extra one
        // is the first page again, with a body of the same length.
        ASSERT_EQ(puts.size(), pages + 1) << rule.dump();
        EXPECT_EQ(puts[0]["path"], puts[1]["path"]);
        EXPECT_EQ(puts[0]["bodyBytes"], puts[1]["bodyBytes"]);
        // A repeated page counts once.
        EXPECT_EQ(recorder.snapshot().catalog_upload_pages, pages);
        EXPECT_EQ(recorder.snapshot().retried_reads, 0u);  // upload repeats are not counted
    }

    // Twice: the second outcome stands.
    ASSERT_TRUE(service().clear_log());
    fault({{"path", PUT_PATH}, {"action", "status"}, {"status", 502}, {"times", 2}});
    auto twice = transfer::pages::prepare_current_entries(c, "personal", "r", dirs(8192));
    ASSERT_FALSE(twice);
    EXPECT_EQ(transfer_error(twice.error())->code, 502);
    // Two tries of the first page and nothing after them: the later pages are not sent once one
    // has failed.
    EXPECT_EQ(log(PUT_PATH).size(), 2u);

    // A receipt naming another digest is not repeated; the preparation ends there.
    for (const nlohmann::json& body : {nlohmann::json{{"sha256", "00"}}, nlohmann::json{{"other", 1}}}) {
        // A receipt without the digest is treated like one with a wrong digest.
        ASSERT_TRUE(service().clear_log());
        reply_once(PUT_PATH, body, "PUT");
        auto bad = transfer::pages::prepare_current_entries(c, "personal", "r", dirs(8192));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "Vesk 协议错误：目录页回执校验失败");
        EXPECT_EQ(log(PUT_PATH).size(), 1u);
    }

    // A receipt in the other letter case is a mismatch too.
    json::Value entries = dirs(8192);
    // Rebuilds the first page's text so that the receipt is right except for its letter case; with
    // any other digest the refusal would prove nothing about case.
    std::string first_page = "[";
    for (const auto& e : entries) {
        std::string t = json::dump(e);
        // Leaves room for the comma and the closing bracket: text so far plus entry plus 2 may be
        // at most 262,144. For these entries the loop stops after 3542 of them, at 262,109 bytes
        // with the bracket.
        if (first_page.size() > 1 && first_page.size() + t.size() >= 262143) break;
        if (first_page.size() > 1) first_page += ",";
        first_page += t;
    }
    std::string upper = drift::digest(first_page + "]");
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(service().clear_log());
    reply_once(PUT_PATH, {{"sha256", upper}}, "PUT");
    auto cased = transfer::pages::prepare_current_entries(c, "personal", "r", entries);
    ASSERT_FALSE(cased);
    EXPECT_EQ(cased.error().message(), "Vesk 协议错误：目录页回执校验失败");
    EXPECT_EQ(log(PUT_PATH).size(), 1u);
}

// The parent is checked at the commit and not at the upload, so a stale attempt has sent its pages
// by the time it is refused.
TEST_F(PageUploadTest, StaleAttemptAfterPages) {
    Client c = client();
    // Read before the listing is replaced below, which is what makes it out of date.
    std::optional<std::string> before = parent();
    ASSERT_TRUE(service().control("listing", {{"channel", "personal"}, {"entries", nlohmann::json::array()}}));
    auto stale = c.post_current_attempt("personal", before, dirs(8192), "late");
    ASSERT_FALSE(stale);
    EXPECT_TRUE(transfer::TransferError::is_stale_current(stale.error()));
    EXPECT_GE(log(PUT_PATH).size(), 2u);
}

}  // namespace
}  // namespace vesk::testing
