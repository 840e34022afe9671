// Chunk transfer: the frame codec on its own, then the download streams, presence queries and
// uploads against the loopback test service and its fault rules.
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activity.h"
#include "commands.h"
#include "drift.h"
#include "io.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "transfer.h"
#include "transfer/codecs.h"
#include "transfer_fixture.h"

namespace vesk {
namespace {

using transfer::TransferError;
using Kind = TransferError::Kind;

// Looks at the concrete error inside `e`. `get` yields a null pointer when something other than a
// TransferError is held, so such an error answers false instead of being dereferenced.
bool is_variant(const Error& e, Kind kind) {
    const auto* te = e.get<TransferError>();
    return te && te->kind == kind;
}

// An empty `text` is found at position 0 of any message. A table row whose expected message is ""
// therefore checks the error kind alone.
bool has_text(const Error& e, std::string_view text) { return e.message().find(text) != std::string::npos; }

// ---- frame codec ----

std::string frame(std::string_view payload) {
    std::string out;
    // The prefix comes from the library's own encoder. The codec tests thus check that encoder and
    // decoder agree, and do not pin down the byte order of the four bytes.
    transfer::append_frame_prefix(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

// Announces a length without any payload behind it, so a test can show that a decision was made
// from the prefix alone.
std::string prefix_only(std::uint32_t len) {
    std::string out;
    transfer::append_frame_prefix(out, len);
    return out;
}

// Feeds `body` to a decoder in pieces of `step` bytes and collects the frames.
struct Fed {
    // Owned copies, because the decoder and its pieces are gone by the time a test compares them.
    std::vector<std::string> frames;
    // Result of the last feed made. For an empty body the loop never runs and this keeps its
    // default, which is success.
    Status status;
};
// A success here means that no piece was refused, not that `expected` frames arrived, since
// `complete()` is not asked. Tests therefore check the frame count as well. `step` must be above 0
// or the loop would not advance.
Fed feed_in_pieces(std::string_view body, std::uint64_t expected, std::size_t step) {
    transfer::FrameDecoder decoder(expected);
    Fed out;
    for (std::size_t pos = 0; pos < body.size(); pos += step) {
        // `substr` shortens the last piece to what is left, so the body length need not be a
        // multiple of `step`.
        out.status = decoder.feed(body.substr(pos, step), [&](std::string_view f) -> Status {
            out.frames.emplace_back(f);
            return {};
        });
        // Stops at the first refusal. Another turn would overwrite the failing status with the
        // result of the next piece.
        if (!out.status) break;
    }
    return out;
}

TEST(FrameDecoder, DecodesWhateverTheSplitOfTheBody) {
    // 70026 bytes in all: five prefixes of 4 bytes and 5 + 0 + 70000 + 0 + 1 of payload. The empty
    // frames sit between others and the large one spans many pieces.
    std::string body = frame("hello") + frame("") + frame(std::string(70000, 'q')) + frame("") + frame("x");
    // Steps below 4 cut through the prefixes, 4096 cuts the 70000-byte payload several times, and
    // 1 << 20 hands over the whole body, so that one feed has to yield five frames.
    for (std::size_t step : {1, 2, 3, 4, 5, 7, 4096, 1 << 20}) {
        Fed fed = feed_in_pieces(body, 5, step);
        ASSERT_TRUE(fed.status) << step << ": " << fed.status.error().debug();
        ASSERT_EQ(fed.frames.size(), 5u) << step;
        EXPECT_EQ(fed.frames[0], "hello");
        EXPECT_EQ(fed.frames[1], "");
        EXPECT_EQ(fed.frames[2], std::string(70000, 'q'));
        EXPECT_EQ(fed.frames[3], "");
        EXPECT_EQ(fed.frames[4], "x");
    }
}

TEST(FrameDecoder, AnEmptyFrameIsCompleteWithItsPrefix) {
    // The last frame is empty and its prefix ends the piece: it must count at once.
    for (std::size_t step : {1, 4, 9}) {
        // The body is 13 bytes. Step 9 ends the first piece right after `hello` and leaves the
        // bare prefix as the second; step 4 splits that last prefix into 3 bytes and 1.
        Fed fed = feed_in_pieces(frame("hello") + frame(""), 2, step);
        ASSERT_TRUE(fed.status) << step;
        EXPECT_EQ(fed.frames, (std::vector<std::string>{"hello", ""})) << step;
    }
    // The same rule seen from the decoder's side: four prefix bytes with length 0 are enough for
    // `complete()`, and no further feed is needed to deliver the frame.
    transfer::FrameDecoder decoder(1);
    ASSERT_TRUE(decoder.feed(frame(""), [](std::string_view) -> Status { return {}; }));
    EXPECT_TRUE(decoder.complete());
}

TEST(FrameDecoder, RefusesAnOversizedLengthBeforeItsBody) {
    // Only the four prefix bytes are fed: the refusal cannot depend on the body.
    Fed fed = feed_in_pieces(frame("ok") + prefix_only(1048577), 2, 1);
    ASSERT_FALSE(fed.status);
    EXPECT_NE(fed.status.error().message().find("ebb 帧 1048577 字节超过上限"), std::string::npos);
    // The frame before the refused one had already reached the handler, so a refusal does not take
    // back earlier deliveries.
    EXPECT_EQ(fed.frames.size(), 1u);
    // Exactly the limit is a frame.
    Fed limit = feed_in_pieces(frame(std::string(1048576, 'a')), 1, 65536);
    // 1048576 is accepted and 1048577 is not, so the limit is inclusive and applies to the payload
    // without its 4-byte prefix.
    ASSERT_TRUE(limit.status);
    EXPECT_EQ(limit.frames.size(), 1u);
}

TEST(FrameDecoder, RefusesAByteAfterTheLastRequestedFrame) {
    // The body is 11 bytes. Step 1 brings the stray byte in a feed of its own after the decoder is
    // full; step 1000 brings it in the same feed as both good frames.
    for (std::size_t step : {1, 1000}) {
        Fed fed = feed_in_pieces(frame("a") + frame("b") + "x", 2, step);
        ASSERT_FALSE(fed.status) << step;
        EXPECT_NE(fed.status.error().message().find("ebb 响应多出未请求的帧"), std::string::npos);
        EXPECT_TRUE(is_variant(fed.status.error(), transfer::TransferError::Kind::Protocol));
        // Both requested frames are handed over before the stray byte is noticed, so a caller can
        // hold a full set of frames and still get an error.
        EXPECT_EQ(fed.frames.size(), 2u);
    }
    // No frames asked: any byte is stray.
    EXPECT_FALSE(feed_in_pieces(std::string_view("\0", 1), 0, 1).status);
}

// All three frames lie in one piece, so the third is already available when the second call fails.
// It must stay undelivered, and the handler's error must come back unchanged from `feed`.
TEST(FrameDecoder, HandlerFailureStopsDecoding) {
    transfer::FrameDecoder decoder(3);
    int calls = 0;
    auto st = decoder.feed(frame("a") + frame("b") + frame("c"), [&](std::string_view) -> Status {
        if (++calls == 2) return fail(ErrorKind::Interrupted, "stop");
        return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stop");
    EXPECT_EQ(calls, 2);
}

TEST(DriftsBatchBody, FramesChunksAndHoldsTheLimit) {
    std::vector<std::string> chunks{"ab", "", "cde"};
    auto body = transfer::drifts_batch_body(chunks);
    ASSERT_TRUE(body);
    // An empty chunk still takes a frame, a prefix with length 0, so the number of frames equals
    // the number of chunks.
    EXPECT_EQ(*body, frame("ab") + frame("") + frame("cde"));
    EXPECT_EQ(*transfer::drifts_batch_body({}), "");

    // Six chunks of 1 MiB minus their prefixes fill the limit exactly.
    std::vector<std::string> full(6, std::string(1048576 - 4, 'f'));
    // Each chunk is 1048572 bytes and its prefix adds 4, which makes 1048576 a frame and 6291456
    // for six. The limit covers prefixes too and is inclusive.
    auto exact = transfer::drifts_batch_body(full);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 6291456u);
    // One more payload byte brings the body to 6291457, the smallest size that is refused.
    full.back().push_back('!');
    auto over = transfer::drifts_batch_body(full);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("drifts/batch 请求体 6291457 B 超过上限 6291456 B"), std::string::npos);
}

TEST(FrameCollector, KeepsFramesInOrderAndInRange) {
    // Set up for two frames, with 0 as the next index and nothing collected yet.
    transfer::FrameCollector collect{2, 0, {}};
    ASSERT_TRUE(collect.push(0, "ab"));
    // Index 2 is both out of turn, as 1 is next, and past the end. The order error is the one
    // reported, so the order is judged before the range.
    auto skipped = collect.push(2, "x");
    ASSERT_FALSE(skipped);
    EXPECT_TRUE(has_text(skipped.error(), "ebb 帧顺序错乱"));
    // A refused push changes nothing: the collector still waits for index 1 and takes it.
    ASSERT_TRUE(collect.push(1, "c"));
    // Now 2 is the next index in turn, so only the range check can refuse it.
    auto beyond = collect.push(2, "d");
    ASSERT_FALSE(beyond);
    EXPECT_TRUE(has_text(beyond.error(), "ebb 帧下标越界"));
    EXPECT_EQ(collect.output, "abc");
}

// ---- against the test service ----

std::string base64(std::string_view bytes) {
    // Four characters for every started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the closing NUL, so the string ends with the last base64
    // character.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The round's recorder on this thread for the length of a test.
struct RecorderScope {
    // Declared ahead of `recorder`: members are destroyed in reverse order, so the folder of
    // session.json outlasts this scope's hold on the recorder.
    testing::TempDir dir;
    std::shared_ptr<activity::LockedRecorder> recorder;
    RecorderScope() {
        recorder = std::make_shared<activity::LockedRecorder>(
            activity::Recorder(activity::Snapshot{}, dir.path() / "session.json"));
        // There is one slot, so scopes must not overlap: a second would replace this recorder, and
        // whichever ended first would clear the slot for both. The tests with several cases open a
        // fresh scope in each block or loop turn.
        activity::CURRENT = recorder;
    }
    ~RecorderScope() { activity::CURRENT.reset(); }
    // Copies the state out inside `with`, so no reference to the recorder escapes the callback and
    // the test compares values that no longer change.
    activity::Snapshot snapshot() const {
        activity::Snapshot s;
        recorder->with([&](activity::Recorder& r) { s = r.snapshot(); });
        return s;
    }
};

// Fixture for the tests that talk to the loopback service. Chunks are placed through the service's
// control call, not through the client under test, and the request log then shows what the client
// really sent.
class ChunkService : public testing::ServiceSuite {
protected:
    // Stores the chunks on the service; their digests in order.
    std::vector<std::string> seed(const std::vector<std::string>& chunks) const {
        // Chunks are arbitrary bytes while JSON strings must be valid UTF-8, hence base64.
        // Starting from an explicit array keeps an empty list an array and not null.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& c : chunks) list.push_back(base64(c));
        auto reply = service_->control("chunks", {{"chunks", list}});
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        // After a failure the caller receives an empty list.
        EXPECT_TRUE(reply) << reply.error().debug();
        std::vector<std::string> digests;
        if (reply)
            for (const auto& d : (*reply)["digests"]) digests.push_back(d.get<std::string>());
        return digests;
    }


    // The digests an "ebb" or "sound" request asked for.
    static std::vector<std::string> asked(const nlohmann::json& record) {
        std::vector<std::string> out;
        // The log keeps the request body as text, so it is parsed a second time here. `record` is
        // const, and reading a const json with [] requires the key to exist.
        auto body = nlohmann::json::parse(record["body"].get<std::string>());
        for (const auto& d : body["digests"]) out.push_back(d.get<std::string>());
        return out;
    }


};

std::vector<std::string> numbered_chunks(std::size_t n, std::size_t pad = 0) {
    std::vector<std::string> out;
    // The number makes the chunks, and so their digests, distinct. The i % 7 tail varies the
    // lengths: chunk 0 has 8 bytes, chunk 1 has 9 and chunk 6 has 14, so mixed-up frames tend to
    // show in their size as well.
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("chunk {} ", i) + std::string(pad + i % 7, 'c'));
    return out;
}

constexpr std::string_view EBB = "/api/vesk/v1/ebb";

// The slots form of the stream, with a bound folder whose stop flags are clear.
Result<std::uint64_t> into_slots(const transfer::Client& client, std::span<const std::string> digests,
                                 std::vector<std::optional<std::string>>& slots, std::uint64_t& bytes) {
    // This root has no stop flags set, so only flags given to the client itself can stop a call
    // made through this helper.
    commands::SyncRoot root;
    // The caller's slots are moved in for the call. The other members stay empty, so no slot has a
    // length limit.
    transfer::Client::EbbSlots target{std::move(slots), {}, {}};
    auto frames = client.ebb_stream(digests, root, target, bytes);
    // Moved back on failure too, so a test can see which frames arrived before the error.
    slots = std::move(target.frames);
    return frames;
}

TEST_F(ChunkService, EbbStreamFillsSlotsInBatchesOf512) {
    auto chunks = numbered_chunks(1000);
    auto digests = seed(chunks);
    ASSERT_EQ(digests.size(), 1000u);
    RecorderScope recorder;

    std::vector<std::optional<std::string>> slots(1000);
    std::uint64_t bytes = 0, payload = 0;
    for (const auto& c : chunks) payload += c.size();
    auto frames = into_slots(client(), digests, slots, bytes);
    ASSERT_TRUE(frames) << frames.error().debug();
    // The return value counts frames and `bytes` counts their contents, so the two are checked
    // separately.
    EXPECT_EQ(*frames, 1000u);
    EXPECT_EQ(bytes, payload);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_TRUE(slots[i]) << i;
        EXPECT_EQ(*slots[i], chunks[i]) << i;
    }
    auto sent = requests("POST", EBB);
    ASSERT_EQ(sent.size(), 2u);
    // 1000 digests go out as 512 and 488, in order and without overlap. The slot index still runs
    // over the whole list and does not restart with the second request.
    EXPECT_EQ(asked(sent[0]), std::vector<std::string>(digests.begin(), digests.begin() + 512));
    EXPECT_EQ(asked(sent[1]), std::vector<std::string>(digests.begin() + 512, digests.end()));
    // Only frame contents count as downloaded, never the prefixes.
    EXPECT_EQ(recorder.snapshot().downloaded, payload);
    // A second batch is not a repeat: the retry counter stays at 0 although two requests were
    // sent.
    EXPECT_EQ(recorder.snapshot().retried_reads, 0u);

    // No digests: no request.
    ASSERT_TRUE(service().clear_log());
    std::vector<std::optional<std::string>> none;
    // `value_or(99)` turns an error into a plain mismatch with 0 instead of a throw from
    // `value()`.
    EXPECT_EQ(into_slots(client(), {}, none, bytes).value_or(99), 0u);
    EXPECT_TRUE(requests("POST", EBB).empty());
}

TEST_F(ChunkService, EmptyChunksTravelAsEmptyFrames) {
    auto digests = seed({"", "a"});
    // The same digest is asked for twice. Frames answer positions, not distinct digests, so three
    // come back and both positions are filled.
    std::vector<std::string> asked_for{digests[0], digests[1], digests[0]};
    std::vector<std::optional<std::string>> slots;
    std::uint64_t bytes = 0;
    auto frames = into_slots(client(), asked_for, slots, bytes);
    ASSERT_TRUE(frames) << frames.error().debug();
    EXPECT_EQ(*frames, 3u);
    // The slots started as an empty vector and now hold three, so the stream sizes them to the
    // request. A received empty chunk is a present empty string, unlike an absent slot.
    EXPECT_EQ(slots, (std::vector<std::optional<std::string>>{"", "a", ""}));
    EXPECT_EQ(bytes, 1u);
}

TEST_F(ChunkService, BrokenStreamIsAskedAgainOnceForTheRest) {
    auto chunks = numbered_chunks(512);
    auto digests = seed(chunks);
    // The reply breaks after 100 of 512 frames. Without `times` the rule is used up by one
    // request, so the repeat gets through.
    fault({{"method", "POST"}, {"path", EBB}, {"action", "cut"}, {"frames", 100}});
    RecorderScope recorder;

    std::vector<std::uint64_t> indexes;
    std::vector<std::string> got;
    // The handler sees positions in the whole list. After the break the next index must be 100,
    // neither 0 nor a frame it already had, which the loop below checks for each of the 512.
    auto frames = client().ebb_stream_with_batch(digests, 512, [&](std::uint64_t i, std::string_view f) -> Status {
        indexes.push_back(i);
        got.emplace_back(f);
        return {};
    });
    ASSERT_TRUE(frames) << frames.error().debug();
    EXPECT_EQ(*frames, 512u);
    ASSERT_EQ(indexes.size(), 512u);
    for (std::uint64_t i = 0; i < 512; ++i) {
        EXPECT_EQ(indexes[i], i);
        EXPECT_EQ(got[i], chunks[i]);
    }
    auto sent = requests("POST", EBB);
    ASSERT_EQ(sent.size(), 2u);
    // The repeat asks from digest 100 on, so the 412 missing frames are sent and the first 100 are
    // not transferred again.
    EXPECT_EQ(asked(sent[1]), std::vector<std::string>(digests.begin() + 100, digests.end()));
    EXPECT_EQ(recorder.snapshot().retried_reads, 1u);
}

TEST_F(ChunkService, SecondBreakInABatchEndsTheStream) {
    auto digests = seed(numbered_chunks(512));
    // With `times` 2 the repeat is cut as well. It asked for digests 100 to 511, so its 100 frames
    // belong to slots 100 to 199.
    fault({{"method", "POST"}, {"path", EBB}, {"action", "cut"}, {"frames", 100}, {"times", 2}});
    std::vector<std::optional<std::string>> slots(512);
    std::uint64_t bytes = 0;
    auto frames = into_slots(client(), digests, slots, bytes);
    ASSERT_FALSE(frames);
    EXPECT_TRUE(is_variant(frames.error(), Kind::Io)) << frames.error().debug();
    // The TransferError says where it failed, reading the reply, while `kind()` keeps the
    // underlying cause: the body ended early.
    EXPECT_EQ(frames.error().kind(), ErrorKind::UnexpectedEof);
    // The first request and its one repeat. A third would mean that progress made by the repeat
    // had renewed the allowance.
    EXPECT_EQ(requests("POST", EBB).size(), 2u);
    // What arrived before the second break stays in the slots: 100 + 100 frames.
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }), 200);
}

