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
//   fan-out   a stream of publish_many batches to 1, 4 and 15 reader
//             processes that block while the ring is empty; the slowest
//             reader's rate.
//   wake-up   the reader blocks; once its armed flag shows and a short settle
//             time has passed (so that it really sleeps in poll), the writer
//             sends a stamped message.
//   durable   in this process: from before a publish with the log on until
//             the log's durable cursor has passed the message.
//   log       in this process: Wal::append with the flusher running, and the
//             rate at which durable_cursor advances under a sustained stream
//             of appends, both in bytes that reach the segment files.
//   replay    in this process, over a log of at least 256 MiB made once per
//             size: a subscriber that starts at cursor 0 (subscribe_from(0))
//             receiving every record, and the log's open with its recovery,
//             with the page cache warm and cold.
//
// Baselines (baseline.hpp): a bare shared-memory ring, the same ring with one
// non-blocking accept4 or one zero-timeout epoll_wait per message, libzmq
// PUB/SUB over ipc://, a bare eventfd + poll wake-up (also with one accept4
// before each wake-up, for reference), pwrite + fdatasync, the synced
// sequential write of the same directory (1 MiB writes, one fdatasync), and a
// sequential read of the same segment files.
//
//   transport_bench                     the whole table (about three minutes)
//   transport_bench --only TEXT         only the rows whose "section what size"
//                                       contains TEXT (for profiling one row)
//   transport_bench --trials N          trials per row (5); the median is shown
//   transport_bench --json FILE         also writes every row as JSON
//   transport_bench --syscalls N [--log] [--size BYTES]
//                                       N single publishes to a busy reader
//                                       in this one process, bracketed by two
//                                       getppid() calls, for strace to count
//                                       (scripts/bench-syscalls.sh)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/topic_files.hpp"
#include "baseline.hpp"
#include "bench_util.hpp"
#include "publisher.hpp"
#include "subscriber.hpp"
#include "wal/record.hpp"
#include "wal/wal.hpp"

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
// The samples follow it: latencies, or for a stream three words per reader
// (StreamResult).
struct Control {
    SharedWord ready;         // writer: 1 the transport is up, 2 give up
    SharedWord reader_up;     // readers: how many are connected
    SharedWord ack;           // reader: messages consumed so far
    SharedWord warm_done;     // readers: how many have drained the streaming warm-up
    SharedWord total;         // writer: streamed messages, UNKNOWN until it stops
    SharedWord failed;        // readers: 1 once one of them has written `failure`
    WakeupShared wakeup;      // the eventfd baseline's shared words
    char failure[512] = {};   // the first reader that gave up: why

    std::uint64_t* samples() noexcept {
        return reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::byte*>(this) + sizeof(Control));
    }
};
static_assert(sizeof(Control) % alignof(std::uint64_t) == 0);

// One reader's part of a stream, in the samples area.
struct StreamResult {
    std::uint64_t end_ns;        // when it had received all messages
    std::uint64_t received;      // streamed messages received
    std::uint64_t out_of_order;  // messages that were not the next in sequence
};

struct Env {
    std::filesystem::path dir;  // this run's directory
    std::size_t size = 64;
    std::size_t readers = 1;  // reader processes (streams only may have more)
    std::vector<int> spare;   // CPUs for the helper threads of either side
    bool log = false;     // topic transport: write-ahead log on
    bool sync_each = false;  // log: sync after every append instead of a flusher
    bool accept = false;  // bare ring: one accept4 per message
    bool epoll = false;   // bare ring: one zero-timeout epoll_wait per message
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
        std::optional<EpollProbe> epoll;
        std::string failure;

