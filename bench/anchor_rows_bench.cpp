// The anchor's rows of a large folder, on one core, as a round reads them:
//   AnchorAll   Anchor::all of 11,000 file rows (a 64-hex digest, a receipt, one current id shared
//               by every row), each row an anchor::Entry of its own.
//   AnchorRows  Anchor::rows of the same rows, kept compact.
// (what a read gives is let go outside the timing.)
//   RowsRead    every field of every compact row read once, as the passes after the read do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "anchor.h"
#include "drift.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILES = 11'000;

struct Store {
    fs::path dir = fs::temp_directory_path() / fmt::format("anchor-rows-bench-{}", ::getpid());
    std::optional<vesk::anchor::Anchor> anchor;

    Store() {
        fs::create_directories(dir);
        anchor.emplace(std::move(*vesk::anchor::Anchor::open(dir / "anchor.db")));
        const std::string current = vesk::drift::digest("current");
        std::vector<vesk::anchor::Entry> rows;
        for (std::size_t i = 0; i < FILES; ++i) {
            const std::string whole = vesk::drift::digest(fmt::format("body {}", i));
            rows.push_back(vesk::anchor::Entry{
                .path = fmt::format("small/d{:03}/s{:05}.txt", i / 100, i),
                .kind = "file",
                .mtime_ns = 1798389174456386044 + static_cast<std::int64_t>(i) * 1000,
                .size = 4096,
                .weave_digest = vesk::drift::digest(whole),
                .current_id = current,
                .verified_file = fmt::format("1/fe00/{:x}/6b313db6/{:x}/{}", 5000000 + i, 450000000 + i, whole)});
        }
        (void)anchor->upsert_many(rows);
    }
    ~Store() {
        anchor.reset();
        fs::remove_all(dir);
    }
};

// `read` reads the rows; `count` tells how many it read. What was read is let go outside the
// timing, as a round leaves it to its exit.
template <class Read, class Count>
void read_every_row(benchmark::State& state, Read read, Count count) {
    Store store;
    for (auto _ : state) {
        auto rows = read(*store.anchor);
        state.PauseTiming();
        const bool read_all = rows && count(*rows) == FILES;
        rows = {};
        state.ResumeTiming();
        if (!read_all) {
            state.SkipWithError("read failed");
            break;
        }
    }
}
BENCHMARK_CAPTURE(read_every_row, all, [](vesk::anchor::Anchor& a) { return a.all(); },
                  [](const std::vector<vesk::anchor::Entry>& rows) { return rows.size(); })
    ->Name("AnchorAll")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_every_row, rows, [](vesk::anchor::Anchor& a) { return a.rows(); },
                  [](const vesk::anchor::Rows& rows) { return rows.rows.size(); })
    ->Name("AnchorRows")
    ->Unit(benchmark::kMillisecond);

void rows_read(benchmark::State& state) {
    Store store;
    auto rows = store.anchor->rows();
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const vesk::anchor::Row& row : rows->rows) {
            bytes += row.path().size() + row.kind().size() + static_cast<std::size_t>(row.mtime_ns() & 1) + row.size();
            for (const auto& text : {row.weave_digest(), row.current_id(), row.directory_identity(), row.verified_file()})
                if (text) bytes += text->size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(rows_read)->Name("RowsRead")->Unit(benchmark::kMillisecond);

}  // namespace
