#include "commands/catalog.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "commands.h"
#include "drift.h"
#include "weave.h"
#include "io.h"
#include "platform/platform.h"
#include "settle.h"
#include "text.h"

namespace vesk::commands {

namespace {

// Reads the file from where `opened` stands to its end; `size` is what it is expected to hold.
Result<std::string> read_rest(io::FdReader& opened, std::uint64_t size) {
    // Read into a buffer of the file's size (one more byte shows that it has not grown).
    std::string text;
    std::size_t have = 0;
    // Grown without filling what the reads overwrite.
    auto grow = [&text](std::size_t size) { text::resize_unfilled(text, size); };
    if (size > 0) grow(static_cast<std::size_t>(size) + 1);
    for (;;) {
        if (have == text.size()) grow(std::max<std::size_t>(text.size() * 2, 65536));
        auto n = opened.read(std::span<char>(text.data() + have, text.size() - have));
        if (!n) {
            if (n.error().kind() == ErrorKind::Interrupted) continue;
            return std::unexpected(std::move(n).error());
        }
        if (*n == 0) break;
        have += *n;
    }
    text.resize(have);
    return text;
}

// "size" as the digest reads it: an integer within unsigned 64 bits.
std::optional<std::uint64_t> size_member(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if (s >= 0) return static_cast<std::uint64_t>(s);
    }
    return std::nullopt;
}

}  // namespace

std::string hex_digest(std::string_view bytes) { return drift::digest(bytes); }

namespace {

// The digested text of an entry. A catalog entry of thousands of chunk records is never copied
// just to be digested.
std::optional<std::string> canonical_text(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    auto path = value.find("path");
    auto size = value.find("size");
    auto whole = value.find("whole");
    auto drifts = value.find("drifts");
    if (path == value.end() || !path->is_string()) return std::nullopt;
    if (size == value.end()) return std::nullopt;
    auto n = size_member(*size);
    if (!n) return std::nullopt;
    if (whole == value.end() || !whole->is_string()) return std::nullopt;
    if (drifts == value.end() || !drifts->is_array()) return std::nullopt;
    // An entry of just the four members, its size an integer, is already in canonical form (the
    // value type keeps its keys sorted): dumped as it is.
    if (value.size() == 4 && size->is_number_integer()) return json::dump(value, /*ascii=*/true);
    // Otherwise the four members are written one by one, in key order (keys within the chunk
    // records come sorted with the value type). The ASCII form escapes every character from
    // U+007F up as lowercase \uXXXX units (surrogate pairs above U+FFFF).
    std::string text = "{\"drifts\":";
    text += json::dump(*drifts, /*ascii=*/true);
    text += ",\"path\":";
    text += json::dump(*path, /*ascii=*/true);
    text += ",\"size\":";
    text += std::to_string(*n);
    text += ",\"whole\":";
    text += json::dump(*whole, /*ascii=*/true);
    text += '}';
    return text;
}

// Whether `value` has the four members in the form the digest reads.
bool canonical_text_shape(const json::Value& value) {
    if (!value.is_object()) return false;
    auto path = value.find("path");
    auto size = value.find("size");
    auto whole = value.find("whole");
    auto drifts = value.find("drifts");
    return path != value.end() && path->is_string() && size != value.end() && size_member(*size) &&
           whole != value.end() && whole->is_string() && drifts != value.end() && drifts->is_array();
}

}  // namespace

std::optional<std::string> catalog_entry_text(const json::Value& value) { return canonical_text(value); }

std::optional<std::string> catalog_entry_digest(const json::Value& value) {
    auto text = catalog_entry_text(value);
    if (!text) return std::nullopt;
    return hex_digest(*text);
}

bool catalog_entry_matches(std::string_view digest, const json::Value& value) {
    auto d = catalog_entry_digest(value);
    return d && *d == digest;
}

namespace {

// The writer checks every entry against its key as it writes the file. When all of them match it
// closes the object with a seal, a last member under the empty key (which no digest equals, so
// that a reader that does not know the seal drops it like any other stray member) whose value is
// the digest of the text before it: a file that still ends in a matching seal holds exactly what
// a checking writer wrote, and its entries need no second check when it is read.
constexpr std::string_view SEAL_OPEN = "\"\":\"";
constexpr std::size_t SEAL_TEXT = 64;

// A text that ends in a seal member: the text before it and the seal's digest.
struct SealedText {
    std::string_view body;
    std::string_view seal;
};
std::optional<SealedText> sealed_shape(std::string_view text) {
    const std::size_t tail = SEAL_OPEN.size() + SEAL_TEXT + 2;  // the seal member, its quote and "}"
    if (text.size() < tail + 1 || !text.ends_with("\"}")) return std::nullopt;
    std::size_t member = text.size() - tail;
    if (text.substr(member, SEAL_OPEN.size()) != SEAL_OPEN) return std::nullopt;
    std::string_view seal = text.substr(member + SEAL_OPEN.size(), SEAL_TEXT);
    std::string_view body = text.substr(0, member);
    if (body.ends_with(',')) body.remove_suffix(1);
    if (body.empty() || body.front() != '{') return std::nullopt;
    return SealedText{body, seal};
}

bool below_delete(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x7f) return false;
    return true;
}

// Whether the entry `value` written as `written` (its compact dump) is stored under its own digest.
bool written_under_digest(std::string_view key, const json::Value& value, const std::string& written) {
    auto size = value.is_object() ? value.find("size") : value.end();
    if (value.is_object() && value.size() == 4 && size != value.end() && size->is_number_integer() &&
        canonical_text_shape(value)) {
        // Just the four members: the compact dump is the canonical text once escaped to ASCII.
        if (below_delete(written)) return hex_digest(written) == key;
        return hex_digest(json::dump(value, /*ascii=*/true)) == key;
    }
    return catalog_entry_matches(key, value);
}

}  // namespace

namespace {

// ---- reading an entry's text without building its value ----

// The first place from `i` on whose byte is a quote or a backslash (with `controls`, also one
// below U+0020), or the end. Most of a catalog is long runs of hexadecimal digits inside strings:
// they are passed over eight bytes at a time.
std::size_t next_special(std::string_view t, std::size_t i, bool controls) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    // Nonzero exactly when some byte of x is below n (n at most 0x80).
    auto below = [](std::uint64_t x, std::uint64_t n) { return (x - ONES * n) & ~x & HIGHS; };
    while (i + 8 <= t.size()) {
        std::uint64_t x;
        std::memcpy(&x, t.data() + i, 8);
        std::uint64_t hit = below(x ^ (ONES * '"'), 1) | below(x ^ (ONES * '\\'), 1);
        if (controls) hit |= below(x, 0x20);
        if (hit) break;
        i += 8;
    }
    for (; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '"' || c == '\\' || (controls && c < 0x20)) break;
    }
    return i;
}

