// The web-drive side: the multistatus reader and the change-hint check on their own, then the
// item probes, the capability probe and the change feed against the loopback test service.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_service.h"
#include "transfer.h"
#include "transfer/codecs.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

using transfer::TransferError;
using Kind = TransferError::Kind;

// False also when the error holds no TransferError, so an unexpected error type shows up as a
// failed expectation and not as a crash.
bool is_variant(const Error& e, Kind kind) {
    const auto* te = e.get<TransferError>();
    return te && te->kind == kind;
}

bool has_text(const Error& e, std::string_view text) { return e.message().find(text) != std::string::npos; }

// ---- multistatus reading ----

std::string multistatus(std::string_view responses, std::string_view ns = "DAV:") {
    // The prefix D is bound to whatever namespace is passed in, so a caller can keep the familiar
    // element names and still produce a root that is not WebDAV.
    return fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"{}\">{}</D:multistatus>",
                       ns, responses);
}

std::string propstat(std::string_view status, std::string_view prop) {
    // The status comes after the prop here, while two hand-written cases below put it first.
    // Together they show that the reader accepts both orders.
    return fmt::format("<D:propstat><D:prop>{}</D:prop><D:status>{}</D:status></D:propstat>", prop, status);
}

constexpr std::string_view OK = "HTTP/1.1 200 OK";
// An item counts as a collection when this element sits inside resourcetype. PLAIN, with an empty
// resourcetype, stands for an ordinary file.
constexpr std::string_view COLLECTION = "<D:resourcetype><D:collection/></D:resourcetype>";
constexpr std::string_view PLAIN = "<D:resourcetype/>";

std::string response(std::string_view propstats) {
    return fmt::format("<D:response><D:href>/api/dav/a</D:href>{}</D:response>", propstats);
}

