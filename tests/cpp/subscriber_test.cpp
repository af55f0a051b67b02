#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/topic_files.hpp"
#include "capture_sink.hpp"
#include "transport_util.hpp"
#include "wal/record.hpp"

namespace serin {
namespace {

using testing::bytes;
using testing::Child;
using testing::make_publisher;
using testing::make_subscriber;
using testing::publish_numbered;
using testing::str;
using testing::TempDir;
using testing::topic_config;

// Receives `count` messages and checks that they are m<first>, m<first+1>,
// ...; says what went wrong, or nothing.
std::string sequence_error(Subscriber& s, std::uint64_t first, std::uint64_t count) {
    ByteVec buf;
    for (std::uint64_t c = first; c < first + count; ++c) {
        if (auto r = s.receive_into(buf); !r) {
            return fmt::format("the receive of m{} failed: {}", c, testing::err_text(r.error()));
        }
        if (str(buf) != "m" + std::to_string(c)) return fmt::format("m{} expected, \"{}\" received", c, str(buf));
        if (s.cursor() != c + 1) return fmt::format("after m{} the cursor is {}", c, s.cursor());
    }
    return "";
}

// In a child: 0 when `why` is empty, else `why` reported with status 11.
int child_result(const std::string& why) { return why.empty() ? 0 : testing::child_fails(11, why); }

// Damages the first payload byte of topic "t"'s first segment, so that the
// first record fails its CRC.
void corrupt_first_record(const TempDir& dir) {
    const auto seg = topic_files::wal(dir / "t") / segment_file_name(0);
    const int fd = ::open(seg.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char junk = 'X';
    ASSERT_EQ(::pwrite(fd, &junk, 1, SEGMENT_HEADER_LEN + 24), 1);
    ::close(fd);
}

void wait_durable(const Publisher& p) {
    ASSERT_TRUE(testing::eventually([&] {
        const auto s = p.stats();
        return s.wal && s.wal->durable_cursor == s.wal->pending_cursor;
    }));
}

TEST(Subscriber, MessagesInOrderAtEachStartPositionAcrossProcesses) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 64, 32, 4);
    std::optional<Publisher> held(make_publisher("t", cfg));
    Publisher& pub = *held;
    publish_numbered(pub, 10);

    struct Case {
        StartPosition start;
        std::uint64_t first;
    };
    const Case cases[] = {{StartPosition::Latest{}, 10},
                          {StartPosition::History{3}, 7},
                          {StartPosition::History{50}, 0},
                          {StartPosition::FromCursor{5}, 5}};
    std::vector<std::unique_ptr<Child>> children;
    for (const Case& c : cases) {
        children.push_back(std::make_unique<Child>([&] {
            auto s = Subscriber::connect_with("t", cfg, Duration{10, 0}, c.start);
            if (!s) return testing::child_fails(2, "connect: " + testing::err_text(s.error()));
            return child_result(sequence_error(*s, c.first, 20 - c.first));
        }));
    }
    ASSERT_TRUE(pub.wait_for_subscribers(4, Duration{20, 0}).has_value());
    publish_numbered(pub, 20);
    // The ring holds all twenty; a reader that waits for more sees the
    // publisher's end and says so.
    held.reset();
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
}

TEST(Subscriber, FromCursorAtTheRingsOldestAndBeyondTheTail) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 20);

    auto oldest = make_subscriber("t", cfg, StartPosition::FromCursor{12});
    EXPECT_EQ(sequence_error(oldest, 12, 8), "");

    auto ahead = make_subscriber("t", cfg, StartPosition::FromCursor{22});
    EXPECT_EQ(ahead.lag(), 0u);
    ByteVec buf;
    publish_numbered(pub, 22);
    EXPECT_FALSE(ahead.try_receive_into(buf));
    publish_numbered(pub, 23);
    ASSERT_TRUE(ahead.try_receive_into(buf));
    EXPECT_EQ(str(buf), "m22");
}

