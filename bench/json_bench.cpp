// Parsing a current listing of 11,000 entries (the no-change round's tree: 1,000 files in one folder,
// 10,000 in 100 folders, and their folders), on one core:
//   JsonParseListing        json::parse of the entries text held in memory (the form a catalog or a
//                           listing read whole takes);
//   JsonParseListingReader  json::parse_reader of the same text pulled through 8 KiB reads, as a
//                           listing reply or its snapshot pages arrive.
// Each reports held_per_entry: the heap the parsed value holds (malloc's bytes in use, its
// bookkeeping included) per entry, against text_per_entry, the entry's share of the text.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

#include <fmt/format.h>

#include "current.h"
#include "io.h"
#include "json.h"
#include "transfer.h"

namespace {

using vesk::current::EntryKind;
using vesk::current::TreeEntry;

std::string listing_text() {
    std::vector<TreeEntry> entries;
    auto dir = [&](std::string path) { entries.push_back({std::move(path), std::nullopt, 1766779391000000000ll, 0, EntryKind::Dir}); };
    auto file = [&](std::string path, std::uint64_t i) {
        entries.push_back({std::move(path),
                           fmt::format("{:016x}{:016x}{:016x}{:016x}", i * 0x9E3779B97F4A7C15ull, i, ~i, i * 31),
                           1766779391123456789ll + static_cast<std::int64_t>(i) * 1000, 4096, EntryKind::File});
    };
    dir("big");
    for (std::size_t i = 0; i < 1000; ++i) file(fmt::format("big/b{:04}.bin", i), i);
    dir("small");
    for (std::size_t d = 0; d < 100; ++d) {
        dir(fmt::format("small/d{:03}", d));
        for (std::size_t i = d * 100; i < d * 100 + 100; ++i) file(fmt::format("small/d{:03}/s{:05}.txt", d, i), i);
    }
    vesk::json::Value list = vesk::json::Value::array();
    for (const auto& e : entries) list.push_back(e.to_value());
    return vesk::json::dump(list, true);
}

// The heap in use, as malloc counts it.
double heap_in_use() { return static_cast<double>(mallinfo2().uordblks); }

// Parses once more with `parse` and reports what the value holds per entry.
template <class Parse>
void report_held(benchmark::State& state, const std::string& text, Parse parse) {
    const double before = heap_in_use();
    auto v = parse();
    const double held = heap_in_use() - before;
    if (!v) return;
    const double entries = static_cast<double>(v->size());
    state.counters["held_per_entry"] = held / entries;
    state.counters["text_per_entry"] = static_cast<double>(text.size()) / entries;
    benchmark::DoNotOptimize(v);
}

void JsonParseListing(benchmark::State& state) {
    const std::string text = listing_text();
    for (auto _ : state) {
        auto v = vesk::json::parse(text);
        if (!v) state.SkipWithError("parse");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    report_held(state, text, [&] { return vesk::json::parse(text); });
}

void JsonParseListingReader(benchmark::State& state) {
    const std::string text = listing_text();
    for (auto _ : state) {
        vesk::io::SliceReader reader(text);
        auto v = vesk::json::parse_reader(reader, vesk::transfer::STREAM_BUFFER);
        if (!v) state.SkipWithError("parse_reader");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    report_held(state, text, [&] {
        vesk::io::SliceReader reader(text);
        return vesk::json::parse_reader(reader, vesk::transfer::STREAM_BUFFER);
    });
}

}  // namespace

BENCHMARK(JsonParseListing)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonParseListingReader)->Unit(benchmark::kMillisecond);
