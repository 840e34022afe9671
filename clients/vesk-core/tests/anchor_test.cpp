/*
 * Checks a SQLite-backed store that keeps one row per path in anchor_entries and named texts in
 * anchor_meta. A test opens a store in a fresh temporary directory, acts on it, and then reads the
 * result back through the store or through a second, plain SQLite connection that can also plant
 * rows, triggers or old schemas. Many tests are tables of cases, usually with a new database file
 * per case so that no case sees another's rows. Two kinds of refusal are kept apart throughout: an
 * unmet precondition is a successful result holding false, while a store error is a failed result,
 * and in the cases tried both must leave the tables as they were. The last tests put several
 * connections on threads and check locking, fairness and lost updates.
 */
#include "anchor.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/by_path.h"
#include "support/temp_dir.h"

namespace vesk::anchor {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Entry
// and outside the unnamed one below. With it a failed comparison shows both entries as JSON text
// rather than as raw bytes.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.to_text(); }

namespace {

namespace fs = std::filesystem;
using vesk::testing::TempDir;

// A plain SQLite connection of the test's own, to shape files the store then opens and to look
// at them behind its back.
class Raw {
public:
    // Opens the file read-write and creates it when it is missing, so a test can shape a database
    // before any store has touched it. The timeout of 5000 ms makes a statement wait for a lock
    // held by a store instead of failing at once with SQLITE_BUSY.
    explicit Raw(const fs::path& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
    }
    // sqlite3_close refuses to close while a prepared statement is still alive, so rows() has to
    // finalize its statement before it returns. A transaction still open at this point is rolled
    // back.
    ~Raw() { sqlite3_close(db_); }
    // The handle has one owner; a copy would close it a second time.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // Runs one or more statements separated by semicolons. A failure is recorded against the
    // running test without stopping it, so the lines after a failed exec still run.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
        // err stays null when nothing went wrong, and sqlite3_free does nothing with null, so both
        // outcomes can share this line.
        sqlite3_free(err);
    }

    // Every row of `sql`, each value as text ("<null>" for NULL), prefixed by its storage class
    // when `typed`.
    std::vector<std::vector<std::string>> rows(const std::string& sql, bool typed = false) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* s = nullptr;
        // Only the first statement of the text is compiled. On failure SQLite leaves s null, so
        // the early return has nothing to finalize, and the caller gets an empty list beside the
        // recorded failure.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                // Indexed by SQLite's own type codes, which run from 1 for INTEGER to 5 for NULL;
                // slot 0 only fills the gap. The order of the words must follow those codes.
                static const char* classes[] = {"?", "int:", "real:", "text:", "blob:", "null:"};
                // The storage class has to be asked for before the value is read as text, because
                // that read may convert the value and the reported type is undefined afterwards.
                std::string prefix = typed ? classes[sqlite3_column_type(s, i)] : "";
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                // The length comes from sqlite3_column_bytes, called after the text conversion so
                // that it counts the converted bytes. A text with a NUL inside is therefore kept
                // whole instead of ending at the NUL.
                row.push_back(prefix + (t ? std::string(t, sqlite3_column_bytes(s, i)) : "<null>"));
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        return out;
    }

    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }

    // Both tables, for "nothing changed" comparisons.
    std::vector<std::vector<std::string>> snapshot() {
        // Typed rows make a change of storage class visible, such as the integer 5 turned into the
        // text '5', which would look alike as plain text. Sorting by the key makes two snapshots
        // comparable whatever order the rows were written in.
        auto out = rows("SELECT * FROM anchor_entries ORDER BY path", true);
        for (auto& r : rows("SELECT * FROM anchor_meta ORDER BY key", true)) out.push_back(std::move(r));
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Builds a file entry whose digest is derived from its path: "a" gets "w-a". A row that later
// moves to another path still shows by its digest where it came from. The directory identity and
// the receipt stay absent.
Entry file(std::string path, std::optional<std::string> current = std::nullopt) {
    // Built before path is moved into the entry; afterwards the parameter no longer holds a usable
    // name.
    std::string digest = "w-" + path;
    return Entry{.path = std::move(path),
                 .kind = "file",
                 .mtime_ns = 1'700'000'000'000'000'000,
                 .size = 12,
                 .weave_digest = std::move(digest),
                 .current_id = std::move(current)};
}

// Builds a directory entry. It has no digest, and its identity and current_id are absent unless
// given, so a test names only the fields it is about.
Entry dir(std::string path, std::optional<std::string> identity = std::nullopt,
          std::optional<std::string> current = std::nullopt) {
    return Entry{.path = std::move(path),
                 .kind = "dir",
                 .mtime_ns = 5,
                 .size = 0,
                 .current_id = std::move(current),
                 .directory_identity = std::move(identity)};
}

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

// Gives null both for a successful result and for an error of another type, so a non-null check
// proves two things at once. Callers that look through the pointer keep the result in a variable;
// temporaries are passed only to compare the pointer with null in the same expression.
template <class T>
const AnchorError* anchor_error(const Result<T>& r) {
    return r ? nullptr : r.error().template get<AnchorError>();
}

// GoogleTest makes a new fixture object for each test, so dir_ is a new directory each time and
// db_path() names a file that does not exist until the test creates it.
class AnchorTest : public ::testing::Test {
protected:
    fs::path db_path() const { return dir_ / "anchor.db"; }
    // Throws instead of asserting, because the ASSERT macros return nothing and cannot be used in
    // a function with a result. GoogleTest turns the exception into a failure on the test's own
    // thread, but on another thread it would end the process, so the thread bodies below call
    // Anchor::open themselves and note the error.
    Anchor open() {
        auto a = Anchor::open(db_path());
        if (!a) throw std::runtime_error(a.error().debug());
        return std::move(*a);
    }

    TempDir dir_;
};

// ---- opening and schema ----

TEST_F(AnchorTest, OpenCreatesBothTablesWithTheExactSchema) {
    // The returned store is a temporary and closes at the end of this statement; what stays is the
    // file with its schema.
    open();
    Raw raw(db_path());
    // SQLite keeps the text of a CREATE TABLE nearly as it was given, blanks and line breaks
    // included. The comparison thus covers the layout of the statement as well as the columns, and
    // a respaced statement in the store would fail here.
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'anchor_entries'"),
              "CREATE TABLE anchor_entries (\n"
              "    path          TEXT PRIMARY KEY,\n"
              "    kind          TEXT NOT NULL,\n"
              "    mtime_ns      INTEGER NOT NULL,\n"
              "    size          INTEGER NOT NULL,\n"
              "    weave_digest  TEXT,\n"
              "    current_id    TEXT,\n"
              "    directory_identity TEXT,\n"
              "    verified_file TEXT\n"
              ")");
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'anchor_meta'"),
              "CREATE TABLE anchor_meta (\n"
              "    key    TEXT PRIMARY KEY,\n"
              "    value  TEXT NOT NULL\n"
              ")");
}

// Opening an existing store must never bring a missing file into being. Such a path fails with an
// error of kind NotFound and leaves nothing behind, while an empty file that is already there is
// accepted.
TEST_F(AnchorTest, OpenExistingNeverCreatesAFile) {
    auto missing = Anchor::open_existing(db_path());
    ASSERT_FALSE(missing);
    const AnchorError* e = anchor_error(missing);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, AnchorError::Kind::Sqlite);
    // An extended SQLite code keeps the primary code in its low byte. SQLITE_CANTOPEN_ISDIR, for
    // one, is 14 + 2 * 256 = 526, and 526 & 0xff is 14, SQLITE_CANTOPEN, so the mask accepts the
    // plain and the extended forms.
    EXPECT_EQ(e->code & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // rfind with position 0 can only match at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(missing.error().message().rfind("anchor SQLite 错误: ", 0), 0u) << missing.error().message();
    EXPECT_FALSE(fs::exists(db_path()));

    // An empty file (as the app creates when binding a folder) becomes an empty store.
    dir_.write("anchor.db", "");
    // SQLite takes a file of zero bytes for an empty database. Opening it must also create the
    // tables, or the reads and the write below would fail for want of them.
    auto existing = Anchor::open_existing(db_path());
    ASSERT_TRUE(existing) << existing.error().debug();
    EXPECT_EQ(existing->all()->size(), 0u);
    ASSERT_TRUE(existing->meta_set("k", "v"));
    EXPECT_EQ(existing->meta_get("k")->value_or(""), "v");
}