TEST(Subscriber, FromCursorBelowTheRingWithoutALog) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 20);
    auto r = Subscriber::connect_with("t", cfg, Duration{1, 0}, StartPosition::FromCursor{11});
    ASSERT_FALSE(r.has_value());
    const auto* old = r.error().get_if<Error::CursorTooOld>();
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->cursor, 11u);
    EXPECT_EQ(old->oldest, 12u);
    EXPECT_EQ(pub.stats().active_subscribers, 0u);  // the entry was freed
}

TEST(Subscriber, FromCursorOlderThanTheLogsOldestSegment) {
    TempDir dir;
    auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    cfg.wal.max_segment_bytes = 32 + 10 * (28 + 3);  // ten records of m10..m99 per segment
    cfg.wal.max_total_bytes = 3 * cfg.wal.max_segment_bytes;
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 100);
    const std::uint64_t oldest = pub.stats().wal->oldest_cursor;
    ASSERT_GT(oldest, 0u);
    auto r = Subscriber::connect_with("t", cfg, Duration{1, 0}, StartPosition::FromCursor{5});
    ASSERT_FALSE(r.has_value());
    const auto* w = r.error().get_if<Error::Wal>();
    ASSERT_NE(w, nullptr);
    const auto* old = std::get_if<WalError::CursorTooOld>(&w->error.value);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->cursor, 5u);
    EXPECT_EQ(old->oldest, oldest);
    EXPECT_EQ(pub.stats().active_subscribers, 0u);
}

TEST(Subscriber, ReplayThenLiveWithoutDuplicatesOrGaps) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    std::optional<Publisher> held(make_publisher("t", cfg));
    Publisher& pub = *held;
    publish_numbered(pub, 50);
    wait_durable(pub);

    // The publisher goes on only once the reader has looked at its lag.
    testing::Signal checked;
    Child reader([&] {
        auto s = Subscriber::connect_with("t", topic_config(dir.path()), Duration{10, 0},
                                          StartPosition::FromCursor{0});
        if (!s) return testing::child_fails(2, "connect: " + testing::err_text(s.error()));
        // The history counts.
        if (s->lag() != 50) return testing::child_fails(3, fmt::format("lag {} at connect", s->lag()));
        checked.notify();
        return child_result(sequence_error(*s, 0, 60));
    });
    ASSERT_TRUE(pub.wait_for_subscribers(1, Duration{20, 0}).has_value());
    // The entry holds the connect-time tail while the replay lasts, so the
    // publisher keeps those messages for it.
    EXPECT_EQ(pub.stats().lags, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(reader.notified(checked));
    const testing::Deadline give_up;
    while (pub.ring().tail().load() < 60) {
        auto r = pub.publish(bytes("m" + std::to_string(pub.ring().tail().load())));
        if (!r) {
            // A full ring: the reader makes room, as long as it reads on.
            ASSERT_NE(r.error().get_if<Error::BusFull>(), nullptr);
            ASSERT_TRUE(reader.running()) << reader.wait();
            ASSERT_FALSE(give_up.passed()) << "the reader stayed a ring behind the tail " << pub.ring().tail().load();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    held.reset();  // a reader waiting for more than was published ends
    EXPECT_EQ(reader.wait(), 0);
}

// The publisher and its subscribers as threads of one process, the log's
// flusher running too: each subscriber gets every message from its start
// once and in order, out of the log's history or live, while single
// messages and batches go out.
TEST(Subscriber, ThreadsOfOneProcessPublishAndReceiveTogether) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    std::optional<Publisher> held(make_publisher("t", cfg));
    Publisher& pub = *held;
    publish_numbered(pub, 40);
    wait_durable(pub);

    constexpr std::uint64_t total = 400;
    struct Case {
        StartPosition start;
        std::uint64_t first;
    };
    const std::vector<Case> cases = {
        {StartPosition::FromCursor{0}, 0}, {StartPosition::FromCursor{25}, 25}, {StartPosition::Latest{}, 40}};
    std::vector<std::string> results(cases.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        readers.emplace_back([&, i] {
            auto s = Subscriber::connect_with("t", topic_config(dir.path()), Duration{10, 0}, cases[i].start);
            results[i] = s ? sequence_error(*s, cases[i].first, total - cases[i].first)
                           : "connect: " + testing::err_text(s.error());
        });
    }
    EXPECT_TRUE(pub.wait_for_subscribers(cases.size(), Duration{20, 0}).has_value());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pub.ring().tail().load() < total && std::chrono::steady_clock::now() < deadline) {
        const std::uint64_t tail = pub.ring().tail().load();
        const std::uint64_t n = std::min<std::uint64_t>(1 + tail % 5, total - tail);
        std::vector<std::string> texts;
        for (std::uint64_t k = 0; k < n; ++k) texts.push_back("m" + std::to_string(tail + k));
        std::vector<ByteSpan> views;
        for (const auto& t : texts) views.push_back(bytes(t));
        std::uint64_t written = 0;
        if (n == 1) {
            auto r = pub.publish(views[0]);
            if (r) written = 1;
            else if (r.error().get_if<Error::BusFull>() == nullptr) {
                ADD_FAILURE() << "publish failed";
                break;
            }
        } else if (auto r = pub.publish_many(views)) {
            written = *r;
        } else {
            ADD_FAILURE() << "publish_many failed";
            break;
        }
        if (written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pub.ring().tail().load(), total);
    // The readers take what the ring still holds; one that waits for more
    // than was published sees the publisher's end instead of waiting on.
    held.reset();
    for (auto& r : readers) r.join();
    EXPECT_EQ(results, std::vector<std::string>(cases.size()));
}

// Appends the start of a record, as the log's writer leaves the file in the
// middle of a write-out.
void append_partial_record(const std::filesystem::path& seg) {
    const int fd = ::open(seg.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::uint32_t len = 28 + 3;
    ASSERT_EQ(::write(fd, &len, 4), 4);
    ::close(fd);
}

// A replay that meets a record cut short at the end of the newest segment
// takes it for one being written. When the ring will have that cursor (here
// it is not even published yet), the ring takes over without an error.
TEST(Subscriber, ReplayMeetingARecordBeingWrittenHandsOverToTheRingQuietly) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 20);
    wait_durable(pub);
    append_partial_record(topic_files::wal(dir / "t") / segment_file_name(0));
    auto s = make_subscriber("t", cfg, StartPosition::FromCursor{0});
    EXPECT_EQ(sequence_error(s, 0, 20), "");
    EXPECT_EQ(s.cursor(), 20u);
    publish_numbered(pub, 21);
    ByteVec buf;
    ASSERT_TRUE(s.receive_into(buf).has_value());
    EXPECT_EQ(str(buf), "m20");
}

