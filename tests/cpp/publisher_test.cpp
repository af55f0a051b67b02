/*
 * Drives a real publisher over rings, sockets and eventfds in a temporary directory and checks
 * what it returns, counts, logs and wakes. A subscriber connects by itself, but the publisher
 * learns of it only in an acceptance pass, run by publish or by accept_clients. Wake-ups go
 * through a flag in the subscriber's ring entry: the subscriber arms it, and a broadcast spends it
 * and writes one unit to the descriptor held for that client. Tests of wake-ups therefore keep the
 * order accept, arm, publish, drain, and tests of entry reuse break that order on purpose.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "base/topic_files.hpp"
#include "capture_sink.hpp"
#include "transport_util.hpp"
#include "waker.hpp"
#include "wal/record.hpp"
#include "wal/segment_io.hpp"

namespace serin {
namespace {

using testing::bytes;
using testing::Child;
using testing::make_publisher;
using testing::make_subscriber;
using testing::str;
using testing::TempDir;
using testing::topic_config;

// Units pending on a subscriber's wake-up descriptor (drains them).
int drain_units(Subscriber& s) {
    // Each true from drain_wakeup counts as one unit taken. An error comes out through value()
    // instead of passing for an empty descriptor.
    int n = 0;
    while (s.drain_wakeup().value()) ++n;
    return n;
}

// Connects without sending the descriptor message, so a test can play a client that sends a bad
// one or none. The connect succeeds while the connection still waits to be accepted, so no publish
// has to run at the same time.
UniqueFd raw_connect(const std::filesystem::path& sock) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays terminated; a
    // longer path would be cut.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

TEST(Publisher, OnePublisherPerTopicInThisAndOtherProcesses) {
    TempDir dir;
    const auto cfg = topic_config(dir.path());
    {
        // The block ends the first publisher's life before the child starts, so the child finds
        // the topic free.
        auto first = make_publisher("t", cfg);
        auto second = Publisher::create("t", cfg);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().get_if<Error::AlreadyPublishing>()->topic, "t");
    }
    testing::Signal ready;
    Child other([&] {
        auto p = Publisher::create("t", cfg);
        if (!p) return testing::child_fails(1, "create: " + testing::err_text(p.error()));
        // Notifying only once the publisher exists guarantees that the parent's attempt below
        // meets a held topic.
        if (!ready.notify()) return testing::child_fails(2, "notify failed");
        ::pause();
        return 0;
    });
    ASSERT_TRUE(other.notified(ready));
    auto mine = Publisher::create("t", cfg);
    ASSERT_FALSE(mine.has_value());
    EXPECT_NE(mine.error().get_if<Error::AlreadyPublishing>(), nullptr);
    // A kill runs no destructors, so the next create succeeds only if the hold on the topic ends
    // with the process itself.
    other.kill();
    EXPECT_EQ(other.wait(), 128 + SIGKILL);
    EXPECT_TRUE(Publisher::create("t", cfg).has_value());
    // The lock file outlives its holders and is empty: its presence does not mean that the topic
    // is taken. file_size would throw if it were gone.
    EXPECT_EQ(std::filesystem::file_size(topic_files::producer_lock(dir / "t")), 0u);
}

TEST(Publisher, ExactSizeIsPublishedOneByteMoreIsRefusedBeforeAccepting) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16);
    auto pub = make_publisher("t", cfg);
    ASSERT_TRUE(pub.publish(bytes(std::string(16, 'x'))).has_value());
    auto sub = make_subscriber("t", cfg);  // connected, not accepted yet
    auto r = pub.publish(bytes(std::string(17, 'x')));
    ASSERT_FALSE(r.has_value());
    const auto* big = r.error().get_if<Error::MessageTooLarge>();
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->len, 17u);
    EXPECT_EQ(big->slot_size, 16u);
    // Still 0 although the subscriber has connected: the size check comes before the acceptance
    // pass, so a refused message changes nothing.
    EXPECT_EQ(pub.stats().connected_sockets, 0u);
    EXPECT_EQ(pub.stats().tail, 1u);
    // An empty payload is a valid message, and this publish gets as far as accepting the waiting
    // subscriber.
    ASSERT_TRUE(pub.publish(bytes("")).has_value());
    EXPECT_EQ(pub.stats().connected_sockets, 1u);
}

TEST(Publisher, BusFullExactlyAtALagOfCapacity) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 4, 16, 4, /*wal=*/true);
    auto pub = make_publisher("t", cfg);
    auto sub = make_subscriber("t", cfg);
    // The subscriber reads nothing, so four messages in a ring of 4 put it at a lag of 4, which
    // leaves no free slot.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pub.publish(bytes("m")).has_value());
    auto r = pub.publish(bytes("m"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().get_if<Error::BusFull>(), nullptr);
    auto s = pub.stats();
    EXPECT_EQ(s.full_rejected_total, 1u);
    EXPECT_EQ(s.published_total, 4u);
    EXPECT_EQ(s.tail, 4u);
    ASSERT_TRUE(s.wal.has_value());
    // The refused message did not reach the log either. Had it been appended first, the log would
    // be at 5 while the ring's tail stayed at 4.
    EXPECT_EQ(s.wal->pending_cursor, 4u);
    EXPECT_EQ(s.lags, std::vector<std::uint64_t>{4});

    ByteVec buf;
    // One message read brings the lag to 3, which is enough for the next publish.
    ASSERT_TRUE(sub.try_receive_into(buf));
    EXPECT_TRUE(pub.publish(bytes("m")).has_value());
    EXPECT_EQ(pub.stats().wal->pending_cursor, 5u);
}

