// Paged listing snapshots: a large tree listing travels as the text of its entry array cut in
// pages. Downloading, the pages of a fixed snapshot are pulled in order, one ahead of the parse,
// and checked for position, version, length and SHA-256 while the joined text is parsed as one
// JSON array.
// Uploading, the entries of a commit attempt either go inline or are PUT as pages first, each
// acknowledged with its SHA-256.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "error.h"
#include "io.h"
#include "json.h"
#include "listing_store.h"
#include "transfer.h"

namespace vesk::transfer::pages {

// Longest entry-array text of a paged listing: the limit of a listing sent in one body.
inline constexpr std::uint64_t SNAPSHOT_BYTES_MAX = CURRENT_BODY_LIMIT;
// Longest downloaded page.
inline constexpr std::uint64_t PAGE_BYTES = 524288;
// Pages a snapshot reader fetches ahead of the parse at most (fetched and not taken yet).
inline constexpr std::size_t PAGES_AHEAD = 3;
// A downloaded page is held, and handed to the parse, in blocks of at most this many bytes.
inline constexpr std::size_t PAGE_BLOCK_BYTES = 65536;
// Inline commits: at most this many entries ...
inline constexpr std::size_t INLINE_ENTRIES_MAX = 8191;
// ... whose "path" strings total less than this many bytes.
inline constexpr std::size_t INLINE_PATH_BYTES = 2097152;
// An upload page holding an entry takes the next one only while its length plus the entry's
// length stays below this.
inline constexpr std::size_t UPLOAD_PAGE_FILL = 262143;
// Longest upload page, closing "]" included.
inline constexpr std::size_t UPLOAD_PAGE_MAX = 524288;

// The entries of a listing as their compact JSON texts, in listing order, kept in one text.
class EntryTexts {
public:
    EntryTexts() = default;
    // The elements of a JSON array (`of`), so that entries given as a value travel as before.
    EntryTexts(const json::Value& entries) : EntryTexts(of(entries)) {}  // NOLINT(google-explicit-constructor)

    // Adds one entry's compact text; `path_bytes` is the length of its "path" string (0 when it
    // has none).
    void push_back(std::string_view text, std::size_t path_bytes);
    // Adds the listing entry {"kind", "mtime_ns", "path", "size", "weave_digest"} (a null digest
    // when there is none), written as `json::dump` writes that object.
    void push_entry(std::string_view kind, std::int64_t mtime_ns, std::string_view path, std::uint64_t size,
                    std::optional<std::string_view> weave_digest);
    // Room for `entries` entries of `push_entry` whose paths add up to `path_bytes` (paths that
    // need escapes take more), so that a long listing is written into one buffer instead of
    // growing through ever larger ones, each left behind.
    void reserve(std::size_t entries, std::size_t path_bytes);
    // The elements of a JSON array, each written compactly.
    static EntryTexts of(const json::Value& entries);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const;
    // The "path" strings' lengths added up.
    std::size_t path_bytes() const { return path_bytes_; }
    // Appends the array's text ("[", the entries separated by commas, "]") to `out`.
    void append_array(std::string& out) const;

private:
    void close_entry(std::size_t path_bytes);

    std::string text_;
    std::vector<std::size_t> ends_;
    std::size_t path_bytes_ = 0;
};

// The entries of a commit attempt sent in the body as "entries".
struct Inline {
    EntryTexts entries;
};
// The lower-case SHA-256 of every uploaded page, in page order, sent as "entryPages".
struct Pages {
    std::vector<std::string> digests;
};

// The entries of one commit attempt, inline or as uploaded pages.
class PreparedEntries : public std::variant<Inline, Pages> {
public:
    using std::variant<Inline, Pages>::variant;
    bool is_inline() const { return std::holds_alternative<Inline>(*this); }
};

// The entry-array text of one snapshot as its pages, each fetched and checked for position,
// version, length, SHA-256 and the announced total. A snapshot of more than one page is fetched by
// a thread of the reader's own, ahead of the caller: while the caller works through page k, the
// pages after it are downloaded one after the other (each at the offset where the one before
// ends), until `PAGES_AHEAD` of them wait to be taken, so that a parse which keeps up with the
// service at times and falls behind at others waits less often for a page that could have come
// while it worked. That thread is the only user of the reader's copy of the client (same agent, same
// stop flags) while it runs; `stop` (or dropping the reader) cuts off a fetch under way and joins
// it. A snapshot of one page is fetched on the caller's thread.
class SnapshotReader final : public json::PieceReader {
public:
    SnapshotReader(const Client& client, std::string_view channel, std::string_view snapshot, std::uint64_t total);
    ~SnapshotReader() override;
    SnapshotReader(const SnapshotReader&) = delete;
    SnapshotReader& operator=(const SnapshotReader&) = delete;

