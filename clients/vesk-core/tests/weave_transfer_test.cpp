// Weave transfer: the store batch framing on its own, then fetches and stores against the
// loopback test service and its fault rules.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drift.h"
#include "support/test_service.h"
#include "transfer.h"
#include "transfer/codecs.h"
#include "weave.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

using transfer::TransferError;
using Kind = TransferError::Kind;

// Yields false for an error that holds no TransferError at all, so a failure of another type fails
// the expectation instead of dereferencing null.
bool is_variant(const Error& e, Kind kind) {
    const auto* te = e.get<TransferError>();
    return te && te->kind == kind;
}

// Matches a part of the message, so callers can name the decisive words without fixing what the
// client puts before or after them.
bool has_text(const Error& e, std::string_view text) { return e.message().find(text) != std::string::npos; }

// Every closed body of the batcher over `weaves`.
std::vector<std::pair<std::string, std::size_t>> batches(const std::vector<std::string>& weaves) {
    // One batcher sees the weaves in order. add hands back a body when the new weave no longer
    // fits in it, and finish hands back the body still open, if there is one.
    transfer::WeaveBatcher batcher;
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& w : weaves)
        if (auto closed = batcher.add(w)) out.push_back(std::move(*closed));
    // Without this last step the open body would be lost: of 401 small weaves the final one would
    // never come out.
    if (auto closed = batcher.finish()) out.push_back(std::move(*closed));
    return out;
}

// Pins both limits of a body, 400 weaves and 524,288 bytes, at the last value that fits and the
// first that does not. The sizes include the JSON around the weaves, not just their text.
TEST(WeaveBatcher, CountsAndBytesBoundTheBodies) {
    std::vector<std::string> small(401, "{}");
    auto two = batches(small);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].second, 400u);
    EXPECT_EQ(two[1].second, 1u);
    EXPECT_EQ(two[1].first, "{\"weaves\":[{}]}");
    // The opening {"weaves":[ takes 11 bytes, 400 weaves of 2 bytes take 800, the commas between
    // them 399 and the closing ]} 2, which makes 1,212.
    EXPECT_EQ(two[0].first.size(), 11 + 400 * 2 + 399 + 2);
    EXPECT_TRUE(batches({}).empty());

    // Two weaves whose closed body is exactly 524,288 bytes share it; one byte more splits them.
    std::size_t a = 1000;
    // 524,285 is the limit less 3 bytes, one for the comma and two for the closing ]}. With a =
    // 1000, b is 523,274, and 11 + 1000 + 1 + 523274 + 2 = 524,288.
    std::size_t b = 524285 - 11 - a;
    auto shared = batches({std::string(a, 'a'), std::string(b, 'b')});
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].first.size(), 524288u);
    auto split = batches({std::string(a, 'a'), std::string(b + 1, 'b')});
    ASSERT_EQ(split.size(), 2u);
    // The first body is closed without the weave that did not fit and without a trailing comma.
    EXPECT_EQ(split[0].first, "{\"weaves\":[" + std::string(a, 'a') + "]}");

    // A weave longer than the limit goes alone, between its neighbours.
    auto alone = batches({"1", std::string(600000, 'x'), "2"});
    // The long weave closes the body holding "1", and "2" then finds the long weave's body already
    // over the limit. The batcher neither refuses nor cuts the long one.
    ASSERT_EQ(alone.size(), 3u);
    for (const auto& [body, count] : alone) EXPECT_EQ(count, 1u);
    // 13 bytes of framing, 11 in front and 2 behind, with no comma because the weave is alone.
    EXPECT_EQ(alone[1].first.size(), 600000u + 13);
}

// ---- against the test service ----

class WeaveService : public testing::ServiceSuite {};

// An empty file's weave under `path`: valid without any stored chunk.
weave::Weave empty_weave(std::string path) { return weave::Weave{std::move(path), 0, drift::digest(""), {}}; }

// The index in the path makes the weaves differ, so their ids differ too and a reply in the wrong
// order can be noticed.
std::vector<json::Value> empty_weaves(std::size_t n) {
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(empty_weave(fmt::format("f/{}", i)).to_value());
    return out;
}

constexpr std::string_view BATCH = "/api/vesk/v1/weaves/batch";
constexpr std::string_view GET = "/api/vesk/v1/weaves/get";

