#include "anchor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "drift.h"
#include "platform/platform.h"
#include "text.h"

namespace vesk::anchor {

// ---- the error ----

namespace {

// The engine's error kind for an SQLite result code; I/O failures take the kind of the system
// error underneath when SQLite reports one.
ErrorKind kind_for(int code, std::optional<int> os_error) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ErrorKind::ResourceBusy;
        case SQLITE_NOMEM: return ErrorKind::OutOfMemory;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return ErrorKind::PermissionDenied;
        case SQLITE_INTERRUPT: return ErrorKind::Interrupted;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ErrorKind::InvalidData;
        case SQLITE_FULL: return ErrorKind::StorageFull;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
        case SQLITE_TOOBIG: return ErrorKind::InvalidInput;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN: return os_error ? kind_from_errno(*os_error) : ErrorKind::Other;
        default: return ErrorKind::Other;
    }
}

Error carrying(AnchorError payload, Error cause) {
    std::string text = payload.display();
    Error e = Error::with_payload(cause.kind(), std::move(text), std::move(payload));
    if (auto os = cause.raw_os_error()) e.set_os_error(*os);
    e.set_cause(std::move(cause));
    return e;
}

}  // namespace

std::string AnchorError::display() const {
    return kind == Kind::Sqlite ? fmt::format("anchor SQLite 错误: {}", message)
                                : fmt::format("anchor JSON 错误: {}", message);
}

std::string AnchorError::debug() const {
    if (kind == Kind::Json) return fmt::format("Json(\"{}\")", message);
    if (code != 0) return fmt::format("Sqlite(code {}: {})", code, message);
    return fmt::format("Sqlite({})", message);
}

Error AnchorError::sqlite(int code, std::string message, std::optional<int> os_error) {
    AnchorError p;
    p.kind = Kind::Sqlite;
    p.message = message;
    p.code = code;
    Error cause(kind_for(code, os_error), std::move(message));
    if (os_error) cause.set_os_error(*os_error);
    return carrying(std::move(p), std::move(cause));
}

Error AnchorError::invalid(ErrorKind kind, std::string message) {
    AnchorError p;
    p.kind = Kind::Sqlite;
    p.message = message;
    return carrying(std::move(p), Error(kind, std::move(message)));
}

Error AnchorError::json(Error json_error) {
    AnchorError p;
    p.kind = Kind::Json;
    p.message = json_error.message();
    return carrying(std::move(p), std::move(json_error));
}

// ---- statement texts ----

namespace {

constexpr const char* SCHEMA =
    "\n"
    "CREATE TABLE IF NOT EXISTS anchor_entries (\n"
    "    path          TEXT PRIMARY KEY,\n"
    "    kind          TEXT NOT NULL,\n"
    "    mtime_ns      INTEGER NOT NULL,\n"
    "    size          INTEGER NOT NULL,\n"
    "    weave_digest  TEXT,\n"
    "    current_id    TEXT,\n"
    "    directory_identity TEXT,\n"
    "    verified_file TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS anchor_meta (\n"
    "    key    TEXT PRIMARY KEY,\n"
    "    value  TEXT NOT NULL\n"
    ");\n";

constexpr std::string_view COLUMN_PROBE =
    "SELECT NOT EXISTS(SELECT 1 FROM pragma_table_info('anchor_entries') WHERE name=?)";
constexpr const char* ADD_DIRECTORY_IDENTITY = "ALTER TABLE anchor_entries ADD COLUMN directory_identity TEXT";
constexpr const char* ADD_VERIFIED_FILE = "ALTER TABLE anchor_entries ADD COLUMN verified_file TEXT";

constexpr std::string_view ENTRY_UPSERT =
    "\n"
    "INSERT OR REPLACE INTO anchor_entries\n"
    "    (path, kind, mtime_ns, size, weave_digest, current_id, directory_identity, verified_file)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n";
constexpr std::string_view ENTRY_DELETE = "DELETE FROM anchor_entries WHERE path = ?1";
constexpr std::string_view ENTRY_SELECT_ALL =
    "SELECT path, kind, mtime_ns, size, weave_digest, current_id, directory_identity, verified_file\n"
    "             FROM anchor_entries";
constexpr std::string_view ENTRY_COUNT = "SELECT count(*) FROM anchor_entries";
constexpr std::string_view ENTRY_SELECT_ONE =
    "SELECT path, kind, mtime_ns, size, weave_digest, current_id, directory_identity, verified_file\n"
    "             FROM anchor_entries WHERE path = ?1";
constexpr std::string_view META_SELECT = "SELECT value FROM anchor_meta WHERE key = ?1";
// The row of a key and its value's storage class (as SQLite numbers them), without reading the value.
constexpr std::string_view META_ROW_SELECT =
    "SELECT rowid, CASE typeof(value) WHEN 'integer' THEN 1 WHEN 'real' THEN 2 WHEN 'text' THEN 3 "
    "WHEN 'blob' THEN 4 ELSE 5 END FROM anchor_meta WHERE key = ?1";
constexpr std::string_view META_REPLACE = "INSERT OR REPLACE INTO anchor_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view META_INSERT_ABSENT = "INSERT OR IGNORE INTO anchor_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view META_DELETE = "DELETE FROM anchor_meta WHERE key = ?1";

constexpr std::string_view FINISH_SELECT_ROWS =
    "SELECT path, kind, mtime_ns, size, weave_digest,\n"
    "                    current_id, directory_identity, verified_file FROM anchor_entries";

constexpr std::string_view META_COMPARE_UPDATE = "UPDATE anchor_meta SET value=?2 WHERE key=?1 AND value=?3";
constexpr std::string_view META_COMPARE_INSERT = "INSERT OR IGNORE INTO anchor_meta(key,value) VALUES (?1,?2)";

constexpr std::string_view EXCHANGE_ENTRY_DELETE = "DELETE FROM anchor_entries WHERE path=?1";
constexpr std::string_view EXCHANGE_HEAD_REPLACE = "INSERT OR REPLACE INTO anchor_meta(key,value) VALUES(?1,?2)";
constexpr std::string_view META_DELETE_MATCHING = "DELETE FROM anchor_meta WHERE key=?1 AND value=?2";

// Both keys of the directory head in one statement, so that one snapshot answers both.
constexpr std::string_view DIRECTORY_HEAD_SELECT = "SELECT key, value FROM anchor_meta WHERE key IN (?1, ?2)";

constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int OPEN_EXISTING_FLAGS = SQLITE_OPEN_READWRITE;
static_assert(OPEN_FLAGS == 0x8046 && OPEN_EXISTING_FLAGS == 0x2);

constexpr int BUSY_TIMEOUT_MS = 5000;

// ---- the SQLite layer ----

// The connection's last failure as an anchor error. Call it right after the failing call, before
// anything else runs on the connection.
Error last_failure(sqlite3* db, int rc) {
    std::optional<int> os_error;
    std::string message;
    if (db) {
        message = sqlite3_errmsg(db);
        const int primary = rc & 0xff;
        if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
            if (int e = sqlite3_system_errno(db)) os_error = e;
        }
    } else {
        message = sqlite3_errstr(rc);
    }
    return AnchorError::sqlite(rc, std::move(message), os_error);
}

// Runs `sql` (one or more statements, no parameters).
Status exec(sqlite3* db, const char* sql) {
    char* text = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &text);
    if (rc == SQLITE_OK) return {};
    std::string message = text ? text : sqlite3_errstr(rc);
    sqlite3_free(text);
    return fail(AnchorError::sqlite(rc, std::move(message)));
}

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        case SQLITE_NULL: return "NULL";
    }
    return "unknown";
}

