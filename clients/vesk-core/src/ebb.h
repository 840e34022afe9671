// Chunk staging: the body of one file version assembled in a staged temporary file, chunk by
// chunk in manifest order.
//
// Each chunk comes from the cheapest place that has it: an earlier copy of the same chunk in the
// staged file itself, the same chunk inside a prior local version of the file, or the server's
// chunk stream. Only the chunks found nowhere locally are requested, each distinct digest once.
// Frames are written as they arrive and local copies go through a small fixed buffer, so no body
// is ever held in memory whole.
//
// Every failure of a staging call carries a `transfer::TransferError` (find it with
// `error.get<transfer::TransferError>()`): `Protocol` for a plan or order that cannot hold, `Io`
// for a frame the sink refuses, a local copy that fails and the stop flags (whose "interrupted"
// kind the carrying error keeps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "drift.h"
#include "error.h"
#include "io.h"
#include "settle.h"

namespace vesk::transfer {
class Client;
}
namespace vesk {
struct RoundStop;
}

namespace vesk::ebb {

// Digests per request of a file staged on its own.
inline constexpr std::size_t STAGE_BATCH = 16;
// Size of the buffer through which local chunk copies go.
inline constexpr std::size_t COPY_BUFFER = 65536;

inline constexpr std::string_view OFFSET_OVERFLOW = "内容块总大小溢出";
inline constexpr std::string_view FRAME_ORDER_WRONG = "内容块返回顺序错误";
inline constexpr std::string_view LOCAL_READER_MISSING = "缺少本地内容块读取器";
inline constexpr std::string_view LOCAL_READ_SHORT = "本地内容块读取不完整";
inline constexpr std::string_view FRAMES_INCOMPLETE = "下载内容块数量不完整";
inline constexpr std::string_view ENCRYPTED_CHUNK = "加密内容块需要密钥";

// The length of a chunk in the plain body: `plain_bytes` when present, else `bytes`.
inline std::uint64_t plain_length(const drift::DriftRef& chunk) { return chunk.plain_bytes.value_or(chunk.bytes); }

// The chunks' digests in manifest order, repeats kept; the views borrow from `drifts`.
std::vector<std::string_view> ordered_digests(std::span<const drift::DriftRef> drifts);

// Digest (exact text) -> offset of its first occurrence in the body.
using Offsets = std::unordered_map<std::string, std::uint64_t>;

// The offsets of a chunk list; `Protocol` "内容块总大小溢出" when the plain lengths pass 2^64 - 1.
Result<Offsets> offsets(std::span<const drift::DriftRef> drifts);

// What one staging call received and reused.
struct StageResult {
    // Chunks that came from the server, and the sum of their lengths.
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    // Plain bytes copied from the prior local version (copies within the staged file not counted).
    std::uint64_t reused = 0;

    bool operator==(const StageResult&) const = default;
};

// A prior local version of the file being staged: an open read handle and the chunk list its weave
// gives it. Both borrowed for the staging call.
struct PriorVersion {
    io::FdReader* file = nullptr;
    std::span<const drift::DriftRef> drifts;
};

// The writer side of the chunk stream: writes frames into `writer` in manifest order.
template <class W>
struct EbbFrameSink {
    W& writer;
    std::span<const drift::DriftRef> drifts;
    // Index of the next chunk of the weave to be written.
    std::uint64_t next = 0;
    // Bytes written through the sink and by local copies so far.
    std::uint64_t written = 0;

    // Writes the frame of chunk `index`. Its own checks fail with "invalid data" errors: the frame
    // must be chunk `next`, within the weave, exactly the chunk's `bytes` long, and of a chunk
    // without encryption or compression fields. A write failure is returned as the system gave it.
    Status push_frame(std::uint64_t index, std::string_view bytes) {
        if (index != next)
            return fail(ErrorKind::InvalidData,
                        fmt::format("ebb 帧顺序错乱：期望第 {} 帧，实得第 {} 帧", next, index));
        if (index >= drifts.size())
            return fail(ErrorKind::InvalidData, fmt::format("ebb 返回帧数超出 weave 声明：{}", index));
        const drift::DriftRef& chunk = drifts[index];
        if (bytes.size() != chunk.bytes)
            return fail(ErrorKind::InvalidData, fmt::format("drift 长度不符（第 {} 帧）：期望 {} 实得 {}", index,
                                                            chunk.bytes, bytes.size()));
        if (chunk.plain_bytes || chunk.nonce || chunk.e2ee || chunk.compressed)
            return fail(ErrorKind::InvalidData, std::string(ENCRYPTED_CHUNK));
        VESK_TRY(writer.write_all(bytes));
        written += bytes.size();
        next = index + 1;
        return {};
    }
};

// Stages a body with no prior version. `root` supplies the stop flags, checked before every local
// copy and every frame; without one (the facade's download) nothing is checked.
Result<StageResult> download_to_stage(const transfer::Client& client, settle::AtomicStreamWriter& writer,
                                      std::span<const drift::DriftRef> drifts, std::size_t batch,
                                      const RoundStop* root);

// Stages a body, copying every chunk that the prior version holds from its file.
Result<StageResult> download_with_prior(const transfer::Client& client, settle::AtomicStreamWriter& writer,
                                        std::span<const drift::DriftRef> drifts, std::size_t batch,
                                        const std::optional<PriorVersion>& prior, const RoundStop* root);

}  // namespace vesk::ebb