// Paths that cannot become a database must fail in both ways of opening, and as a store error
// rather than as an exception or an error of another type.
TEST_F(AnchorTest, OpeningFailuresAreStoreErrors) {
    // These 4096 bytes lack the header of an SQLite file. SQLite does not look at the header when
    // it opens a connection, only at the first read, so the refusal has to come from a statement
    // run while the store is being opened.
    dir_.write("garbage.db", std::string(4096, 'x'));
    fs::create_directories(dir_ / "a-directory");
    struct Case {
        const char* name;
        fs::path path;
        ErrorKind kind;
    } cases[] = {
        {"not a database", dir_ / "garbage.db", ErrorKind::InvalidData},
        {"a directory", dir_ / "a-directory", ErrorKind::Other},
        {"empty path", fs::path(), ErrorKind::InvalidInput},
        {"NUL inside the path", fs::path((dir_ / "x").string() + std::string("\0y", 2)), ErrorKind::InvalidInput},
    };
    // In the last case the length 2 given to std::string keeps the NUL, which a plain literal
    // would end at. A C interface handed that path would stop there and open "x", a different
    // file, which is why the check after the loop looks for that name.
    for (const auto& c : cases) {
        for (auto opener : {&Anchor::open, &Anchor::open_existing}) {
            auto r = opener(c.path);
            ASSERT_FALSE(r) << c.name;
            ASSERT_NE(anchor_error(r), nullptr) << c.name;
            EXPECT_EQ(anchor_error(r)->kind, AnchorError::Kind::Sqlite) << c.name;
            // ErrorKind::Other in the table marks a case whose mapped kind is left open. For the
            // directory only the failure and its type are checked.
            if (c.kind != ErrorKind::Other) {
                EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug();
            }
        }
    }
    // The NUL cut nothing short: no file named by the part before it appeared.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// SQLite can read a name starting with "file:" as a URI, in which case this path would mean
// state/anchor.db. Both directories are created so that either reading would open successfully,
// and the two existence checks then tell which one took place.
TEST_F(AnchorTest, ARelativeDirectoryNamedLikeAUriIsTakenLiterally) {
    fs::create_directories(dir_ / "file:state");
    fs::create_directories(dir_ / "state");
    // The name must be relative to start with "file:", so the working directory is changed for the
    // one call. That directory belongs to the whole process, and it is restored before the first
    // assertion, which could leave the test early.
    const fs::path before = fs::current_path();
    fs::current_path(dir_.path());
    auto a = Anchor::open("file:state/anchor.db");
    fs::current_path(before);
    ASSERT_TRUE(a) << a.error().debug();
    EXPECT_TRUE(fs::exists(dir_ / "file:state" / "anchor.db"));
    EXPECT_FALSE(fs::exists(dir_ / "state" / "anchor.db"));
}

// ---- migration ----

constexpr const char* SIX_COLUMN_SCHEMA =
    "CREATE TABLE anchor_entries (path TEXT PRIMARY KEY, kind TEXT NOT NULL, mtime_ns INTEGER NOT NULL,"
    " size INTEGER NOT NULL, weave_digest TEXT, current_id TEXT);"
    "CREATE TABLE anchor_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO anchor_entries VALUES ('a.txt', 'file', 7, 3, 'wa', 'r1');"
    "INSERT INTO anchor_entries VALUES ('d', 'dir', 8, 0, NULL, NULL);"
    "INSERT INTO anchor_meta VALUES ('current_id', 'r1');";

// table_info lists columns in their declared order, so comparing with ALL_COLUMNS checks the order
// as well as the names.
std::vector<std::string> columns(Raw& raw) {
    std::vector<std::string> out;
    for (auto& r : raw.rows("SELECT name FROM pragma_table_info('anchor_entries')")) out.push_back(r[0]);
    return out;
}

// The order matters beyond this comparison: the raw INSERT statements in later tests give eight
// values without naming columns and rely on it.
const std::vector<std::string> ALL_COLUMNS = {"path",       "kind",         "mtime_ns",           "size",
                                              "weave_digest", "current_id", "directory_identity", "verified_file"};

// A file with the six older columns and one that already has the seventh must both end with all
// eight. In the second case only the missing column may be added, since SQLite refuses to add a
// column that exists.
TEST_F(AnchorTest, MigrationAddsTheTwoColumnsToAnOlderFile) {
    struct Case {
        const char* name;
        std::string extra;  // run on the six-column file before opening
    } cases[] = {
        {"six columns", ""},
        {"identity already added", "ALTER TABLE anchor_entries ADD COLUMN directory_identity TEXT;"},
    };
    for (const auto& c : cases) {
        TempDir d;
        {
            // The inner scope closes this connection before the store opens the file.
            Raw raw(d / "anchor.db");
            raw.exec(SIX_COLUMN_SCHEMA + c.extra);
        }
        auto a = Anchor::open_existing(d / "anchor.db");
        ASSERT_TRUE(a) << c.name << ": " << a.error().debug();
        Raw raw(d / "anchor.db");
        EXPECT_EQ(columns(raw), ALL_COLUMNS) << c.name;
        auto rows = a->all();
        ASSERT_TRUE(rows) << rows.error().debug();
        ASSERT_EQ(rows->size(), 2u);
        // The added columns hold NULL in rows that were there before, so both new fields must read
        // as absent while the older values come through unchanged.
        EXPECT_EQ((*rows)[0], (Entry{.path = "a.txt", .kind = "file", .mtime_ns = 7, .size = 3,
                                     .weave_digest = "wa", .current_id = "r1"}))
            << c.name;
        EXPECT_EQ((*rows)[1], (Entry{.path = "d", .kind = "dir", .mtime_ns = 8, .size = 0})) << c.name;
        EXPECT_EQ(a->meta_get(CURRENT_ID)->value_or(""), "r1");
    }
}

// Opening a store whose schema is already complete must not need the write lock, or each new
// connection would have to wait for whichever writer is active.
TEST_F(AnchorTest, ACurrentStoreOpensWithoutATransaction) {
    open();
    // Another connection holds the write lock: a store that needed "BEGIN IMMEDIATE" would wait for
    // it and fail; a current one only reads and opens at once.
    Raw holder(db_path());
    // BEGIN IMMEDIATE takes the write lock at once but still lets other connections read, so the
    // openings below can succeed only if they do nothing but read.
    holder.exec("BEGIN IMMEDIATE");
    auto again = Anchor::open(db_path());
    ASSERT_TRUE(again) << again.error().debug();
    auto existing = Anchor::open_existing(db_path());
    ASSERT_TRUE(existing) << existing.error().debug();
    // Checks that the read worked, not that a row was found; the table is empty, and a missing
    // path is a success holding no entry.
    EXPECT_TRUE(existing->get("x"));
    holder.exec("ROLLBACK");
}

// Several connections may find the same old schema at the same moment. One of them has to add the
// columns and the others must then see them as done; a second attempt to add one would fail as a
// duplicate and show up in failures.
TEST_F(AnchorTest, OldFileOpenedByManyThreadsAtOnceIsMigratedOnce) {
    {
        Raw raw(db_path());
        raw.exec(SIX_COLUMN_SCHEMA);
    }
    constexpr int N = 6;
    // Lets the threads go together, so that their openings overlap instead of running one after
    // another.
    std::barrier start(N);
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> failures(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto a = Anchor::open(db_path());
            if (!a) failures[i] = a.error().debug();
        });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    Raw raw(db_path());
    EXPECT_EQ(columns(raw), ALL_COLUMNS);
}

// ---- entries ----

TEST_F(AnchorTest, EntriesRoundTripEveryValue) {
    // Picks values at the edges of what a row can hold: both ends of the signed time, sizes above
    // the signed range, an empty digest as opposed to an absent one, and paths with quotes, SQL
    // and "?1". The last would be damaged, or would run as SQL, if values were pasted into a
    // statement instead of bound to it.
    const std::vector<Entry> entries = {
        Entry{.path = "max", .kind = "file", .mtime_ns = std::numeric_limits<std::int64_t>::max(),
              .size = std::numeric_limits<std::uint64_t>::max(), .weave_digest = "w"},
        Entry{.path = "min", .kind = "file", .mtime_ns = std::numeric_limits<std::int64_t>::min(),
              .size = std::uint64_t{1} << 63},
        Entry{.path = "all", .kind = "retired-dir", .mtime_ns = -1, .size = 0, .weave_digest = "",
              .current_id = "r", .directory_identity = "1:2:3", .verified_file = "v"},
        Entry{.path = "it's \"x\"; DROP TABLE anchor_entries; --", .kind = "unconfirmed-dir"},
        Entry{.path = "中文/文件 ?1.txt", .kind = "file", .size = 9, .current_id = "?2"},
    };
    Anchor a = open();
    ASSERT_TRUE(a.upsert_many(entries));
    for (const auto& e : entries) {
        auto got = a.get(e.path);
        ASSERT_TRUE(got) << got.error().debug();
        ASSERT_TRUE(got->has_value()) << e.path;
        EXPECT_EQ(**got, e) << e.path;
    }
    // The unsigned size is kept as the signed integer with the same bits.
    Raw raw(db_path());
    // SQLite integers are signed with 64 bits. The size 2^64 - 1 has all bits set and reads as -1,
    // and 2^63 has only the top bit set and reads as -9223372036854775808. A size that was clamped
    // or stored as a real would show another number or the prefix "real:".
    EXPECT_EQ(raw.rows("SELECT size FROM anchor_entries WHERE path IN ('max', 'min') ORDER BY path", true),
              (std::vector<std::vector<std::string>>{{"int:-1"}, {"int:-9223372036854775808"}}));
    // Five rows went in and five are there, so the path containing DROP TABLE was stored as data.
    EXPECT_EQ(raw.one("SELECT count(*) FROM anchor_entries"), "5");
}

// The second entry leaves out the optional fields that the first one set. They must become absent,
// not linger from the old row, so an upsert is a full replacement and not a merge.
TEST_F(AnchorTest, UpsertReplacesTheWholeRow) {
    Anchor a = open();
    Entry full{.path = "p", .kind = "file", .mtime_ns = 1, .size = 2, .weave_digest = "w", .current_id = "c",
               .directory_identity = "d", .verified_file = "v"};
    Entry bare{.path = "p", .kind = "dir", .mtime_ns = 3, .size = 4};
    ASSERT_TRUE(a.upsert_many(std::vector{full}));
    ASSERT_TRUE(a.upsert_many(std::vector{bare}));
    EXPECT_EQ(a.get("p")->value(), bare);
    // An empty list is a success that changes nothing.
    ASSERT_TRUE(a.upsert_many(std::vector<Entry>{}));
    EXPECT_EQ(a.all()->size(), 1u);
}

// Rows come back in the order of their UTF-8 bytes, not of any language: "B" is 0x42 and "a" is
// 0x61, "a/b" precedes "a0" because "/" is 0x2f and "0" is 0x30, and "é" starts with 0xc3 and
// comes last. Lookup matches neither letter case nor a trailing slash loosely.
TEST_F(AnchorTest, AllIsInByteOrderAndGetIsExact) {
    Anchor a = open();
    ASSERT_TRUE(a.upsert_many(std::vector{file("a0"), file("a/b"), file("b"), file("B"), file("a"), file("é")}));
    EXPECT_EQ(paths_of(*a.all()), (std::vector<std::string>{"B", "a", "a/b", "a0", "b", "é"}));
    EXPECT_FALSE(a.get("A")->has_value());
    EXPECT_FALSE(a.get("a/")->has_value());
    EXPECT_TRUE(a.get("a/b")->has_value());
}