// A reader of the plain subset of compact JSON text: strings without escapes or control
// characters, unsigned integers in their shortest form, no blanks. Whatever it accepts reads as
// JSON with the same meaning; anything else stops it, and the caller reads the text as JSON.
struct PlainReader {
    std::string_view t;
    std::size_t i = 0;

    bool eat(char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool next_is(char c) const { return i < t.size() && t[i] == c; }
    bool at_end() const { return i == t.size(); }

    bool text(std::string_view& out) {
        if (!eat('"')) return false;
        std::size_t start = i;
        i = next_special(t, i, true);
        if (i >= t.size() || t[i] != '"') return false;
        out = t.substr(start, i - start);
        ++i;
        return true;
    }

    bool number(std::uint64_t& out) {
        std::size_t start = i;
        std::uint64_t n = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, std::uint64_t(t[i] - '0'), &n))
                return false;
            ++i;
        }
        if (i == start || (t[start] == '0' && i - start > 1)) return false;
        // Compact text puts a separator or a closing bracket right after a number.
        if (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') return false;
        out = n;
        return true;
    }

    // A member value that nothing reads: text or an unsigned integer.
    bool ignored() {
        std::string_view s;
        std::uint64_t n;
        return next_is('"') ? text(s) : number(n);
    }

    // One chunk record: "digest" text and "bytes", none of the fields of encrypted or compressed
    // chunks (whatever their value, null included: the JSON reading tells those apart). Added to
    // `out` when given.
    bool chunk(std::vector<drift::DriftRef>* out) {
        if (!eat('{')) return false;
        bool digest = false, bytes = false;
        std::string_view d;
        std::uint64_t n = 0;
        do {
            std::string_view key;
            if (!text(key) || !eat(':')) return false;
            if (key == "digest") {
                if (digest || !text(d)) return false;
                digest = true;
            } else if (key == "bytes") {
                if (bytes || !number(n)) return false;
                bytes = true;
            } else if (key == "nonce" || key == "plain_bytes" || key == "e2ee" || key == "compressed") {
                return false;
            } else if (!ignored()) {
                return false;
            }
        } while (eat(','));
        if (!eat('}') || !digest || !bytes) return false;
        if (out) {
            drift::DriftRef ref;
            ref.digest = std::string(d);
            ref.bytes = n;
            out->push_back(std::move(ref));
        }
        return true;
    }

    bool chunks(std::vector<drift::DriftRef>* out) {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        do {
            if (!chunk(out)) return false;
        } while (eat(','));
        return eat(']');
    }
};

// The outline of an entry whose text is plain: an object with "path", "size", "whole" and a
// chunk list of plain chunks, any other member text or an unsigned integer, each member once.
// The chunks go to `drifts` when it is given.
struct PlainView {
    std::string_view path;
    std::string_view whole;
    std::uint64_t size = 0;
};
// The plain object where `r` stands, `r` then standing after it.
std::optional<PlainView> plain_object(PlainReader& r, std::vector<drift::DriftRef>* drifts_out = nullptr) {
    if (!r.eat('{')) return std::nullopt;
    std::optional<std::string_view> path, whole;
    std::optional<std::uint64_t> size;
    bool drifts = false;
    do {
        std::string_view key;
        if (!r.text(key) || !r.eat(':')) return std::nullopt;
        if (key == "path" || key == "whole") {
            auto& slot = key == "path" ? path : whole;
            std::string_view v;
            if (slot || !r.text(v)) return std::nullopt;
            slot = v;
        } else if (key == "size") {
            std::uint64_t n;
            if (size || !r.number(n)) return std::nullopt;
            size = n;
        } else if (key == "drifts") {
            if (drifts || !r.chunks(drifts_out)) return std::nullopt;
            drifts = true;
        } else if (!r.ignored()) {
            return std::nullopt;
        }
    } while (r.eat(','));
    if (!r.eat('}') || !path || !whole || !size || !drifts) return std::nullopt;
    return PlainView{*path, *whole, *size};
}

std::optional<PlainView> plain_view(std::string_view text, std::vector<drift::DriftRef>* drifts_out = nullptr) {
    PlainReader r{text};
    auto plain = plain_object(r, drifts_out);
    if (!plain || !r.at_end()) return std::nullopt;
    return plain;
}

std::optional<CatalogOutline> plain_outline(std::string_view text, std::vector<drift::DriftRef>* drifts_out = nullptr) {
    auto plain = plain_view(text, drifts_out);
    if (!plain) return std::nullopt;
    return CatalogOutline{std::string(plain->path), std::string(plain->whole), true, plain->size};
}

// The outline of any value, read the way the passes read it.
CatalogOutline value_outline(const json::Value& value) {
    CatalogOutline out;
    auto member = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    out.path = member("path");
    out.whole = member("whole");
    if (auto w = weave::Weave::from_json(value); w && w->require_decryption_key(false)) {
        out.plain_weave = true;
        out.size = w->size;
    }
    return out;
}

// Reads an entry's text leniently, as the whole file is read: a key given twice keeps its last
// value.
std::optional<json::Value> read_entry(std::string_view text) {
    json::Value v = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// ---- the members of a sealed file ----

// Whether every byte of `s`, whose size is a multiple of 8, is a lowercase hexadecimal digit;
// eight bytes at a time.
bool lower_hex(std::string_view s) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    // The high bit of each byte of x (all below 0x80) is set where that byte is at least n.
    auto at_least = [](std::uint64_t x, std::uint64_t n) { return (x + ONES * (0x80 - n)) & HIGHS; };
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        if (x & HIGHS) return false;
        std::uint64_t digit = at_least(x, '0') & ~at_least(x, '9' + 1);
        std::uint64_t letter = at_least(x, 'a') & ~at_least(x, 'f' + 1);
        bad |= (digit | letter) ^ HIGHS;
    }
    return bad == 0 && s.size() % 8 == 0;
}

