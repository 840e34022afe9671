#include "listing_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "json_lexer.h"

namespace vesk::listing {

namespace {

// How a record's slot holds its member.
enum Tag : std::uint8_t {
    ABSENT = 0,
    NUL = 1,
    FALSE_ = 2,
    TRUE_ = 3,
    UNSIGNED = 4,
    SIGNED = 5,
    // A text of up to eight bytes in the slot itself; its length in the tag's high half.
    SHORT = 6,
    // A text in the arena: block, offset and length packed in the slot.
    TEXT = 7,
    // The whole entry is kept as a value: the first slot is its place among the kept values.
    KEPT = 8,
};

constexpr std::uint8_t tag_of(std::uint8_t t) { return t & 0x0F; }
constexpr std::size_t short_length(std::uint8_t t) { return t >> 4; }

// Records are allocated this many at a time.
constexpr std::size_t RECORDS_PER_CHUNK = 2048;
// Texts are held in blocks of this many bytes (a text never spans two blocks).
constexpr std::size_t BLOCK_BYTES = 262144;
static_assert(LONGEST_HELD_TEXT < BLOCK_BYTES);

constexpr std::uint64_t pack_text(std::size_t block, std::size_t offset, std::size_t length) {
    return (static_cast<std::uint64_t>(block) << 34) | (static_cast<std::uint64_t>(offset) << 16) | length;
}

// Which of the five names `key` is, or NAMES.
std::size_t name_index(std::string_view key) {
    for (std::size_t i = 0; i < NAMES; ++i)
        if (key == NAME_TEXTS[i]) return i;
    return NAMES;
}

}  // namespace

struct EntryStore::Record {
    std::uint64_t slot[NAMES];
    std::uint8_t tag[NAMES];
};
static_assert(sizeof(EntryStore::Record) == 48);

struct EntryStore::Arena {
    std::vector<char*> blocks;
    std::size_t used = BLOCK_BYTES;  // in the last block

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (char* b : blocks) ::operator delete(b);
    }

    std::uint64_t add(std::string_view text) {
        if (BLOCK_BYTES - used < text.size()) {
            blocks.push_back(static_cast<char*>(::operator new(BLOCK_BYTES)));
            used = 0;
        }
        std::memcpy(blocks.back() + used, text.data(), text.size());
        const std::uint64_t ref = pack_text(blocks.size() - 1, used, text.size());
        used += text.size();
        return ref;
    }
    std::string_view at(std::uint64_t ref) const {
        const std::size_t block = ref >> 34;
        const std::size_t offset = (ref >> 16) & ((1u << 18) - 1);
        const std::size_t length = ref & 0xFFFF;
        return std::string_view(blocks[block] + offset, length);
    }

    struct Mark {
        std::size_t blocks;
        std::size_t used;
    };
    Mark mark() const { return {blocks.size(), used}; }
    void rollback(Mark m) {
        while (blocks.size() > m.blocks) {
            ::operator delete(blocks.back());
            blocks.pop_back();
        }
        used = m.used;
    }
    // Gives back the unused end of the last block.
    void trim() {
        if (blocks.empty() || used == BLOCK_BYTES) return;
        char* smaller = used == 0 ? nullptr : static_cast<char*>(::operator new(used));
        if (smaller) std::memcpy(smaller, blocks.back(), used);
        ::operator delete(blocks.back());
        if (smaller) {
            blocks.back() = smaller;
        } else {
            blocks.pop_back();
            used = BLOCK_BYTES;
        }
    }
};

EntryStore::EntryStore() : arena_(std::make_unique<Arena>()) {}
EntryStore::EntryStore(EntryStore&&) noexcept = default;
EntryStore& EntryStore::operator=(EntryStore&&) noexcept = default;
EntryStore::~EntryStore() = default;

// Adds entries to a store, one at a time.
class EntryStore::Builder {
public:
    Builder() = default;

