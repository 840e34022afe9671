// A paged listing's entry array read from its pages of 512 KiB (as a snapshot reader hands them
// over: each page a text of its own, kept by the reader until the parse ends), for the bench's
// many-files tree ("small/dNNN/sNNNNN.txt", 100 files of 4 KiB to a folder, and the folders), at
// 11,000 and 50,000 files:
//   ListingAsValue   json::parse_pieces into one json::Value (what a round holds today);
//   ListingAsStore   listing::parse_entries into the compact store;
//   ListingAsStoreLettingPagesGo  the same with each page let go once the scan has passed it;
//   ListingAs{Value,Store}FromPagesThatStartAgain  either from pages that can be given again (as
//                                 the client's snapshot reader gives them), each let go once passed;
//   ReadEntriesOf{Value,Store}    the reading of every entry's "path", "kind" and "weave_digest"
//                                 that the passes make, from either;
//   ListedEntriesOf{Value,Store}  the round's `ListedEntries::of` (paths held) over either.
// Each reports, per entry: held_per_entry, the heap the result holds once the parse is over and the
// pages are gone (operator new's bytes in use, counted by this program), malloc_per_entry, the same
// as malloc counts it (its bookkeeping included), peak_per_entry, the most the parse held at once
// above what was held before (the pages included), and text_per_entry, the entry's share of the
// text.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/classify.h"
#include "json.h"
#include "listing_store.h"

// ---- counting every allocation made through operator new ----