TEST(Multistatus, DecidesTheItemType) {
    struct Case {
        const char* name;
        std::string xml;
        // True is a collection, false is some other item, and nullopt means that the reply does
        // not settle the question.
        std::optional<bool> want;
    };
    // The cases fix these rules: elements are matched by namespace and not by prefix, a propstat
    // counts when its status is 200 and it has a resourcetype, and there must be exactly one
    // response. Broken or empty XML gives nullopt rather than false.
    const std::vector<Case> cases = {
        {"collection", multistatus(response(propstat(OK, COLLECTION))), true},
        {"file", multistatus(response(propstat(OK, PLAIN))), false},
        {"other prefix, same namespace",
         "<m:multistatus xmlns:m=\"DAV:\"><m:response><m:propstat><m:status>HTTP/1.1 200 OK</m:status>"
         "<m:prop><m:resourcetype><m:collection/></m:resourcetype></m:prop></m:propstat></m:response></m:multistatus>",
         true},
        {"default namespace",
         "<multistatus xmlns=\"DAV:\"><response><propstat><status>HTTP/1.1 200 OK</status><prop>"
         "<resourcetype/></prop></propstat></response></multistatus>",
         false},
        {"404 propstat before a 200 one",
         multistatus(response(propstat("HTTP/1.1 404 Not Found", COLLECTION) + propstat(OK, PLAIN))), false},
        {"propstat without resourcetype passed over",
         multistatus(response(propstat(OK, "<D:getcontentlength>3</D:getcontentlength>") + propstat(OK, COLLECTION))),
         true},
        {"status with surrounding blanks", multistatus(response(propstat("\n  HTTP/1.1   200  OK\n", COLLECTION))),
         true},
        {"collection in another namespace is not one",
         multistatus(response(propstat(OK, "<D:resourcetype><x:collection xmlns:x=\"urn:x\"/></D:resourcetype>"))),
         false},
        {"two responses", multistatus(response(propstat(OK, PLAIN)) + response(propstat(OK, PLAIN))), std::nullopt},
        {"no response", multistatus(""), std::nullopt},
        {"root in another namespace", multistatus(response(propstat(OK, PLAIN)), "urn:not-dav"), std::nullopt},
        {"dav-like prefix without namespace",
         "<D:multistatus><D:response/></D:multistatus>", std::nullopt},
        {"only 404 propstats", multistatus(response(propstat("HTTP/1.1 404 Not Found", PLAIN))), std::nullopt},
        {"status of one word", multistatus(response(propstat("200", PLAIN))), std::nullopt},
        {"not well-formed", "<D:multistatus xmlns:D=\"DAV:\"><D:response>", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer::multistatus_is_collection(c.xml), c.want) << c.name;
}

TEST(Multistatus, RefusesADocumentTypeDeclaration) {
    // Entities that would expand a billion times: the declaration must stop the parser first.
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE m [\n<!ENTITY a \"aaaaaaaaaa\">\n";
    // Each entity from b to j names the one before it ten times. That is nine levels, so &j;
    // stands for 10^9 copies of a, or 10^10 characters.
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += fmt::format("<!ENTITY {} \"", c);
        for (int i = 0; i < 10; ++i) bomb += fmt::format("&{};", char(c - 1));
        bomb += "\">\n";
    }
    // The reply behind the declaration is otherwise a proper collection, so a reader that skipped
    // the declaration would not return nullopt for want of a valid structure.
    bomb += "]>\n" + multistatus(response(propstat(OK, "<D:resourcetype>&j;<D:collection/></D:resourcetype>")));
    EXPECT_EQ(transfer::multistatus_is_collection(bomb), std::nullopt);
    // Even an empty declaration is refused.
    EXPECT_EQ(transfer::multistatus_is_collection("<!DOCTYPE multistatus>" + multistatus(response(propstat(OK, COLLECTION)))),
              std::nullopt);
}

// The filter passes a valid value through with its letter case unchanged. One digit too few, one
// too many, a letter beyond f and a missing value all become nullopt.
TEST(Hex64Filter, AcceptsExactly64HexDigitsOfEitherCase) {
    std::string lower(64, 'a'), upper(64, 'F'), mixed = std::string(32, '0') + std::string(32, 'B');
    EXPECT_EQ(transfer::hex64_filter(lower), lower);
    EXPECT_EQ(transfer::hex64_filter(upper), upper);
    EXPECT_EQ(transfer::hex64_filter(mixed), mixed);
    EXPECT_EQ(transfer::hex64_filter(std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(transfer::hex64_filter(std::string(65, 'a')), std::nullopt);
    EXPECT_EQ(transfer::hex64_filter(std::string(63, 'a') + "g"), std::nullopt);
    EXPECT_EQ(transfer::hex64_filter(std::nullopt), std::nullopt);
}

// ---- change-hint replies ----

const std::string CURSOR = "0123456789abcdef0123456789abcdef";
// A second valid cursor, 32 lowercase hex digits like CURSOR, used where the reply has to differ
// from the cursor that was sent.
const std::string OTHER = "fedcba9876543210fedcba9876543210";

// The second argument is the cursor the request carried, empty on the first request. Which fields
// a reply may have depends on comparing the two.
TEST(RemoteHintReply, AcceptsValidShapes) {
    auto first = transfer::check_remote_hint(fmt::format("{{\"cursor\":\"{}\"}}", CURSOR), "");
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->cursor, CURSOR);
    // A reply without retryAfter reads as 0. That cannot be mistaken for a pause the server asked
    // for, since an explicit 0 is refused.
    EXPECT_EQ(first->retry_after, 0u);

    auto changed = transfer::check_remote_hint(fmt::format("{{\"cursor\":\"{}\"}}", OTHER), CURSOR);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->cursor, OTHER);

    // 1 and 60 are the two ends of the accepted range. A pause is allowed here because the reply
    // names the same cursor that was sent.
    for (int secs : {1, 60}) {
        auto same = transfer::check_remote_hint(fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":{}}}", CURSOR, secs), CURSOR);
        ASSERT_TRUE(same) << secs;
        EXPECT_EQ(same->cursor, CURSOR);
        EXPECT_EQ(same->retry_after, static_cast<std::uint64_t>(secs));
    }
}