TEST(Publisher, NoClaimedEntryNeverFullAndAnEntryAboveTheTailCountsAsZero) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 2, 16);
    auto pub = make_publisher("t", cfg);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pub.publish(bytes("m")).has_value());
    // The entry's cursor is 100 while the tail is 10. A plain unsigned tail minus cursor would
    // wrap to a huge lag and make the ring look full, so such an entry has to count as 0.
    auto ahead = make_subscriber("t", cfg, StartPosition::FromCursor{100});
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pub.publish(bytes("m")).has_value());
    EXPECT_EQ(pub.stats().lags, std::vector<std::uint64_t>{0});
}

TEST(Publisher, DropOldestNeverRefusesAndALappedReaderSkipsAhead) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 4, 16, 4, false, Backpressure::DropOldest);
    auto pub = make_publisher("t", cfg);
    auto sub = make_subscriber("t", cfg);
    testing::publish_numbered(pub, 10);
    EXPECT_EQ(pub.stats().full_rejected_total, 0u);
    ByteVec buf;
    ASSERT_TRUE(sub.try_receive_into(buf));
    // m0 to m9 put the tail at 10, so a ring of 4 still holds m6 to m9. The lapped reader resumes
    // at m8 and not at the oldest one, which leaves it some distance from the slots written next.
    EXPECT_EQ(str(buf), "m8");
    EXPECT_EQ(sub.cursor(), 9u);
}

TEST(Publisher, PublishManyWithRoomForK) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 4, 16);
    auto pub = make_publisher("t", cfg);
    auto sub = make_subscriber("t", cfg);
    ASSERT_TRUE(pub.publish(bytes("a")).has_value());
    const std::vector<ByteSpan> five(5, bytes("b"));
    auto n = pub.publish_many(five);
    ASSERT_TRUE(n.has_value());
    // One of the 4 slots is in use, so 3 of the 5 payloads fit and the count written tells the
    // caller where to go on.
    EXPECT_EQ(*n, 3u);
    const auto s = pub.stats();
    EXPECT_EQ(s.published_total, 4u);
    // A batch cut short is a success and not a rejection, so this counter stays at 0.
    EXPECT_EQ(s.full_rejected_total, 0u);
    EXPECT_EQ(s.tail, 4u);
}