namespace {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t now = live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return p;
}
void uncounted(void* p) {
    if (!p) return;
    live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

constexpr std::size_t PAGE = 524288;

// The entry-array text of `files` files of the many-files tree, in path order.
std::string listing_text(std::size_t files) {
    std::string out = "[";
    auto add = [&](std::string_view kind, std::string_view path, std::uint64_t size, std::int64_t mtime,
                   std::optional<std::string> digest) {
        if (out.size() > 1) out += ',';
        out += fmt::format(R"({{"kind":"{}","mtime_ns":{},"path":"{}","size":{},"weave_digest":{}}})", kind, mtime, path,
                           size, digest ? "\"" + *digest + "\"" : "null");
    };
    add("dir", "small", 0, 1766779391000000000ll, std::nullopt);
    for (std::size_t d = 0; d * 100 < files; ++d) {
        add("dir", fmt::format("small/d{:03}", d), 0, 1766779391000000000ll + static_cast<std::int64_t>(d), std::nullopt);
        for (std::size_t i = d * 100; i < std::min(files, d * 100 + 100); ++i)
            add("file", fmt::format("small/d{:03}/s{:05}.txt", d, i), 4096,
                1766779391123456789ll + static_cast<std::int64_t>(i) * 1000,
                fmt::format("{:016x}{:016x}{:016x}{:016x}", i * 0x9E3779B97F4A7C15ull, i, ~i, i * 31));
    }
    return out + "]";
}

std::size_t entries_of(std::size_t files) { return files + (files + 99) / 100 + 1; }

// The pages of a text, each handed over as a text of its own that the parse keeps.
class Pages final : public vesk::json::PieceReader {
public:
    explicit Pages(const std::string& text) : text_(text) {}
    vesk::Result<std::string_view> next() override {
        page_.assign(text_, std::min(at_, text_.size()), PAGE);
        at_ += page_.size();
        return std::string_view(page_);
    }
    std::string keep(std::string_view) override { return std::move(page_); }
    // The text again from its first page.
    void rewind() { at_ = 0; }

private:
    const std::string& text_;
    std::size_t at_ = 0;
    std::string page_;
};

// The pages of a text, given again from the first where asked (as the snapshot reader gives them).
class PagesThatStartAgain final : public vesk::json::PieceReader {
public:
    explicit PagesThatStartAgain(Pages& pages) : pages_(pages) {}
    vesk::Result<std::string_view> next() override { return pages_.next(); }
    std::string keep(std::string_view piece) override { return pages_.keep(piece); }
    bool restartable() const override { return true; }
    void restart() override { pages_.rewind(); }

private:
    Pages& pages_;
};

// A reader handing over the pieces of another.
class Borrowed final : public vesk::json::PieceReader {
public:
    explicit Borrowed(vesk::json::PieceReader& pieces) : pieces_(pieces) {}
    vesk::Result<std::string_view> next() override { return pieces_.next(); }
    std::string keep(std::string_view piece) override { return pieces_.keep(piece); }

private:
    vesk::json::PieceReader& pieces_;
};

// The many-files listing with an escape in every hundredth entry's path ("s" as "\u0073"), as a
// listing of names that need escapes has them here and there.
std::string escaped_listing_text(std::size_t files) {
    std::string out = listing_text(files);
    std::size_t n = 0;
    for (std::size_t at = out.find("/s"); at != std::string::npos; at = out.find("/s", at + 1))
        if (n++ % 100 == 0) out.replace(at + 1, 1, "\\u0073");
    return out;
}

template <class Parse>
void measure(benchmark::State& state, Parse parse, std::string (*make)(std::size_t) = listing_text) {
    const auto files = static_cast<std::size_t>(state.range(0));
    const std::string text = make(files);
    const double entries = static_cast<double>(entries_of(files));
    for (auto _ : state) {
        Pages pages(text);
        auto v = parse(pages);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    // Once more, counted.
    const std::size_t before = live.load();
    const std::size_t malloc_before = mallinfo2().uordblks;
    peak.store(before);
    std::optional<decltype(parse(std::declval<Pages&>()))> held;
    {
        Pages pages(text);
        held.emplace(parse(pages));
    }
    state.counters["held_per_entry"] = static_cast<double>(live.load() - before) / entries;
    state.counters["malloc_per_entry"] = static_cast<double>(mallinfo2().uordblks - malloc_before) / entries;
    state.counters["peak_per_entry"] = static_cast<double>(peak.load() - before) / entries;
    state.counters["text_per_entry"] = static_cast<double>(text.size()) / entries;
    state.counters["entries"] = entries;
}

void ListingAsValue(benchmark::State& state) {
    measure(state, [](Pages& pages) { return vesk::json::parse_pieces(pages); });
}

void ListingAsStore(benchmark::State& state) {
    measure(state, [](Pages& pages) { return vesk::listing::parse_entries(pages); });
}

void EscapedListingAsValue(benchmark::State& state) {
    measure(state, [](Pages& pages) { return vesk::json::parse_pieces(pages); }, escaped_listing_text);
}

void EscapedListingAsStore(benchmark::State& state) {
    measure(state, [](Pages& pages) { return vesk::listing::parse_entries(pages); }, escaped_listing_text);
}

// The store with each page let go once the scan has passed it (a text the scanner does not read
// would be fetched again).
void ListingAsStoreLettingPagesGo(benchmark::State& state) {
    measure(state, [](Pages& pages) {
        return vesk::listing::parse_entries_again(
            [&pages]() -> std::unique_ptr<vesk::json::PieceReader> { return std::make_unique<Borrowed>(pages); });
    });
}

// The parse of a paged listing as the client fetches it: the pages can be fetched again, so the
// scan keeps none it has passed; into a value (before) and into the store.
void ListingAsValueFromPagesThatStartAgain(benchmark::State& state) {
    measure(state, [](Pages& pages) {
        PagesThatStartAgain again(pages);
        return vesk::json::parse_pieces(again);
    });
}

void ListingAsStoreFromPagesThatStartAgain(benchmark::State& state) {
    measure(state, [](Pages& pages) {
        PagesThatStartAgain again(pages);
        return vesk::listing::parse_entries(again);
    });
}

// What the passes read of every entry ("path", "kind", "weave_digest"), on one thread.
void ReadEntriesOfValue(benchmark::State& state) {
    const std::string text = listing_text(static_cast<std::size_t>(state.range(0)));
    Pages pages(text);
    const vesk::json::Value listing = vesk::json::Value::object({{"entries", vesk::json::parse_pieces(pages).value()}});
    const vesk::listing::ListingView entries(listing);
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto t = entries.texts(i);
            if (t.path) bytes += t.path->size();
            if (t.kind && *t.kind == "file") ++bytes;
            if (t.weave_digest) bytes += t.weave_digest->size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void ReadEntriesOfStore(benchmark::State& state) {
    const std::string text = listing_text(static_cast<std::size_t>(state.range(0)));
    Pages pages(text);
    const vesk::listing::EntryStore entries = vesk::listing::parse_entries(pages).value();
    using vesk::listing::Name;
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (auto p = entries.text(i, Name::Path)) bytes += p->size();
            if (auto k = entries.text(i, Name::Kind); k && *k == "file") ++bytes;
            if (auto d = entries.text(i, Name::WeaveDigest)) bytes += d->size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

// The round's reading of the listing's entries (`ListedEntries::of`, paths held), from either.
void ListedEntriesOfValue(benchmark::State& state) {
    const std::string text = listing_text(static_cast<std::size_t>(state.range(0)));
    Pages pages(text);
    vesk::json::Value listing = vesk::json::Value::object();
    listing["entries"] = vesk::json::parse_pieces(pages).value();
    for (auto _ : state) {
        auto listed = vesk::commands::ListedEntries::of(listing, vesk::commands::ListedEntries::Paths::Held);
        benchmark::DoNotOptimize(listed);
    }
}

void ListedEntriesOfStore(benchmark::State& state) {
    const std::string text = listing_text(static_cast<std::size_t>(state.range(0)));
    Pages pages(text);
    const auto listing =
        vesk::listing::ServerListing::from_parts(vesk::json::Value::object(), vesk::listing::parse_entries(pages).value());
    for (auto _ : state) {
        auto listed = vesk::commands::ListedEntries::of(listing, vesk::commands::ListedEntries::Paths::Held);
        benchmark::DoNotOptimize(listed);
    }
}

}  // namespace

BENCHMARK(ListedEntriesOfValue)->Arg(11000)->Arg(50000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ListedEntriesOfStore)->Arg(11000)->Arg(50000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadEntriesOfValue)->Arg(11000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadEntriesOfStore)->Arg(11000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ListingAsValue)->Arg(11000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingAsStore)->Arg(11000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingAsStoreLettingPagesGo)->Arg(11000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingAsValueFromPagesThatStartAgain)->Arg(11000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingAsStoreFromPagesThatStartAgain)->Arg(11000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(EscapedListingAsValue)->Arg(11000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(EscapedListingAsStore)->Arg(11000)->Arg(50000)->Unit(benchmark::kMillisecond);
