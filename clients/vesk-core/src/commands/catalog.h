// The local weave catalog "weaves.json" and the small helpers the passes share with it.
//
// The catalog is the engine's copy of the file manifests it has posted or fetched, keyed by the
// weave digest: the SHA-256 of the canonical text of the weave's four members ("drifts", "path",
// "size", "whole"; compact, keys sorted at every level, ASCII only, every character from U+007F
// up written as lowercase \uXXXX UTF-16 units). Loading keeps only the entries stored under their
// own digest, and a catalog that cannot be read as JSON text starts empty: everything in it can be
// fetched or posted again.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anchor.h"
#include "error.h"
#include "json.h"
#include "weave.h"

namespace vesk::commands {

// What a pass reads of a catalog entry without taking it apart.
struct CatalogOutline {
    std::optional<std::string> path;   // "path", when it is text
    std::optional<std::string> whole;  // "whole", when it is text
    // Whether the value reads as a `weave::Weave` (`weave::Weave::from_json` succeeds) none of
    // whose chunks asks for a decryption key (`weave::Weave::require_decryption_key` without a
    // key passes); `size` is then that weave's size.
    bool plain_weave = false;
    std::uint64_t size = 0;
};

class CatalogWholes;

// Weave digest -> the weave's JSON value ("path", "size", "whole", "drifts" and any other members
// kept as they are), ordered by the byte order of the keys. Each entry is held as its compact
// text (what the file holds for it) and read only when asked. The entries of a sealed file stay
// in that file, kept open from the load: the catalog holds of each its key, where its text lies
// and a hash of that text as the load read it, and what `outline` gives of a plain one; its text
// is read again when asked (a later save replaces the file by rename, so the open file still
// holds what was sealed). Text read back that is not what the load saw (the file changed in
// place behind its seal) counts as no entry: `find`, `weave` and an `outline` that needs the text
// give nothing for it, and a save leaves it out. The const lookups may be made from several threads
// at once.
class Catalog {
    struct Kept;  // an entry left in the sealed file

public:
    Catalog() = default;
    Catalog(std::initializer_list<std::pair<std::string, json::Value>> entries);

    std::size_t size() const { return kept_.size() - shadowed_ + added_.size(); }
    bool empty() const { return size() == 0; }
    void clear();
    bool contains(std::string_view digest) const { return locate(digest).has_value(); }

    // The value stored under `digest`, read from its text; nothing when there is none (or when
    // its text does not read as JSON, which only a file changed behind its seal can hold).
    std::optional<json::Value> find(std::string_view digest) const;

    // What `find` would give of the entry's members, read without building its value where
    // its text is plain (no escapes, just texts and unsigned integers besides the chunk list);
    // nothing when there is no entry or it does not read as a JSON object.
    std::optional<CatalogOutline> outline(std::string_view digest) const;

    // An entry found once, read again without a second search: valid while the catalog neither
    // replaces that entry nor is cleared or destroyed.
    // Four bytes, so that a pass can keep one for every entry of a listing; one made empty
    // stands for none found.
    class Found {
    public:
        Found() = default;
        explicit operator bool() const { return place_ != NONE; }

    private:
        friend class Catalog;
        static constexpr std::uint32_t ADDED = std::uint32_t{1} << 31;
        static constexpr std::uint32_t NONE = UINT32_MAX;
        explicit Found(std::uint32_t place) : place_(place) {}
        // The place of the entry among those left in the sealed file, or ADDED and its place
        // among those stored since.
        std::uint32_t place_ = NONE;
    };
    std::optional<Found> locate(std::string_view digest) const;
    // `outline` of the entry found; none for an empty `Found`.
    std::optional<CatalogOutline> outline(const Found& found) const;
    // The "whole" of the entry found, when its text is plain: `outline` then gives that whole
    // with `plain_weave`. Nothing otherwise (also where `outline`, reading the value, would still
    // find a plain weave).
    class PlainWhole {
    public:
        std::string_view view() const { return hex_ ? std::string_view(digits_, sizeof digits_) : text_; }
        friend bool operator==(const PlainWhole& a, std::string_view b) { return a.view() == b; }