// 401 is one more than a request may hold, so storing and fetching must each split the work and
// join the replies in the order of the input.
TEST_F(WeaveService, StoresAndFetches401WeavesInTwoRequestsEach) {
    auto c = client();
    auto ids = c.post_weaves_batch(empty_weaves(401));
    ASSERT_TRUE(ids) << ids.error().debug();
    ASSERT_EQ(ids->size(), 401u);
    // A set drops duplicates, so a size of 401 shows that no two weaves came back with the same
    // id, as would happen if one batch's ids were returned twice.
    EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()).size(), 401u);
    auto stored = requests("POST", BATCH);
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& r : stored) EXPECT_EQ(r["gzip"], true);

    auto fetched = c.get_weaves(*ids);
    ASSERT_TRUE(fetched) << fetched.error().debug();
    ASSERT_EQ(fetched->size(), 401u);
    // Position i has to match across the border between the two requests, at index 400, as well as
    // inside each of them.
    for (std::size_t i = 0; i < 401; ++i) {
        EXPECT_EQ((*fetched)[i]["path"], fmt::format("f/{}", i)) << i;
        EXPECT_EQ((*fetched)[i]["id"], (*ids)[i]) << i;
    }
    EXPECT_EQ(requests("POST", GET).size(), 2u);

    // Emptying the log lets the next count start from zero. Exactly 400 ids still fit into one
    // request.
    ASSERT_TRUE(service().clear_log());
    auto four_hundred = c.get_weaves(std::span(*ids).first(400));
    ASSERT_TRUE(four_hundred);
    EXPECT_EQ(requests("POST", GET).size(), 1u);
    ASSERT_TRUE(service().clear_log());
    // Empty input gives an empty result without any request, which the empty logs below confirm
    // for both calls.
    EXPECT_TRUE(c.post_weaves_batch({})->empty());
    EXPECT_TRUE(c.get_weaves({})->empty());
    EXPECT_TRUE(requests("POST", BATCH).empty());
    EXPECT_TRUE(requests("POST", GET).empty());
}

TEST_F(WeaveService, AWeaveLongerThanTheLimitGoesInABodyOfItsOwn) {
    // The middle path alone has 530,000 characters, above the 524,288 byte limit, so the client
    // must send three bodies: "a", the long weave, then "c".
    std::vector<json::Value> weaves{empty_weave("a").to_value(), empty_weave(std::string(530000, 'p')).to_value(),
                                    empty_weave("c").to_value()};
    auto ids = client().post_weaves_batch(weaves);
    ASSERT_TRUE(ids) << ids.error().debug();
    EXPECT_EQ(ids->size(), 3u);
    auto stored = requests("POST", BATCH);
    ASSERT_EQ(stored.size(), 3u);
    // Index 1 is the long weave because bodies go out in input order. The decoded size is
    // compared, since the body travels gzipped and its size on the wire would say little.
    EXPECT_GT(stored[1]["decodedBytes"].get<std::size_t>(), 524288u);
}

TEST_F(WeaveService, BatchRepliesAreCountedAndChecked) {
    std::string id(64, 'a');
    std::string upper(64, 'F');
    struct Case {
        nlohmann::json reply;
        const char* message;  // empty: accepted
    };
    // Three weaves are sent, so three ids are expected. Repeated ids and capital hex digits pass,
    // while a wrong count, a wrong length, a non-string and a non-hex digit each fail.
    const std::vector<Case> cases = {
        {{{"ids", {id, upper, id}}}, ""},
        {{{"ids", {id, id}}}, "weaves/batch 返回 2 个 id，期望 3 个"},
        {{{"ids", {id, id, id, id}}}, "weaves/batch 返回 4 个 id，期望 3 个"},
        {{{"ids", {id, id.substr(1), id}}}, "正文清单版本无效"},
        {{{"ids", {id, id + "0", id}}}, "正文清单版本无效"},
        {{{"ids", {id, 7, id}}}, "正文清单版本无效"},
        {{{"ids", {id, std::string(63, 'a') + "g", id}}}, "正文清单版本无效"},
        {{{"ids", id}}, "weaves/batch 响应缺少 ids 数组"},
        {nlohmann::json::array(), "weaves/batch 响应缺少 ids 数组"},
    };
    for (const auto& c : cases) {
        // Drops the rule of the case before, so that each case is answered by its own reply.
        ASSERT_TRUE(service().clear_faults());
        fault({{"method", "POST"}, {"path", BATCH}, {"action", "status"}, {"status", 200}, {"body", c.reply}});
        auto r = client().post_weaves_batch(empty_weaves(3));
        if (std::string_view(c.message).empty()) {
            ASSERT_TRUE(r) << c.reply.dump() << ": " << r.error().debug();
            EXPECT_EQ(*r, (std::vector<std::string>{id, upper, id}));  // returned unchanged
            continue;
        }
        ASSERT_FALSE(r) << c.reply.dump();
        EXPECT_TRUE(is_variant(r.error(), Kind::Protocol)) << r.error().debug();
        EXPECT_TRUE(has_text(r.error(), c.message)) << c.reply.dump() << " -> " << r.error().message();
    }
}

