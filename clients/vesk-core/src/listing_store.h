// The entries of a server listing held compactly: the array that a listing's "entries" member
// holds, as one flat record per entry instead of a tree of JSON values.
//
// A listing entry is nearly always an object of the five members "kind", "mtime_ns", "path",
// "size" and "weave_digest", each a string, an integer, null or a boolean. Such an entry is held as
// one 48-byte record: a slot per member, a text of up to eight bytes ("file", "dir") in its slot,
// a longer text in a text arena of large blocks shared by the whole array. Any other entry (not an
// object, another member, a nested value, a text longer than `LONGEST_HELD_TEXT`) is kept as a
// `json::Value`, equal to the one the parser builds for it. Either way every entry reads back as
// exactly the value the JSON parser makes of its text (`value`), and writes exactly the text
// `json::dump` writes of that value (`append_text`): nothing of an entry is lost or changed by the
// compact form.
//
// The typed reads (`member`, `text`) answer what the passes ask of an entry's members with the
// same type checks as `json::member` and `json::string_member` on the value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json.h"

namespace vesk::listing {

// The members a plain entry may hold, in the byte order of their names.
enum class Name : std::uint8_t { Kind, MtimeNs, Path, Size, WeaveDigest };
inline constexpr std::size_t NAMES = 5;
inline constexpr std::array<std::string_view, NAMES> NAME_TEXTS = {"kind", "mtime_ns", "path", "size", "weave_digest"};

// The longest text a plain entry holds in the arena; an entry with a longer one is kept whole.
inline constexpr std::size_t LONGEST_HELD_TEXT = 65535;

// A member of one entry as read: absent, a scalar (held in a record or borrowed from a kept
// value) or, for a kept entry only, a nested value.
class MemberRef {
public:
    enum class Type : std::uint8_t { Absent, Null, Boolean, Unsigned, Signed, String, Nested };

    Type type() const { return type_; }
    bool absent() const { return type_ == Type::Absent; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_string() const { return type_ == Type::String; }
    bool is_boolean() const { return type_ == Type::Boolean; }
    // As basic_json: an unsigned integer is also "integer".
    bool is_number_unsigned() const { return type_ == Type::Unsigned; }
    bool is_number_integer() const { return type_ == Type::Unsigned || type_ == Type::Signed; }
    bool is_number() const { return is_number_integer() || (type_ == Type::Nested && nested_->is_number()); }

    std::string_view text() const { return text_; }
    std::uint64_t unsigned_value() const { return number_; }
    std::int64_t signed_value() const { return static_cast<std::int64_t>(number_); }
    bool boolean() const { return number_ != 0; }
    // The nested value of a kept entry's member (an object, an array or a floating-point number).
    const json::Value* nested() const { return nested_; }
    // The member as a value of its own.
    json::Value value() const;

    // The member `name` of a value, as `json::member` finds it (absent where `entry` is no object).
    static MemberRef of_value(const json::Value& entry, Name name);

private:
    friend class EntryStore;
    Type type_ = Type::Absent;
    std::uint64_t number_ = 0;
    std::string_view text_;
    const json::Value* nested_ = nullptr;
};

// One array of listing entries, in the order the text gives them.
class EntryStore {
public:
    EntryStore();
    EntryStore(EntryStore&&) noexcept;
    EntryStore& operator=(EntryStore&&) noexcept;
    ~EntryStore();

    // The elements of the JSON array `entries` (which must be an array), each held as a record
    // where it has the plain shape and kept as it is otherwise.
    static EntryStore from_value(json::Value entries);

    std::size_t size() const { return taken_out_ ? order_.size() : count_; }
    bool empty() const { return size() == 0; }

    // Takes out every entry whose place in `goes` is true (the entries left keep their order, and
    // what was read of them stays where it is: texts viewed before stay valid).
    void take_out(const std::vector<bool>& goes);

    // Whether the entry at `index` is held as a record (an object of plain members only).
    bool is_plain(std::size_t index) const;
    // The entry kept as a value, or null for a record.
    const json::Value* kept(std::size_t index) const;
    // Whether the entry is a JSON object (every record is).
    bool is_object(std::size_t index) const;

    // The member `name` of the entry: what `json::member(value(index), NAME_TEXTS[name])` finds.
    MemberRef member(std::size_t index, Name name) const;
    // The member's text when it is a JSON string: what `json::string_member` gives.
    std::optional<std::string_view> text(std::size_t index, Name name) const;

    // The entry as the JSON parser builds it from its text.
    json::Value value(std::size_t index) const;
    // Appends `json::dump(value(index))` to `out`.
    void append_text(std::size_t index, std::string& out) const;
    // The whole array as a value (for readers not yet moved to the store, and for tests).
    json::Value to_value() const;

    // Whether the entries that have a text "path" come with their paths in strictly rising byte
    // order and every entry has one (the form a service writes): a reader may then merge them
    // with other lists in path order, or search them by path.
    bool in_path_order() const { return in_path_order_; }

    class Builder;
    // One entry's slots (listing_store.cpp).
    struct Record;

private:
    struct Arena;

    const Record& record(std::size_t index) const;
    MemberRef member_of(const Record& r, std::size_t slot) const;

