// Chunk transfer: the framed download streams ("ebb"), the presence query ("sound") and the
// single and batched chunk uploads ("drifts/{}", "drifts/batch").
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "activity.h"
#include "drift.h"
#include "round_stop.h"
#include "transfer.h"
#include "transfer/codecs.h"

namespace vesk::transfer {

namespace {

// Read size of a download stream; the stream holds this buffer and the frame being assembled.
constexpr std::size_t EBB_READ_BUFFER = 65536;

// {"digests":[...]}, as the JSON writer writes it, without building a tree of the digests.
std::string digests_body(std::span<const std::string> digests) {
    std::string body = R"({"digests":[)";
    // Room for 67 bytes per digest: two quotes, a comma and 64 characters of text, plus 2 for the
    // closing brackets. It only spares regrowth; longer digests still fit, since the string grows
    // as needed.
    body.reserve(body.size() + digests.size() * 67 + 2);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        if (i) body.push_back(',');
        json::append_string(body, digests[i]);
    }
    body += "]}";
    return body;
}

// A broken connection or an early end while a body is read: the cases a batch may re-request.
bool broken_read(const Error& error) { return is_broken_connection(error); }

// Every failure of a client call carries a transfer error; a handler's own error becomes `Io`.
Error as_transfer(Error error) {
    // An error that is already a transfer error passes through unchanged, so it keeps its own kind
    // instead of being buried inside `Io`.
    if (error.is<TransferError>()) return error;
    return TransferError::io(std::move(error));
}

// Equal texts, ignoring the case of ASCII letters.
bool same_digest(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return x == y || lower(x) == lower(y); });
}

}  // namespace

// Fetches the digests batch by batch and hands each complete frame to `on_frame`, returning how
// many were delivered. Frames are matched to digests by order alone: the index runs on across
// batches, so frame i stands for digests[i]. With 5 digests and a batch of 2, the requests cover
// 0-1, 2-3 and 4. `batch` must not be 0, or `start` would never advance; both callers see to that.
Result<std::uint64_t> Client::ebb_batches(std::span<const std::string> digests, std::size_t batch,
                                          const FrameHandler& on_frame) const {
    std::vector<char> buffer(EBB_READ_BUFFER);
    std::uint64_t index = 0;
    for (std::size_t start = 0; start < digests.size(); start += batch) {
        std::size_t end = std::min(digests.size(), start + batch);
        // One re-request per batch, shared by the two places that can use it: a stale connection
        // when sending and a broken read of the reply. Once either has spent it, the next failure
        // ends the call.
        bool allowance = true;
        std::size_t received = 0;  // complete frames of this batch, across re-requests
        while (received < end - start) {
            // After a break only the undelivered tail is asked for. If 4 of 10 frames had arrived,
            // the second request names the last 6 digests, and no frame reaches the handler twice.
            auto rest = digests.subspan(start + received, end - start - received);
            std::string body = digests_body(rest);
            // Builds a fresh request on each call, because `send` takes the request by move;
            // `body` stays here for the second attempt.
            auto ask = [&] {
                Request req = decorate(Request("POST", endpoint("ebb")), "application/json");
                req.body(body);
                return send(std::move(req));
            };
            Outcome outcome = ask();
            if (!outcome && allowance && stale_connection(outcome.error())) {
                allowance = false;
                activity::read_retry();
                outcome = ask();
            }
            VESK_ASSIGN(Response response, finish(std::move(outcome)));

            activity::Body counted(response.body(), activity::Direction::Download, true, std::nullopt);
            // A new decoder for each reply, expecting just the frames asked for in it. The part of
            // a frame left over from a broken reply goes with the old decoder and is fetched again
            // whole.
            FrameDecoder decoder(rest.size());
            // The index moves on only after the handler has accepted the frame. A handler's error
            // leaves through `feed` and ends the call, without a re-request.
            auto deliver = [&](std::string_view frame) -> Status {
                if (auto st = on_frame(index, frame); !st) return std::unexpected(as_transfer(std::move(st).error()));
                ++index;
                return {};
            };
            bool again = false;
            for (;;) {
                auto n = counted.read(buffer);
                // An end of body before the last frame is turned into a read error, so that it
                // takes the same path as a broken connection below.
                if (n && *n == 0 && !decoder.complete())
                    n = std::unexpected(io_failure(ErrorKind::UnexpectedEof, "ebb 响应在最后一帧前结束"));
                if (!n) {
                    // A reply body reports no interrupted system call; "interrupted" here is a
                    // stop of the round and ends the stream.
                    if (!decoder.complete() && allowance && broken_read(n.error())) {
                        // Ask again for what came after the last complete frame.
                        allowance = false;
                        activity::read_retry();
                        again = true;
                        break;
                    }
                    return std::unexpected(TransferError::io(std::move(n).error()));
                }
                // Reading goes on to the end of the body even after the last frame, so bytes that
                // follow it still reach the decoder.
                if (*n == 0) break;
                VESK_TRY(decoder.feed(std::string_view(buffer.data(), *n), deliver));
            }
            // Done before looking at `again`, so the frames of a broken reply count too. This
            // keeps `index` equal to `start + received` when the next request is made.
            received += decoder.frames();
            if (!again) break;
        }
    }
    return index;
}