// The compact rows and the plain entries are two ways of reading the same table and must agree on
// each field. The entries are chosen so that a text that merely resembles a packable form must
// still come back byte for byte, as with upper-case hex, a leading zero in "0803", or
// "10000000000000000", which is 2^64 and one too large for 64 bits.
TEST_F(AnchorTest, CompactRowsGiveBackExactlyTheRowsAllReads) {
    const std::string digest = "0123456789abcdef00ff00ff00ff00ff0123456789abcdef0123456789abcdef";
    const std::string other = "ffffffffffffffff0000000000000000ffffffffffffffff0000000000000000";
    const std::string receipt = "1/803/1a2b3c/67aa1234/1f2e3d4c/" + digest;
    const std::string room(RowText::ROOM, 'a');  // the longest text kept packed
    // A receipt's fourth and fifth parts are seconds and nanoseconds in hex. In "at mtime",
    // 6b313db6 is 1798389174 and 1b33e5fc is 456386044, together exactly the row's mtime of
    // 1798389174456386044; the neighbours are off by one. In "a billion nanoseconds" 3b9aca00 is
    // 1000000000, so 0 seconds plus that equals the mtime, yet rebuilding the text from the mtime
    // would give 1 second and 0 nanoseconds, a different text.
    std::vector<Entry> entries = {
        Entry{.path = "dir0042/file0042.bin", .kind = "file", .mtime_ns = 1735300000123456789, .size = 4096,
              .weave_digest = digest, .current_id = other, .verified_file = receipt},
        Entry{.path = "dir0042/file0043.bin", .kind = "file", .mtime_ns = 1, .size = 1, .weave_digest = other,
              .current_id = digest, .verified_file = "1/0/0/0/0/"},
        Entry{.path = "中文/文件 ?1.txt", .kind = "file", .size = 9, .current_id = other},
        Entry{.path = "é", .kind = "dir", .current_id = other, .directory_identity = "2049:1234567"},
        Entry{.path = "", .kind = "", .weave_digest = "", .current_id = "", .directory_identity = "", .verified_file = ""},
        Entry{.path = "none", .kind = "file"},
        Entry{.path = "unconfirmed", .kind = "unconfirmed-dir", .mtime_ns = -1, .directory_identity = "k"},
        Entry{.path = "retired", .kind = "retired-dir", .current_id = other, .directory_identity = "k2"},
        Entry{.path = "odd kind", .kind = "File", .weave_digest = "ABCDEF", .current_id = "abc",
              .verified_file = "1/0803/1/1/1/" + digest},
        Entry{.path = "extremes", .kind = "symlink", .mtime_ns = std::numeric_limits<std::int64_t>::min(),
              .size = std::numeric_limits<std::uint64_t>::max(), .weave_digest = "00",
              .verified_file = "1/ffffffffffffffff/10000000000000000/1/1/ab"},
        Entry{.path = "room", .kind = "file", .weave_digest = room, .current_id = room + "aa",
              .directory_identity = "1/1/1/1/1/" + room, .verified_file = "1/1/1/1/1/abc"},
        // Receipts whose change time is the row's mtime, and others beside them.
        Entry{.path = "at mtime", .kind = "file", .mtime_ns = 1798389174456386044, .size = 4096,
              .verified_file = "1/fe00/513ff1/6b313db6/1b33e5fc/" + digest},
        Entry{.path = "a nanosecond off", .kind = "file", .mtime_ns = 1798389174456386044,
              .verified_file = "1/fe00/513ff1/6b313db6/1b33e5fd/" + digest},
        Entry{.path = "a second off", .kind = "file", .mtime_ns = 1798389174456386044,
              .verified_file = "1/fe00/513ff1/6b313db7/1b33e5fc/" + digest},
        Entry{.path = "at zero", .kind = "file", .mtime_ns = 0, .current_id = "1/0/0/0/0/",
              .verified_file = "1/0/0/0/0/"},
        Entry{.path = "before zero", .kind = "file", .mtime_ns = -1, .verified_file = "1/1/1/0/0/" + digest},
        Entry{.path = "a billion nanoseconds", .kind = "file", .mtime_ns = 1'000'000'000,
              .verified_file = "1/1/1/0/3b9aca00/" + digest},
        Entry{.path = "near receipts", .kind = "file", .weave_digest = "1/1/1/1/" + digest,
              .current_id = "2/1/1/1/1/" + digest, .directory_identity = "1/1/1/1/1/" + digest + "Z",
              .verified_file = "1/1//1/1/" + digest},
    };
    // More distinct current ids than the store shares, and enough rows to fill several blocks.
    for (int i = 0; i < 3000; ++i) {
        // The number replaces the tail of the digest, so its length stays 64: for 42 it is the
        // first 62 characters followed by "42". Odd rows share one current_id, while even rows
        // take the endings 10, 12 and so on up to 48, twenty different ids in turn.
        std::string n = std::to_string(i);
        entries.push_back(Entry{.path = "many/" + n, .kind = i % 7 ? "file" : "dir", .mtime_ns = i, .size = 4096u + i,
                                .weave_digest = digest.substr(0, 64 - n.size()) + n,
                                .current_id = i % 2 ? other : digest.substr(0, 62) + std::to_string(10 + i % 40),
                                .verified_file = "1/803/" + n + "/67aa1234/1f2e3d4c/" + other});
    }
    Anchor a = open();
    ASSERT_TRUE(a.upsert_many(entries));
    auto all = a.all();
    auto rows = a.rows();
    ASSERT_TRUE(all && rows);
    ASSERT_EQ(rows->rows.size(), all->size());
    // Compares a row as a whole and then field by field through its accessors, so a fault in a
    // single accessor is caught even when the rebuilt entry is right, and a failure names the
    // field and the path.
    auto same = [](const Row& row, const Entry& e) {
        EXPECT_EQ(row.entry(), e);
        EXPECT_TRUE(row == e) << e.path;
        EXPECT_EQ(row.path(), e.path);
        EXPECT_EQ(row.kind(), e.kind) << e.path;
        EXPECT_EQ(row.mtime_ns(), e.mtime_ns) << e.path;
        EXPECT_EQ(row.size(), e.size) << e.path;
        EXPECT_EQ(row.weave_digest(), e.weave_digest) << e.path;
        EXPECT_EQ(row.current_id(), e.current_id) << e.path;
        EXPECT_EQ(row.directory_identity(), e.directory_identity) << e.path;
        EXPECT_EQ(row.verified_file(), e.verified_file) << e.path;
    };
    // Both reads return the rows in the same order, so they can be paired by index.
    for (std::size_t i = 0; i < all->size(); ++i) same(rows->rows[i], (*all)[i]);

    // Kept by path, moved, changed and merged: every row still the one given.
    commands::AnchorByPath by_path(std::move(*rows));
    // The rows are handed on twice, into the map and then into a second map. They must still read
    // correctly after their holder has moved.
    commands::AnchorByPath moved = std::move(by_path);
    Entry changed = entries[0];
    changed.current_id = "r9";
    // False says that the path was already present and its row was replaced.
    EXPECT_FALSE(moved.insert_or_assign(changed));
    moved.merge({entries[2], Entry{.path = "new", .kind = "file", .verified_file = receipt}});
    // Of the two merged entries one repeats a path that is already held and one is new, so the
    // count grows by exactly one.
    ASSERT_EQ(moved.size(), entries.size() + 1);
    for (const auto& e : entries) same(moved.at(e.path), e.path == changed.path ? changed : e);
    same(moved.at("new"), Entry{.path = "new", .kind = "file", .verified_file = receipt});
    // A text copied out of a row stays its own.
    std::optional<RowText> text = moved.at(entries[0].path).verified_file();
    // Both objects start with the same text, then the first is given another value. The copy must
    // go on reading as the receipt.
    const std::optional<RowText> copy = text;
    text = moved.at("none").verified_file();
    EXPECT_EQ(copy, receipt);
}

TEST_F(AnchorTest, TheStateMarkMovesWithEveryWriteFromEitherConnectionAndNotWithReads) {
    Anchor a = open();
    Anchor other = open();
    auto mark = [&] { return a.state_mark().value(); };
    const Anchor::StateMark start = mark();
    ASSERT_TRUE(a.all());
    ASSERT_TRUE(a.get("a"));
    ASSERT_TRUE(other.all());
    EXPECT_EQ(mark(), start);

    ASSERT_TRUE(a.upsert_many(std::vector{file("a")}));
    const Anchor::StateMark own = mark();
    EXPECT_NE(own, start);
    ASSERT_TRUE(other.upsert_many(std::vector{file("b")}));
    const Anchor::StateMark theirs = mark();
    EXPECT_NE(theirs, own);
    ASSERT_TRUE(other.meta_set("key", "value"));
    EXPECT_NE(mark(), theirs);
    // Asking for the mark is itself a read and must not move it.
    EXPECT_EQ(mark(), mark());
}

// Paths without a row are passed over without an error, and the other rows stay. The paths may
// come as a vector, as a braced list, or from a view that computes them while it is walked.
TEST_F(AnchorTest, RemoveManyDeletesGivenPathsOnly) {
    Anchor a = open();
    ASSERT_TRUE(a.upsert_many(std::vector{file("a"), file("b"), file("c")}));
    ASSERT_TRUE(a.remove_many(std::vector<std::string>{"a", "nothing-here", "c"}));
    EXPECT_EQ(paths_of(*a.all()), std::vector<std::string>{"b"});
    ASSERT_TRUE(a.remove_many({"missing"}));
    EXPECT_EQ(paths_of(*a.all()), std::vector<std::string>{"b"});
    // Paths made on the fly by the range are kept alive while they are deleted.
    auto names = std::vector<int>{1, 2} | std::views::transform([](int i) { return "n" + std::to_string(i); });
    ASSERT_TRUE(a.upsert_many(std::vector{file("n1"), file("n2")}));
    ASSERT_TRUE(a.remove_many(names));
    EXPECT_EQ(paths_of(*a.all()), std::vector<std::string>{"b"});
}

// SQLite lets a column hold a value of another storage class than it declares. Reading such a row
// must fail with InvalidData and name the column, not quietly convert the value.
TEST_F(AnchorTest, ARowOfTheWrongStorageClassIsAStoreError) {
    // Column affinity does not rescue these values: 'big' does not look like a number and stays
    // text, 1.5 has no exact integer form and stays real, and blobs are not converted. A NULL path
    // gets in because SQLite permits NULL in a primary key that is not INTEGER; NULL for kind or
    // size would be refused by the INSERT itself, so those are not listed.
    struct Case {
        const char* name;
        const char* values;  // of (path, kind, mtime_ns, size, weave_digest, current_id, directory_identity, verified_file)
    } cases[] = {
        {"size as text", "'p', 'file', 1, 'big', NULL, NULL, NULL, NULL"},
        {"size as real", "'p', 'file', 1, 1.5, NULL, NULL, NULL, NULL"},
        {"mtime as blob", "'p', 'file', X'01', 1, NULL, NULL, NULL, NULL"},
        {"kind as blob", "'p', X'00', 1, 1, NULL, NULL, NULL, NULL"},
        {"path NULL", "NULL, 'file', 1, 1, NULL, NULL, NULL, NULL"},
        {"optional digest as blob", "'p', 'file', 1, 1, X'AB', NULL, NULL, NULL"},
        {"optional receipt as blob", "'p', 'file', 1, 1, NULL, NULL, NULL, X'AB'"},
    };
    for (const auto& c : cases) {
        TempDir d;
        // Creates the schema and closes the store again; the row is then planted with a raw
        // INSERT, since an Entry could not express it.
        ASSERT_TRUE(Anchor::open(d / "anchor.db"));
        {
            Raw raw(d / "anchor.db");
            raw.exec(std::string("INSERT INTO anchor_entries VALUES (") + c.values + ")");
        }
        auto a = Anchor::open(d / "anchor.db");
        ASSERT_TRUE(a);
        auto all = a->all();
        ASSERT_FALSE(all) << c.name;
        ASSERT_NE(anchor_error(all), nullptr) << c.name;
        EXPECT_EQ(anchor_error(all)->kind, AnchorError::Kind::Sqlite) << c.name;
        EXPECT_EQ(all.error().kind(), ErrorKind::InvalidData) << c.name;
        EXPECT_EQ(all.error().message().rfind("anchor SQLite 错误: column ", 0), 0u) << all.error().message();
        // A row whose path is NULL equals no path, so get("p") finds nothing and succeeds. Only
        // the whole-table reads come across that row.
        if (std::string(c.name) != "path NULL") {
            EXPECT_FALSE(a->get("p")) << c.name;
        }
        auto rows = a->rows();
        ASSERT_FALSE(rows) << c.name;
        EXPECT_EQ(rows.error().kind(), ErrorKind::InvalidData) << c.name;
        // Both readers of the table must describe the same bad value in the same words.
        EXPECT_EQ(rows.error().message(), all.error().message()) << c.name;
        // The failed read left no lock behind: writing still works.
        EXPECT_TRUE(a->meta_set("after", "ok")) << c.name;
    }
    TempDir d;
    ASSERT_TRUE(Anchor::open(d / "anchor.db"));
    {
        Raw raw(d / "anchor.db");
        // The same rule holds for the metadata. directory_head() reads current_id too, so one
        // planted blob must make both calls below fail.
        raw.exec("INSERT INTO anchor_meta VALUES ('current_id', X'0102')");
    }
    auto a = Anchor::open(d / "anchor.db");
    EXPECT_NE(anchor_error(a->meta_get(CURRENT_ID)), nullptr);
    EXPECT_NE(anchor_error(a->directory_head()), nullptr);
}

