/*
 * Moves a catalog listing's entries over HTTP in pages, both ways, checking each page by digest.
 * Downloads go through a reader that yields the text block by block to a JSON parser, while a
 * second thread may fetch pages ahead into a queue guarded by a mutex and a condition variable.
 * Uploads take entry texts kept in one string, and either hand them back to travel inline or pack
 * them into numbered JSON arrays, returning the digests of the pages sent. The server is asked
 * once whether it takes pages, and the answer is kept on the client.
 */
#include "transfer/pages.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "activity.h"
#include "drift.h"
#include "listing_flags.h"
#include "text.h"

namespace vesk::transfer::pages {

namespace {

// A decimal 64-bit unsigned number, nothing else.
std::optional<std::uint64_t> parse_decimal(std::optional<std::string_view> text) {
    // A missing header, an empty one and a malformed one all give nothing, so callers can compare
    // the result with the value they expect and need no separate presence check.
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Both tests are needed: "12a" parses to 12 without an error but stops before the "a", while a
    // number past 64 bits reports an error in `ec`.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

constexpr std::string_view PAGE_MISMATCH = "下载的目录页版本或位置不一致";
constexpr std::string_view BAD_PAGED_LISTING = "分页目录响应无效";
constexpr std::string_view PAGE_DIGEST_MISMATCH = "下载的目录页校验失败";

}  // namespace

// ---- download ----

SnapshotReader::SnapshotReader(const Client& client, std::string_view channel, std::string_view snapshot,
                               std::uint64_t total)
    : prefix_(client.endpoint("current/page") + "?channel=" + urlencode(channel) + "&snapshot=" +
              std::string(snapshot) + "&offset="),
      version_tag_("\"" + std::string(snapshot) + "\""),
      client_(client),
      total_(total) {
    stop_on_fresh_abandon();
}

// The fetcher works on this object's members, so it has to be joined before they are destroyed.
SnapshotReader::~SnapshotReader() { stop(); }

// `stop()` leaves the flag it raised set, so each run needs a new one; with the old flag the next
// run would count as abandoned from its start. The client's other stop flags are carried over
// unchanged. The constructor must call this too, since `stop()` and `fetch()` dereference
// `abandon_`.
void SnapshotReader::stop_on_fresh_abandon() {
    abandon_ = std::make_shared<std::atomic<bool>>(false);
    StopFlags flags = client_.stop_flags();
    flags.abandon = abandon_;
    client_.stop_on(std::move(flags));
}

Result<SnapshotReader::Page> SnapshotReader::download(std::uint64_t offset) const {
    VESK_ASSIGN(Response response, finish(client_.send(client_.request("GET", prefix_ + std::to_string(offset)))));
    // Callers keep `offset` below `total_`; otherwise this unsigned subtraction would wrap. Only
    // the last page may be shorter than `PAGE_BYTES`.
    const std::uint64_t expected = std::min<std::uint64_t>(PAGE_BYTES, total_ - offset);

    auto etag = response.header("ETag");
    auto page_offset = parse_decimal(response.header("X-Vesk-Page-Offset"));
    auto entry_bytes = parse_decimal(response.header("X-Vesk-Entry-Bytes"));
    auto length = parse_decimal(response.header("Content-Length"));
    // An empty optional is unequal to any number, so a header that is absent or unparsable is
    // refused here as well. The ETag ties the page to the one snapshot, which keeps pages of two
    // versions from being joined.
    if (!etag || *etag != version_tag_ || page_offset != offset || entry_bytes != total_ || length != expected)
        return std::unexpected(TransferError::protocol(std::string(PAGE_MISMATCH)));

    // The body is read into blocks that add up to its announced length, then one byte more is
    // asked for so that a longer body shows; it is hashed piece by piece as it comes.
    const std::size_t length_wanted = static_cast<std::size_t>(expected);
    Page page;
    page.size = expected;
    // Rounds up to whole blocks: if a block were 4 bytes, a page of 10 would give 13 / 4 = 3
    // blocks.
    page.blocks.reserve((length_wanted + PAGE_BLOCK_BYTES - 1) / PAGE_BLOCK_BYTES);
    drift::Hasher hasher;
    // Reads into `into` until it is full or the body ends; how many bytes came, or nothing where the
    // body broke off (a short page like any other) or failed otherwise (`failed`).
    std::optional<Error> failed;
    auto fill = [&](std::span<char> into) -> std::optional<std::size_t> {
        std::size_t got = 0;
        while (got < into.size()) {
            auto n = response.body().read(into.subspan(got));
            if (!n) {
                if (n.error().kind() != ErrorKind::UnexpectedEof) failed = TransferError::io(std::move(n).error());
                return std::nullopt;
            }
            // A read of zero bytes is the end of the body; the caller sees it from a count below
            // the size it asked for.
            if (*n == 0) break;
            hasher.update(into.data() + got, *n);
            got += *n;
        }
        return got;
    };
    auto short_page = [] { return TransferError::io(io_failure(ErrorKind::UnexpectedEof, "目录页接收中断")); };
    for (std::size_t at = 0; at < length_wanted;) {
        std::string& block = page.blocks.emplace_back();
        text::resize_unfilled(block, std::min(PAGE_BLOCK_BYTES, length_wanted - at));
        const auto got = fill(block);
        if (failed) return std::unexpected(std::move(*failed));
        // `got` is empty where the body broke off and smaller where it ended early; both differ
        // from the block size and become the same short-page error.
        if (got != block.size()) return std::unexpected(short_page());
        at += block.size();
    }
    char more = 0;
    // The only good outcome is a count of exactly zero. A broken-off body gives an empty optional,
    // which is unequal to zero, and so fails too.
    if (const auto got = fill(std::span<char>(&more, 1)); failed || got != 0)
        return std::unexpected(failed ? std::move(*failed) : short_page());

    page.sha256 = hasher.finish_hex();
    std::string_view announced = response.header("X-Vesk-Page-SHA256").value_or(std::string_view());
    if (page.sha256 != announced) return std::unexpected(TransferError::protocol(std::string(PAGE_DIGEST_MISMATCH)));
    return page;
}

// Tries a page at most twice, and not again once the reader is abandoned, so that `stop()` does
// not have to wait for a second request. `retried` travels with the result because the retry is
// reported by `next()`, not here.
SnapshotReader::Fetched SnapshotReader::fetch(std::uint64_t offset) const {
    Fetched out{download(offset), false};
    if (!out.page && is_retryable(out.page.error()) && !abandon_->load()) {
        out.retried = true;
        out.page = download(offset);
    }
    return out;
}

// Body of the read-ahead thread. It queues results in offset order and ends after the last page,
// after the first failure or when told to quit. The failure is queued like a page, so a waiting
// `next()` is woken and receives it.
void SnapshotReader::run_fetcher() {
    std::uint64_t offset = 0;
    while (offset < total_) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ready_.size() < PAGES_AHEAD || quit_; });
            if (quit_) return;
        }
        // The download runs without the lock, so `next()` can take queued pages meanwhile. Only
        // this thread adds to the queue, so the room found above is still there afterwards.
        Fetched fetched = fetch(offset);
        const bool fetched_page = fetched.page.has_value();
        if (fetched_page) offset += fetched.page->size;
        {
            std::lock_guard lock(mutex_);
            // `stop()` may have come during the download; the page is then dropped.
            if (quit_) return;
            ready_.push_back(std::move(fetched));
        }
        changed_.notify_all();
        if (!fetched_page) return;
    }
}