// Stores frame i in `slots.frames[i]`. `bytes` is added to, not reset, and on failure the slots
// and the count keep what came before the failing frame.
Result<std::uint64_t> Client::ebb_stream(std::span<const std::string> digests, const RoundStop& root,
                                         EbbSlots& slots, std::uint64_t& bytes) const {
    if (digests.empty()) return 0;
    // Only ever grows: after a shorter list, entries beyond `digests.size()` still hold whatever
    // an earlier use left there.
    if (slots.frames.size() < digests.size()) slots.frames.resize(digests.size());
    return ebb_batches(digests, EBB_SLOTS_BATCH, [&](std::uint64_t index, std::string_view frame) -> Status {
        // Checked for each frame, so a cancelled round stops in the middle of a batch.
        VESK_TRY(root.check_cancelled());
        // `limits` may be shorter than the list; frames past its end are not limited. With a limit
        // of 100, a frame of 100 bytes passes and one of 101 is refused. `overlong` records index
        // and size as values, since the error carries only text.
        if (index < slots.limits.size() && frame.size() > slots.limits[index]) {
            slots.overlong = EbbSlots::Overlong{static_cast<std::size_t>(index), frame.size()};
            return std::unexpected(TransferError::protocol(
                fmt::format("ebb 帧 {} 字节超过内容块声明的 {} 字节", frame.size(), slots.limits[index])));
        }
        slots.frames[index].emplace(frame);
        bytes += frame.size();
        return {};
    });
}

Result<std::uint64_t> Client::ebb_stream_with_batch(std::span<const std::string> digests, std::size_t batch,
                                                    const FrameHandler& handler) const {
    if (digests.empty()) return 0;
    // A batch of 0 becomes 1, without which the loop in `ebb_batches` would never advance;
    // anything above `EBB_BATCH_MAX` is cut to it.
    return ebb_batches(digests, std::clamp<std::size_t>(batch, 1, EBB_BATCH_MAX), handler);
}

// Collects the missing digests of all batches, in batch order and, within a batch, as the server
// lists them. The first failing batch fails the call and drops what was collected. An empty list
// sends nothing.
Result<std::vector<std::string>> Client::sound(std::span<const std::string> digests) const {
    std::vector<std::string> missing;
    for (std::size_t start = 0; start < digests.size(); start += SOUND_BATCH) {
        auto batch = digests.subspan(start, std::min(SOUND_BATCH, digests.size() - start));
        Request req = decorate(Request("POST", endpoint("sound")), "application/json");
        req.body(digests_body(batch));
        VESK_ASSIGN(Response response, finish(send(std::move(req))));
        VESK_ASSIGN(ListReply read, read_list_reply(response, "missing", false));
        // `items` is set when the plain scanner took the whole reply; `value` is filled only
        // otherwise, for example when a string holds an escape or the object has another member.
        if (read.items) {
            for (auto& d : *read.items) missing.push_back(std::move(d.text));
            continue;
        }
        const json::Value& reply = read.value;
        // A reply that is not an object gets `end()` here, and the test below checks the type
        // first, so `list` is never dereferenced for it.
        auto list = reply.is_object() ? reply.find("missing") : reply.end();
        if (!reply.is_object() || list == reply.end() || !list->is_array())
            return std::unexpected(TransferError::protocol("sound 响应缺少 missing 数组"));
        for (const auto& d : *list) {
            if (!d.is_string()) return std::unexpected(TransferError::protocol("sound 的 missing 元素不是字符串"));
            missing.push_back(d.get<std::string>());
        }
    }
    return missing;
}

Status Client::put_drift(std::string_view digest, std::string_view bytes) const {
    // `source` and `counted` must outlive `send`, which streams the body from them.
    io::SliceReader source(bytes);
    activity::Body counted(source, activity::Direction::Upload, false, bytes.size());
    Request req = decorate(Request("PUT", endpoint(fmt::format("drifts/{}", digest))), "application/octet-stream");
    req.set("Content-Length", std::to_string(bytes.size()));
    req.stream(counted, bytes.size());
    VESK_ASSIGN(Response response, finish(send(std::move(req))));
    // The text is not used, but it is read to its end: a reply that breaks off or exceeds the
    // limit fails the upload.
    VESK_TRY(read_text(response));
    return {};
}

