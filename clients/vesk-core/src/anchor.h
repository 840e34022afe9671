// The anchor store: the last state of the synced folder that the phone and the server agreed on.
//
// One SQLite file, "anchor.db" in the engine's state directory, with two tables: one row per
// agreed path ("anchor_entries") and the engine's own state by key ("anchor_meta"). An `Anchor`
// value owns exactly one connection and nothing else: no cache, no copy of any row. Every step of
// a round that needs the agreed state opens its own `Anchor` on the file; several of them, on any
// threads or in several processes, may be open at once, and SQLite's file locks serialise their
// writers (each connection waits up to 5000 ms on a locked database). One `Anchor` is used by one
// thread at a time.
//
// SQLite's busy waiting polls: a waiting connection sleeps and looks again, while a connection
// that just committed takes the lock straight back for its next write. Within one process that
// let a busy thread lock the others out until their 5000 ms ran out. So the connections of this
// process on the same file also take turns, in arrival order, through one shared gate per file
// (reads side by side, a write alone, one operation per turn); the wait for the turn counts
// against the same 5000 ms. Other processes are still kept apart by SQLite's locks alone.
//
// Every statement binds its values as parameters; no text from a path, a server reply or a record
// is ever part of an SQL text. Every statement is reset right after use, so that no connection
// keeps a read lock that would stall another connection's commit.
//
// Multi-row writes run in one deferred transaction; the operations that read a value and write
// depending on it (`finish_current`, `exchange_subtrees`) run in one immediate transaction and
// report false, instead of failing, when the state they start from has moved on. A failed write
// leaves the file as it was.
//
// Every failure is a `vesk::Error` carrying an `AnchorError` (find it with
// `error.get<anchor::AnchorError>()`).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "json.h"

struct sqlite3;

namespace vesk::anchor {

// The store's file name in the state directory.
inline constexpr std::string_view FILE_NAME = "anchor.db";

// ---- meta keys ----

// The revision id of the server's listing that the entries agree with.
inline constexpr std::string_view CURRENT_ID = "current_id";
// The upload commit in flight (JSON text), inserted only while absent.
inline constexpr std::string_view CURRENT_ATTEMPT = "current_attempt";
// The one folder exchange in progress (JSON text), compared and deleted by its exact bytes.
inline constexpr std::string_view DIRECTORY_EXCHANGE_PENDING = "directory-exchange-pending-v1";
// "{current_id}:{head}" of the last confirmed folder exchange.
inline constexpr std::string_view DIRECTORY_EXCHANGE_HEAD = "directory-exchange-head-v1";
// The directory observation of the last round.
inline constexpr std::string_view DIRECTORY_OBSERVATION_CURRENT = "directory-observation-current-v1";
// JSON object: cloud path -> local path used on disk.
inline constexpr std::string_view LOCAL_NAME_ALIASES = "local-name-aliases-v1";
// The files a download batch is about to land, until the batch's rows are stored (a JSON array).
inline constexpr std::string_view DOWNLOAD_LANDINGS = "download-landings-v1";
// The files and directories an attempt is about to remove locally because the cloud removed
// them, until their rows are deleted (a JSON array of cloud paths).
inline constexpr std::string_view CLOUD_REMOVALS = "cloud-removals-v1";
// The entries of a listing posted without an attempt token, from just before the post until they
// are stored (the text of a commit record with an empty token).
inline constexpr std::string_view UNCONFIRMED_POST = "unconfirmed-post-v1";

// ---- the error ----

// The payload of every store failure.
struct AnchorError : ErrorPayload {
    enum class Kind : std::uint8_t { Sqlite, Json };

    Kind kind = Kind::Sqlite;
    // The carried error's own text: SQLite's message, the reader's complaint about a column or a
    // name, or the JSON layer's text.
    std::string message;
    // Sqlite: the extended result code when the failure came from SQLite itself; 0 for failures
    // found by the store (a column of the wrong storage class, a name SQLite cannot take).
    int code = 0;

    // "anchor SQLite 错误: {}" or "anchor JSON 错误: {}" with `message`.
    std::string display() const;
    // The variant's name with the carried error: Sqlite(code 5: database is locked), Json("…").
    std::string debug() const;