// When neither the ring nor the log's files come to hold the cursor of a
// record cut short, the replay waits a bounded time for its write-out, then
// reports the short read once and the ring takes over (a lapped reader's
// jump).
TEST(Subscriber, ARecordThatStaysCutShortIsReportedOnceAfterABoundedWait) {
    TempDir dir;
    auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    {
        auto pub = make_publisher("t", cfg);
        publish_numbered(pub, 20);  // on disk when the publisher is released
    }
    cfg.wal.flush_interval = std::chrono::hours(1);  // what it appends stays in its buffer
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 30);  // the ring holds 22..29
    append_partial_record(topic_files::wal(dir / "t") / segment_file_name(20));
    auto s = make_subscriber("t", cfg, StartPosition::FromCursor{0});
    EXPECT_EQ(sequence_error(s, 0, 20), "");
    ByteVec buf;
    auto r = s.receive_into(buf);
    ASSERT_FALSE(r.has_value());
    const auto* w = r.error().get_if<Error::Wal>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->error.to_string(), "segment reader: short read at offset 32: needed 27 more bytes");
    EXPECT_EQ(s.cursor(), 20u);
    ASSERT_TRUE(s.receive_into(buf).has_value());
    EXPECT_EQ(str(buf), "m28");
}

TEST(Subscriber, TryReceiveDuringAFailingReplayReadsTheRing) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 20);
    wait_durable(pub);
    corrupt_first_record(dir);  // the replay fails at once
    auto s = make_subscriber("t", cfg, StartPosition::FromCursor{0});
    ByteVec buf;
    // The replay error is dropped; the ring at cursor 0 is long gone, so the
    // read skips ahead to what the ring holds.
    ASSERT_TRUE(s.try_receive_into(buf));
    EXPECT_EQ(str(buf), "m16");
}

