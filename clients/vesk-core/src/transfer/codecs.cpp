/*
 * Converts between wire bytes and checked values for the transfer calls. On the download side, a
 * frame decoder keeps its state between pieces and hands each finished frame to a handler; on the
 * upload side, the batch body is framed with the same 4-byte prefix that the decoder reads. Weave
 * texts gather in an open body that is returned when the next one does not fit, so a last `finish`
 * is needed to get the rest. WebDAV replies are first built into an element tree and then
 * searched, and change hints are checked field by field.
 */
#include "transfer/codecs.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <climits>
#include <memory>
#include <type_traits>

#include "json.h"
#include "transfer.h"

namespace vesk::transfer {

// ---- content frames ----

void append_frame_prefix(std::string& out, std::uint32_t len) {
    // Most significant byte first, as `be32` reads it back: a length of 258 is written as 00 00 01
    // 02.
    out.push_back(static_cast<char>((len >> 24) & 0xff));
    out.push_back(static_cast<char>((len >> 16) & 0xff));
    out.push_back(static_cast<char>((len >> 8) & 0xff));
    out.push_back(static_cast<char>(len & 0xff));
}

namespace {

std::uint32_t be32(const unsigned char* b) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
    // 0x80 or more would overflow when shifted by 24.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

Error oversized_frame(std::uint32_t len) { return TransferError::protocol(fmt::format("ebb 帧 {} 字节超过上限", len)); }

}  // namespace

// A piece may end anywhere, even inside a prefix, because the members carry the position over. For
// a frame "abc" arriving as 00 00, then 00 03 a, then bc, the first call leaves `header_len_` at
// 2, the second reads the length 3 and stores "a", and the third completes the frame and calls the
// handler.
Status FrameDecoder::feed(std::string_view piece, const Handler& on_frame) {
    std::size_t pos = 0;
    while (pos < piece.size()) {
        if (!in_frame_) {
            // Tested before a prefix byte is taken, so a single stray byte is enough to fail, and
            // with 0 frames expected the very first byte does.
            if (frames_ == expected_) return std::unexpected(TransferError::protocol("ebb 响应多出未请求的帧"));
            std::size_t take = std::min<std::size_t>(4 - header_len_, piece.size() - pos);
            std::memcpy(header_ + header_len_, piece.data() + pos, take);
            header_len_ += take;
            pos += take;
            if (header_len_ < 4) break;
            // Reset here so that the next prefix starts again at `header_[0]`.
            header_len_ = 0;
            frame_len_ = be32(header_);
            if (frame_len_ > EBB_FRAME_LIMIT) return std::unexpected(oversized_frame(frame_len_));
            frame_.clear();
            if (frame_len_ == 0) {
                // Complete with its prefix, even when the piece ends right here.
                ++frames_;
                VESK_TRY(on_frame(std::string_view()));
                continue;
            }
            in_frame_ = true;
        }
        // Never 0 here: empty frames were finished above, and a completed frame leaves `in_frame_`
        // false.
        std::size_t need = frame_len_ - frame_.size();
        std::size_t avail = piece.size() - pos;
        // Only possible while nothing of the frame is buffered; once a part is in `frame_`, the
        // rest has to be joined to it.
        if (frame_.empty() && avail >= need) {
            // The whole frame is in this piece: hand it on in place.
            std::string_view frame = piece.substr(pos, need);
            pos += need;
            // The state moves past the frame before the handler runs, so `frames()` already counts
            // the frame during the call.
            in_frame_ = false;
            ++frames_;
            VESK_TRY(on_frame(frame));
            continue;
        }
        // One reservation for the announced length spares regrowth over many small pieces; the
        // limit check above bounds it.
        if (frame_.capacity() < frame_len_) frame_.reserve(frame_len_);
        std::size_t take = std::min(need, avail);
        frame_.append(piece.data() + pos, take);
        pos += take;
        if (frame_.size() == frame_len_) {
            in_frame_ = false;
            ++frames_;
            // The handler sees a view of `frame_` that ends with the `clear` below, so it must
            // copy what it keeps. The status is held back so that the buffer is emptied on failure
            // too.
            Status st = on_frame(frame_);
            frame_.clear();
            VESK_TRY(st);
        }
    }
    return {};
}

// Order is tested before range: with 2 expected and 2 delivered, index 2 is out of range but index
// 3 is out of order. A refused frame leaves `output` and `delivered` as they were.
Status FrameCollector::push(std::uint64_t index, std::string_view frame) {
    if (index != delivered) return std::unexpected(TransferError::protocol("ebb 帧顺序错乱"));
    if (index >= expected) return std::unexpected(TransferError::protocol("ebb 帧下标越界"));
    output += frame;
    ++delivered;
    return {};
}

Result<std::string> drifts_batch_body(std::span<const std::string> chunks) {
    std::uint64_t total = 0;
    // An empty chunk still costs its 4 prefix bytes: chunks of 10 and 0 bytes count as 18.
    for (const auto& c : chunks) total += 4 + static_cast<std::uint64_t>(c.size());
    if (total > DRIFTS_BATCH_LIMIT)
        return std::unexpected(
            TransferError::protocol(fmt::format("drifts/batch 请求体 {} B 超过上限 {} B", total, DRIFTS_BATCH_LIMIT)));
    std::string body;
    body.reserve(static_cast<std::size_t>(total));
    for (const auto& c : chunks) {
        // The narrowing loses nothing, since the total was already held to `DRIFTS_BATCH_LIMIT`,
        // far below 32 bits.
        append_frame_prefix(body, static_cast<std::uint32_t>(c.size()));
        body += c;
    }
    return body;
}

// ---- weave store batches ----

std::optional<std::pair<std::string, std::size_t>> WeaveBatcher::add(std::string_view weave) {
    std::optional<std::pair<std::string, std::size_t>> closed;
    if (count_ > 0) {
        // The comma, the weave and the closing "]}" must keep the body within the byte limit.
        if (count_ >= WEAVE_BATCH_COUNT || body_.size() + weave.size() >= WEAVE_BATCH_BYTES - 2) {
            closed = finish();
        } else {
            body_ += ',';
        }
    }
    // The first weave of a body is taken whatever its length, which is how an overlong one ends up
    // alone: the next `add` closes it.
    body_ += weave;
    ++count_;
    return closed;
}

std::optional<std::pair<std::string, std::size_t>> WeaveBatcher::finish() {
    if (count_ == 0) return std::nullopt;
    body_ += WEAVE_BATCH_CLOSE;
    std::pair<std::string, std::size_t> out{std::move(body_), count_};
    // The move leaves `body_` with unspecified content, so the opening is assigned afresh for the
    // next batch.
    body_.assign(WEAVE_BATCH_OPEN);
    count_ = 0;
    return out;
}

// ---- web drive ----

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Letter case is kept, so the same digest in upper and lower case gives two different strings.
std::optional<std::string> hex64_filter(std::optional<std::string_view> text) {
    if (!text || text->size() != 64 || !std::all_of(text->begin(), text->end(), is_hex)) return std::nullopt;
    return std::string(*text);
}

namespace {

// Namespace-qualified element names come from expat as "{uri} {local}".
constexpr char NS_SEP = ' ';
constexpr std::string_view DAV_NS = "DAV:";

// A node owns its children through pointers, so the address of an element stays valid while its
// parent's list grows.
struct Element {
    std::string uri;
    std::string local;
    std::string text;  // character data directly inside the element
    std::vector<std::unique_ptr<Element>> children;

