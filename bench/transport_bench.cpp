// Cross-process transport benchmarks, each beside its baseline from the same
// run. The writer runs in this process, the reader in a forked child; the two
// are pinned to the pair of CPUs that plays the fastest ping-pong over shared
// memory at start-up.
//
//   latency   one-way latency with a busy reader. The writer stamps each
//             message with CLOCK_MONOTONIC right before sending it and sends
//             the next one only after the reader has taken its own stamp and
//             acknowledged, so no message waits behind another.
//   stream    the writer sends as fast as it can for a fixed time (retrying
//             while the ring is full), the reader drains; messages/s and GB/s
//             from the writer's first send to the reader's last receipt.
//   wake-up   the reader blocks; once its armed flag shows and a short settle
//             time has passed (so that it really sleeps in poll), the writer
//             sends a stamped message.
//
// Baselines (baseline.hpp): a bare shared-memory ring, the same ring with one
// non-blocking accept4 per message, and a bare eventfd + poll wake-up (also
// with one accept4 before each wake-up, for reference).
//
//   transport_bench                     the whole table (about 20 s)
//   transport_bench --only TEXT         only the rows whose "section what size"
//                                       contains TEXT (for profiling one row)
//   transport_bench --trials N          trials per row (5); the best is shown
//   transport_bench --syscalls N [--log] [--size BYTES]
//                                       N single publishes to a busy reader
//                                       in this one process, bracketed by two
//                                       getppid() calls, for strace to count
//                                       (scripts/bench-syscalls.sh)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "baseline.hpp"
#include "bench_util.hpp"
#include "publisher.hpp"
#include "subscriber.hpp"

namespace serin::bench {
namespace {

constexpr std::uint32_t CAPACITY = 256;
constexpr std::uint32_t SLOT_SIZE = 65536;
constexpr std::uint32_t MAX_SUBSCRIBERS = 16;
constexpr std::uint64_t UNKNOWN = ~std::uint64_t{0};
constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t SECOND = 1'000'000'000;
constexpr std::size_t BATCH = 64;

// What the writer and the reader of one run share, in anonymous shared
// memory made before the fork. The latency samples follow it.
struct Control {
    SharedWord ready;         // writer: 1 the transport is up, 2 give up
    SharedWord reader_up;     // reader: connected
    SharedWord ack;           // reader: messages consumed so far
    SharedWord warm_done;     // reader: the streaming warm-up is drained
    SharedWord total;         // writer: streamed messages, UNKNOWN until it stops
    SharedWord end_ns;        // reader: when it had received all of them
    SharedWord received;      // reader: streamed messages received
    SharedWord out_of_order;  // reader: messages that were not the next in sequence
    WakeupShared wakeup;      // the eventfd baseline's shared words
    char failure[512] = {};   // reader: why it gave up

    std::uint64_t* samples() noexcept {
        return reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::byte*>(this) + sizeof(Control));
    }
};
static_assert(sizeof(Control) % alignof(std::uint64_t) == 0);

struct Env {
    std::filesystem::path dir;  // this run's directory
    std::size_t size = 64;
    bool log = false;     // topic transport: write-ahead log on
    bool accept = false;  // bare ring: one accept4 per message
    int eventfd = -1;     // wake-up baseline: the descriptor made before the fork
    Control* ctl = nullptr;
};

enum class Sent { Ok, Full, Failed };

std::string describe(const OsError& e) { return e.to_string(); }

std::string describe(const Error& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Error::Io>) {
                return describe(v.error);
            } else if constexpr (std::is_same_v<V, Error::BusFull>) {
                return "bus full";
            } else if constexpr (std::is_same_v<V, Error::MessageTooLarge>) {
                return fmt::format("message of {} bytes exceeds {}", v.len, v.slot_size);
            } else if constexpr (std::is_same_v<V, Error::ConnectTimeout>) {
                return fmt::format("connect timeout: {}", v.what);
            } else if constexpr (std::is_same_v<V, Error::TooManySubscribers>) {
                return fmt::format("too many subscribers ({})", v.limit);
            } else if constexpr (std::is_same_v<V, Error::AlreadyPublishing>) {
                return fmt::format("already publishing {}", v.topic);
            } else if constexpr (std::is_same_v<V, Error::CursorTooOld>) {
                return fmt::format("cursor {} older than {}", v.cursor, v.oldest);
            } else {
                return v.error.to_string();
            }
        },
        e.value);
}

// ---- transports --------------------------------------------------------

struct BareTransport {
    static constexpr bool NEEDS_EVENTFD = false;

    struct Writer {
        BareRing ring;
        std::optional<AcceptProbe> accept;
        std::string failure;

