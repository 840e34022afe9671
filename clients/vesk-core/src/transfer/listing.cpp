// The listing calls of `transfer::Client`: channels, the current listing and its revision,
// listing commits and attempts, and the directory calls.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "activity.h"
#include "listing_flags.h"
#include "transfer.h"
#include "transfer/pages.h"

namespace vesk::transfer {

// ---- channels and current listing ----

namespace {

// An owned copy, so the value can be kept while the response body is read and reported later.
std::optional<std::string> header_copy(const Response& r, std::string_view name) {
    auto v = r.header(name);
    if (!v) return std::nullopt;
    return std::string(*v);
}

// A missing header is reported too, as none, rather than leaving the previous observation
// standing.
void report_web_queue(const std::optional<std::string>& value) {
    if (value) {
        activity::observe_web_queue(std::string_view(*value));
    } else {
        activity::observe_web_queue(std::nullopt);
    }
}

// Makes a Json error, not a Protocol one, for a reply that parsed but has the wrong shape at the
// place named by `expected`.
Error json_type_error(std::string_view expected, const json::Value& v) {
    return TransferError::json(json::error(fmt::format("invalid type: {}, expected {}",
                                                       json::detail::type_name_of(v.type()), expected)));
}

}  // namespace

// Only the outer array is checked. The items are moved out as they came, so callers must test the
// type of each one, as `channel_cloud_path` does.
Result<std::vector<json::Value>> Client::channels() const {
    VESK_ASSIGN(Response response, finish(send(request("GET", endpoint("channels")))));
    VESK_ASSIGN(json::Value list, read_json(response));
    if (!list.is_array()) return std::unexpected(json_type_error("a sequence", list));
    std::vector<json::Value> out;
    out.reserve(list.size());
    for (auto& v : list) out.push_back(std::move(v));
    return out;
}

Result<std::string> Client::channel_cloud_path(std::string_view channel_id) const {
    VESK_ASSIGN(auto list, channels());
    for (const auto& ch : list) {
        if (!ch.is_object()) continue;
        auto id = ch.find("id");
        // Items without a string id are skipped rather than failing the call, so one odd item does
        // not hide the others.
        if (id == ch.end() || !id->is_string() || id->get_ref<const std::string&>() != channel_id) continue;
        auto cp = ch.find("cloud_path");
        if (cp != ch.end() && cp->is_string()) return cp->get<std::string>();
        // The first item with the wanted id settles it: if its path is absent or not a string, the
        // search ends and the error below is returned.
        break;
    }
    return std::unexpected(TransferError::protocol("无法确认绑定的云端位置，已保留本地文件"));
}

// Fetches the head of the current listing, checks it against the request, then takes the entries
// either from the reply itself or from separate pages. The page mode and the web queue value are
// recorded only at the end, so a reply that fails a check changes neither.
Result<listing::ServerListing> Client::get_listing_since(std::string_view channel,
                                                         std::optional<std::string_view> base) const {
    Request r = request("GET", endpoint("current") + "?channel=" + urlencode(channel));
    r.set("X-Vesk-Drive-Types", "1");
    r.set("X-Vesk-Snapshot-Pages", "1");
    r.set("X-Vesk-Web-Queue", "1");
    r.set("X-Vesk-Directory-Protocol", "2");
    // A base that is not 64 lowercase hex digits is left out without an error, and the request
    // then goes out as if none had been given.
    if (base && is_lower_hex64(*base)) r.set("X-Vesk-Directory-Base", *base);
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    std::optional<std::string> web_queue = header_copy(response, "X-Vesk-Web-Queue");
    VESK_ASSIGN(listing::ServerListing reply, read_listing_stream(response, CURRENT_BODY_LIMIT));
    // Taken now because `reply` may be replaced below by one rebuilt from pages, while the flag is
    // needed again at the end.
    const bool paging = ListingFlags::of(reply).pages;
    const json::Value& head = reply.head();

    if (!reply.is_object()) return std::unexpected(TransferError::protocol("目录响应与同步位置不一致"));
    const std::string* ch = json::string_member(head, "channel");
    // The reply must name the channel that was asked for; otherwise another channel's entries
    // could be taken for this one's.
    if (!ch || *ch != channel) return std::unexpected(TransferError::protocol("目录响应与同步位置不一致"));

    const json::Value* id = json::member(head, "id");
    bool id_ok = false;
    if (id) {
        if (id->is_string()) {
            id_ok = is_lower_hex64(id->get_ref<const std::string&>());
        } else if (id->is_null()) {
            // A null id stands for a channel without a revision, which is believed only when an
            // entry array is present and empty. A null id with entries, or with paged entries, is
            // refused.
            id_ok = reply.has_entry_array() && reply.entries().empty();
        }
    }
    if (!id_ok) return std::unexpected(TransferError::protocol("目录响应缺少有效版本"));

    // This member announces the paged form. It needs an unsigned number and the paging flag;
    // without the member, the entries must be in the reply itself.
    if (const json::Value* entry_bytes = json::member(head, "entriesBytes")) {
        if (!entry_bytes->is_number_unsigned() || !paging)
            return std::unexpected(TransferError::protocol("目录分页描述无效"));
        const auto total = entry_bytes->get<std::uint64_t>();
        VESK_ASSIGN(listing::EntryStore entries, pages::read_current_entry_store(*this, channel, reply, total));
        // The head is copied into the new listing before the old one is replaced. `head` may refer
        // into the old one, so it must not be read after this assignment.
        reply = listing::ServerListing::from_parts(json::Value(head), std::move(entries));
    } else if (!reply.has_entry_array()) {
        return std::unexpected(TransferError::protocol("目录缺少文件列表"));
    }

    set_snapshot_pages(paging ? 2 : 1);
    report_web_queue(web_queue);
    return reply;
}

Result<listing::ServerListing> Client::get_listing(std::string_view channel) const {
    return get_listing_since(channel, std::nullopt);
}

// The same fetch and checks as `get_listing_since`, with the result turned into one JSON value.
Result<json::Value> Client::get_current_since(std::string_view channel, std::optional<std::string_view> base) const {
    VESK_ASSIGN(listing::ServerListing got, get_listing_since(channel, base));
    return got.to_value();
}

Result<json::Value> Client::get_current(std::string_view channel) const { return get_current_since(channel, std::nullopt); }

// Finds the revision without loading the entries, from the cheapest source first: a 304 confirms
// `known`, a well-formed ETag gives the id directly, and only then is the body read. An empty
// `known` asks without a condition, and an empty result means that the channel has no revision
// yet.
Result<std::string> Client::current_revision(std::string_view channel, std::string_view known) const {
    if (!known.empty() && !is_lower_hex64(known)) return std::unexpected(TransferError::protocol("目录版本无效"));
    Request r = request("GET", endpoint("current") + "?channel=" + urlencode(channel));
    r.set("X-Vesk-Snapshot-Pages", "1");
    r.set("X-Vesk-Web-Queue", "1");
    // An entity tag is sent with its quotes, the same form that is expected back in the ETag
    // header below.
    if (!known.empty()) r.set("If-None-Match", "\"" + std::string(known) + "\"");
    VESK_ASSIGN(Response response, watcher_response(send(std::move(r)), true));
    if (response.status() == 304) {
        // No condition was sent, so a 304 has nothing to confirm, and returning the empty `known`
        // would wrongly say that there is no revision.
        if (known.empty()) return std::unexpected(TransferError::status(304, {}));
        report_web_queue(header_copy(response, "X-Vesk-Web-Queue"));
        return std::string(known);
    }
    if (auto etag = response.header("ETag")) {
        // 66 is 64 hex digits plus two quotes. A weak tag, W/"...", is longer and fails the test,
        // and so the id is looked for in the body.
        if (etag->size() == 66 && etag->front() == '"' && etag->back() == '"' &&
            is_lower_hex64(etag->substr(1, 64))) {
            std::string id(etag->substr(1, 64));
            report_web_queue(header_copy(response, "X-Vesk-Web-Queue"));
            return id;
        }
    }
    VESK_ASSIGN(json::Value body, read_json_stream(response, REVISION_BODY_LIMIT));
    if (body.is_object()) {
        auto id = body.find("id");
        if (id != body.end()) {
            // Null is a valid answer here, turned into the empty string; a missing id, or one of
            // another form, falls through to the error.
            if (id->is_null()) return std::string();
            if (id->is_string() && is_lower_hex64(id->get_ref<const std::string&>())) return id->get<std::string>();
        }
    }
    return std::unexpected(TransferError::protocol("目录响应缺少有效版本"));
}

// ---- listing commits and directory calls ----

namespace {

// No parent is sent as an explicit null, so the member is present in either case.
json::Value parent_value(std::optional<std::string_view> parent) {
    return parent ? json::Value(std::string(*parent)) : json::Value(nullptr);
}

json::Value string_list(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// A JSON array of the texts, as the value type writes it.
void append_string_list(std::string& out, const std::vector<std::string>& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        json::append_string(out, items[i]);
    }
    out.push_back(']');
}

// The member ,"parent": with the revision or null.
void append_parent(std::string& out, std::optional<std::string_view> parent) {
    out += R"(,"parent":)";
    if (parent)
        json::append_string(out, *parent);
    else
        out += "null";
}

}  // namespace

Result<std::string> Client::send_current(std::string_view path, const json::Value& body) const {
    return send_current_text(path, json::dump(body));
}

// The common end of `post_current`, `post_current_texts` and `commit_prepared_entries`: compresses
// the finished JSON text, posts it and returns the new revision id. `path` goes to `endpoint` as
// it is, so a caller must encode any variable part itself.
Result<std::string> Client::send_current_text(std::string_view path, std::string_view body) const {
    VESK_ASSIGN(std::string compressed, gzip_bytes(body));
    Request r = request("POST", endpoint(path));
    r.set("Content-Type", "application/json");
    r.set("Content-Encoding", "gzip");
    r.set("X-Vesk-Web-Queue", "1");
    r.body(std::move(compressed));
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    // Kept aside until the id has passed its check, so that a refused reply does not touch the web
    // queue report.
    std::optional<std::string> web_queue = header_copy(response, "X-Vesk-Web-Queue");
    VESK_ASSIGN(json::Value reply, read_json(response));
    if (!reply.is_object()) return std::unexpected(TransferError::protocol("current 响应缺少 id"));
    auto id = reply.find("id");
    // The new revision becomes the parent of later commits: a revision id and nothing else.
    if (id == reply.end() || !id->is_string() || !is_lower_hex64(id->get_ref<const std::string&>()))
        return std::unexpected(TransferError::protocol("current 响应缺少 id"));
    report_web_queue(web_queue);
    return id->get<std::string>();
}

Result<std::string> Client::post_current(std::string_view channel, std::optional<std::string_view> parent,
                                         json::Value entries) const {
    // Entries that are not an array cannot be split into entry texts, so they are sent unchanged
    // as a JSON value and the server judges them.
    if (!entries.is_array()) {
        json::Value body = json::Value::object();
        body["channel"] = std::string(channel);
        body["entries"] = std::move(entries);
        body["parent"] = parent_value(parent);
        return send_current("current", body);
    }
    return post_current_texts(channel, parent, pages::EntryTexts::of(entries));
}

// Writes the body directly as text instead of building a JSON tree for all entries. For channel
// "c" with no entries and no parent it sends {"channel":"c","entries":[],"parent":null}.
Result<std::string> Client::post_current_texts(std::string_view channel, std::optional<std::string_view> parent,
                                               const pages::EntryTexts& entries) const {
    // {"channel", "entries", "parent"}, written as the value type writes that object.
    std::string body = R"({"channel":)";
    json::append_string(body, channel);
    body += R"(,"entries":)";
    entries.append_array(body);
    append_parent(body, parent);
    body.push_back('}');
    return send_current_text("current", body);
}

// Commits entries that were already prepared, under the same `attempt` that
// `resolve_current_attempt` can later ask about. An empty folder list leaves its member out
// entirely. A new member has to be written at its place in alphabetical order, between its
// neighbours, to keep the key order.
Result<std::string> Client::commit_prepared_entries(std::string_view channel, std::optional<std::string_view> parent,
                                                    pages::PreparedEntries prepared, std::string_view attempt,
                                                    const std::vector<std::string>& delete_empty_directories,
                                                    const std::vector<std::string>& recreate_directories) const {
    // The members in key order, as the value type writes them; the folder lists only when given.
    std::string body = R"({"attempt":)";
    json::append_string(body, attempt);
    body += R"(,"channel":)";
    json::append_string(body, channel);
    if (!delete_empty_directories.empty()) {
        body += R"(,"deleteEmptyDirectories":)";
        append_string_list(body, delete_empty_directories);
    }
    // Inline entries go into the body itself; otherwise only the digests of their pages are sent.
    // `std::get` throws if the variant holds neither of the two.
    if (auto* in = std::get_if<pages::Inline>(&prepared)) {
        body += R"(,"entries":)";
        in->entries.append_array(body);
    } else {
        body += R"(,"entryPages":)";
        append_string_list(body, std::get<pages::Pages>(prepared).digests);
    }
    append_parent(body, parent);
    if (!recreate_directories.empty()) {
        body += R"(,"recreateDirectories":)";
        append_string_list(body, recreate_directories);
    }
    body.push_back('}');
    return send_current_text("current/attempts", body);
}

Result<std::string> Client::post_current_attempt(std::string_view channel, std::optional<std::string_view> parent,
                                                 json::Value entries, std::string_view attempt) const {
    // Preparation gets the same attempt id as the commit and comes first; if it fails, its error
    // is returned and no commit is sent.
    VESK_ASSIGN(pages::PreparedEntries prepared,
                pages::prepare_current_entries(*this, channel, attempt, std::move(entries)));
    return commit_prepared_entries(channel, parent, std::move(prepared), attempt, {}, {});
}

Result<std::string> Client::post_current_attempt_with_empty_deletions(
    std::string_view channel, std::optional<std::string_view> parent, json::Value entries, std::string_view attempt,
    const std::vector<std::string>& delete_empty_directories) const {
    VESK_ASSIGN(pages::PreparedEntries prepared,
                pages::prepare_current_entries(*this, channel, attempt, std::move(entries)));
    // With an empty delete list this sends the same body as `post_current_attempt`.
    return commit_prepared_entries(channel, parent, std::move(prepared), attempt, delete_empty_directories, {});
}

// Settles what became of an attempt. There are three outcomes: a revision id when it was
// committed, a successful result holding none when it was cancelled, and an error when the reply
// says neither. Callers must therefore tell an empty result from a failed one.
Result<std::optional<std::string>> Client::resolve_current_attempt(std::string_view channel,
                                                                   std::string_view attempt) const {
    json::Value body = json::Value::object();
    body["channel"] = std::string(channel);
    // The attempt id is part of the path here, not of the body, so it has to be encoded.
    Request r = request("POST", endpoint("current/attempts/" + urlencode(attempt) + "/resolve"));
    r.set("Content-Type", "application/json");
    r.body(json::dump(body));
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    VESK_ASSIGN(json::Value reply, read_json(response));
    const json::Value* status = nullptr;
    if (reply.is_object()) {
        auto it = reply.find("status");
        if (it != reply.end() && it->is_string()) status = &*it;
    }
    if (status && status->get_ref<const std::string&>() == "cancelled") return std::optional<std::string>();
    if (status && status->get_ref<const std::string&>() == "committed") {
        auto id = reply.find("id");
        // A committed attempt must name its revision; without a valid id the commit cannot be used
        // as a parent, so this is an error and not a cancellation.
        if (id == reply.end() || !id->is_string() || !is_lower_hex64(id->get_ref<const std::string&>()))
            return std::unexpected(TransferError::protocol("目录回执缺少 id"));
        return std::optional<std::string>(id->get<std::string>());
    }
    // Reached when the status is missing, is not a string or is an unknown word; the attempt then
    // counts as neither committed nor cancelled.
    return std::unexpected(TransferError::protocol("目录回执状态无法识别"));
}

namespace {

Result<DirectoryHistory> directory_history_of(const json::Value& reply) {
    // Fields are addressed by their position in this name list, so index 0 below is "retired";
    // reordering the list means changing the indexes.
    auto fields = json::Fields<json::Value>::read(reply, {"retired"}, "struct DirectoryHistory");
    if (!fields) return std::unexpected(TransferError::json(std::move(fields).error()));
    auto retired = fields->required(0);
    if (!retired) return std::unexpected(TransferError::json(std::move(retired).error()));
    // The first star unwraps the result, the second follows the pointer to the value inside
    // `reply`.
    const json::Value& list = **retired;
    if (!list.is_array())
        return std::unexpected(json_type_error("a sequence", list));
    DirectoryHistory out;
    for (const auto& item : list) {
        auto s = json::to_string(item, "retired");
        if (!s) return std::unexpected(TransferError::json(std::move(s).error()));
        out.retired.push_back(std::move(*s));
    }
    return out;
}

Result<ExchangeReply> exchange_reply_of(const json::Value& reply) {
    auto fields = json::Fields<json::Value>::read(reply, {"state", "head"}, "struct Reply");
    if (!fields) return std::unexpected(TransferError::json(std::move(fields).error()));
    auto state = fields->required(0);
    if (!state) return std::unexpected(TransferError::json(std::move(state).error()));
    auto state_text = json::to_string(**state, "state");
    if (!state_text) return std::unexpected(TransferError::json(std::move(state_text).error()));
    ExchangeReply out;
    out.state = std::move(*state_text);
    // "head" is optional: when it is absent, `out.head` stays unset and the caller decides whether
    // that is acceptable. When present, it has to convert to a string.
    if (const json::Value* head = fields->get(1)) {
        auto head_text = json::to_string(*head, "head");
        if (!head_text) return std::unexpected(TransferError::json(std::move(head_text).error()));
        out.head = std::move(*head_text);
    }
    return out;
}

}  // namespace

// Asks in batches and joins the answers. With batches of B paths, 2B + 1 paths make three
// requests, the last with a single path; no paths make no request and give an empty set. A failing
// batch fails the whole call, and the answers gathered before it are dropped.
Result<std::set<std::string>> Client::retired_directories(std::string_view channel,
                                                          std::optional<std::string_view> parent,
                                                          const std::vector<std::string>& paths) const {
    std::set<std::string> out;
    for (std::size_t start = 0; start < paths.size(); start += DIRECTORY_HISTORY_BATCH) {
        // The last batch is cut at the end of the list.
        std::size_t end = std::min(paths.size(), start + DIRECTORY_HISTORY_BATCH);
        std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                       paths.begin() + static_cast<std::ptrdiff_t>(end));
        json::Value body = json::Value::object();
        body["channel"] = std::string(channel);
        body["parent"] = parent_value(parent);
        body["paths"] = string_list(batch);
        Request r = request("POST", endpoint("current/directory-history"));
        r.set("Content-Type", "application/json");
        r.body(json::dump(body));
        VESK_ASSIGN(Response response, finish(send(std::move(r))));
        VESK_ASSIGN(json::Value reply, read_json(response));
        VESK_ASSIGN(DirectoryHistory history, directory_history_of(reply));
        // Views into `batch`, which must stay unchanged while they are in use. Each batch is
        // checked against its own paths only, so a path from another batch is refused as well.
        std::set<std::string_view> asked(batch.begin(), batch.end());
        for (const auto& p : history.retired)
            if (!asked.count(p)) return std::unexpected(TransferError::protocol("目录历史返回了本次未查询的路径"));
        // Moved only after the whole reply has passed the check; a path that is listed twice ends
        // up in the set once.
        for (auto& p : history.retired) out.insert(std::move(p));
    }
    return out;
}

// Asks the server to exchange two directories on top of the revision `base`. A reply with another
// state than "applied" is not an error here, so the caller must look at `state` before relying on
// the exchange.
Result<ExchangeReply> Client::exchange_directories(std::string_view channel, std::string_view base,
                                                   std::string_view first, std::string_view second) const {
    json::Value body = json::Value::object();
    body["base"] = std::string(base);
    body["channel"] = std::string(channel);
    body["paths"] = json::Value::array({std::string(first), std::string(second)});
    Request r = request("POST", endpoint("current/exchange-directories"));
    r.set("Content-Type", "application/json");
    r.set("X-Vesk-Directory-Protocol", "2");
    r.body(json::dump(body));
    VESK_ASSIGN(Response response, finish(send(std::move(r))));
    VESK_ASSIGN(json::Value reply, read_json(response));
    VESK_ASSIGN(ExchangeReply out, exchange_reply_of(reply));
    // Only an applied exchange must bring a valid new revision; for other states the head is
    // passed on as received, without a check of its form.
    if (out.state == "applied" && !(out.head && is_lower_hex64(*out.head)))
        return std::unexpected(TransferError::protocol("已交换的文件夹缺少云端版本"));
    return out;
}

}  // namespace vesk::transfer
