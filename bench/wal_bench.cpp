// CRC-32C throughput, and Wal::append with the flusher running (a pass every
// 5 ms), for three message sizes. Reports messages/s (items_per_second) and
// bytes/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crc32c.hpp"
#include "wal/wal.hpp"

namespace {

// A temporary directory under $SERIN_BENCH_DIR (default /tmp), so that the
// log can be measured on another file system.
struct Dir {
    std::filesystem::path path;
    Dir() {
        const char* base = std::getenv("SERIN_BENCH_DIR");
        std::string t = std::string(base != nullptr ? base : "/tmp") + "/serin-b-XXXXXX";
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        path = t;
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_Crc32c(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(serin::crc32c(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(4096)->Arg(64 * 1024);

void BM_WalAppend(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Dir dir;
    serin::WalConfig config;  // Interval mode: 5 ms flusher, 64 MiB segments, 1 GiB total
    auto wal = serin::Wal::open(dir.path / "topic", config);
    if (!wal) {
        state.SkipWithError(wal.error().to_string().c_str());
        return;
    }
    std::vector<std::uint8_t> payload(size, 0x5a);
    std::uint64_t cursor = wal->pending_cursor();
    for (auto _ : state) {
        auto r = wal->append(cursor, cursor, payload);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
        ++cursor;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    const serin::WalStats s = wal->stats();
    state.counters["flushes"] = static_cast<double>(s.flushes_total);
    state.counters["segments"] = static_cast<double>(s.segments);
    state.counters["appends"] = static_cast<double>(s.appends_total);
}
// Wall-clock rates: an append that blocks in the kernel counts.
BENCHMARK(BM_WalAppend)->Arg(64)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