// One prepared statement. It is reset (and its parameters cleared) after every use by the
// `Use` guard, so that a finished query never keeps the connection's read lock.
class Statement {
public:
    static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
        if (rc != SQLITE_OK) {
            Error e = last_failure(db, rc);
            sqlite3_finalize(raw);
            return fail(std::move(e));
        }
        return Statement(db, raw);
    }

    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Resets the statement when a use ends, however it ends.
    class Use {
    public:
        explicit Use(Statement& s) : s_(s) {}
        ~Use() {
            sqlite3_reset(s_.stmt_);
            sqlite3_clear_bindings(s_.stmt_);
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Statement& s_;
    };

    template <class... A>
    Status bind_all(const A&... args) {
        const int want = sqlite3_bind_parameter_count(stmt_);
        if (want != static_cast<int>(sizeof...(A)))
            return fail(AnchorError::invalid(
                ErrorKind::InvalidInput,
                fmt::format("wrong number of parameters: the statement takes {}, {} given", want, sizeof...(A))));
        int index = 0;
        Status status;
        ((status ? (status = bind(++index, args), 0) : 0), ...);
        return status;
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(last_failure(db_, rc));
    }

    // The TEXT column as SQLite holds it, valid until the statement moves on.
    Result<std::string_view> text_view(int col) const {
        sqlite3_value* value = sqlite3_column_value(stmt_, col);
        return text_view_of(col, value, sqlite3_value_type(value));
    }
    // The same for the column's value whose storage class `type` was read already. The value is
    // read straight (one lookup of the column for its class, text and length): this connection
    // is used by one thread at a time, which is all that an unprotected value asks.
    Result<std::string_view> text_view_of(int col, sqlite3_value* value, int type) const {
        if (type != SQLITE_TEXT) return fail(wrong_class(col, "TEXT", type));
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
        const int n = sqlite3_value_bytes(value);
        if (!p) {
            if (n == 0) return std::string_view();
            return fail(AnchorError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
        }
        return std::string_view(p, static_cast<std::size_t>(n));
    }

    Result<std::string> text(int col) const {
        VESK_ASSIGN(std::string_view v, text_view(col));
        return std::string(v);
    }

    // Whether the TEXT column holds exactly `v`, read where SQLite holds it.
    Result<bool> text_equals(int col, std::string_view v) const {
        VESK_ASSIGN(std::string_view stored, text_view(col));
        return stored == v;
    }

    // The same read into an empty string (made at its size, no temporary string per column).
    Status text_into(int col, std::string& out) const {
        VESK_ASSIGN(std::string_view v, text_view(col));
        out = std::string(v);
        return {};
    }
    Status optional_text_into(int col, std::optional<std::string>& out) const {
        VESK_ASSIGN(std::optional<std::string_view> v, optional_text_view(col));
        if (v) out.emplace(*v);
        return {};
    }

    Result<std::optional<std::string_view>> optional_text_view(int col) const {
        sqlite3_value* value = sqlite3_column_value(stmt_, col);
        const int type = sqlite3_value_type(value);
        if (type == SQLITE_NULL) return std::optional<std::string_view>();
        VESK_ASSIGN(std::string_view v, text_view_of(col, value, type));
        return std::optional<std::string_view>(v);
    }

    Result<std::optional<std::string>> optional_text(int col) const {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
        VESK_ASSIGN(auto t, text(col));
        return std::optional<std::string>(std::move(t));
    }

    Result<std::int64_t> integer(int col) const {
        sqlite3_value* value = sqlite3_column_value(stmt_, col);
        const int type = sqlite3_value_type(value);
        if (type != SQLITE_INTEGER) return fail(wrong_class(col, "INTEGER", type));
        return static_cast<std::int64_t>(sqlite3_value_int64(value));
    }

    // Rows changed by the last INSERT, UPDATE or DELETE on the connection.
    int changes() const { return sqlite3_changes(db_); }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    // Bound text is not copied: every use binds, steps and then resets and clears the bindings
    // (`Use`) while the caller's values are still alive, so SQLite never reads them later.
    Status bind(int i, std::string_view v) {
        return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Status bind(int i, const std::optional<std::string>& v) {
        if (!v) return check(sqlite3_bind_null(stmt_, i));
        return bind(i, std::string_view(*v));
    }
    Status bind(int i, std::optional<std::string_view> v) {
        if (!v) return check(sqlite3_bind_null(stmt_, i));
        return bind(i, *v);
    }
    Status bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }

    Status check(int rc) {
        if (rc == SQLITE_OK) return {};
        return fail(last_failure(db_, rc));
    }

    Error wrong_class(int col, const char* want, int found) const {
        const char* name = sqlite3_column_name(stmt_, col);
        return AnchorError::invalid(ErrorKind::InvalidData,
                                    fmt::format("column {} ({}): expected {}, found {}", col, name ? name : "?",
                                                want, storage_class_name(found)));
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Binds `args`, runs the statement to its end and reports the rows it changed.
template <class... A>
Result<int> execute(Statement& s, const A&... args) {
    Statement::Use use(s);
    VESK_TRY(s.bind_all(args...));
    for (;;) {
        VESK_ASSIGN(bool row, s.step());
        if (!row) break;
    }
    return s.changes();
}

// Binds `args` and calls `on_row` (→ Result<bool>: go on) for each row until it says stop.
template <class F, class... A>
Status each_row(Statement& s, F&& on_row, const A&... args) {
    Statement::Use use(s);
    VESK_TRY(s.bind_all(args...));
    for (;;) {
        VESK_ASSIGN(bool row, s.step());
        if (!row) return {};
        VESK_ASSIGN(bool more, on_row());
        if (!more) return {};
    }
}

// One explicit transaction; rolled back when dropped before a successful commit (a failing
// rollback is ignored: the first error is what the caller reports).
class Transaction {
public:
    static Result<Transaction> begin(sqlite3* db, const char* begin_sql) {
        VESK_TRY(exec(db, begin_sql));
        return Transaction(db);
    }
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    Status commit() {
        VESK_TRY(exec(db_, "COMMIT"));
        db_ = nullptr;
        return {};
    }

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

constexpr const char* BEGIN_DEFERRED = "BEGIN DEFERRED";
constexpr const char* BEGIN_IMMEDIATE = "BEGIN IMMEDIATE";

// Whether `path` is `root` itself or lies below it.
bool within(std::string_view path, std::string_view root) {
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

// ---- internal steps ----

// Binds the eight parameters of one entry and runs the upsert once.
static Status exec_upsert(Statement& upsert, const Entry& e) {
    VESK_TRY(execute(upsert, e.path, e.kind, e.mtime_ns, static_cast<std::int64_t>(e.size), e.weave_digest,
                     e.current_id, e.directory_identity, e.verified_file));
    return {};
}

// Reads the eight selected columns of the current row into `e`, a fresh entry.
static Status read_entry_row(const Statement& row, Entry& e) {
    VESK_TRY(row.text_into(0, e.path));
    VESK_TRY(row.text_into(1, e.kind));
    VESK_ASSIGN(e.mtime_ns, row.integer(2));
    VESK_ASSIGN(std::int64_t size, row.integer(3));
    e.size = static_cast<std::uint64_t>(size);
    VESK_TRY(row.optional_text_into(4, e.weave_digest));
    VESK_TRY(row.optional_text_into(5, e.current_id));
    VESK_TRY(row.optional_text_into(6, e.directory_identity));
    VESK_TRY(row.optional_text_into(7, e.verified_file));
    return {};
}

static Result<Entry> entry_from_row(const Statement& row) {
    Entry e;
    VESK_TRY(read_entry_row(row, e));
    return e;
}

// The first row's text column 0 of a one-parameter query, absent when there is no row.
static Result<std::optional<std::string>> first_text(Statement& query, std::string_view key) {
    std::optional<std::string> out;
    VESK_TRY(each_row(
        query,
        [&]() -> Result<bool> {
            VESK_ASSIGN(out, query.text(0));
            return false;
        },
        key));
    return out;
}

// ---- entries ----

bool Entry::same_observation(const Entry& other) const {
    if (path != other.path || kind != other.kind || mtime_ns != other.mtime_ns || size != other.size) return false;
    if (weave_digest != other.weave_digest || directory_identity != other.directory_identity ||
        verified_file != other.verified_file)
        return false;
    if (kind == "file") return true;
    return current_id == other.current_id;
}

json::Ordered Entry::to_ordered() const {
    auto or_null = [](const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); };
    json::Ordered o = json::Ordered::object();
    o["path"] = path;
    o["kind"] = kind;
    o["mtime_ns"] = mtime_ns;
    o["size"] = size;
    o["weave_digest"] = or_null(weave_digest);
    o["current_id"] = or_null(current_id);
    if (directory_identity) o["directory_identity"] = *directory_identity;
    if (verified_file) o["verified_file"] = *verified_file;
    return o;
}

namespace {

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        json::append_string(out, *text);
    else
        out += "null";
}

}  // namespace

// The text of `to_ordered()`, written directly: commits store it once per entry.
std::string Entry::to_text() const {
    std::string out;
    out.reserve(128 + path.size() + (weave_digest ? weave_digest->size() : 0) +
                (verified_file ? verified_file->size() : 0));
    out += R"({"path":)";
    json::append_string(out, path);
    out += R"(,"kind":)";
    json::append_string(out, kind);
    out += fmt::format(R"(,"mtime_ns":{},"size":{},"weave_digest":)", mtime_ns, size);
    append_optional(out, weave_digest);
    out += R"(,"current_id":)";
    append_optional(out, current_id);
    if (directory_identity) {
        out += R"(,"directory_identity":)";
        json::append_string(out, *directory_identity);
    }
    if (verified_file) {
        out += R"(,"verified_file":)";
        json::append_string(out, *verified_file);
    }
    out.push_back('}');
    return out;
}

namespace {

template <class J>
Result<std::optional<std::string>> optional_string(const json::Fields<J>& f, std::size_t i, std::string_view what) {
    const J* v = f.get(i);
    if (!v) return std::optional<std::string>();
    VESK_ASSIGN(auto s, json::to_string(*v, what));
    return std::optional<std::string>(std::move(s));
}

template <class J>
Result<Entry> read_entry(const J& v) {
    const J* source = &v;
    J padded;
    if (v.is_array()) {
        // The two newest fields may be left off the array form.
        if (v.size() < 6 || v.size() > 8)
            return fail(json::error(fmt::format("anchor entry: expected an array of 6 to 8 elements, found {}", v.size())));
        if (v.size() < 8) {
            padded = v;
            while (padded.size() < 8) padded.push_back(nullptr);
            source = &padded;
        }
    }
    VESK_ASSIGN(auto f, json::Fields<J>::read(*source,
                                              {"path", "kind", "mtime_ns", "size", "weave_digest", "current_id",
                                               "directory_identity", "verified_file"},
                                              "anchor entry"));
    Entry e;
    VESK_ASSIGN(const J* path, f.required(0));
    VESK_ASSIGN(e.path, json::to_string(*path, "anchor entry.path"));
    VESK_ASSIGN(const J* kind, f.required(1));
    VESK_ASSIGN(e.kind, json::to_string(*kind, "anchor entry.kind"));
    VESK_ASSIGN(const J* mtime, f.required(2));
    VESK_ASSIGN(e.mtime_ns, json::to_i64(*mtime, "anchor entry.mtime_ns"));
    VESK_ASSIGN(const J* size, f.required(3));
    VESK_ASSIGN(e.size, json::to_u64(*size, "anchor entry.size"));
    VESK_ASSIGN(e.weave_digest, optional_string(f, 4, "anchor entry.weave_digest"));
    VESK_ASSIGN(e.current_id, optional_string(f, 5, "anchor entry.current_id"));
    VESK_ASSIGN(e.directory_identity, optional_string(f, 6, "anchor entry.directory_identity"));
    VESK_ASSIGN(e.verified_file, optional_string(f, 7, "anchor entry.verified_file"));
    return e;
}

}  // namespace

Result<Entry> Entry::from_json(const json::Value& v) { return read_entry(v); }
Result<Entry> Entry::from_json(const json::Ordered& v) { return read_entry(v); }

Result<Entry> Entry::parse(std::string_view text) {
    VESK_ASSIGN(auto v, json::parse(text));
    return read_entry(v);
}

// ---- rows as a round holds them ----
//
// A row's bytes, one after another from where its `Row` points: the path (its length as a
// varint, then its bytes, so that the path, which searches and merges read most, comes first),
// mtime_ns (8 bytes as the machine holds them), size (varint), the kind (a code for the four
// kinds of the engine, else 0 and the text), then the four optional texts in column order, each
// a tag and what it says:
//   0  absent
//   1  plain: varint length, bytes
//   2  lowercase hexadecimal of even length: varint byte count, the bytes it spells
//   3  a receipt "1/{a}/{b}/{c}/{d}/{whole}" (four lowercase hexadecimal numbers without leading
//      zeros, an even-length lowercase hexadecimal whole): the four numbers as varints, then the
//      whole as in 2
//   4  the same text as one written earlier in the same block: varint, how many bytes before
//      this tag that text's tag lies
//   5  a receipt (verified_file only) whose change time {c}/{d} is the row's own mtime_ns (a file
//      not touched since it was written): {a} and {b} as varints, then the whole as in 2
// Only a text that packs back to exactly its own bytes and fits a `RowText` is packed.

namespace {

constexpr std::string_view ROW_KINDS[] = {"", "file", "dir", "unconfirmed-dir", "retired-dir"};
constexpr unsigned char ABSENT = 0, PLAIN = 1, HEX = 2, RECEIPT = 3, SAME = 4, RECEIPT_AT_MTIME = 5;
constexpr std::int64_t NS_PER_S = 1'000'000'000;
constexpr std::size_t RECEIPT_NUMBERS = 4;

unsigned char* put_varint(unsigned char* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<unsigned char>(v);
    return p;
}

std::uint64_t get_varint(const unsigned char*& p) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const unsigned char b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return v;
    }
}

// Writes the bytes that `hex` (of even length) spells, after their count, and moves `at` past
// them; false, `at` left as it was, when a character is not a lowercase hexadecimal digit.
bool put_hex(unsigned char*& at, std::string_view hex) {
    unsigned char* p = put_varint(at, hex.size() / 2);
    if (!text::lower_hex_bytes(hex, p)) return false;
    at = p + hex.size() / 2;
    return true;
}

char* spell_hex(char* out, const unsigned char*& at) {
    const unsigned char* p = at;  // held here: the text written could alias a pointer read through `at`
    const std::uint64_t n = get_varint(p);
    out = text::lower_hex_digits(p, n, out);
    at = p + n;
    return out;
}

// `v` in lowercase hexadecimal without leading zeros ("0" for zero), as a receipt spells it; at
// most sixteen characters.
char* spell_number(char* out, std::uint64_t v) { return std::to_chars(out, out + 16, v, 16).ptr; }

// The four numbers of a receipt spelt as `spell_number` spells them, and the text after them.
struct ReceiptParts {
    std::uint64_t numbers[RECEIPT_NUMBERS] = {};
    std::string_view whole;
};

std::optional<ReceiptParts> receipt_parts(std::string_view t) {
    if (!t.starts_with("1/")) return std::nullopt;
    ReceiptParts parts;
    std::size_t at = 2;
    for (auto& number : parts.numbers) {
        const std::size_t slash = t.find('/', at);
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view digits = t.substr(at, slash - at);
        if (digits.empty() || digits.size() > 16 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : digits) {
            const unsigned char v = text::LOWER_HEX_VALUES[static_cast<unsigned char>(c)];
            if (v > 0xf) return std::nullopt;
            n = n << 4 | v;
        }
        number = n;
        at = slash + 1;
    }
    parts.whole = t.substr(at);
    if (parts.whole.size() % 2 != 0) return std::nullopt;
    return parts;
}

// The most bytes that `put_text` writes for `text`.
std::size_t text_bound(const std::optional<std::string_view>& text) { return 1 + 10 + (text ? text->size() : 0); }

// `mtime_ns`, when given, is the row's, which a receipt's change time may be.
unsigned char* put_text(unsigned char* p, const std::optional<std::string_view>& text,
                        std::optional<std::int64_t> mtime_ns = std::nullopt) {
    if (!text) {
        *p++ = ABSENT;
        return p;
    }
    const std::string_view t = *text;
    if (t.size() <= RowText::ROOM) {
        // A receipt begins with "1/", which no hexadecimal text does.
        unsigned char* packed = p + 1;
        if (auto parts = receipt_parts(t)) {
            const auto* n = parts->numbers;
            const bool at_mtime = mtime_ns && *mtime_ns >= 0 && n[2] == static_cast<std::uint64_t>(*mtime_ns / NS_PER_S) &&
                                  n[3] == static_cast<std::uint64_t>(*mtime_ns % NS_PER_S);
            for (std::size_t i = 0; i < (at_mtime ? 2 : RECEIPT_NUMBERS); ++i) packed = put_varint(packed, n[i]);
            if (put_hex(packed, parts->whole)) {
                *p = at_mtime ? RECEIPT_AT_MTIME : RECEIPT;
                return packed;
            }
        } else if (!t.empty() && t.size() % 2 == 0 && put_hex(packed, t)) {
            *p = HEX;
            return packed;
        }
    }
    *p++ = PLAIN;
    p = put_varint(p, t.size());
    std::memcpy(p, t.data(), t.size());
    return p + t.size();
}

void skip_text(const unsigned char*& p) {
    switch (*p++) {
        case ABSENT: return;
        case SAME: get_varint(p); return;
        case RECEIPT:
            get_varint(p);
            get_varint(p);
            [[fallthrough]];
        case RECEIPT_AT_MTIME:
            get_varint(p);
            get_varint(p);
            [[fallthrough]];
        case PLAIN:
        case HEX: {
            const std::uint64_t n = get_varint(p);
            p += n;
            return;
        }
    }
}

// Past the path, mtime_ns and size, at the kind.
const unsigned char* kind_at(const unsigned char* p) {
    p += get_varint(p);
    p += sizeof(std::int64_t);
    get_varint(p);
    return p;
}

}  // namespace

RowText& RowText::operator=(const RowText& other) noexcept {
    size_ = other.size_;
    if (other.data_ == other.room_) {
        std::memcpy(room_, other.room_, size_);
        data_ = room_;
    } else {
        data_ = other.data_;
    }
    return *this;
}

std::string_view Row::path() const {
    const unsigned char* p = at_;
    const std::uint64_t n = get_varint(p);
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::int64_t Row::mtime_ns() const {
    const unsigned char* p = at_;
    p += get_varint(p);
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t Row::size() const {
    const unsigned char* p = at_;
    p += get_varint(p);
    p += sizeof(std::int64_t);
    return get_varint(p);
}

std::string_view Row::kind() const {
    const unsigned char* p = kind_at(at_);
    if (*p != 0) return ROW_KINDS[*p];
    ++p;
    const std::uint64_t n = get_varint(p);
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::optional<RowText> Row::text(int which) const {
    const unsigned char* p = kind_at(at_);
    if (*p++ == 0) p += get_varint(p);
    for (int i = 0; i < which; ++i) skip_text(p);
    if (*p == SAME) {
        const unsigned char* distance = p + 1;
        p -= get_varint(distance);
    }
    RowText out;
    switch (*p++) {
        case ABSENT: return std::nullopt;
        case PLAIN:
            out.size_ = static_cast<std::size_t>(get_varint(p));
            out.data_ = reinterpret_cast<const char*>(p);
            return out;
        case HEX: out.size_ = static_cast<std::size_t>(spell_hex(out.room_, p) - out.room_); return out;
        case RECEIPT:
        case RECEIPT_AT_MTIME: {
            const bool at_mtime = p[-1] == RECEIPT_AT_MTIME;
            std::uint64_t numbers[RECEIPT_NUMBERS];
            for (std::size_t i = 0; i < (at_mtime ? 2 : RECEIPT_NUMBERS); ++i) numbers[i] = get_varint(p);
            if (at_mtime) {
                const std::int64_t changed = mtime_ns();
                numbers[2] = static_cast<std::uint64_t>(changed / NS_PER_S);
                numbers[3] = static_cast<std::uint64_t>(changed % NS_PER_S);
            }
            char* o = out.room_;
            *o++ = '1';
            for (std::uint64_t n : numbers) {
                *o++ = '/';
                o = spell_number(o, n);
            }
            *o++ = '/';
            out.size_ = static_cast<std::size_t>(spell_hex(o, p) - out.room_);
            return out;
        }
    }
    return std::nullopt;
}

Entry Row::entry() const {
    Entry e{.path = std::string(path()), .kind = std::string(kind()), .mtime_ns = mtime_ns(), .size = size()};
    std::optional<std::string>* fields[] = {&e.weave_digest, &e.current_id, &e.directory_identity, &e.verified_file};
    for (int i = 0; i < 4; ++i)
        if (auto t = text(i)) fields[i]->emplace(t->view());
    return e;
}

bool Row::same_observation(const Entry& other) const {
    if (path() != other.path || kind() != other.kind || mtime_ns() != other.mtime_ns || size() != other.size)
        return false;
    if (weave_digest() != other.weave_digest || directory_identity() != other.directory_identity ||
        verified_file() != other.verified_file)
        return false;
    if (kind() == "file") return true;
    return current_id() == other.current_id;
}

bool Row::operator==(const Entry& other) const {
    return same_observation(other) && current_id() == other.current_id;
}

unsigned char* RowStore::room(std::size_t at_most) {
    if (left_ < at_most) {
        // Blocks grow with the store, from a small one for a few rows to 64 KiB.
        const std::size_t grown = blocks_.empty() ? 1024 : std::min<std::size_t>(held_, 64 * 1024);
        const std::size_t size = std::max(grown, at_most);
        blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
        ids_.clear();  // texts are shared within a block
        next_ = blocks_.back().get();
        left_ = size;
        held_ += size;
    }
    return next_;
}

Row RowStore::add(const Fields& f) {
    std::size_t bound = 10 + f.path.size() + sizeof(std::int64_t) + 10 + 1 + 10 + f.kind.size();
    for (const auto& t : f.texts) bound += text_bound(t);
    unsigned char* const start = room(bound);
    unsigned char* p = put_varint(start, f.path.size());
    std::memcpy(p, f.path.data(), f.path.size());
    p += f.path.size();
    std::memcpy(p, &f.mtime_ns, sizeof f.mtime_ns);
    p += sizeof f.mtime_ns;
    p = put_varint(p, f.size);
    const auto* code = std::find(std::begin(ROW_KINDS) + 1, std::end(ROW_KINDS), f.kind);
    if (code != std::end(ROW_KINDS)) {
        *p++ = static_cast<unsigned char>(code - std::begin(ROW_KINDS));
    } else {
        *p++ = 0;
        p = put_varint(p, f.kind.size());
        std::memcpy(p, f.kind.data(), f.kind.size());
        p += f.kind.size();
    }
    for (int i = 0; i < 4; ++i) {
        const auto& t = f.texts[i];
        if (i == 1 && t) {
            // The current id: nearly every row has the same one.
            auto kept = std::find_if(ids_.begin(), ids_.end(), [&](const auto& id) { return id.first == *t; });
            if (kept != ids_.end()) {
                const auto distance = static_cast<std::uint64_t>(p - kept->second);
                *p++ = SAME;
                p = put_varint(p, distance);
                continue;
            }
            if (ids_.size() < 16) ids_.emplace_back(std::string(*t), p);
        }
        p = put_text(p, t, i == 3 ? std::optional(f.mtime_ns) : std::nullopt);
    }
    left_ -= static_cast<std::size_t>(p - next_);
    next_ = p;
    return Row(start);
}

Row RowStore::add(const Entry& e) {
    auto opt = [](const std::optional<std::string>& t) {
        return t ? std::optional<std::string_view>(*t) : std::nullopt;
    };
    return add(Fields{.path = e.path,
                      .kind = e.kind,
                      .mtime_ns = e.mtime_ns,
                      .size = e.size,
                      .texts = {opt(e.weave_digest), opt(e.current_id), opt(e.directory_identity),
                                opt(e.verified_file)}});
}

// ---- taking turns ----

// The connections of this process on one file queue here, so that a thread that commits and at
// once writes again cannot keep the others out: SQLite's own waiting only polls, and a poller
// rarely catches the lock in the moment between two commits of a busy neighbour. Turns are given
// in arrival order; reads that follow each other share a turn, a write has it alone.
struct Anchor::Gate {
    struct Waiter {
        bool write = false;
        bool granted = false;
    };

    // Waits for a turn until `deadline`; false when it passed first (nothing is held then).
    bool enter(bool write, std::chrono::steady_clock::time_point deadline) {
        Waiter me{.write = write};
        std::unique_lock lock(mu);
        queue.push_back(&me);
        if (grant()) cv.notify_all();
        if (!cv.wait_until(lock, deadline, [&] { return me.granted; })) {
            queue.erase(std::find(queue.begin(), queue.end(), &me));
            // A read queued behind this write may go now.
            if (grant()) cv.notify_all();
            return false;
        }
        return true;
    }

    void leave(bool write) {
        std::lock_guard lock(mu);
        if (write)
            writing = false;
        else
            --reading;
        if (grant()) cv.notify_all();
    }

private:
    // Hands the turn to the waiters at the front that may have it now; true when any got it.
    bool grant() {
        bool any = false;
        while (!queue.empty()) {
            Waiter* w = queue.front();
            if (writing || (w->write && reading > 0)) break;
            if (w->write)
                writing = true;
            else
                ++reading;
            w->granted = true;
            queue.pop_front();
            any = true;
        }
        return any;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Waiter*> queue;
    int reading = 0;
    bool writing = false;
};

namespace {
constexpr auto BUSY_TIMEOUT = std::chrono::milliseconds(BUSY_TIMEOUT_MS);
}  // namespace

// The gate of the file at `path`, shared by every connection of this process on that file (told
// apart by device and inode, so that any spelling of the name finds the same gate). When the file
// cannot be looked at, the connection gets a gate of its own and only SQLite's locks apply.
std::shared_ptr<Anchor::Gate> Anchor::gate_for(const std::filesystem::path& path) {
    auto meta = platform::stat(path);
    if (!meta) return std::make_shared<Gate>();
    static std::mutex registry_mu;
    static std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<Gate>> registry;
    std::lock_guard lock(registry_mu);
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.expired())
            it = registry.erase(it);
        else
            ++it;
    }
    auto& slot = registry[{meta->dev, meta->ino}];
    if (auto gate = slot.lock()) return gate;
    auto gate = std::make_shared<Gate>();
    slot = gate;
    return gate;
}

// One operation's turn: given back when dropped. The wait for it and SQLite's busy waiting share
// one 5000 ms budget, so the connection's busy timeout is shortened by the time already waited
// for the rest of the operation and restored afterwards.
class Anchor::Turn {
public:
    Turn() = default;
    Turn(Gate* gate, bool write, sqlite3* db, bool* in_turn, bool shortened)
        : gate_(gate), write_(write), db_(db), in_turn_(in_turn), shortened_(shortened) {}
    Turn(Turn&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), write_(other.write_), db_(other.db_),
          in_turn_(other.in_turn_), shortened_(other.shortened_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (!gate_) return;
        if (shortened_) sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
        *in_turn_ = false;
        gate_->leave(write_);
    }

private:
    Gate* gate_ = nullptr;
    bool write_ = false;
    sqlite3* db_ = nullptr;
    bool* in_turn_ = nullptr;
    bool shortened_ = false;
};

Result<Anchor::Turn> Anchor::take_turn(bool write) {
    if (in_turn_ || !gate_) return Turn();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + BUSY_TIMEOUT;
    if (!gate_->enter(write, deadline))
        return fail(AnchorError::sqlite(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const bool shortened = waited.count() > 0;
    if (shortened)
        sqlite3_busy_timeout(db_.get(), static_cast<int>(std::max<std::int64_t>(1, BUSY_TIMEOUT_MS - waited.count())));
    in_turn_ = true;
    return Turn(gate_.get(), write, db_.get(), &in_turn_, shortened);
}

// ---- opening ----

void Anchor::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Anchor::~Anchor() = default;

Result<Anchor> Anchor::open(const std::filesystem::path& path) { return open_with(path, OPEN_FLAGS); }

Result<Anchor> Anchor::open_existing(const std::filesystem::path& path) {
    return open_with(path, OPEN_EXISTING_FLAGS);
}

Result<Anchor> Anchor::open_with(const std::filesystem::path& path, int flags) {
    const std::string& given = path.native();
    if (given.empty()) return fail(AnchorError::invalid(ErrorKind::InvalidInput, "empty database path"));
    // SQLite takes a C string: a NUL would silently cut the name short.
    if (given.find('\0') != std::string::npos)
        return fail(AnchorError::invalid(ErrorKind::InvalidInput,
                                         fmt::format("database path contains a NUL byte at position {}",
                                                     given.find('\0'))));
    // An absolute name begins with "/", so SQLite never reads it as a "file:" URI.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return fail(AnchorError::invalid(kind_from_errno(ec.value()),
                                         fmt::format("cannot make the database path absolute: {}", ec.message())));
    }

    if (flags & SQLITE_OPEN_CREATE) {
        // A new store is its user's alone: made here 0600, since SQLite would make it 0644 (its
        // journals take the store's mode). Whatever stands in the way is left for SQLite to report.
        int fd = ::open(absolute.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(absolute.c_str(), &raw, flags, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) {
        if (!raw) return fail(AnchorError::sqlite(rc, sqlite3_errstr(rc)));
        return fail(last_failure(raw, sqlite3_extended_errcode(raw)));
    }
    sqlite3_extended_result_codes(raw, 1);
    const int busy = sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    if (busy != SQLITE_OK) return fail(last_failure(raw, busy));
    auto gate = gate_for(absolute);
    return initialize(std::move(db), std::move(gate));
}

Result<Anchor> Anchor::initialize(Connection db, std::shared_ptr<Gate> gate) {
    Anchor anchor(std::move(db), std::move(gate));
    sqlite3* c = anchor.db_.get();
    // Runs in one write turn, given back before the store is handed out: the schema batch writes
    // to a new file, and the migration writes too.
    auto prepare = [&]() -> Status {
        VESK_ASSIGN(auto turn, anchor.take_turn(true));
        VESK_TRY(exec(c, SCHEMA));
        // A round reads the rows once in path order and writes them back in one transaction: a
        // page cache of 1 MiB (half of SQLite's default) serves that as well, and what it would
        // hold beyond that counts in the round's peak memory.
        VESK_TRY(exec(c, "PRAGMA cache_size = -1024"));
        // Each commit deletes the record of its attempt, as long as the new listing, and rewrites
        // rows. Where SQLite is built to overwrite every freed page with zeros (Debian builds it
        // so), that doubled what a commit writes and journals; here freed content is cleared only
        // on pages that are written anyway. The store holds names and digests that the folder
        // and the service hold too, no secret.
        VESK_TRY(exec(c, "PRAGMA secure_delete = FAST"));

        VESK_ASSIGN(auto probe, Statement::prepare(c, COLUMN_PROBE));
        auto missing = [&](std::string_view column) -> Result<bool> {
            std::int64_t answer = 0;
            VESK_TRY(each_row(
                probe,
                [&]() -> Result<bool> {
                    VESK_ASSIGN(answer, probe.integer(0));
                    return false;
                },
                column));
            return answer != 0;
        };

        VESK_ASSIGN(bool lacks_identity, missing("directory_identity"));
        bool lacks_verified = false;
        if (!lacks_identity) {
            VESK_ASSIGN(lacks_verified, missing("verified_file"));
        }
        if (lacks_identity || lacks_verified) {
            VESK_ASSIGN(auto tx, Transaction::begin(c, BEGIN_IMMEDIATE));
            // Asked again under the write lock: another opener may have migrated the file meanwhile.
            VESK_ASSIGN(lacks_identity, missing("directory_identity"));
            if (lacks_identity) VESK_TRY(exec(c, ADD_DIRECTORY_IDENTITY));
            VESK_ASSIGN(lacks_verified, missing("verified_file"));
            if (lacks_verified) VESK_TRY(exec(c, ADD_VERIFIED_FILE));
            VESK_TRY(tx.commit());
        }
        return {};
    };
    VESK_TRY(prepare());
    return anchor;
}

// ---- plain reads and writes ----

Result<std::vector<Entry>> Anchor::all() {
    VESK_ASSIGN(auto turn, take_turn(false));
    std::vector<Entry> out;
    {
        // Room for every row at once: no regrowth leaves half the array's capacity unused.
        VESK_ASSIGN(auto count, Statement::prepare(db_.get(), ENTRY_COUNT));
        VESK_TRY(each_row(count, [&]() -> Result<bool> {
            VESK_ASSIGN(std::int64_t rows, count.integer(0));
            if (rows > 0) out.reserve(static_cast<std::size_t>(rows));
            return false;
        }));
    }
    VESK_ASSIGN(auto query, Statement::prepare(db_.get(), ENTRY_SELECT_ALL));
    VESK_TRY(each_row(query, [&]() -> Result<bool> {
        VESK_TRY(read_entry_row(query, out.emplace_back()));
        return true;
    }));
    // Read in the table's own order (one sweep, no second lookup per row through the path
    // index), which is path order unless rows were rewritten out of order; then one sort. Paths
    // are unique, and std::string's order is SQLite's BINARY order.
    auto by_path = [](const Entry& a, const Entry& b) { return a.path < b.path; };
    if (!std::is_sorted(out.begin(), out.end(), by_path)) std::sort(out.begin(), out.end(), by_path);
    // The sweep filled the connection's page cache with the whole table: what no statement
    // holds goes back now instead of staying for the rest of the attempt.
    sqlite3_db_release_memory(db_.get());
    return out;
}

Result<Rows> Anchor::rows() {
    VESK_ASSIGN(auto turn, take_turn(false));
    Rows out;
    {
        VESK_ASSIGN(auto count, Statement::prepare(db_.get(), ENTRY_COUNT));
        VESK_TRY(each_row(count, [&]() -> Result<bool> {
            VESK_ASSIGN(std::int64_t rows, count.integer(0));
            if (rows > 0) out.rows.reserve(static_cast<std::size_t>(rows));
            return false;
        }));
    }
    VESK_ASSIGN(auto query, Statement::prepare(db_.get(), ENTRY_SELECT_ALL));
    VESK_TRY(each_row(query, [&]() -> Result<bool> {
        // Each column is read where SQLite holds it and written once, into the store.
        RowStore::Fields f;
        VESK_ASSIGN(f.path, query.text_view(0));
        VESK_ASSIGN(f.kind, query.text_view(1));
        VESK_ASSIGN(f.mtime_ns, query.integer(2));
        VESK_ASSIGN(std::int64_t size, query.integer(3));
        f.size = static_cast<std::uint64_t>(size);
        for (int i = 0; i < 4; ++i) {
            VESK_ASSIGN(f.texts[i], query.optional_text_view(4 + i));
        }
        out.rows.push_back(out.store.add(f));
        return true;
    }));
    // As in `all`: the table's own order, then one sort when it is not path order.
    auto by_path = [](const Row& a, const Row& b) { return a.path() < b.path(); };
    if (!std::is_sorted(out.rows.begin(), out.rows.end(), by_path)) std::sort(out.rows.begin(), out.rows.end(), by_path);
    sqlite3_db_release_memory(db_.get());
    return out;
}

Result<Anchor::StateMark> Anchor::state_mark() {
    VESK_ASSIGN(auto turn, take_turn(false));
    StateMark mark;
    VESK_ASSIGN(auto query, Statement::prepare(db_.get(), "PRAGMA data_version"));
    VESK_TRY(each_row(query, [&]() -> Result<bool> {
        VESK_ASSIGN(mark.data_version, query.integer(0));
        return false;
    }));
    mark.own_changes = sqlite3_total_changes64(db_.get());
    return mark;
}

Result<std::optional<Entry>> Anchor::get(std::string_view path) {
    VESK_ASSIGN(auto turn, take_turn(false));
    VESK_ASSIGN(auto query, Statement::prepare(db_.get(), ENTRY_SELECT_ONE));
    std::optional<Entry> out;
    VESK_TRY(each_row(
        query,
        [&]() -> Result<bool> {
            VESK_ASSIGN(out, entry_from_row(query));
            return false;
        },
        path));
    return out;
}

Status Anchor::upsert_many(std::span<const Entry> entries) {
    VESK_ASSIGN(auto turn, take_turn(true));
    VESK_ASSIGN(auto tx, Transaction::begin(db_.get(), BEGIN_DEFERRED));
    VESK_ASSIGN(auto upsert, Statement::prepare(db_.get(), ENTRY_UPSERT));
    for (const auto& e : entries) VESK_TRY(exec_upsert(upsert, e));
    return tx.commit();
}

Status Anchor::upsert_many_dropping(std::span<const Entry> entries, std::string_view key) {
    VESK_ASSIGN(auto turn, take_turn(true));
    VESK_ASSIGN(auto tx, Transaction::begin(db_.get(), BEGIN_DEFERRED));
    VESK_ASSIGN(auto upsert, Statement::prepare(db_.get(), ENTRY_UPSERT));
    for (const auto& e : entries) VESK_TRY(exec_upsert(upsert, e));
    VESK_ASSIGN(auto drop, Statement::prepare(db_.get(), META_DELETE));
    VESK_TRY(execute(drop, key));
    return tx.commit();
}

Status Anchor::remove_paths(std::span<const std::string_view> paths) {
    VESK_ASSIGN(auto turn, take_turn(true));
    VESK_ASSIGN(auto tx, Transaction::begin(db_.get(), BEGIN_DEFERRED));
    VESK_ASSIGN(auto remove, Statement::prepare(db_.get(), ENTRY_DELETE));
    for (auto p : paths) VESK_TRY(execute(remove, p));
    return tx.commit();
}

Result<std::optional<std::string>> Anchor::meta_get(std::string_view key) {
    VESK_ASSIGN(auto turn, take_turn(false));
    VESK_ASSIGN(auto query, Statement::prepare(db_.get(), META_SELECT));
    return first_text(query, key);
}

Status Anchor::meta_set(std::string_view key, std::string_view value) {
    VESK_ASSIGN(auto turn, take_turn(true));
    VESK_ASSIGN(auto tx, Transaction::begin(db_.get(), BEGIN_DEFERRED));
    VESK_ASSIGN(auto write, Statement::prepare(db_.get(), META_REPLACE));
    VESK_TRY(execute(write, key, value));
    return tx.commit();
}

Result<bool> Anchor::meta_insert_absent(std::string_view key, std::string_view value) {
    VESK_ASSIGN(auto turn, take_turn(true));
    VESK_ASSIGN(auto insert, Statement::prepare(db_.get(), META_INSERT_ABSENT));
    VESK_ASSIGN(int changed, execute(insert, key, value));
    return changed == 1;
}

namespace {

// A run of zero bytes as long as a text to come, which SQLite reads once as it makes the row the
// text is then written into. Pages of a private mapping that nothing writes all read as the one
// zero page, so the run takes no memory of its own; where no mapping is had, it is made of
// zeros the plain way.
class ZeroRun {
public:
    explicit ZeroRun(std::size_t size) : size_(size) {
        if (size == 0) return;
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED)
            at_ = static_cast<const char*>(at);
        else
            plain_.assign(size, '\0');
    }
    ~ZeroRun() {
        if (at_) ::munmap(const_cast<char*>(at_), size_);
    }
    ZeroRun(const ZeroRun&) = delete;
    ZeroRun& operator=(const ZeroRun&) = delete;

    std::string_view view() const { return at_ ? std::string_view(at_, size_) : std::string_view(plain_); }

private:
    std::size_t size_;
    const char* at_ = nullptr;
    std::string plain_;
};

// How much of a text in pieces is gathered before it is written into the row.
constexpr std::size_t WRITE_PIECE = 65536;

}  // namespace

Result<TextSeal> Anchor::meta_set(std::string_view key, std::uint64_t size, const TextPieces& pieces) {
    VESK_ASSIGN(std::optional<TextSeal> seal, meta_write(META_REPLACE, key, size, pieces));
    // A replacing insert always makes its row.
    if (!seal) return fail(AnchorError::invalid(ErrorKind::Other, "the row was not written"));
    return std::move(*seal);
}

Result<std::optional<TextSeal>> Anchor::meta_insert_absent(std::string_view key, std::uint64_t size,
                                                           const TextPieces& pieces) {
    return meta_write(META_INSERT_ABSENT, key, size, pieces);
}

Result<std::optional<TextSeal>> Anchor::meta_write(std::string_view sql, std::string_view key, std::uint64_t size,
                                                   const TextPieces& pieces) {
    VESK_ASSIGN(auto turn, take_turn(true));
    sqlite3* c = db_.get();
    VESK_ASSIGN(auto tx, Transaction::begin(c, BEGIN_DEFERRED));
    {
        // The row at the text's length; a text too long for the store fails here, as it would whole.
        const ZeroRun zeros(static_cast<std::size_t>(size));
        VESK_ASSIGN(auto insert, Statement::prepare(c, sql));
        VESK_ASSIGN(int changed, execute(insert, key, zeros.view()));
        if (changed != 1) return std::optional<TextSeal>();
    }
    const std::int64_t rowid = sqlite3_last_insert_rowid(c);

    sqlite3_blob* raw = nullptr;
    if (int rc = sqlite3_blob_open(c, "main", "anchor_meta", "value", rowid, 1, &raw); rc != SQLITE_OK) {
        Error e = last_failure(c, rc);
        sqlite3_blob_close(raw);
        return fail(std::move(e));
    }
    std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(raw, sqlite3_blob_close);
    drift::Hasher hasher;
    std::string gathered;
    gathered.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, WRITE_PIECE)));
    std::uint64_t at = 0;
    std::optional<Error> failed;
    auto flush = [&] {
        if (failed || gathered.empty()) return;
        if (at + gathered.size() > size) {
            failed = AnchorError::invalid(ErrorKind::InvalidInput,
                                          fmt::format("the pieces of a text of {} bytes make more", size));
            return;
        }
        // `size` was taken by the row, so every offset within it fits SQLite's int.
        if (int rc = sqlite3_blob_write(blob.get(), gathered.data(), static_cast<int>(gathered.size()),
                                        static_cast<int>(at));
            rc != SQLITE_OK) {
            failed = last_failure(c, rc);
            return;
        }
        hasher.update(gathered);
        at += gathered.size();
        gathered.clear();
    };
    pieces([&](std::string_view piece) {
        while (!piece.empty() && !failed) {
            const std::size_t n = std::min(piece.size(), WRITE_PIECE - gathered.size());
            gathered.append(piece.substr(0, n));
            piece.remove_prefix(n);
            if (gathered.size() == WRITE_PIECE) flush();
        }
    });
    flush();
    if (failed) return fail(std::move(*failed));
    if (at != size)
        return fail(AnchorError::invalid(ErrorKind::InvalidInput,
                                         fmt::format("the pieces of a text of {} bytes make {}", size, at)));
    if (int rc = sqlite3_blob_close(blob.release()); rc != SQLITE_OK) return fail(last_failure(c, rc));
    VESK_TRY(tx.commit());
    return std::optional<TextSeal>(TextSeal{size, hasher.finish_hex()});
}