// Two entries are the same observation when all fields but current_id agree; for entries whose
// kind is exactly "file" a differing current_id is ignored, and for others it counts. "File" with
// a capital is not "file", so there the id matters.
TEST(AnchorEntry, SameObservation) {
    Entry f = file("p", "r1");
    Entry d = dir("p", "k", "r1");
    // Takes the entry by value, so each case alters its own copy and f and d stay as they are.
    auto with = [](Entry e, const std::function<void(Entry&)>& change) {
        change(e);
        return e;
    };
    struct Case {
        const char* name;
        Entry a, b;
        bool same;
    } cases[] = {
        {"file, only current_id differs", f, with(f, [](Entry& e) { e.current_id = "r2"; }), true},
        {"file, current_id absent on one side", f, with(f, [](Entry& e) { e.current_id.reset(); }), true},
        {"dir, only current_id differs", d, with(d, [](Entry& e) { e.current_id = "r2"; }), false},
        {"dir, both without current_id", with(d, [](Entry& e) { e.current_id.reset(); }),
         with(d, [](Entry& e) { e.current_id.reset(); }), true},
        {"kind File is not file", with(f, [](Entry& e) { e.kind = "File"; }),
         with(f, [](Entry& e) { e.kind = "File"; e.current_id = "r2"; }), false},
        {"mtime", f, with(f, [](Entry& e) { e.mtime_ns += 1; }), false},
        {"size", f, with(f, [](Entry& e) { e.size += 1; }), false},
        {"path", f, with(f, [](Entry& e) { e.path = "q"; }), false},
        {"digest absent vs present", f, with(f, [](Entry& e) { e.weave_digest.reset(); }), false},
        {"identity", d, with(d, [](Entry& e) { e.directory_identity = "other"; }), false},
        {"receipt", f, with(f, [](Entry& e) { e.verified_file = "v"; }), false},
        {"equal", d, d, true},
    };
    RowStore store;
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.same_observation(c.b), c.same) << c.name;
        // The packed row has to give the same answers as the entry it was made from, both for the
        // observation rule and for plain equality, which does look at current_id.
        const Row row = store.add(c.a);
        EXPECT_EQ(row.same_observation(c.b), c.same) << c.name;
        EXPECT_EQ(row == c.b, c.a == c.b) << c.name;
        EXPECT_TRUE(row == c.a) << c.name;
    }
}

// ---- JSON form of an entry ----

TEST(AnchorEntry, JsonTextKeepsDeclaredOrder) {
    // The two groups of optional fields differ when absent: weave_digest and current_id are
    // written as null, while directory_identity and verified_file are left out. The size is the
    // largest unsigned value and must be printed as 18446744073709551615, not as -1.
    Entry partial{.path = "a", .kind = "file", .mtime_ns = -3, .size = std::numeric_limits<std::uint64_t>::max()};
    EXPECT_EQ(partial.to_text(),
              R"({"path":"a","kind":"file","mtime_ns":-3,"size":18446744073709551615,"weave_digest":null,"current_id":null})");
    Entry full{.path = "d/\"q\"", .kind = "dir", .mtime_ns = 1, .size = 0, .weave_digest = "w", .current_id = "c",
               .directory_identity = "1:2", .verified_file = "v"};
    EXPECT_EQ(full.to_text(),
              R"({"path":"d/\"q\"","kind":"dir","mtime_ns":1,"size":0,"weave_digest":"w","current_id":"c","directory_identity":"1:2","verified_file":"v"})");
    // Reading the text back must give an equal entry, which shows that neither null nor a left-out
    // member turns into an empty text.
    for (const Entry& e : {partial, full}) {
        auto back = Entry::parse(e.to_text());
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(*back, e);
    }
}

// to_text() and the general JSON writer are two routes to one text and must agree byte for byte,
// also where the input is awkward.
TEST(AnchorEntry, JsonTextIsTheJsonWritersText) {
    // Text that needs escaping or is not plain ASCII in every field that holds text.
    const std::vector<std::string> texts = {"", "plain/path.txt", "q\"uote", "back\\slash", "tab\there",
                                            "nl\n\r\b\f", std::string("nul\0x", 5), "\x1f\x7f",
                                            "caf\xc3\xa9 \xe6\x96\x87", "\xf0\x9f\x98\x80", "bad\xff\xfe utf8",
                                            "cut \xe6\x96"};
    for (const auto& t : texts) {
        Entry e{.path = t, .kind = t, .mtime_ns = std::numeric_limits<std::int64_t>::min(), .size = 7,
                .weave_digest = t, .current_id = t, .directory_identity = t, .verified_file = t};
        EXPECT_EQ(e.to_text(), json::dump(e.to_ordered())) << t;
        // The same texts with some fields absent, so that the null and left-out branches are
        // compared as well.
        Entry sparse{.path = t, .kind = "file", .mtime_ns = 0, .size = 0, .weave_digest = std::nullopt,
                     .current_id = t};
        EXPECT_EQ(sparse.to_text(), json::dump(sparse.to_ordered())) << t;
    }
}

// An object may list its members in any order and may hold unknown ones, which are passed over. An
// optional member may be null or missing, but the first four are required.
TEST(AnchorEntry, JsonReading) {
    const Entry base{.path = "a", .kind = "file", .mtime_ns = 1, .size = 2};
    auto with = [&](const std::function<void(Entry&)>& change) {
        Entry e = base;
        change(e);
        return e;
    };
    // The array form goes by position and takes six to eight values: five or nine are refused, so
    // current_id must be present there at least as null. A repeated member is refused even when
    // both values agree. Numbers must be integers within their type: -1 does not fit the unsigned
    // size, and 9223372036854775808 is one more than the signed mtime can hold.
    struct Case {
        const char* text;
        std::optional<Entry> want;  // absent: the read fails
    } cases[] = {
        {R"({"size":2,"mtime_ns":1,"kind":"file","path":"a"})", base},
        {R"({"path":"a","kind":"file","mtime_ns":1,"size":2,"weave_digest":null,"current_id":null,
             "directory_identity":null,"verified_file":null,"note":{"x":[1]}})", base},
        {R"({"path":"a","kind":"file","mtime_ns":1,"size":2,"verified_file":"v"})",
         with([](Entry& e) { e.verified_file = "v"; })},
        {R"(["a","file",1,2,null,"c"])", with([](Entry& e) { e.current_id = "c"; })},
        {R"(["a","file",1,2,"w",null,"k"])", with([](Entry& e) { e.weave_digest = "w"; e.directory_identity = "k"; })},
        {R"(["a","file",1,2,null,null,null,"v"])", with([](Entry& e) { e.verified_file = "v"; })},
        {R"({"path":"a","kind":"file","mtime_ns":-9223372036854775808,"size":18446744073709551615})",
         with([](Entry& e) {
             // The lowest signed time and the highest unsigned size must survive the reading
             // exactly, which a detour through a double would not allow.
             e.mtime_ns = std::numeric_limits<std::int64_t>::min();
             e.size = std::numeric_limits<std::uint64_t>::max();
         })},
        {R"(["a","file",1,2,null])", std::nullopt},
        {R"(["a","file",1,2,null,null,null,null,null])", std::nullopt},
        {R"({"kind":"file","mtime_ns":1,"size":2})", std::nullopt},
        {R"({"path":"a","kind":"file","mtime_ns":1})", std::nullopt},
        {R"({"path":"a","path":"a","kind":"file","mtime_ns":1,"size":2})", std::nullopt},
        {R"({"path":1,"kind":"file","mtime_ns":1,"size":2})", std::nullopt},
        {R"({"path":"a","kind":"file","mtime_ns":1,"size":"2"})", std::nullopt},
        {R"({"path":"a","kind":"file","mtime_ns":1,"size":-1})", std::nullopt},
        {R"({"path":"a","kind":"file","mtime_ns":1,"size":2.5})", std::nullopt},
        {R"({"path":"a","kind":"file","mtime_ns":9223372036854775808,"size":2})", std::nullopt},
        {R"({"path":"a","kind":"file","mtime_ns":1,"size":2,"current_id":7})", std::nullopt},
        {R"({"path":null,"kind":"file","mtime_ns":1,"size":2})", std::nullopt},
        {R"("a")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = Entry::parse(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().debug();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
            // EXPECT_FALSE lets the test go on after a failure, so this guard keeps error() from
            // being asked of a result that succeeded.
            if (!got) {
                EXPECT_TRUE(got.error().is<json::JsonError>()) << c.text;
            }
        }
    }
    // Written back, absent optional members follow the two rules: null or left out.
    EXPECT_EQ(Entry::parse(R"({"path":"a","kind":"file","mtime_ns":1,"size":2,"weave_digest":null})")->to_text(),
              R"({"path":"a","kind":"file","mtime_ns":1,"size":2,"weave_digest":null,"current_id":null})");
}

// ---- meta values ----

TEST_F(AnchorTest, MetaSetGetAndInsertWhenAbsent) {
    // A missing key is a success without a value, and setting a key twice keeps the later text.
    Anchor a = open();
    EXPECT_FALSE(a.meta_get("k")->has_value());
    ASSERT_TRUE(a.meta_set("k", "v1"));
    ASSERT_TRUE(a.meta_set("k", "v2"));
    EXPECT_EQ(a.meta_get("k")->value_or(""), "v2");
    ASSERT_TRUE(a.meta_set("empty", ""));
    // The fallback "absent" is unlike the stored text, so this tells an empty value apart from a
    // missing key.
    EXPECT_EQ(a.meta_get("empty")->value_or("absent"), "");

    // Inserting when absent reports whether it stored anything. The second call gets false and the
    // first text stays, so of several callers only one can claim the key.
    EXPECT_EQ(a.meta_insert_absent(CURRENT_ATTEMPT, "{\"a\":1}").value(), true);
    EXPECT_EQ(a.meta_insert_absent(CURRENT_ATTEMPT, "{\"a\":2}").value(), false);
    EXPECT_EQ(a.meta_get(CURRENT_ATTEMPT)->value_or(""), "{\"a\":1}");
}