TEST(RemoteHintReply, RefusesInvalidShapes) {
    struct Case {
        std::string body;
        std::string sent;
        const char* message;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // A cursor must be a string of 32 lowercase hex digits inside an object. The key retryAfter
    // conflicts with a first or changed cursor even when its value is null, and with an unchanged
    // cursor it must be a whole number from 1 to 60. The last body is 1,078 bytes long, over the
    // limit of 1,024.
    const std::vector<Case> cases = {
        {fmt::format("{{\"cursor\":\"{}\"}}", CURSOR.substr(1)), "", "远端通知缺少有效游标"},
        {fmt::format("{{\"cursor\":\"{}\"}}", upper), "", "远端通知缺少有效游标"},
        {"{\"cursor\":12}", "", "远端通知缺少有效游标"},
        {"{}", "", "远端通知缺少有效游标"},
        {fmt::format("[\"{}\"]", CURSOR), "", "远端通知缺少有效游标"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":5}}", CURSOR), "", "远端通知响应冲突"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":null}}", OTHER), CURSOR, "远端通知响应冲突"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":60}}", OTHER), CURSOR, "远端通知响应冲突"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":0}}", CURSOR), CURSOR, "远端通知重试间隔无效"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":61}}", CURSOR), CURSOR, "远端通知重试间隔无效"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":null}}", CURSOR), CURSOR, "远端通知重试间隔无效"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":1.5}}", CURSOR), CURSOR, "远端通知重试间隔无效"},
        {fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":-1}}", CURSOR), CURSOR, "远端通知重试间隔无效"},
        {fmt::format("{{\"cursor\":\"{}\",\"pad\":\"{}\"}}", CURSOR, std::string(1024, 'x')), "", "远端通知响应过长"},
    };
    for (const auto& c : cases) {
        auto r = transfer::check_remote_hint(c.body, c.sent);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(is_variant(r.error(), transfer::TransferError::Kind::Protocol)) << c.body;
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.body << " -> " << r.error().message();
    }
    // Text that cannot be parsed is reported as Json, apart from the Protocol errors for JSON that
    // parses but breaks the rules.
    auto not_json = transfer::check_remote_hint("{\"cursor\":", "");
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(is_variant(not_json.error(), transfer::TransferError::Kind::Json));
}

// ---- against the test service ----

class DriveService : public testing::ServiceSuite {
protected:
    // Gives the service its items for the drive: what a PROPFIND of each name says and what a HEAD
    // answers. A failed ASSERT returns from this helper alone, so the test itself runs on after
    // it.
    void overlay(const nlohmann::json& items) const {
        auto r = service_->control("drive", {{"overlay", items}});
        ASSERT_TRUE(r) << r.error().debug();
    }
    // A canned reply to the next PROPFIND of `path`.
    void propfind_reply(std::string_view path, int status, std::string body) const {
        // The rule matches the path as requested, so the drive prefix is added here and callers
        // name the item alone.
        fault({{"method", "PROPFIND"}, {"path", fmt::format("/api/dav/{}", path)}, {"action", "status"},
               {"status", status}, {"body", std::move(body)}, {"contentType", "application/xml; charset=utf-8"}});
    }
    // Counts the logged requests of one method since the log was last cleared, so a test that
    // needs an exact figure clears the log first.
    std::size_t count(std::string_view method) const {
        auto log = service_->request_log();
        // EXPECT is used because ASSERT returns without a value and so does not compile in a
        // function that returns one. The check of log below then guards the loop.
        EXPECT_TRUE(log) << log.error().debug();
        std::size_t n = 0;
        if (log)
            for (const auto& r : *log) n += r["method"] == method;
        return n;
    }

};