// The end of the object value that starts at `at` in compact text (strings skipped whole), or
// nothing when the text ends first.
std::optional<std::size_t> object_end(std::string_view t, std::size_t at) {
    if (at >= t.size() || t[at] != '{') return std::nullopt;
    std::size_t depth = 0;
    for (std::size_t i = at; i < t.size(); ++i) {
        char c = t[i];
        if (c == '"') {
            for (i = next_special(t, i + 1, false); i < t.size() && t[i] == '\\'; i = next_special(t, i + 2, false))
                if (i + 2 > t.size()) return std::nullopt;
            if (i >= t.size()) return std::nullopt;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

// Reads a file by offset: a few large reads where its bytes are asked for in rising order. A read
// takes at most `capacity` bytes (more only where more are asked for at once), and none past
// `end`, where the bytes the reader needs end: the window holds no more than is still to read.
class FileWindow {
public:
    FileWindow(int fd, std::size_t capacity, std::uint64_t end) : fd_(fd), capacity_(capacity), end_(end) {}

    // The bytes [at, at + n), valid until the next call; nothing when the file ends first.
    Result<std::optional<std::string_view>> get(std::uint64_t at, std::size_t n) {
        if (at >= start_ && at - start_ <= have_ && n <= have_ - (at - start_))
            return std::optional<std::string_view>(std::string_view(buffer_.data() + (at - start_), n));
        const std::size_t want =
            std::max(n, at < end_ ? static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, end_ - at)) : 0);
        if (buffer_.size() < want) text::resize_unfilled(buffer_, want);
        start_ = at;
        have_ = 0;
        while (have_ < want) {
            ssize_t got = ::pread(fd_, buffer_.data() + have_, want - have_, static_cast<off_t>(at + have_));
            if (got < 0) {
                if (errno == EINTR) continue;
                have_ = 0;
                return fail_errno(errno, "weaves.json");
            }
            if (got == 0) break;
            have_ += static_cast<std::size_t>(got);
        }
        if (have_ < n) return std::optional<std::string_view>{};
        return std::optional<std::string_view>(std::string_view(buffer_.data(), n));
    }

private:
    int fd_;
    std::size_t capacity_;
    std::uint64_t end_;
    std::string buffer_;
    std::uint64_t start_ = 0;
    std::size_t have_ = 0;
};

// The same over a text in memory.
struct TextWindow {
    std::string_view text;
    Result<std::optional<std::string_view>> get(std::uint64_t at, std::size_t n) const {
        if (at > text.size() || n > text.size() - at) return std::optional<std::string_view>{};
        return std::optional<std::string_view>(text.substr(at, n));
    }
};

constexpr std::size_t KEY_DIGITS = 64;

// The members of a sealed file's body, its bytes [0, end), as the writer wrote them: `{`, then
// `"digest":{...}` members in strictly rising key order separated by commas. False when the body
// has another shape; the caller then reads the file as JSON. Each member's key, its text, the
// text's place and its `plain_view` (null when it is not plain) go to `add(key, text, at, plain)`
// (views valid until the next read; false stops the split), and every byte of the body, in order, to `hash` when given.
// With `part`, only the members from the comma at `part->from` (0: the body's start) on are
// split, up to `part->until`, where one of them must end; the key order is then checked within
// the part only.
struct BodyPart {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
};
template <class Window, class Add>
Result<bool> sealed_members(Window& window, std::uint64_t end, drift::Hasher* hash, Add&& add,
                            std::optional<BodyPart> part = std::nullopt) {
    const std::uint64_t from = part ? part->from : 0, until = part ? part->until : end;
    if (end == 0 || from >= until || until > end) return false;
    auto hashed = [hash](std::string_view bytes) {
        if (hash) hash->update(bytes);
    };
    std::uint64_t i = from;
    if (from == 0) {
        VESK_ASSIGN(auto open, window.get(0, 1));
        if (!open || open->front() != '{') return false;
        hashed(*open);
        i = 1;
    }
    char last[KEY_DIGITS];
    bool any = from > 0, ordered = false;
    while (i < until) {
        if (any) {
            VESK_ASSIGN(auto comma, window.get(i, 1));
            if (!comma || comma->front() != ',') return false;
            hashed(*comma);
            ++i;
        }
        if (end - i < KEY_DIGITS + 3) return false;
        VESK_ASSIGN(auto head, window.get(i, KEY_DIGITS + 3));
        if (!head || (*head)[0] != '"' || (*head)[KEY_DIGITS + 1] != '"' || (*head)[KEY_DIGITS + 2] != ':')
            return false;
        std::string_view key = head->substr(1, KEY_DIGITS);
        if (!lower_hex(key) || (ordered && !(std::string_view(last, KEY_DIGITS) < key))) return false;
        hashed(*head);
        std::memcpy(last, key.data(), KEY_DIGITS);
        const std::uint64_t start = i + KEY_DIGITS + 3;
        // A few KiB hold most entries; a larger one is read again in a piece twice as large.
        // (Asked for little, a window refills only when it is nearly used up.)
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, 1 << 12));
        for (;;) {
            VESK_ASSIGN(auto piece, window.get(start, want));
            if (!piece) return false;
            // Read as a plain entry, or else only to its end.
            PlainReader r{*piece};
            std::optional<PlainView> plain = plain_object(r);
            std::optional<std::size_t> text_end = plain ? std::optional<std::size_t>(r.i) : object_end(*piece, 0);
            if (text_end) {
                std::string_view text = piece->substr(0, *text_end);
                hashed(text);
                if (!add(std::string_view(last, KEY_DIGITS), text, start, plain ? &*plain : nullptr)) return false;
                i = start + *text_end;
                break;
            }
            if (want == end - start) return false;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, std::uint64_t{want} * 2));
        }
        any = ordered = true;
    }
    return i == until;
}

// A hash of an entry's text, to tell whether text read again is what was read first.
std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The 32 bytes of a digest of 64 lowercase hexadecimal digits.
template <class Key>
std::optional<Key> key_bytes(std::string_view digest) {
    Key key;
    if (digest.size() != KEY_DIGITS || !text::lower_hex_bytes(digest, key.data())) return std::nullopt;
    return key;
}

// A key's 64 hexadecimal digits, written to `out`.
template <class Key>
std::string_view key_digits(const Key& key, char (&out)[KEY_DIGITS]) {
    text::lower_hex_digits(key.data(), key.size(), out);
    return std::string_view(out, KEY_DIGITS);
}

// Reads `n` bytes at `at`; nothing when the file is shorter or cannot be read.
std::optional<std::string> read_at(int fd, std::uint64_t at, std::size_t n) {
    std::string out;
    text::resize_unfilled(out, n);
    std::size_t have = 0;
    while (have < n) {
        ssize_t got = ::pread(fd, out.data() + have, n - have, static_cast<off_t>(at + have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return out;
}

constexpr std::size_t TEXT_BLOCK = 1 << 15;

}  // namespace

struct Catalog::KeptFile {
    explicit KeptFile(io::FdReader r) : reader(std::move(r)) {}
    io::FdReader reader;
};

Catalog::Texts::Place Catalog::Texts::add(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() + b.size();
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < n) {
        std::string block;
        block.reserve(std::max(TEXT_BLOCK, n));
        blocks_.push_back(std::move(block));
    }
    std::string& block = blocks_.back();
    Place p{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size())};
    block.append(a);
    block.append(b);
    return p;
}