// Each batch may be repeated once, and a failed send and a broken read draw on that same
// allowance. The three blocks take a drop alone, a drop followed by a cut, and two drops.
TEST_F(ChunkService, StaleConnectionOnSendIsRetriedOnceAndSharesTheAllowance) {
    auto chunks = numbered_chunks(20);
    auto digests = seed(chunks);
    {
        // Dropped before any reply: one more send of the same request.
        fault({{"method", "POST"}, {"path", EBB}, {"action", "drop"}});
        RecorderScope recorder;
        std::uint64_t n = 0;
        auto frames = client().ebb_stream_with_batch(digests, 0, [&](std::uint64_t, std::string_view) -> Status {
            ++n;
            return {};
        });
        ASSERT_TRUE(frames) << frames.error().debug();
        EXPECT_EQ(n, 20u);
        // Batch size 0 counts as 1: one request per digest, plus the repeat.
        EXPECT_EQ(requests("POST", EBB).size(), 21u);
        // Twenty batches ran, but only the first send was dropped, so one repeat is counted.
        EXPECT_EQ(recorder.snapshot().retried_reads, 1u);
    }
    {
        // A dropped send and then a broken read in the same batch: the allowance is gone.
        ASSERT_TRUE(service().reset());
        // Seeded again after the reset, so the case does not depend on chunks surviving it.
        digests = seed(chunks);
        fault({{"method", "POST"}, {"path", EBB}, {"action", "drop"}});
        // The drop rule takes the first request and the cut rule the repeat, which fails after 3
        // frames. Had the two kinds of failure separate allowances, a third request would follow
        // and succeed.
        fault({{"method", "POST"}, {"path", EBB}, {"action", "cut"}, {"frames", 3}});
        auto frames = client().ebb_stream_with_batch(digests, 512, [](std::uint64_t, std::string_view) -> Status {
            return {};
        });
        ASSERT_FALSE(frames);
        EXPECT_TRUE(is_variant(frames.error(), Kind::Io)) << frames.error().debug();
        EXPECT_EQ(requests("POST", EBB).size(), 2u);
    }
    {
        ASSERT_TRUE(service().reset());
        digests = seed(chunks);
        fault({{"method", "POST"}, {"path", EBB}, {"action", "drop"}, {"times", 2}});
        auto frames = client().ebb_stream_with_batch(digests, 512, [](std::uint64_t, std::string_view) -> Status {
            return {};
        });
        ASSERT_FALSE(frames);
        // Both sends died before a reply, which gives Transport. The previous block failed while
        // reading a reply and gave Io, so the kind tells of the last failure.
        EXPECT_TRUE(is_variant(frames.error(), Kind::Transport)) << frames.error().debug();
    }
}