    // A new record, every member absent, at the end.
    Record& add_record() {
        if (store_.count_ % RECORDS_PER_CHUNK == 0)
            store_.records_.push_back(std::make_unique_for_overwrite<Record[]>(RECORDS_PER_CHUNK));
        Record& r = store_.records_.back()[store_.count_ % RECORDS_PER_CHUNK];
        std::memset(&r, 0, sizeof r);
        ++store_.count_;
        return r;
    }
    // Takes back the record added last.
    void drop_last_record() {
        --store_.count_;
        if (store_.count_ % RECORDS_PER_CHUNK == 0) store_.records_.pop_back();
    }
    void set_text(Record& r, std::size_t slot, std::string_view text) {
        if (text.size() <= sizeof(std::uint64_t)) {
            std::memcpy(&r.slot[slot], text.data(), text.size());
            r.tag[slot] = static_cast<std::uint8_t>(SHORT | (text.size() << 4));
        } else {
            r.slot[slot] = store_.arena_->add(text);
            r.tag[slot] = TEXT;
        }
    }
    void set(Record& r, std::size_t slot, Tag tag, std::uint64_t payload = 0) {
        r.slot[slot] = payload;
        r.tag[slot] = tag;
    }
    void add_kept(json::Value value) {
        Record& r = add_record();
        r.tag[0] = KEPT;
        r.slot[0] = store_.kept_.size();
        const std::string* path = json::string_member(value, "path");
        note_path(path ? std::optional<std::string_view>(*path) : std::nullopt);
        store_.kept_.push_back(std::move(value));
    }
    // The record added last is complete.
    void close_record(const Record& r) {
        std::optional<std::string_view> path;
        if (tag_of(r.tag[2]) == SHORT || tag_of(r.tag[2]) == TEXT) path = store_.member_of(r, 2).text();
        note_path(path);
    }
    Arena::Mark mark() const { return store_.arena_->mark(); }
    void rollback(Arena::Mark m) { store_.arena_->rollback(m); }

    // Whether `value` has the plain shape, and then adds it as a record.
    bool add_plain(const json::Value& value) {
        if (!value.is_object()) return false;
        const auto& members = value.get_ref<const json::Value::object_t&>();
        if (members.size() > NAMES) return false;
        std::size_t slots[NAMES];
        std::size_t n = 0;
        for (const auto& [key, member] : members) {
            const std::size_t slot = name_index(key.str());
            if (slot == NAMES) return false;
            if (member.is_string() && member.get_ref<const std::string&>().size() > LONGEST_HELD_TEXT) return false;
            if (!(member.is_null() || member.is_boolean() || member.is_number_unsigned() ||
                  member.is_number_integer() || member.is_string()))
                return false;
            slots[n++] = slot;
        }
        Record& r = add_record();
        n = 0;
        for (const auto& [key, member] : members) {
            const std::size_t slot = slots[n++];
            if (member.is_null()) set(r, slot, NUL);
            else if (member.is_boolean()) set(r, slot, member.get<bool>() ? TRUE_ : FALSE_);
            else if (member.is_number_unsigned()) set(r, slot, UNSIGNED, member.get<std::uint64_t>());
            else if (member.is_number_integer())
                set(r, slot, SIGNED, static_cast<std::uint64_t>(member.get<std::int64_t>()));
            else set_text(r, slot, member.get_ref<const std::string&>());
        }
        close_record(r);
        return true;
    }

    EntryStore finish() && {
        store_.arena_->trim();
        // The last chunk of records sized to what it holds.
        if (const std::size_t in_last = store_.count_ % RECORDS_PER_CHUNK; in_last != 0) {
            auto fitted = std::make_unique_for_overwrite<Record[]>(in_last);
            std::memcpy(fitted.get(), store_.records_.back().get(), in_last * sizeof(Record));
            store_.records_.back() = std::move(fitted);
        }
        store_.records_.shrink_to_fit();
        store_.kept_.shrink_to_fit();
        store_.last_path_ = std::string();
        return std::move(store_);
    }

private:
    void note_path(std::optional<std::string_view> path) {
        if (!store_.in_path_order_) return;
        if (!path || (store_.count_ > 1 && !(store_.last_path_ < *path))) {
            store_.in_path_order_ = false;
            return;
        }
        store_.last_path_.assign(*path);
    }