// The slowest subscriber sets the room; the batch stops exactly there.
TEST(Publisher, PublishManyStopsAtTheSlowestSubscriber) {
    struct Case {
        std::size_t read_a, read_b;  // messages each subscriber took of the first 6
        std::uint64_t written;       // of a batch of 10 into a ring of 8
    };
    // The room is 8 less the larger lag at tail 6. With 3 and 5 read the lags are 3 and 1, so 5
    // fit; with 0 and 6 read the lag of 6 leaves 2, however far the other one is.
    for (const Case c : {Case{0, 0, 2}, Case{6, 0, 2}, Case{0, 6, 2}, Case{3, 5, 5}, Case{6, 6, 8}}) {
        SCOPED_TRACE(::testing::Message() << "read " << c.read_a << " and " << c.read_b);
        TempDir dir;
        const auto cfg = topic_config(dir.path(), 8, 16);
        auto pub = make_publisher("t", cfg);
        auto a = make_subscriber("t", cfg);
        auto b = make_subscriber("t", cfg);
        testing::publish_numbered(pub, 6);
        ByteVec buf;
        for (std::size_t i = 0; i < c.read_a; ++i) ASSERT_TRUE(a.try_receive_into(buf));
        for (std::size_t i = 0; i < c.read_b; ++i) ASSERT_TRUE(b.try_receive_into(buf));
        const std::vector<ByteSpan> ten(10, bytes("x"));
        EXPECT_EQ(pub.publish_many(ten).value(), c.written);
        // Room made while the ring is full is found by the next batch.
        ASSERT_TRUE(a.try_receive_into(buf));
        // Both have to read one, since the slower one decides. Its lag goes from 8 to 7, which
        // gives room for exactly one message in every case.
        ASSERT_TRUE(b.try_receive_into(buf));
        EXPECT_EQ(pub.publish_many(ten).value(), 1u);
    }
}

TEST(Publisher, PublishManyEmptyAndTooLargeThirdPayload) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 4);
    auto pub = make_publisher("t", cfg);
    auto sub = make_subscriber("t", cfg);
    // Accepting first gives the publisher the descriptor, so the wake-ups below depend on the
    // armed flag alone.
    ASSERT_TRUE(pub.accept_clients().has_value());

    ASSERT_FALSE(sub.arm_wakeup());
    // An empty batch must not spend the armed flag: the batch below is expected to wake the
    // subscriber without another arming.
    EXPECT_EQ(pub.publish_many({}).value(), 0u);
    EXPECT_EQ(drain_units(sub), 0);

    const std::string big(5, 'z');
    // Slots hold 4 bytes, so the third payload of 5 is refused once the first two are in the ring.
    const std::vector<ByteSpan> batch{bytes("one"), bytes("two"), bytes(big), bytes("four")};
    auto r = pub.publish_many(batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get_if<Error::MessageTooLarge>()->len, 5u);
    const auto s = pub.stats();
    EXPECT_EQ(s.tail, 2u);
    // A batch that ends in an error adds nothing to this counter, although its first two messages
    // stay published and the tail shows them.
    EXPECT_EQ(s.published_total, 0u);
    EXPECT_EQ(drain_units(sub), 1);  // woken once for what was written
}