        Sent send(ByteSpan p) noexcept {
            if (accept && !accept->accept_nothing()) {
                failure = "accept4 did not report an empty queue";
                return Sent::Failed;
            }
            if (epoll && !epoll->ready_nothing()) {
                failure = "epoll_wait did not report an empty queue";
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
        Writer w{std::move(*ring), {}, {}, {}};
        std::string failure;
        if (env.accept) {
            if (auto a = AcceptProbe::listen_at(env.dir / "s.sock")) {
                w.accept.emplace(std::move(*a));
            } else {
                failure = a.error();
            }
        }
        if (env.epoll && failure.empty()) {
            if (auto e = EpollProbe::listen_at(env.dir / "e.sock")) {
                w.epoll.emplace(std::move(*e));
            } else {
                failure = e.error();
            }
        }
        if (!failure.empty()) return std::unexpected(std::move(failure));
        return w;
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
        if (env.sync_each) c.wal.sync_mode = WalSyncMode::EveryAppend;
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
        std::size_t readers = 1;
        std::expected<void, std::string> wait_reader() {
            auto r = pub.wait_for_subscribers(readers, Duration{10, 0});
            if (!r) return std::unexpected(describe(r.error()));
            return {};
        }
    };
    struct Reader {
        Subscriber sub;
        bool try_recv(ByteVec& buf) noexcept { return sub.try_receive_into(buf); }
        // Blocks for at most 10 ms; false when nothing came.
        bool recv_wait(ByteVec& buf) noexcept {
            if (sub.try_receive_into(buf)) return true;
            auto r = sub.receive_timeout_into(Duration{0, 10'000'000}, buf);
            return r && *r;
        }
        std::expected<void, std::string> recv_blocking(ByteVec& buf) {
            auto r = sub.receive_into(buf);
            if (!r) return std::unexpected(describe(r.error()));
            return {};
        }
    };

    static std::expected<Writer, std::string> make_writer(const Env& env) {
        auto pub = Publisher::create("t", config(env));
        if (!pub) return std::unexpected(describe(pub.error()));
        return Writer{std::move(*pub), {}, env.readers};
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
            const auto* b = reinterpret_cast<const std::uint8_t*>(&*stamp);
            buf.assign(b, b + sizeof *stamp);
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

// libzmq PUB/SUB over ipc://. The writer sends probes until the reader has
// seen one (libzmq drops what PUB sends before the subscription arrives); the
// reader skips them. Each side's I/O thread runs on the spare CPUs, not on the
// pinned pair.
struct ZmqTransport {
    static constexpr bool NEEDS_EVENTFD = false;

    struct Writer {
        ZmqEndpoint pub;
        Control* ctl;
        std::string failure;

        Sent send(ByteSpan p) noexcept {
            const int r = pub.send(p);
            if (r > 0) return Sent::Ok;
            if (r == 0) return Sent::Full;
            failure = fmt::format("zmq_send: {}", ::zmq_strerror(errno));
            return Sent::Failed;
        }
        std::expected<void, std::string> wait_reader() {
            std::vector<std::uint8_t> probe(8);
            std::memcpy(probe.data(), &ZmqEndpoint::PROBE, sizeof ZmqEndpoint::PROBE);
            const std::uint64_t deadline = now_ns() + 10 * SECOND;
            while (ctl->reader_up.v.load(std::memory_order_acquire) == 0) {
                if (pub.send(probe) < 0) return std::unexpected(fmt::format("zmq_send: {}", ::zmq_strerror(errno)));
                if (now_ns() > deadline || interrupted.load()) return std::unexpected(std::string("no subscription"));
                ::usleep(100);
            }
            return {};
        }
    };
    struct Reader {
        ZmqEndpoint sub;
        std::size_t max_size;
        bool try_recv(ByteVec& buf) noexcept {
            while (sub.try_recv(buf, max_size)) {
                std::uint64_t v = 0;
                if (buf.size() >= sizeof v) std::memcpy(&v, buf.data(), sizeof v);
                if (v != ZmqEndpoint::PROBE) return true;
            }
            return false;
        }
    };

    static std::expected<Writer, std::string> make_writer(const Env& env) {
        auto pub = ZmqEndpoint::publish_at(env.dir / "z.sock");
        if (!pub) return std::unexpected(pub.error());
        return Writer{std::move(*pub), env.ctl, {}};
    }
    static std::expected<Reader, std::string> make_reader(const Env& env) {
        // The context's I/O thread inherits the affinity of the thread that
        // makes it.
        const std::vector<int> own = allowed_cpus();
        pin_thread(env.spare);
        auto sub = ZmqEndpoint::subscribe_to(env.dir / "z.sock");
        pin_thread(own);
        if (!sub) return std::unexpected(sub.error());
        Reader r{std::move(*sub), std::max<std::size_t>(env.size, 8)};
        ByteVec buf;
        Waiter w(10 * SECOND);
        while (true) {
            if (r.sub.try_recv(buf, r.max_size)) break;  // the first probe
            if (!w.keep_going()) return std::unexpected(std::string("no probe arrived"));
        }
        return r;
    }
};

// ---- one run -------------------------------------------------------------

enum class Kind { Latency, Stream, Wakeup, Durable, Disk };

struct LogFixture;

struct Plan {
    Kind kind = Kind::Latency;
    std::size_t size = 64;
    std::uint64_t count = 0;   // latency, wake-up: samples, warm-up included
    std::uint64_t warmup = 0;  // samples dropped, or streamed warm-up messages
    bool batch = false;        // stream with publish_many
    std::uint64_t duration_ns = 0;
    std::uint64_t byte_cap = 0;
    std::uint64_t settle_ns = 0;
    std::size_t readers = 1;   // stream: reader processes
    bool blocking = false;     // stream: the readers block while the ring is empty
    std::uint64_t volume = 0;  // disk: bytes to write
    const LogFixture* fixture = nullptr;  // disk: the log to read
    bool cold = false;         // disk: the log's pages dropped from the cache first
};

struct Outcome {
    std::vector<std::uint64_t> samples;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;  // disk: bytes written or read
    std::uint64_t elapsed_ns = 0;
    std::uint64_t out_of_order = 0;
};

std::uint64_t stamp_of(const ByteVec& buf) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, buf.data(), sizeof v);
    return v;
}

template <class T>
int reader_main(const Plan& plan, const Env& env, int cpu, std::size_t index) {
    Control& ctl = *env.ctl;
    auto fail = [&](std::string_view why) {
        std::uint64_t no = 0;
        if (ctl.failed.v.compare_exchange_strong(no, 1)) {
            const std::string text = fmt::format("reader {}: {}", index, why);
            const std::size_t n = std::min(text.size(), sizeof ctl.failure - 1);
            std::memcpy(ctl.failure, text.data(), n);
            ctl.failure[n] = '\0';
        }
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
    ctl.reader_up.v.fetch_add(1, std::memory_order_acq_rel);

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
            // A blocking reader waits up to 10 ms after the last message
            // before it sees the total; its end is when it found the ring
            // empty last.
            std::uint64_t empty_ns = 0;
            auto next = [&] {
                if (reader->try_recv(buf)) return true;
                if constexpr (requires { reader->recv_wait(buf); }) {
                    if (plan.blocking) {
                        empty_ns = now_ns();
                        return reader->recv_wait(buf);
                    }
                }
                return false;
            };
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
                if (next()) {
                    check();
                } else if (!warm.keep_going()) {
                    return fail("the warm-up never arrived");
                }
            }
            ctl.warm_done.v.fetch_add(1, std::memory_order_acq_rel);
            Waiter w(plan.duration_ns + 20 * SECOND);
            while (true) {
                if (next()) {
                    check();
                    ++got;
                    continue;
                }
                const std::uint64_t total = ctl.total.v.load(std::memory_order_acquire);
                if (total != UNKNOWN && got >= total) break;
                if (!w.keep_going()) return fail(fmt::format("stream stalled after {} messages", got));
            }
            auto* res = reinterpret_cast<StreamResult*>(samples) + index;
            res->end_ns = plan.blocking ? empty_ns : now_ns();
            res->received = got;
            res->out_of_order = out_of_order;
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
std::expected<WriterResult, std::string> writer_main(const Plan& plan, Control& ctl, typename T::Writer& writer,
                                                     std::size_t readers) {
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
        while (ctl.warm_done.v.load(std::memory_order_acquire) < readers) {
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
        while (ctl.warm_done.v.load(std::memory_order_acquire) < readers) {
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

// The CPU of reader `k`: the pair's reader first, then the CPUs other than
// the pair's in turn.
int reader_cpu(const Placement& place, std::size_t k) {
    if (k == 0) return place.pair().reader;
    const std::vector<int> rest = place.others();
    return rest[(k - 1) % rest.size()];
}

template <class T>
std::expected<Outcome, std::string> run(const Plan& plan, Env env, const Placement& place) {
    const CpuPair cpus = place.pair();
    const std::size_t readers = plan.kind == Kind::Stream ? std::max<std::size_t>(plan.readers, 1) : 1;
    const std::size_t words = plan.kind == Kind::Stream ? readers * sizeof(StreamResult) / sizeof(std::uint64_t)
                                                        : plan.count;
    auto shm = SharedMemory::make(sizeof(Control) + words * sizeof(std::uint64_t));
    if (!shm) return std::unexpected(shm.error());
    Control& ctl = *new (shm->bytes()) Control;
    ctl.total.v.store(UNKNOWN, std::memory_order_relaxed);
    env.ctl = &ctl;
    env.readers = readers;
    env.spare = place.others();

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
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t k = 0; k < readers; ++k) {
        const int cpu = reader_cpu(place, k);
        children.push_back(std::make_unique<Child>([&, cpu, k] { return reader_main<T>(plan, env, cpu, k); }));
        if (!children.back()->started()) return std::unexpected(std::string("fork failed"));
    }
    auto reader_failure = [&](int status) {
        return fmt::format("reader exited with status {}: {}", status, ctl.failure);
    };
    // The exit status of the first reader that failed, or 0.
    auto wait_all = [&](std::uint64_t timeout_ns) {
        int worst = 0;
        for (auto& c : children) {
            const int st = c->wait(timeout_ns);
            if (worst == 0) worst = st;
        }
        return worst;
    };

    // The writer's own threads (the log's flusher, libzmq's I/O thread) go
    // to the other CPUs.
    pin_thread(place.others());
    auto writer = T::make_writer(env);
    pin_thread(cpus.writer);
    if (!writer) {
        ctl.ready.v.store(2, std::memory_order_release);
        return std::unexpected(writer.error());
    }
    ctl.ready.v.store(1, std::memory_order_release);
    if (auto w = writer->wait_reader(); !w) {
        const int st = wait_all(SECOND);
        return std::unexpected(w.error() + "; " + reader_failure(st));
    }
    Waiter up(10 * SECOND);
    while (ctl.reader_up.v.load(std::memory_order_acquire) < readers) {
        if (!up.keep_going()) {
            const int st = wait_all(SECOND);
            return std::unexpected("the readers never connected; " + reader_failure(st));
        }
    }

    auto result = writer_main<T>(plan, ctl, *writer, readers);
    const int status = wait_all(result ? 30 * SECOND : SECOND);
    if (!result) return std::unexpected(result.error() + "; " + reader_failure(status));
    if (status != 0) return std::unexpected(reader_failure(status));

    Outcome out;
    if (plan.kind == Kind::Stream) {
        // Every reader receives every message; the slowest one sets the rate.
        const auto* res = reinterpret_cast<const StreamResult*>(ctl.samples());
        for (std::size_t k = 0; k < readers; ++k) {
            if (res[k].received != result->messages) {
                return std::unexpected(fmt::format("reader {} received {} of {} messages", k, res[k].received,
                                                   result->messages));
            }
            out.out_of_order += res[k].out_of_order;
            out.elapsed_ns = std::max(out.elapsed_ns, res[k].end_ns - result->start_ns);
        }
        out.messages = result->messages;
    } else {
        const std::uint64_t* s = ctl.samples();
        out.samples.assign(s + std::min(plan.warmup, plan.count), s + plan.count);
    }
    return out;
}

// ---- the log's durability --------------------------------------------------

// Makes the run's directory and removes it again.
struct RunDir {
    std::filesystem::path p;
    explicit RunDir(std::filesystem::path d) : p(std::move(d)) {}
    static std::expected<RunDir, std::string> make(const std::filesystem::path& p) {
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        if (ec) return std::unexpected(fmt::format("mkdir {}: {}", p.native(), ec.message()));
        return RunDir(p);
    }
    RunDir(const RunDir&) = delete;
    RunDir(RunDir&& o) noexcept : p(std::exchange(o.p, {})) {}
    ~RunDir() {
        if (p.empty()) return;
        std::error_code e;
        std::filesystem::remove_all(p, e);
    }
};

// In this process: publishes one message with the log on, then waits until
// the log's durable cursor has passed it; one sample per message, from before
// the publish to the first look at the cursor that shows it.
std::expected<Outcome, std::string> run_durable(const Plan& plan, Env env, const Placement& place) {
    auto dir = RunDir::make(env.dir);
    if (!dir) return std::unexpected(dir.error());
    pin_thread(place.others());  // the flusher
    auto pub = Publisher::create("t", TopicTransport::config(env));
    pin_thread(place.pair().writer);
    if (!pub) return std::unexpected(describe(pub.error()));
    std::vector<std::uint8_t> msg(plan.size, 0x5a);
    Outcome out;
    // A message becomes durable with the flusher's next pass; a publish made
    // right after one became durable would always meet the flusher at the
    // same point of its interval. A pseudo-random pause of up to one
    // interval before each publish spreads the publishes over it.
    const auto interval = static_cast<std::uint64_t>(TopicTransport::config(env).wal.flush_interval.count());
    std::uint64_t rng = 0x9e3779b97f4a7c15u;
    for (std::uint64_t i = 0; i < plan.count; ++i) {
        if (!env.sync_each) {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            const std::uint64_t until = now_ns() + rng % interval;
            while (now_ns() < until) cpu_relax();
        }
        const std::uint64_t t0 = now_ns();
        if (auto r = pub->publish(msg); !r) return std::unexpected(describe(r.error()));
        Waiter w(5 * SECOND);
        while (true) {
            const TopicStats st = pub->stats();
            if (!st.wal) return std::unexpected(std::string("the topic has no log"));
            if (st.wal->durable_cursor > i) break;
            if (!w.keep_going()) return std::unexpected(fmt::format("message {} never became durable", i));
            const std::uint64_t next = now_ns() + 2'000;
            while (now_ns() < next) cpu_relax();
        }
        if (i >= plan.warmup) out.samples.push_back(now_ns() - t0);
    }
    return out;
}

// The floor of making one message durable: pwrite of the payload at the end
// of a file, then fdatasync.
std::expected<Outcome, std::string> run_fsync(const Plan& plan, Env env, const Placement& place) {
    auto dir = RunDir::make(env.dir);
    if (!dir) return std::unexpected(dir.error());
    pin_thread(place.pair().writer);
    const std::filesystem::path path = env.dir / "f";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
    std::vector<std::uint8_t> msg(plan.size, 0x5a);
    Outcome out;
    off_t off = 0;
    for (std::uint64_t i = 0; i < plan.count; ++i) {
        const std::uint64_t t0 = now_ns();
        if (::pwrite(fd.get(), msg.data(), msg.size(), off) != static_cast<ssize_t>(msg.size()) ||
            ::fdatasync(fd.get()) != 0) {
            return std::unexpected(fmt::format("pwrite/fdatasync: {}", std::strerror(errno)));
        }
        off += static_cast<off_t>(msg.size());
        if (i >= plan.warmup) out.samples.push_back(now_ns() - t0);
    }
    return out;
}

// ---- the log at the disk's pace ---------------------------------------------

// The floor of the log's writes: plan.volume bytes in 1 MiB writes to a new
// file in the run's directory, then one fdatasync. Counted as records of the
// row's size (with their framing), so that both figures read alike.
std::expected<Outcome, std::string> run_synced_write(const Plan& plan, Env env, const Placement& place) {
    auto dir = RunDir::make(env.dir);
    if (!dir) return std::unexpected(dir.error());
    pin_thread(place.pair().writer);
    const std::uint64_t t0 = now_ns();
    if (auto r = synced_sequential_write(env.dir / "f", plan.volume); !r) return std::unexpected(r.error());
    Outcome out;
    out.elapsed_ns = now_ns() - t0;
    out.bytes = plan.volume;
    out.messages = plan.volume / (plan.size + RECORD_OVERHEAD);
    return out;
}

// Records of plan.size bytes, plan.volume bytes of them with their framing,
// appended as fast as Wal::append takes them, with the flusher running (a
// pass every 5 ms). With `until_durable` the time runs until durable_cursor
// has passed the last of them: the rate at which the log makes a sustained
// stream durable.
std::expected<Outcome, std::string> wal_stream(const Plan& plan, const Env& env, const Placement& place,
                                               bool until_durable) {
    auto dir = RunDir::make(env.dir);
    if (!dir) return std::unexpected(dir.error());
    pin_thread(place.others());  // the flusher
    auto wal = Wal::open(env.dir / "t", WalConfig{});
    pin_thread(place.pair().writer);
    if (!wal) return std::unexpected(wal.error().to_string());
    const std::vector<std::uint8_t> payload(plan.size, 0x5a);
    const std::uint64_t n = plan.volume / (plan.size + RECORD_OVERHEAD);
    const std::uint64_t t0 = now_ns();
    for (std::uint64_t c = 0; c < n; ++c) {
        if (auto r = wal->append(c, t0, payload); !r) return std::unexpected(r.error().to_string());
    }
    if (until_durable) {
        const std::uint64_t deadline = now_ns() + 60 * SECOND;
        while (wal->stats().durable_cursor < n) {
            if (now_ns() > deadline || interrupted.load()) return std::unexpected(std::string("never durable"));
            ::usleep(50);
        }
    }
    Outcome out;
    out.elapsed_ns = now_ns() - t0;
    out.messages = n;
    out.bytes = n * (plan.size + RECORD_OVERHEAD);
    return out;
}

std::expected<Outcome, std::string> run_wal_append(const Plan& plan, Env env, const Placement& place) {
    return wal_stream(plan, env, place, false);
}

std::expected<Outcome, std::string> run_wal_durable(const Plan& plan, Env env, const Placement& place) {
    return wal_stream(plan, env, place, true);
}

// A topic whose log holds at least 256 MiB of records of one size, made once
// and read by every replay and open trial of that size.
struct LogFixture {
    std::filesystem::path bus_dir;    // the topic is "t" in here
    std::filesystem::path topic_dir;
    std::uint64_t records = 0;        // cursors 0 .. records-1
    std::uint64_t bytes = 0;          // of the segment files that hold them
    std::vector<std::filesystem::path> segments;

    static std::expected<LogFixture, std::string> make(const std::filesystem::path& bus_dir, std::size_t size,
                                                       std::uint64_t min_bytes) {
        LogFixture f;
        f.bus_dir = bus_dir;
        f.topic_dir = bus_dir / "t";
        {
            WalConfig cfg;
            cfg.sync_mode = WalSyncMode::OnClose;
            auto wal = Wal::open(f.topic_dir, cfg);
            if (!wal) return std::unexpected(wal.error().to_string());
            const std::vector<std::uint8_t> payload(size, 0x5a);
            for (std::uint64_t written = 0; written < min_bytes; written += size + RECORD_OVERHEAD) {
                if (auto r = wal->append(f.records, 1, payload); !r) return std::unexpected(r.error().to_string());
                ++f.records;
            }
        }
        for (const auto& e : std::filesystem::directory_iterator(topic_files::wal(f.topic_dir))) {
            if (parse_segment_name(e.path().filename().native())) f.segments.push_back(e.path());
        }
        std::sort(f.segments.begin(), f.segments.end());
        for (const auto& s : f.segments) f.bytes += std::filesystem::file_size(s);
        return f;
    }

    // Back to the log as made: the continuation segment that an open leaves
    // behind goes, so that every open repairs, scans and syncs the same.
    void reset() const {
        std::error_code ec;
        std::filesystem::remove(topic_files::wal(topic_dir) / segment_file_name(records), ec);
    }

    // Cold: the segments' pages dropped from the page cache; warm: all of
    // them read once.
    std::expected<void, std::string> prepare(bool cold) const {
        if (cold) return drop_cached(segments);
        auto r = sequential_read(segments);
        if (!r) return std::unexpected(r.error());
        return {};
    }

    Outcome outcome(std::uint64_t elapsed_ns) const {
        Outcome out;
        out.elapsed_ns = elapsed_ns;
        out.messages = records;
        out.bytes = bytes;
        return out;
    }
};

// The floor of a replay and of a recovery: the segment files read front to
// back in 1 MiB reads.
std::expected<Outcome, std::string> run_sequential_read(const Plan& plan, Env, const Placement& place) {
    const LogFixture& f = *plan.fixture;
    pin_thread(place.pair().writer);
    if (auto r = f.prepare(plan.cold); !r) return std::unexpected(r.error());
    const std::uint64_t t0 = now_ns();
    auto r = sequential_read(f.segments);
    if (!r) return std::unexpected(r.error());
    if (*r != f.bytes) return std::unexpected(fmt::format("read {} of {} bytes", *r, f.bytes));
    return f.outcome(now_ns() - t0);
}

// A subscriber that starts at cursor 0 of the log, with its publisher
// running, until it has received every record of the log.
std::expected<Outcome, std::string> run_replay(const Plan& plan, Env env, const Placement& place) {
    const LogFixture& f = *plan.fixture;
    f.reset();
    env.dir = f.bus_dir;
    env.log = true;
    const BusConfig cfg = TopicTransport::config(env);
    pin_thread(place.others());  // the flusher
    auto pub = Publisher::create("t", cfg);
    pin_thread(place.pair().writer);
    if (!pub) return std::unexpected(describe(pub.error()));
    if (pub->ring().tail().load() != f.records) return std::unexpected(std::string("the log did not open at its end"));
    if (auto r = f.prepare(plan.cold); !r) return std::unexpected(r.error());
    ByteVec buf;
    buf.reserve(plan.size);
    const std::uint64_t t0 = now_ns();
    auto sub = Subscriber::connect_with("t", cfg, Duration{10, 0}, StartPosition::FromCursor{0});
    if (!sub) return std::unexpected(describe(sub.error()));
    for (std::uint64_t k = 0; k < f.records; ++k) {
        if (auto r = sub->receive_into(buf); !r) return std::unexpected(describe(r.error()));
        if (buf.size() != plan.size) return std::unexpected(fmt::format("record {} has {} bytes", k, buf.size()));
    }
    return f.outcome(now_ns() - t0);
}

// The log's open: every segment repaired (read whole), the newest scanned
// again, every segment synced, the continuation segment made.
std::expected<Outcome, std::string> run_open(const Plan& plan, Env, const Placement& place) {
    const LogFixture& f = *plan.fixture;
    f.reset();
    pin_thread(place.pair().writer);
    if (auto r = f.prepare(plan.cold); !r) return std::unexpected(r.error());
    const std::uint64_t t0 = now_ns();
    auto wal = Wal::open(f.topic_dir, WalConfig{});
    const std::uint64_t elapsed = now_ns() - t0;
    if (!wal) return std::unexpected(wal.error().to_string());
    if (wal->pending_cursor() != f.records) return std::unexpected(std::string("the log did not open at its end"));
    return f.outcome(elapsed);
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
    std::string note;
    // Each trial's median and p99, or its rate.
    std::vector<std::uint64_t> trial_medians;
    std::vector<std::uint64_t> trial_p99s;
    std::vector<double> trial_rates;
    std::vector<double> trial_byte_rates;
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
    bool sync_each = false;
    bool epoll = false;
};

enum class Probe { None, Accept, Epoll };

template <class T>
Job job(std::string section, std::string what, const Plan& plan, bool log = false, Probe probe = Probe::None) {
    Job j{std::move(section), std::move(what), plan, log, probe == Probe::Accept, &run<T>};
    j.epoll = probe == Probe::Epoll;
    return j;
}

// Adds one trial to its row. False when the trial shows a fault.
bool add_trial(Row& row, const Plan& plan, const Outcome& out) {
    if (plan.kind == Kind::Stream || plan.kind == Kind::Disk) {
        if (out.out_of_order != 0) {
            row.failure = fmt::format("{} messages out of sequence", out.out_of_order);
            return false;
        }
        const double secs = static_cast<double>(std::max<std::uint64_t>(out.elapsed_ns, 1)) / 1e9;
        row.trial_rates.push_back(static_cast<double>(out.messages) / secs);
        if (out.bytes != 0) row.trial_byte_rates.push_back(static_cast<double>(out.bytes) / secs);
        return true;
    }
    row.trial_medians.push_back(median_of(out.samples));
    row.trial_p99s.push_back(quantile_of(out.samples, 0.99));
    return true;
}

// The row's figures: the median over its trials of each trial's median, p99
// or rate.
void finish(Row& row, std::size_t size) {
    if (!row.trial_rates.empty()) {
        std::vector<double> r = row.trial_rates;
        std::sort(r.begin(), r.end());
        const double mid = r[r.size() / 2];
        row.msgs_per_s = mid;
        row.gb_per_s = mid * static_cast<double>(size) / 1e9;
    }
    if (!row.trial_byte_rates.empty()) {
        // Bytes that reached the files or came from them, framing included.
        std::vector<double> r = row.trial_byte_rates;
        std::sort(r.begin(), r.end());
        row.gb_per_s = r[r.size() / 2] / 1e9;
    }
    if (!row.trial_medians.empty()) {
        row.median = median_of(row.trial_medians);
        row.p99 = median_of(row.trial_p99s);
    }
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
    // machine meets baselines and measurements alike; each row shows the
    // median of its trials.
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
                e.epoll = jobs[i].epoll;
                e.sync_each = jobs[i].sync_each;
                std::fputc('.', stderr);
                auto out = jobs[i].fn(jobs[i].plan, std::move(e), place);
                if (!out) {
                    row.failure = out.error();
                    failed = true;
                } else if (!add_trial(row, jobs[i].plan, *out)) {
                    failed = true;
                }
            }
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) finish(rows[i], jobs[i].plan.size);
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

// Messages/s, or with `bytes` the rates of bytes (through the disk, both
// sides with their framing).
void compare_rate(Row& row, const Row& base, std::string name, std::optional<double> floor, bool bytes = false) {
    const auto rate = [bytes](const Row& r) { return bytes ? r.gb_per_s : r.msgs_per_s; };
    if (!row.failure.empty() || !base.failure.empty() || !rate(row) || !rate(base)) return;
    row.versus = std::move(name);
    row.ratio = *rate(row) / *rate(base);
    if (floor) {
        row.target = fmt::format(">= {:.1f}x", *floor);
        row.met = *row.ratio >= *floor;
    }
}

std::string json_string(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

template <class T>
std::string json_opt(const std::optional<T>& v) {
    if (!v) return "null";
    if constexpr (std::is_same_v<T, bool>) return *v ? "true" : "false";
    else return fmt::format("{}", *v);
}

// Every measured row, with its figures and its trials, for the combining
// step. Ratios and targets are left to it.
bool write_json(const std::filesystem::path& path, const std::vector<Row>& rows, const Bench& b) {
    std::string out = "{\n";
    const CpuPair& pair = b.place.pair();
    out += fmt::format("  \"writer_cpu\": {},\n  \"reader_cpu\": {},\n  \"round_trip_ns\": {},\n  \"trials\": {},\n",
                       pair.writer, pair.reader, b.place.fastest_ns(), b.trials);
    out += fmt::format("  \"cpus\": [{}],\n", fmt::join(b.place.cpus(), ", "));
    out += "  \"rows\": [\n";
    bool first = true;
    for (const Row& r : rows) {
        if (r.skipped) continue;
        if (!first) out += ",\n";
        first = false;
        out += fmt::format(
            "    {{\"section\": {}, \"what\": {}, \"size\": {}, \"median_ns\": {}, \"p99_ns\": {}, "
            "\"msgs_per_s\": {}, \"gb_per_s\": {}, \"failure\": {}, \"note\": {}, "
            "\"trial_medians_ns\": [{}], \"trial_rates\": [{}]}}",
            json_string(r.section), json_string(r.what), r.size, json_opt(r.median), json_opt(r.p99),
            json_opt(r.msgs_per_s), json_opt(r.gb_per_s), r.failure.empty() ? "null" : json_string(r.failure),
            json_string(r.note), fmt::join(r.trial_medians, ", "), fmt::join(r.trial_rates, ", "));
    }
    out += "\n  ]\n}\n";
    std::FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

int run_all(std::string only, int trials, const std::string& json_path) {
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
    fmt::print("ring: capacity {}, slot_size {}, {} subscriber entries, backpressure error. Median of {} trials "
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
            job<BareTransport>("latency", "bare ring + accept4", p, false, Probe::Accept),
            job<TopicTransport>("latency", "publish, log off", p, false),
            job<TopicTransport>("latency", "publish, log on", p, true),
            job<ZmqTransport>("latency", "libzmq ipc PUB/SUB", p),
            job<BareTransport>("latency", "bare ring + epoll_wait", p, false, Probe::Epoll),
        });
        compare_latency(rows[1], rows[0], "bare ring", std::nullopt);
        compare_latency(rows[2], rows[1], "bare+accept4", 1.3);
        compare_latency(rows[3], rows[1], "bare+accept4", 1.3);
        compare_latency(rows[4], rows[2], "publish, log off", std::nullopt);
        compare_latency(rows[5], rows[0], "bare ring", std::nullopt);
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
        // Long enough that the log's pace is the disk's, not the page cache's.
        Plan pb_log = pb;
        pb_log.duration_ns = 400 * MS;
        Plan floor;
        floor.kind = Kind::Disk;
        floor.size = size;
        floor.volume = 128ull << 20;
        auto rows = b.measure({
            job<BareTransport>("stream", "bare ring", p),
            job<BareTransport>("stream", "bare ring + accept4", p, false, Probe::Accept),
            job<TopicTransport>("stream", "publish, log off", p, false),
            job<TopicTransport>("stream", "publish, log on", p, true),
            job<TopicTransport>("stream", "publish_many x64, log off", pb, false),
            job<TopicTransport>("stream", "publish_many x64, log on", pb_log, true),
            job<ZmqTransport>("stream", "libzmq ipc PUB/SUB", p),
            job<BareTransport>("stream", "bare ring + epoll_wait", p, false, Probe::Epoll),
            Job{"stream", "synced sequential write", floor, false, false, &run_synced_write},
        });
        const bool targeted = size == 64;
        compare_rate(rows[1], rows[0], "bare ring", std::nullopt);
        compare_rate(rows[2], rows[1], "bare+accept4", std::nullopt);
        compare_rate(rows[3], rows[1], "bare+accept4", std::nullopt);
        compare_rate(rows[4], rows[0], "bare ring", targeted ? std::optional(0.5) : std::nullopt);
        compare_rate(rows[5], rows[0], "bare ring", targeted ? std::optional(0.3) : std::nullopt);
        compare_rate(rows[6], rows[4], "publish_many, log off", std::nullopt);
        compare_rate(rows[7], rows[0], "bare ring", std::nullopt);
        table.insert(table.end(), rows.begin(), rows.end());
    }

    // One publisher, several subscriber processes that block while the ring
    // is empty, as most would: the pair's reader CPU first, then the other
    // CPUs in turn (shared once there are more subscribers than CPUs).
    for (std::size_t size : sizes) {
        std::vector<Job> jobs;
        for (std::size_t n : {1, 4, 15}) {
            Plan p;
            p.kind = Kind::Stream;
            p.size = size;
            p.warmup = 2 * CAPACITY;
            p.duration_ns = 60 * MS;
            p.byte_cap = 256ull << 20;
            p.batch = true;
            p.readers = n;
            p.blocking = true;
            jobs.push_back(job<TopicTransport>("fan-out", fmt::format("publish_many x64, {} sub", n), p));
        }
        auto rows = b.measure(jobs);
        const std::size_t spare = b.place.others().size() + 1;
        for (std::size_t k = 1; k < rows.size(); ++k) {
            compare_rate(rows[k], rows[0], "1 subscriber", std::nullopt);
            const std::size_t n = jobs[k].plan.readers;
            if (n > spare) rows[k].note = fmt::format("{} subscribers on {} CPUs", n, spare);
        }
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
            job<EventfdTransport>("wake-up", "eventfd + poll + accept4", p, false, Probe::Accept),
            job<TopicTransport>("wake-up", "receive_into, log off", p, false),
            job<TopicTransport>("wake-up", "receive_into, log on", p, true),
        });
        compare_latency(rows[1], rows[0], "eventfd + poll", std::nullopt);
        compare_latency(rows[2], rows[0], "eventfd + poll", 1.3);
        compare_latency(rows[3], rows[0], "eventfd + poll", 1.3);
        table.insert(table.end(), rows.begin(), rows.end());
    }

    {
        Plan p;
        p.kind = Kind::Durable;
        p.size = 64;
        p.warmup = 10;
        p.count = p.warmup + 100;
        Job every = Job{"durable", "publish, sync each append", p, true, false, &run_durable, true};
        auto rows = b.measure({
            Job{"durable", "pwrite + fdatasync", p, false, false, &run_fsync},
            Job{"durable", "publish, flusher 5 ms", p, true, false, &run_durable},
            every,
        });
        compare_latency(rows[1], rows[0], "pwrite + fdatasync", std::nullopt);
        compare_latency(rows[2], rows[0], "pwrite + fdatasync", std::nullopt);
        table.insert(table.end(), rows.begin(), rows.end());
    }
    // The log at the disk's pace: its appends, and how fast durable_cursor
    // follows them, beside the synced sequential write of the same directory.
    for (std::size_t size : sizes) {
        Plan p;
        p.kind = Kind::Disk;
        p.size = size;
        p.volume = 128ull << 20;
        auto rows = b.measure({
            Job{"log", "synced sequential write", p, false, false, &run_synced_write},
            Job{"log", "Wal::append, flusher running", p, true, false, &run_wal_append},
            Job{"log", "durable_cursor, sustained appends", p, true, false, &run_wal_durable},
        });
        const std::optional<double> target = size >= 1024 ? std::optional<double>(0.8) : std::nullopt;
        compare_rate(rows[1], rows[0], "synced write", target, true);
        compare_rate(rows[2], rows[0], "synced write", std::nullopt, true);
        table.insert(table.end(), rows.begin(), rows.end());
    }

    // Replay and recovery of a log of 256 MiB, beside a sequential read of
    // its files, with the page cache warm and cold.
    for (std::size_t size : sizes) {
        const std::string what[] = {"sequential read", "subscribe_from(0)", "Wal::open"};
        bool wanted = b.only.empty();
        for (const auto& w : what) {
            for (const char* cache : {"warm", "cold"}) {
                const std::string name = fmt::format("replay {}, {} {}", w, cache, size_text(size));
                wanted = wanted || name.find(b.only) != std::string::npos;
            }
        }
        if (!wanted) continue;
        std::fprintf(stderr, "[log of %s records]", size_text(size).c_str());
        auto fixture = LogFixture::make(tmp->path() / fmt::format("log{}", size), size, 256ull << 20);
        if (!fixture) {
            fmt::print(stderr, "transport_bench: log of {}: {}\n", size_text(size), fixture.error());
            b.failed = true;
            continue;
        }
        std::vector<Job> jobs;
        for (const bool cold : {false, true}) {
            Plan p;
            p.kind = Kind::Disk;
            p.size = size;
            p.fixture = &*fixture;
            p.cold = cold;
            const std::string cache = cold ? "cold" : "warm";
            jobs.push_back(Job{"replay", "sequential read, " + cache, p, false, false, &run_sequential_read});
            jobs.push_back(Job{"replay", "subscribe_from(0), " + cache, p, true, false, &run_replay});
            jobs.push_back(Job{"replay", "Wal::open, " + cache, p, true, false, &run_open});
        }
        auto rows = b.measure(jobs);
        for (std::size_t k = 0; k < rows.size(); k += 3) {
            const std::optional<double> target =
                size >= 1024 ? std::optional<double>(0.5) : std::nullopt;
            for (std::size_t j = k + 1; j < k + 3; ++j) {
                rows[j].note = fmt::format("{} MiB log", fixture->bytes >> 20);
                compare_rate(rows[j], rows[k], rows[k].what, target, true);
            }
        }
        table.insert(table.end(), rows.begin(), rows.end());
        std::error_code ec;
        std::filesystem::remove_all(fixture->bus_dir, ec);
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
    if (!json_path.empty() && !write_json(json_path, table, b)) {
        fmt::print(stderr, "transport_bench: cannot write {}\n", json_path);
        return 1;
    }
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
    std::string json;
    int trials = 5;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 < args.size() && args[i] == "--only") {
            only = args[i + 1];
        } else if (i + 1 < args.size() && args[i] == "--json") {
            json = args[i + 1];
        } else if (i + 1 < args.size() && args[i] == "--trials") {
            trials = std::max(1, std::atoi(std::string(args[i + 1]).c_str()));
        } else {
            std::fprintf(stderr, "usage: transport_bench [--only TEXT] [--trials N] [--json FILE] | --syscalls N [--log] "
                                 "[--size BYTES]\n");
            return 2;
        }
    }
    return run_all(std::move(only), trials, json);
}