std::uint32_t Catalog::Texts::take(Texts&& other) {
    const auto shift = static_cast<std::uint32_t>(blocks_.size());
    for (std::string& block : other.blocks_) blocks_.push_back(std::move(block));
    other.blocks_.clear();
    return shift;
}

Catalog::Catalog(std::initializer_list<std::pair<std::string, json::Value>> entries) {
    for (const auto& [key, value] : entries) insert_or_assign(key, value);
}

namespace {

constexpr unsigned BUCKET_BITS = 12;
constexpr std::size_t BUCKETS = std::size_t{1} << BUCKET_BITS;
// Keys of a sealed file with fewer entries than this are searched without buckets.
constexpr std::size_t BUCKETED_KEYS = 1024;

// The first twelve bits of a key (its first three hex digits).
template <class Key>
std::size_t bucket_of(const Key& key) {
    return std::size_t{key[0]} << 4 | key[1] >> 4;
}

}  // namespace

Catalog::KeptEntries::KeptEntries(std::vector<std::vector<Kept>> parts) {
    for (std::vector<Kept>& part : parts) {
        if (part.empty()) continue;
        ends_.push_back(size() + part.size());
        parts_.push_back(std::move(part));
    }
}

const Catalog::Kept& Catalog::KeptEntries::operator[](std::size_t place) const {
    std::size_t p = 0;
    while (place >= ends_[p]) ++p;
    return parts_[p][place - (p == 0 ? 0 : ends_[p - 1])];
}

std::optional<std::size_t> Catalog::KeptEntries::find(const Key& key, std::size_t lo, std::size_t hi) const {
    if (lo >= hi) return std::nullopt;
    // The part that holds `lo`, or a later one where the range goes on into it and its first key
    // is not above `key`: only a range across the place where two parts meet compares a part's
    // first key.
    std::size_t p = 0;
    while (lo >= ends_[p]) ++p;
    while (p + 1 < parts_.size() && ends_[p] < hi &&
           std::memcmp(parts_[p + 1].front().key.data(), key.data(), key.size()) <= 0)
        ++p;
    const std::size_t begin = p == 0 ? 0 : ends_[p - 1];
    const std::vector<Kept>& part = parts_[p];
    std::size_t l = std::max(lo, begin) - begin, h = std::min(hi, ends_[p]) - begin;
    while (l < h) {
        std::size_t mid = l + (h - l) / 2;
        int c = std::memcmp(part[mid].key.data(), key.data(), key.size());
        if (c == 0) return begin + mid;
        if (c < 0)
            l = mid + 1;
        else
            h = mid;
    }
    return std::nullopt;
}

std::optional<std::size_t> Catalog::kept_place(std::string_view digest) const {
    if (kept_.empty()) return std::nullopt;
    auto key = key_bytes<Key>(digest);
    if (!key) return std::nullopt;
    // Keys ordered by their bytes are ordered by their first digits, so where buckets are kept,
    // the search stays inside the key's bucket: a lookup reads a few keys only.
    std::size_t lo = 0, hi = kept_.size();
    if (!buckets_.empty()) {
        std::size_t b = bucket_of(*key);
        lo = buckets_[b];
        hi = buckets_[b + 1];
    }
    return kept_.find(*key, lo, hi);
}

void Catalog::index_buckets() {
    if (kept_.size() < BUCKETED_KEYS || kept_.size() > UINT32_MAX) return;
    buckets_.assign(BUCKETS + 1, 0);
    // Each bucket begins at the first key of a bucket not below it.
    std::size_t at = 0, b = 0;
    for (const std::vector<Kept>& part : kept_.parts())
        for (const Kept& k : part) {
            for (const std::size_t own = bucket_of(k.key); b <= own; ++b) buckets_[b] = static_cast<std::uint32_t>(at);
            ++at;
        }
    for (; b <= BUCKETS; ++b) buckets_[b] = static_cast<std::uint32_t>(at);
}

std::optional<std::size_t> Catalog::added_index(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(key) & mask;; s = (s + 1) & mask) {
        std::uint32_t slot = slots_[s];
        if (slot == 0) return std::nullopt;
        if (added_key(added_[slot - 1]) == key) return slot - 1;
    }
}

void Catalog::index_added() {
    // At most half the slots in use.
    if (slots_.size() < 2 * added_.size()) {
        std::vector<std::uint32_t> grown(std::max<std::size_t>(64, slots_.size() * 2), 0);
        slots_.swap(grown);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = 0; i + 1 < added_.size(); ++i) {
            std::size_t s = std::hash<std::string_view>{}(added_key(added_[i])) & mask;
            while (slots_[s] != 0) s = (s + 1) & mask;
            slots_[s] = static_cast<std::uint32_t>(i + 1);
        }
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(added_key(added_.back())) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(added_.size());
}

void Catalog::clear() {
    file_.reset();
    kept_ = {};
    facts_.clear();
    buckets_ = {};
    shadowed_ = 0;
    added_ = {};
    slots_ = {};
    texts_.clear();
}

std::optional<Catalog::Found> Catalog::locate(std::string_view digest) const {
    // Both counts stay below 2^31: an entry takes more than sixty bytes of memory.
    if (auto i = added_index(digest)) return Found(static_cast<std::uint32_t>(*i) | Found::ADDED);
    if (auto place = kept_place(digest)) return Found(static_cast<std::uint32_t>(*place));
    return std::nullopt;
}

std::optional<std::string_view> Catalog::found_text(const Found& f, std::optional<std::string>& read) const {
    const Kept* k = kept_of(f);
    if (!k) return added_text(added_of(f));
    read = kept_text(*k);
    if (!read) return std::nullopt;
    return std::string_view(*read);
}

std::optional<std::string> Catalog::kept_text(const Kept& k) const {
    auto text = read_at(file_->reader.fd(), k.at, k.length);
    if (!text || text_hash(*text) != k.hash) return std::nullopt;
    return text;
}