TEST(Publisher, OneUnitPerPublishAndPerBatchToArmedSubscribersOnly) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 16, 16);
    auto pub = make_publisher("t", cfg);
    auto armed = make_subscriber("t", cfg);
    auto idle = make_subscriber("t", cfg);
    ASSERT_TRUE(pub.accept_clients().has_value());

    ASSERT_FALSE(armed.arm_wakeup());
    ASSERT_TRUE(pub.publish(bytes("1")).has_value());
    EXPECT_EQ(drain_units(armed), 1);
    EXPECT_EQ(drain_units(idle), 0);
    EXPECT_EQ(pub.stats().wakeups_sent_total, 1u);
    // The publish cleared the flag it found armed, which is why the next one sends nothing until
    // the subscriber arms again.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pub.ring().wakeup_armed(i).load(), 0u);

    // Not re-armed: no unit, no count.
    ASSERT_TRUE(pub.publish(bytes("2")).has_value());
    EXPECT_EQ(drain_units(armed), 0);
    EXPECT_EQ(pub.stats().wakeups_sent_total, 1u);

    ByteVec buf;
    // Everything is read before arming again, so that the subscriber is once more waiting with
    // nothing unread, as it was at the first arming.
    while (armed.try_receive_into(buf)) {
    }
    ASSERT_FALSE(armed.arm_wakeup());
    const std::vector<ByteSpan> batch(5, bytes("b"));
    EXPECT_EQ(pub.publish_many(batch).value(), 5u);
    // Five messages give one unit, so a woken reader has to read until the ring is empty and not
    // once per unit.
    EXPECT_EQ(drain_units(armed), 1);
    EXPECT_EQ(pub.stats().wakeups_sent_total, 2u);
}

TEST(Publisher, ReleasedSubscriberIsDroppedWithItsEvent) {
    auto& sink = testing::capture();
    TempDir dir;
    const auto cfg = topic_config(dir.path());
    auto pub = make_publisher("t", cfg);
    {
        auto sub = make_subscriber("t", cfg);
        ASSERT_TRUE(pub.accept_clients().has_value());
        EXPECT_EQ(pub.stats().connected_sockets, 1u);
    }
    // The subscriber gave up its entry when the block ended; the publish is what makes the
    // publisher look at its clients and let this one go.
    ASSERT_TRUE(pub.publish(bytes("x")).has_value());
    const auto s = pub.stats();
    EXPECT_EQ(s.connected_sockets, 0u);
    EXPECT_EQ(s.subscribers_dropped_total, 1u);
    EXPECT_EQ(s.active_subscribers, 0u);
    const auto events = sink.take("subscriber dropped (cursor released; clean disconnect)");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "serin::publisher");
    // The event is written after the client is removed, so the count it carries no longer includes
    // it.
    EXPECT_EQ(events[0].fields, "remaining_clients=0");
}

TEST(Publisher, SubscriberWhoseWakeFailsIsDroppedWithItsEvent) {
    auto& sink = testing::capture();
    TempDir dir;
    const auto cfg = topic_config(dir.path());
    auto pub = make_publisher("t", cfg);
    auto sub = make_subscriber("t", cfg);
    ASSERT_TRUE(pub.accept_clients().has_value());
    // An eventfd one below its limit refuses the publisher's unit.
    const std::uint64_t nearly_full = 0xfffffffffffffffeULL;
    // This is the largest value an eventfd counter can hold. The write itself is accepted, but
    // adding one more unit is not possible until someone reads.
    ASSERT_EQ(::write(sub.fileno(), &nearly_full, 8), 8);
    ASSERT_FALSE(sub.arm_wakeup());
    ASSERT_TRUE(pub.publish(bytes("x")).has_value());
    const auto s = pub.stats();
    EXPECT_EQ(s.connected_sockets, 0u);
    EXPECT_EQ(s.subscribers_dropped_total, 1u);
    // The counter is 1 even though the descriptor took nothing, so it is not a count of units
    // delivered.
    EXPECT_EQ(s.wakeups_sent_total, 1u);
    EXPECT_EQ(sink.take("subscriber dropped (wake failed; peer closed)").size(), 1u);
}