        Sent send(ByteSpan p) noexcept {
            if (accept && !accept->accept_nothing()) {
                failure = "accept4 did not report an empty queue";
                return Sent::Failed;
            }
            return ring.try_write(p) ? Sent::Ok : Sent::Full;
        }
        std::expected<void, std::string> wait_reader() { return {}; }
    };
    struct Reader {
        BareRing ring;
        bool try_recv(ByteVec& buf) noexcept { return ring.try_read(buf); }
    };

    static std::expected<Writer, std::string> make_writer(const Env& env) {
        auto ring = BareRing::create(env.dir / "ring", CAPACITY, SLOT_SIZE);
        if (!ring) return std::unexpected(ring.error());
        std::optional<AcceptProbe> accept;
        if (env.accept) {
            auto a = AcceptProbe::listen_at(env.dir / "s.sock");
            if (!a) return std::unexpected(a.error());
            accept.emplace(std::move(*a));
        }
        return Writer{std::move(*ring), std::move(accept), {}};
    }
    static std::expected<Reader, std::string> make_reader(const Env& env) {
        auto ring = BareRing::open(env.dir / "ring");
        if (!ring) return std::unexpected(ring.error());
        return Reader{std::move(*ring)};
    }
};

struct TopicTransport {
    static constexpr bool NEEDS_EVENTFD = false;

    static BusConfig config(const Env& env) {
        BusConfig c;
        c.base_dir = env.dir;
        c.wal.enabled = env.log;
        c.slot_size = SLOT_SIZE;
        c.capacity = CAPACITY;
        c.max_subscribers = MAX_SUBSCRIBERS;
        c.backpressure = Backpressure::Error;
        return c;
    }

    struct Writer {
        Publisher pub;
        std::string failure;

        Sent send(ByteSpan p) {
            auto r = pub.publish(p);
            if (r) return Sent::Ok;
            if (r.error().get_if<Error::BusFull>() != nullptr) return Sent::Full;
            failure = describe(r.error());
            return Sent::Failed;
        }
        std::optional<std::uint64_t> send_batch(std::span<const ByteSpan> ps) {
            auto r = pub.publish_many(ps);
            if (r) return *r;
            failure = describe(r.error());
            return std::nullopt;
        }
        bool reader_armed() const noexcept {
            const RingBuffer& ring = pub.ring();
            for (std::size_t i = 0; i < ring.max_subscribers(); ++i) {
                if (ring.wakeup_armed(i).load(std::memory_order_acquire) == 1) return true;
            }
            return false;
        }
        std::expected<void, std::string> wait_reader() {
            auto r = pub.wait_for_subscribers(1, Duration{10, 0});
            if (!r) return std::unexpected(describe(r.error()));
            return {};
        }
    };
    struct Reader {
        Subscriber sub;
        bool try_recv(ByteVec& buf) noexcept { return sub.try_receive_into(buf); }
        std::expected<void, std::string> recv_blocking(ByteVec& buf) {
            auto r = sub.receive_into(buf);
            if (!r) return std::unexpected(describe(r.error()));
            return {};
        }
    };

    static std::expected<Writer, std::string> make_writer(const Env& env) {
        auto pub = Publisher::create("t", config(env));
        if (!pub) return std::unexpected(describe(pub.error()));
        return Writer{std::move(*pub), {}};
    }
    static std::expected<Reader, std::string> make_reader(const Env& env) {
        auto sub = Subscriber::connect_with("t", config(env), Duration{10, 0}, StartPosition::Latest{});
        if (!sub) return std::unexpected(describe(sub.error()));
        return Reader{std::move(*sub)};
    }
};

struct EventfdTransport {
    static constexpr bool NEEDS_EVENTFD = true;

    struct Writer {
        WakeupChannel ch;
        std::optional<AcceptProbe> accept;
        std::string failure;

        Sent send(ByteSpan p) noexcept {
            if (accept && !accept->accept_nothing()) {
                failure = "accept4 did not report an empty queue";
                return Sent::Failed;
            }
            std::uint64_t stamp = 0;
            std::memcpy(&stamp, p.data(), sizeof stamp);
            if (ch.wake(stamp)) return Sent::Ok;
            failure = "eventfd write failed";
            return Sent::Failed;
        }
        bool reader_armed() const noexcept { return ch.reader_armed(); }
        std::expected<void, std::string> wait_reader() { return {}; }
    };
    struct Reader {
        WakeupChannel ch;
        std::expected<void, std::string> recv_blocking(ByteVec& buf) {
            auto stamp = ch.block();
            if (!stamp) return std::unexpected(stamp.error());
            buf.resize(sizeof *stamp);
            std::memcpy(buf.data(), &*stamp, sizeof *stamp);
            return {};
        }
    };