    EntryStore store_;
};

EntryStore EntryStore::from_value(json::Value entries) {
    Builder b;
    if (entries.is_array()) {
        for (auto& e : entries.get_ref<json::Value::array_t&>()) {
            if (!b.add_plain(e)) b.add_kept(std::move(e));
        }
    }
    return std::move(b).finish();
}

const EntryStore::Record& EntryStore::record(std::size_t index) const {
    if (taken_out_) index = order_[index];
    return records_[index / RECORDS_PER_CHUNK][index % RECORDS_PER_CHUNK];
}

void EntryStore::take_out(const std::vector<bool>& goes) {
    std::vector<std::uint32_t> left;
    left.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        if (i >= goes.size() || !goes[i]) left.push_back(static_cast<std::uint32_t>(taken_out_ ? order_[i] : i));
    order_ = std::move(left);
    taken_out_ = true;
    // What is left may rise where the whole did not.
    in_path_order_ = true;
    std::optional<std::string_view> last;
    for (std::size_t i = 0; i < size() && in_path_order_; ++i) {
        const auto path = text(i, Name::Path);
        if (!path || (last && !(*last < *path))) in_path_order_ = false;
        last = path;
    }
}

bool EntryStore::is_plain(std::size_t index) const { return record(index).tag[0] != KEPT; }

const json::Value* EntryStore::kept(std::size_t index) const {
    const Record& r = record(index);
    return r.tag[0] == KEPT ? &kept_[r.slot[0]] : nullptr;
}

bool EntryStore::is_object(std::size_t index) const {
    const json::Value* v = kept(index);
    return !v || v->is_object();
}

MemberRef EntryStore::member_of(const Record& r, std::size_t slot) const {
    MemberRef m;
    const std::uint8_t t = r.tag[slot];
    switch (tag_of(t)) {
        case ABSENT: break;
        case NUL: m.type_ = MemberRef::Type::Null; break;
        case FALSE_: m.type_ = MemberRef::Type::Boolean; break;
        case TRUE_:
            m.type_ = MemberRef::Type::Boolean;
            m.number_ = 1;
            break;
        case UNSIGNED:
            m.type_ = MemberRef::Type::Unsigned;
            m.number_ = r.slot[slot];
            break;
        case SIGNED:
            m.type_ = MemberRef::Type::Signed;
            m.number_ = r.slot[slot];
            break;
        case SHORT:
            m.type_ = MemberRef::Type::String;
            m.text_ = std::string_view(reinterpret_cast<const char*>(&r.slot[slot]), short_length(t));
            break;
        case TEXT:
            m.type_ = MemberRef::Type::String;
            m.text_ = arena_->at(r.slot[slot]);
            break;
        default: break;
    }
    return m;
}

MemberRef MemberRef::of_value(const json::Value& entry, Name name) {
    MemberRef m;
    const json::Value* v = json::member(entry, NAME_TEXTS[static_cast<std::size_t>(name)]);
    if (!v) return m;
    if (v->is_null()) {
        m.type_ = Type::Null;
    } else if (v->is_boolean()) {
        m.type_ = Type::Boolean;
        m.number_ = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_unsigned()) {
        m.type_ = Type::Unsigned;
        m.number_ = v->get<std::uint64_t>();
    } else if (v->is_number_integer()) {
        m.type_ = Type::Signed;
        m.number_ = static_cast<std::uint64_t>(v->get<std::int64_t>());
    } else if (v->is_string()) {
        m.type_ = Type::String;
        m.text_ = v->get_ref<const std::string&>();
    } else {
        m.type_ = Type::Nested;
        m.nested_ = v;
    }
    return m;
}

MemberRef EntryStore::member(std::size_t index, Name name) const {
    const Record& r = record(index);
    if (r.tag[0] == KEPT) return MemberRef::of_value(kept_[r.slot[0]], name);
    return member_of(r, static_cast<std::size_t>(name));
}

std::optional<std::string_view> EntryStore::text(std::size_t index, Name name) const {
    MemberRef m = member(index, name);
    if (!m.is_string()) return std::nullopt;
    return m.text();
}