// ---- conditional writes ----

Result<bool> Anchor::meta_compare_set(std::string_view key, std::optional<std::string_view> expected,
                                      std::string_view value) {
    VESK_ASSIGN(auto turn, take_turn(true));
    if (expected) {
        VESK_ASSIGN(auto update, Statement::prepare(db_.get(), META_COMPARE_UPDATE));
        VESK_ASSIGN(int changed, execute(update, key, value, *expected));
        return changed == 1;
    }
    VESK_ASSIGN(auto insert, Statement::prepare(db_.get(), META_COMPARE_INSERT));
    VESK_ASSIGN(int changed, execute(insert, key, value));
    return changed == 1;
}

TextSeal TextSeal::of(std::string_view text) {
    drift::Hasher hasher;
    hasher.update(text);
    return TextSeal{text.size(), hasher.finish_hex()};
}

namespace {

// The outcome's entries as `store_outcome` reads them: whole entries, or rows kept compact.
struct EntriesOutcome {
    const std::vector<Entry>& entries;
    std::size_t size() const { return entries.size(); }
    std::string_view path(std::size_t i) const { return entries[i].path; }
    bool same_observation(const Entry& stored, std::size_t i) const { return stored.same_observation(entries[i]); }
    Status upsert(Statement& upsert, std::size_t i) const { return exec_upsert(upsert, entries[i]); }
};
struct RowsOutcome {
    const std::vector<Row>& rows;
    std::size_t size() const { return rows.size(); }
    std::string_view path(std::size_t i) const { return rows[i].path(); }
    bool same_observation(const Entry& stored, std::size_t i) const { return rows[i].same_observation(stored); }
    Status upsert(Statement& upsert, std::size_t i) const {
        const Row& r = rows[i];
        // Each text is named while it is bound: what a row spells out lives in its own value.
        const auto digest = r.weave_digest();
        const auto current = r.current_id();
        const auto identity = r.directory_identity();
        const auto receipt = r.verified_file();
        auto view = [](const std::optional<RowText>& t) {
            return t ? std::optional<std::string_view>(t->view()) : std::nullopt;
        };
        VESK_TRY(execute(upsert, r.path(), r.kind(), r.mtime_ns(), static_cast<std::int64_t>(r.size()), view(digest),
                         view(current), view(identity), view(receipt)));
        return {};
    }
};

// Rewrites the entries that differ from the outcome's, deletes rows the outcome lacks and stores
// `current_id`, in the transaction under way.
template <class Outcome>
Status store_outcome(sqlite3* c, const Outcome& entries, std::string_view current_id) {
    // The entries in path order (a later entry for the same path after an earlier one), and
    // which of them to store: a later entry for the same path wins, and a row that already
    // holds what its entry says is left alone. Entries come in path order, mostly.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto by_path = [&](std::size_t a, std::size_t b) { return entries.path(a) < entries.path(b); };
    if (!std::is_sorted(order.begin(), order.end(), by_path)) std::stable_sort(order.begin(), order.end(), by_path);
    std::vector<bool> store(entries.size(), true);
    for (std::size_t k = 0; k + 1 < order.size(); ++k)
        if (entries.path(order[k]) == entries.path(order[k + 1])) store[order[k]] = false;
    // The entry that wins for `path`, if any: the last of its run.
    auto winner = [&](std::string_view path) -> std::optional<std::size_t> {
        auto after = std::upper_bound(order.begin(), order.end(), path,
                                      [&](std::string_view p, std::size_t i) { return p < entries.path(i); });
        if (after == order.begin() || entries.path(*(after - 1)) != path) return std::nullopt;
        return *(after - 1);
    };

    std::vector<std::string> removals;
    VESK_ASSIGN(auto rows, Statement::prepare(c, FINISH_SELECT_ROWS));
    VESK_TRY(each_row(rows, [&]() -> Result<bool> {
        VESK_ASSIGN(auto row, entry_from_row(rows));
        auto at = winner(row.path);
        if (!at)
            removals.push_back(std::move(row.path));
        else if (entries.same_observation(row, *at))
            store[*at] = false;
        return true;
    }));

    VESK_ASSIGN(auto remove, Statement::prepare(c, ENTRY_DELETE));
    for (const auto& p : removals) VESK_TRY(execute(remove, p));
    VESK_ASSIGN(auto upsert, Statement::prepare(c, ENTRY_UPSERT));
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (store[i]) VESK_TRY(entries.upsert(upsert, i));
    VESK_ASSIGN(auto set_current, Statement::prepare(c, META_REPLACE));
    VESK_TRY(execute(set_current, CURRENT_ID, current_id));
    return {};
}

}  // namespace

