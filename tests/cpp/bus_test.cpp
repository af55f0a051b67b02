/*
 * Checks how Bus names, creates, caches, hands over and removes topics, using real files in a
 * temporary directory per test. Bus objects built on the same directory and bus name meet in the
 * same topic tree, so a second Bus stands in for a rival publisher or a separate subscriber. One
 * test forks a child to get a publisher in another process. Several tests read published_total to
 * tell a reused publisher from a new one, whose count starts again.
 */
#include <unistd.h>

#include "base/topic_files.hpp"
#include "transport_util.hpp"

namespace serin {
namespace {

using testing::bytes;
using testing::Child;
using testing::TempDir;

// The ring is small, but its 8 slots exceed the 4 messages a topic gets at most here, so no test
// overruns a reader. With the log disabled, what a subscriber reads comes from the ring.
BusConfig bus_config(const TempDir& dir) {
    BusConfig c;
    c.base_dir = dir.path();
    c.capacity = 8;
    c.slot_size = 32;
    c.max_subscribers = 4;
    c.wal.enabled = false;
    return c;
}

// The null check comes first, so an error without an I/O part gives false instead of being
// dereferenced.
bool invalid_input(const Error& e) {
    return e.io_error() != nullptr && e.io_error()->kind() == IoKind::InvalidInput;
}

TEST(Bus, NameRuleForBusAndTopicNames) {
    TempDir dir;
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
    // end at "a", a valid name.
    const std::string bad[] = {"", ".", "..", "a/b", "/abs", std::string("a\0b", 3)};
    for (const std::string& name : bad) {
        auto bus = Bus::with_config(name, bus_config(dir));  // building checks nothing
        auto good_topic = bus.publish("t", bytes("x"));
        ASSERT_FALSE(good_topic.has_value());
        EXPECT_TRUE(invalid_input(good_topic.error()));
        // Both name checks give the same error kind, so only the text shows that the bus name was
        // refused and not the topic.
        EXPECT_NE(testing::err_text(good_topic.error()).find("bus name"), std::string::npos);

        auto ok = Bus::with_config("b", bus_config(dir));
        const Duration t{0, 1'000'000};
        // These three calls share a result type, so one loop can check them all.
        std::vector<std::expected<void, Error>> voids;
        voids.push_back(ok.publish(name, bytes("x")));
        voids.push_back(ok.wait_for_subscribers(name, 0, t));
        voids.push_back(ok.clean_topic(name));
        for (auto& r : voids) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(invalid_input(r.error()));
            EXPECT_NE(testing::err_text(r.error()).find("topic name"), std::string::npos);
        }
        EXPECT_TRUE(invalid_input(ok.publish_many(name, {}).error()));
        EXPECT_TRUE(invalid_input(ok.take_publisher(name).error()));
        EXPECT_TRUE(invalid_input(ok.subscribe_timeout(name, t).error()));
        EXPECT_TRUE(invalid_input(ok.subscribe_with_history_timeout(name, 1, t).error()));
        EXPECT_TRUE(invalid_input(ok.subscribe_from_timeout(name, 0, t).error()));
        // These two lookups return no reason: a bad name looks the same as a topic this bus does
        // not publish.
        EXPECT_FALSE(ok.stats(name).has_value());
        EXPECT_TRUE(ok.slow_subscribers(name, 0).empty());
    }
    // Nothing was created anywhere.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // Odd but plain names are fine.
    auto bus = Bus::with_config("...", bus_config(dir));
    // Only the exact names "." and ".." are refused; three dots, or a dot inside a name, pass.
    EXPECT_TRUE(bus.publish("a.b", bytes("x")).has_value());
    EXPECT_TRUE(std::filesystem::exists(topic_files::ring(dir / "..." / "a.b")));
}

TEST(Bus, FirstPublishCreatesTheTreeAndTheCacheIsReused) {
    TempDir dir;
    auto cfg = bus_config(dir);
    cfg.base_dir = dir / "root";
    auto bus = Bus::with_config("b", cfg);
    EXPECT_FALSE(std::filesystem::exists(dir / "root"));
    ASSERT_TRUE(bus.publish("t", bytes("1")).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "root" / "b" / "t"));
    ASSERT_TRUE(bus.publish("t", bytes("2")).has_value());
    // publish_many returns how many messages it sent. The total below is then 1 + 1 + 2 = 4, which
    // holds only if one publisher served all three calls.
    EXPECT_EQ(bus.publish_many("t", {bytes("3"), bytes("4")}).value(), 2u);
    const auto s = bus.stats("t");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->published_total, 4u);
    EXPECT_EQ(bus.topic_config().base_dir, dir / "root" / "b");
}

TEST(Bus, FailedCreationCachesNothing) {
    TempDir dir;
    auto holder = Bus::with_config("b", bus_config(dir));
    ASSERT_TRUE(holder.publish("t", bytes("x")).has_value());
    auto other = Bus::with_config("b", bus_config(dir));
    auto r = other.publish("t", bytes("x"));
    ASSERT_FALSE(r.has_value());
    // The claim on a topic belongs to one publisher, not to the process: a second Bus in the same
    // process is refused too.
    EXPECT_NE(r.error().get_if<Error::AlreadyPublishing>(), nullptr);
    EXPECT_FALSE(other.stats("t").has_value());
    EXPECT_TRUE(other.slow_subscribers("t", 0).empty());
    // Each call tries again: once the holder is gone, it succeeds.
    ASSERT_TRUE(holder.clean_topic("t").has_value());
    EXPECT_TRUE(other.publish("t", bytes("x")).has_value());
    EXPECT_TRUE(other.stats("t").has_value());
}