json::Value MemberRef::value() const {
    switch (type_) {
        case Type::Absent: return json::Value();
        case Type::Null: return json::Value(nullptr);
        case Type::Boolean: return json::Value(number_ != 0);
        case Type::Unsigned: return json::Value(number_);
        case Type::Signed: return json::Value(static_cast<std::int64_t>(number_));
        case Type::String: return json::Value(std::string(text_));
        case Type::Nested: return *nested_;
    }
    return json::Value();
}

json::Value EntryStore::value(std::size_t index) const {
    const Record& r = record(index);
    if (r.tag[0] == KEPT) return kept_[r.slot[0]];
    json::Value out(json::Value::value_t::object);
    auto& members = out.get_ref<json::Value::object_t&>();
    std::size_t n = 0;
    for (std::size_t slot = 0; slot < NAMES; ++slot) n += r.tag[slot] != ABSENT;
    members.reserve(n);
    for (std::size_t slot = 0; slot < NAMES; ++slot)
        if (r.tag[slot] != ABSENT) members.emplace_back(json::MemberKey(NAME_TEXTS[slot]), member_of(r, slot).value());
    return out;
}

void EntryStore::append_text(std::size_t index, std::string& out) const {
    const Record& r = record(index);
    if (r.tag[0] == KEPT) {
        out += json::dump(kept_[r.slot[0]]);
        return;
    }
    out.push_back('{');
    bool first = true;
    for (std::size_t slot = 0; slot < NAMES; ++slot) {
        if (r.tag[slot] == ABSENT) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(NAME_TEXTS[slot]);
        out.append("\":");
        const MemberRef m = member_of(r, slot);
        switch (m.type()) {
            case MemberRef::Type::Null: out.append("null"); break;
            case MemberRef::Type::Boolean: out.append(m.boolean() ? "true" : "false"); break;
            case MemberRef::Type::Unsigned: fmt::format_to(std::back_inserter(out), "{}", m.unsigned_value()); break;
            case MemberRef::Type::Signed: fmt::format_to(std::back_inserter(out), "{}", m.signed_value()); break;
            case MemberRef::Type::String: json::append_string(out, m.text()); break;
            default: break;
        }
    }
    out.push_back('}');
}

json::Value EntryStore::to_value() const {
    json::Value out = json::Value::array();
    auto& elements = out.get_ref<json::Value::array_t&>();
    elements.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) elements.push_back(value(i));
    return out;
}

// ---- a listing ----

ServerListing ServerListing::from_value(json::Value listing) {
    ServerListing out;
    if (listing.is_object()) {
        auto it = listing.find("entries");
        if (it != listing.end() && it->is_array()) {
            out.entries_.emplace(EntryStore::from_value(std::move(*it)));
            listing.erase(it);
        }
    }
    out.head_ = std::move(listing);
    return out;
}

ServerListing ServerListing::from_parts(json::Value head, EntryStore entries) {
    ServerListing out;
    out.head_ = std::move(head);
    out.entries_.emplace(std::move(entries));
    return out;
}

json::Value ServerListing::to_value() const {
    json::Value out = head_;
    if (entries_) out["entries"] = entries_->to_value();
    return out;
}

ListingView::ListingView(const json::Value& listing) : value_(&listing) {
    if (const json::Value* entries = json::member(listing, "entries"); entries && entries->is_array())
        entries_ = entries;
}

ListingView::ListingView(const ServerListing& listing)
    : compact_(&listing), store_(listing.has_entry_array() ? &listing.entries() : nullptr) {}

std::size_t ListingView::size() const { return store_ ? store_->size() : entries_ ? entries_->size() : 0; }

MemberRef ListingView::member(std::size_t index, Name name) const {
    return store_ ? store_->member(index, name) : MemberRef::of_value((*entries_)[index], name);
}

std::optional<std::string_view> ListingView::text(std::size_t index, Name name) const {
    if (store_) return store_->text(index, name);
    const MemberRef m = MemberRef::of_value((*entries_)[index], name);
    if (!m.is_string()) return std::nullopt;
    return m.text();
}