    private:
        friend class Catalog;
        char digits_[64];        // held here where it is 64 lowercase hexadecimal digits,
        bool hex_ = false;
        std::string_view text_;  // else viewed in the catalog
    };
    std::optional<PlainWhole> plain_whole(const Found& found) const;

    // The value stored under `digest` read as a weave (`weave::Weave::from_json`, whose failure
    // it gives), without building the value where its text is plain; nothing as with `find`.
    std::optional<Result<weave::Weave>> weave(std::string_view digest) const;

    // Stores `value` under `digest`, replacing an entry with that key.
    void insert_or_assign(std::string digest, const json::Value& value);
    // The same, only when `digest` is the value's own digest (`catalog_entry_matches`); true
    // when it is stored.
    bool insert_matching(std::string digest, const json::Value& value);
    // Stores a weave given as its `weave::Weave::value_text` under `digest`, as
    // `insert_or_assign` of its value does, without building the value.
    void insert_weave_text(std::string digest, std::string text);

    // `catalog[digest] = value` stores as `insert_or_assign` does.
    class Slot {
    public:
        Slot& operator=(const json::Value& value) {
            catalog_.insert_or_assign(digest_, value);
            return *this;
        }

    private:
        friend class Catalog;
        Slot(Catalog& catalog, std::string digest) : catalog_(catalog), digest_(std::move(digest)) {}
        Catalog& catalog_;
        std::string digest_;
    };
    Slot operator[](std::string digest) { return Slot(*this, std::move(digest)); }

    // Same keys, and the same value under each.
    bool operator==(const Catalog& other) const;

private:
    // A digest of 64 lowercase hexadecimal digits as its 32 bytes.
    using Key = std::array<unsigned char, 32>;
    // Texts appended one after another in blocks that never move: a view of one stays valid while
    // its block lives. Places are block and offset, so a copy keeps them.
    class Texts {
    public:
        struct Place {
            std::uint32_t block = 0;
            std::uint32_t offset = 0;
        };
        Place add(std::string_view a, std::string_view b = {});
        std::string_view at(Place p, std::size_t n) const {
            return std::string_view(blocks_[p.block]).substr(p.offset, n);
        }
        void clear() { blocks_.clear(); }
        // Moves `other`'s blocks after these: a place in `other` is then here with its block
        // raised by what this gives.
        std::uint32_t take(Texts&& other);

    private:
        std::vector<std::string> blocks_;
    };
    // An entry of the sealed file the catalog was read from, left in that file.
    struct Kept {
        Key key{};
        std::uint64_t at = 0;    // where its text begins in the file
        std::uint64_t hash = 0;  // `text_hash` of its text as the load read it
        std::uint64_t size = 0;  // plain: "size"
        Texts::Place facts{};    // plain: its "path" and then its "whole", in `facts_`
        std::uint32_t length = 0;
        std::uint16_t path_length = NOT_PLAIN;  // NOT_PLAIN: not plain (or too long to be held)
        std::uint16_t whole_length = 0;         // HEX_WHOLE: 64 lowercase hex digits, held as 32 bytes
    };
    static constexpr std::uint16_t NOT_PLAIN = 0xffff;
    static constexpr std::uint16_t HEX_WHOLE = 0xfffe;
    // An entry stored since: its key and then its text, in `texts_`.
    struct Added {
        Texts::Place place{};
        std::uint32_t key_length = 0;
        std::uint64_t text_length = 0;
        bool matches = false;  // stored under its own digest
    };
    // The sealed file, kept open.
    struct KeptFile;
    // Entries split from a sealed file, in file order, and their facts.
    struct KeptPart {
        std::vector<Kept> kept;
        Texts facts;
    };
    // The kept entries, held as the parts the load split them in (keys rising across the parts)
    // and read as one array of them: the parts are never joined, so that none is copied and each
    // holds room for its own entries only.
    class KeptEntries {
    public:
        KeptEntries() = default;
        // Empty parts are left out.
        explicit KeptEntries(std::vector<std::vector<Kept>> parts);
        std::size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
        bool empty() const { return ends_.empty(); }
        const Kept& operator[](std::size_t place) const;
        // The parts in key order, for reading every entry.
        const std::vector<std::vector<Kept>>& parts() const { return parts_; }
        // The place of `key` among the entries, looked for among the places [lo, hi), or nothing.
        std::optional<std::size_t> find(const Key& key, std::size_t lo, std::size_t hi) const;