TEST_F(WeaveService, BatchStoreRepeatsOnceOnARetryableFailure) {
    struct Case {
        nlohmann::json rule;
        std::size_t posts;
        bool ok;
    };
    // A rule without "times" spoils one request, so the repeat reaches the working service. With
    // "times" 2 the repeat fails as well, and no third attempt follows. A 400 or an unreadable 200
    // reply ends the call after one post.
    const std::vector<Case> cases = {
        {{{"action", "status"}, {"status", 502}}, 2, true},
        {{{"action", "drop"}}, 2, true},
        {{{"action", "status"}, {"status", 502}, {"times", 2}}, 2, false},
        {{{"action", "status"}, {"status", 400}}, 1, false},
        {{{"action", "status"}, {"status", 200}, {"body", "{\"ids\":"}}, 1, false},  // reading is not repeated
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(service().reset());
        // The case table holds just the failure. Method and path are added to a copy because the
        // table is const.
        nlohmann::json rule = c.rule;
        rule["method"] = "POST";
        rule["path"] = BATCH;
        fault(rule);
        auto r = client().post_weaves_batch(empty_weaves(5));
        EXPECT_EQ(r.has_value(), c.ok) << c.rule.dump() << (r ? "" : r.error().debug());
        auto posts = requests("POST", BATCH);
        ASSERT_EQ(posts.size(), c.posts) << c.rule.dump();
        if (posts.size() == 2) {
            EXPECT_EQ(posts[0]["bodyBytes"], posts[1]["bodyBytes"]);  // the same body again
        }
        if (c.ok) {
            EXPECT_EQ(r->size(), 5u);
        }
    }
}

TEST_F(WeaveService, BatchStoreOnAPooledConnectionIsSentAtMostTwice) {
    // Dropped twice after the body went out on a reused connection: the one repeat, no more.
    auto c = client();
    // This store leaves a connection open for the next call to reuse. Clearing the log afterwards
    // keeps it out of the count below.
    ASSERT_TRUE(c.post_weaves_batch(empty_weaves(1)));
    ASSERT_TRUE(service().clear_log());
    // The rule covers two requests. A third would be answered normally, and the call would then
    // succeed and fail the assertion below.
    fault({{"method", "POST"}, {"path", BATCH}, {"action", "drop"}, {"times", 2}});
    auto r = c.post_weaves_batch(empty_weaves(5));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_variant(r.error(), Kind::Transport)) << r.error().debug();
    EXPECT_EQ(requests("POST", BATCH).size(), 2u);
}

TEST_F(WeaveService, SingleWeaveCalls) {
    auto c = client();
    auto w = empty_weave("docs/one.txt");
    auto id = c.post_weave(w);
    ASSERT_TRUE(id) << id.error().debug();
    auto posted = requests("POST", "/api/vesk/v1/weaves");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["body"], w.to_text());  // the text form, "path" first

    auto fetched = c.get_weave(*id);
    ASSERT_TRUE(fetched) << fetched.error().debug();
    EXPECT_EQ((*fetched)["path"], "docs/one.txt");
    EXPECT_EQ((*fetched)["id"], *id);

    // An id that is not a weave digest never reaches an address.
    ASSERT_TRUE(service().clear_log());
    // In order: a path that climbs out of the address, 63 digits, a valid id with a further path
    // segment, and an empty string. Each must be refused before a request is built, hence the
    // empty log below.
    for (std::string bad : {std::string("../channels"), id->substr(1), *id + "/x", std::string()}) {
        auto r = c.get_weave(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(is_variant(r.error(), Kind::Protocol));
        EXPECT_TRUE(has_text(r.error(), "正文清单版本无效"));
    }
    auto log = service().request_log();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->empty());

    // 64 hex digits pass the local check, so this id does go to the service, and the 404 is the
    // service's answer.
    auto unknown = c.get_weave(std::string(64, 'b'));
    ASSERT_FALSE(unknown);
    ASSERT_TRUE(unknown.error().get<TransferError>());
    EXPECT_EQ(unknown.error().get<TransferError>()->code, 404);

    // An object without an id, an id that is a number, and an array in place of the object end in
    // the same message.
    for (const char* body : {"{\"x\":1}", "{\"id\":5}", "[]"}) {
        ASSERT_TRUE(service().clear_faults());
        fault({{"method", "POST"}, {"path", "/api/vesk/v1/weaves"}, {"action", "status"}, {"status", 200},
               {"body", body}});
        auto r = c.post_weave(w);
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(has_text(r.error(), "weaves 响应缺少 id")) << r.error().message();
    }
    // The key missing and the key holding an object instead of an array are treated alike.
    for (const char* body : {"{}", "{\"weaves\":{}}"}) {
        ASSERT_TRUE(service().clear_faults());
        fault({{"method", "POST"}, {"path", GET}, {"action", "status"}, {"status", 200}, {"body", body}});
        auto r = c.get_weaves(std::vector<std::string>{*id});
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(has_text(r.error(), "weaves/get 响应缺少 weaves")) << r.error().message();
    }
}

}  // namespace
}  // namespace vesk
