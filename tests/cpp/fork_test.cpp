// What a forked child does with the copies it inherits of a log, a publisher
// and a subscriber: it abandons them, and what it then releases is only its
// own copies of descriptors and mappings.
#include <optional>

#include "base/topic_files.hpp"
#include "transport_util.hpp"
#include "wal/segment_reader.hpp"
#include "wal/wal.hpp"
#include "wal_test_util.hpp"

namespace serin {
namespace {

namespace fs = std::filesystem;
using testing::bytes;
using testing::Child;
using testing::make_publisher;
using testing::make_subscriber;
using testing::str;
using testing::TempDir;
using testing::topic_config;

// A flush interval that no test waits out: what reaches the file before the
// log closes is what an append or a close wrote, not the flusher.
constexpr auto SLOW_FLUSH = std::chrono::seconds(30);

std::vector<std::uint64_t> cursors_in(const fs::path& segment) {
    std::vector<std::uint64_t> cursors;
    auto reader = SegmentReader::open(segment);
    if (!reader) {
        ADD_FAILURE() << reader.error().to_string();
        return cursors;
    }
    RecordIter records = reader->records();
    while (auto item = records.next()) {
        if (!*item) {
            ADD_FAILURE() << item->error().to_string();
            break;
        }
        cursors.push_back((*item)->cursor);
    }
    return cursors;
}

TEST(Fork, AChildThatAbandonsAnInheritedLogWritesSyncsAndJoinsNothing) {
    TempDir dir;
    WalConfig config;
    config.flush_interval = SLOW_FLUSH;
    auto opened = Wal::open(dir.path(), config);
    ASSERT_TRUE(opened.has_value());
    std::optional<Wal> wal(std::move(*opened));
    for (std::uint64_t c = 0; c < 3; ++c) ASSERT_TRUE(wal->append(c, 1, bytes("buffered")).has_value());
    const fs::path segment = topic_files::wal(dir.path()) / segment_file_name(0);
    const auto header_only = testing::size_of(segment);

    // The child's copy has a flusher thread that the child does not have:
    // joining it would never end.
    Child child([&] {
        wal->abandon_after_fork();
        wal.reset();
        return 0;
    });
    ASSERT_EQ(child.wait(std::chrono::seconds(10)), 0);
    // The records the child's copy held in its buffer stayed unwritten.
    EXPECT_EQ(testing::size_of(segment), header_only);

    ASSERT_TRUE(wal->append(3, 1, bytes("after")).has_value());
    wal.reset();  // the parent's close writes and syncs its records, once each
    EXPECT_EQ(cursors_in(segment), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(Fork, AChildThatForgetsAnInheritedCursorEntryLeavesItClaimed) {
    TempDir dir;
    const BusConfig c = topic_config(dir.path());
    Publisher pub = make_publisher("t", c);
    std::optional<Subscriber> sub(make_subscriber("t", c));
    ASSERT_TRUE(pub.publish(bytes("m0")).has_value());

    Child child([&] {
        sub->abandon_after_fork();
        sub.reset();
        return 0;
    });
    ASSERT_EQ(child.wait(), 0);

    ASSERT_TRUE(pub.publish(bytes("m1")).has_value());
    const TopicStats s = pub.stats();
    EXPECT_EQ(s.active_subscribers, 1u);
    EXPECT_EQ(s.subscribers_dropped_total, 0u);
    ByteVec buf;
    ASSERT_TRUE(sub->try_receive_into(buf));
    EXPECT_EQ(str(buf), "m0");
    ASSERT_TRUE(sub->try_receive_into(buf));
    EXPECT_EQ(str(buf), "m1");
}

TEST(Fork, AChildThatAbandonsAnInheritedPublisherLeavesItsLockAndLogToTheParent) {
    TempDir dir;
    BusConfig c = topic_config(dir.path(), 8, 64, 4, true);
    c.wal.flush_interval = SLOW_FLUSH;
    std::optional<Publisher> pub(make_publisher("t", c));
    std::optional<Subscriber> sub(make_subscriber("t", c));
    ASSERT_TRUE(pub->publish(bytes("m0")).has_value());
    ASSERT_TRUE(pub->publish(bytes("m1")).has_value());
    const fs::path segment = topic_files::wal(dir / "t") / segment_file_name(0);
    const auto header_only = testing::size_of(segment);

    Child child([&] {
        pub->abandon_after_fork();
        pub.reset();
        // The producer lock is still the parent's.
        auto second = Publisher::create("t", c);
        if (second) return testing::child_fails(1, "a second publisher was created");
        if (!second.error().get_if<Error::AlreadyPublishing>()) {
            return testing::child_fails(1, "the second publisher failed with " + testing::err_text(second.error()));
        }
        return 0;
    });
    ASSERT_EQ(child.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(testing::size_of(segment), header_only);  // the child's copy wrote nothing

    ASSERT_TRUE(pub->publish(bytes("m2")).has_value());
    ByteVec buf;
    for (const char* expected : {"m0", "m1", "m2"}) {
        ASSERT_TRUE(sub->try_receive_into(buf));
        EXPECT_EQ(str(buf), expected);
    }
    pub.reset();
    EXPECT_EQ(cursors_in(segment), (std::vector<std::uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace serin