ListingView::Texts ListingView::texts(std::size_t index) const {
    if (store_) return {store_->text(index, Name::Path), store_->text(index, Name::Kind), store_->text(index, Name::WeaveDigest)};
    const json::Value& entry = (*entries_)[index];
    if (!entry.is_object()) return {};
    // The names as the parser holds them (one shared text each): a key is told by its address.
    static const std::string* const shared[] = {json::detail::shared_key("path"), json::detail::shared_key("kind"),
                                                json::detail::shared_key("weave_digest")};
    static constexpr std::string_view names[] = {"path", "kind", "weave_digest"};
    const json::Value* found[] = {nullptr, nullptr, nullptr};
    for (const auto& [key, value] : entry.get_ref<const json::Value::object_t&>()) {
        const std::string* text = &key.str();
        for (int i = 0; i < 3; ++i)
            if (!found[i] && text == shared[i]) found[i] = &value;
    }
    for (int i = 0; i < 3; ++i)
        if (!found[i]) found[i] = json::member(entry, names[i]);
    auto text = [](const json::Value* m) -> std::optional<std::string_view> {
        if (!m || !m->is_string()) return std::nullopt;
        return std::string_view(m->get_ref<const std::string&>());
    };
    return {text(found[0]), text(found[1]), text(found[2])};
}

bool ListingView::is_object(std::size_t index) const {
    return store_ ? store_->is_object(index) : (*entries_)[index].is_object();
}

json::Value ListingView::value(std::size_t index) const {
    return store_ ? store_->value(index) : (*entries_)[index];
}

void ListingView::append_text(std::size_t index, std::string& out) const {
    if (store_)
        store_->append_text(index, out);
    else
        out += json::dump((*entries_)[index]);
}

bool ListingView::in_path_order() const {
    if (store_) return store_->in_path_order();
    if (!entries_) return true;
    std::optional<std::string_view> last;
    for (const auto& e : *entries_) {
        const std::string* path = json::string_member(e, "path");
        if (!path || (last && !(*last < *path))) return false;
        last = *path;
    }
    return true;
}

// ---- the scanner ----

namespace {

// Reads an entry-array text straight into a store, lexed as json.cpp's quick scanner lexes it
// (strings with escapes, numbers of every form). An entry of the plain shape (an object of the
// five names with texts, integers, literals) becomes a record; any other entry is built as the
// value the general parser builds. A key given twice, nesting beyond `json::MAX_DEPTH` and a failed
// read end the scan with the general parser's own error, as json.cpp's quick scanner ends it. Any
// other text (no array, or no JSON) ends the scan too, asking for no further piece: the general
// parser then reads the text again from its first byte, for its value or error, from the pieces
// the scan kept or, where it let them go, from the reader started again.
class StoreScanner : public json::detail::Lexer<StoreScanner> {
public:
    // With `hold_pieces` false, a piece is let go once the scan has passed the entry it ends in;
    // a text the scanner does not read must then be read again from a new reader.
    explicit StoreScanner(json::PieceReader& pieces, bool hold_pieces = true)
        : pieces_(pieces), hold_pieces_(hold_pieces) {}

    // The store or the general parser's error, or none where the text is left to that parser (a
    // text that is no array, or no JSON).
    std::optional<Result<EntryStore>> read() {
        EntryStore::Builder b;
        const bool whole = array(b) && token() == END;
        if (auto refused = refusal()) return std::unexpected(std::move(*refused));
        if (!whole) return std::nullopt;
        return std::move(b).finish();
    }

    // A listing object, its "entries" array read into a store and its other members as values;
    // none where the text is left to the general parser (no object, an "entries" member that is no
    // array, or no JSON). A listing without "entries" is its head alone.
    std::optional<Result<ServerListing>> read_listing() {
        json::Value head;
        std::optional<EntryStore::Builder> entries;
        const bool whole = listing(head, entries) && token() == END;
        if (auto refused = refusal()) return std::unexpected(std::move(*refused));
        if (!whole) return std::nullopt;
        if (!entries) return ServerListing::from_value(std::move(head));
        return ServerListing::from_parts(std::move(head), std::move(*entries).finish());
    }