    private:
        std::vector<std::vector<Kept>> parts_;
        std::vector<std::size_t> ends_;  // one past each part's last place among all
    };
    // Adds the entry `key` split from a sealed file at `at` (`plain` its plain view, or null) to
    // `part`; room is made at first for as many entries as the file's bytes [from, room_until)
    // seem to hold. False when its text is too long to be kept.
    // Whether a member of a sealed file can be kept: its text's length held in 32 bits.
    static bool keepable(std::string_view text) { return text.size() <= UINT32_MAX; }
    // Whether a member's plain view (null: not plain) is held as plain: its path and whole short
    // enough that their lengths are held beside it.
    template <class Plain>
    static bool held_plain(const Plain* plain) {
        return plain && plain->path.size() < NOT_PLAIN && plain->whole.size() < HEX_WHOLE;
    }
    template <class Plain>
    static bool keep(KeptPart& part, std::string_view key, std::string_view text, std::uint64_t at,
                     const Plain* plain, std::uint64_t from, std::uint64_t room_until);
    // Holds `parts`, split from a sealed file in file order, as the kept entries.
    void keep_parts(std::vector<KeptPart> parts);
    // The place of `digest` among the kept entries, or nothing.
    std::optional<std::size_t> kept_place(std::string_view digest) const;
    // The index of the stored entry under `key` in `added_`, or nothing.
    std::optional<std::size_t> added_index(std::string_view key) const;
    std::string_view added_key(const Added& a) const { return texts_.at(a.place, a.key_length); }
    std::string_view added_text(const Added& a) const {
        return texts_.at(a.place, a.key_length + a.text_length).substr(a.key_length);
    }
    // A kept entry's text read again from the file; nothing when it cannot be read or is not
    // what the load saw.
    std::optional<std::string> kept_text(const Kept& k) const;
    std::optional<CatalogOutline> kept_outline(const Kept& k) const;
    // The "whole" of a plain kept entry.
    PlainWhole kept_whole(const Kept& k) const;
    // The entry found among those left in the sealed file, or null for one stored since.
    const Kept* kept_of(const Found& f) const { return f.place_ & Found::ADDED ? nullptr : &kept_[f.place_]; }
    const Added& added_of(const Found& f) const { return added_[f.place_ & ~Found::ADDED]; }
    // The text of the entry found; for a kept one read into `read`.
    std::optional<std::string_view> found_text(const Found& f, std::optional<std::string>& read) const;
    // Fills `buckets_` for the kept keys.
    void index_buckets();
    void store(std::string_view digest, std::string_view text, bool matches);
    // Adds `added_.size() - 1` to `slots_`, growing it as needed.
    void index_added();
    // Calls `f(key, text, matches)` for every entry in key order; a kept entry whose text cannot
    // be read back as the load saw it is left out.
    template <class F>
    void each(F&& f) const;
    // Writes the entries in key order after "{" to `put`: how many, and whether each is stored
    // under its own digest.
    template <class Put>
    std::pair<std::size_t, bool> put_entries(Put&& put) const;

    std::shared_ptr<const KeptFile> file_;
    KeptEntries kept_;  // in key order; those also in `added_` are replaced
    Texts facts_;
    // For a large sealed file: where the kept keys of each value of their first three hex digits
    // begin (`buckets_[b]`, one more at the end), so that a search reads a few keys only.
    std::vector<std::uint32_t> buckets_;
    std::size_t shadowed_ = 0;  // how many kept entries are replaced
    std::vector<Added> added_;  // in the order stored
    // An open-addressing table of `added_`'s indices plus one (0: free), by the keys' hash.
    std::vector<std::uint32_t> slots_;
    Texts texts_;