TEST(Publisher, NewSubscriberOnAReusedEntryIsWokenNotItsPredecessor) {
    TempDir dir;
    // With a table of one entry the second subscriber has to take the index the first one had.
    const auto cfg = topic_config(dir.path(), 8, 16, 1);
    auto pub = make_publisher("t", cfg);
    {
        auto first = make_subscriber("t", cfg);
        ASSERT_TRUE(pub.publish(bytes("a")).has_value());  // accepts it
    }
    // The successor claims the same (only) entry before any broadcast has
    // noticed that the first one left.
    auto second = make_subscriber("t", cfg);
    std::thread waiter([&] {
        ByteVec buf;
        // The long limit only bounds a failure: a wake-up sent to the wrong descriptor shows as a
        // timed-out receive and not as a hang.
        auto got = second.receive_timeout_into(Duration{20, 0}, buf);
        EXPECT_TRUE(got.has_value() && *got);
        EXPECT_EQ(str(buf), "b");
    });
    // Publishing before the flag is set would let the waiter find the message by itself, and the
    // test would pass without any wake-up.
    ASSERT_TRUE(testing::eventually([&] { return pub.ring().wakeup_armed(0).load() == 1; }));
    ASSERT_TRUE(pub.publish(bytes("b")).has_value());
    waiter.join();
    EXPECT_EQ(pub.stats().connected_sockets, 1u);
    // The first client is dropped even though its entry is claimed again, so a claimed entry alone
    // does not keep an old connection.
    EXPECT_EQ(pub.stats().subscribers_dropped_total, 1u);
}

TEST(Publisher, SuccessorArmedBeforeItIsAcceptedIsStillWoken) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 1);
    auto pub = make_publisher("t", cfg);
    {
        auto first = make_subscriber("t", cfg);
        ASSERT_TRUE(pub.accept_clients().has_value());
    }
    // The successor claims the entry, connects and arms after a publish's
    // acceptance pass; that publish's broadcast still walks the old client
    // and spends the successor's armed flag on the old descriptor.
    auto second = make_subscriber("t", cfg);
    ASSERT_FALSE(second.arm_wakeup());
    // Called on its own, this stands for the second half of a publish whose acceptance pass ran
    // before the successor connected.
    pub.broadcast_wakeup();
    EXPECT_EQ(pub.ring().wakeup_armed(0).load(), 0u);
    // The successor is now in the dangerous state: its flag is spent, yet it has no unit and would
    // sleep on.
    EXPECT_FALSE(second.drain_wakeup().value());
    // The next publish accepts it, drops the old client, and gives it a unit.
    ASSERT_TRUE(pub.publish(bytes("m")).has_value());
    // Its flag was no longer armed when this publish began, so the unit cannot depend on the flag;
    // being accepted is what earns it.
    EXPECT_TRUE(second.drain_wakeup().value());
    // Both units written count: the one spent on the old descriptor and the
    // one given to the successor.
    EXPECT_EQ(pub.stats().wakeups_sent_total, 2u);
    ByteVec buf;
    EXPECT_TRUE(second.try_receive_into(buf));
}

TEST(Publisher, LogAppendFailureKeepsTheMessageOutOfTheRing) {
    TempDir dir;
    // Slots larger than the log's record limit.
    const auto cfg = topic_config(dir.path(), 4, MAX_PAYLOAD_LEN + 2, 4, true);
    auto pub = make_publisher("t", cfg);
    auto sub = make_subscriber("t", cfg);
    ASSERT_TRUE(pub.accept_clients().has_value());
    // One byte over the log's limit and one under the slot size: the ring's own size check passes
    // and the log is what refuses.
    const std::string huge(MAX_PAYLOAD_LEN + 1, 'h');

    auto r = pub.publish(bytes(huge));
    ASSERT_FALSE(r.has_value());
    const auto* w = r.error().get_if<Error::Wal>();
    ASSERT_NE(w, nullptr);
    EXPECT_NE(std::get_if<WalError::PayloadTooLarge>(&w->error.value), nullptr);
    // The log is written before the ring, so a failed append leaves no message that readers could
    // see but a replay could not find.
    EXPECT_EQ(pub.stats().tail, 0u);
    EXPECT_EQ(pub.stats().published_total, 0u);

    ASSERT_FALSE(sub.arm_wakeup());
    const std::vector<ByteSpan> batch{bytes("one"), bytes(huge), bytes("three")};
    auto n = pub.publish_many(batch);
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().get_if<Error::Wal>(), nullptr);
    const auto s = pub.stats();
    EXPECT_EQ(s.tail, 1u);
    // Log and ring agree at 1: the batch stopped at the second payload, and the third was not
    // tried.
    EXPECT_EQ(s.wal->pending_cursor, 1u);
    EXPECT_EQ(s.published_total, 0u);
    // The error does not suppress the wake-up for the message that did go in; without it an armed
    // reader would sleep on unread data.
    EXPECT_EQ(drain_units(sub), 1);
    ByteVec buf;
    ASSERT_TRUE(sub.try_receive_into(buf));
    EXPECT_EQ(str(buf), "one");
    EXPECT_FALSE(sub.try_receive_into(buf));
}

