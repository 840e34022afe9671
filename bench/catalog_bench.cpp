// The weave catalog of a large folder, on one core:
//   LoadSealedCatalog  load_catalog of a sealed "weaves.json" of 11,000 one-chunk weaves (about
//                      3 MB), as every round reads it: the read, the seal's digest and the split
//                      into entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/catalog.h"
#include "drift.h"
#include "weave.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILES = 11'000;

void load_sealed_catalog(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("catalog-bench-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "weaves.json";
    vesk::commands::Catalog catalog;
    for (std::size_t i = 0; i < FILES; ++i) {
        std::string body = fmt::format("body {}", i);
        vesk::weave::Weave w;
        w.path = fmt::format("d{:04}/file{:06}.bin", i / 100, i);
        w.size = 4096;
        w.whole = vesk::drift::digest(body);
        vesk::drift::DriftRef chunk;
        chunk.digest = vesk::drift::digest(body + "chunk");
        chunk.bytes = 4096;
        w.drifts.push_back(chunk);
        std::string text = w.value_text();
        std::string digest = vesk::drift::digest(text);
        catalog.insert_weave_text(std::move(digest), std::move(text));
    }
    if (auto saved = vesk::commands::save_catalog(file, catalog); !saved) {
        state.SkipWithError(saved.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto loaded = vesk::commands::load_catalog(file);
        if (!loaded || loaded->size() != FILES) {
            state.SkipWithError(fmt::format("load failed: {}", loaded ? fmt::format("{} entries", loaded->size()) : loaded.error().message()).c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
    fs::remove_all(dir);
}
BENCHMARK(load_sealed_catalog)->Name("LoadSealedCatalog")->Unit(benchmark::kMillisecond);

}  // namespace