    // Builders of the carrying error (its text is `display()`; the carried error is its cause).
    static Error sqlite(int code, std::string message, std::optional<int> os_error = std::nullopt);
    // A failure the store itself found (no SQLite result code): `kind` names what went wrong.
    static Error invalid(ErrorKind kind, std::string message);
    static Error json(Error json_error);
};

// ---- entries ----

// One row of `anchor_entries`. Fields come in the table's column order.
struct Entry {
    std::string path{};  // relative to the synced folder, "/"-separated
    std::string kind{};  // "file", "dir", "unconfirmed-dir" or "retired-dir"
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;  // stored as the signed 64-bit integer with the same bits
    std::optional<std::string> weave_digest{};
    std::optional<std::string> current_id{};
    std::optional<std::string> directory_identity{};
    std::optional<std::string> verified_file{};

    bool operator==(const Entry&) const = default;

    // Whether `other` records the same local observation as this entry: path, kind, mtime_ns,
    // size, weave_digest, directory_identity and verified_file equal, and current_id equal too
    // unless the kind is exactly "file".
    bool same_observation(const Entry& other) const;

    // Text form, members in this order: "path", "kind", "mtime_ns", "size", "weave_digest" and
    // "current_id" (null when absent), "directory_identity" and "verified_file" (left out when
    // absent).
    json::Ordered to_ordered() const;
    std::string to_text() const;

    // Reads an object (members in any order, unknown ones skipped; the four optional ones may be
    // missing or null) or an array of six to eight values in declared order (the last two may be
    // left off).
    static Result<Entry> from_json(const json::Value& v);
    static Result<Entry> from_json(const json::Ordered& v);
    // Parses `text` (a member given twice fails) and reads it.
    static Result<Entry> parse(std::string_view text);
};

// The new agreed state that `Anchor::finish_current` stores.
struct Outcome {
    std::string current_id{};
    // Normally the complete tree of that revision; when a path occurs twice the later one wins.
    std::vector<Entry> entries{};
};

// What stands for a long text that is not held: its length in bytes and its SHA-256 (64 lowercase
// hexadecimal characters).
struct TextSeal {
    std::uint64_t size = 0;
    std::string sha256;

    static TextSeal of(std::string_view text);
    bool operator==(const TextSeal&) const = default;
};

// A long text handed over in pieces: `write` calls `put` with each piece, in order.
using TextPieces = std::function<void(const std::function<void(std::string_view piece)>& put)>;

// ---- rows as a round holds them ----

// One text of a `Row`: its bytes where the row's store keeps them, or spelled out into this value's
// own room where the store keeps them packed. What it views lasts as long as this value does, so
// no view is taken from a temporary one: name the value first.
class RowText {
public:
    // The longest text a store keeps packed.
    static constexpr std::size_t ROOM = 160;

    RowText(const RowText& other) noexcept { *this = other; }
    RowText& operator=(const RowText& other) noexcept;