// An absent expectation means that the key must not exist, and a present one must equal the stored
// text byte for byte. The result says whether the condition held: in the last case it is true
// although the new value equals the old one.
TEST_F(AnchorTest, MetaCompareSet) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
        bool changed;
    } cases[] = {
        {"from absent, key absent", std::nullopt, std::nullopt, true},
        {"from absent, key present", "old", std::nullopt, false},
        {"expected matches", "old", "old", true},
        {"expected differs by one byte", "old", "Old", false},
        {"expected differs by a blank", "old", "old ", false},
        {"expected, key missing", std::nullopt, "old", false},
        {"new value equals the old one", "new", "new", true},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto a = Anchor::open(d / "anchor.db");
        ASSERT_TRUE(a);
        if (c.stored) {
            ASSERT_TRUE(a->meta_set(LOCAL_NAME_ALIASES, *c.stored));
        }
        std::optional<std::string_view> expected;
        // Only a view of the case's text, which lives in the table for the whole loop.
        if (c.expected) expected = *c.expected;
        auto r = a->meta_compare_set(LOCAL_NAME_ALIASES, expected, "new");
        ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
        EXPECT_EQ(*r, c.changed) << c.name;
        // After a refusal the old state must remain, which includes a key that was missing staying
        // missing.
        EXPECT_EQ(*a->meta_get(LOCAL_NAME_ALIASES), c.changed ? std::optional<std::string>("new") : c.stored)
            << c.name;
    }
}

// ---- finishing a revision ----

TEST_F(AnchorTest, FinishCurrentPreconditions) {
    // The stored record is compared as text, not as JSON, so a blank more or another letter case
    // means another record. The long cases put the difference at byte 200001 or make one text a
    // prefix of the other, so comparing only a first piece or a common length would give the wrong
    // answer.
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
        bool applies;
    } cases[] = {
        {"none stored, none expected", std::nullopt, std::nullopt, true},
        {"stored and expected equal", "{\"t\":1}", "{\"t\":1}", true},
        {"stored, none expected", "{\"t\":1}", std::nullopt, false},
        {"expected, none stored", std::nullopt, "{\"t\":1}", false},
        {"one blank more", "{\"t\":1}", "{\"t\": 1}", false},
        {"letter case", "{\"t\":\"a\"}", "{\"t\":\"A\"}", false},
        // Longer than one piece of the sealed read, alike but for one byte far in, or one more.
        {"long, equal", std::string(200000, 'x') + "y", std::string(200000, 'x') + "y", true},
        {"long, one byte differs", std::string(200000, 'x') + "y", std::string(200000, 'x') + "z", false},
        {"long, one byte more", std::string(200000, 'x'), std::string(200001, 'x'), false},
        {"long, one byte less", std::string(200001, 'x'), std::string(200000, 'x'), false},
    };
    // Each case with the expected record as its text, then (where one is expected) as its seal.
    for (bool sealed : {false, true})
    for (const auto& c : cases) {
        // A seal is made from a text, so cases that expect no record have no sealed form.
        if (sealed && !c.expected) continue;
        SCOPED_TRACE(sealed ? "sealed" : "as text");
        TempDir d;
        auto a = Anchor::open(d / "anchor.db");
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->upsert_many(std::vector{file("old", "r0")}));
        ASSERT_TRUE(a->meta_set(CURRENT_ID, "r0"));
        if (c.stored) {
            ASSERT_TRUE(a->meta_insert_absent(CURRENT_ATTEMPT, *c.stored));
        }
        Raw raw(d / "anchor.db");
        // Read through the second connection, so it shows what was committed and not what the
        // store may remember.
        const auto before = raw.snapshot();
        std::optional<std::string_view> expected;
        if (c.expected) expected = *c.expected;
        auto r = sealed ? a->finish_current(TextSeal::of(*c.expected), Outcome{"r1", {file("new")}})
                        : a->finish_current(expected, Outcome{"r1", {file("new")}});
        ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
        EXPECT_EQ(*r, c.applies) << c.name;
        if (c.applies) {
            // Once applied, the outcome's entries are the complete new content: "old" is not among
            // them and disappears. The new id is set and the attempt is dropped in the same step.
            EXPECT_EQ(paths_of(*a->all()), std::vector<std::string>{"new"}) << c.name;
            EXPECT_EQ(a->meta_get(CURRENT_ID)->value_or(""), "r1") << c.name;
            EXPECT_FALSE(a->meta_get(CURRENT_ATTEMPT)->has_value()) << c.name;
        } else {
            // A refusal is a successful result holding false, with both tables untouched.
            EXPECT_EQ(raw.snapshot(), before) << c.name;
        }
    }
}

// ---- texts written in pieces ----

// `text` handed over in pieces of the given sizes, in turn, the last one repeated to the end.
TextPieces pieces_of(const std::string& text, std::vector<std::size_t> sizes) {
    // The text is captured by reference and must outlive the returned function, while the sizes
    // are copied. With sizes 1, 0, 7 and ten bytes the pieces are 1, 0, 7 and 2 bytes: a zero
    // hands over an empty piece, and the last size repeats until the text runs out. The sizes must
    // not be empty or end in 0, or the loop could not finish.
    return [&text, sizes](const std::function<void(std::string_view)>& put) {
        std::string_view rest = text;
        for (std::size_t i = 0; !rest.empty(); ++i) {
            const std::size_t n = std::min(rest.size(), sizes[std::min(i, sizes.size() - 1)]);
            put(rest.substr(0, n));
            rest.remove_prefix(n);
        }
    };
}

// A text of `size` bytes that no run of a few bytes repeats in, with a few non-ASCII ones.
std::string varied_text(std::size_t size) {
    // The bytes vary so that a piece stored at the wrong offset or twice changes the text, which a
    // run of one letter would hide.
    std::string out;
    out.reserve(size + 16);
    // Each 97th step, starting with the first, adds "é" and the others a number below 1000. Step 1
    // gives 2654435761 % 1000 = 761 and step 2 gives 522, so the text begins "é761522".
    for (std::uint64_t i = 0; out.size() < size; ++i) out += i % 97 == 0 ? "é" : std::to_string(i * 2654435761u % 1000);
    // Cuts to the exact byte count, possibly through the middle of "é". For a size of 1 only its
    // first byte is left, so the store is also asked to keep a text that is not complete UTF-8.
    out.resize(size);
    return out;
}

TEST_F(AnchorTest, ATextWrittenInPiecesIsStoredAsTheWholeTextWouldBe) {
    // The sizes lie on and just past 65536. In the third case 65537 bytes come as 218 pieces of
    // 300 and a last one of 137. In the fourth the seven listed sizes add up to 331083 bytes, and
    // the rest follows in pieces of 3.
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {"one byte", 1, {1}},
        {"exactly one gathered piece", 65536, {65536}},
        {"one byte more, in pieces of an entry's size", 65537, {300}},
        {"a few MiB, tiny, huge and odd pieces", (3u << 20) + 123, {1, 0, 7, 200000, 65535, 65537, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = varied_text(c.size);
        // The same writes on two fresh stores: the text inserted whole, and written in pieces.
        TempDir whole_dir;
        TempDir pieces_dir;
        {
            // Both stores must go through the same writes in the same order, because their files
            // are compared as a whole at the end. One extra commit on either side could already
            // make them differ.
            auto whole = Anchor::open(whole_dir / "anchor.db");
            auto pieces = Anchor::open(pieces_dir / "anchor.db");
            ASSERT_TRUE(whole && pieces);
            ASSERT_TRUE(whole->meta_set(CURRENT_ID, "r0"));
            ASSERT_TRUE(pieces->meta_set(CURRENT_ID, "r0"));
            ASSERT_TRUE(whole->meta_insert_absent(CURRENT_ATTEMPT, text).value());
            auto seal = pieces->meta_insert_absent(CURRENT_ATTEMPT, text.size(), pieces_of(text, c.pieces));
            ASSERT_TRUE(seal) << seal.error().debug();
            // The inner value is set only when the key was absent and the text was stored; it is
            // then the seal that can later stand for the record in finish_current.
            ASSERT_TRUE(seal->has_value());
            EXPECT_EQ(**seal, TextSeal::of(text));
            // With a note already in place the next write replaces a row, whereas the attempt
            // above was a new one. Both ways of writing pieces are covered like this.
            ASSERT_TRUE(whole->meta_set(UNCONFIRMED_POST, "old note"));
            ASSERT_TRUE(pieces->meta_set(UNCONFIRMED_POST, "old note"));
            ASSERT_TRUE(whole->meta_set(UNCONFIRMED_POST, text));
            auto replaced = pieces->meta_set(UNCONFIRMED_POST, text.size(), pieces_of(text, c.pieces));
            ASSERT_TRUE(replaced) << replaced.error().debug();
            EXPECT_EQ(*replaced, TextSeal::of(text));
            EXPECT_EQ(pieces->meta_get(CURRENT_ATTEMPT)->value_or(""), text);
            EXPECT_EQ(pieces->meta_get(UNCONFIRMED_POST)->value_or(""), text);
        }
        // The scope above has closed both stores, so their files are read when no connection is
        // writing to them.
        Raw raw(pieces_dir / "anchor.db");
        // A value written piece by piece must still count as TEXT. As a blob with the same bytes
        // it would be refused by the store's own reads.
        EXPECT_EQ(raw.one("SELECT typeof(value) FROM anchor_meta WHERE key = 'current_attempt'"), "text");
        EXPECT_EQ(raw.one("SELECT typeof(value) FROM anchor_meta WHERE key = 'unconfirmed-post-v1'"), "text");
        EXPECT_EQ(raw.snapshot(), Raw(whole_dir / "anchor.db").snapshot());
        // Not only the values: the files are the same, page for page.
        EXPECT_TRUE(TempDir::read(pieces_dir / "anchor.db") == TempDir::read(whole_dir / "anchor.db"));

        // The record settles by its seal; a present key takes nothing and asks for no piece.
        auto pieces = Anchor::open(pieces_dir / "anchor.db");
        ASSERT_TRUE(pieces);
        // Set by the callback, to show that a key already present is noticed before the caller is
        // made to produce its text.
        bool asked = false;
        auto again = pieces->meta_insert_absent(CURRENT_ATTEMPT, 3, [&](const auto&) { asked = true; });
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->has_value());
        EXPECT_FALSE(asked);
        EXPECT_EQ(pieces->finish_current(TextSeal::of(text), Outcome{"r1", {file("new")}}).value(), true);
    }
}