// Returns the next piece of the entries text, or an empty view at the end. The view points into
// `page_`, so it holds only until the next call or `restart()`. After a failure each further call
// returns the same error until `restart()`.
Result<std::string_view> SnapshotReader::next() {
    if (failure_) return std::unexpected(*failure_);
    if (block_ < blocks_.size()) {
        page_ = std::move(blocks_[block_++]);
        return std::string_view(page_);
    }
    blocks_.clear();
    block_ = 0;
    if (next_offset_ >= total_) {
        page_ = std::string();
        return std::string_view();
    }
    std::optional<Fetched> fetched;
    // A listing that fits in one page has nothing to fetch ahead, so no thread is started for it.
    if (total_ <= PAGE_BYTES) {
        fetched = fetch(next_offset_);
    } else {
        if (!fetcher_.joinable() && !quit_) {
            try {
                fetcher_ = activity::thread_reporting_here([this] { run_fetcher(); });
            } catch (const std::system_error&) {
                // No thread to be had: the pages come one by one on this thread.
            }
        }
        if (Status stopped = client_.stop_flags().check(); !stopped) {
            // A stop raised while the page was fetched ahead ends the read where the fetch of
            // the page on this thread would have ended it.
            fetched = Fetched{std::unexpected(std::move(stopped).error()), false};
        } else if (fetcher_.joinable()) {
            std::unique_lock lock(mutex_);
            // The wait ends because the fetcher queues something for each offset, be it a page or
            // the failure that ends it. As pages are queued and taken in order, the front one is
            // the page at `next_offset_`.
            changed_.wait(lock, [&] { return !ready_.empty(); });
            fetched = std::move(ready_.front());
            ready_.pop_front();
        } else {
            fetched = fetch(next_offset_);
        }
        // Taking a page made room in the queue, which the fetcher may be waiting for.
        changed_.notify_all();
    }
    if (fetched->retried) activity::read_retry();
    if (fetched->page) {
        // A page fetched again is the one fetched the first time.
        const auto index = static_cast<std::size_t>(next_offset_ / PAGE_BYTES);
        // Pages arrive in order, so on a first read the index equals the number of digests and the
        // digest is added. After `restart()` the index falls below that number: with three digests
        // held, page 0 is compared with the first.
        if (index >= digests_.size())
            digests_.push_back(fetched->page->sha256);
        else if (digests_[index] != fetched->page->sha256)
            fetched->page = std::unexpected(TransferError::protocol(std::string(PAGE_DIGEST_MISMATCH)));
    }
    if (!fetched->page) {
        Error carried = std::move(fetched->page).error();
        // The error handed to the parser keeps the message, under a general kind, and carries the
        // original as its cause.
        Error failure(ErrorKind::Other, carried.message());
        failure.set_cause(std::move(carried));
        failure_ = failure;
        stop();
        return std::unexpected(std::move(failure));
    }
    activity::catalog_page(activity::Direction::Download, fetched->page->size);
    next_offset_ += fetched->page->size;
    blocks_ = std::move(fetched->page->blocks);
    // There is at least one block here, because `next_offset_` was below `total_` and the page
    // therefore had a length above zero.
    page_ = std::move(blocks_.front());
    block_ = 1;
    return std::string_view(page_);
}