TEST(Subscriber, SliceOneByteShortIsRefusedAndSkipped) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    auto pub = make_publisher("t", cfg);
    ASSERT_TRUE(pub.publish(bytes("hello")).has_value());
    ASSERT_TRUE(pub.publish(bytes("next")).has_value());
    wait_durable(pub);
    publish_numbered(pub, 12);  // pushes both out of the ring

    {
        // From the replay.
        auto s = make_subscriber("t", cfg, StartPosition::FromCursor{0});
        std::uint8_t small[4];
        auto r = s.try_receive_one_into_slice(small);
        ASSERT_FALSE(r.has_value());
        const auto* big = r.error().get_if<Error::MessageTooLarge>();
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big->len, 5u);
        EXPECT_EQ(big->slot_size, 4u);
        auto next = s.try_receive_one_into_slice(small);
        ASSERT_TRUE(next.has_value() && next->has_value());
        EXPECT_EQ(**next, 4u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 4), "next");
    }

    // And from the ring.
    auto s = make_subscriber("t", cfg, StartPosition::History{1});
    ASSERT_TRUE(pub.publish(bytes("toolong")).has_value());
    std::uint8_t six[6];
    ByteVec skip;
    ASSERT_TRUE(s.try_receive_into(skip));  // m11
    auto r = s.try_receive_one_into_slice(six);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get_if<Error::MessageTooLarge>()->len, 7u);
    EXPECT_EQ(r.error().get_if<Error::MessageTooLarge>()->slot_size, 6u);
    ASSERT_TRUE(pub.publish(bytes("fits")).has_value());
    auto ok = s.try_receive_one_into_slice(six);
    ASSERT_TRUE(ok.has_value() && ok->has_value());
    EXPECT_EQ(**ok, 4u);
}

TEST(Subscriber, TooManySubscribersAndTheEntryFreedByDestruction) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 2);
    auto pub = make_publisher("t", cfg);
    auto a = make_subscriber("t", cfg);
    std::optional<Subscriber> b(make_subscriber("t", cfg));
    auto r = Subscriber::connect_with("t", cfg, Duration{1, 0}, StartPosition::Latest{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get_if<Error::TooManySubscribers>()->limit, 2u);
    b.reset();
    EXPECT_TRUE(Subscriber::connect_with("t", cfg, Duration{1, 0}, StartPosition::Latest{}).has_value());

    const auto none = topic_config(dir.path(), 8, 16, 0);
    auto p0 = make_publisher("zero", none);
    auto z = Subscriber::connect_with("zero", none, Duration{1, 0}, StartPosition::Latest{});
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(z.error().get_if<Error::TooManySubscribers>()->limit, 0u);
}

TEST(Subscriber, ConnectTimeouts) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    // Never published: retried for the whole time-out; zero tries once.
    auto r = Subscriber::connect_with("never", cfg, Duration{0, 30'000'000}, StartPosition::Latest{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get_if<Error::ConnectTimeout>()->what, "never");
    EXPECT_FALSE(Subscriber::connect_with("never", cfg, Duration{}, StartPosition::Latest{}).has_value());

    // A ring file without a listener: the entry is claimed, then freed.
    { auto gone = make_publisher("t", cfg); }
    auto orphan = Subscriber::connect_with("t", cfg, Duration{0, 30'000'000}, StartPosition::Latest{});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().get_if<Error::ConnectTimeout>()->what, "t");
    auto ring = RingBuffer::open(topic_files::ring(dir / "t"));
    ASSERT_TRUE(ring.has_value());
    for (std::size_t i = 0; i < ring->max_subscribers(); ++i) {
        EXPECT_EQ(ring->cursor_entry(i).load(), RingBuffer::CURSOR_FREE);
    }
}

