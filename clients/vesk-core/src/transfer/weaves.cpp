// Weave transfer: single and batched fetches, single stores and gzip-compressed batch stores.
#include <fmt/format.h>

#include "transfer.h"
#include "transfer/codecs.h"
#include "weave.h"

namespace vesk::transfer {

namespace {

// The same error answers an id refused before it is sent and an id refused in a reply, so a caller
// cannot tell the two apart by message.
Error invalid_weave_id() { return TransferError::protocol("正文清单版本无效"); }

}  // namespace

// A refused id costs no request, since the check comes first. The reply is handed back as plain
// JSON and is not read into a Weave here, so its members are still unchecked.
Result<json::Value> Client::get_weave(std::string_view id) const {
    // The id goes into the address as it is, so it must be a weave digest and nothing else.
    if (!hex64_filter(id)) return std::unexpected(invalid_weave_id());
    VESK_ASSIGN(Response response, finish(send(request("GET", endpoint(fmt::format("weaves/{}", id))))));
    return read_json(response);
}

// Sends the ids in runs of WEAVE_FETCH_BATCH, one request after the other, and joins the replies
// in that order. The first failing run ends the call with its error and drops the weaves gathered
// so far. No ids means no request and an empty result.
Result<std::vector<json::Value>> Client::get_weaves(std::span<const std::string> ids) const {
    std::vector<json::Value> out;
    for (std::size_t start = 0; start < ids.size(); start += WEAVE_FETCH_BATCH) {
        // With a batch size of B and 2B + 1 ids the runs are [0, B), [B, 2B) and [2B, 2B + 1); the
        // minimum keeps the last one inside the span.
        std::size_t end = std::min(ids.size(), start + WEAVE_FETCH_BATCH);
        json::Value batch = json::Value::array();
        for (std::size_t i = start; i < end; ++i) batch.push_back(ids[i]);
        json::Value body = json::Value::object();
        body["ids"] = std::move(batch);
        Request req = decorate(Request("POST", endpoint("weaves/get")), "application/json");
        req.body(json::dump(body));
        VESK_ASSIGN(Response response, finish(send(std::move(req))));
        VESK_ASSIGN(json::Value reply, read_json(response));
        // A reply that is no object gets end() here and is turned down by the first test below, so
        // the loop further down runs only over a real array.
        auto weaves = reply.is_object() ? reply.find("weaves") : reply.end();
        if (!reply.is_object() || weaves == reply.end() || !weaves->is_array())
            return std::unexpected(TransferError::protocol("weaves/get 响应缺少 weaves"));
        for (auto& w : *weaves) out.push_back(std::move(w));
    }
    return out;
}

Result<std::string> Client::post_weave(const weave::Weave& weave) const {
    Request req = decorate(Request("POST", endpoint("weaves")), "application/json");
    req.body(weave.to_text());
    VESK_ASSIGN(Response response, finish(send(std::move(req))));
    VESK_ASSIGN(json::Value reply, read_json(response));
    auto id = reply.is_object() ? reply.find("id") : reply.end();
    if (!reply.is_object() || id == reply.end() || !id->is_string())
        return std::unexpected(TransferError::protocol("weaves 响应缺少 id"));
    // The id names the weave in listings and addresses: a weave digest and nothing else.
    if (!hex64_filter(id->get_ref<const std::string&>())) return std::unexpected(invalid_weave_id());
    return id->get<std::string>();
}

Result<std::vector<std::string>> Client::post_weaves_batch(std::span<const json::Value> weaves) const {
    std::vector<std::string> texts;
    texts.reserve(weaves.size());
    for (const auto& w : weaves) texts.push_back(json::dump(w));
    return post_weave_texts(texts);
}

// Posts a batch as soon as the batcher closes it, before adding the next text, and lets
// send_weave_records append its ids to the one list. When a later batch fails, the ids collected
// are dropped although the earlier batches have already been accepted.
Result<std::vector<std::string>> Client::post_weave_texts(std::span<const std::string> texts) const {
    std::vector<std::string> ids;
    ids.reserve(texts.size());
    WeaveBatcher batcher;
    for (const auto& text : texts) {
        if (auto closed = batcher.add(text)) VESK_TRY(send_weave_records(closed->first, closed->second, ids));
    }
    // Texts still held when the loop ends go out here; without this the last, partly filled batch
    // would not be sent.
    if (auto closed = batcher.finish()) VESK_TRY(send_weave_records(closed->first, closed->second, ids));
    return ids;
}

Status Client::send_weave_records(std::string_view body, std::size_t count, std::vector<std::string>& ids) const {
    VESK_ASSIGN(std::string compressed, gzip_bytes(body));
    // A request is moved into send, so a repeat needs a new one built from scratch. The compressed
    // body stays outside the lambda and serves both tries.
    auto post = [&] {
        Request req = decorate(Request("POST", endpoint("weaves/batch")), "application/json");
        req.set("Content-Encoding", "gzip");
        req.body(compressed);
        return finish(send(std::move(req)));
    };
    Result<Response> sent = post();
    // One repeat of the same compressed body, at once, on a failure worth repeating.
    if (!sent && is_retryable(sent.error())) sent = post();
    if (!sent) return std::unexpected(std::move(sent).error());
    VESK_ASSIGN(ListReply read, read_list_reply(*sent, "ids", false));
    if (read.items) {
        // The count is compared before any id is taken: 3 records answered by 2 ids is a protocol
        // error and leaves the list as it was.
        if (read.items->size() != count)
            return std::unexpected(TransferError::protocol(
                fmt::format("weaves/batch 返回 {} 个 id，期望 {} 个", read.items->size(), count)));
        for (auto& id : *read.items) {
            if (!hex64_filter(id.text)) return std::unexpected(invalid_weave_id());
            ids.push_back(std::move(id.text));
        }
        return {};
    }
    // Without items the reply is held as a JSON value, and the same count and id checks are made
    // on it, so both forms accept the same lists.
    const json::Value& reply = read.value;
    auto list = reply.is_object() ? reply.find("ids") : reply.end();
    if (!reply.is_object() || list == reply.end() || !list->is_array())
        return std::unexpected(TransferError::protocol("weaves/batch 响应缺少 ids 数组"));
    if (list->size() != count)
        return std::unexpected(
            TransferError::protocol(fmt::format("weaves/batch 返回 {} 个 id，期望 {} 个", list->size(), count)));
    // A bad id part way leaves the ones before it in the list; post_weave_texts then returns the
    // error and discards its list.
    for (const auto& id : *list) {
        if (!id.is_string() || !hex64_filter(id.get_ref<const std::string&>()))
            return std::unexpected(invalid_weave_id());
        ids.push_back(id.get<std::string>());
    }
    return {};
}

}  // namespace vesk::transfer