    friend class CatalogWholes;
    friend Result<Catalog> load_catalog(const std::filesystem::path& path);
    friend Status save_catalog(const std::filesystem::path& path, const Catalog& catalog);
};

// The catalog's file name in the state directory.
inline constexpr std::string_view CATALOG_FILE = "weaves.json";

// Reads "weaves.json" at `path`. A missing file, bytes that are not UTF-8, text that is not a
// JSON object: an empty catalog. Entries whose key is not their digest are dropped (the file is
// not rewritten). A file that still matches the seal its writer gave it is neither checked entry
// by entry nor read as JSON: it is split where it lies and kept open, its entries' texts read
// from it when asked. Other read failures (permission, a directory in its place) are returned.
Result<Catalog> load_catalog(const std::filesystem::path& path);

// Whether entries of the catalog file have the plain wholes a pass expects of them, read from the
// file without loading it: what a pass that only compares wholes needs, holding a few bytes for
// each entry it asks about while it reads, and a byte after.
class CatalogWholes {
public:
    // The digests asked are `digest(0)` to `digest(count - 1)` (where it gives nothing, none is
    // asked at that place; a digest may be asked at several places), and for each place whether
    // `load_catalog(path)` and then `locate` and `plain_whole` would give a whole for which
    // `expected(place, whole)` holds. Read only where the load would split the file where it lies
    // with its seal checked (on several threads, or from the start), and in the same way; nothing
    // for any other file (one to be read as JSON text, or one that cannot be read: the load then
    // decides). A missing file holds no entry.
    // `digest` may be called more than once for a place, and must give the same each time, a text
    // that stays valid while the read goes on; `expected` is asked about each place whose digest
    // the file holds with a plain whole, from the threads that read it (and again where the read
    // starts over from the file's beginning).
    using Digest = std::function<std::optional<std::string_view>(std::size_t)>;
    using Expected = std::function<bool(std::size_t, std::string_view)>;
    static std::optional<CatalogWholes> read(const std::filesystem::path& path, std::size_t count,
                                             const Digest& digest, const Expected& expected);

    std::size_t size() const { return agrees_.size(); }
    // Whether the entry of the digest asked at `place` has a whole expected there.
    bool agrees(std::size_t place) const { return agrees_[place] != 0; }

private:
    // By place; a byte each, as the threads that read the file set places of their own.
    std::vector<std::uint8_t> agrees_;
};

// Writes the whole catalog compactly, members in key order, atomically over `path`, sealed when
// every entry is stored under its own digest; the texts of entries left in a sealed file are
// copied from it a large piece at a time. On failure the previous file stays as it was.
Status save_catalog(const std::filesystem::path& path, const Catalog& catalog);

// The canonical text that a weave digest is taken over, or nothing when `value` lacks a required
// member: "path" text, "size" an integer within unsigned 64 bits, "whole" text, "drifts" an array.
std::optional<std::string> catalog_entry_text(const json::Value& value);

// The weave digest of a catalog value (hex SHA-256 of catalog_entry_text), or nothing.
std::optional<std::string> catalog_entry_digest(const json::Value& value);

// True only when `value` has a digest equal to `digest` byte for byte.
bool catalog_entry_matches(std::string_view digest, const json::Value& value);

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string hex_digest(std::string_view bytes);

// The "whole" of the catalog entry that an anchor entry names, when that entry is still the one
// the catalog describes for that very path: the anchor entry is given and has a weave digest, the
// catalog holds exactly that digest, and the value's "path" is text equal to the entry's path and
// its "whole" is text.
std::optional<std::string> common_whole(const anchor::Entry* entry, const Catalog& catalog);
std::optional<std::string> common_whole(const anchor::Row* row, const Catalog& catalog);
inline std::optional<std::string> common_whole(const std::optional<anchor::Entry>& entry,
                                               const Catalog& catalog) {
    return common_whole(entry ? &*entry : nullptr, catalog);
}

// A text member of a listing entry, or the invalid-input error "current 条目缺少字符串字段 {name}"
// when it is missing or not a JSON string.
Result<std::string> string_field(const json::Value& value, std::string_view name);
// The same member's own text, not copied.
Result<const std::string*> string_field_text(const json::Value& value, std::string_view name);

// Whether `mark_observed` gives `entry` the new revision id: every entry, except that with an
// expected id an entry whose kind is not "file" only when its current_id equals the expected id.
bool observed_by_commit(const anchor::Entry& entry, std::optional<std::string_view> expected_id);
// Gives every entry `observed_by_commit` names the new revision id.
void mark_observed(std::vector<anchor::Entry>& entries, std::string_view new_id,
                   std::optional<std::string_view> expected_id);

}  // namespace vesk::commands
