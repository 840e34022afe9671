// Chunking throughput on one core, all three on the same 256 MiB of random bytes:
//   DriftGearScan    the cut search alone, in place over the buffer;
//   DriftSha256      SHA-256 alone, through the same call the chunker uses (drift::digest);
//   DriftSplitStream drift::SplitStream over the buffer, producing owned chunks with digests.
// DriftSplitStream also reports `of_limit`: its rate over 1 / (1/scan + 1/sha), each taken as the
// best rate seen so far in this process, so that with repetitions (best interleaved:
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true) a busy machine's noise
// does not pass for overhead. A summary line with the ratio of the bests is printed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "drift.h"

namespace {

constexpr std::size_t SIZE = std::size_t{256} << 20;

const std::string& buffer() {
    static const std::string data = [] {
        std::string out(SIZE, '\0');
        std::uint64_t s = 0x5EED;
        for (std::size_t i = 0; i < SIZE; i += 8) {
            s += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = s;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            z ^= z >> 31;
            std::memcpy(out.data() + i, &z, 8);
        }
        return out;
    }();
    return data;
}

// Best bytes per second seen for each benchmark.
double scan_rate = 0, sha_rate = 0, split_rate = 0;

// Prints the ratio once every benchmark has run.
struct Summary {
    ~Summary() {
        if (scan_rate <= 0 || sha_rate <= 0 || split_rate <= 0) return;
        const double gib = 1 << 30;
        const double limit = 1.0 / (1.0 / scan_rate + 1.0 / sha_rate);
        std::printf("best GiB/s: scan %.3f, sha256 %.3f, limit 1/(1/scan+1/sha) %.3f, split stream %.3f"
                    " = %.1f%% of limit\n",
                    scan_rate / gib, sha_rate / gib, limit / gib, split_rate / gib, 100.0 * split_rate / limit);
    }
} summary;

using Clock = std::chrono::steady_clock;

double rate_of(benchmark::State& state, Clock::time_point start) {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(state.iterations()) * SIZE / secs;
}

void DriftGearScan(benchmark::State& state) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer().data());
    const auto m = vesk::drift::masks(vesk::drift::AVERAGE_CHUNK);
    const auto start = Clock::now();
    for (auto _ : state) {
        std::size_t pos = 0, chunks = 0;
        while (pos < SIZE) {
            const std::size_t n = std::min(SIZE - pos, vesk::drift::MAX_CHUNK);
            pos += vesk::drift::find_cut(p + pos, n, m);
            ++chunks;
        }
        benchmark::DoNotOptimize(chunks);
    }
    scan_rate = std::max(scan_rate, rate_of(state, start));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

void DriftSha256(benchmark::State& state) {
    const std::string_view data = buffer();
    const auto start = Clock::now();
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < SIZE; pos += vesk::drift::MAX_CHUNK) {
            auto d = vesk::drift::digest(data.substr(pos, vesk::drift::MAX_CHUNK));
            benchmark::DoNotOptimize(d);
        }
    }
    sha_rate = std::max(sha_rate, rate_of(state, start));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}

void DriftSplitStream(benchmark::State& state) {
    const std::string_view data = buffer();
    const auto start = Clock::now();
    for (auto _ : state) {
        vesk::io::SliceReader reader(data);
        vesk::drift::SplitStream stream(reader);
        std::size_t total = 0;
        while (auto chunk = stream.next()) {
            total += chunk->second.size();
            benchmark::DoNotOptimize(chunk->first.digest.data());
        }
        if (!stream.finish() || total != SIZE) state.SkipWithError("stream lost bytes");
    }
    split_rate = std::max(split_rate, rate_of(state, start));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
    if (scan_rate > 0 && sha_rate > 0) {
        const double limit = 1.0 / (1.0 / scan_rate + 1.0 / sha_rate);
        state.counters["best_GiBps"] = split_rate / (1 << 30);
        state.counters["limit_GiBps"] = limit / (1 << 30);
        state.counters["of_limit"] = split_rate / limit;
    }
}

}  // namespace

BENCHMARK(DriftGearScan)->Unit(benchmark::kMillisecond);
BENCHMARK(DriftSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(DriftSplitStream)->Unit(benchmark::kMillisecond);