// Ignores SIGXFSZ and limits the size of the files this process writes, while it lives.
class FileSizeLimit {
public:
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, and that is what SQLite then gets to handle.
    // Both settings belong to the whole process, so the old ones are kept here to be put back.
    FileSizeLimit() : old_signal_(signal(SIGXFSZ, SIG_IGN)) { getrlimit(RLIMIT_FSIZE, &old_); }
    ~FileSizeLimit() {
        // The limit goes first and the signal handling second. In the other order a write in
        // between could still hit the limit with the default action back in force.
        lift();
        signal(SIGXFSZ, old_signal_);
    }
    void set(std::uintmax_t bytes) {
        // Only the soft limit is changed and the hard limit is kept as it was, because a process
        // without privileges could not raise a lowered hard limit again.
        rlimit limit = old_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
    sighandler_t old_signal_;
};

TEST_F(AnchorTest, ATextInPiecesThatFailsMidwayLeavesNothingStoredAndFailsAsTheWholeText) {
    // 4 << 20 is 4194304 bytes, the length quoted in the expected messages; the text must be large
    // enough to need more file space than the store already has.
    const std::string text = varied_text(4u << 20);
    // The store's own refusals: the first write of the row, and a later one, refused by the file
    // system; and the caller's fault, pieces that do not make the length given.
    enum class Refusal { Insert, LaterWrite, TooFew, TooMany };
    struct Case {
        const char* name;
        Refusal refusal;
        const char* message;  // for the caller's faults
    } cases[] = {
        {"the row refused", Refusal::Insert, nullptr},
        {"a write midway refused", Refusal::LaterWrite, nullptr},
        {"a piece too few", Refusal::TooFew, "anchor SQLite 错误: the pieces of a text of 4194304 bytes make 4194303"},
        {"a piece too many", Refusal::TooMany, "anchor SQLite 错误: the pieces of a text of 4194304 bytes make more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        auto a = Anchor::open(d / "anchor.db");
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->upsert_many(std::vector{file("old", "r0")}));
        ASSERT_TRUE(a->meta_set(CURRENT_ID, "r0"));
        Raw raw(d / "anchor.db");
        const auto before = raw.snapshot();
        const auto db_size = [&] { return fs::file_size(d / "anchor.db"); };

        // Made anew for each case, so its destructor restores the limit even when an assertion
        // leaves the test early.
        FileSizeLimit limit;
        std::optional<Error> as_whole;
        if (c.refusal == Refusal::Insert) {
            // The trigger refuses the INSERT itself, so the write fails before there is a row to
            // put pieces into.
            raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON anchor_meta BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        } else if (c.refusal == Refusal::LaterWrite) {
            // How the whole text fails when the file may not grow at all.
            limit.set(db_size());
            // The same text in one statement sets the standard: its code and message are what the
            // write in pieces has to reproduce further down.
            auto r = a->meta_insert_absent(CURRENT_ATTEMPT, text);
            limit.lift();
            ASSERT_FALSE(r);
            as_whole = r.error();
            EXPECT_EQ(raw.snapshot(), before);
        }
        if (c.refusal == Refusal::Insert) {
            auto r = a->meta_insert_absent(CURRENT_ATTEMPT, text);
            ASSERT_FALSE(r);
            as_whole = r.error();
        }

        bool asked = false;
        auto r = a->meta_insert_absent(CURRENT_ATTEMPT, text.size(), [&](const auto& put) {
            asked = true;
            // The row is made by now: from here on the file may not grow.
            if (c.refusal == Refusal::LaterWrite) limit.set(db_size());
            // For the case with too few bytes, one less than promised. The text comes as 4194
            // pieces of 1000 bytes and one of 304, and that last one is cut to 303, which makes
            // the 4194303 of the expected message.
            std::size_t left = c.refusal == Refusal::TooFew ? text.size() - 1 : text.size();
            pieces_of(text, {1000})([&](std::string_view piece) {
                piece = piece.substr(0, std::min(piece.size(), left));
                left -= piece.size();
                put(piece);
            });
            // All promised bytes are in by now, so this single one is too many.
            if (c.refusal == Refusal::TooMany) put("x");
        });
        // Lifted before anything is checked, since the statements further down need to write to
        // the file again.
        limit.lift();
        ASSERT_FALSE(r);
        // When the row is refused the caller must not be asked for any piece; in the other cases
        // the failure comes only after the asking has begun.
        EXPECT_EQ(asked, c.refusal != Refusal::Insert);
        ASSERT_NE(anchor_error(r), nullptr);
        if (as_whole) {
            // Whoever handles the error must not be able to tell which way of writing failed, so
            // the code and the message have to match those of the whole text.
            EXPECT_EQ(anchor_error(r)->code, as_whole->get<AnchorError>()->code);
            EXPECT_EQ(r.error().message(), as_whole->message());
            EXPECT_NE(anchor_error(r)->code, 0);
        } else {
            EXPECT_EQ(r.error().message(), c.message);
        }
        // Only one case made the trigger, hence IF EXISTS. It has to be gone before the final
        // insert, which would be refused as well.
        raw.exec("DROP TRIGGER IF EXISTS refuse");
        EXPECT_EQ(raw.snapshot(), before);
        // The connection is usable again: no transaction was left open.
        EXPECT_TRUE(a->meta_insert_absent(CURRENT_ATTEMPT, text.size(), pieces_of(text, {65536})));
        EXPECT_EQ(a->meta_get(CURRENT_ATTEMPT)->value_or(""), text);
    }
}

// A record of the right bytes but the wrong storage class is an error, not a mismatch. A mismatch
// would give a successful false, which the caller would take to mean that another attempt is
// stored.
TEST_F(AnchorTest, ASealedRecordOfTheWrongStorageClassIsAStoreErrorAndChangesNothing) {
    Anchor a = open();
    ASSERT_TRUE(a.meta_set(CURRENT_ID, "r0"));
    Raw raw(dir_ / "anchor.db");
    // The cast keeps the bytes of 'attempt' and stores them as a blob, so comparing bytes alone
    // would accept the record.
    raw.exec("INSERT INTO anchor_meta (key, value) VALUES ('current_attempt', CAST('attempt' AS BLOB))");
    const auto before = raw.snapshot();
    // Refused as the record given as its text is.
    auto as_text = a.finish_current("attempt", Outcome{"r1", {file("new")}});
    ASSERT_FALSE(as_text);
    auto sealed = a.finish_current(TextSeal::of("attempt"), Outcome{"r1", {file("new")}});
    ASSERT_FALSE(sealed);
    ASSERT_NE(anchor_error(sealed), nullptr);
    EXPECT_EQ(anchor_error(sealed)->kind, AnchorError::Kind::Sqlite);
    EXPECT_EQ(sealed.error().kind(), ErrorKind::InvalidData);
    // The two forms of the expected record read the stored value differently but must refuse it in
    // the same words.
    EXPECT_EQ(sealed.error().message(), as_text.error().message());
    EXPECT_EQ(sealed.error().message(), "anchor SQLite 错误: column 0 (value): expected TEXT, found BLOB");
    EXPECT_EQ(raw.snapshot(), before);
    // The failed read left no lock behind: writing still works.
    EXPECT_TRUE(a.meta_set("after", "ok"));
}

// The outcome is set against the stored rows: paths it does not name are deleted, new ones are
// added, and a row is rewritten only if it is not the same observation. "gone.txt" is missing from
// the outcome and must vanish.
TEST_F(AnchorTest, FinishCurrentRewritesOnlyWhatChanged) {
    Anchor a = open();
    const Entry kept_file = file("kept.txt", "r0");
    const Entry moved_dir = dir("d", "k", "r0");
    const Entry changed = file("changed.txt", "r0");
    ASSERT_TRUE(a.upsert_many(std::vector{kept_file, moved_dir, changed, file("gone.txt", "r0")}));
    ASSERT_TRUE(a.meta_set(CURRENT_ID, "r0"));
    ASSERT_TRUE(a.meta_insert_absent(CURRENT_ATTEMPT, "attempt"));

    Entry changed_new = changed;
    changed_new.size = 99;
    changed_new.current_id = "r1";
    // Two entries for one path that differ only in size, so the size read back tells which of them
    // was kept.
    Entry early = file("twice.txt", "r1");
    early.size = 1;
    Entry late = file("twice.txt", "r1");
    late.size = 2;
    Outcome outcome{"r1",
                    {
                        file("kept.txt", "r1"),  // same observation: the row keeps its old current_id
                        dir("d", "k", "r1"),     // a directory whose current_id moved is rewritten
                        changed_new,
                        early,
                        file("new.txt", "r1"),
                        late,  // the later entry for a path wins
                    }};
    auto r = a.finish_current("attempt", outcome);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(*r);
    EXPECT_EQ(paths_of(*a.all()), (std::vector<std::string>{"changed.txt", "d", "kept.txt", "new.txt", "twice.txt"}));
    // The outcome gave this file the id "r1", yet the stored row must still say "r0". For a file a
    // change of current_id alone is no new observation, so the row is left alone.
    EXPECT_EQ(a.get("kept.txt")->value(), kept_file);
    EXPECT_EQ(a.get("d")->value().current_id, "r1");
    EXPECT_EQ(a.get("changed.txt")->value(), changed_new);
    EXPECT_EQ(a.get("twice.txt")->value().size, 2u);
    EXPECT_EQ(a.meta_get(CURRENT_ID)->value_or(""), "r1");
    EXPECT_FALSE(a.meta_get(CURRENT_ATTEMPT)->has_value());
}

TEST_F(AnchorTest, FinishCurrentWithoutOutcomeOnlyDropsTheAttempt) {
    Anchor a = open();
    ASSERT_TRUE(a.upsert_many(std::vector{file("x", "r0")}));
    ASSERT_TRUE(a.meta_set(CURRENT_ID, "r0"));
    ASSERT_TRUE(a.meta_insert_absent(CURRENT_ATTEMPT, "attempt"));
    // An absent outcome ends the attempt without a new revision: the condition on the record is
    // the same, but entries and current_id stay as they were.
    EXPECT_TRUE(a.finish_current("attempt", std::nullopt).value());
    EXPECT_EQ(a.all().value(), std::vector{file("x", "r0")});
    EXPECT_EQ(a.meta_get(CURRENT_ID)->value_or(""), "r0");
    EXPECT_FALSE(a.meta_get(CURRENT_ATTEMPT)->has_value());
}

// ---- directory head ----

TEST_F(AnchorTest, DirectoryHead) {
    // The exchange head is stored as an id, a colon and a head, and it counts only while the id
    // equals current_id. "r1:h9" gives "h9" under "r1", but under "r2" it is stale and the answer
    // is "r2". The split is at the first colon, so "r1:h:9" gives "h:9" and "r1:" gives an empty
    // head; a value without a colon is ignored. Without a current_id there is no head at all.
    struct Case {
        std::optional<std::string> current, head, want;
    } cases[] = {
        {"r1", "r1:h9", "h9"},
        {"r2", "r1:h9", "r2"},
        {std::nullopt, "r1:h9", std::nullopt},
        {"r1", "r1h9", "r1"},
        {"r1", "r1:h:9", "h:9"},
        {"r1", std::nullopt, "r1"},
        {"r1", "r1:", ""},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto a = Anchor::open(d / "anchor.db");
        ASSERT_TRUE(a);
        if (c.current) {
            ASSERT_TRUE(a->meta_set(CURRENT_ID, *c.current));
        }
        if (c.head) {
            ASSERT_TRUE(a->meta_set(DIRECTORY_EXCHANGE_HEAD, *c.head));
        }
        auto got = a->directory_head();
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, c.want) << c.current.value_or("-") << " / " << c.head.value_or("-");
    }
}