TEST_F(DriveService, PathExistsFollowsThePropfindStatus) {
    // The channel has to exist before files can be put into it. Its cloud path "." places the
    // files at the root of the drive, where the probes below look.
    ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "personal"}, {"cloud_path", "."}}}}}));
    ASSERT_TRUE(service().control(
        "files", {{"channel", "personal"}, {"files", {{{"path", "docs/a b.txt"}, {"text", "hello"}}}}}));
    auto c = client();
    // value_or(false) turns an error into false, so these two lines fail both for a wrong answer
    // and for a failed request.
    EXPECT_EQ(c.drive_path_exists(".", "docs/a b.txt").value_or(false), true);
    // An empty root and "." name the same place, and a folder counts as existing just as a file
    // does.
    EXPECT_EQ(c.drive_path_exists("", "docs").value_or(false), true);
    // A missing item is a successful answer of false, not an error, so callers can tell "not
    // there" from "could not find out".
    auto absent = c.drive_path_exists(".", "docs/none");
    ASSERT_TRUE(absent) << absent.error().debug();
    EXPECT_FALSE(*absent);

    // A success other than 207 is not an answer.
    propfind_reply("docs", 200, "<x/>");
    auto odd = c.drive_path_exists(".", "docs");
    ASSERT_FALSE(odd);
    EXPECT_TRUE(is_variant(odd.error(), Kind::Protocol));
    EXPECT_TRUE(has_text(odd.error(), "目录核对返回 HTTP 200"));
    // A failure status keeps its code and body.
    propfind_reply("docs", 503, "busy");
    auto busy = c.drive_path_exists(".", "docs");
    ASSERT_FALSE(busy);
    ASSERT_TRUE(busy.error().get<TransferError>());
    EXPECT_EQ(busy.error().get<TransferError>()->code, 503);
    EXPECT_EQ(busy.error().get<TransferError>()->body, "busy");

    // The probe carries "Depth: 0" (the service refuses it otherwise) and the credentials.
    auto log = service().request_log();
    ASSERT_TRUE(log);
    ASSERT_FALSE(log->empty());
    // Entry 0 is the first probe, for "docs/a b.txt": the space is escaped as %20, while the slash
    // between the segments stays as it is.
    EXPECT_EQ((*log)[0]["method"], "PROPFIND");
    EXPECT_EQ((*log)[0]["path"], "/api/dav/docs/a%20b.txt");
    EXPECT_EQ((*log)[0]["auth"], "ok");
}

// 64 hex digits in mixed case, so that a change of letter case on the way would make the
// comparison fail.
const std::string DIGEST = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// The call first asks for the item type, and for a collection it then reads size and digest from a
// HEAD. It ends in a digest, in nullopt when there is nothing to compare, or in an error when the
// server's answer cannot be relied on.
TEST_F(DriveService, OverlapHashReadsTheHeadOfACollection) {
    auto c = client();
    overlay({{"dir", {{"propfind", "collection"}, {"head", {{"size", 42}, {"sha256", DIGEST}}}}},
             {"file", {{"propfind", "file"}, {"head", {{"size", 42}, {"sha256", DIGEST}}}}},
             {"gone", {{"propfind", "collection"}, {"head", "missing"}}},
             {"nodigest", {{"propfind", "collection"}, {"head", {{"size", 42}}}}},
             {"baddigest", {{"propfind", "collection"}, {"head", {{"size", 42}, {"sha256", DIGEST.substr(1)}}}}}});

    auto found = c.drive_overlap_hash(".", "dir", 42);
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_EQ(*found, DIGEST);  // as the server sent it, letter case kept

    // The item has 42 bytes and the caller expects 43, so the digest is withheld and the call
    // reports that the item has changed.
    auto off = c.drive_overlap_hash(".", "dir", 43);
    ASSERT_FALSE(off);
    EXPECT_TRUE(has_text(off.error(), "云端重名文件已发生变更，需重新核对"));

    // The HEAD requests made for "dir" above would otherwise be part of the count below.
    ASSERT_TRUE(service().clear_log());
    auto plain = c.drive_overlap_hash(".", "file", 42);
    ASSERT_TRUE(plain) << plain.error().debug();
    EXPECT_EQ(*plain, std::nullopt);
    EXPECT_EQ(count("HEAD"), 0u);  // no HEAD for an item that is not a collection

    // Here the PROPFIND already finds nothing. For "gone" further down the PROPFIND reports a
    // collection and the HEAD then misses, and that too is nullopt rather than an error.
    auto missing = c.drive_overlap_hash(".", "nowhere", 42);
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_EQ(*missing, std::nullopt);

    auto gone = c.drive_overlap_hash(".", "gone", 42);
    ASSERT_TRUE(gone) << gone.error().debug();
    EXPECT_EQ(*gone, std::nullopt);

    // One HEAD reply has no digest and the other has one of 63 digits. Both are errors, since
    // nullopt would wrongly tell the caller that there is no such item.
    for (const char* path : {"nodigest", "baddigest"}) {
        auto r = c.drive_overlap_hash(".", path, 42);
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(has_text(r.error(), "无法确认云端重名文件的正文摘要")) << r.error().message();
    }

    // Any other HEAD answer.
    fault({{"method", "HEAD"}, {"path", "/api/dav/dir"}, {"action", "status"}, {"status", 204}, {"body", ""}});
    auto empty = c.drive_overlap_hash(".", "dir", 42);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(has_text(empty.error(), "云端重名文件已发生变更，需重新核对"));
    fault({{"method", "HEAD"}, {"path", "/api/dav/dir"}, {"action", "status"}, {"status", 500}});
    auto broken = c.drive_overlap_hash(".", "dir", 42);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(is_variant(broken.error(), Kind::Status));
}