TEST_F(ChunkService, SendDroppedOnAPooledConnectionIsRepeatedOnlyByTheStream) {
    // The HTTP layer never sends a body again on its own when a reused connection dies: the one
    // repeat is the stream's, and it is counted.
    auto digests = seed(numbered_chunks(5));
    struct Case {
        int drops;
        bool ok;
    };
    for (const Case& k : {Case{1, true}, Case{2, false}}) {
        ASSERT_TRUE(service().clear_faults());
        // One client serves both calls, so the stream can pick up the connection that `sound` left
        // behind.
        auto c = client();
        ASSERT_TRUE(c.sound(digests));  // the connection now waits in the pool
        ASSERT_TRUE(service().clear_log());
        fault({{"method", "POST"}, {"path", EBB}, {"action", "drop"}, {"times", k.drops}});
        RecorderScope recorder;
        auto frames = c.ebb_stream_with_batch(digests, 512, [](std::uint64_t, std::string_view) -> Status {
            return {};
        });
        EXPECT_EQ(frames.has_value(), k.ok) << k.drops;
        // Two requests in either case: with one drop the second succeeds, with two it is dropped
        // as well. A hidden repeat in the HTTP layer would reach the log as an extra request.
        EXPECT_EQ(requests("POST", EBB).size(), 2u) << k.drops;
        EXPECT_EQ(recorder.snapshot().retried_reads, 1u) << k.drops;
    }
}