// Makes the reader start again from the first page. `digests_` is kept on purpose, so that the
// second read must match the first. `stop()` has to come first: once the fetcher is joined, the
// queue and `quit_` can be reset without the lock.
void SnapshotReader::restart() {
    stop();
    ready_.clear();
    quit_ = false;
    failure_.reset();
    next_offset_ = 0;
    page_ = std::string();
    blocks_.clear();
    block_ = 0;
    stop_on_fresh_abandon();
}

// Ends the read-ahead and waits for its thread; calling it again does no harm. `quit_` is set
// under the lock so that a fetcher about to wait cannot miss it, and the abandon flag reaches a
// request under way through the client's stop flags.
void SnapshotReader::stop() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    abandon_->store(true);
    changed_.notify_all();
    if (fetcher_.joinable()) fetcher_.join();
}

Result<vesk::listing::EntryStore> read_current_entry_store(const Client& client, std::string_view channel,
                                                     const vesk::listing::ListingView& listing,
                                                     std::uint64_t entry_bytes) {
    const json::Value* id = json::member(listing.head(), "id");
    // The reader puts the id into the URL and the expected ETag without escaping, so it must be
    // plain lowercase hex before it gets there.
    if (!id || !id->is_string() || !is_lower_hex64(id->get_ref<const std::string&>()))
        return std::unexpected(TransferError::protocol("目录缺少固定版本"));
    // An "entries" member of any kind (an array is held apart from the other members).
    const bool has_entries = listing.has_entry_array() || listing.head().contains("entries");
    if (entry_bytes == 0 || entry_bytes > SNAPSHOT_BYTES_MAX || has_entries)
        return std::unexpected(TransferError::protocol(std::string(BAD_PAGED_LISTING)));

    SnapshotReader reader(client, channel, id->get_ref<const std::string&>(), entry_bytes);
    auto entries = vesk::listing::parse_entries(reader);
    // A parse that failed early leaves no fetch behind it.
    reader.stop();
    if (!entries) return std::unexpected(TransferError::json(std::move(entries).error()));
    return std::move(*entries);
}

