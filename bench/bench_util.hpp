// Helpers of the cross-process benchmarks: the clock, bounded spin waits,
// shared anonymous memory, forked children that are always reaped, a short
// temporary directory, CPU pinning and the probe that picks two cores sharing
// a cache.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace serin::bench {

inline std::uint64_t now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Set by SIGINT and SIGTERM; every wait gives up once it is set, so that the
// normal unwinding reaps the children and removes the temporary directory.
inline std::atomic<bool> interrupted{false};

inline void on_interrupt(int) { interrupted.store(true, std::memory_order_relaxed); }

inline void install_interrupt_handlers() noexcept {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// A spin wait bounded by a deadline. The clock is read only every 1024
// rounds, so the wait itself stays cheap.
class Waiter {
public:
    explicit Waiter(std::uint64_t timeout_ns) noexcept : deadline_(now_ns() + timeout_ns) {}
    // False once the deadline has passed or the run was interrupted.
    bool keep_going() noexcept {
        if ((++rounds_ & 1023u) != 0) return true;
        return !interrupted.load(std::memory_order_relaxed) && now_ns() < deadline_;
    }

private:
    std::uint64_t deadline_;
    std::uint32_t rounds_ = 0;
};

// A cache line of its own for one shared word.
struct alignas(64) SharedWord {
    std::atomic<std::uint64_t> v{0};
};

// Anonymous memory shared with the children forked after it was made.
class SharedMemory {
public:
    static std::expected<SharedMemory, std::string> make(std::size_t len) {
        void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return std::unexpected(fmt::format("mmap of {} bytes failed", len));
        return SharedMemory(Mapping(p, len));
    }
    std::byte* bytes() const noexcept { return map_.bytes(); }
    std::size_t size() const noexcept { return map_.size(); }

private:
    explicit SharedMemory(Mapping m) noexcept : map_(std::move(m)) {}
    Mapping map_;
};

// A directory under /tmp with a short name (a socket path must stay under
// 108 bytes), removed with its contents.
class TempDir {
public:
    static std::expected<TempDir, std::string> make() {
        std::string t = "/tmp/serin-bench-XXXXXX";
        if (::mkdtemp(t.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
        return TempDir(t);
    }
    TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// A forked child running `body`, whose return value is its exit status. It
// never returns into the caller's code, and it is killed when the parent
// dies. The destructor kills and reaps a child that is still running.
class Child {
public:
    explicit Child(const std::function<int()>& body) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int rc = body();
            std::_Exit(rc);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    bool started() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }

    // The exit status, 128 + signal when a signal ended it, or -1 when it did
    // not end within `timeout_ns` and was killed.
    int wait(std::uint64_t timeout_ns) {
        // Not started, or reaped already: waitpid and kill must never see -1.
        if (pid_ <= 0) return -1;
        const std::uint64_t deadline = now_ns() + timeout_ns;
        int st = 0;
        while (true) {
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (r < 0 || now_ns() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                pid_ = -1;
                return -1;
            }
            ::usleep(200);
        }
        pid_ = -1;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// The CPUs this process may run on.
inline std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

// Pins the calling thread to `cpus` (the threads it starts later inherit it).
inline bool pin_thread(const std::vector<int>& cpus) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}
inline bool pin_thread(int cpu) noexcept { return pin_thread(std::vector<int>{cpu}); }

struct CpuPair {
    int writer = 0;
    int reader = 0;
    std::uint64_t round_trip_ns = 0;  // median ping-pong round trip
};

struct PairProbe {
    CpuPair best;
    std::size_t pairs = 0;
    std::uint64_t slowest_ns = 0;
    std::uint64_t median_ns = 0;
    std::uint64_t elapsed_ns = 0;
};

inline std::uint64_t median_of(std::vector<std::uint64_t> v) {
    if (v.empty()) return 0;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The value below which `q` (0..1) of the samples lie.
inline std::uint64_t quantile_of(std::vector<std::uint64_t> v, double q) {
    if (v.empty()) return 0;
    auto idx = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    auto it = v.begin() + static_cast<std::ptrdiff_t>(std::min(idx, v.size() - 1));
    std::nth_element(v.begin(), it, v.end());
    return *it;
}

namespace detail {

struct ProbeBlock {
    SharedWord ball;     // odd: the parent served; even: the child returned it
    SharedWord command;  // raised by the parent for each new placement
    SharedWord cpu;      // the child's next CPU; ~0 ends the child
    SharedWord placed;   // the command the child has carried out
};

// Median round trip of `rounds` ping-pongs of one cache line between this
// thread and the probe child, after a short warm-up.
inline std::expected<std::uint64_t, std::string> ping_pong(ProbeBlock& b, int rounds) {
    std::vector<std::uint64_t> rtt;
    rtt.reserve(static_cast<std::size_t>(rounds));
    for (int i = -32; i < rounds; ++i) {
        const std::uint64_t serve = b.ball.v.load(std::memory_order_relaxed) + 1;
        const std::uint64_t t0 = now_ns();
        b.ball.v.store(serve, std::memory_order_release);
        Waiter w(1'000'000'000);
        while (b.ball.v.load(std::memory_order_acquire) != serve + 1) {
            if (!w.keep_going()) return std::unexpected(std::string("ping-pong partner stopped answering"));
        }
        const std::uint64_t t1 = now_ns();
        if (i >= 0) rtt.push_back(t1 - t0);
    }
    return median_of(std::move(rtt));
}

inline int probe_child(ProbeBlock& b) {
    std::uint64_t seen = 0;
    while (true) {
        const std::uint64_t cmd = b.command.v.load(std::memory_order_acquire);
        if (cmd != seen) {
            seen = cmd;
            const std::uint64_t cpu = b.cpu.v.load(std::memory_order_relaxed);
            if (cpu == ~std::uint64_t{0}) return 0;
            if (!pin_thread(static_cast<int>(cpu))) return 1;
            b.placed.v.store(cmd, std::memory_order_release);
        }
        const std::uint64_t ball = b.ball.v.load(std::memory_order_acquire);
        if ((ball & 1u) != 0) b.ball.v.store(ball + 1, std::memory_order_release);
        if (interrupted.load(std::memory_order_relaxed)) return 1;
    }
}

}  // namespace detail

// Plays a short ping-pong over shared memory on every pair of `cpus`, then
// again, longer, on the fastest few, and returns the fastest pair.
inline std::expected<PairProbe, std::string> probe_cpu_pairs(const std::vector<int>& cpus) {
    if (cpus.size() < 2) return std::unexpected(std::string("fewer than two CPUs are available"));
    auto shm = SharedMemory::make(sizeof(detail::ProbeBlock));
    if (!shm) return std::unexpected(shm.error());
    auto* block = new (shm->bytes()) detail::ProbeBlock;
    Child child([block] { return detail::probe_child(*block); });
    if (!child.started()) return std::unexpected(std::string("fork failed"));

    const std::uint64_t t0 = now_ns();
    auto place = [&](int writer, int reader) -> std::expected<void, std::string> {
        if (!pin_thread(writer)) return std::unexpected(fmt::format("cannot pin to CPU {}", writer));
        block->cpu.v.store(static_cast<std::uint64_t>(reader), std::memory_order_relaxed);
        const std::uint64_t cmd = block->command.v.load(std::memory_order_relaxed) + 1;
        block->command.v.store(cmd, std::memory_order_release);
        Waiter w(2'000'000'000);
        while (block->placed.v.load(std::memory_order_acquire) != cmd) {
            if (!w.keep_going()) return std::unexpected(fmt::format("probe child did not move to CPU {}", reader));
        }
        return {};
    };

    std::vector<CpuPair> all;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        for (std::size_t j = i + 1; j < cpus.size(); ++j) {
            if (auto p = place(cpus[i], cpus[j]); !p) return std::unexpected(p.error());
            auto rtt = detail::ping_pong(*block, 100);
            if (!rtt) return std::unexpected(rtt.error());
            all.push_back(CpuPair{cpus[i], cpus[j], *rtt});
        }
    }
    std::sort(all.begin(), all.end(),
              [](const CpuPair& a, const CpuPair& b) { return a.round_trip_ns < b.round_trip_ns; });
    PairProbe out;
    out.pairs = all.size();
    out.slowest_ns = all[all.size() - 1].round_trip_ns;
    out.median_ns = all[all.size() / 2].round_trip_ns;

    // The fastest few once more, longer, so that one lucky short sample does
    // not decide.
    const std::size_t finalists = std::min<std::size_t>(all.size(), 6);
    CpuPair best = all.front();
    best.round_trip_ns = ~std::uint64_t{0};
    for (std::size_t k = 0; k < finalists; ++k) {
        if (auto p = place(all[k].writer, all[k].reader); !p) return std::unexpected(p.error());
        auto rtt = detail::ping_pong(*block, 1000);
        if (!rtt) return std::unexpected(rtt.error());
        if (*rtt < best.round_trip_ns) best = CpuPair{all[k].writer, all[k].reader, *rtt};
    }
    block->cpu.v.store(~std::uint64_t{0}, std::memory_order_relaxed);
    block->command.v.fetch_add(1, std::memory_order_release);
    child.wait(1'000'000'000);
    out.best = best;
    out.elapsed_ns = now_ns() - t0;
    return out;
}

// The round trip of a pair, measured now.
inline std::expected<std::uint64_t, std::string> recheck_pair(const CpuPair& pair, int rounds) {
    auto shm = SharedMemory::make(sizeof(detail::ProbeBlock));
    if (!shm) return std::unexpected(shm.error());
    auto* block = new (shm->bytes()) detail::ProbeBlock;
    block->cpu.v.store(static_cast<std::uint64_t>(pair.reader), std::memory_order_relaxed);
    block->command.v.store(1, std::memory_order_relaxed);
    Child child([block] { return detail::probe_child(*block); });
    if (!child.started()) return std::unexpected(std::string("fork failed"));
    if (!pin_thread(pair.writer)) return std::unexpected(fmt::format("cannot pin to CPU {}", pair.writer));
    Waiter w(2'000'000'000);
    while (block->placed.v.load(std::memory_order_acquire) != 1) {
        if (!w.keep_going()) return std::unexpected(std::string("probe child did not start"));
    }
    auto rtt = detail::ping_pong(*block, rounds);
    block->cpu.v.store(~std::uint64_t{0}, std::memory_order_relaxed);
    block->command.v.fetch_add(1, std::memory_order_release);
    child.wait(1'000'000'000);
    return rtt;
}

// The CPU pair that the runs use. On a virtual machine the virtual CPUs move
// between host cores, so a pair that shared a cache a moment ago may not any
// more. Before each run the pair's round trip is measured again; when it is
// more than twice the fastest round trip seen so far, all pairs are probed
// anew (at most every REPROBE_GAP_NS, since a machine without a fast pair at
// the moment would otherwise be probed before every run).
class Placement {
public:
    static constexpr std::uint64_t REPROBE_GAP_NS = 250'000'000;

    static std::expected<Placement, std::string> choose(std::vector<int> cpus) {
        auto probe = probe_cpu_pairs(cpus);
        if (!probe) return std::unexpected(probe.error());
        return Placement(std::move(cpus), *probe);
    }

    std::expected<void, std::string> refresh() {
        auto rtt = recheck_pair(pair_, 300);
        if (!rtt) return std::unexpected(rtt.error());
        fastest_ns_ = std::min(fastest_ns_, *rtt);
        if (*rtt <= 2 * fastest_ns_ || now_ns() - probed_at_ < REPROBE_GAP_NS) return {};
        auto probe = probe_cpu_pairs(cpus_);
        if (!probe) return std::unexpected(probe.error());
        pair_ = probe->best;
        fastest_ns_ = std::min(fastest_ns_, pair_.round_trip_ns);
        probed_at_ = now_ns();
        ++reprobes_;
        return {};
    }

    const CpuPair& pair() const noexcept { return pair_; }
    const PairProbe& first_probe() const noexcept { return first_; }
    const std::vector<int>& cpus() const noexcept { return cpus_; }
    int reprobes() const noexcept { return reprobes_; }
    std::uint64_t fastest_ns() const noexcept { return fastest_ns_; }

    // The allowed CPUs other than the pair's (all of them when none is left).
    std::vector<int> others() const {
        std::vector<int> rest;
        for (int c : cpus_) {
            if (c != pair_.writer && c != pair_.reader) rest.push_back(c);
        }
        return rest.empty() ? cpus_ : rest;
    }

private:
    Placement(std::vector<int> cpus, const PairProbe& probe)
        : cpus_(std::move(cpus)),
          first_(probe),
          pair_(probe.best),
          fastest_ns_(probe.best.round_trip_ns),
          probed_at_(now_ns()) {}

    std::vector<int> cpus_;
    PairProbe first_;
    CpuPair pair_;
    std::uint64_t fastest_ns_;
    std::uint64_t probed_at_;
    int reprobes_ = 0;
};

}  // namespace serin::bench