    static std::expected<Writer, std::string> make_writer(const Env& env) {
        std::optional<AcceptProbe> accept;
        if (env.accept) {
            auto a = AcceptProbe::listen_at(env.dir / "s.sock");
            if (!a) return std::unexpected(a.error());
            accept.emplace(std::move(*a));
        }
        return Writer{WakeupChannel(env.eventfd, env.ctl->wakeup), std::move(accept), {}};
    }
    static std::expected<Reader, std::string> make_reader(const Env& env) {
        return Reader{WakeupChannel(env.eventfd, env.ctl->wakeup)};
    }
};

// ---- one run -------------------------------------------------------------

enum class Kind { Latency, Stream, Wakeup };

struct Plan {
    Kind kind = Kind::Latency;
    std::size_t size = 64;
    std::uint64_t count = 0;   // latency, wake-up: samples, warm-up included
    std::uint64_t warmup = 0;  // samples dropped, or streamed warm-up messages
    bool batch = false;        // stream with publish_many
    std::uint64_t duration_ns = 0;
    std::uint64_t byte_cap = 0;
    std::uint64_t settle_ns = 0;
};

struct Outcome {
    std::vector<std::uint64_t> samples;
    std::uint64_t messages = 0;
    std::uint64_t elapsed_ns = 0;
    std::uint64_t out_of_order = 0;
};

std::uint64_t stamp_of(const ByteVec& buf) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, buf.data(), sizeof v);
    return v;
}

template <class T>
int reader_main(const Plan& plan, const Env& env, int cpu) {
    Control& ctl = *env.ctl;
    auto fail = [&](std::string_view why) {
        const std::size_t n = std::min(why.size(), sizeof ctl.failure - 1);
        std::memcpy(ctl.failure, why.data(), n);
        ctl.failure[n] = '\0';
        return 1;
    };
    if (!pin_thread(cpu)) return fail(fmt::format("cannot pin the reader to CPU {}", cpu));
    Waiter up(10 * SECOND);
    std::uint64_t ready = 0;
    while ((ready = ctl.ready.v.load(std::memory_order_acquire)) == 0) {
        if (!up.keep_going()) return fail("the writer never came up");
    }
    if (ready != 1) return 2;
    auto reader = T::make_reader(env);
    if (!reader) return fail(reader.error());
    ctl.reader_up.v.store(1, std::memory_order_release);

    ByteVec buf;
    buf.reserve(std::max<std::size_t>(plan.size, 8));
    std::uint64_t* samples = ctl.samples();

    if (plan.kind == Kind::Latency) {
        if constexpr (requires { reader->try_recv(buf); }) {
            for (std::uint64_t i = 0; i < plan.count; ++i) {
                Waiter w(5 * SECOND);
                while (!reader->try_recv(buf)) {
                    if (!w.keep_going()) return fail(fmt::format("message {} never arrived", i));
                }
                const std::uint64_t t = now_ns();
                if (buf.size() < 8) return fail("short message");
                samples[i] = t - stamp_of(buf);
                ctl.ack.v.store(i + 1, std::memory_order_release);
            }
        }
    } else if (plan.kind == Kind::Stream) {
        if constexpr (requires { reader->try_recv(buf); }) {
            std::uint64_t expect = 0;
            std::uint64_t got = 0;
            std::uint64_t out_of_order = 0;
            auto check = [&] {
                const std::uint64_t seq = stamp_of(buf);
                if (seq != expect) {
                    ++out_of_order;
                    expect = seq;
                }
                ++expect;
            };
            Waiter warm(10 * SECOND);
            while (expect < plan.warmup) {
                if (reader->try_recv(buf)) {
                    check();
                } else if (!warm.keep_going()) {
                    return fail("the warm-up never arrived");
                }
            }
            ctl.warm_done.v.store(1, std::memory_order_release);
            Waiter w(plan.duration_ns + 20 * SECOND);
            while (true) {
                if (reader->try_recv(buf)) {
                    check();
                    ++got;
                    continue;
                }
                const std::uint64_t total = ctl.total.v.load(std::memory_order_acquire);
                if (total != UNKNOWN && got >= total) break;
                if (!w.keep_going()) return fail(fmt::format("stream stalled after {} messages", got));
            }
            ctl.end_ns.v.store(now_ns(), std::memory_order_relaxed);
            ctl.received.v.store(got, std::memory_order_relaxed);
            ctl.out_of_order.v.store(out_of_order, std::memory_order_relaxed);
        }
    } else {
        if constexpr (requires { reader->recv_blocking(buf); }) {
            for (std::uint64_t i = 0; i < plan.count; ++i) {
                if (auto r = reader->recv_blocking(buf); !r) return fail(r.error());
                const std::uint64_t t = now_ns();
                if (buf.size() < 8) return fail("short message");
                samples[i] = t - stamp_of(buf);
                ctl.ack.v.store(i + 1, std::memory_order_release);
            }
        }
    }
    return 0;
}

struct WriterResult {
    std::uint64_t start_ns = 0;
    std::uint64_t messages = 0;
};