template <class F>
void Catalog::each(F&& f) const {
    // The entries stored since, in key order.
    std::vector<std::uint32_t> order(added_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return added_key(added_[a]) < added_key(added_[b]); });
    // The kept texts are read in file order, which is their key order, a large piece at a time.
    std::optional<FileWindow> window;
    if (file_ && !kept_.empty()) {
        const Kept& last = kept_.parts().back().back();
        window.emplace(file_->reader.fd(), std::size_t{1} << 18, last.at + last.length);
    }
    char digits[KEY_DIGITS];
    auto o = order.begin();
    for (const std::vector<Kept>& part : kept_.parts())
        for (const Kept& k : part) {
            std::string_view key = key_digits(k.key, digits);
            for (; o != order.end() && added_key(added_[*o]) <= key; ++o) {
                const Added& a = added_[*o];
                f(added_key(a), added_text(a), a.matches);
            }
            if (o != order.begin() && added_key(added_[*(o - 1)]) == key) continue;  // replaced
            auto text = window->get(k.at, k.length);
            if (!text || !*text || text_hash(**text) != k.hash) continue;
            f(key, **text, true);
        }
    for (; o != order.end(); ++o) f(added_key(added_[*o]), added_text(added_[*o]), added_[*o].matches);
}

std::optional<CatalogOutline> Catalog::kept_outline(const Kept& k) const {
    if (k.path_length != NOT_PLAIN) {
        PlainWhole whole = kept_whole(k);
        return CatalogOutline{std::string(facts_.at(k.facts, k.path_length)), std::string(whole.view()), true, k.size};
    }
    auto text = kept_text(k);
    if (!text) return std::nullopt;
    if (auto plain = plain_outline(*text)) return plain;
    auto value = read_entry(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return value_outline(*value);
}

std::optional<json::Value> Catalog::find(std::string_view digest) const {
    auto found = locate(digest);
    if (!found) return std::nullopt;
    std::optional<std::string> read;
    auto text = found_text(*found, read);
    if (!text) return std::nullopt;
    return read_entry(*text);
}

std::optional<CatalogOutline> Catalog::outline(const Found& found) const {
    if (!found) return std::nullopt;
    if (const Kept* k = kept_of(found)) return kept_outline(*k);
    std::string_view text = added_text(added_of(found));
    if (auto plain = plain_outline(text)) return plain;
    auto value = read_entry(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value_outline(*value);
}

std::optional<Catalog::PlainWhole> Catalog::plain_whole(const Found& found) const {
    if (!found) return std::nullopt;
    if (const Kept* k = kept_of(found)) {
        if (k->path_length == NOT_PLAIN) return std::nullopt;
        return kept_whole(*k);
    }
    PlainWhole out;
    auto plain = plain_view(added_text(added_of(found)));
    if (!plain) return std::nullopt;
    out.text_ = plain->whole;
    return out;
}

Catalog::PlainWhole Catalog::kept_whole(const Kept& k) const {
    PlainWhole out;
    if (k.whole_length == HEX_WHOLE) {
        Key bytes;
        std::memcpy(bytes.data(), facts_.at(k.facts, std::size_t{k.path_length} + bytes.size()).data() + k.path_length,
                    bytes.size());
        key_digits(bytes, out.digits_);
        out.hex_ = true;
    } else {
        out.text_ = facts_.at(k.facts, std::size_t{k.path_length} + k.whole_length).substr(k.path_length);
    }
    return out;
}

std::optional<CatalogOutline> Catalog::outline(std::string_view digest) const {
    auto found = locate(digest);
    if (!found) return std::nullopt;
    return outline(*found);
}

std::optional<Result<weave::Weave>> Catalog::weave(std::string_view digest) const {
    auto found = locate(digest);
    if (!found) return std::nullopt;
    std::optional<std::string> read;
    auto text = found_text(*found, read);
    if (!text) return std::nullopt;
    std::vector<drift::DriftRef> drifts;
    if (auto plain = plain_outline(*text, &drifts))
        return Result<weave::Weave>(weave::Weave{std::move(*plain->path), plain->size, std::move(*plain->whole),
                                                 std::move(drifts)});
    auto value = read_entry(*text);
    if (!value) return std::nullopt;
    return weave::Weave::from_json(*value);
}

void Catalog::insert_or_assign(std::string digest, const json::Value& value) {
    std::string text = json::dump(value);
    store(digest, text, written_under_digest(digest, value, text));
}

bool Catalog::insert_matching(std::string digest, const json::Value& value) {
    std::string text = json::dump(value);
    if (!written_under_digest(digest, value, text)) return false;
    store(digest, text, true);
    return true;
}

void Catalog::insert_weave_text(std::string digest, std::string text) {
    // A weave's value is just the four members in the form the digest reads, its size an integer:
    // its compact text is the canonical one once escaped to ASCII.
    bool matches = false;
    if (below_delete(text)) {
        matches = hex_digest(text) == digest;
    } else if (auto value = json::parse(text)) {
        matches = written_under_digest(digest, *value, text);
    }
    store(digest, text, matches);
}

void Catalog::store(std::string_view digest, std::string_view text, bool matches) {
    if (auto i = added_index(digest)) {
        // The new text goes after the others; the key is written again beside it.
        Added& a = added_[*i];
        a.place = texts_.add(digest, text);
        a.text_length = text.size();
        a.matches = matches;
        return;
    }
    if (kept_place(digest)) ++shadowed_;
    added_.push_back(Added{texts_.add(digest, text), static_cast<std::uint32_t>(digest.size()), text.size(), matches});
    index_added();
}

bool Catalog::operator==(const Catalog& other) const {
    if (size() != other.size()) return false;
    using Entries = std::vector<std::pair<std::string, std::string>>;
    auto entries = [](const Catalog& c) {
        Entries out;
        c.each([&](std::string_view key, std::string_view text, bool) { out.emplace_back(key, text); });
        return out;
    };
    Entries mine = entries(*this), theirs = entries(other);
    if (mine.size() != theirs.size()) return false;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        if (mine[i].first != theirs[i].first) return false;
        if (mine[i].second != theirs[i].second && read_entry(mine[i].second) != read_entry(theirs[i].second))
            return false;
    }
    return true;
}

namespace {

// The seal and the body's end of a file of `size` bytes whose last bytes are `tail` (at most
// `SEALED_TAIL` of them), when it ends in a seal member.
constexpr std::size_t SEAL_MEMBER = SEAL_OPEN.size() + SEAL_TEXT + 2;  // the seal member, its quote and "}"
constexpr std::size_t SEALED_TAIL = SEAL_MEMBER + 1;                    // and the comma before it
struct SealedTail {
    std::uint64_t body_end;
    std::string seal;
};
std::optional<SealedTail> sealed_tail(std::uint64_t size, std::string_view tail) {
    if (size < SEALED_TAIL || tail.size() != SEALED_TAIL || !tail.ends_with("\"}")) return std::nullopt;
    if (tail.substr(1, SEAL_OPEN.size()) != SEAL_OPEN) return std::nullopt;
    std::uint64_t body_end = size - SEAL_MEMBER;
    if (tail.front() == ',') --body_end;
    if (body_end == 0) return std::nullopt;
    return SealedTail{body_end, std::string(tail.substr(1 + SEAL_OPEN.size(), SEAL_TEXT))};
}

}  // namespace

template <class Plain>
bool Catalog::keep(KeptPart& part, std::string_view key, std::string_view text, std::uint64_t at, const Plain* plain,
                   std::uint64_t from, std::uint64_t room_until) {
    if (!keepable(text)) return false;
    // Room for as many entries as the first ones say the file holds, so that the entries are
    // not copied while they grow.
    if (part.kept.size() == 64) {
        const double per_entry = static_cast<double>(at + text.size() - from) / 64;
        part.kept.reserve(static_cast<std::size_t>(static_cast<double>(room_until - from) / per_entry * 1.05) + 64);
    }
    Kept k;
    k.key = *key_bytes<Key>(key);
    k.at = at;
    k.length = static_cast<std::uint32_t>(text.size());
    k.hash = text_hash(text);
    if (held_plain(plain)) {
        // A whole of 64 lowercase hex digits (every weave's) is held as its 32 bytes.
        if (auto bytes = key_bytes<Key>(plain->whole)) {
            k.facts = part.facts.add(plain->path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            k.whole_length = HEX_WHOLE;
        } else {
            k.facts = part.facts.add(plain->path, plain->whole);
            k.whole_length = static_cast<std::uint16_t>(plain->whole.size());
        }
        k.path_length = static_cast<std::uint16_t>(plain->path.size());
        k.size = plain->size;
    }
    part.kept.push_back(k);
    return true;
}

namespace {

// A sealed body is split on several threads from this size on, each part at least this large.
constexpr std::uint64_t PART_BYTES = std::uint64_t{1} << 19;
constexpr std::size_t MOST_PARTS = 4;
// What each part's reads take at a time: a 3 MB catalog is then read in about a hundred reads.
constexpr std::size_t PART_WINDOW = std::size_t{1} << 15;

// The place of the first comma at or after `at` that stands between a closing brace and what
// reads as a member's head `"<64 lowercase hex digits>":{`, and that head's key, looked for in a
// piece of the body [0, end). Only a guess at where a member begins (a text can hold the same
// bytes): the caller checks it.
struct MemberStart {
    std::uint64_t comma = 0;
    std::string key;
};
std::optional<MemberStart> member_comma_after(int fd, std::uint64_t at, std::uint64_t end) {
    if (at == 0 || at >= end) return std::nullopt;
    // Read from the byte before `at`, so that the brace before a comma at `at` is seen. A few KiB
    // hold many members' heads; where they hold none the piece is read again twice as large, up
    // to 64 KiB (the first head in a piece is the first in any larger one).
    --at;
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1 << 16));
    for (std::size_t want = std::min<std::size_t>(most, 1 << 12);; want = std::min(most, want * 2)) {
        auto piece = read_at(fd, at, want);
        if (!piece) return std::nullopt;
        std::string_view t = *piece;
        for (std::size_t i = t.find("},\""); i != std::string_view::npos; i = t.find("},\"", i + 1)) {
            std::string_view head = t.substr(i + 2);
            if (head.size() >= KEY_DIGITS + 4 && lower_hex(head.substr(1, KEY_DIGITS)) &&
                head.substr(KEY_DIGITS + 1, 3) == "\":{")
                return MemberStart{at + i + 1, std::string(head.substr(1, KEY_DIGITS))};
        }
        if (want == most) return std::nullopt;
    }
}

// SHA-256 of the bytes [0, end) of the file, as `finish_hex` gives it; nothing when they cannot
// all be read.
std::optional<std::string> body_digest(int fd, std::uint64_t end) {
    drift::Hasher hash;
    FileWindow window(fd, PART_WINDOW, end);
    for (std::uint64_t at = 0; at < end; at += PART_WINDOW) {
        auto piece = window.get(at, static_cast<std::size_t>(std::min<std::uint64_t>(end - at, PART_WINDOW)));
        if (!piece || !*piece) return std::nullopt;
        hash.update(**piece);
    }
    return hash.finish_hex();
}

// A part of a sealed body as the split shares them out: its bytes, and for every part but the
// first the key of the member it begins with, which every key of the parts before stays below.
struct SplitPart {
    BodyPart body;
    std::string first;
};

// The members of a large sealed file whose body is its bytes [0, body_end), split in parts on
// several threads, checked against `seal`: together exactly what one split from the start finds.
// `start(parts)` is told the parts first; `add(p, key, text, at, plain)` then takes each member of
// part `p` in file order, on the thread that splits that part (false stops the split), and only a
// key within the part's range (at least its first, below the next part's first). False when the
// body is not large or does not split that way (the split from the start then decides; what the
// parts were given is then void).
template <class Start, class Add>
bool split_in_parts(int fd, std::uint64_t body_end, std::string_view seal, Start& start, Add& add) {
    const std::size_t parts = static_cast<std::size_t>(std::min<std::uint64_t>(
        {MOST_PARTS, body_end / PART_BYTES, std::max(1u, std::thread::hardware_concurrency())}));
    if (parts < 2) return false;
    // Each part but the first begins at a comma found near its share of the body.
    std::vector<SplitPart> bounds{SplitPart{BodyPart{0, body_end}, {}}};
    for (std::size_t p = 1; p < parts; ++p) {
        auto member = member_comma_after(fd, body_end / parts * p, body_end);
        if (!member || member->comma <= bounds.back().body.from) continue;
        bounds.back().body.until = member->comma;
        bounds.push_back(SplitPart{BodyPart{member->comma, body_end}, std::move(member->key)});
    }
    if (bounds.size() < 2) return false;
    start(std::as_const(bounds));
    std::vector<char> split_whole(bounds.size(), 0);
    std::optional<std::string> digest;
    {
        auto run = [&](std::size_t p) {
            FileWindow window(fd, PART_WINDOW, body_end);
            bool first = true;
            // Each part is split up to where the next begins (so that one begins where a member of
            // the split from the start begins, with the key seen there), and its keys stay below
            // the next part's first: the keys rise across the joins.
            auto member = [&](std::string_view key, std::string_view text, std::uint64_t at, const PlainView* plain) {
                if (first && p > 0 && key != bounds[p].first) return false;
                if (p + 1 < bounds.size() && !(key < std::string_view(bounds[p + 1].first))) return false;
                first = false;
                return add(p, key, text, at, plain);
            };
            auto members = sealed_members(window, body_end, nullptr, member, bounds[p].body);
            split_whole[p] = members && *members && !first;
        };
        auto seal_digest = [&] { digest = body_digest(fd, body_end); };
        // What a thread the system does not start would have done is done here.
        std::vector<std::size_t> left;
        bool digest_left = false;
        std::vector<std::jthread> crew;
        for (std::size_t p = 1; p < bounds.size(); ++p) {
            try {
                crew.emplace_back(run, p);
            } catch (const std::system_error&) {
                left.push_back(p);
            }
        }
        try {
            crew.emplace_back(seal_digest);
        } catch (const std::system_error&) {
            digest_left = true;
        }
        run(0);
        for (std::size_t p : left) run(p);
        if (digest_left) seal_digest();
    }
    for (char whole : split_whole)
        if (!whole) return false;
    return digest == seal;
}

// The members of the sealed file of `size` bytes open as `fd`, split where they lie with the seal
// checked over the bytes the split reads: in parts on several threads where the body is large and
// splits so, else from the start as one part. `start` and `add` are as for `split_in_parts`;
// `start` is told the one part of the split from the start after a split in parts that failed.
// True when every member was split and the seal matches; false when the file is not one split so
// (it is then read as text).
template <class Start, class Add>
Result<bool> split_sealed(int fd, std::uint64_t size, Start&& start, Add&& add) {
    if (size < SEALED_TAIL) return false;
    FileWindow window(fd, std::size_t{1} << 18, size);
    VESK_ASSIGN(auto tail, window.get(size - SEALED_TAIL, SEALED_TAIL));
    std::optional<SealedTail> shape = tail ? sealed_tail(size, *tail) : std::nullopt;
    if (!shape) return false;
    if (split_in_parts(fd, shape->body_end, shape->seal, start, add)) return true;
    const std::vector<SplitPart> whole{SplitPart{BodyPart{0, shape->body_end}, {}}};
    start(whole);
    drift::Hasher hash;
    auto member = [&](std::string_view key, std::string_view text, std::uint64_t at, const PlainView* plain) {
        return add(std::size_t{0}, key, text, at, plain);
    };
    VESK_ASSIGN(bool members, sealed_members(window, shape->body_end, &hash, member));
    return members && hash.finish_hex() == shape->seal;
}

}  // namespace