    // The pieces taken, then what came next, then the rest.
    class Replay final : public json::PieceReader {
    public:
        Replay(json::PieceReader& rest, std::vector<std::string> taken, bool ended, std::optional<Error> failure)
            : rest_(rest), taken_(std::move(taken)), ended_(ended), failure_(std::move(failure)) {}

        Result<std::string_view> next() override {
            if (next_ < taken_.size()) return std::string_view(taken_[next_++]);
            if (failure_) return std::unexpected(*failure_);
            if (ended_) return std::string_view();
            return rest_.next();
        }

    private:
        json::PieceReader& rest_;
        std::vector<std::string> taken_;
        std::size_t next_ = 0;
        bool ended_;
        std::optional<Error> failure_;
    };

    Replay replay() && { return Replay(pieces_, std::move(taken_), ended_, std::move(failure_)); }

private:
    friend class json::detail::Lexer<StoreScanner>;
    enum class Shape { Plain, Other, Failed };

    // The general parser's error where the scan met one of its own (a failed read first).
    std::optional<Error> refusal() const {
        if (failure_) return json::detail::read_failure(*failure_);
        return stop_;
    }

    // The listing object: its members into `head`, but for an "entries" array, whose elements
    // are added to `entries` (one level deeper than those of an array standing alone).
    bool listing(json::Value& head, std::optional<EntryStore::Builder>& entries) {
        if (token() != '{') return false;
        ++p_;
        head = json::Value(json::Value::value_t::object);
        auto& members = head.get_ref<json::Value::object_t&>();
        if (take('}')) return true;
        element_depth_ = 2;
        do {
            if (token() != '"') return false;
            std::string_view name;
            if (!string(name)) return false;
            if (name == "entries") {
                if (entries || members.find(name) != members.end())
                    return stop(json::detail::duplicate_error(name));
                if (!take(':')) return false;
                // Any other value leaves the text to the general parser.
                if (token() != '[' || !array(entries.emplace())) return false;
                continue;
            }
            auto [it, fresh] = members.emplace(json::MemberKey(name));
            if (!fresh) return stop(json::detail::duplicate_error(name));
            json::Value& member = it->second;
            if (!take(':') || !value(member, 1)) return false;
        } while (take(','));
        return take('}');
    }

    // The entry array: every element added to `b`.
    bool array(EntryStore::Builder& b) {
        if (token() != '[') return false;
        ++p_;
        if (take(']')) return true;
        do {
            if (!element(b)) return false;
        } while (take(','));
        return take(']');
    }
    bool stop(Error e) {
        stop_ = std::move(e);
        return false;
    }

    bool refill() {
        if (cur_ + 1 < taken_.size()) {
            ++cur_;
            p_ = taken_[cur_].data();
            end_ = p_ + taken_[cur_].size();
            return true;
        }
        const auto piece = json::detail::next_piece(pieces_, ended_, failure_);
        if (!piece) return false;
        taken_.push_back(pieces_.keep(*piece));
        cur_ = taken_.size() - 1;
        p_ = taken_.back().data();
        end_ = p_ + taken_.back().size();
        return true;
    }
    // One element of the array: a record where it has the plain shape, else a kept value.
    bool element(EntryStore::Builder& b) {
        const int first = token();
        // No element is read again from before its own first byte: with `hold_pieces_` false,
        // the pieces before the one it starts in go now.
        if (first != END && !hold_pieces_)
            for (; let_go_ < cur_; ++let_go_) std::string().swap(taken_[let_go_]);
        if (first == '{') {
            // Where it starts, as a place in its piece (the pieces' texts may move as more come).
            const std::size_t at_piece = cur_;
            const std::size_t at = static_cast<std::size_t>(p_ - taken_[cur_].data());
            const auto mark = b.mark();
            EntryStore::Record& r = b.add_record();
            switch (plain_object(b, r)) {
                case Shape::Plain: b.close_record(r); return true;
                case Shape::Failed: return false;
                case Shape::Other: break;
            }
            // Read again from its first byte as a value.
            b.drop_last_record();
            b.rollback(mark);
            cur_ = at_piece;
            p_ = taken_[cur_].data() + at;
            end_ = taken_[cur_].data() + taken_[cur_].size();
        }
        json::Value v;
        if (!value(v, element_depth_)) return false;
        b.add_kept(std::move(v));
        return true;
    }