// Another connection moves "current_id" and the exchange head together, in one transaction: the
// head read between two of those commits must come from one of them, never from both.
TEST_F(AnchorTest, DirectoryHeadNeverMixesTwoCommits) {
    Anchor reader = open();
    {
        Raw raw(db_path());
        // The two values start as a matching pair, so even a read before the writer's first commit
        // has a right answer.
        raw.exec("INSERT INTO anchor_meta VALUES ('current_id', 'r0'), ('directory-exchange-head-v1', 'r0:h0')");
    }
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        Raw raw(db_path());
        // Cheap commits on this side, so that many of them fall between a reader's steps.
        raw.exec("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
        // The upper limit gives the test a known last value, and stop lets a failed read end the
        // writer early.
        for (int i = 1; i <= 2000 && !stop; ++i) {
            const std::string n = std::to_string(i);
            raw.exec("BEGIN IMMEDIATE; UPDATE anchor_meta SET value = 'r" + n +
                     "' WHERE key = 'current_id'; UPDATE anchor_meta SET value = 'r" + n + ":h" + n +
                     "' WHERE key = 'directory-exchange-head-v1'; COMMIT;");
        }
        done = true;
    });
    std::string failure;
    // Reads for as long as the writer works, and at least once even if the writer is done before
    // the first pass.
    for (int reads = 0; failure.empty() && (!done || reads == 0); ++reads) {
        // A read that mixes two commits betrays itself: current_id "r5" beside "r4:h4" does not
        // match and falls back to "r5", which does not start with "h".
        auto head = reader.directory_head();
        if (!head)
            failure = head.error().debug();
        else if (!*head || (*head)->rfind('h', 0) != 0)
            failure = "stale head " + head->value_or("<none>");
    }
    // Set before the join, so after a failed read the test does not wait for the remaining
    // commits.
    stop = true;
    writer.join();
    ASSERT_EQ(failure, "");
    // With no failure the reading loop ended because the writer had made all 2000 commits, so the
    // last pair is the one to expect.
    EXPECT_EQ(reader.directory_head()->value_or(""), "h2000");
}

// ---- swapping subtrees ----

class ExchangeTest : public AnchorTest {
protected:
    // Runs before each test of this fixture. The paths "docsX/z" and "docs.txt" share the letters
    // of "docs" but lie outside both subtrees, so a swap that matched by prefix without the slash
    // would wrongly carry them along. The store closes on return and the tests open the file
    // again.
    void SetUp() override {
        Anchor a = open();
        ASSERT_TRUE(a.upsert_many(std::vector{dir("docs", "K1", "r1"), file("docs/x"), dir("docs/sub", "K3"),
                                              file("docs/sub/deep"), dir("docs2", "K2", "r1"), file("docs2/y"),
                                              file("docsX/z"), file("docs.txt")}));
        ASSERT_TRUE(a.meta_set(CURRENT_ID, "r1"));
        ASSERT_TRUE(a.meta_compare_set(DIRECTORY_EXCHANGE_PENDING, std::nullopt, INTENT).value());
    }

    // Must be handed back exactly as stored; tests below change no more than its blanks and expect
    // a refusal.
    static constexpr std::string_view INTENT = R"({"base":"r1","remote":null})";
};

TEST_F(ExchangeTest, SwapsBothSubtreesAndRecordsTheHead) {
    Anchor a = open();
    // The keys are paths as they are after the swap: the file at docs/x ends up at docs2/x and
    // takes the new digest there. The entry for "docsX/z" has to be ignored, since that row does
    // not move.
    const std::map<std::string, std::string> digests = {{"docs2/x", "w-new"}, {"docsX/z", "ignored"}};
    ASSERT_TRUE(a.meta_set("aliases", "before"));
    // The last argument is a compare-and-set on another key that takes effect together with the
    // swap: "aliases" must still hold "before" and becomes "after".
    auto r = a.exchange_subtrees({"docs", "docs2"}, {"K1", "K2"}, INTENT, "h9", digests,
                                 Anchor::MetaChange{"aliases", "before", "after"});
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(*r);
    // docs/x moves to docs2/x, docs/sub/deep to docs2/sub/deep and docs2/y to docs/y. In byte
    // order "docs.txt" comes before "docs/y", because "." is 0x2e and "/" is 0x2f.
    EXPECT_EQ(paths_of(*a.all()), (std::vector<std::string>{"docs", "docs.txt", "docs/y", "docs2", "docs2/sub",
                                                             "docs2/sub/deep", "docs2/x", "docsX/z"}));
    // The directory rows follow their directories.
    EXPECT_EQ(a.get("docs")->value().directory_identity, "K2");
    EXPECT_EQ(a.get("docs2")->value().directory_identity, "K1");
    EXPECT_EQ(a.get("docs2/sub")->value().directory_identity, "K3");
    // Moved rows keep every field but their path, unless the map names a new digest.
    Entry x = file("docs/x");
    x.path = "docs2/x";
    x.weave_digest = "w-new";
    EXPECT_EQ(a.get("docs2/x")->value(), x);
    Entry y = file("docs2/y");
    y.path = "docs/y";
    EXPECT_EQ(a.get("docs/y")->value(), y);
    EXPECT_EQ(a.get("docsX/z")->value(), file("docsX/z"));

    // The stored head is the current_id, a colon and the head passed in. Tying it to the id is
    // what lets directory_head() drop it once current_id moves on.
    EXPECT_EQ(a.meta_get(DIRECTORY_EXCHANGE_HEAD)->value_or(""), "r1:h9");
    EXPECT_FALSE(a.meta_get(DIRECTORY_EXCHANGE_PENDING)->has_value());
    EXPECT_EQ(a.meta_get(CURRENT_ID)->value_or(""), "r1");
    EXPECT_EQ(a.directory_head()->value_or(""), "h9");
    EXPECT_EQ(a.meta_get("aliases")->value_or(""), "after");
}

// Each refusal must be a success holding false that writes nothing, also where the swap itself
// would be fine and only the value beside it has changed.
TEST_F(ExchangeTest, RefusesWithoutChangingAnything) {
    // The defaults describe a swap that would go through, and each case alters what it needs to
    // break one condition. In the nested, identical and whole-folder cases the witnesses agree
    // with the rows, so that the paths alone are the reason for the refusal.
    struct Case {
        const char* name;
        std::pair<std::string, std::string> paths{"docs", "docs2"};
        std::pair<std::string, std::string> witnesses{"K1", "K2"};
        std::string intent{INTENT};
        std::function<void(Raw&)> prepare = [](Raw&) {};
        std::optional<Anchor::MetaChange> also{};
    } cases[] = {
        {.name = "no current_id", .prepare = [](Raw& r) { r.exec("DELETE FROM anchor_meta WHERE key='current_id'"); }},
        {.name = "another intent", .intent = R"({"base":"r1", "remote":null})"},
        {.name = "no pending exchange",
         .prepare = [](Raw& r) { r.exec("DELETE FROM anchor_meta WHERE key='directory-exchange-pending-v1'"); }},
        {.name = "first witness differs", .witnesses = {"K9", "K2"}},
        {.name = "second witness differs", .witnesses = {"K1", "K1"}},
        {.name = "witnesses in the wrong order", .witnesses = {"K2", "K1"}},
        {.name = "no row for B", .paths = {"docs", "other"}},
        {.name = "row without identity",
         .prepare = [](Raw& r) { r.exec("UPDATE anchor_entries SET directory_identity=NULL WHERE path='docs2'"); }},
        {.name = "identical paths", .paths = {"docs", "docs"}, .witnesses = {"K1", "K1"}},
        {.name = "B inside A", .paths = {"docs", "docs/sub"}, .witnesses = {"K1", "K3"}},
        {.name = "A inside B", .paths = {"docs/sub", "docs"}, .witnesses = {"K3", "K1"}},
        {.name = "the whole folder", .paths = {"", "docs"}, .witnesses = {"K0", "K1"},
         .prepare = [](Raw& r) { r.exec("INSERT INTO anchor_entries VALUES ('', 'dir', 0, 0, NULL, NULL, 'K0', NULL)"); }},
        {.name = "the value written beside it changed meanwhile", .also = Anchor::MetaChange{"aliases", "{}", "{\"a\":\"b\"}"}},
    };
    for (const auto& c : cases) {
        // Each case builds its own store here, because prepare may delete or change rows; the one
        // made by SetUp is not used.
        TempDir d;
        auto a = Anchor::open(d / "anchor.db");
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->upsert_many(std::vector{dir("docs", "K1"), dir("docs/sub", "K3"), file("docs/sub/f"),
                                               dir("docs2", "K2"), file("docs2/y")}));
        ASSERT_TRUE(a->meta_set(CURRENT_ID, "r1"));
        ASSERT_TRUE(a->meta_set(DIRECTORY_EXCHANGE_PENDING, INTENT));
        Raw raw(d / "anchor.db");
        c.prepare(raw);
        // Taken after prepare, so that the case's own changes do not count as changes by the swap.
        const auto before = raw.snapshot();
        auto r = a->exchange_subtrees(c.paths, c.witnesses, c.intent, "h9", {}, c.also);
        ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
        EXPECT_FALSE(*r) << c.name;
        EXPECT_EQ(raw.snapshot(), before) << c.name;
    }
}

TEST_F(ExchangeTest, CancelNeedsTheExactText) {
    Anchor a = open();
    // One blank more than the stored text is enough for a refusal, and the pending exchange stays
    // in place.
    EXPECT_FALSE(a.cancel_directory_exchange(R"({"base":"r1",  "remote":null})").value());
    EXPECT_EQ(a.meta_get(DIRECTORY_EXCHANGE_PENDING)->value_or(""), INTENT);
    // While one exchange is pending no other can be claimed.
    EXPECT_FALSE(a.meta_compare_set(DIRECTORY_EXCHANGE_PENDING, std::nullopt, "other").value());
    EXPECT_TRUE(a.cancel_directory_exchange(INTENT).value());
    EXPECT_FALSE(a.meta_get(DIRECTORY_EXCHANGE_PENDING)->has_value());
    // Cancelling again is no error; with nothing pending the answer is simply false.
    EXPECT_FALSE(a.cancel_directory_exchange(INTENT).value());
}