TEST(Subscriber, SubscriberUsesTheRingsGeometryNotItsOwnConfig) {
    TempDir dir;
    auto pub = make_publisher("t", topic_config(dir.path(), 8, 16, 4));
    auto s = make_subscriber("t", topic_config(dir.path(), 1000, 5, 0));
    EXPECT_EQ(s.max_payload_size(), 16u);
    ASSERT_TRUE(pub.publish(bytes("sixteen bytes...")).has_value());
    ByteVec buf;
    ASSERT_TRUE(s.try_receive_into(buf));
    EXPECT_EQ(str(buf), "sixteen bytes...");
}

TEST(Subscriber, PublisherKilledThenReplaced) {
    auto& sink = testing::capture();
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    testing::Signal go, done;
    Child publisher([&] {
        auto p = Publisher::create("t", cfg);
        if (!p) return testing::child_fails(1, "create: " + testing::err_text(p.error()));
        if (auto w = p->wait_for_subscribers(1, Duration{20, 0}); !w) {
            return testing::child_fails(1, "waiting for the subscriber: " + testing::err_text(w.error()));
        }
        if (!go.wait()) return testing::child_fails(2, "no go from the parent");
        if (auto r = p->publish(bytes("last")); !r) {
            return testing::child_fails(3, "publish: " + testing::err_text(r.error()));
        }
        if (!done.notify()) return testing::child_fails(4, "notify failed");
        ::pause();
        return 0;
    });
    auto s = make_subscriber("t", cfg);
    ASSERT_FALSE(s.arm_wakeup());
    ASSERT_TRUE(go.notify());
    ASSERT_TRUE(publisher.notified(done));
    publisher.kill();
    publisher.wait();

    ByteVec buf;
    ASSERT_TRUE(s.receive_into(buf).has_value());  // still in the ring
    EXPECT_EQ(str(buf), "last");
    // The hang-up wins over the pending wake-up unit.
    auto r = s.receive_into(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_error()->kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(r.error().io_error()->to_string(), "publisher disconnected");

    // A new publisher reuses the ring; the pending unit now meets another
    // generation.
    auto replacement = make_publisher("t", cfg);
    auto p = s.poll_recv();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().io_error()->kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(p.error().io_error()->to_string(), "publisher restarted (generation changed)");
    const auto events = sink.take("publisher restarted (generation changed); ending subscription");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "serin::subscriber");
    EXPECT_EQ(events[0].fields, "connected_generation=1 current_generation=2 cursor_idx=0");
}

TEST(Subscriber, WaitReadableSeesAChangedGeneration) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    auto pub = make_publisher("t", cfg);
    auto s = make_subscriber("t", cfg);
    ASSERT_TRUE(pub.accept_clients().has_value());
    // What a reusing publisher does to the header.
    auto other = RingBuffer::open(topic_files::ring(dir / "t"));
    other->generation().fetch_add(1);
    ASSERT_FALSE(s.arm_wakeup());
    ASSERT_TRUE(pub.publish(bytes("x")).has_value());
    // The message is read first; the wait after it meets the unit.
    ByteVec buf;
    ASSERT_TRUE(s.try_receive_into(buf));
    auto r = s.wait_readable(1000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_error()->to_string(), "publisher restarted (generation changed)");
}

TEST(Subscriber, EventLoopOperations) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    auto pub = make_publisher("t", cfg);
    auto s = make_subscriber("t", cfg);
    ASSERT_TRUE(pub.accept_clients().has_value());
    EXPECT_NE(s.fileno(), s.socket_fileno());

    // Data but no unit: poll_recv gives nothing.
    ASSERT_TRUE(pub.publish(bytes("a")).has_value());
    auto p = s.poll_recv();
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->has_value());
    EXPECT_TRUE(s.arm_wakeup());  // data there: not armed
    EXPECT_FALSE(s.drain_wakeup().value());

    ByteVec buf;
    ASSERT_TRUE(s.try_receive_into(buf));
    EXPECT_FALSE(s.arm_wakeup());
    ASSERT_TRUE(pub.publish(bytes("b")).has_value());
    p = s.poll_recv();
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ(str(**p), "b");

    // Timed waits run out as "nothing", not as an error.
    auto t = s.receive_timeout_into(Duration{0, 10'000'000}, buf);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(*t);
    t = s.receive_timeout_into(Duration{}, buf);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(*t);
    EXPECT_FALSE(s.wait_readable(0).value());
}

