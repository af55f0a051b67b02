// The cost of a diagnostic event: with no writer installed, when the
// installed writer's filter turns it down (through the prefix scan, or at
// once by the level ceiling), and when it is written (to /dev/null). Also
// the formatting of one line alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/fd.hpp"
#include "logging.hpp"
#include "logging_format.hpp"

namespace {

namespace log = serin::log;

// A representative event: the log's repair warning, with three fields.
void wal_event(log::Level level, std::string_view target) {
    if (log::enabled(level, target)) {
        log::emit(level, target, "recover_truncate dropped trailing torn bytes",
                  {log::display("path", "/tmp/bus/orders/wal/00000000000000001024.seg"),
                   log::uint("bytes_dropped", 37), log::uint("truncate_offset", 65536)});
    }
}

// Installs the writer once; publisher events are turned down by its filter,
// the log's events are written.
void ensure_installed() {
    static const bool installed = [] {
        ::setenv("SERIN_LOG", "serin::wal=info,serin::subscriber=warn", 1);
        return log::init_logging(std::nullopt);
    }();
    (void)installed;
}

// Registered first, so it runs before any benchmark installs the writer.
void BM_EventWithoutWriter(benchmark::State& state) {
    if (log::detail::installed_sink.load() != nullptr) {
        state.SkipWithError("a writer is installed already");
        return;
    }
    for (auto _ : state) wal_event(log::Level::Info, log::TARGET_PUBLISHER);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventWithoutWriter);

void BM_DisabledEventPrefixScan(benchmark::State& state) {
    ensure_installed();
    for (auto _ : state) wal_event(log::Level::Info, log::TARGET_PUBLISHER);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledEventPrefixScan);

void BM_DisabledEventAboveCeiling(benchmark::State& state) {
    ensure_installed();
    for (auto _ : state) wal_event(log::Level::Debug, log::TARGET_WAL);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledEventAboveCeiling);

void BM_EnabledEventToDevNull(benchmark::State& state) {
    ensure_installed();
    serin::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    serin::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!saved || !null || ::dup2(null.get(), STDERR_FILENO) < 0) {
        state.SkipWithError("cannot redirect standard error");
        return;
    }
    for (auto _ : state) wal_event(log::Level::Info, log::TARGET_WAL);
    ::dup2(saved.get(), STDERR_FILENO);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledEventToDevNull);
BENCHMARK(BM_EnabledEventToDevNull)->Threads(4);

void BM_FormatLine(benchmark::State& state) {
    const log::Field fields[] = {
        log::display("path", "/tmp/bus/orders/wal/00000000000000001024.seg"),
        log::uint("bytes_dropped", 37), log::uint("truncate_offset", 65536)};
    const log::Event event{log::Level::Warn, log::TARGET_WAL,
                           "recover_truncate dropped trailing torn bytes", fields};
    std::string line;
    for (auto _ : state) {
        log::format_line(line, log::wall_clock_now(), event);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLine);

}  // namespace

BENCHMARK_MAIN();