    std::unique_ptr<Arena> arena_;
    std::vector<std::unique_ptr<Record[]>> records_;
    std::vector<json::Value> kept_;
    std::size_t count_ = 0;
    // The records' places of the entries left, once any was taken out.
    bool taken_out_ = false;
    std::vector<std::uint32_t> order_;
    bool in_path_order_ = true;
    std::string last_path_;
};

// A server listing: its head (every member but "entries") as a value, its entry array as a store.
class ServerListing {
public:
    ServerListing() = default;
    // The listing `listing` as the engine reads it today: an "entries" array moves into a store,
    // anything else stays in the head as it is.
    static ServerListing from_value(json::Value listing);
    // A listing object whose "entries" were read into `entries` (a paged listing).
    static ServerListing from_parts(json::Value head, EntryStore entries);

    const json::Value& head() const { return head_; }
    bool is_object() const { return head_.is_object(); }
    // Whether "entries" is an array; then `entries()` holds it.
    bool has_entry_array() const { return entries_.has_value(); }
    const EntryStore& entries() const { return *entries_; }
    EntryStore& entries() { return *entries_; }
    // The listing as one value again.
    json::Value to_value() const;

private:
    json::Value head_;
    std::optional<EntryStore> entries_;
};

// What the readers of a listing take: a listing as one value (as the engine holds it today, and as
// tests build it) or a `ServerListing`, read alike.
class ListingView {
public:
    ListingView(const json::Value& listing);     // NOLINT(google-explicit-constructor)
    ListingView(const ServerListing& listing);   // NOLINT(google-explicit-constructor)

    // The listing's members; over a value its "entries" are among them, over a `ServerListing` not.
    const json::Value& head() const { return value_ ? *value_ : compact_->head(); }
    bool is_object() const { return head().is_object(); }
    // Whether the listing is an object whose "entries" is an array.
    bool has_entry_array() const { return entries_ != nullptr || store_ != nullptr; }
    // Whether the entries are those of a compact listing's store, whose texts stay where they are
    // when entries are taken out (`EntryStore::take_out`).
    bool in_store() const { return store_ != nullptr; }
    // The entries (0 without an entry array).
    std::size_t size() const;

    MemberRef member(std::size_t index, Name name) const;
    std::optional<std::string_view> text(std::size_t index, Name name) const;
    // The texts of "path", "kind" and "weave_digest" (each none where it is absent or no JSON
    // string), read in one pass over the entry.
    struct Texts {
        std::optional<std::string_view> path;
        std::optional<std::string_view> kind;
        std::optional<std::string_view> weave_digest;
    };
    Texts texts(std::size_t index) const;
    bool is_object(std::size_t index) const;
    json::Value value(std::size_t index) const;
    // The entry as the listing value holds it, or null over a compact listing.
    const json::Value* entry_value(std::size_t index) const { return entries_ ? &(*entries_)[index] : nullptr; }
    void append_text(std::size_t index, std::string& out) const;
    bool in_path_order() const;

    // The entry as a compact listing keeps it, when it keeps it as a value (null for a record,
    // and over a listing value, where `entry_value` gives it).
    const json::Value* kept(std::size_t index) const { return store_ ? store_->kept(index) : nullptr; }

private:
    const json::Value* value_ = nullptr;
    const json::Value* entries_ = nullptr;
    const ServerListing* compact_ = nullptr;
    const EntryStore* store_ = nullptr;
};

// Parses the entry-array text given in pieces into a store, with the rules of
// `json::parse_pieces`: a text the store's scanner reads is held as it reads it, and a key given
// twice, nesting beyond `json::MAX_DEPTH` and a failed read are refused with the general parser's
// errors where the scanner meets them; any other text (no array, or no JSON) is read again by the
// general parser from its first byte, so that it is taken or refused, with the same error, as
// `json::parse_pieces` takes or refuses it. A text that is no array is refused with the error
// "invalid type: <type>, expected a sequence".
// From a reader that can start again (`PieceReader::restartable`) the scanner keeps no piece it
// has passed; for the general parser the reader starts again, and that second reading is the
// last (the parser keeps its pieces for its own look at a text that is no JSON). From any other
// reader the scanner keeps the pieces it took, for the parser.
Result<EntryStore> parse_entries(json::PieceReader& pieces);
// The same where the pieces are let go as the scan passes them: `reader` gives a reader of the
// text from its first byte, asked once more (and read by the general parser) where the scanner
// does not read the text.
Result<EntryStore> parse_entries_again(const std::function<std::unique_ptr<json::PieceReader>()>& reader);
// The same over a text in one piece.
Result<EntryStore> parse_entries(std::string_view text);

// Parses a whole listing text given in pieces: an object whose "entries" array is read straight
// into the store, as `parse_entries` reads one, and whose other members are read as values into
// the head. Any other text (no object, an "entries" member that is no array, or no JSON) is read
// again by the general parser from its first byte: the result is always what
// `ServerListing::from_value(json::parse_pieces(...))` gives of the same text, its value or its
// error (a key given twice, "entries" among them, is refused as that parser refuses it).
Result<ServerListing> parse_listing(json::PieceReader& pieces);

}  // namespace vesk::listing