TEST(Subscriber, NoWakeUpIsLostAcrossProcesses) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 64, 16, 4);
    auto pub = make_publisher("t", cfg);
    constexpr std::uint64_t N = 3000;
    Child reader([&] {
        auto s = Subscriber::connect_with("t", cfg, Duration{10, 0}, StartPosition::Latest{});
        if (!s) return testing::child_fails(2, "connect: " + testing::err_text(s.error()));
        ByteVec buf;
        for (std::uint64_t c = 0; c < N; ++c) {
            // A lost wake-up leaves this wait to run out.
            auto got = s->receive_timeout_into(Duration{10, 0}, buf);
            if (!got) return testing::child_fails(3, fmt::format("m{}: {}", c, testing::err_text(got.error())));
            if (!*got) return testing::child_fails(3, fmt::format("m{} did not come within 10 s", c));
            if (str(buf) != "m" + std::to_string(c)) {
                return testing::child_fails(4, fmt::format("m{} expected, \"{}\" received", c, str(buf)));
            }
        }
        return 0;
    });
    ASSERT_TRUE(pub.wait_for_subscribers(1, Duration{20, 0}).has_value());
    const testing::Deadline give_up;
    for (std::uint64_t c = 0; c < N; ++c) {
        // Alternate bursts with pauses long enough for the reader to sleep.
        if (c % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(c % 3 == 0 ? 200 : 20));
        while (true) {
            auto r = pub.publish(bytes("m" + std::to_string(c)));
            if (r) break;
            // A full ring: the reader makes room, as long as it reads on.
            ASSERT_NE(r.error().get_if<Error::BusFull>(), nullptr);
            ASSERT_TRUE(reader.running()) << reader.wait();
            ASSERT_FALSE(give_up.passed()) << "the reader stayed a ring behind m" << c;
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(reader.wait(), 0);
}

TEST(Subscriber, HistoryOverCursorsTheRingNeverHeldDoesNotSpin) {
    TempDir dir;
    {
        auto before = make_publisher("t", topic_config(dir.path(), 8, 16, 4, true));
        publish_numbered(before, 30);
    }
    // Another geometry: a new ring file, its tail raised to the log's 30.
    const auto cfg = topic_config(dir.path(), 16, 16, 4, true);
    auto pub = make_publisher("t", cfg);
    auto s = make_subscriber("t", cfg, StartPosition::History{5});
    EXPECT_EQ(s.cursor(), 25u);
    ByteVec buf;
    EXPECT_FALSE(s.try_receive_into(buf));
    EXPECT_EQ(s.cursor(), 30u);
    EXPECT_EQ(s.lag(), 0u);
    EXPECT_EQ(pub.stats().lags, std::vector<std::uint64_t>{0});
    auto t = s.receive_timeout_into(Duration{0, 20'000'000}, buf);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(*t);
    publish_numbered(pub, 31);
    ASSERT_TRUE(s.receive_into(buf).has_value());
    EXPECT_EQ(str(buf), "m30");
}

TEST(Subscriber, ASubscriberHoldingAReplacedRingFileStartsOverWithTheNewOne) {
    TempDir dir;
    { auto old = make_publisher("t", topic_config(dir.path(), 8, 16, 4)); }
    // The old file stays without a listener: the subscriber maps it, claims
    // an entry, and retries the socket.
    std::optional<std::expected<Subscriber, Error>> got;
    std::thread connecting([&] {
        got.emplace(Subscriber::connect_with("t", topic_config(dir.path()), Duration{10, 0},
                                             StartPosition::Latest{}));
    });
    auto old_ring = RingBuffer::open(topic_files::ring(dir / "t"));
    ASSERT_TRUE(testing::eventually([&] { return old_ring->cursor_entry(0).load() != RingBuffer::CURSOR_FREE; }));
    // A publisher of another geometry replaces the file and binds the socket.
    auto pub = make_publisher("t", topic_config(dir.path(), 8, 32, 4));
    connecting.join();
    ASSERT_TRUE(got->has_value());
    Subscriber& s = **got;
    EXPECT_EQ(s.max_payload_size(), 32u);
    EXPECT_EQ(old_ring->cursor_entry(0).load(), RingBuffer::CURSOR_FREE);  // released in the old file
    ASSERT_TRUE(pub.publish(bytes("new")).has_value());
    ByteVec buf;
    ASSERT_TRUE(s.try_receive_into(buf));
    EXPECT_EQ(str(buf), "new");
    EXPECT_EQ(pub.stats().connected_sockets, 1u);
}

TEST(Subscriber, TheFreeMarkerIsNoStartCursor) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 1);
    auto pub = make_publisher("t", cfg);
    auto r = Subscriber::connect_with("t", cfg, Duration{1, 0},
                                      StartPosition::FromCursor{RingBuffer::CURSOR_FREE});
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), IoKind::InvalidInput);
    auto far = Subscriber::connect_with("t", cfg, Duration{1, 0},
                                        StartPosition::FromCursor{RingBuffer::CURSOR_FREE - 1});
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(pub.stats().active_subscribers, 1u);
}

