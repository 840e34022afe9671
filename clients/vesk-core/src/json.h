// The engine's strict JSON layer over nlohmann's basic_json.
//
// Reading rejects duplicate keys and never throws; numbers keep their unsigned, signed and floating
// forms apart, and the typed readers refuse a value that does not fit instead of converting it.
// Two value types cover the two member orders the engine writes:
//   `json::Value`   objects come out with their keys in byte order (JSON values, request bodies);
//                   they are held as sorted arrays of members (sorted_members.h), not as maps;
//   `json::Ordered` objects keep the order members were added (records written as text).
// `dump` writes compact text (no blanks).
//
// Nesting is bounded at `MAX_DEPTH` levels when text is read, so that the recursive copies,
// writers and comparisons of basic_json stay shallow for every value a reader hands out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "io.h"
#include "sorted_members.h"

namespace vesk::json {

using Value = nlohmann::basic_json<SortedMembers>;
using Ordered = nlohmann::ordered_json;

// Marks an error as a JSON reading or writing failure (find it with Error::get<json::JsonError>()).
struct JsonError : ErrorPayload {
    // The text ended inside a value, string, array or object (as a reply cut short does).
    bool eof = false;
};

// The deepest nesting of arrays and objects a reader takes (the protocol and the records use a
// handful of levels); a text nested deeper is refused.
inline constexpr std::size_t MAX_DEPTH = 512;

// An InvalidData error carrying the JsonError payload.
Error error(std::string message);

// Parses one JSON text (surrounding white space allowed, nothing else after it).
// Fails on a syntax error, on a key given twice in one object or on nesting beyond `MAX_DEPTH`.
// A number too large for a double (1e400) reads as the largest double of its sign.
Result<Value> parse(std::string_view text);
// `parse` into an `Ordered` value. The engine only writes such texts; tests read them back.
Result<Ordered> parse_ordered_for_testing(std::string_view text);

// Parses one JSON text from everything `reader` yields, pulled through a buffer of `buffer_size`
// bytes, with the rules of `parse` (except that a number too large for a double fails the parse).
// A read failure ends the parse with a JSON error whose cause is
// the read error (not an end-of-input error).
Result<Value> parse_reader(io::Reader& reader, std::size_t buffer_size = 8192);

// A text handed over in pieces (the pages of a listing, the buffers of a body) as they come.
class PieceReader {
public:
    virtual ~PieceReader() = default;
    // The next piece, borrowed until the following call; an empty piece ends the text.
    virtual Result<std::string_view> next() = 0;
    // The bytes of `piece`, the one `next` gave last, as a text the caller keeps: a reader that
    // holds the piece as a text of its own hands that over (after which `piece` may no longer be
    // read), any other copies it.
    virtual std::string keep(std::string_view piece) { return std::string(piece); }
    // Whether `restart` can give the whole text again from its first piece (a text fetched where
    // it lies can be, a reply read as it comes cannot).
    virtual bool restartable() const { return false; }
    // Starts the text again: the next `next` gives its first piece (only for a restartable one).
    virtual void restart() {}
};

// The pieces of everything an io::Reader yields, read through a buffer of `size` bytes of its own
// (each piece borrowed until the next is asked for).
class BufferedPieces final : public PieceReader {
public:
    BufferedPieces(io::Reader& reader, std::size_t size);
    Result<std::string_view> next() override;

private:
    io::Reader& reader_;
    std::vector<char> buf_;
};

// `parse_reader` over a text given in pieces, read where they lie (not copied into a buffer).
// The next piece is asked for only when the parse needs its first byte, so a parse that fails
// inside a piece asks for no further one.
// A quick scanner of its own reads every JSON text and builds the value the general parser
// builds, refusing a key given twice, nesting beyond `MAX_DEPTH` and a failed read with the
// general parser's errors. Only a text that is no JSON (or a number too large for a double) is
// read again by the general parser from its first byte, for its error: from the pieces the scanner
// kept, or, from a restartable reader (whose pieces the scanner keeps none of), from the reader
// started again.
Result<Value> parse_pieces(PieceReader& pieces);
// What the quick scanner of `parse_pieces` gives for `text` in one piece: the value or its own
// error, or none where it leaves the text to the general parser.
std::optional<Result<Value>> parse_plain_for_testing(std::string_view text);
// The general parser alone over `pieces`, as `parse_pieces` uses it.
Result<Value> parse_events_for_testing(PieceReader& pieces);

// The UTF-8 sequence that starts at `s[at]` (a byte from 0x80 up): its length and whether it is
// valid (no overlong form, no surrogate, nothing past U+10FFFF). An invalid one's length is that of
// its maximal invalid part (at least one byte), which a lossy reading replaces by one U+FFFD.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence(std::string_view s, std::size_t at);

// Compact text. Invalid UTF-8 in strings is replaced by U+FFFD rather than failing.
// With `ascii`, every character from U+007F up is written as lowercase \uXXXX UTF-16 units.
std::string dump(const Value& value, bool ascii = false);
std::string dump(const Ordered& value, bool ascii = false);
// Appends `text` as one JSON string, exactly as `dump` writes it without `ascii`. Printable ASCII
// without quotes or backslashes (nearly every path and digest) is copied as it is.
void append_string(std::string& out, std::string_view text);

// Typed readers. `what` names the value in the error text.
template <class J> Result<std::uint64_t> to_u64(const J& v, std::string_view what);
template <class J> Result<std::int64_t> to_i64(const J& v, std::string_view what);
template <class J> Result<std::uint32_t> to_u32(const J& v, std::string_view what);
template <class J> Result<std::string> to_string(const J& v, std::string_view what);
template <class J> Result<bool> to_bool(const J& v, std::string_view what);

// Members read without failing: each takes any value, and a member of a value that is not an
// object is absent. Texts are borrowed from the value where a pointer is returned.

// The member `name` of an object, or null when it is absent.
inline const Value* member(const Value& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// The member's text when it is a JSON string, else null.
inline const std::string* string_member(const Value& value, std::string_view name) {
    const Value* m = member(value, name);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A copy of the member's text when it is a JSON string.
inline std::optional<std::string> text_member(const Value& value, std::string_view name) {
    if (const std::string* text = string_member(value, name)) return *text;
    return std::nullopt;
}

// The member is a JSON string equal to `text`.
inline bool text_is(const Value& value, std::string_view name, std::string_view text) {
    const std::string* m = string_member(value, name);
    return m && *m == text;
}

// The members of a record read from either its object form (unknown keys ignored) or its array
// form (exactly `names.size()` elements in declared order). A member that is absent or null is
// reported as absent by `get`. The texts of `names` and `record` are kept by reference, for error
// texts only: they must outlive the Fields (string literals do).
template <class J>
class Fields {
public:
    static Result<Fields> read(const J& v, std::initializer_list<std::string_view> names,
                               std::string_view record);

    // The member at declared position `i`, or null when it is absent or JSON null.
    const J* get(std::size_t i) const { return members_[i].value; }
    // The member at position `i`, failing with "missing field" when absent.
    Result<const J*> required(std::size_t i) const;

private:
    struct Member {
        std::string_view name;
        const J* value = nullptr;
    };
    std::vector<Member> members_;
    std::string_view record_;
};

// ---- implementation of the templates ----

namespace detail {
std::string type_name_of(nlohmann::json::value_t t);
std::string array_length_message(std::string_view record, std::size_t want, std::size_t got);
}

template <class J>
Result<std::uint64_t> to_u64(const J& v, std::string_view what) {
    if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto s = v.template get<std::int64_t>();
        if (s >= 0) return static_cast<std::uint64_t>(s);
    }
    return std::unexpected(error(std::string(what) + ": expected an unsigned 64-bit integer, found " +
                                 (v.is_number() ? v.dump() : detail::type_name_of(v.type()))));
}

template <class J>
Result<std::int64_t> to_i64(const J& v, std::string_view what) {
    if (v.is_number_unsigned()) {
        auto u = v.template get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        return v.template get<std::int64_t>();
    }
    return std::unexpected(error(std::string(what) + ": expected a signed 64-bit integer, found " +
                                 (v.is_number() ? v.dump() : detail::type_name_of(v.type()))));
}

template <class J>
Result<std::uint32_t> to_u32(const J& v, std::string_view what) {
    auto u = to_u64(v, what);
    if (u && *u <= UINT32_MAX) return static_cast<std::uint32_t>(*u);
    return std::unexpected(error(std::string(what) + ": expected an unsigned 32-bit integer, found " +
                                 (v.is_number() ? v.dump() : detail::type_name_of(v.type()))));
}

template <class J>
Result<std::string> to_string(const J& v, std::string_view what) {
    if (v.is_string()) return v.template get<std::string>();
    return std::unexpected(error(std::string(what) + ": expected a string, found " + detail::type_name_of(v.type())));
}

template <class J>
Result<bool> to_bool(const J& v, std::string_view what) {
    if (v.is_boolean()) return v.template get<bool>();
    return std::unexpected(error(std::string(what) + ": expected a boolean, found " + detail::type_name_of(v.type())));
}

template <class J>
Result<Fields<J>> Fields<J>::read(const J& v, std::initializer_list<std::string_view> names,
                                  std::string_view record) {
    Fields f;
    f.record_ = record;
    f.members_.reserve(names.size());
    for (auto n : names) f.members_.push_back({n, nullptr});
    if (v.is_object()) {
        for (auto& m : f.members_) {
            auto it = v.find(m.name);
            if (it != v.end() && !it->is_null()) m.value = &*it;
        }
        return f;
    }
    if (v.is_array()) {
        if (v.size() != names.size())
            return std::unexpected(error(detail::array_length_message(record, names.size(), v.size())));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!v[i].is_null()) f.members_[i].value = &v[i];
        return f;
    }
    return std::unexpected(error(std::string(record) + ": expected an object, found " + detail::type_name_of(v.type())));
}

template <class J>
Result<const J*> Fields<J>::required(std::size_t i) const {
    if (members_[i].value) return members_[i].value;
    return std::unexpected(error(std::string(record_) + ": missing field `" + std::string(members_[i].name) + "`"));
}

}  // namespace vesk::json
