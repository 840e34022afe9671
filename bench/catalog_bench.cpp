// The weave catalog of a large folder, on one core:
//   LoadSealedCatalog  load_catalog of a sealed "weaves.json" of 11,000 one-chunk weaves (about
//                      3 MB), as every round reads it: the read, the seal's digest and the split
//                      into entries.
//   VouchEveryEntry    what the download pass asks of each vouched file's entry of that catalog:
//                      `locate` and `plain_whole`.
//   SaveLoadedCatalog  save_catalog of the loaded catalog, its texts read back from the file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/catalog.h"
#include "drift.h"
#include "weave.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILES = 11'000;

// A sealed catalog of FILES weaves in a directory of its own, removed with it.
struct SealedFile {
    fs::path dir = fs::temp_directory_path() / fmt::format("catalog-bench-{}", ::getpid());
    fs::path file = dir / "weaves.json";
    std::vector<std::string> digests;
    vesk::Status made;

    SealedFile() {
        fs::create_directories(dir);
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
            digests.push_back(digest);
            catalog.insert_weave_text(std::move(digest), std::move(text));
        }
        made = vesk::commands::save_catalog(file, catalog);
    }
    ~SealedFile() { fs::remove_all(dir); }
};

void load_sealed_catalog(benchmark::State& state) {
    SealedFile sealed;
    if (!sealed.made) {
        state.SkipWithError(sealed.made.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto loaded = vesk::commands::load_catalog(sealed.file);
        if (!loaded || loaded->size() != FILES) {
            state.SkipWithError(fmt::format("load failed: {}", loaded ? fmt::format("{} entries", loaded->size()) : loaded.error().message()).c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(sealed.file)));
}
BENCHMARK(load_sealed_catalog)->Name("LoadSealedCatalog")->Unit(benchmark::kMillisecond);

// The sealed file's catalog as a round loads it, or nothing with the benchmark skipped.
std::optional<vesk::commands::Catalog> loaded_or_skip(benchmark::State& state, const SealedFile& sealed) {
    auto loaded = vesk::commands::load_catalog(sealed.file);
    if (!sealed.made || !loaded) {
        state.SkipWithError("no catalog");
        return std::nullopt;
    }
    return std::move(*loaded);
}

void vouch_every_entry(benchmark::State& state) {
    SealedFile sealed;
    auto loaded = loaded_or_skip(state, sealed);
    if (!loaded) return;
    for (auto _ : state) {
        std::size_t wholes = 0;
        for (const std::string& digest : sealed.digests) {
            auto found = loaded->locate(digest);
            if (found && loaded->plain_whole(*found)) ++wholes;
        }
        if (wholes != FILES) {
            state.SkipWithError("an entry without its whole");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FILES));
}
BENCHMARK(vouch_every_entry)->Name("VouchEveryEntry")->Unit(benchmark::kMillisecond);

void save_loaded_catalog(benchmark::State& state) {
    SealedFile sealed;
    auto loaded = loaded_or_skip(state, sealed);
    if (!loaded) return;
    const fs::path copy = sealed.dir / "copy.json";
    for (auto _ : state) {
        if (auto saved = vesk::commands::save_catalog(copy, *loaded); !saved) {
            state.SkipWithError(saved.error().message().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(sealed.file)));
}
BENCHMARK(save_loaded_catalog)->Name("SaveLoadedCatalog")->Unit(benchmark::kMillisecond);

}  // namespace