std::function<Status()> Anchor::outcome_store(const std::optional<Outcome>& outcome) {
    if (!outcome) return {};
    return [this, &outcome] { return store_outcome(db_.get(), EntriesOutcome{outcome->entries}, outcome->current_id); };
}

Result<bool> Anchor::finish_current(std::optional<std::string_view> expected_attempt,
                                    const std::optional<Outcome>& outcome) {
    return finish_current_if([&] { return same_attempt(expected_attempt); }, outcome_store(outcome));
}

Result<bool> Anchor::same_attempt(std::optional<std::string_view> expected_attempt) {
    VESK_ASSIGN(auto read_meta, Statement::prepare(db_.get(), META_SELECT));
    // The record is compared where the store holds it: a commit of many entries has a long one.
    bool stored = false;
    bool equal = false;
    VESK_TRY(each_row(
        read_meta,
        [&]() -> Result<bool> {
            stored = true;
            if (expected_attempt) {
                VESK_ASSIGN(equal, read_meta.text_equals(0, *expected_attempt));
            } else {
                VESK_TRY(read_meta.text(0));
            }
            return false;
        },
        CURRENT_ATTEMPT));
    return stored ? (expected_attempt && equal) : !expected_attempt;
}

Result<bool> Anchor::finish_current(const TextSeal& expected_attempt, const std::optional<Outcome>& outcome) {
    return finish_current_if([&] { return same_sealed_attempt(expected_attempt); }, outcome_store(outcome));
}

