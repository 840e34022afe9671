// Chunk staging: plan, local copies and the frame stream of one staged body.
#include "ebb.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "round_stop.h"
#include "transfer.h"

namespace vesk::ebb {

namespace {

// Where the bytes of one planned chunk come from. A Server entry waits for a frame; the other two
// are copied through a file descriptor.
enum class Source : std::uint8_t { Server, Staged, Prior };

// `offset` is a position in the plain body of the source file, either staged or prior. For a
// Server entry it stays 0 and is not read.
struct PlanEntry {
    Source source = Source::Server;
    std::uint64_t offset = 0;
};

Error protocol(std::string_view text) { return transfer::TransferError::protocol(std::string(text)); }

// Gives an error the transfer payload callers look for. One that already carries it passes through
// unchanged, so a `Protocol` failure is not rewrapped as `Io`. Only the error itself is tested,
// not its causes.
Error as_io(Error error) {
    if (error.is<transfer::TransferError>()) return error;
    return transfer::TransferError::io(std::move(error));
}

// The stop flags of the bound folder, as its own check without disk access does; without a
// folder nothing is checked.
Status check_stop(const RoundStop* root) {
    if (!root) return {};
    auto stopped = root->check_cancelled();
    if (!stopped) return fail(as_io(std::move(stopped).error()));
    return {};
}

// Compares `n` with the room left, so the sum never wraps. With `total` 3 below the maximum,
// adding 3 succeeds and adding 4 returns true, leaving `total` as it was.
bool add_overflows(std::uint64_t& total, std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() - total) return true;
    total += n;
    return false;
}

// Copies `length` bytes at `offset` of `fd` into the writer. An early end of the source is
// `Protocol` "本地内容块读取不完整"; read and write failures are `Io`.
Status copy_range(int fd, std::uint64_t offset, std::uint64_t length, settle::AtomicStreamWriter& writer,
                  std::vector<char>& buffer) {
    // `pread` may return less than asked, so the loop runs until `length` is used up. With full
    // reads and a 65,536-byte buffer, 150,000 bytes go as 65,536, 65,536 and 18,928. The buffer
    // must not be empty: a read of 0 bytes would look like the end of the file.
    while (length > 0) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return fail(as_io(Error::from_errno(EOVERFLOW, "本地内容块偏移")));
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            // Nothing was read, so the same range is tried again with `offset` and `length`
            // unchanged.
            if (errno == EINTR) continue;
            return fail(as_io(Error::last_os_error("读取本地内容块")));
        }
        if (n == 0) return fail(protocol(LOCAL_READ_SHORT));
        if (auto st = writer.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !st)
            return fail(as_io(std::move(st).error()));
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

std::vector<std::string_view> ordered_digests(std::span<const drift::DriftRef> drifts) {
    std::vector<std::string_view> out;
    out.reserve(drifts.size());
    for (const auto& d : drifts) out.emplace_back(d.digest);
    return out;
}

Result<Offsets> offsets(std::span<const drift::DriftRef> drifts) {
    Offsets map;
    std::uint64_t running = 0;
    for (const auto& d : drifts) {
        // `try_emplace` keeps the first offset of a repeated digest, while `running` still
        // advances past the repeat. Chunks A, B, A of 10, 20 and 10 bytes give A = 0 and B = 10.
        map.try_emplace(d.digest, running);
        if (add_overflows(running, plain_length(d))) return fail(protocol(OFFSET_OVERFLOW));
    }
    return map;
}

Result<StageResult> download_to_stage(const transfer::Client& client, settle::AtomicStreamWriter& writer,
                                      std::span<const drift::DriftRef> drifts, std::size_t batch,
                                      const RoundStop* root) {
    return download_with_prior(client, writer, drifts, batch, std::nullopt, root);
}

// Builds the whole plan first, then fills the body strictly in chunk order, alternating runs of
// local copies with server frames. On failure, bytes already written are not taken back here.
Result<StageResult> download_with_prior(const transfer::Client& client, settle::AtomicStreamWriter& writer,
                                        std::span<const drift::DriftRef> drifts, std::size_t batch,
                                        const std::optional<PriorVersion>& prior, const RoundStop* root) {
    Offsets prior_offsets;
    if (prior) {
        VESK_ASSIGN(prior_offsets, offsets(prior->drifts));
    }

    // The plan: a repeat within this weave is copied from the staged file, a chunk the prior
    // version holds from the prior file, everything else is requested once.
    std::vector<PlanEntry> plan;
    plan.reserve(drifts.size());
    std::vector<std::string> requests;
    // The keys are views into the digests of `drifts`, which outlive this map.
    std::unordered_map<std::string_view, std::uint64_t> seen;
    bool any_staged = false;
    std::uint64_t running = 0;
    for (const auto& chunk : drifts) {
        PlanEntry entry;
        // Repeats are tested before the prior version, so a chunk found in both is copied from the
        // staged file. For A, B, A of 10, 20 and 10 bytes, with B at offset 5 of the prior body,
        // the plan is Server, Prior at 5, Staged at 0, and only A is requested.
        if (auto it = seen.find(chunk.digest); it != seen.end()) {
            entry = {Source::Staged, it->second};
            any_staged = true;
        } else {
            seen.emplace(chunk.digest, running);
            if (auto p = prior_offsets.find(chunk.digest); p != prior_offsets.end()) {
                entry = {Source::Prior, p->second};
            } else {
                entry = {Source::Server, 0};
                requests.push_back(chunk.digest);
            }
        }
        plan.push_back(entry);
        // The total is checked while planning, before anything is requested or written.
        if (add_overflows(running, plain_length(chunk))) return fail(protocol(OFFSET_OVERFLOW));
    }

    std::optional<io::FdReader> staged;
    if (any_staged) {
        auto reader = writer.staged_reader();
        if (!reader) return fail(as_io(std::move(reader).error()));
        staged.emplace(std::move(*reader));
    }

    EbbFrameSink<settle::AtomicStreamWriter> sink{writer, drifts};
    StageResult result;
    std::vector<char> buffer(COPY_BUFFER);

    auto copy_one = [&](std::size_t i) -> Status {
        const PlanEntry& entry = plan[i];
        // Stays -1 when the entry has no open file behind it, such as a prior version with a null
        // `file`; the copy then fails before reading.
        int fd = -1;
        if (entry.source == Source::Staged && staged) fd = staged->fd();
        if (entry.source == Source::Prior && prior && prior->file) fd = prior->file->fd();
        if (fd < 0) return fail(protocol(LOCAL_READER_MISSING));
        std::uint64_t length = plain_length(drifts[i]);
        VESK_TRY(copy_range(fd, entry.offset, length, writer, buffer));
        // Local copies bypass `push_frame`, so they must advance `written` and `next` themselves,
        // and only after the whole chunk is copied.
        sink.written += length;
        if (entry.source == Source::Prior) result.reused += length;
        sink.next = i + 1;
        return {};
    };
    // Copies the run of local chunks at `next`, checking the stop flags before each.
    auto copy_local_run = [&]() -> Status {
        while (sink.next < plan.size() && plan[sink.next].source != Source::Server) {
            VESK_TRY(check_stop(root));
            VESK_TRY(copy_one(static_cast<std::size_t>(sink.next)));
        }
        return {};
    };

    VESK_TRY(check_stop(root));
    // Local chunks at the front must be written before the first frame, because the handler
    // accepts a frame only when the chunk at `next` is a Server one.
    VESK_TRY(copy_local_run());

    auto handler = [&](std::uint64_t position, std::string_view frame) -> Status {
        VESK_TRY(check_stop(root));
        // `position` counts frames, not chunks. In a plan of Prior, Server, Staged, Server, frames
        // 0 and 1 belong to chunks 1 and 3.
        if (position != result.frames || sink.next >= plan.size() || plan[sink.next].source != Source::Server)
            return fail(protocol(FRAME_ORDER_WRONG));
        if (auto st = sink.push_frame(sink.next, frame); !st) return fail(as_io(std::move(st).error()));
        result.frames += 1;
        result.bytes += frame.size();
        // Brings `next` to the following Server chunk, or to the end of the plan, before another
        // frame is handled.
        return copy_local_run();
    };
    VESK_TRY(client.ebb_stream_with_batch(requests, batch, handler));

    // A stream that ends early leaves `next` at the first Server chunk that got no frame.
    if (sink.next != plan.size())
        return fail(as_io(Error(ErrorKind::UnexpectedEof,
                                fmt::format("ebb 帧数不足：收到 {} / 需要 {}", sink.next, plan.size()))));
    if (result.frames != requests.size()) return fail(protocol(FRAMES_INCOMPLETE));
    return result;
}

}  // namespace vesk::ebb
