// Request and reply bodies: reading a reply within a limit, as text, JSON or bytes; gzip for
// listings sent up; percent-encoding of URL parts.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <zlib.h>

#include "transfer.h"

namespace vesk::transfer {

// ---- reading bodies ----

namespace {

// Reads at most `max` bytes and tells whether more followed.
Result<std::string> read_up_to(io::Reader& reader, std::size_t max, bool& more) {
    std::string out;
    more = false;
    char buf[16384];
    for (;;) {
        std::size_t want = out.size() < max ? std::min(sizeof buf, max - out.size()) : 1;
        auto n = reader.read(std::span<char>(buf, want));
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) return out;
        if (out.size() >= max) {
            more = true;
            return out;
        }
        out.append(buf, *n);
    }
}

// A reader that stops at `limit` bytes and notes whether the body went on beyond it.
class LimitReader final : public io::Reader {
public:
    LimitReader(io::Reader& inner, std::size_t limit) : inner_(inner), left_(limit) {}
    bool cut = false;

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return 0;
        if (left_ == 0) {
            if (!cut) {
                char probe;
                auto n = inner_.read(std::span<char>(&probe, 1));
                if (!n) return std::unexpected(std::move(n).error());
                if (*n > 0) cut = true;
            }
            return 0;
        }
        auto n = inner_.read(buf.first(std::min(buf.size(), left_)));
        if (n) left_ -= *n;
        return n;
    }

private:
    io::Reader& inner_;
    std::size_t left_;
};

}  // namespace

namespace {

// The whole body as it came, at most `limit` bytes (a longer body fails as `read_text` says).
Result<std::string> read_raw_text(Response& response, std::size_t limit) {
    bool more = false;
    auto bytes = read_up_to(response.body(), limit, more);
    if (!bytes) return std::unexpected(TransferError::io(std::move(bytes).error()));
    if (more)
        return std::unexpected(
            TransferError::io(io_failure(ErrorKind::Other, fmt::format("响应正文超过 {} 字节上限", limit))));
    return std::move(*bytes);
}

Result<json::Value> parse_reply(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(TransferError::json(std::move(value).error()));
    return std::move(*value);
}

// Reads a text of the one shape {"<name>":[item,...]} (JSON white space anywhere between the
// tokens), each item a string or, for receipts, {"digest":string,"bytes":integer} in either member
// order. Only the plainest spellings are taken: strings of printable ASCII without escapes, whose
// JSON value is their very bytes, and decimal integers from 1 without sign, fraction or exponent.
// Anything else, valid JSON or not, stops the reading, and the caller hands the text to the JSON
// reader, which takes or refuses it as it always has.
class PlainListScanner {
public:
    explicit PlainListScanner(std::string_view text) : text_(text) {}