TEST_F(ChunkService, MalformedStreamsFailWithoutARetry) {
    auto digests = seed(numbered_chunks(8));
    struct Case {
        nlohmann::json rule;
        const char* message;
    };
    // 4294967295 is the largest length four bytes can hold. Adding the 4 prefix bytes in 32 bits
    // would wrap to 3, so the limit has to be tested on the length itself.
    const std::vector<Case> cases = {
        {{{"action", "oversizedFrame"}, {"index", 3}}, "ebb 帧 1048577 字节超过上限"},
        {{{"action", "oversizedFrame"}, {"index", 0}, {"length", 4294967295u}}, "ebb 帧 4294967295 字节超过上限"},
        {{{"action", "stray"}}, "ebb 响应多出未请求的帧"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(service().clear_faults());
        ASSERT_TRUE(service().clear_log());
        nlohmann::json rule = c.rule;
        rule["method"] = "POST";
        rule["path"] = EBB;
        fault(rule);
        std::uint64_t n = 0;
        // The batch size of 100 exceeds the 8 digests, so everything travels in one request and
        // any second one would be a repeat.
        auto frames = client().ebb_stream_with_batch(digests, 100, [&](std::uint64_t, std::string_view) -> Status {
            ++n;
            return {};
        });
        ASSERT_FALSE(frames) << c.rule.dump();
        EXPECT_TRUE(is_variant(frames.error(), Kind::Protocol)) << frames.error().debug();
        EXPECT_TRUE(has_text(frames.error(), c.message)) << frames.error().message();
        // A reply that breaks the framing is not asked for again, unlike a connection that breaks
        // off.
        EXPECT_EQ(requests("POST", EBB).size(), 1u) << c.rule.dump();
    }
}

TEST_F(ChunkService, ReplyStatusAndHandlerFailuresEndTheStream) {
    auto digests = seed(numbered_chunks(4));
    // A digest the server lacks: its 404 reply.
    std::vector<std::string> unknown{std::string(64, '0')};
    auto missing = client().ebb_stream_with_batch(unknown, 16, [](std::uint64_t, std::string_view) -> Status {
        return {};
    });
    ASSERT_FALSE(missing);
    const auto* te = missing.error().get<TransferError>();
    // Fatal, because the lines below read through the pointer.
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, Kind::Status);
    EXPECT_EQ(te->code, 404);
    // The reply text travels in the error, so a caller can tell this 404 from another one by its
    // code word.
    EXPECT_NE(te->body.find("missing_drift"), std::string::npos);

    // The handler's own error ends the stream with it; a plain error arrives as `Io`.
    std::uint64_t calls = 0;
    auto stopped = client().ebb_stream_with_batch(digests, 16, [&](std::uint64_t i, std::string_view) -> Status {
        ++calls;
        // A handler may return a TransferError itself. It passes through with its own kind, here
        // Protocol, and is not wrapped as Io.
        if (i == 1) return std::unexpected(TransferError::protocol("内容块返回顺序错误"));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is_variant(stopped.error(), Kind::Protocol));
    EXPECT_TRUE(has_text(stopped.error(), "内容块返回顺序错误"));
    // Indexes 0 and 1 were delivered. The remaining two frames are not handed over once the
    // handler has failed.
    EXPECT_EQ(calls, 2u);
    auto plain = client().ebb_stream_with_batch(digests, 16, [&](std::uint64_t, std::string_view) -> Status {
        return fail(ErrorKind::InvalidData, "drift 长度不符");
    });
    ASSERT_FALSE(plain);
    EXPECT_TRUE(is_variant(plain.error(), Kind::Io));
    // Wrapping a plain error as Io keeps its original ErrorKind, so callers can still branch on
    // it.
    EXPECT_EQ(plain.error().kind(), ErrorKind::InvalidData);
}

TEST_F(ChunkService, LargestBatchIsTenThousand) {
    auto digests = seed(numbered_chunks(10001));
    ASSERT_EQ(digests.size(), 10001u);
    std::uint64_t next = 0;
    // The requested batch size of 50000 is cut to 10000, which leaves one digest for a second
    // request. The index must run on from 9999 to 10000 across that border.
    auto frames = client().ebb_stream_with_batch(digests, 50000, [&](std::uint64_t i, std::string_view) -> Status {
        EXPECT_EQ(i, next);
        ++next;
        return {};
    });
    ASSERT_TRUE(frames) << frames.error().debug();
    EXPECT_EQ(*frames, 10001u);
    auto sent = requests("POST", EBB);
    ASSERT_EQ(sent.size(), 2u);
    // The exact text of the second body, with no spaces and one digest. Doubled braces in the
    // format string stand for single ones.
    EXPECT_EQ(sent[1]["body"].get<std::string>(), fmt::format("{{\"digests\":[\"{}\"]}}", digests.back()));
}

TEST_F(ChunkService, RaisedStopFlagsSendNothing) {
    auto chunks = numbered_chunks(3);
    auto digests = seed(chunks);
    struct Case {
        bool handover;
        const char* message;
        const char* phase;
    };
    // A handover and a cancel both interrupt, but with different messages, and only the cancel
    // moves the recorded phase to `paused`.
    for (const Case& c : {Case{true, "正文传输已结束，转入完整核对", ""}, Case{false, "本轮同步已暂停", "paused"}}) {
        RecorderScope recorder;
        ASSERT_TRUE(service().clear_log());
        transfer::StopFlags stop;
        auto flag = std::make_shared<std::atomic<bool>>(true);
        (c.handover ? stop.handover : stop.cancel) = flag;
        transfer::Client stopped = client();
        stopped.stop_on(stop);
        std::vector<std::optional<std::string>> slots(3);
        std::uint64_t bytes = 0;
        auto frames = into_slots(stopped, digests, slots, bytes);
        ASSERT_FALSE(frames);
        EXPECT_TRUE(is_variant(frames.error(), Kind::Io));
        EXPECT_EQ(frames.error().kind(), ErrorKind::Interrupted);
        // An interruption must not count as retryable, or a caller's retry loop would go on after
        // the stop.
        EXPECT_FALSE(transfer::is_retryable(frames.error()));
        EXPECT_TRUE(has_text(frames.error(), c.message)) << frames.error().message();
        EXPECT_FALSE(slots[0]);
        EXPECT_EQ(bytes, 0u);
        // The client's own flags are tested before the first send, so the log stays empty.
        EXPECT_TRUE(requests("POST", EBB).empty());
        EXPECT_EQ(recorder.snapshot().phase, c.phase);
    }
    // A cancel on a parallel receive thread leaves the phase alone.
    RecorderScope recorder;
    activity::PARALLEL_RECEIVE = true;
    transfer::Client stopped = client();
    // The first member is the cancel flag and the second the handover flag. A null pointer means
    // that there is nothing to watch.
    stopped.stop_on({std::make_shared<std::atomic<bool>>(true), nullptr});
    std::vector<std::optional<std::string>> slots;
    std::uint64_t bytes = 0;
    auto frames = into_slots(stopped, digests, slots, bytes);
    // Put back before the assertions: ASSERT returns from the test at once and would otherwise
    // leave the setting on for later tests on this thread.
    activity::PARALLEL_RECEIVE = false;
    ASSERT_FALSE(frames);
    EXPECT_TRUE(has_text(frames.error(), "本轮同步已暂停"));
    EXPECT_EQ(recorder.snapshot().phase, "");
    // Flags that are present but clear let everything through.
    transfer::Client clear = client();
    clear.stop_on({std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)});
    // Takes the `slots` left by the interrupted call. The successful stream sizes them to the
    // three digests.
    auto ok = into_slots(clear, digests, slots, bytes);
    ASSERT_TRUE(ok) << ok.error().debug();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[2], chunks[2]);
}