TEST(Subscriber, SubscriptionSliceDrain) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    auto pub = make_publisher("t", cfg);
    ASSERT_TRUE(pub.publish(bytes("1234")).has_value());
    ASSERT_TRUE(pub.publish(bytes("123456")).has_value());
    ASSERT_TRUE(pub.publish(bytes("abcd")).has_value());
    wait_durable(pub);
    publish_numbered(pub, 12);  // pushes the first three out of the ring

    // From the replay: a fit, a record that is too long (consumed), a fit.
    Subscription sub(make_subscriber("t", cfg, StartPosition::FromCursor{0}));
    std::uint8_t four[4];
    EXPECT_EQ(sub.try_recv_into_slice(four), std::optional<std::uint64_t>(4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "1234");
    EXPECT_EQ(sub.try_recv_into_slice(four), std::optional<std::uint64_t>(Subscription::SKIPPED));
    EXPECT_EQ(sub.try_recv_into_slice(four), std::optional<std::uint64_t>(4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "abcd");

    // From the ring: a message too long for the slice is skipped.
    Subscription live(make_subscriber("t", cfg));
    ASSERT_TRUE(pub.publish(bytes("toolong")).has_value());
    ASSERT_TRUE(pub.publish(bytes("ok")).has_value());
    EXPECT_EQ(live.try_recv_into_slice(four), std::optional<std::uint64_t>(Subscription::SKIPPED));
    EXPECT_EQ(live.try_recv_into_slice(four), std::optional<std::uint64_t>(2));
    EXPECT_EQ(live.try_recv_into_slice(four), std::nullopt);
}

TEST(Subscriber, SubscriptionSliceDrainDropsAReplayErrorSilently) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 20);
    wait_durable(pub);
    corrupt_first_record(dir);
    Subscription sub(make_subscriber("t", cfg, StartPosition::FromCursor{0}));
    std::uint8_t buf[16];
    const auto n = sub.try_recv_into_slice(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "m16");  // the ring, skipped ahead
}

TEST(Subscriber, DestructionFreesTheEntryAtOnce) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    auto pub = make_publisher("t", cfg);
    { auto s = make_subscriber("t", cfg); EXPECT_EQ(pub.stats().active_subscribers, 1u); }
    EXPECT_EQ(pub.stats().active_subscribers, 0u);
}

TEST(Subscriber, ConnectedEvent) {
    auto& sink = testing::capture();
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    auto pub = make_publisher("t", cfg);
    publish_numbered(pub, 20);
    wait_durable(pub);
    auto live = make_subscriber("t", cfg);
    auto replaying = make_subscriber("t", cfg, StartPosition::FromCursor{3});
    const auto events = sink.take("subscriber connected");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].fields,
              "topic=\"t\" cursor=20 cursor_idx=0 generation=1 replaying_via_wal=false");
    EXPECT_EQ(events[1].fields,
              "topic=\"t\" cursor=3 cursor_idx=1 generation=1 replaying_via_wal=true");
}

}  // namespace
}  // namespace serin
