// Publishers and subscribers killed with SIGKILL at random moments, and what
// the next process finds: the log repaired and dense, every record that was
// reported durable still there, entries of killed subscribers still claimed.
//
// The random moments come from one seed, printed by each test; set
// SERIN_CRASH_SEED to repeat a run and SERIN_CRASH_KILLS to kill more often.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/topic_files.hpp"
#include "publisher.hpp"
#include "subscriber.hpp"
#include "test_util.hpp"
#include "transport_util.hpp"
#include "wal/reader.hpp"
#include "wal/record.hpp"
#include "wal/segment_reader.hpp"
#include "log_check.hpp"
#include "wal_test_util.hpp"

namespace serin {
namespace {

namespace fs = std::filesystem;
using testing::check_log;
using testing::Child;
using testing::child_fails;
using testing::LogCheck;
using testing::Shared;
using testing::payload_for;
using testing::TempDir;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

std::uint64_t test_seed() {
    const std::uint64_t fallback = std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32);
    const std::uint64_t seed = env_number("SERIN_CRASH_SEED", fallback);
    std::printf("seed %llu (SERIN_CRASH_SEED=%llu repeats this run)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

// ---------------------------------------------------------------------------
// Publisher that ends between creating a segment and writing its header

// Makes this process die at its next write past `bytes` of any file, right
// inside that write call.
void die_at_file_size(std::uint64_t bytes) {
    ::signal(SIGXFSZ, [](int) { ::raise(SIGKILL); });
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::abort();
}

TEST(Crash, PublisherThatDiesCreatingASegmentLeavesALogThatOpens) {
    // The segment made when the log opens, and the one made by a rotation:
    // the file exists, empty, when the process dies writing its header.
    struct Case {
        const char* name;
        std::uint64_t before;  // records published before the child starts
        std::uint64_t dies_at;  // the cursor whose segment the child was making
    };
    for (const Case c : {Case{"open", 10, 10}, Case{"rotation", 5, 15}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BusConfig cfg = testing::topic_config(dir.path(), 8, 64, 2, true);
        cfg.wal.sync_mode = WalSyncMode::EveryAppend;  // nothing stays buffered
        cfg.wal.max_segment_bytes = 32 + 10 * 38;      // ten 10-byte records
        {
            Publisher p = testing::make_publisher("t", cfg);
            for (std::uint64_t k = 0; k < c.before; ++k) ASSERT_TRUE(p.publish(payload_for(k, 10)));
        }
        Child child([&] {
            if (c.before == c.dies_at) {
                die_at_file_size(0);
                (void)Publisher::create("t", cfg);
                return child_fails(10, "the publisher's creation did not write");
            }
            auto p = Publisher::create("t", cfg);
            if (!p) return child_fails(11, "create: " + testing::err_text(p.error()));
            for (std::uint64_t k = c.before; k < c.dies_at; ++k) {
                if (auto r = p->publish(payload_for(k, 10)); !r) {
                    return child_fails(12, fmt::format("publish {}: {}", k, testing::err_text(r.error())));
                }
            }
            die_at_file_size(0);
            (void)p->publish(payload_for(c.dies_at, 10));
            return child_fails(13, "the publish that rotates did not write");
        });
        ASSERT_EQ(child.wait(), 128 + SIGKILL);
        const fs::path seg = topic_files::wal(dir / "t") / segment_file_name(c.dies_at);
        ASSERT_TRUE(fs::exists(seg));
        ASSERT_EQ(fs::file_size(seg), 0u);

        auto p = Publisher::create("t", cfg);
        ASSERT_TRUE(p.has_value()) << testing::err_text(p.error());
        EXPECT_EQ(p->ring().tail().load(), c.dies_at);
        ASSERT_TRUE(p->publish(payload_for(c.dies_at, 10)));
        testing::RecordRun run;
        ASSERT_NO_FATAL_FAILURE(testing::check_replay(
            dir / "t", 0, testing::Cursors::Dense, [](std::uint64_t k) { return payload_for(k, 10); }, run));
        EXPECT_EQ(run.next, c.dies_at + 1);
    }
}

TEST(Crash, EmptySegmentThatIsNotTheNewestStillFailsTheOpen) {
    TempDir dir;
    BusConfig cfg = testing::topic_config(dir.path(), 8, 64, 2, true);
    for (std::uint64_t from : {0, 3}) {  // segments 0 and 3
        Publisher p = testing::make_publisher("t", cfg);
        for (std::uint64_t c = from; c < from + 3; ++c) ASSERT_TRUE(p.publish(payload_for(c, 10)));
    }
    const fs::path seg1 = topic_files::wal(dir / "t") / segment_file_name(1);
    testing::write_file(seg1, {});
    for (int i = 0; i < 2; ++i) {
        auto p = Publisher::create("t", cfg);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(testing::err_text(p.error()),
                  "segment reader: segment header: segment header truncated: 0 bytes < 32");
        EXPECT_TRUE(fs::exists(seg1));
    }
}

// ---------------------------------------------------------------------------
// Publisher killed while it publishes with the log on

// Lengths vary from empty to past the segment writer's 8192-byte buffer, so
// that records are buffered, written out in groups and written directly.
std::size_t payload_len(std::uint64_t c) {
    if (c % 41 == 0) return 8200 + (c * 37) % 3000;
    return static_cast<std::size_t>((c * 2654435761u) >> 7) % 700;
}
ByteVec payload_at(std::uint64_t c) { return payload_for(c, payload_len(c)); }

constexpr std::uint32_t SLOT_SIZE = 12 * 1024;

BusConfig logged_config(const fs::path& bus_dir) {
    BusConfig c = testing::topic_config(bus_dir, 64, SLOT_SIZE, 4, true, Backpressure::Error);
    c.wal.sync_mode = WalSyncMode::Interval;
    c.wal.flush_interval = std::chrono::milliseconds(2);
    // Small segments and a small total, so that kills also land in
    // rotations and in retention.
    c.wal.max_segment_bytes = 96 * 1024;
    c.wal.max_total_bytes = 768 * 1024;
    return c;
}

// What the killed publisher last reported. Written by the child, read by the
// parent after the child is gone.
struct PublisherReport {
    enum Phase : std::uint64_t { Starting = 0, InPublish = 1, InPublishMany = 2, BetweenCalls = 3 };
    std::atomic<std::uint64_t> phase{Starting};
    std::atomic<std::uint64_t> durable{0};    // the last durable_cursor it observed
    std::atomic<std::uint64_t> attempted{0};  // no record at or above this was offered
    std::atomic<std::uint64_t> calls{0};
};

int publish_until_killed(const BusConfig& cfg, bool batches, std::uint64_t seed, PublisherReport& rep) {
    auto p = Publisher::create("t", cfg);
    if (!p) return child_fails(10, "create: " + testing::err_text(p.error()));
    std::mt19937_64 rng(seed);
    std::vector<ByteVec> payloads;
    std::vector<ByteSpan> spans;
    while (true) {
        const std::uint64_t tail = p->ring().tail().load(std::memory_order_acquire);
        const std::uint64_t k = batches ? 1 + rng() % 24 : 1;
        payloads.clear();
        spans.clear();
        for (std::uint64_t c = tail; c < tail + k; ++c) payloads.push_back(payload_at(c));
        for (const ByteVec& v : payloads) spans.emplace_back(v.data(), v.size());
        rep.attempted.store(tail + k, std::memory_order_relaxed);
        if (batches) {
            rep.phase.store(PublisherReport::InPublishMany, std::memory_order_relaxed);
            auto n = p->publish_many(spans);
            if (!n) return child_fails(11, fmt::format("publish_many at {}: {}", tail, testing::err_text(n.error())));
            if (*n != k) return child_fails(11, fmt::format("publish_many at {} wrote {} of {}", tail, *n, k));
        } else {
            rep.phase.store(PublisherReport::InPublish, std::memory_order_relaxed);
            if (auto r = p->publish(spans[0]); !r) {
                return child_fails(12, fmt::format("publish at {}: {}", tail, testing::err_text(r.error())));
            }
        }
        rep.phase.store(PublisherReport::BetweenCalls, std::memory_order_relaxed);
        rep.calls.fetch_add(1, std::memory_order_relaxed);
        rep.durable.store(p->stats().wal->durable_cursor, std::memory_order_relaxed);
    }
}

// What each slot of the topic's ring file holds, as its sequence word, read
// from the file as a crashed publisher left it (before a successor starts).
std::vector<std::uint64_t> slot_words(const fs::path& topic_dir, const BusConfig& cfg) {
    std::vector<std::uint64_t> words;
    const auto bytes = testing::read_file(topic_files::ring(topic_dir));
    const auto g = RingBuffer::geometry(cfg.capacity, cfg.slot_size, cfg.max_subscribers);
    if (bytes.size() < g->file_len) return words;
    for (std::uint64_t k = 0; k < cfg.capacity; ++k) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes.data() + g->slots_offset + k * g->stride, 8);
        words.push_back(w);
    }
    return words;
}

// The cursors below `first` whose messages those slots hold: each slot's own
// cursor among the ring's last `capacity` below `first`, written whole.
std::set<std::uint64_t> ring_held(const std::vector<std::uint64_t>& words, std::uint64_t first) {
    std::set<std::uint64_t> held;
    const std::uint64_t capacity = words.size();
    for (std::uint64_t k = 0; k < capacity; ++k) {
        const std::uint64_t w = words[k];
        if (w < first && w + capacity >= first && w % capacity == k) held.insert(w);
    }
    return held;
}

// What a subscriber that starts at `start` receives up to `first`, the first
// cursor of the publisher that now runs: each message at the cursor it was
// published at, in cursor order, without waiting on a slot that never
// fills. `expected`, when given, is every cursor it must receive.
void check_reader(const BusConfig& cfg, StartPosition start, std::uint64_t first,
                  const std::optional<std::set<std::uint64_t>>& expected) {
    auto sub = Subscriber::connect_with("t", cfg, Duration{5, 0}, start);
    ASSERT_TRUE(sub.has_value()) << testing::err_text(sub.error());
    std::set<std::uint64_t> got;
    ByteVec buf;
    std::uint64_t last = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sub->cursor() < first) {
        if (!sub->try_receive_into(buf)) {
            // The log may be about to get a record; nothing else may keep
            // the reader from its way to the tail.
            ASSERT_LT(std::chrono::steady_clock::now(), give_up)
                << "the reader stalled at cursor " << sub->cursor() << " below " << first;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const std::uint64_t c = sub->cursor() - 1;
        ASSERT_TRUE(got.empty() || c > last) << "cursor " << c << " after " << last;
        ASSERT_TRUE(buf == payload_at(c)) << "the message received at cursor " << c
                                          << " was not published there";
        got.insert(c);
        last = c;
    }
    if (expected) {
        EXPECT_EQ(got, *expected) << "a start at an explicit cursor gets every cursor that the log or "
                                     "the ring holds, and only those";
    }
}

// The tail a topic's ring file shows, 0 without one.
std::uint64_t shown_tail(const fs::path& topic_dir) {
    auto ring = RingBuffer::open(topic_files::ring(topic_dir));
    return ring ? ring->tail().load() : 0;
}

TEST(Crash, PublisherKilledAtRandomMomentsLosesNothingReportedDurable) {
    const std::uint64_t seed = test_seed();
    const std::uint64_t kills = std::max<std::uint64_t>(env_number("SERIN_CRASH_KILLS", 60), 2);
    std::mt19937_64 rng(seed);
    TempDir dir;
    const BusConfig cfg = logged_config(dir.path());
    const fs::path topic_dir = dir / "t";
    Shared<PublisherReport> rep;

    std::uint64_t next = 0;  // the first cursor of the last publisher opened here
    std::uint64_t by_phase[4] = {0, 0, 0, 0};
    std::uint64_t checked = 0;
    std::uint64_t lost = 0;
    std::uint64_t max_unsynced = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t round = 0; round < kills; ++round) {
        // Even rounds publish one message a call, odd rounds in batches.
        const bool batches = round % 2 == 1;
        // A few kills early, at any moment from the fork on (while the
        // publisher opens and repairs the log); most once it publishes.
        const bool early = rng() % 5 == 0;
        const std::uint64_t delay_us = early ? rng() % 6000 : rng() % 15000;
        const std::uint64_t child_seed = rng();
        SCOPED_TRACE(fmt::format("round {} ({}), kill {} us after {}", round,
                                 batches ? "publish_many" : "publish", delay_us,
                                 early ? "the fork" : "the first call"));
        rep->phase.store(PublisherReport::Starting);
        rep->durable.store(0);
        rep->attempted.store(next);
        rep->calls.store(0);
        {
            Child child([&] { return publish_until_killed(cfg, batches, child_seed, *rep); });
            if (!early) {
                ASSERT_TRUE(testing::eventually([&] { return rep->calls.load() > 0; }))
                    << "the publisher did not start";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            child.kill(SIGKILL);
            ASSERT_EQ(child.wait(), 128 + SIGKILL) << "the publisher ended before it was killed";
        }
        const std::uint64_t phase = rep->phase.load();
        const std::uint64_t durable = rep->durable.load();
        const std::uint64_t attempted = rep->attempted.load();
        ++by_phase[phase];
        // The cursors the killed publisher handed out to readers of its ring,
        // and what its slots hold.
        const std::uint64_t shown = shown_tail(topic_dir);
        const std::vector<std::uint64_t> words = slot_words(topic_dir, cfg);

        auto p = Publisher::create("t", cfg);
        ASSERT_TRUE(p.has_value()) << testing::err_text(p.error());
        const std::uint64_t first = p->ring().tail().load();
        ASSERT_EQ(first, p->stats().wal->pending_cursor);
        EXPECT_GE(first, durable) << "a record reported durable was lost";
        EXPECT_GE(first, next) << "records that a closed publisher had synced were lost";
        EXPECT_GE(first, shown) << "a cursor that readers may have received is given out again";
        EXPECT_LE(first, std::max(attempted, next)) << "the log holds records nobody offered";
        max_unsynced = std::max(max_unsynced, attempted - std::min(attempted, durable));
        LogCheck check;
        ASSERT_NO_FATAL_FAILURE(check_log(topic_dir, first, payload_at, check, true));
        checked += check.records;

        // Readers after the crash: from a cursor a few rings back (the log
        // and the ring merged, where the killed publisher may have left
        // slots unwritten or half-written and records unwritten), and with
        // the ring's history (what the ring file holds, never the log).
        const std::uint64_t capacity = p->ring().capacity();
        const std::uint64_t from = std::max(check.oldest, first > 3 * capacity ? first - 3 * capacity : 0);
        std::set<std::uint64_t> expected = ring_held(words, first);
        const auto history = expected;
        const std::set<std::uint64_t> logged(check.cursors.begin(), check.cursors.end());
        // The records the killed publisher lost from its write buffer: the
        // cursors it handed out above the last one its log holds.
        const std::uint64_t kept = std::max(next, logged.empty() ? 0 : *logged.rbegin() + 1);
        lost += first - std::min(first, kept);
        expected.insert(logged.begin(), logged.end());
        std::erase_if(expected, [&](std::uint64_t c) { return c < from; });
        ASSERT_NO_FATAL_FAILURE(check_reader(cfg, StartPosition::FromCursor{from}, first, expected));
        ASSERT_NO_FATAL_FAILURE(check_reader(cfg, StartPosition::History{capacity}, first, history));
        next = first;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string summary = fmt::format(
        "{} kills ({} in publish, {} in publish_many, {} between calls, {} while starting); "
        "{} records checked; {} cursors lost with killed write buffers; "
        "last cursor {}; {:.1f} s",
        kills, by_phase[PublisherReport::InPublish], by_phase[PublisherReport::InPublishMany],
        by_phase[PublisherReport::BetweenCalls], by_phase[PublisherReport::Starting], checked, lost,
        next, seconds);
    std::printf("%s\n", summary.c_str());
    RecordProperty("kills", std::to_string(kills));
    RecordProperty("records_checked", std::to_string(checked));
    EXPECT_GT(by_phase[PublisherReport::InPublish], 0u);
    EXPECT_GT(by_phase[PublisherReport::InPublishMany], 0u);
}


// ---------------------------------------------------------------------------
// What readers get across a publisher that was killed

// Numbered messages "<tag><cursor>", so that a reader can tell at which
// cursor, and by which publisher, each message was published.
std::string numbered(const char* tag, std::uint64_t c) { return tag + std::to_string(c); }

void publish_tagged(Publisher& p, const char* tag, std::uint64_t n) {
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::string m = numbered(tag, p.ring().tail().load());
        ASSERT_TRUE(p.publish(testing::bytes(m)).has_value());
    }
}

// The next `n` messages a subscriber gets (each within a bound), as
// "<cursor>:<payload>" texts, and then whatever more it has at once.
std::vector<std::string> drain(Subscriber& s, std::size_t n) {
    std::vector<std::string> got;
    ByteVec buf;
    const auto take = [&] { got.push_back(std::to_string(s.cursor() - 1) + ":" + testing::str(buf)); };
    while (got.size() < n) {
        auto r = s.receive_timeout_into(Duration{10, 0}, buf);
        if (!r || !*r) return got;
        take();
    }
    while (s.try_receive_into(buf)) take();
    return got;
}

std::vector<std::string> expected_range(const char* tag, std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> v;
    for (std::uint64_t c = from; c < to; ++c) v.push_back(std::to_string(c) + ":" + numbered(tag, c));
    return v;
}

// A publisher killed inside a slot write leaves that slot marked busy. Its
// successor leaves no slot busy: a reader resuming with history gets every
// message the ring holds and then the new ones, and one resuming from a
// cursor gets the killed write's record from the log.
TEST(Crash, ASlotLeftBusyByAKilledPublisherStallsNoReader) {
    TempDir dir;
    BusConfig cfg = testing::topic_config(dir.path(), 8, 64, 4, true);
    cfg.wal.sync_mode = WalSyncMode::EveryAppend;  // record 20 reaches the log's file
    const fs::path ring_path = topic_files::ring(dir / "t");
    Child child([&] {
        auto p = Publisher::create("t", cfg);
        if (!p) return child_fails(10, "create: " + testing::err_text(p.error()));
        for (std::uint64_t c = 0; c <= 20; ++c) {
            if (auto r = p->publish(testing::bytes(numbered("m", c))); !r) {
                return child_fails(11, fmt::format("publish {}: {}", c, testing::err_text(r.error())));
            }
        }
        // Where a kill inside the write of cursor 20 leaves the file: the
        // slot marked busy, its length set, the tail not yet moved past it.
        const int fd = ::open(ring_path.c_str(), O_RDWR);
        const std::uint64_t busy = 20 | RingBuffer::SEQ_BUSY;
        const std::uint64_t tail = 20;
        const auto g = RingBuffer::geometry(8, 64, 4);
        const auto slot = static_cast<off_t>(g->slots_offset + (20 % 8) * g->stride);
        if (fd < 0 || ::pwrite(fd, &busy, 8, slot) != 8 || ::pwrite(fd, &tail, 8, 32) != 8) {
            return child_fails(12, "the ring file could not be forged");
        }
        ::raise(SIGKILL);
        return child_fails(13, "SIGKILL did not end the process");
    });
    ASSERT_EQ(child.wait(), 128 + SIGKILL);

    Publisher p = testing::make_publisher("t", cfg);
    EXPECT_EQ(p.ring().tail().load(), 21u);  // the log holds 20
    auto history = testing::make_subscriber("t", cfg, StartPosition::History{8});
    auto from = testing::make_subscriber("t", cfg, StartPosition::FromCursor{13});
    ASSERT_TRUE(p.wait_for_subscribers(2, Duration{10, 0}).has_value());
    EXPECT_EQ(drain(history, 7), expected_range("m", 13, 20));
    EXPECT_EQ(drain(from, 8), expected_range("m", 13, 21));
    // Both have moved past 20, so the ring has room for new messages.
    ASSERT_NO_FATAL_FAILURE(publish_tagged(p, "n", 3));
    EXPECT_EQ(drain(history, 3), expected_range("n", 21, 24));
    EXPECT_EQ(drain(from, 3), expected_range("n", 21, 24));
}

// A slot left busy by a publisher that was killed with no successor yet: a
// reader that meets it (one a whole ring behind, whose slot the killed write
// was overwriting) would retry it for ever. With the publisher's end seen on
// its socket, no writer is left to finish the slot: it holds no message, and
// the reader goes on to what the ring holds and then reports the end.
TEST(Crash, ASlotLeftBusyWithNoSuccessorStallsNoReader) {
    TempDir dir;
    const BusConfig cfg = testing::topic_config(dir.path(), 8, 64, 4, false, Backpressure::DropOldest);
    const fs::path ring_path = topic_files::ring(dir / "t");
    testing::Signal connected;
    Child child([&] {
        auto p = Publisher::create("t", cfg);
        if (!p) return child_fails(10, "create: " + testing::err_text(p.error()));
        if (auto w = p->wait_for_subscribers(1, Duration{10, 0}); !w) {
            return child_fails(10, "waiting for the reader: " + testing::err_text(w.error()));
        }
        if (!connected.wait()) return child_fails(10, "the reader's connection was not confirmed");
        for (std::uint64_t c = 0; c < 16; ++c) {
            if (auto r = p->publish(testing::bytes(numbered("m", c))); !r) {
                return child_fails(11, fmt::format("publish {}: {}", c, testing::err_text(r.error())));
            }
        }
        // Killed inside the write of cursor 16 over slot 0, which held 8.
        const int fd = ::open(ring_path.c_str(), O_RDWR);
        const std::uint64_t busy = 16 | RingBuffer::SEQ_BUSY;
        const auto g = RingBuffer::geometry(8, 64, 4);
        if (fd < 0 || ::pwrite(fd, &busy, 8, static_cast<off_t>(g->slots_offset)) != 8) {
            return child_fails(12, "the ring file could not be forged");
        }
        ::raise(SIGKILL);
        return child_fails(13, "SIGKILL did not end the process");
    });
    auto reader = testing::make_subscriber("t", cfg, StartPosition::FromCursor{8});
    connected.notify();
    ASSERT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_EQ(drain(reader, 7), expected_range("m", 9, 16));
    ByteVec buf;
    auto end = reader.receive_timeout_into(Duration{10, 0}, buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(testing::err_text(end.error()), "publisher disconnected");
}

// A publisher killed with records in its log's write buffer: readers had
// them from the ring. Its successor gives none of those cursors to another
// message, so a reader that resumes after the last cursor it received gets
// every later message; the lost records are a gap in the log.
TEST(Crash, CursorsAReaderReceivedAreNotGivenOutAgain) {
    TempDir dir;
    BusConfig cfg = testing::topic_config(dir.path(), 64, 64, 4, true);
    cfg.wal.flush_interval = std::chrono::hours(1);  // nothing leaves the buffer
    testing::Signal published;
    Child child([&] {
        auto p = Publisher::create("t", cfg);
        if (!p) return child_fails(10, "create: " + testing::err_text(p.error()));
        if (auto w = p->wait_for_subscribers(1, Duration{10, 0}); !w) {
            return child_fails(10, "waiting for the reader: " + testing::err_text(w.error()));
        }
        for (std::uint64_t c = 0; c < 10; ++c) {
            if (auto r = p->publish(testing::bytes(numbered("old", c))); !r) {
                return child_fails(11, fmt::format("publish {}: {}", c, testing::err_text(r.error())));
            }
        }
        published.notify();
        while (true) ::pause();
    });
    auto reader = testing::make_subscriber("t", cfg);
    ASSERT_TRUE(child.notified(published));
    EXPECT_EQ(drain(reader, 10), expected_range("old", 0, 10));
    const std::uint64_t resume_at = reader.cursor();
    child.kill();
    ASSERT_EQ(child.wait(), 128 + SIGKILL);

    Publisher p = testing::make_publisher("t", cfg);
    EXPECT_GE(p.ring().tail().load(), resume_at);
    auto resumed = testing::make_subscriber("t", cfg, StartPosition::FromCursor{resume_at});
    ASSERT_TRUE(p.wait_for_subscribers(1, Duration{10, 0}).has_value());
    ASSERT_NO_FATAL_FAILURE(publish_tagged(p, "new", 5));
    EXPECT_EQ(drain(resumed, 5), expected_range("new", resume_at, resume_at + 5));
}

// ---------------------------------------------------------------------------
// Subscriber killed while it reads

TEST(Crash, KilledSubscriberLeavesItsEntryClaimed) {
    const std::uint64_t seed = test_seed();
    std::mt19937_64 rng(seed);
    struct Case {
        Backpressure bp;
        bool reuse;  // a new publisher takes the ring over after the kill
    };
    for (const Case c : {Case{Backpressure::DropOldest, false}, Case{Backpressure::DropOldest, true},
                         Case{Backpressure::Error, false}, Case{Backpressure::Error, true}}) {
        const std::uint64_t before_kill = rng() % 200;
        SCOPED_TRACE(fmt::format("{}{}, killed after {} messages", debug_text(c.bp),
                                 c.reuse ? " then reused" : "", before_kill));
        TempDir dir;
        const BusConfig cfg = testing::topic_config(dir.path(), 8, 64, 4, false, c.bp);
        std::optional<Publisher> p(testing::make_publisher("t", cfg));
        {
            Child reader([&] {
                auto s = Subscriber::connect_with("t", cfg, Duration{10, 0}, StartPosition::Latest{});
                if (!s) return child_fails(10, "connect: " + testing::err_text(s.error()));
                ByteVec buf;
                std::expected<void, Error> r;
                while ((r = s->receive_into(buf))) {
                }
                return child_fails(11, "receive: " + testing::err_text(r.error()));
            });
            ASSERT_TRUE(p->wait_for_subscribers(1, Duration{10, 0}));
            const testing::Deadline give_up;
            for (std::uint64_t k = 0; k < before_kill;) {
                if (p->publish(testing::bytes("m"))) {
                    ++k;
                } else {
                    // A full ring: the reader is behind, as long as it reads on.
                    ASSERT_TRUE(reader.running()) << reader.wait();
                    ASSERT_FALSE(give_up.passed()) << "the reader stayed a ring behind after " << k << " messages";
                    std::this_thread::yield();
                }
            }
            reader.kill(SIGKILL);
            ASSERT_EQ(reader.wait(), 128 + SIGKILL);
        }
        if (c.reuse) {
            p.reset();
            p.emplace(testing::make_publisher("t", cfg));
        }
        const TopicStats s = p->stats();
        ASSERT_EQ(s.active_subscribers, 1u) << "the killed subscriber's entry was freed";
        const std::uint64_t tail = s.tail;
        const std::uint64_t claimed = p->ring().cursor_entry(0).load();
        ASSERT_NE(claimed, RingBuffer::CURSOR_FREE);
        // An entry above the tail (a reused ring starts at 0) counts as lag 0.
        EXPECT_EQ(s.lags[0], claimed <= tail ? tail - claimed : 0u);
        const std::uint64_t published = s.published_total;
        const std::uint64_t rejected = s.full_rejected_total;

        if (c.bp == Backpressure::DropOldest) {
            for (int k = 0; k < 40; ++k) ASSERT_TRUE(p->publish(testing::bytes("x")));
            const std::vector<ByteSpan> batch(20, testing::bytes("y"));
            auto n = p->publish_many(batch);
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(*n, 20u);
            EXPECT_EQ(p->stats().lags[0], claimed <= tail + 60 ? tail + 60 - claimed : 0u);
            EXPECT_EQ(p->stats().full_rejected_total, rejected);
        } else {
            // Refused exactly once the claimed cursor is a whole ring behind.
            const std::uint64_t room = claimed + 8 > tail ? claimed + 8 - tail : 0;
            for (std::uint64_t k = 0; k < room; ++k) ASSERT_TRUE(p->publish(testing::bytes("x"))) << k;
            for (std::uint64_t refused = 1; refused <= 3; ++refused) {
                auto r = p->publish(testing::bytes("x"));
                ASSERT_FALSE(r.has_value());
                EXPECT_NE(r.error().get_if<Error::BusFull>(), nullptr);
                EXPECT_EQ(p->stats().full_rejected_total, rejected + refused);
            }
            const std::vector<ByteSpan> batch(3, testing::bytes("y"));
            auto n = p->publish_many(batch);
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(*n, 0u);
            const TopicStats after = p->stats();
            EXPECT_EQ(after.tail, tail + room);
            EXPECT_EQ(after.lags[0], 8u);
            EXPECT_EQ(after.published_total, published + room);
            EXPECT_EQ(after.full_rejected_total, rejected + 3);
        }
        // Never noticed: the publisher does not read the connection, and its
        // wake-up writes go to its own copy of the descriptor.
        EXPECT_EQ(p->stats().subscribers_dropped_total, 0u);
        EXPECT_EQ(p->stats().connected_sockets, c.reuse ? 0u : 1u);
    }
}

}  // namespace
}  // namespace serin