std::expected<void, std::string> await_ack(Control& ctl, std::uint64_t n) {
    Waiter w(5 * SECOND);
    while (ctl.ack.v.load(std::memory_order_acquire) < n) {
        cpu_relax();
        if (!w.keep_going()) return std::unexpected(fmt::format("the reader stopped at message {}", n - 1));
    }
    return {};
}

template <class W>
std::expected<void, std::string> send_retrying(W& writer, ByteSpan p) {
    Sent s = writer.send(p);
    if (s == Sent::Ok) return {};
    Waiter w(10 * SECOND);
    while (s == Sent::Full) {
        if (!w.keep_going()) return std::unexpected(std::string("the ring stayed full"));
        s = writer.send(p);
    }
    if (s == Sent::Failed) return std::unexpected(writer.failure);
    return {};
}

void put_u64(std::vector<std::uint8_t>& msg, std::uint64_t v) noexcept { std::memcpy(msg.data(), &v, sizeof v); }

template <class T>
std::expected<WriterResult, std::string> writer_main(const Plan& plan, Control& ctl, typename T::Writer& writer) {
    std::vector<std::uint8_t> msg(std::max<std::size_t>(plan.size, 8), 0x5a);
    WriterResult out;
    if (plan.kind == Kind::Latency) {
        for (std::uint64_t i = 0; i < plan.count; ++i) {
            Sent s = Sent::Full;
            Waiter w(5 * SECOND);
            while (s == Sent::Full) {
                put_u64(msg, now_ns());
                s = writer.send(msg);
                if (s == Sent::Full && !w.keep_going()) return std::unexpected(std::string("the ring stayed full"));
            }
            if (s == Sent::Failed) return std::unexpected(writer.failure);
            if (auto a = await_ack(ctl, i + 1); !a) return std::unexpected(a.error());
        }
        out.messages = plan.count;
        return out;
    }
    if (plan.kind == Kind::Wakeup) {
        if constexpr (requires { writer.reader_armed(); }) {
            for (std::uint64_t i = 0; i < plan.count; ++i) {
                Waiter w(5 * SECOND);
                while (!writer.reader_armed()) {
                    cpu_relax();
                    if (!w.keep_going()) return std::unexpected(fmt::format("the reader never armed for message {}", i));
                }
                const std::uint64_t settled = now_ns() + plan.settle_ns;
                while (now_ns() < settled) cpu_relax();
                put_u64(msg, now_ns());
                if (writer.send(msg) != Sent::Ok) return std::unexpected(writer.failure);
                if (auto a = await_ack(ctl, i + 1); !a) return std::unexpected(a.error());
            }
            out.messages = plan.count;
            return out;
        }
        return std::unexpected(std::string("this transport has no wake-up"));
    }

    // Streaming: the warm-up first (it faults in the slots), then the timed part.
    const std::uint64_t cap = std::max<std::uint64_t>(BATCH, plan.byte_cap / plan.size);
    std::uint64_t seq = 0;
    std::uint64_t n = 0;
    if (!plan.batch) {
        for (; seq < plan.warmup; ++seq) {
            put_u64(msg, seq);
            if (auto r = send_retrying(writer, msg); !r) return std::unexpected(r.error());
        }
        Waiter w(10 * SECOND);
        while (ctl.warm_done.v.load(std::memory_order_acquire) == 0) {
            if (!w.keep_going()) return std::unexpected(std::string("the reader never drained the warm-up"));
        }
        out.start_ns = now_ns();
        const std::uint64_t deadline = out.start_ns + plan.duration_ns;
        while (true) {
            put_u64(msg, seq);
            if (auto r = send_retrying(writer, msg); !r) return std::unexpected(r.error());
            ++seq;
            ++n;
            if ((n % BATCH) == 0 && (n >= cap || now_ns() >= deadline)) break;
        }
    } else if constexpr (requires(std::span<const ByteSpan> s) { writer.send_batch(s); }) {
        std::vector<std::vector<std::uint8_t>> bufs(BATCH, msg);
        std::vector<ByteSpan> spans(bufs.begin(), bufs.end());
        auto send_batch = [&]() -> std::expected<void, std::string> {
            for (std::size_t k = 0; k < BATCH; ++k) put_u64(bufs[k], seq + k);
            std::size_t off = 0;
            Waiter w(10 * SECOND);
            while (off < BATCH) {
                auto wrote = writer.send_batch(std::span<const ByteSpan>(spans).subspan(off));
                if (!wrote) return std::unexpected(writer.failure);
                off += *wrote;
                if (*wrote == 0 && !w.keep_going()) return std::unexpected(std::string("the ring stayed full"));
            }
            seq += BATCH;
            return {};
        };
        while (seq < plan.warmup) {
            if (auto r = send_batch(); !r) return std::unexpected(r.error());
        }
        Waiter w(10 * SECOND);
        while (ctl.warm_done.v.load(std::memory_order_acquire) == 0) {
            if (!w.keep_going()) return std::unexpected(std::string("the reader never drained the warm-up"));
        }
        out.start_ns = now_ns();
        const std::uint64_t deadline = out.start_ns + plan.duration_ns;
        while (true) {
            if (auto r = send_batch(); !r) return std::unexpected(r.error());
            n += BATCH;
            if (n >= cap || now_ns() >= deadline) break;
        }
    } else {
        return std::unexpected(std::string("this transport has no batches"));
    }
    ctl.total.v.store(n, std::memory_order_release);
    out.messages = n;
    return out;
}