Status read_current_entries(const Client& client, std::string_view channel, json::Value& listing,
                            std::uint64_t entry_bytes) {
    VESK_ASSIGN(vesk::listing::EntryStore entries, read_current_entry_store(client, channel, listing, entry_bytes));
    // Set only after all pages have been read and parsed. The call above refuses a listing that
    // already has "entries", so nothing is overwritten.
    listing["entries"] = entries.to_value();
    return {};
}

// ---- upload ----

Status upload_snapshot_page(const Client& client, std::string_view channel, std::string_view attempt,
                            std::string& page, std::vector<std::string>& digests) {
    // `page` comes in as an open array, without its closing bracket, and goes back as "[" ready
    // for the next entries. After a failure it is left closed and must not be added to. `digests`
    // gives the page its number: with two digests held, this page is sent as number 2.
    const std::size_t open_length = page.size();
    page.push_back(']');
    if (open_length >= UPLOAD_PAGE_MAX)
        return std::unexpected(TransferError::protocol("单项目录元数据超过可传输页大小"));
    // The digest covers the JSON text before compression, and the server's receipt must repeat it.
    const std::string digest = drift::digest(page);
    VESK_ASSIGN(std::string compressed, gzip_bytes(page));
    const std::string url = client.endpoint("current/attempts/" + urlencode(attempt) + "/pages/" +
                                            std::to_string(digests.size()) + "?channel=" + urlencode(channel));

    auto attempt_once = [&]() -> Status {
        Request r = client.request("PUT", url);
        r.set("Content-Type", "application/json");
        r.set("Content-Encoding", "gzip");
        r.body(compressed);
        VESK_ASSIGN(Response response, finish(client.send(std::move(r))));
        VESK_ASSIGN(json::Value receipt, read_json(response));
        const json::Value* sha = nullptr;
        if (receipt.is_object()) {
            auto it = receipt.find("sha256");
            if (it != receipt.end() && it->is_string()) sha = &*it;
        }
        if (!sha || sha->get_ref<const std::string&>() != digest)
            return std::unexpected(TransferError::protocol("目录页回执校验失败"));
        return {};
    };
    Status sent = attempt_once();
    // Sending again is a repeat of the same bytes to the same page number, since `digests` grows
    // only after success.
    if (!sent && is_retryable(sent.error())) sent = attempt_once();
    if (!sent) return sent;

    activity::catalog_page(activity::Direction::Upload, compressed.size());
    digests.push_back(digest);
    page.assign("[");
    return {};
}

Result<PreparedEntries> prepare_current_entries(const Client& client, std::string_view channel,
                                                std::string_view attempt, json::Value entries) {
    if (!entries.is_array()) return std::unexpected(TransferError::protocol("目录条目不是数组"));
    return prepare_current_entries(client, channel, attempt, EntryTexts::of(entries));
}