    std::optional<std::vector<ReplyItem>> list(std::string_view name, bool receipts) {
        std::vector<ReplyItem> items;
        if (!take('{') || string() != name || !take(':') || !take('[')) return std::nullopt;
        if (!take(']')) {
            do {
                auto item = receipts ? receipt() : plain();
                if (!item) return std::nullopt;
                items.push_back(std::move(*item));
            } while (take(','));
            if (!take(']')) return std::nullopt;
        }
        if (!take('}')) return std::nullopt;
        skip_space();
        if (at_ != text_.size()) return std::nullopt;
        return items;
    }

private:
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // A string without escapes or bytes outside printable ASCII; none for anything else.
    std::optional<std::string_view> string() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') return text_.substr(start, at_++ - start);
            if (c == '\\' || c < 0x20 || c >= 0x7f) return std::nullopt;
        }
        return std::nullopt;
    }
    std::optional<std::uint64_t> positive() {
        skip_space();
        const char* first = text_.data() + at_;
        const char* end = text_.data() + text_.size();
        if (first == end || *first < '1' || *first > '9') return std::nullopt;
        std::uint64_t value = 0;
        auto [stop, ec] = std::from_chars(first, end, value);
        if (ec != std::errc() || (stop != end && (*stop == '.' || *stop == 'e' || *stop == 'E'))) return std::nullopt;
        at_ = static_cast<std::size_t>(stop - text_.data());
        return value;
    }
    std::optional<ReplyItem> plain() {
        auto s = string();
        if (!s) return std::nullopt;
        return ReplyItem{std::string(*s), 0};
    }
    std::optional<ReplyItem> receipt() {
        if (!take('{')) return std::nullopt;
        ReplyItem item;
        bool digest = false, bytes = false;
        for (int member = 0; member < 2; ++member) {
            if (member == 1 && !take(',')) return std::nullopt;
            auto key = string();
            if (!key || !take(':')) return std::nullopt;
            if (*key == "digest" && !digest) {
                auto value = string();
                if (!value) return std::nullopt;
                item.text.assign(*value);
                digest = true;
            } else if (*key == "bytes" && !bytes) {
                auto value = positive();
                if (!value) return std::nullopt;
                item.bytes = *value;
                bytes = true;
            } else {
                return std::nullopt;
            }
        }
        if (!take('}')) return std::nullopt;
        return item;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<ReplyItem>> plain_reply_list(std::string_view text, std::string_view name, bool receipts) {
    return PlainListScanner(text).list(name, receipts);
}

Result<std::string> read_text(Response& response, std::size_t limit) {
    VESK_ASSIGN(std::string bytes, read_raw_text(response, limit));
    return utf8_lossy(bytes);
}

Result<json::Value> read_json(Response& response) {
    VESK_ASSIGN(std::string text, read_text(response));
    return parse_reply(text);
}

Result<ListReply> read_list_reply(Response& response, std::string_view name, bool receipts) {
    VESK_ASSIGN(std::string bytes, read_raw_text(response, TEXT_LIMIT));
    // The parser takes only valid UTF-8: a text it reads whole is what `read_text` would give.
    ListReply reply;
    reply.items = plain_reply_list(bytes, name, receipts);
    if (!reply.items) {
        VESK_ASSIGN(reply.value, parse_reply(utf8_lossy(bytes)));
    }
    return reply;
}

namespace {

// The body read by `parse` as it streams in, through a `STREAM_BUFFER` buffer, at most `limit`
// bytes.
template <class T>
Result<T> read_stream(Response& response, std::size_t limit, Result<T> (*parse)(json::PieceReader&)) {
    LimitReader reader(response.body(), limit);
    json::BufferedPieces pieces(reader, STREAM_BUFFER);
    auto value = parse(pieces);
    if (value && !reader.cut) return std::move(*value);
    if (reader.cut) {
        // A body cut at its limit is refused for good: it would be cut again on every repeat.
        std::string text = fmt::format("响应正文超过 {} 字节上限，已截断", limit);
        if (!value) text += "：" + value.error().message();
        return std::unexpected(TransferError::json(json::error(std::move(text))));
    }
    return std::unexpected(TransferError::json(std::move(value).error()));
}

}  // namespace

Result<json::Value> read_json_stream(Response& response, std::size_t limit) {
    return read_stream(response, limit, json::parse_pieces);
}

Result<listing::ServerListing> read_listing_stream(Response& response, std::size_t limit) {
    return read_stream(response, limit, listing::parse_listing);
}

Result<std::string> read_bytes(Response& response, std::size_t max) {
    bool more = false;
    auto bytes = read_up_to(response.body(), max, more);
    if (!bytes) return std::unexpected(TransferError::io(std::move(bytes).error()));
    return std::move(*bytes);
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        const json::Utf8Sequence seq = json::utf8_sequence(s, i);
        if (seq.valid)
            out.append(s.substr(i, seq.length));
        else
            out += REPLACEMENT;  // the maximal invalid subpart
        i += seq.length;
    }
    return out;
}

// ---- request bodies and URL parts ----

// The bodies sent compressed are JSON listings and weave records, mostly hex digests: the fastest
// level takes less than half the time of the default one and makes them about 5% longer.
constexpr int GZIP_LEVEL = 1;

Result<std::string> gzip_bytes(std::string_view bytes) {
    z_stream zs{};
    if (deflateInit2(&zs, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(TransferError::io(io_failure(ErrorKind::Other, "gzip 压缩初始化失败")));
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t produced = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return std::unexpected(TransferError::io(io_failure(ErrorKind::Other, fmt::format("gzip 压缩失败（{}）", rc))));
    out.resize(produced);
    return out;
}

std::string urlencode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace vesk::transfer