template <class T>
std::expected<Outcome, std::string> run(const Plan& plan, Env env, const Placement& place) {
    const CpuPair cpus = place.pair();
    const std::size_t samples = plan.kind == Kind::Stream ? 0 : plan.count;
    auto shm = SharedMemory::make(sizeof(Control) + samples * sizeof(std::uint64_t));
    if (!shm) return std::unexpected(shm.error());
    Control& ctl = *new (shm->bytes()) Control;
    ctl.total.v.store(UNKNOWN, std::memory_order_relaxed);
    env.ctl = &ctl;

    std::error_code ec;
    std::filesystem::create_directories(env.dir, ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", env.dir.native(), ec.message()));
    struct RemoveDir {
        std::filesystem::path p;
        ~RemoveDir() {
            std::error_code e;
            std::filesystem::remove_all(p, e);
        }
    } remove_dir{env.dir};

    UniqueFd eventfd;
    if constexpr (T::NEEDS_EVENTFD) {
        auto e = WakeupChannel::make_eventfd();
        if (!e) return std::unexpected(e.error());
        eventfd = std::move(*e);
        env.eventfd = eventfd.get();
    }

    // Forked while this process has no other thread.
    Child child([&] { return reader_main<T>(plan, env, cpus.reader); });
    if (!child.started()) return std::unexpected(std::string("fork failed"));
    auto reader_failure = [&](int status) {
        return fmt::format("reader exited with status {}: {}", status, ctl.failure);
    };

    // The writer's own threads (the log's flusher) go to the other CPUs.
    pin_thread(place.others());
    auto writer = T::make_writer(env);
    pin_thread(cpus.writer);
    if (!writer) {
        ctl.ready.v.store(2, std::memory_order_release);
        return std::unexpected(writer.error());
    }
    ctl.ready.v.store(1, std::memory_order_release);
    if (auto w = writer->wait_reader(); !w) {
        const int st = child.wait(SECOND);
        return std::unexpected(w.error() + "; " + reader_failure(st));
    }
    Waiter up(10 * SECOND);
    while (ctl.reader_up.v.load(std::memory_order_acquire) == 0) {
        if (!up.keep_going()) {
            const int st = child.wait(SECOND);
            return std::unexpected("the reader never connected; " + reader_failure(st));
        }
    }

    auto result = writer_main<T>(plan, ctl, *writer);
    const int status = child.wait(result ? 30 * SECOND : SECOND);
    if (!result) return std::unexpected(result.error() + "; " + reader_failure(status));
    if (status != 0) return std::unexpected(reader_failure(status));

    Outcome out;
    if (plan.kind == Kind::Stream) {
        out.messages = ctl.received.v.load(std::memory_order_relaxed);
        out.elapsed_ns = ctl.end_ns.v.load(std::memory_order_relaxed) - result->start_ns;
        out.out_of_order = ctl.out_of_order.v.load(std::memory_order_relaxed);
        if (out.messages != result->messages) {
            return std::unexpected(
                fmt::format("the reader received {} of {} messages", out.messages, result->messages));
        }
    } else {
        const std::uint64_t* s = ctl.samples();
        out.samples.assign(s + std::min(plan.warmup, plan.count), s + plan.count);
    }
    return out;
}

// ---- the table -------------------------------------------------------------

struct Row {
    std::string section;
    std::string what;
    std::size_t size = 0;
    std::optional<std::uint64_t> median;
    std::optional<std::uint64_t> p99;
    std::optional<double> msgs_per_s;
    std::optional<double> gb_per_s;
    std::string versus;
    std::optional<double> ratio;      // median, or messages/s
    std::optional<double> ratio_p99;  // latency rows
    std::string target;
    std::optional<bool> met;
    std::string failure;
    bool skipped = false;  // left out by --only
};

std::string size_text(std::size_t n) {
    if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
    return fmt::format("{} B", n);
}

std::string ns_text(std::uint64_t ns) {
    if (ns < 10'000) return fmt::format("{} ns", ns);
    if (ns < 10'000'000) return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
    return fmt::format("{:.1f} ms", static_cast<double>(ns) / 1e6);
}

std::string rate_text(double r) {
    if (r >= 1e6) return fmt::format("{:.2f} M/s", r / 1e6);
    return fmt::format("{:.0f} k/s", r / 1e3);
}

void print_table(const std::vector<Row>& rows) {
    fmt::print("{:<8} {:<28} {:>6} {:>9} {:>9} {:>10} {:>8}  {:<26} {:<8} {}\n", "", "", "size", "median",
               "p99", "msgs/s", "GB/s", "vs baseline", "target", "");
    std::string last;
    for (const Row& r : rows) {
        if (r.skipped) continue;
        if (r.section != last) {
            fmt::print("{}\n", std::string(128, '-'));
            last = r.section;
        }
        if (!r.failure.empty()) {
            fmt::print("{:<8} {:<28} {:>6}  FAILED: {}\n", r.section, r.what, size_text(r.size), r.failure);
            continue;
        }
        std::string vs;
        if (r.ratio) {
            vs = r.ratio_p99 ? fmt::format("{:.2f}x / {:.2f}x {}", *r.ratio, *r.ratio_p99, r.versus)
                             : fmt::format("{:.2f}x {}", *r.ratio, r.versus);
        }
        std::string verdict;
        if (r.met) verdict = *r.met ? "met" : "MISSED";
        fmt::print("{:<8} {:<28} {:>6} {:>9} {:>9} {:>10} {:>8}  {:<26} {:<8} {}\n", r.section, r.what,
                   size_text(r.size), r.median ? ns_text(*r.median) : "", r.p99 ? ns_text(*r.p99) : "",
                   r.msgs_per_s ? rate_text(*r.msgs_per_s) : "",
                   r.gb_per_s ? fmt::format("{:.2f}", *r.gb_per_s) : "", vs, r.target, verdict);
    }
    fmt::print("{}\n", std::string(128, '-'));
}

using RunFn = std::expected<Outcome, std::string> (*)(const Plan&, Env, const Placement&);

struct Job {
    std::string section;
    std::string what;
    Plan plan;
    bool log = false;
    bool accept = false;
    RunFn fn = nullptr;
};

template <class T>
Job job(std::string section, std::string what, const Plan& plan, bool log = false, bool accept = false) {
    return Job{std::move(section), std::move(what), plan, log, accept, &run<T>};
}

// Folds one trial into its row: the lowest median (with that trial's p99),
// or the highest rate. False when the trial shows a fault.
bool keep_best(Row& row, const Plan& plan, const Outcome& out) {
    if (plan.kind == Kind::Stream) {
        if (out.out_of_order != 0) {
            row.failure = fmt::format("{} messages out of sequence", out.out_of_order);
            return false;
        }
        const double secs = static_cast<double>(std::max<std::uint64_t>(out.elapsed_ns, 1)) / 1e9;
        const double rate = static_cast<double>(out.messages) / secs;
        if (!row.msgs_per_s || rate > *row.msgs_per_s) {
            row.msgs_per_s = rate;
            row.gb_per_s = static_cast<double>(out.messages * plan.size) / secs / 1e9;
        }
        return true;
    }
    const std::uint64_t med = median_of(out.samples);
    if (!row.median || med < *row.median) {
        row.median = med;
        row.p99 = quantile_of(out.samples, 0.99);
    }
    return true;
}

struct Bench {
    Bench(std::filesystem::path r, Placement p, std::string o)
        : root(std::move(r)), place(std::move(p)), only(std::move(o)) {}

    std::filesystem::path root;
    Placement place;
    std::string only;  // run only the rows whose "section what size" contains it
    int trials = 5;
    int runs = 0;
    bool failed = false;
    std::set<std::pair<int, int>> pairs_used;

    // Runs every job `trials` times, taking turns, so that a drift of the
    // machine meets baselines and measurements alike; keeps each row's best
    // trial.
    std::vector<Row> measure(const std::vector<Job>& jobs) {
        std::vector<Row> rows(jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            rows[i].section = jobs[i].section;
            rows[i].what = jobs[i].what;
            rows[i].size = jobs[i].plan.size;
            const std::string name = fmt::format("{} {} {}", rows[i].section, rows[i].what, size_text(rows[i].size));
            rows[i].skipped = !only.empty() && name.find(only) == std::string::npos;
        }
        for (int t = 0; t < trials; ++t) {
            // Each trial starts one row later, so that no row always runs
            // right after the same other one.
            for (std::size_t k = 0; k < jobs.size(); ++k) {
                const std::size_t i = (k + static_cast<std::size_t>(t)) % jobs.size();
                Row& row = rows[i];
                if (row.skipped || !row.failure.empty()) continue;
                if (interrupted.load(std::memory_order_relaxed)) {
                    row.failure = "interrupted";
                    failed = true;
                    continue;
                }
                if (auto r = place.refresh(); !r) {
                    row.failure = r.error();
                    failed = true;
                    continue;
                }
                pairs_used.emplace(place.pair().writer, place.pair().reader);
                Env e;
                e.dir = root / fmt::format("r{}", runs++);
                e.size = jobs[i].plan.size;
                e.log = jobs[i].log;
                e.accept = jobs[i].accept;
                std::fputc('.', stderr);
                auto out = jobs[i].fn(jobs[i].plan, std::move(e), place);
                if (!out) {
                    row.failure = out.error();
                    failed = true;
                } else if (!keep_best(row, jobs[i].plan, *out)) {
                    failed = true;
                }
            }
        }
        return rows;
    }
};

void compare_latency(Row& row, const Row& base, std::string name, std::optional<double> limit) {
    if (!row.failure.empty() || !base.failure.empty() || !row.median || !base.median) return;
    row.versus = std::move(name);
    row.ratio = static_cast<double>(*row.median) / static_cast<double>(std::max<std::uint64_t>(*base.median, 1));
    row.ratio_p99 = static_cast<double>(*row.p99) / static_cast<double>(std::max<std::uint64_t>(*base.p99, 1));
    if (limit) {
        row.target = fmt::format("<= {:.1f}x", *limit);
        row.met = *row.ratio <= *limit;
    }
}

void compare_rate(Row& row, const Row& base, std::string name, std::optional<double> floor) {
    if (!row.failure.empty() || !base.failure.empty() || !row.msgs_per_s || !base.msgs_per_s) return;
    row.versus = std::move(name);
    row.ratio = *row.msgs_per_s / *base.msgs_per_s;
    if (floor) {
        row.target = fmt::format(">= {:.1f}x", *floor);
        row.met = *row.ratio >= *floor;
    }
}

int run_all(std::string only, int trials) {
    const std::vector<int> cpus = allowed_cpus();
    auto tmp = TempDir::make();
    if (!tmp) {
        fmt::print(stderr, "transport_bench: {}\n", tmp.error());
        return 1;
    }
    const std::uint64_t t0 = now_ns();
    auto place = Placement::choose(cpus);
    if (!place) {
        fmt::print(stderr, "transport_bench: CPU pair probe: {}\n", place.error());
        return 1;
    }
    Bench b{tmp->path(), std::move(*place), std::move(only)};
    b.trials = trials;
    const PairProbe& probe = b.place.first_probe();
    fmt::print("serin transport benchmark: writer on CPU {}, reader on CPU {} (ping-pong round trip {} ns; "
               "{} pairs probed in {} ms: median pair {} ns, slowest {} ns)\n",
               probe.best.writer, probe.best.reader, probe.best.round_trip_ns, probe.pairs, probe.elapsed_ns / MS,
               probe.median_ns, probe.slowest_ns);
    fmt::print("ring: capacity {}, slot_size {}, {} subscriber entries, backpressure error. Best of {} trials "
               "per row, rows taking turns; ratios of latencies are median / p99\n",
               CAPACITY, SLOT_SIZE, MAX_SUBSCRIBERS, b.trials);

    const std::size_t sizes[] = {64, 1024, 64 * 1024};
    std::vector<Row> table;

    for (std::size_t size : sizes) {
        Plan p;
        p.kind = Kind::Latency;
        p.size = size;
        p.warmup = 500;
        p.count = p.warmup + (size >= 64 * 1024 ? 2000 : 5000);
        auto rows = b.measure({
            job<BareTransport>("latency", "bare ring", p),
            job<BareTransport>("latency", "bare ring + accept4", p, false, true),
            job<TopicTransport>("latency", "publish, log off", p, false),
            job<TopicTransport>("latency", "publish, log on", p, true),
        });
        compare_latency(rows[1], rows[0], "bare ring", std::nullopt);
        compare_latency(rows[2], rows[1], "bare+accept4", 1.3);
        compare_latency(rows[3], rows[1], "bare+accept4", 1.3);
        table.insert(table.end(), rows.begin(), rows.end());
    }

    for (std::size_t size : sizes) {
        Plan p;
        p.kind = Kind::Stream;
        p.size = size;
        p.warmup = 2 * CAPACITY;
        p.duration_ns = 60 * MS;
        p.byte_cap = 256ull << 20;
        Plan pb = p;
        pb.batch = true;
        auto rows = b.measure({
            job<BareTransport>("stream", "bare ring", p),
            job<BareTransport>("stream", "bare ring + accept4", p, false, true),
            job<TopicTransport>("stream", "publish, log off", p, false),
            job<TopicTransport>("stream", "publish, log on", p, true),
            job<TopicTransport>("stream", "publish_many x64, log off", pb, false),
            job<TopicTransport>("stream", "publish_many x64, log on", pb, true),
        });
        const bool targeted = size == 64;
        compare_rate(rows[1], rows[0], "bare ring", std::nullopt);
        compare_rate(rows[2], rows[1], "bare+accept4", std::nullopt);
        compare_rate(rows[3], rows[1], "bare+accept4", std::nullopt);
        compare_rate(rows[4], rows[0], "bare ring", targeted ? std::optional(0.5) : std::nullopt);
        compare_rate(rows[5], rows[0], "bare ring", targeted ? std::optional(0.3) : std::nullopt);
        table.insert(table.end(), rows.begin(), rows.end());
    }

    {
        Plan p;
        p.kind = Kind::Wakeup;
        p.size = 64;
        p.warmup = 100;
        p.count = p.warmup + 600;
        p.settle_ns = 50'000;
        auto rows = b.measure({
            job<EventfdTransport>("wake-up", "eventfd + poll", p),
            job<EventfdTransport>("wake-up", "eventfd + poll + accept4", p, false, true),
            job<TopicTransport>("wake-up", "receive_into, log off", p, false),
            job<TopicTransport>("wake-up", "receive_into, log on", p, true),
        });
        compare_latency(rows[1], rows[0], "eventfd + poll", std::nullopt);
        compare_latency(rows[2], rows[0], "eventfd + poll", 1.3);
        compare_latency(rows[3], rows[0], "eventfd + poll", 1.3);
        table.insert(table.end(), rows.begin(), rows.end());
    }
    std::fputc('\n', stderr);

    print_table(table);
    std::string used;
    for (const auto& [w, r] : b.pairs_used) used += fmt::format(" {}/{}", w, r);
    auto again = interrupted.load() ? std::expected<std::uint64_t, std::string>(std::unexpected(std::string("not measured")))
                                    : recheck_pair(b.place.pair(), 1000);
    fmt::print("{} runs in {:.1f} s; {} re-probes; writer/reader CPUs used:{}; round trip of the last pair now {}\n",
               b.runs, static_cast<double>(now_ns() - t0) / 1e9, b.place.reprobes(), used,
               again ? fmt::format("{} ns", *again) : again.error());
    return b.failed ? 1 : 0;
}

// N single publishes to a subscriber of this same process that reads after
// each one and so never arms; the two getppid() calls mark the stretch for
// strace.
int syscall_probe(std::uint64_t n, bool log, std::size_t size) {
    auto tmp = TempDir::make();
    if (!tmp) return 1;
    Env e;
    e.dir = tmp->path();
    e.log = log;
    const BusConfig cfg = TopicTransport::config(e);
    auto pub = Publisher::create("t", cfg);
    if (!pub) {
        fmt::print(stderr, "publisher: {}\n", describe(pub.error()));
        return 1;
    }
    auto sub = Subscriber::connect_with("t", cfg, Duration{10, 0}, StartPosition::Latest{});
    if (!sub) {
        fmt::print(stderr, "subscriber: {}\n", describe(sub.error()));
        return 1;
    }
    if (auto w = pub->wait_for_subscribers(1, Duration{10, 0}); !w) {
        fmt::print(stderr, "wait_for_subscribers: {}\n", describe(w.error()));
        return 1;
    }
    std::vector<std::uint8_t> msg(std::min<std::size_t>(size, SLOT_SIZE), 0x5a);
    ByteVec buf;
    buf.reserve(msg.size());
    // One round outside the counted stretch.
    if (!pub->publish(msg) || !sub->try_receive_into(buf)) return 1;
    ::getppid();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (auto r = pub->publish(msg); !r) {
            fmt::print(stderr, "publish: {}\n", describe(r.error()));
            return 1;
        }
        if (!sub->try_receive_into(buf)) return 1;
    }
    ::getppid();
    const TopicStats s = pub->stats();
    fmt::print(stderr, "published {} of {} B (log {}); connected_sockets {}, wakeups_sent_total {}\n", n,
               msg.size(), log ? "on" : "off", s.connected_sockets, s.wakeups_sent_total);
    return 0;
}

}  // namespace
}  // namespace serin::bench

int main(int argc, char** argv) {
    using namespace serin::bench;
    install_interrupt_handlers();
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--syscalls") {
        std::uint64_t n = 1000;
        bool log = false;
        std::size_t size = 64;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--log") {
                log = true;
            } else if (args[i] == "--size" && i + 1 < args.size()) {
                size = std::strtoull(std::string(args[++i]).c_str(), nullptr, 10);
            } else {
                n = std::strtoull(std::string(args[i]).c_str(), nullptr, 10);
            }
        }
        return syscall_probe(n, log, size);
    }
    std::string only;
    int trials = 5;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 < args.size() && args[i] == "--only") {
            only = args[i + 1];
        } else if (i + 1 < args.size() && args[i] == "--trials") {
            trials = std::max(1, std::atoi(std::string(args[i + 1]).c_str()));
        } else {
            std::fprintf(stderr, "usage: transport_bench [--only TEXT] [--trials N] | --syscalls N [--log] [--size BYTES]\n");
            return 2;
        }
    }
    return run_all(std::move(only), trials);
}