Result<PreparedEntries> prepare_current_entries(const Client& client, std::string_view channel,
                                                std::string_view attempt, EntryTexts entries) {
    // An empty list goes inline without asking the server about pages.
    if (entries.empty()) return PreparedEntries(Inline{std::move(entries)});
    if (entries.size() <= INLINE_ENTRIES_MAX && entries.path_bytes() < INLINE_PATH_BYTES)
        return PreparedEntries(Inline{std::move(entries)});

    // 0 means not yet asked, 1 that the server takes no pages, 2 that it does.
    std::uint8_t support = client.snapshot_pages();
    if (support == 0) {
        Request probe = client.request("GET", client.endpoint("current/page-support") + "?channel=" + urlencode(channel));
        Outcome outcome = client.send(std::move(probe));
        // These two statuses are taken as a server without this endpoint, and the answer is
        // remembered. Other failures are returned and leave the state at 0, so a later call asks
        // again.
        if (!outcome && outcome.error().kind() == HttpFailure::Kind::Status &&
            (outcome.error().status() == 404 || outcome.error().status() == 405)) {
            client.set_snapshot_pages(1);
            return PreparedEntries(Inline{std::move(entries)});
        }
        VESK_ASSIGN(Response response, finish(std::move(outcome)));
        VESK_ASSIGN(json::Value reply, read_json(response));
        support = flag_is_one(reply, "snapshotPages") ? 2 : 1;
        client.set_snapshot_pages(support);
    }
    if (support != 2) return PreparedEntries(Inline{std::move(entries)});

    std::vector<std::string> digests;
    std::string page = "[";
    bool holds_entry = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view text = entries[i];
        if (holds_entry) {
            // The sum leaves out the comma. If the fill limit were 100 and the page held 60 bytes,
            // a text of 40 would send the page first, while one of 39 would join it and bring it
            // to exactly 100. An entry too large for the limit still gets a page of its own, and
            // `upload_snapshot_page` decides whether that can be sent.
            if (page.size() + text.size() >= UPLOAD_PAGE_FILL) {
                VESK_TRY(upload_snapshot_page(client, channel, attempt, page, digests));
                holds_entry = false;
            } else {
                page.push_back(',');
            }
        }
        page += text;
        holds_entry = true;
    }
    // The loop sends a page only when another entry follows, so the last one is still waiting
    // here.
    if (holds_entry) VESK_TRY(upload_snapshot_page(client, channel, attempt, page, digests));
    return PreparedEntries(Pages{std::move(digests)});
}

// ---- entry texts ----

void EntryTexts::close_entry(std::size_t path_bytes) {
    ends_.push_back(text_.size());
    path_bytes_ += path_bytes;
}

void EntryTexts::push_back(std::string_view text, std::size_t path_bytes) {
    text_ += text;
    close_entry(path_bytes);
}

void EntryTexts::push_entry(std::string_view kind, std::int64_t mtime_ns, std::string_view path, std::uint64_t size,
                            std::optional<std::string_view> weave_digest) {
    // The members in key order, as the value type writes them.
    text_ += R"({"kind":)";
    json::append_string(text_, kind);
    text_ += R"(,"mtime_ns":)";
    text_ += std::to_string(mtime_ns);
    text_ += R"(,"path":)";
    json::append_string(text_, path);
    text_ += R"(,"size":)";
    text_ += std::to_string(size);
    text_ += R"(,"weave_digest":)";
    if (weave_digest)
        json::append_string(text_, *weave_digest);
    else
        text_ += "null";
    text_.push_back('}');
    // Counts the path as given, before JSON quoting, the same measure that `of()` takes.
    close_entry(path.size());
}

void EntryTexts::reserve(std::size_t entries, std::size_t path_bytes) {
    // An entry of `push_entry` without its path: the members' names and punctuation (53 bytes),
    // the kind (at most 6 with its quotes), two numbers of at most 20 digits, the path's quotes
    // and a quoted digest (66).
    constexpr std::size_t ENTRY_ROOM = 53 + 6 + 20 + 20 + 2 + 66;
    text_.reserve(text_.size() + entries * ENTRY_ROOM + path_bytes);
    ends_.reserve(ends_.size() + entries);
}

// Anything but an array gives an empty list. An entry without a string "path" is kept and counts
// zero path bytes.
EntryTexts EntryTexts::of(const json::Value& entries) {
    EntryTexts out;
    if (!entries.is_array()) return out;
    out.ends_.reserve(entries.size());
    for (const auto& e : entries) {
        std::size_t path_bytes = 0;
        if (e.is_object()) {
            auto p = e.find("path");
            if (p != e.end() && p->is_string()) path_bytes = p->get_ref<const std::string&>().size();
        }
        out.push_back(json::dump(e), path_bytes);
    }
    return out;
}

// Each entry starts where the one before it ends. After "{}" and "[1]" the ends are 2 and 5, so
// entry 1 is the 3 bytes from offset 2. The view is valid until more text is added; `i` must be
// below `size()`.
std::string_view EntryTexts::operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
}

void EntryTexts::append_array(std::string& out) const {
    // Room for one comma per entry and the two brackets, one byte more than a non-empty array
    // needs. What `out` already holds stays in front.
    out.reserve(out.size() + text_.size() + ends_.size() + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < size(); ++i) {
        if (i) out.push_back(',');
        out += (*this)[i];
    }
    out.push_back(']');
}

}  // namespace vesk::transfer::pages