// Here the flags sit on the bound folder and the client has none. The request is therefore sent,
// and the stop takes effect when the first frame is about to be stored.
TEST_F(ChunkService, EbbStreamTestsTheBoundFoldersStopFlagsBeforeEachFrame) {
    auto chunks = numbered_chunks(3);
    auto digests = seed(chunks);
    struct Case {
        bool handover;
        bool parallel_receive;
        const char* message;
        const char* phase;
    };
    // The third case is a cancel during parallel receiving: same error and message as the second,
    // but the phase must stay empty.
    for (const Case& c : {Case{true, false, "正文传输已结束，转入完整核对", ""},
                          Case{false, false, "本轮同步已暂停", "paused"}, Case{false, true, "本轮同步已暂停", ""}}) {
        SCOPED_TRACE(c.message + std::string(c.parallel_receive ? " (parallel receive)" : ""));
        RecorderScope recorder;
        ASSERT_TRUE(service().clear_log());
        commands::SyncRoot root;
        (c.handover ? root.handover : root.cancel) = std::make_shared<std::atomic<bool>>(true);
        transfer::Client::EbbSlots slots;
        std::uint64_t bytes = 0;
        activity::PARALLEL_RECEIVE = c.parallel_receive;
        auto frames = client().ebb_stream(digests, root, slots, bytes);
        activity::PARALLEL_RECEIVE = false;
        ASSERT_FALSE(frames);
        EXPECT_TRUE(is_variant(frames.error(), Kind::Io)) << frames.error().debug();
        EXPECT_EQ(frames.error().kind(), ErrorKind::Interrupted);
        EXPECT_TRUE(has_text(frames.error(), c.message)) << frames.error().message();
        // The request went out; the first frame that came was not kept.
        EXPECT_EQ(requests("POST", EBB).size(), 1u);
        // The slots are sized before any frame is kept, so even a stopped call leaves one empty
        // slot for each digest.
        ASSERT_EQ(slots.frames.size(), 3u);
        EXPECT_FALSE(slots.frames[0]);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(recorder.snapshot().phase, c.phase);
    }
}