// ---- failed writes roll back ----

TEST_F(AnchorTest, AFailedStatementRollsTheWholeOperationBack) {
    // The triggers let an operation begin and then refuse one of its later statements. By then p1
    // to p3 may already be written or d1 to d3 deleted, so only a rollback of the whole operation
    // can restore the tables.
    const std::string refuse_insert =
        "CREATE TRIGGER refuse BEFORE INSERT ON anchor_entries WHEN NEW.path = 'p4'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    const std::string refuse_delete =
        "CREATE TRIGGER refuse BEFORE DELETE ON anchor_entries WHEN OLD.path = 'p4'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    // current_id is already stored when this fires. A BEFORE INSERT trigger also runs when the
    // insert would end in replacing the existing row, so the write is refused all the same.
    const std::string refuse_meta =
        "CREATE TRIGGER refuse BEFORE INSERT ON anchor_meta WHEN NEW.key = 'current_id'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    struct Case {
        const char* name;
        std::string trigger;
        std::function<Status(Anchor&)> op;
    } cases[] = {
        {"upsert of the fourth of five", refuse_insert,
         [](Anchor& a) { return a.upsert_many(std::vector{file("p1"), file("p2"), file("p3"), file("p4"), file("p5")}); }},
        {"removal of the fourth", refuse_delete,
         [](Anchor& a) { return a.remove_many(std::vector<std::string>{"d1", "d2", "d3", "p4"}); }},
        {"finish with a refused entry", refuse_insert,
         [](Anchor& a) -> Status {
             // VESK_TRY hands an error on, while a successful false would be dropped and the
             // operation would count as done. The stored attempt therefore has to match, so that
             // the call gets as far as the trigger.
             VESK_TRY(a.finish_current("attempt", Outcome{"r2", {file("p1"), file("p4")}}));
             return {};
         }},
        {"finish refused at its last write", refuse_meta,
         [](Anchor& a) -> Status {
             VESK_TRY(a.finish_current("attempt", Outcome{"r2", {file("p1")}}));
             return {};
         }},
        {"exchange writing a row at a refused path", refuse_insert,
         [](Anchor& a) -> Status {
             VESK_TRY(a.exchange_subtrees({"d1", "p4"}, {"K1", "K4"}, "intent", "h", {}));
             return {};
         }},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto a = Anchor::open(d / "anchor.db");
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->upsert_many(
            std::vector{dir("d1", "K1"), file("d1/f"), file("d2"), file("d3"), dir("p4", "K4"), file("zz")}));
        ASSERT_TRUE(a->meta_set(CURRENT_ID, "r1"));
        // This value and the next, together with the identities K1 and K4 above, meet the
        // preconditions of the operations in the table; otherwise they would stop with false
        // before any write.
        ASSERT_TRUE(a->meta_set(CURRENT_ATTEMPT, "attempt"));
        ASSERT_TRUE(a->meta_set(DIRECTORY_EXCHANGE_PENDING, "intent"));
        Raw raw(d / "anchor.db");
        // Installed only after the set-up, whose own writes of p4 and current_id it would refuse.
        raw.exec(c.trigger);
        const auto before = raw.snapshot();
        auto r = c.op(*a);
        ASSERT_FALSE(r) << c.name;
        const AnchorError* e = anchor_error(r);
        ASSERT_NE(e, nullptr) << c.name;
        // The full extended code must reach the caller, not just the primary SQLITE_CONSTRAINT.
        EXPECT_EQ(e->code, SQLITE_CONSTRAINT_TRIGGER) << c.name;
        EXPECT_EQ(r.error().message(), "anchor SQLite 错误: refused") << c.name;
        EXPECT_EQ(raw.snapshot(), before) << c.name;
        // The connection is usable again: no transaction was left open.
        EXPECT_TRUE(a->meta_set("after", "ok")) << c.name << ": " << a->meta_set("after", "ok").error().debug();
    }
}

// ---- several connections ----

TEST_F(AnchorTest, ConnectionsOnThreadsInterleaveReadsAndWrites) {
    // The tables exist before the threads start, so this test is about reads and writes and not
    // about creating the schema.
    open();
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 25;
    std::barrier start(THREADS);
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Keeps the first failure of a thread and the step it came from; the thread returns
            // right after.
            auto report = [&](const Error& e, const char* step) {
                if (failures[t].empty()) failures[t] = std::string(step) + ": " + e.debug();
            };
            auto a = Anchor::open(db_path());
            if (!a) return report(a.error(), "open");
            start.arrive_and_wait();
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string name = "t" + std::to_string(t) + "/" + std::to_string(i);
                if (auto s = a->upsert_many(std::vector{file(name), file(name + ".b")}); !s) return report(s.error(), "upsert");
                if (auto g = a->get(name); !g || !g->has_value()) return report(g ? Error(ErrorKind::NotFound, name) : g.error(), "get");
                if (auto all = a->all(); !all) return report(all.error(), "all");
                // A counter moved only by compare-and-set: every increment must survive.
                for (;;) {
                    // Reads the counter, adds one, and stores it only if nobody moved it
                    // meanwhile. If two threads both read 7, one stores 8; the other's expectation
                    // of 7 no longer holds, so it gets false, reads 8 and stores 9. A missing key
                    // counts as 0 and is expected to be absent.
                    auto seen = a->meta_get("counter");
                    if (!seen) return report(seen.error(), "meta_get");
                    std::optional<std::string_view> expected;
                    // Views the text held by seen, which lives until the end of this pass and thus
                    // through the compare-and-set.
                    if (*seen) expected = **seen;
                    const std::string next = std::to_string((*seen ? std::stoi(**seen) : 0) + 1);
                    auto swapped = a->meta_compare_set("counter", expected, next);
                    if (!swapped) return report(swapped.error(), "compare_set");
                    if (*swapped) break;
                }
                if (auto s = a->remove_many(std::vector<std::string>{name + ".b"}); !s) return report(s.error(), "remove");
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    Anchor a = open();
    // Four threads with 25 rounds each make 100 increments. Each round also writes two rows and
    // removes one, so 100 rows remain as well.
    EXPECT_EQ(a.meta_get("counter")->value_or(""), std::to_string(THREADS * ROUNDS));
    EXPECT_EQ(a.all()->size(), static_cast<std::size_t>(THREADS * ROUNDS));
}

// SQLite's busy waiting only polls, and a connection that commits and at once writes again takes
// the lock straight back: another thread of the process that wants to write in between must still
// get its turn, not wait out the busy timeout while the busy writer goes on.
TEST_F(AnchorTest, AWriterThatNeverPausesDoesNotLockOutAnotherThread) {
    open();
    constexpr int WRITES = 5;
    std::atomic<int> busy_commits{0};
    std::atomic<bool> done{false};
    std::string busy_failure;
    std::string failure;
    std::thread busy([&] {
        auto a = Anchor::open(db_path());
        if (!a) {
            busy_failure = a.error().debug();
            done = true;
            return;
        }
        // The bound ends the run even if the main thread never sets done.
        for (int i = 0; !done && i < 100'000; ++i) {
            if (auto s = a->meta_set("busy", std::to_string(i)); !s) {
                busy_failure = s.error().debug();
                break;
            }
            ++busy_commits;
        }
        done = true;
    });
    auto a = Anchor::open(db_path());
    ASSERT_TRUE(a) << a.error().debug();
    for (int i = 0; i < WRITES && failure.empty(); ++i) {
        // Each write starts while the busy writer is in the middle of its run.
        const int seen = busy_commits;
        while (busy_commits == seen && !done) std::this_thread::yield();
        // The main thread sets done only after this loop, so seeing it here means that the other
        // thread ended by itself, through an error or by reaching its bound. The write would then
        // prove nothing about waiting for a busy writer.
        if (done) failure = "the busy writer stopped early";
        else if (auto s = a->upsert_many(std::vector{file("w" + std::to_string(i))}); !s)
            failure = s.error().debug();
    }
    // Stops the busy thread before the join; its error text is read only afterwards, when nothing
    // writes to it any more.
    done = true;
    busy.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(busy_failure, "");
    EXPECT_EQ(a->all()->size(), static_cast<std::size_t>(WRITES));
}

// Finishing compares the stored attempt and removes it in one transaction. Whoever commits first
// takes the record away, so the other finds none and gets false, not an error.
TEST_F(AnchorTest, OnlyOneOfTwoConnectionsFinishesTheSameAttempt) {
    {
        Anchor a = open();
        ASSERT_TRUE(a.meta_insert_absent(CURRENT_ATTEMPT, "attempt").value());
    }
    std::barrier start(2);
    std::atomic<int> finished{0};
    std::vector<std::string> failures(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            auto a = Anchor::open(db_path());
            if (!a) {
                failures[t] = a.error().debug();
                return;
            }
            start.arrive_and_wait();
            // The id and the path carry the thread's number, so the two outcomes differ and a
            // mixture of both would leave two rows.
            auto r = a->finish_current("attempt", Outcome{"r" + std::to_string(t), {file("from-" + std::to_string(t))}});
            if (!r) failures[t] = r.error().debug();
            else if (*r) ++finished;
        });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(finished.load(), 1);
    Anchor a = open();
    // One row is left, the winner's; the loser must not have written its entry.
    EXPECT_EQ(a.all()->size(), 1u);
    EXPECT_FALSE(a.meta_get(CURRENT_ATTEMPT)->has_value());
}

// A finished read must not keep the read lock: another connection's commit, which needs every
// reader gone, goes through at once. Were a lock kept, the commit would wait out the busy timeout
// and fail.
TEST_F(AnchorTest, AFinishedReadHoldsNoLock) {
    // Both stores stay open until the test ends, so the lock below cannot be had merely because a
    // connection was closed.
    Anchor reader = open();
    Anchor writer = open();
    ASSERT_TRUE(writer.upsert_many(std::vector{file("a"), file("b")}));
    ASSERT_TRUE(writer.meta_set(CURRENT_ID, "r1"));
    ASSERT_TRUE(reader.get("a"));
    ASSERT_TRUE(reader.meta_get(CURRENT_ID));
    ASSERT_TRUE(reader.all());
    ASSERT_TRUE(reader.directory_head());
    Raw exclusive(db_path());
    // Replaces the 5000 ms set when the connection was opened. A lock left behind then fails the
    // next statement at once instead of being waited for.
    exclusive.exec("PRAGMA busy_timeout = 0");
    // An exclusive transaction needs the file free of other locks, so it fails if any of the four
    // reads, or one of the writes, still holds one.
    exclusive.exec("BEGIN EXCLUSIVE");
    exclusive.exec("COMMIT");
}

}  // namespace
}  // namespace vesk::anchor