Result<bool> Anchor::same_sealed_attempt(const TextSeal& expected_attempt) {
    sqlite3* c = db_.get();
    VESK_ASSIGN(auto find, Statement::prepare(c, META_ROW_SELECT));
    std::optional<std::int64_t> rowid;
    std::int64_t type = SQLITE_TEXT;
    VESK_TRY(each_row(
        find,
        [&]() -> Result<bool> {
            VESK_ASSIGN(rowid, find.integer(0));
            VESK_ASSIGN(type, find.integer(1));
            return false;
        },
        CURRENT_ATTEMPT));
    if (!rowid) return false;
    if (type != SQLITE_TEXT)
        return fail(AnchorError::invalid(
            ErrorKind::InvalidData,
            fmt::format("column 0 (value): expected TEXT, found {}", storage_class_name(static_cast<int>(type)))));
    // Read through a handle on the value, a piece at a time: a long record is never held whole.
    sqlite3_blob* raw = nullptr;
    if (int rc = sqlite3_blob_open(c, "main", "anchor_meta", "value", *rowid, 0, &raw); rc != SQLITE_OK) {
        Error e = last_failure(c, rc);
        sqlite3_blob_close(raw);
        return fail(std::move(e));
    }
    std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(raw, sqlite3_blob_close);
    const int size = sqlite3_blob_bytes(blob.get());
    if (size < 0 || static_cast<std::uint64_t>(size) != expected_attempt.size) return false;
    drift::Hasher hasher;
    std::array<char, 65536> piece;
    for (int at = 0; at < size;) {
        const int n = std::min<int>(size - at, static_cast<int>(piece.size()));
        if (int rc = sqlite3_blob_read(blob.get(), piece.data(), n, at); rc != SQLITE_OK)
            return fail(last_failure(c, rc));
        hasher.update(piece.data(), static_cast<std::size_t>(n));
        at += n;
    }
    return hasher.finish_hex() == expected_attempt.sha256;
}

