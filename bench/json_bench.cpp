// Parsing a current listing of 11,000 entries (the no-change round's tree: 1,000 files in one folder,
// 10,000 in 100 folders, and their folders), on one core:
//   JsonParseListing        json::parse of the entries text held in memory (the form a catalog or a
//                           listing read whole takes);
//   JsonParseListingReader  json::parse_reader of the same text pulled through 8 KiB reads, as a
//                           listing reply or its snapshot pages arrive.
#include <benchmark/benchmark.h>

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

void JsonParseListing(benchmark::State& state) {
    const std::string text = listing_text();
    for (auto _ : state) {
        auto v = vesk::json::parse(text);
        if (!v) state.SkipWithError("parse");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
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
}

}  // namespace

BENCHMARK(JsonParseListing)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonParseListingReader)->Unit(benchmark::kMillisecond);