TEST_F(ChunkService, EbbStreamKeepsNoFrameLongerThanItsSlotAllows) {
    auto chunks = numbered_chunks(3);
    auto digests = seed(chunks);
    commands::SyncRoot root;
    transfer::Client::EbbSlots slots;
    // Chunk 1 has 9 bytes and its slot allows 8, so it is too long by one. The limits of slots 0
    // and 2 equal their chunks' sizes, and the stored frame 0 shows that an exact fit passes.
    slots.limits = {chunks[0].size(), chunks[1].size() - 1, chunks[2].size()};
    // Slot 0 starts with old contents, to show that a new frame overwrites and does not append.
    slots.frames = {std::string("old"), std::nullopt, std::nullopt};
    std::uint64_t bytes = 0;
    auto frames = client().ebb_stream(digests, root, slots, bytes);
    ASSERT_FALSE(frames);
    EXPECT_TRUE(is_variant(frames.error(), Kind::Protocol)) << frames.error().debug();
    // Beside the error, the slot number and the real length are left here, so a caller can tell
    // which entry was too long without reading the message.
    ASSERT_TRUE(slots.overlong);
    EXPECT_EQ(slots.overlong->slot, 1u);
    EXPECT_EQ(slots.overlong->length, chunks[1].size());
    // Frame 0 replaced what its slot held; nothing of frame 1 or later was kept.
    EXPECT_EQ(slots.frames[0], chunks[0]);
    EXPECT_FALSE(slots.frames[1]);
    EXPECT_FALSE(slots.frames[2]);
    // Only the kept frame is counted, 8 bytes; the refused one adds nothing.
    EXPECT_EQ(bytes, chunks[0].size());
}

TEST_F(ChunkService, CancelEndsAStalledStreamAtOnce) {
    // The server sends one frame, then holds the connection open and silent for a minute.
    auto digests = seed(numbered_chunks(4));
    fault({{"method", "POST"}, {"path", EBB}, {"action", "cut"}, {"frames", 1}, {"hold", 60}});
    // Shared and captured by value in the thread, so the flag lives as long as anyone may still
    // write to it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    transfer::Client c = client();
    c.stop_on({cancel, nullptr});
    std::thread canceller;
    std::uint64_t frames_seen = 0;
    auto started = std::chrono::steady_clock::now();
    auto frames = c.ebb_stream_with_batch(digests, 512, [&](std::uint64_t, std::string_view) -> Status {
        // The cancel is armed by the first frame, so it fires 200 ms later, while the client is
        // blocked on a silent connection and no handler call could notice the flag.
        if (frames_seen++ == 0)
            canceller = std::thread([cancel] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                cancel->store(true);
            });
        return {};
    });
    // Measured before the join, so the time covers the stream alone.
    auto waited = std::chrono::steady_clock::now() - started;
    // Joined ahead of the assertions: an early return that destroyed a joinable thread would end
    // the whole process through std::terminate.
    canceller.join();
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().kind(), ErrorKind::Interrupted) << frames.error().debug();
    EXPECT_TRUE(has_text(frames.error(), "本轮同步已暂停"));
    EXPECT_EQ(frames_seen, 1u);
    // Ended by the cancel, not by the server or a time-out.
    EXPECT_LT(waited, std::chrono::seconds(30));
}

constexpr std::string_view SOUND = "/api/vesk/v1/sound";