namespace {

// The receipts of a batch of `count` chunks, as the reply lists them.
Result<std::vector<Client::DriftReceipt>> read_receipts(Response& response, std::size_t count) {
    VESK_ASSIGN(ListReply read, read_list_reply(response, "received", true));
    std::vector<Client::DriftReceipt> receipts;
    if (read.items) {
        receipts.reserve(read.items->size());
        // The scanner accepts sizes from 1 only, so a receipt of 0 bytes arrives through the JSON
        // branch instead.
        for (auto& item : *read.items) receipts.push_back({std::move(item.text), item.bytes});
    } else {
        const json::Value& reply = read.value;
        auto list = reply.is_object() ? reply.find("received") : reply.end();
        if (!reply.is_object() || list == reply.end() || !list->is_array())
            return std::unexpected(TransferError::protocol("drifts/batch 响应缺少 received 数组"));
        receipts.reserve(list->size());
        for (const auto& item : *list) {
            auto digest = item.is_object() ? item.find("digest") : item.end();
            if (!item.is_object() || digest == item.end() || !digest->is_string())
                return std::unexpected(TransferError::protocol("received 元素缺少 digest"));
            auto size = item.find("bytes");
            // Two layers: the optional is empty when `bytes` is absent, and the result inside it
            // holds an error when the value does not convert. Both end in the same message, and
            // `**value` below unwraps both.
            auto value = size == item.end() ? std::nullopt : std::optional(json::to_u64(*size, "bytes"));
            if (!value || !*value) return std::unexpected(TransferError::protocol("received 元素缺少 bytes"));
            receipts.push_back({digest->get<std::string>(), **value});
        }
    }
    // Checked for both branches; the caller relies on it to index the receipts by frame number.
    if (receipts.size() != count)
        return std::unexpected(TransferError::protocol(
            fmt::format("drifts/batch 返回 {} 帧，期望 {} 帧", receipts.size(), count)));
    return receipts;
}

// A receipt must name what was sent; a server that stored something else has not taken the
// chunk, and the upload must not count as done.
Status check_receipt(const Client::DriftReceipt& receipt, std::size_t i, std::size_t length, bool named) {
    if (receipt.bytes != length || !named)
        return std::unexpected(TransferError::protocol(fmt::format("drifts/batch 回执与发送的第 {} 帧不符", i)));
    return {};
}

}  // namespace

// `framed` is a run of frames, each a 4-byte big-endian length followed by that many bytes, with
// digests[i] naming frame i. The framing is checked in full before anything is sent.
Result<std::vector<Client::DriftReceipt>> Client::put_framed_drifts(std::string_view framed,
                                                                    std::span<const std::string> digests) const {
    if (framed.size() > DRIFTS_BATCH_LIMIT)
        return std::unexpected(TransferError::protocol(
            fmt::format("drifts/batch 请求体 {} B 超过上限 {} B", framed.size(), DRIFTS_BATCH_LIMIT)));
    // The chunks' lengths, from their frames.
    std::vector<std::size_t> lengths;
    lengths.reserve(digests.size());
    for (std::size_t at = 0; at < framed.size();) {
        // `at` never passes the end, so these subtractions cannot wrap; comparing what is left
        // with `len` also avoids a sum that could overflow.
        if (framed.size() - at < 4) return std::unexpected(TransferError::protocol("drifts/batch 请求体帧不完整"));
        std::size_t len = 0;
        // Most significant byte first: 00 00 01 02 gives 258.
        for (int k = 0; k < 4; ++k) len = (len << 8) | static_cast<unsigned char>(framed[at + k]);
        if (framed.size() - at - 4 < len) return std::unexpected(TransferError::protocol("drifts/batch 请求体帧不完整"));
        lengths.push_back(len);
        at += 4 + len;
    }
    if (lengths.size() != digests.size())
        return std::unexpected(TransferError::protocol(
            fmt::format("drifts/batch 请求体有 {} 帧，给出 {} 个摘要", lengths.size(), digests.size())));
    io::SliceReader source(framed);
    activity::Body counted(source, activity::Direction::Upload, true, framed.size());
    Request req = decorate(Request("PUT", endpoint("drifts/batch")), "application/octet-stream");
    req.set("Content-Length", std::to_string(framed.size()));
    req.stream(counted, framed.size());
    VESK_ASSIGN(Response response, finish(send(std::move(req))));
    VESK_ASSIGN(auto receipts, read_receipts(response, lengths.size()));
    // Receipts are matched by position, so the right ones in another order are refused. One
    // mismatch fails the whole batch.
    for (std::size_t i = 0; i < lengths.size(); ++i)
        VESK_TRY(check_receipt(receipts[i], i, lengths[i], same_digest(receipts[i].digest, digests[i])));
    return receipts;
}

}  // namespace vesk::transfer