// Under the every-append mode a failed sync leaves the record in the log and
// the tail steps over its cursor. Its slot is left vacant: no reader takes
// it for a message, not even at cursor 0, whose never-written slot reads
// like an empty message; a start at that cursor gets the record from the log.
TEST(Publisher, ACursorSteppedOverAfterAFailedSyncIsNoMessage) {
    // Static because the hook is a lambda without captures and can reach only such variables.
    static int syncs = 0;
    struct Hook {
        // The header sync of the first segment passes, the first record's fails.
        Hook() {
            syncs = 0;
            segment_io::hooks.sync_file = [](int fd) {
                if (++syncs != 2) return ::fdatasync(fd);
                errno = EIO;
                return -1;
            };
        }
        // The hook is declared before the publisher and so destroyed after it, which keeps it in
        // place for any sync made on closing. Clearing it keeps it from reaching later tests.
        ~Hook() { segment_io::hooks.sync_file = nullptr; }
    } hook;
    TempDir dir;
    auto cfg = topic_config(dir.path(), 8, 16, 4, true);
    cfg.wal.sync_mode = WalSyncMode::EveryAppend;
    auto pub = make_publisher("t", cfg);
    // The publish reports an error although the record is in the log, so an error here does not
    // mean that the message is gone.
    ASSERT_FALSE(pub.publish(bytes("m0")).has_value());
    EXPECT_EQ(pub.ring().tail().load(), 1u);

    ByteVec buf;
    auto history = make_subscriber("t", cfg, StartPosition::History{8});
    EXPECT_FALSE(history.try_receive_into(buf)) << "read \"" << str(buf) << "\" at cursor 0";
    // The reader moved past the vacant cursor without returning anything, so it does not get stuck
    // there.
    EXPECT_EQ(history.cursor(), 1u);
    auto from = make_subscriber("t", cfg, StartPosition::FromCursor{0});
    ASSERT_TRUE(from.try_receive_into(buf));
    EXPECT_EQ(str(buf), "m0");
    EXPECT_EQ(from.cursor(), 1u);
}

TEST(Publisher, BadConnectionsFailOnePublishAndAreClosed) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 2);
    auto pub = make_publisher("t", cfg);

    // An entry index beyond the ring's table.
    auto efd = make_wakeup_fd();
    auto bad = raw_connect(topic_files::socket(dir / "t"));
    // A table of 2 has the indexes 0 and 1, so 2 is the first one out of range.
    ASSERT_TRUE(send_fd(bad.get(), efd->get(), 2).has_value());
    auto r = pub.publish(bytes("x"));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), IoKind::InvalidData);
    // The bad connection is met in the acceptance pass, before the message is written, so the
    // caller can publish it again without a duplicate.
    EXPECT_EQ(pub.stats().tail, 0u);

    // A connection that never sends is given up after a bounded wait.
    auto silent = raw_connect(topic_files::socket(dir / "t"));
    r = pub.publish(bytes("x"));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), IoKind::TimedOut);

    // Each bad connection costs one publish only. Were it kept or left in the queue, this one
    // would fail too.
    EXPECT_TRUE(pub.publish(bytes("x")).has_value());
    EXPECT_EQ(pub.stats().connected_sockets, 0u);
    char c;
    // A read of 0 means that the other end has closed; on a connection still open this blocking
    // read would not return.
    EXPECT_EQ(::read(bad.get(), &c, 1), 0);  // closed by the publisher
    EXPECT_EQ(::read(silent.get(), &c, 1), 0);
}