TEST_F(DriveService, OverlapHashDecidesTheTypeFromTheMultistatus) {
    auto c = client();
    // The service holds a collection with the matching size 7 and a valid digest. If the client
    // misjudged one of the canned replies below, it would go on to the HEAD and return this
    // digest.
    overlay({{"item", {{"propfind", "collection"}, {"head", {{"size", 7}, {"sha256", DIGEST}}}}}});
    struct Case {
        const char* name;
        std::string body;
        const char* message;  // empty: none, without a HEAD
    };
    std::string two = multistatus(response(propstat(OK, COLLECTION)) + response(propstat(OK, COLLECTION)));
    // The propstat naming a collection has status 404 and is passed over. The 200 one then says
    // plain item, so the result is nullopt without an error.
    std::string late_ok =
        multistatus(response(propstat("HTTP/1.1 404 Not Found", COLLECTION) + propstat(OK, PLAIN)));
    std::string doctype = "<!DOCTYPE D:multistatus [<!ENTITY x \"y\">]>" + multistatus(response(propstat(OK, COLLECTION)));
    std::string foreign = multistatus(response(propstat(OK, COLLECTION)), "urn:elsewhere");
    // Padded with a comment to a given size.
    auto padded = [](std::size_t size) {
        std::string xml = multistatus(response(propstat(OK, COLLECTION)));
        std::string open = "<!--", close = "-->";
        xml += open + std::string(size - xml.size() - open.size() - close.size(), ' ') + close;
        return xml;
    };
    // Except for the 404 case, each of these must be an error: a type that cannot be settled is
    // never treated as a plain item. The last body is one byte over the limit of 65,536.
    const std::vector<Case> cases = {
        {"two responses", two, "无法确认云端条目类型"},
        {"404 propstat before a 200 one", late_ok, ""},
        {"document type declaration", doctype, "无法确认云端条目类型"},
        {"root in another namespace", foreign, "无法确认云端条目类型"},
        {"not XML", "not xml at all", "无法确认云端条目类型"},
        {"65,537 bytes", padded(65537), "云端条目类型响应过大"},
    };
    for (const auto& cs : cases) {
        // Rule and log both start afresh, so the HEAD count at the end of the loop belongs to this
        // case alone.
        ASSERT_TRUE(service().clear_faults());
        ASSERT_TRUE(service().clear_log());
        propfind_reply("item", 207, cs.body);
        auto r = c.drive_overlap_hash(".", "item", 7);
        if (std::string_view(cs.message).empty()) {
            ASSERT_TRUE(r) << cs.name << ": " << r.error().debug();
            EXPECT_EQ(*r, std::nullopt) << cs.name;
        } else {
            ASSERT_FALSE(r) << cs.name;
            EXPECT_TRUE(has_text(r.error(), cs.message)) << cs.name << ": " << r.error().message();
        }
        EXPECT_EQ(count("HEAD"), 0u) << cs.name;
    }

    // A body of exactly 65,536 bytes is read, and its collection leads to the HEAD.
    ASSERT_TRUE(service().clear_faults());
    // Checks the helper itself, because an off-by-one there would move the test away from the
    // limit unnoticed.
    ASSERT_EQ(padded(65536).size(), 65536u);
    // The canned reply covers the PROPFIND alone. The HEAD that follows is answered from the
    // overlay, whose size 7 agrees with the call.
    propfind_reply("item", 207, padded(65536));
    auto full = c.drive_overlap_hash(".", "item", 7);
    ASSERT_TRUE(full) << full.error().debug();
    EXPECT_EQ(*full, DIGEST);
}