    Shape plain_object(EntryStore::Builder& b, EntryStore::Record& r) {
        ++p_;
        if (take('}')) return Shape::Plain;
        unsigned seen = 0;
        do {
            if (token() != '"') return Shape::Failed;
            std::string_view name;
            if (!string(name)) return Shape::Failed;
            const std::size_t slot = name_index(name);
            if (slot == NAMES) return Shape::Other;
            if (seen & (1u << slot)) {
                stop(json::detail::duplicate_error(name));
                return Shape::Failed;
            }
            seen |= 1u << slot;
            if (!take(':')) return Shape::Failed;
            switch (token()) {
                case '"': {
                    std::string_view text;
                    if (!string(text)) return Shape::Failed;
                    if (text.size() > LONGEST_HELD_TEXT) return Shape::Other;
                    b.set_text(r, slot, text);
                    break;
                }
                case 't':
                    if (!word("true")) return Shape::Failed;
                    b.set(r, slot, TRUE_);
                    break;
                case 'f':
                    if (!word("false")) return Shape::Failed;
                    b.set(r, slot, FALSE_);
                    break;
                case 'n':
                    if (!word("null")) return Shape::Failed;
                    b.set(r, slot, NUL);
                    break;
                case '{':
                case '[': return Shape::Other;
                case END: return Shape::Failed;
                default: {
                    json::Value n;
                    if (!number(n)) return Shape::Failed;
                    if (n.is_number_unsigned())
                        b.set(r, slot, UNSIGNED, n.get<std::uint64_t>());
                    else if (n.is_number_integer())
                        b.set(r, slot, SIGNED, static_cast<std::uint64_t>(n.get<std::int64_t>()));
                    else
                        return Shape::Other;  // a float is kept in its entry's value
                }
            }
        } while (take(','));
        if (!take('}')) return Shape::Failed;
        return Shape::Plain;
    }

    // A value of any shape, built as the general parser builds it.
    bool value(json::Value& out, std::size_t depth) {
        switch (token()) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': return string_value(out);
            case 't':
                out = json::Value(true);
                return word("true");
            case 'f':
                out = json::Value(false);
                return word("false");
            case 'n':
                out = json::Value(nullptr);
                return word("null");
            case END: return false;
            default: return number(out);
        }
    }

    bool object(json::Value& out, std::size_t depth) {
        ++p_;
        if (depth >= json::MAX_DEPTH) return stop(json::detail::depth_error());
        out = json::Value(json::Value::value_t::object);
        auto& members = out.get_ref<json::Value::object_t&>();
        if (take('}')) return true;
        do {
            if (token() != '"') return false;
            std::string_view name;
            if (!string(name)) return false;
            json::MemberKey key(name);
            auto [it, fresh] = members.emplace(std::move(key));
            if (!fresh) return stop(json::detail::duplicate_error(name));
            json::Value& member = it->second;
            if (!take(':') || !value(member, depth + 1)) return false;
        } while (take(','));
        return take('}');
    }

    bool array(json::Value& out, std::size_t depth) {
        ++p_;
        if (depth >= json::MAX_DEPTH) return stop(json::detail::depth_error());
        out = json::Value(json::Value::value_t::array);
        auto& elements = out.get_ref<json::Value::array_t&>();
        if (take(']')) return true;
        do {
            if (!value(elements.emplace_back(), depth + 1)) return false;
        } while (take(','));
        if (!take(']')) return false;
        elements.shrink_to_fit();
        return true;
    }

