#include "json.h"
#include "json_lexer.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <streambuf>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace vesk::json {

Error error(std::string message) {
    return Error::with_payload(ErrorKind::InvalidData, std::move(message), JsonError{});
}

namespace detail {

const std::string* empty_key() {
    static const std::string* const empty = new std::string();
    return empty;
}

const std::string* shared_key(std::string_view key) {
    if (key.size() > SHARED_KEY_BYTES) return nullptr;
    if (key.empty()) return empty_key();
    // The keys this thread met last: a document repeats a handful of names.
    thread_local std::array<const std::string*, 8> recent{};
    thread_local std::size_t next = 0;
    for (const std::string* s : recent)
        if (s && *s == key) return s;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
    };
    // Held for the whole process (never destroyed, so that no static destructor runs before the
    // last value that points into it).
    static std::mutex* const guard = new std::mutex;
    static auto* const keys = new std::unordered_set<std::string, Hash, std::equal_to<>>;
    const std::string* found = nullptr;
    {
        std::lock_guard lock(*guard);
        auto it = keys->find(key);
        if (it != keys->end()) {
            found = &*it;
        } else if (keys->size() < SHARED_KEYS) {
            found = &*keys->emplace(key).first;
        }
    }
    if (found) {
        recent[next] = found;
        next = (next + 1) % recent.size();
    }
    return found;
}

std::string type_name_of(nlohmann::json::value_t t) {
    switch (t) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a floating-point number";
        case nlohmann::json::value_t::binary: return "binary data";
        case nlohmann::json::value_t::discarded: return "nothing";
    }
    return "unknown";
}

std::string array_length_message(std::string_view record, std::size_t want, std::size_t got) {
    return fmt::format("{}: expected an array of {} elements, found {}", record, want, got);
}

Error depth_error() { return error(fmt::format("JSON nested deeper than {} levels", MAX_DEPTH)); }
Error duplicate_error(std::string_view key) { return error(fmt::format("duplicate field `{}`", key)); }

Error read_failure(const Error& failure) {
    Error e = error(failure.message());
    e.set_cause(failure);
    return e;
}

}  // namespace detail

namespace {

using detail::depth_error;
using detail::duplicate_error;
using detail::read_failure;

Error eof_error(std::string message) {
    JsonError payload;
    payload.eof = true;
    return Error::with_payload(ErrorKind::InvalidData, std::move(message), payload);
}

// Unused room an array may keep when it closes.
constexpr std::size_t ARRAY_SLACK = 16;
// Member positions per nesting level whose keys are kept for the next object at that level.
constexpr std::size_t NAMES_KEPT = 16;

// Where the member `name` goes among the members gathered so far of a sorted object (kept in key
// order), or none when the object has it already. Keys usually arrive in order: one compare puts
// the next one last.
template <class Members>
std::optional<typename Members::iterator> sorted_slot(Members& members, std::string_view name) {
    if (members.empty() || std::string_view(members.back().first) < name) return members.end();
    auto at = std::lower_bound(members.begin(), members.end(), name, [](const auto& m, std::string_view n) {
        return std::string_view(m.first) < n;
    });
    if (at != members.end() && std::string_view(at->first) == name) return std::nullopt;
    return at;
}

// The key `k` for the member at position `index` of an object. Objects side by side (the entries
// of a listing) repeat their names in the same order, so the key made for the same position of
// the last object at the same level (`names`) is taken again when it matches.
MemberKey positional_key(std::vector<MemberKey>& names, std::string_view k, std::size_t index) {
    if (index < names.size() && std::string_view(names[index]) == k) return names[index];
    MemberKey made(k);
    if (index < names.size()) names[index] = made;
    else if (index < NAMES_KEPT) names.push_back(made);
    return made;
}

// Moves the gathered members into the object `object` (an empty one), in an array of exactly
// their number, and leaves `members` empty for the next object.
template <class J, class Pending>
void fill_object(J& object, std::vector<Pending>& members) {
    if (members.empty()) return;
    auto& held = object.template get_ref<typename J::object_t&>();
    held.reserve(members.size());
    for (auto& m : members) held.emplace_back(std::move(m.first), std::move(m.second));
    members.clear();
}

// Trims a closed array that keeps much unused room.
template <class Array>
void fit_array(Array& array) {
    if (array.capacity() - array.size() > ARRAY_SLACK) array.shrink_to_fit();
}

// Builds the value from nlohmann's parse events and stops at the first key given twice in one
// object. (nlohmann's callback parser would refuse duplicates too, but it rescans the enclosing
// array at the end of every object, which makes long arrays of objects cost quadratic time.)
//
// The members of an open object gather in a scratch array kept for its nesting level and reused
// by the next object at that level; a key is checked against them as it arrives. When the object
// closes its members move into an array of exactly their number, so that an object costs one
// allocation for its members and no trimming copy. Held values are sized to what they hold, since
// a listing keeps many thousands of them: a string is copied out of the lexer's buffer (which grew
// by doubling and is reused for the next token), and a long array is trimmed when it closes.
template <class J>
class StrictSax {
public:
    explicit StrictSax(J& result) : root_(result) {}