// Signals do not stretch the wait for a connection's descriptor message.
TEST(Publisher, ASilentConnectionIsGivenUpOnTimeUnderSignals) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 2);
    auto pub = make_publisher("t", cfg);
    auto silent = raw_connect(topic_files::socket(dir / "t"));

    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};  // no SA_RESTART: each signal ends a wait early
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
    itimerval every{{0, 10'000}, {0, 10'000}};  // every 10 ms, within each 50 ms wait
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
    // Should each signal restart the wait, this ends the signals after a
    // while so that the test ends either way.
    std::promise<void> published;
    // Turns the timer off as soon as the publish returns, or after 3 seconds if it does not.
    std::thread stopper([done = published.get_future()] {
        done.wait_for(std::chrono::seconds(3));
        // An all-zero interval and value disarm the timer.
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = pub.publish(bytes("x"));
    const auto took = std::chrono::steady_clock::now() - start;
    published.set_value();
    // The timer has to be off before the old handler comes back, since a late SIGALRM under the
    // default action would end the test process.
    stopper.join();
    ::sigaction(SIGALRM, &old, nullptr);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr);
    // The text is that of an ordinary time-out, so the interrupted waits went on and did not
    // surface as an error of their own.
    EXPECT_EQ(r.error().io_error()->to_string(), "subscriber sent no wake-up descriptor within 50 ms");
    // Far above the 50 ms wait but below the stopper's 3 seconds, so a publish that ended only
    // because the signals stopped fails here.
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(Publisher, SocketPathTooLongFailsAfterTheRingAndReleasesTheLock) {
    TempDir dir;
    // <dir>/<long>/signal.sock reaches 108 bytes.
    // All of the path but the topic's own characters.
    const std::size_t base = topic_files::socket(dir / "x").native().size() - 1;
    // With a base of 40 bytes, for example, the topic gets 68 characters. A Linux socket address
    // has 108 bytes for the path with its terminator, so 108 characters are one too many.
    const std::string topic(108 - base, 'x');
    ASSERT_EQ(topic_files::socket(dir / topic).native().size(), 108u);
    for (bool wal : {false, true}) {
        const auto cfg = topic_config(dir.path(), 8, 16, 4, wal);
        auto r = Publisher::create(topic, cfg);
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().io_error(), nullptr);
        EXPECT_EQ(r.error().io_error()->kind(), IoKind::InvalidInput);
        // The ring file is there because the socket is set up after it, so a failed create can
        // leave files behind.
        EXPECT_TRUE(std::filesystem::exists(topic_files::ring(dir / topic)));
        EXPECT_FALSE(in_process_lock_held(topic_files::producer_lock(dir / topic)));
        // The lock taken here is a temporary and is released at the end of the statement, so the
        // next round can create again.
        EXPECT_TRUE(acquire_producer_lock(topic, dir / topic).has_value());
    }
    // One byte shorter works.
    const auto cfg = topic_config(dir.path());
    EXPECT_TRUE(Publisher::create(topic.substr(1), cfg).has_value());
}