    std::string_view view() const& { return {data_, size_}; }
    std::string_view view() const&& = delete;
    operator std::string_view() const& { return view(); }
    operator std::string_view() const&& = delete;
    std::string str() const { return std::string(data_, size_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    friend bool operator==(const RowText& a, std::string_view b) { return std::string_view(a.data_, a.size_) == b; }
    friend bool operator==(const RowText& a, const RowText& b) {
        return std::string_view(a.data_, a.size_) == std::string_view(b.data_, b.size_);
    }

private:
    friend class Row;
    RowText() = default;

    const char* data_ = room_;
    std::size_t size_ = 0;
    char room_[ROOM];
};

// One row as a `RowStore` keeps it: the fields of an `Entry`, read where they lie. Valid as long
// as the store it came from.
class Row {
public:
    std::string_view path() const;
    std::string_view kind() const;
    std::int64_t mtime_ns() const;
    std::uint64_t size() const;
    std::optional<RowText> weave_digest() const { return text(0); }
    std::optional<RowText> current_id() const { return text(1); }
    std::optional<RowText> directory_identity() const { return text(2); }
    std::optional<RowText> verified_file() const { return text(3); }

    // The row as an entry of its own.
    Entry entry() const;
    // As `Entry`'s own, without making one.
    bool operator==(const Entry& other) const;
    bool same_observation(const Entry& other) const;

private:
    friend class RowStore;
    explicit Row(const unsigned char* at) : at_(at) {}
    // The optional text `which` (0 to 3, in the table's column order).
    std::optional<RowText> text(int which) const;

    const unsigned char* at_ = nullptr;
};

// Where the texts of rows are kept, one row after another in blocks that never move: a row costs
// its own bytes and a few more. Digests and receipts are kept packed, and a current id that
// several rows share is kept once.
class RowStore {
public:
    RowStore() = default;
    RowStore(RowStore&&) noexcept = default;
    RowStore& operator=(RowStore&&) noexcept = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    // The fields of one row as given; the row stays valid as long as this store.
    struct Fields {
        std::string_view path;
        std::string_view kind;
        std::int64_t mtime_ns = 0;
        std::uint64_t size = 0;
        std::optional<std::string_view> texts[4];  // weave_digest, current_id, directory_identity, verified_file
    };
    Row add(const Fields& fields);
    Row add(const Entry& entry);

private:
    unsigned char* room(std::size_t at_most);

    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    unsigned char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t held_ = 0;
    // The current ids written in the newest block and where.
    std::vector<std::pair<std::string, const unsigned char*>> ids_;
};

// Every row of the store, in ascending byte order of path, as `Anchor::rows` reads them.
struct Rows {
    RowStore store;
    std::vector<Row> rows;
};

// ---- the store ----

class Anchor {
public:
    // Opens `path` read-write, creating the file when it does not exist, and prepares the schema.
    // A relative path is made absolute first, so a name beginning "file:" is never read as a URI.
    static Result<Anchor> open(const std::filesystem::path& path);
    // Opens an existing `path` read-write; a missing file fails and is not created.
    static Result<Anchor> open_existing(const std::filesystem::path& path);

    Anchor(Anchor&&) noexcept = default;
    Anchor& operator=(Anchor&&) noexcept = default;
    ~Anchor();

    // Every row, in ascending byte order of path.
    Result<std::vector<Entry>> all();
    // The same rows, kept compact.
    Result<Rows> rows();

    // What tells one state of the store from another: SQLite's data version, which moves on with
    // every commit made through another connection, and the rows changed through this one. What
    // was read while the mark stayed the same is still what the store holds.
    struct StateMark {
        std::int64_t data_version = 0;
        std::int64_t own_changes = 0;
        bool operator==(const StateMark&) const = default;
    };
    Result<StateMark> state_mark();
    // The row of exactly `path`, absent when there is none.
    Result<std::optional<Entry>> get(std::string_view path);
    // Writes every entry (a row with the same path is replaced whole), in one transaction.
    Status upsert_many(std::span<const Entry> entries);
    // The same, and in the same transaction deletes the meta row of `key` (no row is no error).
    Status upsert_many_dropping(std::span<const Entry> entries, std::string_view key);
    // Deletes the row of every path, in one transaction; a path without a row is no error.
    template <std::ranges::input_range R>
        requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
    Status remove_many(R&& paths) {
        using Ref = std::ranges::range_reference_t<R>;
        std::vector<std::string_view> views;
        if constexpr (!std::is_reference_v<Ref> && std::is_same_v<std::remove_cv_t<Ref>, std::string>) {
            // The range makes its strings on the fly: keep them while the views are in use.
            std::vector<std::string> owned;
            for (auto&& p : paths) owned.push_back(std::move(p));
            for (const auto& p : owned) views.emplace_back(p);
            return remove_paths(views);
        } else {
            for (auto&& p : paths) views.emplace_back(std::string_view(p));
            return remove_paths(views);
        }
    }
    Status remove_many(std::initializer_list<std::string_view> paths) {
        return remove_paths(std::span<const std::string_view>(paths.begin(), paths.size()));
    }

    // The value stored under `key`, absent when the key has no row.
    Result<std::optional<std::string>> meta_get(std::string_view key);
    // Stores `value` under `key`, replacing any earlier value.
    Status meta_set(std::string_view key, std::string_view value);
    // Inserts `value` under `key` only when the key is absent; true when the row was inserted.
    // This is how the commit publisher records "current_attempt".
    Result<bool> meta_insert_absent(std::string_view key, std::string_view value);
    // The same two for a long text of `size` bytes that `pieces` hands over: it is never held
    // whole, neither by the caller nor here. The row is made with a text of that length and the
    // pieces are written over it in place, in the same transaction, so the row ends exactly as
    // the text inserted whole would leave it (the same TEXT value). The seal of what was
    // written; none when the key was present (and nothing was asked of `pieces`). Pieces that do
    // not make exactly `size` bytes fail, and like every failure leave the store as it was.
    Result<TextSeal> meta_set(std::string_view key, std::uint64_t size, const TextPieces& pieces);
    Result<std::optional<TextSeal>> meta_insert_absent(std::string_view key, std::uint64_t size,
                                                       const TextPieces& pieces);
    // With `expected`: replaces the value only while it equals `expected` byte for byte. Without:
    // inserts the key only when it is absent. True exactly when one row changed.
    Result<bool> meta_compare_set(std::string_view key, std::optional<std::string_view> expected,
                                  std::string_view value);

    // In one immediate transaction: unless "current_attempt" holds exactly `expected_attempt`
    // (both absent counts as equal), returns false and writes nothing. Otherwise, with an
    // outcome, rewrites the entries that differ from the outcome's (rows recording the same
    // observation stay untouched), deletes rows the outcome lacks and stores its id under
    // "current_id"; with or without one, deletes "current_attempt"; returns true.
    Result<bool> finish_current(std::optional<std::string_view> expected_attempt,
                                const std::optional<Outcome>& outcome);
    // The same for a "current_attempt" known by its seal: the stored text is read back in pieces
    // and must have the seal's length and SHA-256.
    Result<bool> finish_current(const TextSeal& expected_attempt, const std::optional<Outcome>& outcome);
    // The same with the outcome's entries kept compact: `rows` (each with its current_id as it is
    // to be stored, in the store the caller holds) under the revision `current_id`; no seal for
    // no record.
    Result<bool> finish_current(const std::optional<TextSeal>& expected_attempt, std::string_view current_id,
                                const std::vector<Row>& rows);

    // The revision the local tree stands at for folder exchanges: the head recorded by the last
    // confirmed exchange while "current_id" has not moved on from it, else "current_id". Both
    // keys are read by one statement, so another connection's commit is never seen half.
    Result<std::optional<std::string>> directory_head();

    // Swaps the subtrees at `paths` (A and B, no trailing "/") in one immediate transaction, after
    // a folder exchange that the server confirmed. Returns false and changes nothing unless A and
    // B are distinct and neither lies inside the other, "current_id" is present, the pending
    // exchange is exactly `intent`, and the rows of A and B carry the directory identities
    // `witnesses`. Moved rows keep every field but their path, except that a row whose new path is
    // in `digests` takes that weave digest. Records "{current_id}:{head}" as the exchange head and
    // deletes the pending exchange.
    // `also`, when given, is written in the same transaction, and only while its key still holds
    // its expected value (otherwise false and nothing changes).
    struct MetaChange {
        std::string key;
        std::string expected;
        std::string value;
    };
    Result<bool> exchange_subtrees(const std::pair<std::string, std::string>& paths,
                                   const std::pair<std::string, std::string>& witnesses,
                                   std::string_view intent, std::string_view head,
                                   const std::map<std::string, std::string>& digests,
                                   const std::optional<MetaChange>& also = std::nullopt);

    // Deletes the pending folder exchange only while it is exactly `intent`; true when it did.
    Result<bool> cancel_directory_exchange(std::string_view intent);

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    using Connection = std::unique_ptr<sqlite3, Closer>;
    // The turn-taking of this process's connections on one file, and one operation's turn.
    struct Gate;
    class Turn;

    Anchor(Connection db, std::shared_ptr<Gate> gate) : db_(std::move(db)), gate_(std::move(gate)) {}
    static Result<Anchor> open_with(const std::filesystem::path& path, int flags);
    // The gate that this process's connections on the file at `path` share.
    static std::shared_ptr<Gate> gate_for(const std::filesystem::path& path);
    // Creates the tables and adds the columns that an older file lacks; on failure the
    // connection is closed.
    static Result<Anchor> initialize(Connection db, std::shared_ptr<Gate> gate);
    // Waits for this connection's turn on the file (a write turn when `write`); an operation
    // called from inside another one on the same value runs in the turn it already has.
    Result<Turn> take_turn(bool write);
    // `finish_current` once `same_attempt` (run in its transaction) said whether "current_attempt"
    // is the expected one; `store` (none without an outcome) stores the outcome.
    Result<bool> finish_current_if(const std::function<Result<bool>()>& same_attempt,
                                   const std::function<Status()>& store);
    // Whether "current_attempt" holds exactly `expected_attempt` (both absent counts as equal).
    Result<bool> same_attempt(std::optional<std::string_view> expected_attempt);
    // Whether "current_attempt" has `expected_attempt`'s length and SHA-256, read in pieces.
    Result<bool> same_sealed_attempt(const TextSeal& expected_attempt);
    // What stores `outcome` in `finish_current_if` (none for none).
    std::function<Status()> outcome_store(const std::optional<Outcome>& outcome);
    Status remove_paths(std::span<const std::string_view> paths);
    // The two writes of a text in pieces: `sql` inserts (key, value) and may ignore the row.
    Result<std::optional<TextSeal>> meta_write(std::string_view sql, std::string_view key, std::uint64_t size,
                                               const TextPieces& pieces);

    Connection db_;
    std::shared_ptr<Gate> gate_;
    bool in_turn_ = false;
};

}  // namespace vesk::anchor