Result<bool> Anchor::finish_current(const std::optional<TextSeal>& expected_attempt, std::string_view current_id,
                                    const std::vector<Row>& rows) {
    return finish_current_if(
        [&] { return expected_attempt ? same_sealed_attempt(*expected_attempt) : same_attempt(std::nullopt); },
        [&] { return store_outcome(db_.get(), RowsOutcome{rows}, current_id); });
}

Result<bool> Anchor::finish_current_if(const std::function<Result<bool>()>& same_attempt,
                                       const std::function<Status()>& store) {
    VESK_ASSIGN(auto turn, take_turn(true));
    sqlite3* c = db_.get();
    VESK_ASSIGN(auto tx, Transaction::begin(c, BEGIN_IMMEDIATE));
    VESK_ASSIGN(const bool same, same_attempt());
    if (!same) return false;
    if (store) VESK_TRY(store());

    VESK_ASSIGN(auto drop_attempt, Statement::prepare(c, META_DELETE));
    VESK_TRY(execute(drop_attempt, CURRENT_ATTEMPT));
    VESK_TRY(tx.commit());
    return true;
}

Result<std::optional<std::string>> Anchor::directory_head() {
    VESK_ASSIGN(auto turn, take_turn(false));
    VESK_ASSIGN(auto query, Statement::prepare(db_.get(), DIRECTORY_HEAD_SELECT));
    std::optional<std::string> current;
    std::optional<std::string> head;
    VESK_TRY(each_row(
        query,
        [&]() -> Result<bool> {
            VESK_ASSIGN(auto key, query.text(0));
            VESK_ASSIGN(auto value, query.text(1));
            (key == CURRENT_ID ? current : head) = std::move(value);
            return true;
        },
        CURRENT_ID, DIRECTORY_EXCHANGE_HEAD));
    if (current && head) {
        const auto colon = head->find(':');
        if (colon != std::string::npos && std::string_view(*head).substr(0, colon) == *current)
            return std::optional<std::string>(head->substr(colon + 1));
    }
    return current;
}