void Catalog::keep_parts(std::vector<KeptPart> parts) {
    // The facts of every part are moved after those before, block by block; a part's entries are
    // then told where their blocks went.
    facts_.clear();
    std::vector<std::vector<Kept>> kept;
    kept.reserve(parts.size());
    for (KeptPart& part : parts) {
        const std::uint32_t shift = facts_.take(std::move(part.facts));
        if (shift != 0)
            for (Kept& k : part.kept)
                if (k.path_length != NOT_PLAIN) k.facts.block += shift;
        kept.push_back(std::move(part.kept));
    }
    kept_ = KeptEntries(std::move(kept));
    index_buckets();
}

Result<Catalog> load_catalog(const std::filesystem::path& path) {
    Catalog catalog;
    auto opened = io::FdReader::open(path.c_str());
    if (!opened) {
        if (opened.error().kind() == ErrorKind::NotFound) return catalog;
        return std::unexpected(std::move(opened).error());
    }
    // The catalog of the entries split from the sealed file, left open for their texts.
    auto sealed_catalog = [&](std::vector<Catalog::KeptPart> parts) {
        catalog.keep_parts(std::move(parts));
        catalog.file_ = std::make_shared<const Catalog::KeptFile>(std::move(*opened));
        return std::move(catalog);
    };
    auto meta = platform::fstat(opened->fd());
    if (meta && meta->is_file()) {
        // A file that still matches its seal holds what a checking writer wrote (compact UTF-8
        // text): it is split where it lies, its seal checked over the bytes the split reads, and
        // left open for the entries' texts.
        std::vector<Catalog::KeptPart> parts;
        std::vector<BodyPart> bodies;
        auto start = [&](const std::vector<SplitPart>& split) {
            parts = std::vector<Catalog::KeptPart>(split.size());
            bodies.clear();
            for (const SplitPart& part : split) bodies.push_back(part.body);
        };
        auto keep = [&](std::size_t p, std::string_view key, std::string_view text, std::uint64_t at,
                        const PlainView* plain) {
            return Catalog::keep(parts[p], key, text, at, plain, bodies[p].from, bodies[p].until);
        };
        VESK_ASSIGN(bool split, split_sealed(opened->fd(), meta->size, start, keep));
        if (split) return sealed_catalog(std::move(parts));
    }
    VESK_ASSIGN(std::string text, read_rest(*opened, meta ? meta->size : 0));
    opened = std::unexpected(Error(ErrorKind::NotFound, std::string()));  // closed
    std::optional<SealedText> shape = sealed_shape(text);
    bool sealed = false;
    if (shape) {
        sealed = hex_digest(shape->body) == shape->seal;
        if (sealed) {
            // Changed since the split above, or read whole for another reason: the entries are kept
            // as the texts they are.
            Catalog split;
            TextWindow window{shape->body};
            auto keep = [&](std::string_view key, std::string_view entry, std::uint64_t, const PlainView*) {
                split.store(key, entry, true);
                return true;
            };
            VESK_ASSIGN(bool members, sealed_members(window, shape->body.size(), nullptr, keep));
            if (members) return split;
        }
    }
    if (!text::valid_utf8(text)) return catalog;
    // Read leniently: a damaged file is an empty catalog, and a key given twice keeps its last
    // value (the strict reader of the engine would refuse both).
    json::Value parsed = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
    text = std::string();
    if (parsed.is_discarded() || !parsed.is_object()) return catalog;
    auto& members = parsed.get_ref<json::Value::object_t&>();
    for (auto& [key, value] : members) {
        if (sealed) {
            if (key.empty()) continue;
        } else {
            auto canonical = canonical_text(value);
            if (!canonical || hex_digest(*canonical) != key) continue;
        }
        catalog.store(key, json::dump(value), true);
    }
    return catalog;
}