    bool is_dav(std::string_view name) const { return uri == DAV_NS && local == name; }
    const Element* first_dav(std::string_view name) const {
        for (const auto& c : children)
            if (c->is_dav(name)) return c.get();
        return nullptr;
    }
};

// Receives expat's callbacks through the user data pointer. `open` is the path from the root to
// the innermost unclosed element; its pointers do not own, as `root` holds the tree.
struct TreeBuilder {
    XML_Parser parser = nullptr;
    std::unique_ptr<Element> root;
    std::vector<Element*> open;
    bool refused = false;

    static void start(void* data, const XML_Char* name, const XML_Char**) {
        auto* self = static_cast<TreeBuilder*>(data);
        if (self->refused) return;
        auto el = std::make_unique<Element>();
        std::string_view full(name);
        // Split at the last space, since a local name cannot contain one: "DAV: response" gives
        // "DAV:" and "response". A name without a namespace keeps an empty `uri` and so never
        // matches `is_dav`.
        if (auto sep = full.rfind(NS_SEP); sep != std::string_view::npos) {
            el->uri = full.substr(0, sep);
            el->local = full.substr(sep + 1);
        } else {
            el->local = full;
        }
        Element* raw = el.get();
        if (self->open.empty()) {
            self->root = std::move(el);
        } else {
            self->open.back()->children.push_back(std::move(el));
        }
        self->open.push_back(raw);
    }
    static void end(void* data, const XML_Char*) {
        auto* self = static_cast<TreeBuilder*>(data);
        if (self->refused || self->open.empty()) return;
        self->open.pop_back();
    }
    // Expat may deliver one run of text in several calls, hence the append.
    static void chars(void* data, const XML_Char* s, int len) {
        auto* self = static_cast<TreeBuilder*>(data);
        if (self->refused || self->open.empty()) return;
        self->open.back()->text.append(s, static_cast<std::size_t>(len));
    }
    // A document type declaration could declare entities; the reply is refused the moment one
    // starts, before anything inside it is read.
    static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<TreeBuilder*>(data);
        self->refused = true;
        // XML_FALSE makes the stop final, so XML_Parse reports an error. Expat may still make some
        // callbacks after a stop, which is why the others test `refused`.
        XML_StopParser(self->parser, XML_FALSE);
    }
    static void entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<TreeBuilder*>(data);
        self->refused = true;
        XML_StopParser(self->parser, XML_FALSE);
    }
};

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