TEST_F(ChunkService, SoundAsksTenThousandAtATime) {
    auto present = seed({"held one", "held two"});
    std::vector<std::string> digests;
    std::vector<std::string> want_missing;
    // The two held digests sit at position 7 in the first batch and at 24999, the very last. A
    // lost tail or a shifted batch border would change the expected list.
    for (std::size_t i = 0; i < 25000; ++i) {
        if (i == 7) {
            digests.push_back(present[0]);
        } else if (i == 24999) {
            digests.push_back(present[1]);
        } else {
            digests.push_back(drift::digest(fmt::format("absent {}", i)));
            want_missing.push_back(digests.back());
        }
    }
    auto missing = client().sound(digests);
    ASSERT_TRUE(missing) << missing.error().debug();
    // The answers of the three requests are joined in the order asked, 24998 digests in all.
    EXPECT_EQ(*missing, want_missing);
    auto sent = requests("POST", SOUND);
    ASSERT_EQ(sent.size(), 3u);
    // Each body is {"digests":[...]} with 67 bytes a digest after the first.
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t count = i < 2 ? 10000 : 5000;
        // The frame around the list is 14 bytes, each digest takes 66 with its quotes, and n
        // digests need n - 1 commas: 14 + 66n + n - 1 = 13 + 67n. For 10000 that is 670013.
        EXPECT_EQ(sent[i]["decodedBytes"].get<std::size_t>(), 13 + 67 * count) << i;
    }
    ASSERT_TRUE(service().clear_log());
    EXPECT_TRUE(client().sound({})->empty());
    EXPECT_TRUE(requests("POST", SOUND).empty());
}

TEST_F(ChunkService, SoundRefusesMalformedReplies) {
    std::vector<std::string> digests{drift::digest("x")};
    struct Case {
        std::string body;
        Kind kind;
        const char* message;
    };
    // A reply that parses but has the wrong shape is a Protocol error, while text that is cut off
    // is a Json error. The last row leaves its message empty, so only the kind is checked there.
    const std::vector<Case> cases = {
        {"{}", Kind::Protocol, "sound 响应缺少 missing 数组"},
        {"{\"missing\":\"abc\"}", Kind::Protocol, "sound 响应缺少 missing 数组"},
        {"[]", Kind::Protocol, "sound 响应缺少 missing 数组"},
        {"{\"missing\":[\"a\",3]}", Kind::Protocol, "sound 的 missing 元素不是字符串"},
        {"{\"missing\":[", Kind::Json, ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(service().clear_faults());
        // The rule replaces the reply but keeps status 200, so the failure can come only from
        // reading the body.
        fault({{"method", "POST"}, {"path", SOUND}, {"action", "status"}, {"status", 200}, {"body", c.body},
               {"contentType", "application/json"}});
        auto r = client().sound(digests);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(is_variant(r.error(), c.kind)) << c.body << ": " << r.error().debug();
        EXPECT_TRUE(has_text(r.error(), c.message)) << r.error().message();
    }
}

TEST_F(ChunkService, PutDriftStoresTheChunkAndCountsItsBytes) {
    std::string chunk = "a single chunk body";
    RecorderScope recorder;
    ASSERT_TRUE(client().put_drift(drift::digest(chunk), chunk));
    // Asks the service through its control call, so the check does not rely on the client's own
    // view of the upload.
    auto held = service().control_get("chunk?digest=" + drift::digest(chunk));
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["held"], true);
    EXPECT_EQ(recorder.snapshot().uploaded, chunk.size());
    // The server refuses a body that does not have the named digest.
    auto wrong = client().put_drift(drift::digest("other"), chunk);
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(wrong.error().get<TransferError>());
    EXPECT_EQ(wrong.error().get<TransferError>()->code, 400);
}

constexpr std::string_view BATCH = "/api/vesk/v1/drifts/batch";

TEST_F(ChunkService, BatchUploadOfExactlySixMebibytes) {
    std::vector<std::string> chunks;
    std::vector<std::string> digests;
    for (char c : std::string("abcdef")) {
        // The count comes first, so this builds 1048572 copies of the letter. Six different
        // letters give six different digests.
        chunks.emplace_back(1048576 - 4, c);
        digests.push_back(drift::digest(chunks.back()));
    }
    const std::string framed = *transfer::drifts_batch_body(chunks);
    RecorderScope recorder;
    auto receipts = client().put_framed_drifts(framed, digests);
    ASSERT_TRUE(receipts) << receipts.error().debug();
    ASSERT_EQ(receipts->size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ((*receipts)[i].digest, drift::digest(chunks[i]));
        EXPECT_EQ((*receipts)[i].bytes, chunks[i].size());
    }
    auto sent = requests("PUT", BATCH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["bodyBytes"], 6291456);
    // Only chunk bytes count as uploaded.
    EXPECT_EQ(recorder.snapshot().uploaded, 6291456u - 24);

    // One byte more is refused before anything is sent.
    ASSERT_TRUE(service().clear_log());
    chunks[5].push_back('!');
    digests[5] = drift::digest(chunks[5]);
    // Cuts off the whole last frame, prefix included, since that frame is exactly 1048576 bytes.
    // The prefix has to be written anew because the chunk is now one byte longer; framing and
    // digests stay right and only the total size is wrong.
    std::string longer = framed.substr(0, framed.size() - 1048576);
    transfer::append_frame_prefix(longer, static_cast<std::uint32_t>(chunks[5].size()));
    longer += chunks[5];
    auto over = client().put_framed_drifts(longer, digests);
    ASSERT_FALSE(over);
    EXPECT_TRUE(is_variant(over.error(), Kind::Protocol));
    EXPECT_TRUE(has_text(over.error(), "drifts/batch 请求体 6291457 B 超过上限 6291456 B"));
    EXPECT_TRUE(requests("PUT", BATCH).empty());

    // An empty list is an empty body.
    auto none = client().put_framed_drifts("", {});
    ASSERT_TRUE(none) << none.error().debug();
    EXPECT_TRUE(none->empty());
    // An empty batch is still sent, unlike an empty `ebb_stream` or `sound` call, which makes no
    // request.
    ASSERT_EQ(requests("PUT", BATCH).size(), 1u);
    EXPECT_EQ(requests("PUT", BATCH)[0]["bodyBytes"], 0);
}