std::optional<CatalogWholes> CatalogWholes::read(const std::filesystem::path& path, std::size_t count,
                                                 const Digest& digest, const Expected& expected) {
    if (count > UINT32_MAX) return std::nullopt;
    CatalogWholes out;
    out.agrees_.assign(count, 0);
    auto opened = io::FdReader::open(path.c_str());
    if (!opened) {
        if (opened.error().kind() == ErrorKind::NotFound) return out;
        return std::nullopt;
    }
    auto meta = platform::fstat(opened->fd());
    if (!meta || !meta->is_file()) return std::nullopt;
    // The places asked, in the order of their digests, which is the order the file's members
    // come in: keys of 64 lowercase hexadecimal digits (the only ones a catalog holds) are in the
    // order of their texts. Each place keeps its digest's first four bytes, which decide nearly
    // every comparison; the digest itself stays where `digest` gives it.
    struct Asked {
        std::uint32_t head;
        std::uint32_t place;
    };
    auto head_of = [](std::string_view key) {
        unsigned char bytes[4];
        text::lower_hex_bytes(key.substr(0, 8), bytes);
        return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
    };
    std::vector<Asked> order;
    for (std::size_t i = 0; i < count; ++i) {
        const auto d = digest(i);
        if (d && key_bytes<Catalog::Key>(*d)) order.push_back({head_of(*d), static_cast<std::uint32_t>(i)});
    }
    // The asked place `a` against the key `key` whose head is `head`.
    auto compare = [&](const Asked& a, std::uint32_t head, std::string_view key) {
        if (a.head != head) return a.head < head ? -1 : 1;
        return digest(a.place)->compare(key);
    };
    std::sort(order.begin(), order.end(), [&](const Asked& a, const Asked& b) {
        return a.head != b.head ? a.head < b.head : *digest(a.place) < *digest(b.place);
    });
    // Each part of the file looks among the places of the digests within its own range of keys,
    // from the first on as its keys rise: the parts write to places of their own.
    std::vector<std::size_t> next, ends;
    bool asked_again = false;
    auto start = [&](const std::vector<SplitPart>& parts) {
        // What a split that failed wrote is void.
        if (asked_again) std::fill(out.agrees_.begin(), out.agrees_.end(), 0);
        asked_again = true;
        next.assign(parts.size(), 0);
        ends.assign(parts.size(), order.size());
        for (std::size_t p = 1; p < parts.size(); ++p) {
            const std::string_view first = parts[p].first;
            const std::uint32_t head = head_of(first);
            next[p] = static_cast<std::size_t>(
                std::lower_bound(order.begin(), order.end(), first,
                                 [&](const Asked& a, std::string_view k) { return compare(a, head, k) < 0; }) -
                order.begin());
            ends[p - 1] = next[p];
        }
    };
    auto add = [&](std::size_t p, std::string_view key, std::string_view text, std::uint64_t, const PlainView* plain) {
        if (!Catalog::keepable(text)) return false;
        const std::uint32_t head = head_of(key);
        std::size_t& at = next[p];
        while (at < ends[p] && compare(order[at], head, key) < 0) ++at;
        for (; at < ends[p] && compare(order[at], head, key) == 0; ++at) {
            // The plain whole the loaded catalog gives is the member's whole text: one of 64
            // lowercase hexadecimal digits is held as its bytes and given back as the same digits.
            if (!Catalog::held_plain(plain)) continue;
            const std::uint32_t place = order[at].place;
            out.agrees_[place] = expected(place, plain->whole);
        }
        return true;
    };
    auto split = split_sealed(opened->fd(), meta->size, start, add);
    if (!split || !*split) return std::nullopt;
    return out;
}

