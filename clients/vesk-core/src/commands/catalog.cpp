#include "commands/catalog.h"

#include <bit>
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

// Reads the whole file; "not found" is reported as an absent result.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
    auto opened = io::FdReader::open(path.c_str());
    if (!opened) {
        if (opened.error().kind() == ErrorKind::NotFound) return std::optional<std::string>{};
        return std::unexpected(std::move(opened).error());
    }
    // Read into a buffer of the file's size (one more byte shows that it has not grown).
    std::string text;
    std::size_t have = 0;
    // Grown without filling what the reads overwrite.
    auto grow = [&text](std::size_t size) { text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
    if (auto meta = platform::fstat(opened->fd()); meta && meta->is_file()) grow(meta->size + 1);
    for (;;) {
        if (have == text.size()) grow(std::max<std::size_t>(text.size() * 2, 65536));
        auto n = opened->read(std::span<char>(text.data() + have, text.size() - have));
        if (!n) {
            if (n.error().kind() == ErrorKind::Interrupted) continue;
            return std::unexpected(std::move(n).error());
        }
        if (*n == 0) break;
        have += *n;
    }
    text.resize(have);
    return std::optional<std::string>(std::move(text));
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
// A sealed text of at least this many bytes has its seal checked on a thread of its own.
constexpr std::size_t SEAL_CHECKED_APART = 1 << 20;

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
std::optional<PlainView> plain_view(std::string_view text, std::vector<drift::DriftRef>* drifts_out = nullptr) {
    PlainReader r{text};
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
    if (!r.eat('}') || !r.at_end() || !path || !whole || !size || !drifts) return std::nullopt;
    return PlainView{*path, *whole, *size};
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

// The members of a sealed file's body as the writer wrote them: `{`, then `"digest":{...}`
// members in strictly rising key order separated by commas. Nothing when the body has another
// shape; the caller then reads the file as JSON.
// Each member's key and text go to `add(key, text)`, both views into `body`.
template <class Add>
bool sealed_members(std::string_view body, Add&& add) {
    if (body.empty() || body.front() != '{') return false;
    std::size_t i = 1;
    std::string_view last;
    while (i < body.size()) {
        if (!last.empty()) {
            if (body[i] != ',') return false;
            ++i;
        }
        constexpr std::size_t KEY = 64;
        if (body.size() - i < KEY + 3 || body[i] != '"' || body[i + KEY + 1] != '"' || body[i + KEY + 2] != ':')
            return false;
        std::string_view key = body.substr(i + 1, KEY);
        if (!lower_hex(key) || (!last.empty() && !(last < key))) return false;
        std::size_t start = i + KEY + 3;
        auto end = object_end(body, start);
        if (!end) return false;
        add(key, body.substr(start, *end - start));
        last = key;
        i = *end;
    }
    return true;
}

}  // namespace

Catalog::Catalog(std::initializer_list<std::pair<std::string, json::Value>> entries) {
    for (const auto& [key, value] : entries) insert_or_assign(key, value);
}

namespace {

// The first eight bytes of `key` as a number (missing bytes zero) that orders keys as their
// bytes do, up to ties.
std::uint64_t key_prefix(std::string_view key) {
    if (key.size() >= 8) {
        std::uint64_t p;
        std::memcpy(&p, key.data(), 8);
        if constexpr (std::endian::native == std::endian::little) p = __builtin_bswap64(p);
        return p;
    }
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < 8; ++i) p = (p << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return p;
}

}  // namespace

namespace {

constexpr unsigned BUCKET_DIGITS = 3;
constexpr std::size_t BUCKETS = std::size_t{1} << (4 * BUCKET_DIGITS);
// Keys of a sealed file with fewer entries than this are searched without buckets.
constexpr std::size_t BUCKETED_KEYS = 1024;

// The value of the first three digits of `key`, when they are lowercase hexadecimal.
std::optional<std::size_t> bucket_of(std::string_view key) {
    if (key.size() < BUCKET_DIGITS) return std::nullopt;
    std::size_t b = 0;
    for (std::size_t i = 0; i < BUCKET_DIGITS; ++i) {
        char c = key[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return std::nullopt;
        b = b * 16 + d;
    }
    return b;
}

// `bucket_of` a viewed key, read from its prefix.
std::size_t prefix_bucket(std::uint64_t prefix) {
    char digits[BUCKET_DIGITS];
    for (std::size_t i = 0; i < BUCKET_DIGITS; ++i) digits[i] = static_cast<char>((prefix >> (56 - 8 * i)) & 0xff);
    return *bucket_of(std::string_view(digits, BUCKET_DIGITS));
}

}  // namespace

std::size_t Catalog::viewed_index(std::string_view key) const {
    // A search over the prefixes alone, the keys read only where prefixes tie: a lookup then
    // touches no entry's text but the one it finds. Keys ordered by their bytes are ordered by
    // their first digits, so where buckets are kept, the search stays inside the key's bucket.
    const std::uint64_t p = key_prefix(key);
    std::size_t lo = 0, hi = viewed_.size();
    if (!buckets_.empty()) {
        if (auto b = bucket_of(key)) {
            lo = buckets_[*b];
            hi = buckets_[*b + 1];
        }
    }
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (prefixes_[mid] < p || (prefixes_[mid] == p && viewed_[mid].key < key))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void Catalog::index_buckets() {
    // Every viewed key is 64 lowercase hexadecimal digits (the sealed reader takes no other).
    if (viewed_.size() < BUCKETED_KEYS || viewed_.size() > UINT32_MAX) return;
    buckets_.assign(BUCKETS + 1, 0);
    std::size_t at = 0;
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        buckets_[b] = static_cast<std::uint32_t>(at);
        while (at < viewed_.size() && prefix_bucket(prefixes_[at]) == b) ++at;
    }
    buckets_[BUCKETS] = static_cast<std::uint32_t>(at);
}

void Catalog::clear() {
    entries_.clear();
    viewed_.clear();
    prefixes_.clear();
    buckets_.clear();
    shadowed_ = 0;
    file_.reset();
}

std::optional<std::string_view> Catalog::text_of(std::string_view digest) const {
    if (auto it = entries_.find(digest); it != entries_.end()) return std::string_view(it->second.text);
    std::size_t v = viewed_index(digest);
    if (v < viewed_.size() && viewed_[v].key == digest) return viewed_[v].text;
    return std::nullopt;
}

template <class F>
void Catalog::each(F&& f) const {
    auto v = viewed_.begin();
    auto e = entries_.begin();
    while (v != viewed_.end() || e != entries_.end()) {
        if (e == entries_.end() || (v != viewed_.end() && v->key < e->first)) {
            f(v->key, v->text, true);
            ++v;
            continue;
        }
        if (v != viewed_.end() && v->key == e->first) ++v;
        f(std::string_view(e->first), std::string_view(e->second.text), e->second.matches);
        ++e;
    }
}

std::optional<json::Value> Catalog::find(std::string_view digest) const {
    auto t = text_of(digest);
    if (!t) return std::nullopt;
    return read_entry(*t);
}

std::optional<Catalog::Found> Catalog::locate(std::string_view digest) const {
    auto t = text_of(digest);
    if (!t) return std::nullopt;
    return Found(*t);
}

std::optional<CatalogOutline> Catalog::outline(const Found& found) const {
    if (auto plain = plain_outline(found.text_)) return plain;
    auto value = read_entry(found.text_);
    if (!value || !value->is_object()) return std::nullopt;
    return value_outline(*value);
}

std::optional<std::string_view> Catalog::plain_whole(const Found& found) const {
    auto plain = plain_view(found.text_);
    if (!plain) return std::nullopt;
    return plain->whole;
}

std::optional<CatalogOutline> Catalog::outline(std::string_view digest) const {
    auto found = locate(digest);
    if (!found) return std::nullopt;
    return outline(*found);
}

std::optional<Result<weave::Weave>> Catalog::weave(std::string_view digest) const {
    auto t = text_of(digest);
    if (!t) return std::nullopt;
    std::vector<drift::DriftRef> drifts;
    if (auto plain = plain_outline(*t, &drifts))
        return Result<weave::Weave>(weave::Weave{std::move(*plain->path), plain->size, std::move(*plain->whole),
                                                 std::move(drifts)});
    auto value = read_entry(*t);
    if (!value) return std::nullopt;
    return weave::Weave::from_json(*value);
}

void Catalog::insert_or_assign(std::string digest, const json::Value& value) {
    Entry e;
    e.text = json::dump(value);
    e.matches = written_under_digest(digest, value, e.text);
    store(std::move(digest), std::move(e));
}

bool Catalog::insert_matching(std::string digest, const json::Value& value) {
    Entry e;
    e.text = json::dump(value);
    e.matches = written_under_digest(digest, value, e.text);
    if (!e.matches) return false;
    store(std::move(digest), std::move(e));
    return true;
}

void Catalog::insert_weave_text(std::string digest, std::string text) {
    // A weave's value is just the four members in the form the digest reads, its size an integer:
    // its compact text is the canonical one once escaped to ASCII.
    Entry e;
    if (below_delete(text)) {
        e.matches = hex_digest(text) == digest;
    } else if (auto value = json::parse(text)) {
        e.matches = written_under_digest(digest, *value, text);
    }
    e.text = std::move(text);
    store(std::move(digest), std::move(e));
}

void Catalog::store(std::string digest, Entry e) {
    auto at = entries_.lower_bound(digest);
    if (at != entries_.end() && at->first == digest) {
        at->second = std::move(e);
        return;
    }
    std::size_t v = viewed_index(digest);
    if (v < viewed_.size() && viewed_[v].key == digest) ++shadowed_;
    entries_.emplace_hint(at, std::move(digest), std::move(e));
}

bool Catalog::operator==(const Catalog& other) const {
    if (size() != other.size()) return false;
    std::vector<std::pair<std::string_view, std::string_view>> mine, theirs;
    each([&](std::string_view key, std::string_view text, bool) { mine.emplace_back(key, text); });
    other.each([&](std::string_view key, std::string_view text, bool) { theirs.emplace_back(key, text); });
    for (std::size_t i = 0; i < mine.size(); ++i) {
        if (mine[i].first != theirs[i].first) return false;
        if (mine[i].second != theirs[i].second && read_entry(mine[i].second) != read_entry(theirs[i].second))
            return false;
    }
    return true;
}

Result<Catalog> load_catalog(const std::filesystem::path& path) {
    Catalog catalog;
    VESK_ASSIGN(auto read, read_whole(path));
    if (!read) return catalog;
    // Held where the catalog keeps it, so that the views taken below stay valid.
    auto file = std::make_shared<const std::string>(std::move(*read));
    read.reset();
    const std::string_view text(*file);
    std::optional<SealedText> shape = sealed_shape(text);
    bool sealed = false;
    if (shape) {
        // A file that still matches its seal holds what a checking writer wrote (compact UTF-8
        // text): its members are kept as the views of their text, read when asked. A large one is
        // split while its seal is checked on a thread of its own.
        auto split = [&] {
            catalog.viewed_.reserve(shape->body.size() / 256);
            catalog.prefixes_.reserve(shape->body.size() / 256);
            return sealed_members(shape->body, [&](std::string_view key, std::string_view entry) {
                catalog.viewed_.push_back(Catalog::Viewed{key, entry});
                catalog.prefixes_.push_back(key_prefix(key));
            });
        };
        bool members = false;
        std::optional<std::jthread> checker;
        std::string digest;
        if (shape->body.size() >= SEAL_CHECKED_APART) {
            try {
                checker.emplace([&digest, body = shape->body] { digest = hex_digest(body); });
            } catch (const std::system_error&) {
            }
        }
        if (checker) {
            members = split();
            checker.reset();
        } else {
            digest = hex_digest(shape->body);
            if (digest == shape->seal) members = split();
        }
        sealed = digest == shape->seal;
        if (sealed && members) {
            catalog.file_ = std::move(file);
            catalog.index_buckets();
            return catalog;
        }
        catalog.viewed_ = {};
        catalog.prefixes_ = {};
    }
    if (!text::valid_utf8(text)) return catalog;
    // Read leniently: a damaged file is an empty catalog, and a key given twice keeps its last
    // value (the strict reader of the engine would refuse both).
    json::Value parsed = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
    file.reset();
    if (parsed.is_discarded() || !parsed.is_object()) return catalog;
    auto& members = parsed.get_ref<json::Value::object_t&>();
    for (auto& [key, value] : members) {
        if (sealed) {
            if (key.empty()) continue;
        } else {
            auto text = canonical_text(value);
            if (!text || hex_digest(*text) != key) continue;
        }
        Catalog::Entry e;
        e.text = json::dump(value);
        e.matches = true;
        catalog.entries_.emplace_hint(catalog.entries_.end(), key, std::move(e));
    }
    return catalog;
}

std::string catalog_text(const Catalog& catalog) {
    // Sized once (quotes, colon and comma around each entry, room for the seal): the text of a
    // catalog of thousands of entries is then never copied while it grows.
    std::size_t size = 2 + SEAL_OPEN.size() + 2 * 32 + 3;
    catalog.each([&](std::string_view key, std::string_view text, bool) { size += key.size() + text.size() + 4; });
    std::string out;
    out.reserve(size);
    out += '{';
    bool first = true;
    catalog.each([&](std::string_view key, std::string_view text, bool) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, key);
        out += ':';
        out += text;
    });
    out += '}';
    return out;
}

Status save_catalog(const std::filesystem::path& path, const Catalog& catalog) {
    std::string out = catalog_text(catalog);
    bool all_match = !catalog.empty();
    catalog.each([&](std::string_view, std::string_view, bool matches) { all_match = all_match && matches; });
    if (all_match) {
        // The seal member takes the closing brace's place; the digest is over the text before it.
        out.pop_back();
        std::string seal = hex_digest(out);
        out += ',';
        out += SEAL_OPEN;
        out += seal;
        out += '"';
        out += '}';
    }
    return settle::atomic_write(path, out);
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

void mark_observed(std::vector<anchor::Entry>& entries, std::string_view new_id,
                   std::optional<std::string_view> expected_id) {
    for (auto& entry : entries) {
        if (expected_id && entry.kind != "file") {
            if (!entry.current_id || *entry.current_id != *expected_id) continue;
        }
        entry.current_id = std::string(new_id);
    }
}

}  // namespace vesk::commands