    json::PieceReader& pieces_;
    const bool hold_pieces_;
    std::vector<std::string> taken_;
    // The first piece not let go yet.
    std::size_t let_go_ = 0;
    std::size_t cur_ = static_cast<std::size_t>(-1);
    // The nesting level of the entries' elements.
    std::size_t element_depth_ = 1;
    bool ended_ = false;
    std::optional<Error> failure_;
    // The error the general parser stops with (a key given twice, nesting too deep).
    std::optional<Error> stop_;
};

// One text as one piece.
class OnePiece final : public json::PieceReader {
public:
    explicit OnePiece(std::string_view text) : text_(text) {}
    Result<std::string_view> next() override {
        std::string_view out = done_ ? std::string_view() : text_;
        done_ = true;
        return out;
    }

private:
    std::string_view text_;
    bool done_ = false;
};

// The pieces of another reader as it gives them, as a reader that cannot start again: the general
// parser keeps the pieces it takes for its own second look at a text that is no JSON, so that a
// text read once by the store's scanner is not asked for a third time.
class Onward final : public json::PieceReader {
public:
    explicit Onward(json::PieceReader& pieces) : pieces_(pieces) {}
    Result<std::string_view> next() override { return pieces_.next(); }
    std::string keep(std::string_view piece) override { return pieces_.keep(piece); }

private:
    json::PieceReader& pieces_;
};

// What the store's scanner makes of the text by `read` (one of its readings).
template <class Out>
using Reading = std::optional<Result<Out>> (StoreScanner::*)();

template <class Out>
std::optional<Result<Out>> scanned(StoreScanner& scanner, Reading<Out> read) {
    try {
        return (scanner.*read)();
    } catch (const std::exception& e) {
        return std::unexpected(json::error(e.what()));
    }
}

// The entries of a text that the store's scanner left to the general parser, read by it from its
// first byte.
Result<EntryStore> parsed_entries(json::PieceReader& pieces) {
    VESK_ASSIGN(json::Value entries, json::parse_pieces(pieces));
    if (!entries.is_array())
        return std::unexpected(json::error(
            fmt::format("invalid type: {}, expected a sequence", json::detail::type_name_of(entries.type()))));
    return EntryStore::from_value(std::move(entries));
}

// The listing of a text that the store's scanner left to the general parser, read by it from its
// first byte.
Result<ServerListing> parsed_listing(json::PieceReader& pieces) {
    VESK_ASSIGN(json::Value listing, json::parse_pieces(pieces));
    return ServerListing::from_value(std::move(listing));
}

// The text of `pieces` read by the store's scanner with `read`, or, where it leaves the text to
// the general parser, by `parsed` from its first byte.
template <class Out>
Result<Out> scan_or_parse(json::PieceReader& pieces, Reading<Out> read, Result<Out> (*parsed)(json::PieceReader&)) {
    if (pieces.restartable()) {
        {
            StoreScanner scanner(pieces, false);
            if (auto got = scanned(scanner, read)) return std::move(*got);
        }
        pieces.restart();
        Onward again(pieces);
        return parsed(again);
    }
    std::optional<StoreScanner> scanner(std::in_place, pieces);
    if (auto got = scanned(*scanner, read)) return std::move(*got);
    StoreScanner::Replay replay = std::move(*scanner).replay();
    scanner.reset();
    return parsed(replay);
}

}  // namespace

Result<EntryStore> parse_entries(json::PieceReader& pieces) {
    return scan_or_parse(pieces, &StoreScanner::read, parsed_entries);
}

Result<ServerListing> parse_listing(json::PieceReader& pieces) {
    return scan_or_parse(pieces, &StoreScanner::read_listing, parsed_listing);
}

Result<EntryStore> parse_entries_again(const std::function<std::unique_ptr<json::PieceReader>()>& reader) {
    {
        std::unique_ptr<json::PieceReader> pieces = reader();
        StoreScanner scanner(*pieces, false);
        if (auto read = scanned(scanner, &StoreScanner::read)) return std::move(*read);
    }
    std::unique_ptr<json::PieceReader> pieces = reader();
    Onward again(*pieces);
    return parsed_entries(again);
}

Result<EntryStore> parse_entries(std::string_view text) {
    OnePiece piece(text);
    return parse_entries(piece);
}

}  // namespace vesk::listing