template <class Put>
std::pair<std::size_t, bool> Catalog::put_entries(Put&& put) const {
    std::size_t n = 0;
    bool all_match = true;
    std::string head;
    put(std::string_view("{"));
    each([&](std::string_view key, std::string_view text, bool matches) {
        head.clear();
        if (n > 0) head += ',';
        json::append_string(head, key);
        head += ':';
        put(std::string_view(head));
        put(text);
        ++n;
        all_match = all_match && matches;
    });
    return {n, all_match};
}

Status save_catalog(const std::filesystem::path& path, const Catalog& catalog) {
    return settle::atomic_write_streamed(path, [&](const settle::PieceSink& sink) -> Status {
        // Written a large piece at a time; the seal is the digest of every byte before it.
        constexpr std::size_t PIECE = std::size_t{1} << 18;
        std::string piece;
        piece.reserve(PIECE);
        drift::Hasher hash;
        Status written;
        auto flush = [&] {
            hash.update(piece);
            if (written) written = sink(piece);
            piece.clear();
        };
        auto [n, all_match] = catalog.put_entries([&](std::string_view bytes) {
            piece += bytes;
            if (piece.size() >= PIECE) flush();
        });
        if (n > 0 && all_match) {
            // The seal member takes the closing brace's place.
            flush();
            piece += ',';
            piece += SEAL_OPEN;
            piece += hash.finish_hex();
            piece += '"';
        }
        piece += '}';
        if (written) written = sink(piece);
        return written;
    });
}

std::optional<std::string> common_whole(const anchor::Entry* entry, const Catalog& catalog) {
    if (!entry || !entry->weave_digest) return std::nullopt;
    auto outline = catalog.outline(*entry->weave_digest);
    if (!outline || outline->path != entry->path) return std::nullopt;
    return std::move(outline->whole);
}

std::optional<std::string> common_whole(const anchor::Row* row, const Catalog& catalog) {
    const auto digest = row ? row->weave_digest() : std::nullopt;
    if (!digest) return std::nullopt;
    auto outline = catalog.outline(*digest);
    if (!outline || outline->path != row->path()) return std::nullopt;
    return std::move(outline->whole);
}

Result<const std::string*> string_field_text(const json::Value& value, std::string_view name) {
    if (value.is_object()) {
        auto it = value.find(name);
        if (it != value.end() && it->is_string()) return &it->get_ref<const std::string&>();
    }
    return std::unexpected(cli_err("current 条目缺少字符串字段 " + std::string(name)));
}

Result<std::string> string_field(const json::Value& value, std::string_view name) {
    VESK_ASSIGN(const std::string* text, string_field_text(value, name));
    return *text;
}

bool observed_by_commit(const anchor::Entry& entry, std::optional<std::string_view> expected_id) {
    return !expected_id || entry.kind == "file" || (entry.current_id && *entry.current_id == *expected_id);
}

void mark_observed(std::vector<anchor::Entry>& entries, std::string_view new_id,
                   std::optional<std::string_view> expected_id) {
    for (auto& entry : entries)
        if (observed_by_commit(entry, expected_id)) entry.current_id = std::string(new_id);
}

}  // namespace vesk::commands