TEST_F(ChunkService, FramedBatchGoesAsItLiesAndABodyThatDoesNotSplitIntoItsChunksIsRefused) {
    // The empty chunk in the middle must keep its place: it needs a frame, a digest and a receipt
    // of 0 bytes.
    const std::vector<std::string> chunks{"first chunk", "", std::string(70000, 'z')};
    std::vector<std::string> digests;
    for (const auto& c : chunks) digests.push_back(drift::digest(c));
    const std::string framed = *transfer::drifts_batch_body(chunks);
    RecorderScope recorder;
    auto receipts = client().put_framed_drifts(framed, digests);
    ASSERT_TRUE(receipts) << receipts.error().debug();
    ASSERT_EQ(receipts->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*receipts)[i].digest, digests[i]);
        EXPECT_EQ((*receipts)[i].bytes, chunks[i].size());
    }
    auto sent = requests("PUT", BATCH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["bodyBytes"], framed.size());
    // Less the three prefixes of 4 bytes each.
    EXPECT_EQ(recorder.snapshot().uploaded, framed.size() - 12);

    struct Case {
        std::string body;
        std::size_t digests;
        const char* message;
    };
    // In turn: fewer digests than frames, a last payload one byte short, 3 trailing bytes that are
    // too few for a prefix, and a body over the limit. The zeros of the last would read as a long
    // run of empty frames, yet the size is what gets reported.
    const std::vector<Case> cases = {
        {framed, 2, "drifts/batch 请求体有 3 帧，给出 2 个摘要"},
        {framed.substr(0, framed.size() - 1), 3, "drifts/batch 请求体帧不完整"},
        {framed + std::string(3, '\0'), 3, "drifts/batch 请求体帧不完整"},
        {std::string(6291457, '\0'), 0, "drifts/batch 请求体 6291457 B 超过上限 6291456 B"},
    };
    ASSERT_TRUE(service().clear_log());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // `first` hands over only the leading digests and needs a count of at most 3, the number
        // available.
        auto r = client().put_framed_drifts(c.body, std::span(digests).first(c.digests));
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_variant(r.error(), Kind::Protocol)) << r.error().debug();
        EXPECT_TRUE(has_text(r.error(), c.message)) << r.error().message();
    }
    // The four bodies were refused on the client's side, before a request was made.
    EXPECT_TRUE(requests("PUT", BATCH).empty());
}

TEST_F(ChunkService, BatchReceiptsMustMatchWhatWasSent) {
    std::vector<std::string> chunks{"first chunk", "second chunk", ""};
    auto receipt = [](std::string_view digest, std::uint64_t bytes) {
        return nlohmann::json{{"digest", digest}, {"bytes", bytes}};
    };
    auto good = [&](std::size_t i) { return receipt(drift::digest(chunks[i]), chunks[i].size()); };
    // Hex digests may come back in capitals. The first row expects such a receipt to match, so the
    // comparison must ignore case.
    auto upper = drift::digest(chunks[1]);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    struct Case {
        nlohmann::json reply;
        const char* message;  // empty: accepted
    };
    // Receipts are matched by position, counted from 0, on both digest and length: a swapped pair
    // fails at frame 1, and the right digest with 1 byte instead of 0 fails at frame 2. A negative
    // or fractional `bytes` is treated like a missing one.
    const std::vector<Case> cases = {
        {{{"received", {good(0), receipt(upper, chunks[1].size()), good(2)}}}, ""},
        {{{"received", {good(0), good(1)}}}, "drifts/batch 返回 2 帧，期望 3 帧"},
        {{{"received", {good(0), good(1), good(2), good(2)}}}, "drifts/batch 返回 4 帧，期望 3 帧"},
        {{{"received", {good(0), good(2), good(1)}}}, "drifts/batch 回执与发送的第 1 帧不符"},
        {{{"received", {good(0), good(1), receipt(drift::digest(""), 1)}}}, "drifts/batch 回执与发送的第 2 帧不符"},
        {{{"received", {receipt(drift::digest("another"), chunks[0].size()), good(1), good(2)}}},
         "drifts/batch 回执与发送的第 0 帧不符"},
        {{{"received", "none"}}, "drifts/batch 响应缺少 received 数组"},
        {nlohmann::json::object(), "drifts/batch 响应缺少 received 数组"},
        {{{"received", {good(0), {{"bytes", 1}}, good(2)}}}, "received 元素缺少 digest"},
        {{{"received", {good(0), "x", good(2)}}}, "received 元素缺少 digest"},
        {{{"received", {good(0), {{"digest", drift::digest(chunks[1])}, {"bytes", -1}}, good(2)}}},
         "received 元素缺少 bytes"},
        {{{"received", {good(0), {{"digest", drift::digest(chunks[1])}, {"bytes", 1.5}}, good(2)}}},
         "received 元素缺少 bytes"},
    };
    const std::vector<std::string> digests{drift::digest(chunks[0]), drift::digest(chunks[1]), drift::digest(chunks[2])};
    const std::string framed = *transfer::drifts_batch_body(chunks);
    for (const auto& c : cases) {
        ASSERT_TRUE(service().clear_faults());
        // The reply is made up by the rule, so each row tests how the client judges a receipt and
        // not what the service would have answered.
        fault({{"method", "PUT"}, {"path", BATCH}, {"action", "status"}, {"status", 200}, {"body", c.reply}});
        auto r = client().put_framed_drifts(framed, digests);
        // Accepted rows leave the loop body here, because the checks below call `error()`, which
        // needs a failed result.
        if (std::string_view(c.message).empty()) {
            ASSERT_TRUE(r) << c.reply.dump() << ": " << r.error().debug();
            ASSERT_EQ(r->size(), 3u);
            EXPECT_EQ((*r)[1].digest, upper);  // returned as the server wrote it
            continue;
        }
        ASSERT_FALSE(r) << c.reply.dump();
        EXPECT_TRUE(is_variant(r.error(), Kind::Protocol)) << r.error().debug();
        EXPECT_TRUE(has_text(r.error(), c.message)) << c.reply.dump() << " -> " << r.error().message();
    }
}

}  // namespace
}  // namespace vesk
