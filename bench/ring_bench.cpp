// write_slot + try_receive round trips in one process, for three message
// sizes. Reports messages/s (items_per_second) and bytes/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/topic_files.hpp"
#include "ring.hpp"

namespace {

// Measures how fast one thread can write a message into a ring and read it back, first into a
// growable buffer, then into a fixed slice. Each benchmark function creates a ring in its own
// temporary directory and alternates one write with one read. The read returns the cursor for the
// next one, so at most one message is ever unread. A failed setup or read ends the run with an
// error.
struct Dir {
    std::filesystem::path path;
    Dir() {
        std::string t = "/tmp/serin-b-XXXXXX";
        // mkdtemp replaces the X's in place, so t holds the real name only after this call.
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        path = t;
    }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_WriteThenReceive(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Declared before the ring, so the ring is destroyed first and the directory removed after it.
    Dir dir;
    auto ring = serin::RingBuffer::create_or_reuse(serin::topic_files::ring(dir.path), 256,
                                                   static_cast<std::uint32_t>(size), 1);
    if (!ring) {
        state.SkipWithError(ring.error().to_string().c_str());
        return;
    }
    ring->cursor_entry(0).store(0);
    std::vector<std::uint8_t> payload(size, 0x5a);
    serin::ByteVec out;
    // Reserved up front to keep buffer growth out of the timed loop.
    out.reserve(size);
    std::uint64_t cursor = 0;
    for (auto _ : state) {
        ring->write_slot(payload);
        auto next = ring->try_receive(0, cursor, out);
        if (!next) {
            state.SkipWithError("read failed");
            return;
        }
        cursor = next->next_cursor;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteThenReceive)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_WriteThenReceiveIntoSlice(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Dir dir;
    auto ring = serin::RingBuffer::create_or_reuse(serin::topic_files::ring(dir.path), 256,
                                                   static_cast<std::uint32_t>(size), 1);
    if (!ring) {
        state.SkipWithError(ring.error().to_string().c_str());
        return;
    }
    ring->cursor_entry(0).store(0);
    std::vector<std::uint8_t> payload(size, 0x5a);
    // Sized, not just reserved: a slice cannot grow, so it must already span the whole message.
    std::vector<std::uint8_t> out(size);
    std::uint64_t cursor = 0;
    for (auto _ : state) {
        ring->write_slot(payload);
        auto r = ring->try_receive_into_slice(0, cursor, out);
        if (!r) {
            state.SkipWithError("read failed");
            return;
        }
        cursor = r->next_cursor;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Payload bytes count once per round trip: 10 iterations at 1024 give 10240.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteThenReceiveIntoSlice)->Arg(64)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