Result<bool> Anchor::exchange_subtrees(const std::pair<std::string, std::string>& paths,
                                       const std::pair<std::string, std::string>& witnesses,
                                       std::string_view intent, std::string_view head,
                                       const std::map<std::string, std::string>& digests,
                                       const std::optional<MetaChange>& also) {
    const std::string& a = paths.first;
    const std::string& b = paths.second;
    // Two subtrees can only trade places when neither contains the other: with the same path, or
    // one inside the other, moved rows would land on rows being moved and overwrite them. The
    // empty path stands for the whole folder, which contains every path.
    if (a.empty() || b.empty() || within(a, b) || within(b, a)) return false;

    sqlite3* c = db_.get();
    // The reads below run in this write turn.
    VESK_ASSIGN(auto turn, take_turn(true));
    VESK_ASSIGN(auto tx, Transaction::begin(c, BEGIN_IMMEDIATE));

    VESK_ASSIGN(auto current, meta_get(CURRENT_ID));
    if (!current) return false;
    VESK_ASSIGN(auto pending, meta_get(DIRECTORY_EXCHANGE_PENDING));
    if (!pending || *pending != intent) return false;
    VESK_ASSIGN(auto row_a, get(a));
    if (!row_a || row_a->directory_identity != witnesses.first) return false;
    VESK_ASSIGN(auto row_b, get(b));
    if (!row_b || row_b->directory_identity != witnesses.second) return false;
    if (also) {
        VESK_ASSIGN(auto held, meta_get(also->key));
        if (held != also->expected) return false;
    }

    VESK_ASSIGN(auto rows, all());
    std::vector<std::string> old_paths;
    std::vector<Entry> moved;
    for (auto& row : rows) {
        std::string new_path;
        if (within(row.path, a))
            new_path = b + row.path.substr(a.size());
        else if (within(row.path, b))
            new_path = a + row.path.substr(b.size());
        else
            continue;
        old_paths.push_back(row.path);
        Entry m = std::move(row);
        m.path = std::move(new_path);
        if (auto it = digests.find(m.path); it != digests.end()) m.weave_digest = it->second;
        moved.push_back(std::move(m));
    }

    // All old rows go first, so rows crossing over in both directions never collide.
    VESK_ASSIGN(auto remove, Statement::prepare(c, EXCHANGE_ENTRY_DELETE));
    for (const auto& p : old_paths) VESK_TRY(execute(remove, p));
    VESK_ASSIGN(auto upsert, Statement::prepare(c, ENTRY_UPSERT));
    for (const auto& e : moved) VESK_TRY(exec_upsert(upsert, e));

    VESK_ASSIGN(auto set_head, Statement::prepare(c, EXCHANGE_HEAD_REPLACE));
    VESK_TRY(execute(set_head, DIRECTORY_EXCHANGE_HEAD, fmt::format("{}:{}", *current, head)));
    VESK_ASSIGN(auto clear_pending, Statement::prepare(c, META_DELETE_MATCHING));
    VESK_TRY(execute(clear_pending, DIRECTORY_EXCHANGE_PENDING, intent));
    if (also) {
        VESK_ASSIGN(auto write, Statement::prepare(c, META_REPLACE));
        VESK_TRY(execute(write, also->key, also->value));
    }
    VESK_TRY(tx.commit());
    return true;
}

Result<bool> Anchor::cancel_directory_exchange(std::string_view intent) {
    VESK_ASSIGN(auto turn, take_turn(true));
    VESK_ASSIGN(auto remove, Statement::prepare(db_.get(), META_DELETE_MATCHING));
    VESK_ASSIGN(int changed, execute(remove, DIRECTORY_EXCHANGE_PENDING, intent));
    return changed == 1;
}

}  // namespace vesk::anchor