TEST(Publisher, StatsOnNewAndReusedRings) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 8, 16, 4);
    {
        auto pub = make_publisher("t", cfg);
        const auto s = pub.stats();
        EXPECT_EQ(s.tail, 0u);
        EXPECT_EQ(s.active_subscribers, 0u);
        EXPECT_TRUE(s.lags.empty());
        EXPECT_EQ(s.connected_sockets, 0u);
        EXPECT_EQ(s.published_total + s.full_rejected_total + s.subscribers_dropped_total +
                      s.wakeups_sent_total,
                  0u);
        EXPECT_FALSE(s.wal.has_value());
    }
    // A subscriber that outlives its publisher keeps its entry across reuse.
    std::optional<Subscriber> sub;
    {
        auto pub = make_publisher("t", cfg);
        sub.emplace(make_subscriber("t", cfg));
        testing::publish_numbered(pub, 3);
    }
    auto pub = make_publisher("t", cfg);
    // Each of the three creations raised the generation by one, the two that reused the file
    // included.
    EXPECT_EQ(pub.ring().generation().load(), 3u);
    const auto s = pub.stats();
    EXPECT_EQ(s.tail, 0u);
    // The reset on reuse leaves the table of entries alone; clearing it would cut off a subscriber
    // that is still alive.
    EXPECT_EQ(s.active_subscribers, 1u);
    EXPECT_EQ(s.lags, std::vector<std::uint64_t>{0});  // entry above the reset tail
}

TEST(Publisher, WithTheLogTheTailFollowsThePendingCursor) {
    TempDir dir;
    const auto cfg = topic_config(dir.path(), 4, 16, 4, true);
    {
        auto pub = make_publisher("t", cfg);
        EXPECT_EQ(pub.ring().tail().load(), 0u);
        // Five messages pass through a ring of 4, so after the restart the log, not the ring's
        // size, accounts for the cursor.
        testing::publish_numbered(pub, 5);
        EXPECT_EQ(pub.stats().wal->pending_cursor, 5u);
    }
    auto pub = make_publisher("t", cfg);  // ring reused: tail reset, then raised
    EXPECT_EQ(pub.ring().generation().load(), 2u);
    // The log was recovered up to 5 and the tail is raised to match, so the next message takes
    // cursor 5 in both. A tail left at 0 would reuse cursors the log already holds.
    EXPECT_EQ(pub.ring().tail().load(), 5u);
    ASSERT_TRUE(pub.publish(bytes("m5")).has_value());
    const auto s = pub.stats();
    EXPECT_EQ(s.tail, 6u);
    EXPECT_EQ(s.wal->pending_cursor, 6u);
    // The totals belong to this publisher object: the five appends of the one before it are not
    // included.
    EXPECT_EQ(s.wal->appends_total, 1u);
}

TEST(Publisher, WaitForSubscribers) {
    TempDir dir;
    const auto cfg = topic_config(dir.path());
    auto pub = make_publisher("t", cfg);
    // Zero subscribers are there at once, so even a zero time-out succeeds; asking for one with
    // the same time-out fails.
    EXPECT_TRUE(pub.wait_for_subscribers(0, Duration{}).has_value());
    auto r = pub.wait_for_subscribers(1, Duration{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get_if<Error::ConnectTimeout>()->what, "waiting for subscribers");

    // A time-out too large for any deadline waits without limit.
    std::optional<Subscriber> sub;
    std::thread joiner([&] { sub.emplace(make_subscriber("t", cfg)); });
    // Added to the current time these seconds would overflow and could give a deadline in the
    // past, which would end the wait at once.
    EXPECT_TRUE(pub.wait_for_subscribers(1, Duration{~std::uint64_t{0}, 999'999'999}).has_value());
    // The wait can end while the other thread is still storing its subscriber, so the join has to
    // come before sub goes out of scope.
    joiner.join();
}

TEST(Publisher, CreatedEventCarriesItsFields) {
    auto& sink = testing::capture();
    TempDir dir;
    auto pub = make_publisher("orders", topic_config(dir.path(), 8, 32, 4, false, Backpressure::DropOldest));
    const auto events = sink.take("publisher created");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    // The whole string is compared, so the order of the fields and the quotes around the topic
    // alone are part of what is checked.
    EXPECT_EQ(events[0].fields,
              "topic=\"orders\" ring_capacity=8 slot_size=32 wal_enabled=false backpressure=DropOldest");
}

}  // namespace
}  // namespace serin