TEST(Bus, TakePublisher) {
    TempDir dir;
    auto bus = Bus::with_config("b", bus_config(dir));
    ASSERT_TRUE(bus.publish("t", bytes("x")).has_value());
    // The optional lets the test end the publisher's life at a chosen point, with reset() below.
    std::optional<Publisher> taken;
    {
        auto p = bus.take_publisher("t");
        ASSERT_TRUE(p.has_value());
        // The moved-from publisher dies at the end of this block; the claim must survive that, as
        // the refusals below show.
        taken.emplace(std::move(*p));
    }
    EXPECT_FALSE(bus.stats("t").has_value());
    EXPECT_EQ(taken->stats().published_total, 1u);  // the cached one, not a new one
    // The second round shows that a refusal leaves nothing in the cache that would change the next
    // attempt.
    for (int i = 0; i < 2; ++i) {
        auto r = bus.publish("t", bytes("y"));
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().get_if<Error::AlreadyPublishing>(), nullptr);
    }
    EXPECT_NE(bus.take_publisher("t").error().get_if<Error::AlreadyPublishing>(), nullptr);
    EXPECT_TRUE(taken->publish(bytes("z")).has_value());
    taken.reset();
    ASSERT_TRUE(bus.publish("t", bytes("again")).has_value());
    // The count is 1, not 3: the bus made a new publisher once the taken one was gone.
    EXPECT_EQ(bus.stats("t")->published_total, 1u);

    // A topic never published: created, not cached.
    auto fresh = bus.take_publisher("u");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(bus.stats("u").has_value());
}

TEST(Bus, SlowSubscribers) {
    TempDir dir;
    auto bus = Bus::with_config("b", bus_config(dir));
    ASSERT_TRUE(bus.publish("t", bytes("0")).has_value());
    // A history of 1 starts this subscriber at message 0, while the next one starts after it, at
    // cursor 1.
    auto behind = bus.subscribe_with_history_timeout("t", 1, Duration{5, 0});
    auto current = bus.subscribe_timeout("t", Duration{5, 0});
    ASSERT_TRUE(behind.has_value() && current.has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus.publish("t", bytes("x")).has_value());
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // After four messages the next cursor is 4, so the lags are 4 - 0 = 4 and 4 - 1 = 3. The
    // threshold is inclusive: 4 still reports the first subscriber, 5 reports none.
    EXPECT_EQ(bus.slow_subscribers("t", 0), (Pairs{{0, 4}, {1, 3}}));
    EXPECT_EQ(bus.slow_subscribers("t", 4), (Pairs{{0, 4}}));
    EXPECT_TRUE(bus.slow_subscribers("t", 5).empty());
    EXPECT_TRUE(bus.slow_subscribers("other", 0).empty());
}

TEST(Bus, SubscribeFromAnotherBusObject) {
    TempDir dir;
    auto pub_bus = Bus::with_config("b", bus_config(dir));
    ASSERT_TRUE(pub_bus.publish("t", bytes("m0")).has_value());
    auto sub_bus = Bus::with_config("b", bus_config(dir));
    auto s = sub_bus.subscribe_from_timeout("t", 0, Duration{5, 0});
    ASSERT_TRUE(s.has_value());
    ByteVec buf;
    // No waiting is needed: m0 was in the ring before this subscriber joined, and starting at
    // cursor 0 reaches back to it.
    ASSERT_TRUE(s->try_receive_into(buf));
    EXPECT_EQ(testing::str(buf), "m0");
    // A bus can subscribe to a topic it publishes itself.
    EXPECT_TRUE(pub_bus.subscribe_timeout("t", Duration{5, 0}).has_value());
}

TEST(Bus, CleanTopic) {
    TempDir dir;
    auto bus = Bus::with_config("b", bus_config(dir));
    // Cleaning a topic that does not exist counts as success.
    EXPECT_TRUE(bus.clean_topic("missing").has_value());

    ASSERT_TRUE(bus.publish("mine", bytes("x")).has_value());
    // The bus's own cached publisher is no obstacle: cleaning drops it along with the files.
    ASSERT_TRUE(bus.clean_topic("mine").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "b" / "mine"));
    EXPECT_FALSE(bus.stats("mine").has_value());

    // Published by another process: refused, nothing removed.
    testing::Signal ready;
    Child other([&] {
        auto b = Bus::with_config("b", bus_config(dir));
        if (auto r = b.publish("theirs", bytes("x")); !r) {
            return testing::child_fails(1, "publish: " + testing::err_text(r.error()));
        }
        // The parent waits for this signal; without it, clean_topic could run before the topic
        // exists and succeed. The pause then keeps the publisher alive until the kill.
        if (!ready.notify()) return testing::child_fails(2, "notify failed");
        ::pause();
        return 0;
    });
    ASSERT_TRUE(other.notified(ready));
    auto r = bus.clean_topic("theirs");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get_if<Error::AlreadyPublishing>()->topic, "theirs");
    EXPECT_TRUE(std::filesystem::exists(topic_files::ring(dir / "b" / "theirs")));
    other.kill();
    // A child ended by a signal reports 128 plus the signal number, as shells do.
    EXPECT_EQ(other.wait(), 128 + SIGKILL);
    // SIGKILL runs no destructors, so the files are left behind, but the dead process no longer
    // holds the topic and cleaning succeeds.
    EXPECT_TRUE(bus.clean_topic("theirs").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "b" / "theirs"));

    // Published by a taken publisher of this process: refused too.
    auto taken = bus.take_publisher("held");
    ASSERT_TRUE(taken.has_value());
    // The taken publisher belongs to the caller, so the bus cannot drop it as it does a cached
    // one.
    EXPECT_NE(bus.clean_topic("held").error().get_if<Error::AlreadyPublishing>(), nullptr);
}

}  // namespace
}  // namespace serin