std::unique_ptr<Element> parse_xml(std::string_view xml) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreateNS(nullptr, NS_SEP));
    if (!parser) return nullptr;
    TreeBuilder builder;
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), &TreeBuilder::start, &TreeBuilder::end);
    XML_SetCharacterDataHandler(parser.get(), &TreeBuilder::chars);
    XML_SetStartDoctypeDeclHandler(parser.get(), &TreeBuilder::doctype);
    XML_SetEntityDeclHandler(parser.get(), &TreeBuilder::entity_decl);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_Parse takes the length as an int.
    if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    if (status != XML_STATUS_OK || builder.refused || !builder.root || !builder.open.empty()) return nullptr;
    return std::move(builder.root);
}

// The second white-space separated word of a status line ("HTTP/1.1 200 OK" gives "200").
std::string_view second_word(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < text.size() && ws(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !ws(text[i])) ++i;
        // The text ran out: "HTTP/1.1" alone gives an empty view, which the caller's comparison
        // with "200" rejects.
        if (start == i) return {};
        if (word == 1) return text.substr(start, i - start);
    }
    return {};
}

}  // namespace

std::optional<bool> multistatus_is_collection(std::string_view xml) {
    auto root = parse_xml(xml);
    if (!root || !root->is_dav("multistatus")) return std::nullopt;
    const Element* response = nullptr;
    for (const auto& c : root->children) {
        if (!c->is_dav("response")) continue;
        // A second response makes the answer ambiguous, so neither is used.
        if (response) return std::nullopt;
        response = c.get();
    }
    if (!response) return std::nullopt;
    // The first propstat that has status 200 and a resourcetype decides; one with status 404, for
    // instance, is passed over.
    for (const auto& propstat : response->children) {
        if (!propstat->is_dav("propstat")) continue;
        const Element* status = propstat->first_dav("status");
        if (!status || second_word(status->text) != "200") continue;
        const Element* prop = propstat->first_dav("prop");
        if (!prop) continue;
        const Element* type = prop->first_dav("resourcetype");
        if (!type) continue;
        // An empty resourcetype gives false, a definite "not a collection", unlike the none
        // returned when nothing decides.
        return type->first_dav("collection") != nullptr;
    }
    return std::nullopt;
}

Result<Client::RemoteHint> check_remote_hint(std::string_view body, std::string_view sent_cursor) {
    if (body.size() > REMOTE_HINT_LIMIT) return std::unexpected(TransferError::protocol("远端通知响应过长"));
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(TransferError::json(parsed.error()));
    const json::Value& reply = *parsed;
    const json::Value* cursor = nullptr;
    if (reply.is_object()) {
        if (auto it = reply.find("cursor"); it != reply.end()) cursor = &*it;
    }
    if (!cursor || !cursor->is_string()) return std::unexpected(TransferError::protocol("远端通知缺少有效游标"));
    const auto& text = cursor->get_ref<const std::string&>();
    if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_lower_hex))
        return std::unexpected(TransferError::protocol("远端通知缺少有效游标"));
    Client::RemoteHint hint{text, 0};
    // `reply` is known to be an object here, since the cursor was found in it.
    auto retry = reply.find("retryAfter");
    if (retry != reply.end()) {
        // A retry interval is accepted only with an unchanged cursor; a new cursor together with a
        // wait is contradictory.
        if (text != sent_cursor) return std::unexpected(TransferError::protocol("远端通知响应冲突"));
        auto secs = json::to_u64(*retry, "retryAfter");
        // The accepted range is 1 to 60, so a `retry_after` of 0 in the result can only mean that
        // the reply gave none.
        if (!secs || *secs < 1 || *secs > 60) return std::unexpected(TransferError::protocol("远端通知重试间隔无效"));
        hint.retry_after = *secs;
    }
    return hint;
}

}  // namespace vesk::transfer
