// Codecs of the chunk, weave and web-drive calls of `transfer::Client`, kept apart from the HTTP
// plumbing so that each can be exercised on its own: the content frame format (decoded as the
// reply arrives), the upload batch body, the weave store batch body, the WebDAV multistatus
// reading and the change-hint reply check. `hex64_filter` is also for callers outside the client
// (folder repair, tools).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "io.h"
#include "transfer.h"

namespace vesk::transfer {

// ---- content frames ----

// Longest chunk a download frame may announce (the longest chunk the chunker makes).
inline constexpr std::uint32_t EBB_FRAME_LIMIT = 1048576;
// Longest framed body of one chunk upload batch, prefixes included.
inline constexpr std::size_t DRIFTS_BATCH_LIMIT = 6291456;
// Largest request size `Client::ebb_stream_with_batch` accepts.
// Digests a request of the slots form of the download stream.
inline constexpr std::size_t EBB_SLOTS_BATCH = 512;
inline constexpr std::size_t EBB_BATCH_MAX = 10000;
// Digests asked per "sound" request.
inline constexpr std::size_t SOUND_BATCH = 10000;

// Decodes a frame stream as it arrives, in the pieces the HTTP agent hands over from libcurl's
// write callback (through the reply's body reader). It holds at most the frame being assembled; a
// frame that arrives whole inside one piece is handed on without a copy. A length over
// `EBB_FRAME_LIMIT` fails as soon as its 4 prefix bytes are in, before any of its body is taken; a
// byte after the `expected`-th frame fails the stream.
class FrameDecoder {
public:
    using Handler = std::function<Status(std::string_view frame)>;

    explicit FrameDecoder(std::uint64_t expected) : expected_(expected) {}

    // Takes the next piece of the body. Every frame completed by it goes to `on_frame` before
    // `feed` returns; the first failure (frame format or the handler's) is returned and the decoder
    // must not be fed again.
    Status feed(std::string_view piece, const Handler& on_frame);

    // Frames completed so far.
    std::uint64_t frames() const { return frames_; }
    bool complete() const { return frames_ == expected_; }

private:
    std::uint64_t expected_;
    std::uint64_t frames_ = 0;
    unsigned char header_[4] = {};
    std::size_t header_len_ = 0;
    bool in_frame_ = false;
    std::uint32_t frame_len_ = 0;
    std::string frame_;
};

// The frame handler of a byte-range read (16 digests a request): frames must come in order and
// within the number asked for; their bytes are appended to `output`.
struct FrameCollector {
    std::uint64_t expected = 0;
    std::uint64_t delivered = 0;
    std::string output;

    // Fails with `Protocol` "ebb 帧顺序错乱" when `index` is not the number delivered so far and
    // with "ebb 帧下标越界" when it is not below the number expected.
    Status push(std::uint64_t index, std::string_view frame);
};

// The big-endian 4-byte prefix of a frame of `len` bytes.
void append_frame_prefix(std::string& out, std::uint32_t len);

// The framed body of a chunk upload batch: each chunk's length as 4 big-endian bytes, then its
// bytes. Fails with "drifts/batch 请求体 {} B 超过上限 {} B" when the body would pass
// `DRIFTS_BATCH_LIMIT`; nothing is built then.
Result<std::string> drifts_batch_body(std::span<const std::string> chunks);
// ---- weave store batches ----

inline constexpr std::size_t WEAVE_BATCH_COUNT = 400;
inline constexpr std::size_t WEAVE_BATCH_BYTES = 524288;
inline constexpr std::size_t WEAVE_FETCH_BATCH = 400;
inline constexpr std::string_view WEAVE_BATCH_OPEN = "{\"weaves\":[";
inline constexpr std::string_view WEAVE_BATCH_CLOSE = "]}";

// Splits compact weave texts into closed batch bodies: at most `WEAVE_BATCH_COUNT` weaves and at
// most `WEAVE_BATCH_BYTES` bytes a body, except a body holding one weave that alone is longer.
// Each result is (body, number of weaves in it); no weaves give no bodies.
class WeaveBatcher {
public:
    // Adds one weave's compact text; when it does not fit, the body so far is closed first and
    // returned.
    std::optional<std::pair<std::string, std::size_t>> add(std::string_view weave);
    // Closes the open body; none when it holds no weave.
    std::optional<std::pair<std::string, std::size_t>> finish();

private:
    std::string body_{WEAVE_BATCH_OPEN};
    std::size_t count_ = 0;
};

// ---- web drive ----

// The text when it is exactly 64 characters of 0-9, a-f or A-F; none otherwise.
std::optional<std::string> hex64_filter(std::optional<std::string_view> text);

// Longest multistatus body read when deciding an item's type.
inline constexpr std::size_t MULTISTATUS_LIMIT = 65536;

// Reads a Depth-0 multistatus reply and tells whether its one response describes a collection.
// None when the text is not well-formed XML, carries a document type declaration (refused as soon
// as it starts, before any declaration in it is read), or does not decide the type.
std::optional<bool> multistatus_is_collection(std::string_view xml);

// Longest change-hint reply.
inline constexpr std::size_t REMOTE_HINT_LIMIT = 1024;

// Checks a change-hint reply body against the cursor that was sent (empty for the immediate form).
Result<Client::RemoteHint> check_remote_hint(std::string_view body, std::string_view sent_cursor);

}  // namespace vesk::transfer