// Support is a yes or no taken from an OPTIONS request. A 200 decides by its content, and 404 and
// 405 mean a plain "no" rather than an error.
TEST_F(DriveService, HintProbeSendsNoCredentials) {
    struct Case {
        nlohmann::json probe;
        bool want;
    };
    for (const Case& c : {Case{"cursor", true}, Case{"plain", false}, Case{404, false}, Case{405, false}}) {
        ASSERT_TRUE(service().set_config({{"optionsProbe", c.probe}}));
        auto r = client().supports_remote_hints();
        // The service answers 400 to a probe that carries credentials or the client header.
        ASSERT_TRUE(r) << c.probe.dump() << ": " << r.error().debug();
        EXPECT_EQ(*r, c.want) << c.probe.dump();
    }
    // The log was not cleared between the rounds, so the loop checks the probes of all four
    // settings.
    auto log = service().request_log();
    ASSERT_TRUE(log);
    for (const auto& rec : *log) {
        EXPECT_EQ(rec["method"], "OPTIONS");
        EXPECT_EQ(rec["path"], "/api/dav/");
        EXPECT_EQ(rec["auth"], "none");
    }
    // Any status but 200, 404 or 405 fails, with an empty body.
    fault({{"method", "OPTIONS"}, {"path", "/api/dav/"}, {"action", "status"}, {"status", 503}, {"body", "x"}});
    // The reply does have a body, "x", but the error must leave it empty, unlike the PROPFIND
    // failure above, which keeps its body.
    auto failed = client().supports_remote_hints();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().get<TransferError>());
    EXPECT_EQ(failed.error().get<TransferError>()->code, 503);
    EXPECT_EQ(failed.error().get<TransferError>()->body, "");
    // 204 is a success status in HTTP, yet it says nothing about support, so it becomes an error
    // carrying the code 204 and not a "no".
    fault({{"method", "OPTIONS"}, {"path", "/api/dav/"}, {"action", "status"}, {"status", 204}, {"body", ""}});
    auto no_content = client().supports_remote_hints();
    ASSERT_FALSE(no_content);
    EXPECT_EQ(no_content.error().get<TransferError>()->code, 204);
}

TEST_F(DriveService, RemoteHintFollowsTheFeed) {
    auto hints = transfer::Client::for_remote_hints(service().base_url(), service().user(), service().password());
    ASSERT_TRUE(hints) << hints.error().debug();
    // An empty cursor asks for the current position. That request goes out with wait=0, so it
    // returns without waiting for a change.
    auto first = hints->remote_hint("");
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->cursor.size(), 32u);
    EXPECT_EQ(first->retry_after, 0u);

    // After a change the long poll answers at once with the new cursor.
    ASSERT_TRUE(service().control("feed/bump"));
    auto next = hints->remote_hint(first->cursor);
    ASSERT_TRUE(next) << next.error().debug();
    EXPECT_NE(next->cursor, first->cursor);

    auto log = service().request_log();
    ASSERT_TRUE(log);
    // Two hints make two entries, so the call to feed/bump is not part of the log and the indexes
    // below are those of the hints.
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ((*log)[0]["query"], "wait=0");
    EXPECT_EQ((*log)[1]["query"], "wait=20&cursor=" + first->cursor);
    // Both forms carry the credentials, the client header, the feed's version and the reply type.
    for (const auto& rec : *log) {
        // The log gives each header as a pair of name and value. They are copied into a list so
        // that the lookup below can walk them in order.
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& h : rec["headers"]) headers.emplace_back(h[0], h[1]);
        // The first header of that exact name is returned, letter case included. "(absent)" lets a
        // failure message tell a missing header from an empty one.
        auto value = [&](std::string_view name) -> std::string {
            for (const auto& [n, v] : headers)
                if (n == name) return v;
            return "(absent)";
        };
        EXPECT_EQ(rec["auth"], "ok");
        EXPECT_EQ(value("X-Tavrin-Client"), "1");
        EXPECT_EQ(value("X-Tavrin-DAV-Changes"), "cursor-v1");
        EXPECT_EQ(value("Accept"), "application/json");
    }

    // A long poll that times out names the same cursor and may ask for a pause.
    ASSERT_TRUE(service().set_config({{"feedMaxWait", 0.05}, {"feedRetryAfter", 60}}));
    auto same = hints->remote_hint(next->cursor);
    ASSERT_TRUE(same) << same.error().debug();
    EXPECT_EQ(same->cursor, next->cursor);
    EXPECT_EQ(same->retry_after, 60u);
}

