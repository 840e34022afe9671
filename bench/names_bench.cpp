// Name spelling on a large listing, on one core:
//   SpellingKeyAscii    spelling keys of 100,000 pure-ASCII paths (the word-at-a-time path);
//   SpellingKeyUnicode  the same paths with one non-ASCII letter each (NFC and full lower case);
//   AliasesForListing   LocalNames::for_current for a listing of 100,000 files in 1,000 folders
//                       without collisions, the common case: one key per name in use, no disk
//                       access and nothing stored.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "anchor.h"
#include "commands/local_names.h"
#include "commands/names.h"
#include "json.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILES = 100'000;

std::vector<std::string> paths(bool unicode) {
    std::vector<std::string> out;
    out.reserve(FILES);
    for (std::size_t i = 0; i < FILES; ++i)
        out.push_back(fmt::format("Projects/Folder {:04}/{}Report-{:06}.TXT", i / 100, unicode ? "Ä " : "", i));
    return out;
}

void key_bench(benchmark::State& state, bool unicode) {
    const auto input = paths(unicode);
    std::size_t bytes = 0;
    for (const auto& p : input) bytes += p.size();
    for (auto _ : state)
        for (const auto& p : input) benchmark::DoNotOptimize(vesk::names::spelling_key(p));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void SpellingKeyAscii(benchmark::State& state) { key_bench(state, false); }
void SpellingKeyUnicode(benchmark::State& state) { key_bench(state, true); }

void AliasesForListing(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / fmt::format("vesk-names-bench-{}", ::getpid());
    fs::create_directories(dir / "root");
    auto anchor = vesk::anchor::Anchor::open(dir / "anchor.db");
    if (!anchor) {
        state.SkipWithError("anchor store");
        return;
    }
    vesk::json::Value entries = vesk::json::Value::array();
    for (const auto& p : paths(false)) entries.push_back({{"path", p}, {"kind", "file"}});
    vesk::json::Value listing{{"entries", std::move(entries)}};
    for (auto _ : state) {
        auto names = vesk::local_names::LocalNames::for_current(dir / "root", *anchor, listing);
        if (!names) state.SkipWithError("for_current");
        benchmark::DoNotOptimize(names);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FILES));
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(SpellingKeyAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(SpellingKeyUnicode)->Unit(benchmark::kMillisecond);
BENCHMARK(AliasesForListing)->Unit(benchmark::kMillisecond);