    // The next block of the pages (`PAGE_BLOCK_BYTES`), borrowed until the next call; empty at the
    // snapshot's end. A page that cannot be had (after one repeat of a retryable failure, counted
    // as a retried read) is an I/O error of kind "other" carrying the page's `TransferError` as
    // its cause, and so is every later call. A page is counted as downloaded when its first block
    // is handed over.
    // Blocks this small come from the allocator's pools, where one let go serves the next; a page
    // held in one piece is mapped apart, and the allocator then keeps the large pieces freed after
    // it (the thread that fetched a listing's pages kept a megabyte of them after the fetch).
    Result<std::string_view> next() override;
    // Hands over the block given last.
    std::string keep(std::string_view) override { return std::move(page_); }
    // The snapshot is fetched again from its first page by `restart`; a page fetched again must
    // have the SHA-256 it had the first time, else it is refused as a page whose SHA-256 is wrong.
    bool restartable() const override { return true; }
    void restart() override;

    // Ends the fetching: a request under way is cut off, no further page is asked for, and the
    // fetching thread is joined. Pages not handed over yet are dropped.
    void stop();

    std::uint64_t next_offset() const { return next_offset_; }

private:
    // A page as the fetching side got it: the page or its failure, and whether a retryable
    // failure was repeated.
    struct Page {
        std::vector<std::string> blocks;
        std::uint64_t size = 0;
        std::string sha256;
    };
    struct Fetched {
        Result<Page> page;
        bool retried = false;
    };

    // Fetches and checks the page at `offset`.
    Result<Page> download(std::uint64_t offset) const;
    // `download` with the one repeat of a retryable failure (not after `stop`).
    Fetched fetch(std::uint64_t offset) const;
    // The fetching thread: page after page, each handed over before the next is asked for.
    void run_fetcher();
    // Gives the client a stop flag of the reader's own, not raised.
    void stop_on_fresh_abandon();

    std::string prefix_;        // page address up to "&offset="
    std::string version_tag_;   // the snapshot id in double quotation marks
    Client client_;             // the caller's client, with `abandon_` among its stop flags
    std::uint64_t total_;
    std::uint64_t next_offset_ = 0;
    std::string page_;          // the block handed over last
    // The blocks of the page being handed over; those from `block_` on are still to come.
    std::vector<std::string> blocks_;
    std::size_t block_ = 0;
    std::vector<std::string> digests_;  // the SHA-256 of each page handed over, by page number
    std::optional<Error> failure_;

    std::shared_ptr<std::atomic<bool>> abandon_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Fetched> ready_;  // the pages fetched ahead, not taken yet, in order
    bool quit_ = false;
    std::thread fetcher_;
};

// Reads the paged snapshot of `listing` ("id" = the snapshot, no "entries" yet) into the compact
// store, each page let go once the parse has passed it (a text that the store's scanner leaves to
// the general parser is fetched once more from its first page). A snapshot announced longer than
// `SNAPSHOT_BYTES_MAX` is refused before its first page; since every page is checked against the
// announced length, the pages received never pass it.
Result<listing::EntryStore> read_current_entry_store(const Client& client, std::string_view channel,
                                                     const listing::ListingView& listing, std::uint64_t entry_bytes);
// The same, stored as the value's "entries".
Status read_current_entries(const Client& client, std::string_view channel, json::Value& listing,
                            std::uint64_t entry_bytes);

// Decides how the entries of an attempt travel, uploading pages when they go paged.
Result<PreparedEntries> prepare_current_entries(const Client& client, std::string_view channel,
                                                std::string_view attempt, json::Value entries);
// The same for entries given as their texts.
Result<PreparedEntries> prepare_current_entries(const Client& client, std::string_view channel,
                                                std::string_view attempt, EntryTexts entries);

// Closes `page` (an open array text: "[" and its entries), uploads it as page number
// `digests.size()` of the attempt, checks the receipt, appends the digest and resets `page` to "[".
Status upload_snapshot_page(const Client& client, std::string_view channel, std::string_view attempt,
                            std::string& page, std::vector<std::string>& digests);

}  // namespace vesk::transfer::pages