    bool has_duplicate = false;
    std::string duplicate;
    bool too_deep = false;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(typename J::number_integer_t v) { return put(v); }
    bool number_unsigned(typename J::number_unsigned_t v) { return put(v); }
    bool number_float(typename J::number_float_t v, const typename J::string_t&) { return put(v); }
    bool string(typename J::string_t& v) { return put(typename J::string_t(v)); }
    bool binary(typename J::binary_t& v) { return put(J::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool key(typename J::string_t& k) {
        auto& members = levels_[open_.size() - 1];
        const std::string_view name(k);
        std::optional<typename std::vector<Pending>::iterator> at;
        if constexpr (SORTED) {
            at = sorted_slot(members, name);
        } else {
            at = std::find_if(members.begin(), members.end(),
                              [&](const Pending& m) { return std::string_view(m.first) == name; });
            if (*at != members.end()) at.reset();
        }
        if (!at) {
            has_duplicate = true;
            duplicate = k;
            return false;
        }
        member_ = &members.emplace(*at, std::piecewise_construct, std::forward_as_tuple(key_of(k, members.size())),
                                   std::forward_as_tuple())
                       ->second;
        return true;
    }
    bool end_object() {
        fill_object(*open_.back(), levels_[open_.size() - 1]);
        return close();
    }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_array() {
        fit_array(open_.back()->template get_ref<typename J::array_t&>());
        return close();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        throw ex;
    }

    // The reason a callback stopped the parse.
    Error stop_error() const {
        return too_deep ? depth_error() : duplicate_error(duplicate);
    }
    bool stopped() const { return has_duplicate || too_deep; }

private:
    using Pending = std::pair<std::remove_const_t<typename J::object_t::value_type::first_type>, J>;
    // Objects keep their members in key order (else in the order they came).
    static constexpr bool SORTED = std::is_same_v<typename J::object_t, Value::object_t>;
    // The key `k` for the member at position `index` of an object at the innermost level.
    auto key_of(const typename J::string_t& k, std::size_t index) {
        if constexpr (SORTED) {
            return positional_key(names_[open_.size() - 1], k, index);
        } else {
            return k;
        }
    }

    // Places a value where the text has it: the top value, the next element of the open array, or
    // the member whose key came last.
    template <class V>
    J* place(V&& v) {
        if (open_.empty()) {
            root_ = J(std::forward<V>(v));
            return &root_;
        }
        J& parent = *open_.back();
        if (parent.is_array()) {
            auto& array = parent.template get_ref<typename J::array_t&>();
            array.emplace_back(std::forward<V>(v));
            return &array.back();
        }
        *member_ = J(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    bool open(typename J::value_t type) {
        if (open_.size() >= MAX_DEPTH) {
            too_deep = true;
            return false;
        }
        // An open value is the last one placed in its parent (the parent's array, or the scratch
        // members of the level above), which does not grow until it closes, so the pointer holds.
        open_.push_back(place(type));
        if (levels_.size() < open_.size()) {
            levels_.resize(open_.size());
            names_.resize(open_.size());
        }
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    J& root_;
    std::vector<J*> open_;
    // The members gathered so far of the object open at each level (empty for an array).
    std::vector<std::vector<Pending>> levels_;
    // The keys of the last object closed at each level, by position (for `key_of`).
    std::vector<std::vector<MemberKey>> names_;
    J* member_ = nullptr;
};

// `consumed` is the number of input bytes the parser was given: an error reported one past them
// happened at the end of the text.
Error parse_failure(const nlohmann::json::parse_error& e, std::size_t consumed) {
    if (e.byte == consumed + 1) return eof_error(e.what());
    return error(e.what());
}

// nlohmann's code for a number that does not fit a double.
constexpr int NUMBER_OVERFLOW = 406;

// Whether `t` is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < t.size() && t[i] == '.' && !(++i, digits())) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// `text` with every number outside strings that is too large for a double written as the largest
// double of its sign; everything else is copied as it is, so that a text that was no JSON stays
// none. A number is converted as nlohmann's lexer converts it: by strtod, with the decimal point
// of the C library's locale.
std::string saturate_numbers(std::string_view text) {
    const char point = *std::localeconv()->decimal_point;
    auto number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string || c == '"' || !(c == '-' || (c >= '0' && c <= '9'))) {
            out.push_back(c);
            ++i;
            if (in_string && c == '\\' && i < text.size()) out.push_back(text[i++]);
            else if (c == '"') in_string = !in_string;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && number_char(text[end])) ++end;
        const std::string_view number = text.substr(i, end - i);
        std::string token(number);
        std::replace(token.begin(), token.end(), '.', point);
        char* stop = nullptr;
        const double v = json_number(number) ? std::strtod(token.c_str(), &stop) : 0.0;
        if (std::isinf(v) && stop == token.c_str() + token.size())
            out += fmt::format("{}", v < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max());
        else
            out.append(number);
        i = end;
    }
    return out;
}

template <class J>
Result<J> parse_impl(std::string_view text, bool saturated = false) {
    J value;
    StrictSax<J> sax(value);
    try {
        J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
        if (sax.stopped()) return std::unexpected(sax.stop_error());
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(parse_failure(e, text.size()));
    } catch (const nlohmann::json::out_of_range& e) {
        if (e.id == NUMBER_OVERFLOW && !saturated) return parse_impl<J>(saturate_numbers(text), true);
        return std::unexpected(error(e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
}

// A stream buffer over the pieces of a text: its get area is the current piece itself (nothing
// is copied), and the next piece is taken only when the parser needs its first byte. The first
// failure to get a piece ends the text and is kept.
class PieceBuf final : public std::streambuf {
public:
    explicit PieceBuf(PieceReader& pieces) : pieces_(pieces) {}

    std::optional<Error> failure;
    // Bytes of the pieces taken so far.
    std::size_t total = 0;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (!done_) {
            auto piece = pieces_.next();
            if (!piece) {
                failure = std::move(piece).error();
                done_ = true;
            } else if (piece->empty()) {
                done_ = true;
            } else {
                total += piece->size();
                // The get area is only read from.
                char* first = const_cast<char*>(piece->data());
                setg(first, first, first + piece->size());
                return traits_type::to_int_type(*gptr());
            }
        }
        return traits_type::eof();
    }

private:
    PieceReader& pieces_;
    bool done_ = false;
};

}  // namespace

BufferedPieces::BufferedPieces(io::Reader& reader, std::size_t size) : reader_(reader), buf_(size ? size : 1) {}

Result<std::string_view> BufferedPieces::next() {
    VESK_ASSIGN(std::size_t n, reader_.read(std::span<char>(buf_.data(), buf_.size())));
    return std::string_view(buf_.data(), n);
}

std::optional<Value> detail::number_of(std::string_view token) {
    Value v;
    StrictSax<Value> sax(v);
    try {
        if (Value::sax_parse(token.begin(), token.end(), &sax, nlohmann::json::input_format_t::json, true, false))
            return v;
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

namespace {

// Reads a JSON text given in pieces and builds exactly the value the event parser below builds
// (objects as member arrays of exactly their size, held texts sized to what they hold, long arrays
// trimmed, numbers of the same types), straight from the bytes where they lie. Strings are checked
// (UTF-8, control characters, escapes and their surrogate pairs) byte by byte as the parser's
// lexer checks them, so that the scanner finds a fault at the same byte or an earlier one and asks
// for no piece the parser would not ask for.
// It ends where the event parser ends with an error of its own: at a key given twice in one
// object, at nesting beyond `MAX_DEPTH` and at a failure to get a piece (which the parser, too,
// reports once it has read the bytes before it), giving the parser's errors. At the first byte
// that makes the text no JSON (or at a number too large for a double) it gives up and leaves the
// text to the event parser, which reads it from its first byte: with `keep`, the pieces taken are
// kept for that; without, the reader is to start again and the scanner holds no piece it passed.
class PlainScanner : public detail::Lexer<PlainScanner> {
public:
    PlainScanner(PieceReader& pieces, bool keep) : pieces_(pieces), keep_(keep) {}

    // The value or the error the event parser would give, or none where the text is left to it.
    std::optional<Result<Value>> read() {
        Value v;
        const bool whole = bom() && value(v, 0) && token() == END;
        if (failure_) return std::unexpected(read_failure(*failure_));
        if (stop_) return std::unexpected(*stop_);
        if (!whole) return std::nullopt;
        return v;
    }

    // Yields the pieces the scanner kept, then the end of the text when the scanner met it, then
    // the rest of the pieces.
    class Replay final : public PieceReader {
    public:
        Replay(PieceReader& rest, std::vector<std::string> taken, bool ended)
            : rest_(rest), taken_(std::move(taken)), ended_(ended) {}

        Result<std::string_view> next() override {
            if (next_ < taken_.size()) return std::string_view(taken_[next_++]);
            if (ended_) return std::string_view();
            return rest_.next();
        }

    private:
        PieceReader& rest_;
        std::vector<std::string> taken_;
        std::size_t next_ = 0;
        bool ended_;
    };

    Replay replay() && { return Replay(pieces_, std::move(taken_), ended_); }

private:
    friend class detail::Lexer<PlainScanner>;

    // Takes the next piece that is not empty; false at the end of the text or on a failure.
    bool refill() {
        const auto piece = detail::next_piece(pieces_, ended_, failure_);
        if (!piece) return false;
        std::string_view at = *piece;
        if (keep_) {
            taken_.push_back(pieces_.keep(*piece));
            at = taken_.back();
        }
        p_ = at.data();
        end_ = p_ + at.size();
        return true;
    }
    // The byte order mark the parser allows before the first byte of a text.
    bool bom() { return peek() != 0xEF || word("\xEF\xBB\xBF"); }

    bool stop(Error e) {
        stop_ = std::move(e);
        return false;
    }

    bool value(Value& out, std::size_t depth) {
        switch (token()) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': return string_value(out);
            case 't': return literal("true", out, true);
            case 'f': return literal("false", out, false);
            case 'n': return literal("null", out, nullptr);
            case END: return false;
            default: return number(out);
        }
    }

    template <class V>
    bool literal(std::string_view w, Value& out, V v) {
        if (!word(w)) return false;
        out = Value(v);
        return true;
    }

    bool object(Value& out, std::size_t depth) {
        if (depth >= MAX_DEPTH) return stop(depth_error());
        ++p_;
        out = Value(Value::value_t::object);
        if (levels_.size() <= depth) {
            levels_.resize(depth + 1);
            names_.resize(depth + 1);
        }
        levels_[depth].clear();
        if (take('}')) return true;
        do {
            if (token() != '"') return false;
            std::string_view name;
            if (!string(name)) return false;
            // Taken again after each member: a deeper object may grow `levels_` (which moves the
            // scratch arrays, not the members they hold).
            auto& members = levels_[depth];
            auto at = sorted_slot(members, name);
            if (!at) return stop(duplicate_error(name));
            auto& member = members.emplace(*at, std::piecewise_construct,
                                           std::forward_as_tuple(positional_key(names_[depth], name, members.size())),
                                           std::forward_as_tuple())
                               ->second;
            if (!take(':') || !value(member, depth + 1)) return false;
        } while (take(','));
        if (!take('}')) return false;
        fill_object(out, levels_[depth]);
        return true;
    }

    bool array(Value& out, std::size_t depth) {
        if (depth >= MAX_DEPTH) return stop(depth_error());
        ++p_;
        out = Value(Value::value_t::array);
        auto& elements = out.get_ref<Value::array_t&>();
        if (take(']')) return true;
        do {
            if (!value(elements.emplace_back(), depth + 1)) return false;
        } while (take(','));
        if (!take(']')) return false;
        fit_array(elements);
        return true;
    }

    PieceReader& pieces_;
    const bool keep_;
    std::vector<std::string> taken_;
    bool ended_ = false;
    std::optional<Error> failure_;
    // The error the event parser stops with (a key given twice, nesting too deep).
    std::optional<Error> stop_;
    // The members gathered so far of the object open at each level.
    std::vector<std::vector<std::pair<MemberKey, Value>>> levels_;
    // The keys of the last object at each level, by position (for `positional_key`).
    std::vector<std::vector<MemberKey>> names_;
};

template <class J>
std::string dump_impl(const J& value, bool ascii) {
    return value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_impl<Value>(text); }
Result<Ordered> parse_ordered_for_testing(std::string_view text) { return parse_impl<Ordered>(text); }

Result<Value> parse_reader(io::Reader& reader, std::size_t buffer_size) {
    BufferedPieces pieces(reader, buffer_size);
    return parse_pieces(pieces);
}

namespace {

// The event parser over pieces.
Result<Value> parse_pieces_by_events(PieceReader& pieces) {
    PieceBuf feed(pieces);
    std::istream in(&feed);
    Value value;
    StrictSax<Value> sax(value);
    try {
        Value::sax_parse(in, &sax, nlohmann::json::input_format_t::json, true, false);
        if (sax.stopped()) return std::unexpected(sax.stop_error());
        if (feed.failure) return std::unexpected(read_failure(*feed.failure));
        return value;
    } catch (const nlohmann::json::parse_error& e) {
        if (feed.failure) return std::unexpected(read_failure(*feed.failure));
        return std::unexpected(parse_failure(e, feed.total));
    } catch (const nlohmann::json::exception& e) {
        if (feed.failure) return std::unexpected(read_failure(*feed.failure));
        return std::unexpected(error(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
}

}  // namespace

Result<Value> parse_pieces(PieceReader& pieces) {
    const bool restartable = pieces.restartable();
    std::optional<PlainScanner> scanner(std::in_place, pieces, !restartable);
    try {
        if (auto read = scanner->read()) return std::move(*read);
    } catch (const std::exception& e) {
        return std::unexpected(error(e.what()));
    }
    // No JSON: the event parser reads the text from its first byte for its error. What the
    // scanner built is dropped before it starts.
    if (restartable) {
        scanner.reset();
        pieces.restart();
        return parse_pieces_by_events(pieces);
    }
    PlainScanner::Replay replay = std::move(*scanner).replay();
    scanner.reset();
    return parse_pieces_by_events(replay);
}

std::optional<Result<Value>> parse_plain_for_testing(std::string_view text) {
    io::SliceReader reader(text);
    BufferedPieces pieces(reader, text.size());
    return PlainScanner(pieces, false).read();
}

Result<Value> parse_events_for_testing(PieceReader& pieces) { return parse_pieces_by_events(pieces); }

Utf8Sequence utf8_sequence(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto lead = detail::utf8_lead(byte(at));
    if (!lead) return {1, false};
    const std::size_t need = lead->need;
    const unsigned lo = lead->lo, hi = lead->hi;
    std::size_t got = 0;
    for (std::size_t j = at + 1; got < need && j < s.size(); ++j, ++got) {
        const unsigned char d = byte(j);
        if (d < (got == 0 ? lo : 0x80) || d > (got == 0 ? hi : 0xBF)) break;
    }
    return {1 + got, got == need};
}

std::string dump(const Value& value, bool ascii) { return dump_impl(value, ascii); }
std::string dump(const Ordered& value, bool ascii) { return dump_impl(value, ascii); }

void append_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += dump(Value(std::string(text)));
        return;
    }
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

}  // namespace vesk::json