TEST_F(DriveService, ControlTimeoutBoundsTheLongPoll) {
    // The server would hold the poll for 20 s; the control connection's overall time-out ends it.
    auto hints = transfer::Client::control_connection(service().base_url(), service().user(), service().password(), 1);
    ASSERT_TRUE(hints) << hints.error().debug();
    // This request does not wait, so it finishes within the limit and supplies the cursor that
    // turns the next call into a long poll.
    auto first = hints->remote_hint("");
    ASSERT_TRUE(first) << first.error().debug();
    auto waited = hints->remote_hint(first->cursor);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(is_variant(waited.error(), Kind::Transport)) << waited.error().debug();
    // The error carries both marks: Transport for where it arose and TimedOut for the cause. It
    // also counts as retryable, so a caller may simply poll again.
    EXPECT_EQ(waited.error().kind(), ErrorKind::TimedOut) << waited.error().debug();
    EXPECT_TRUE(transfer::is_retryable(waited.error()));
}

// Repeats the reply rules through a real request, which adds what the check on its own cannot
// show: how the HTTP status and the length of the body are handled.
TEST_F(DriveService, RemoteHintRefusesInvalidReplies) {
    const std::string cursor = "00112233445566778899aabbccddeeff";
    const std::string other = "ffeeddccbbaa99887766554433221100";
    struct Case {
        std::string sent;
        int status;
        std::string body;
        const char* message;
    };
    // The overlong body has 1,052 bytes, 52 for the JSON with an empty x and 1,000 of padding. Of
    // the statuses, 204 and 304 are failures too, since the feed answers a poll with a 200 even
    // when nothing has changed.
    const std::vector<Case> cases = {
        {"", 200, fmt::format("{{\"cursor\":\"{}\"}}", cursor.substr(1)), "远端通知缺少有效游标"},
        {"", 200, "{\"cursor\":\"00112233445566778899AABBCCDDEEFF\"}", "远端通知缺少有效游标"},
        {"", 200, fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":3}}", cursor), "远端通知响应冲突"},
        {cursor, 200, fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":3}}", other), "远端通知响应冲突"},
        {cursor, 200, fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":0}}", cursor), "远端通知重试间隔无效"},
        {cursor, 200, fmt::format("{{\"cursor\":\"{}\",\"retryAfter\":61}}", cursor), "远端通知重试间隔无效"},
        {"", 200, fmt::format("{{\"cursor\":\"{}\",\"x\":\"{}\"}}", cursor, std::string(1000, 'x')),
         "远端通知响应过长"},
        {"", 200, "{\"cursor\"", "Vesk JSON 错误"},
        {"", 204, "", "Vesk 服务端返回 HTTP 204："},
        {"", 304, "", "Vesk 服务端返回 HTTP 304："},
        {"", 401, "denied", "Vesk 服务端返回 HTTP 401："},
    };
    auto hints = transfer::Client::for_remote_hints(service().base_url(), service().user(), service().password());
    ASSERT_TRUE(hints);
    for (const auto& c : cases) {
        ASSERT_TRUE(service().clear_faults());
        // The query "wait=" matches both wait=0 and wait=20&cursor=..., so one rule serves the
        // cases with and without a cursor.
        fault({{"method", "GET"}, {"path", "/api/dav/"}, {"query", "wait="}, {"action", "status"},
               {"status", c.status}, {"body", c.body}, {"contentType", "application/json"}});
        auto r = hints->remote_hint(c.sent);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(has_text(r.error(), c.message)) << c.body << " -> " << r.error().message();
    }
    // A reply of exactly 1,024 bytes is read.
    std::string body = fmt::format("{{\"cursor\":\"{}\",\"x\":\"\"}}", cursor);
    // The text is 52 bytes long and ends in "}, so position 50 lies between the quotes of x.
    // Inserting 1024 - 52 = 972 characters there keeps the JSON valid and brings it to the limit
    // exactly.
    body.insert(body.size() - 2, std::string(1024 - body.size(), 'x'));
    ASSERT_EQ(body.size(), 1024u);
    ASSERT_TRUE(service().clear_faults());
    fault({{"method", "GET"}, {"path", "/api/dav/"}, {"query", "wait="}, {"action", "status"}, {"status", 200},
           {"body", body}, {"contentType", "application/json"}});
    auto edge = hints->remote_hint("");
    ASSERT_TRUE(edge) << edge.error().debug();
    // The unknown key x is ignored, so it was the length, not the extra key, that made the longer
    // body above fail.
    EXPECT_EQ(edge->cursor, cursor);
}

}  // namespace
}  // namespace vesk
