/*
 * Converts weaves to and from JSON and checks their contents. Writing has two forms, one in
 * declared key order and one in byte order, and value_text produces the second directly as text,
 * so it must change together with to_value. Reading goes through one template for both JSON types
 * and checks shape only; callers that need sums and digests checked call validate afterwards. The
 * key check and the digest collection work on the chunks of weaves already read.
 */
#include "weave.h"

#include <unordered_set>

namespace vesk::weave {

json::Ordered Weave::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["path"] = path;
    o["size"] = size;
    o["whole"] = whole;
    json::Ordered list = json::Ordered::array();
    for (const auto& d : drifts) list.push_back(d.to_ordered());
    o["drifts"] = std::move(list);
    return o;
}

std::string Weave::to_text() const { return json::dump(to_ordered()); }

json::Value Weave::to_value() const {
    json::Value o = json::Value::object();
    o["path"] = path;
    o["size"] = size;
    o["whole"] = whole;
    json::Value list = json::Value::array();
    for (const auto& d : drifts) list.push_back(d.to_value());
    o["drifts"] = std::move(list);
    return o;
}

// For path "a", size 3, whole "w" and one plain chunk of 3 bytes with digest "d" this gives
// {"drifts":[{"bytes":3,"digest":"d"}],"path":"a","size":3,"whole":"w"}.
std::string Weave::value_text() const {
    std::string out;
    // Only an estimate to save regrowth; escapes or chunks with optional fields may need more, and
    // the string then grows as usual.
    out.reserve(48 + path.size() + whole.size() + drifts.size() * 96);
    out += R"({"drifts":[)";
    for (std::size_t i = 0; i < drifts.size(); ++i) {
        const drift::DriftRef& d = drifts[i];
        if (i) out.push_back(',');
        // A chunk with any optional field is written through its value form, which knows where
        // those keys belong. The short path below covers exactly the two-key chunk.
        if (d.nonce || d.plain_bytes || d.e2ee || d.compressed) {
            out += json::dump(d.to_value());
            continue;
        }
        // The value form's keys in byte order: "bytes", then "digest".
        out += R"({"bytes":)";
        out += std::to_string(d.bytes);
        out += R"(,"digest":)";
        json::append_string(out, d.digest);
        out.push_back('}');
    }
    out += R"(],"path":)";
    json::append_string(out, path);
    out += R"(,"size":)";
    out += std::to_string(size);
    out += R"(,"whole":)";
    json::append_string(out, whole);
    out.push_back('}');
    return out;
}

namespace {

template <class J>
Result<Weave> read_weave(const J& v) {
    // The numbers given to required below are positions in this name list, so the list and the
    // calls must be reordered together.
    VESK_ASSIGN(auto f, json::Fields<J>::read(v, {"path", "size", "whole", "drifts"}, "weave"));
    Weave w;
    VESK_ASSIGN(const J* path, f.required(0));
    VESK_ASSIGN(w.path, json::to_string(*path, "weave.path"));
    VESK_ASSIGN(const J* size, f.required(1));
    VESK_ASSIGN(w.size, json::to_u64(*size, "weave.size"));
    VESK_ASSIGN(const J* whole, f.required(2));
    VESK_ASSIGN(w.whole, json::to_string(*whole, "weave.whole"));
    VESK_ASSIGN(const J* drifts, f.required(3));
    if (!drifts->is_array())
        return fail(json::error("weave.drifts: expected an array, found " + std::string(drifts->type_name())));
    w.drifts.reserve(drifts->size());
    for (const auto& d : *drifts) {
        VESK_ASSIGN(auto ref, drift::DriftRef::from_json(d));
        w.drifts.push_back(std::move(ref));
    }
    return w;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<Weave> Weave::from_json(const json::Value& v) { return read_weave(v); }
Result<Weave> Weave::from_json(const json::Ordered& v) { return read_weave(v); }

Result<Weave> Weave::parse(std::string_view text) {
    VESK_ASSIGN(auto v, json::parse(text));
    return read_weave(v);
}

Status Weave::validate() const {
    std::uint64_t sum = 0;
    for (const auto& d : drifts) {
        const std::uint64_t len = d.plain_bytes ? *d.plain_bytes : d.bytes;
        // Without the overflow test a wrapped sum could match: lengths 2^64 - 1 and 4 would add up
        // to 3 and pass for a weave of size 3. No chunks and size 0 is valid.
        if (__builtin_add_overflow(sum, len, &sum)) return fail(ErrorKind::InvalidData, std::string(SIZE_MISMATCH));
    }
    if (sum != size) return fail(ErrorKind::InvalidData, std::string(SIZE_MISMATCH));
    for (const auto& d : drifts) {
        bool ok = d.digest.size() == 64;
        for (std::size_t i = 0; ok && i < d.digest.size(); ++i) ok = is_hex_digit(d.digest[i]);
        if (!ok) return fail(ErrorKind::InvalidData, std::string(INVALID_DRIFT_DIGEST));
    }
    return {};
}

// Having a key only skips the check; whether it fits the chunks is not decided here.
Status Weave::require_decryption_key(bool has_key) const {
    if (has_key) return {};
    for (const auto& d : drifts)
        if (d.nonce || d.plain_bytes || d.e2ee || d.compressed)
            return fail(ErrorKind::InvalidData, std::string(NEEDS_DECRYPTION_KEY));
    return {};
}

std::vector<std::string> collect_digests(std::span<const Weave> weaves) {
    // The views point into the digests of the weaves, which outlive this call. Views into the
    // result would break when the vector grows and moves its short strings.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> out;
    for (const auto& w : weaves)
        for (const auto& d : w.drifts)
            if (seen.insert(d.digest).second) out.push_back(d.digest);
    return out;
}

}  // namespace vesk::weave
