#include "wal/wal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/topic_files.hpp"
#include "log_check.hpp"
#include "wal/reader.hpp"
#include "test_util.hpp"
#include "wal/record.hpp"
#include "wal/segment_reader.hpp"
#include "wal/segment_io.hpp"
#include "wal_test_util.hpp"

namespace serin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Child;
using testing::child_fails;
using testing::eventually;
using testing::payload_for;
using testing::size_of;
using testing::bytes;
using testing::TempDir;
using testing::write_file;

WalConfig config(WalSyncMode mode = WalSyncMode::OnClose) {
    WalConfig c;
    c.sync_mode = mode;
    return c;
}

Wal open_ok(const fs::path& topic, const WalConfig& c) {
    auto w = Wal::open(topic, c);
    if (!w) {
        ADD_FAILURE() << "open: " << w.error().to_string();
        std::abort();
    }
    return std::move(*w);
}

void append_ok(Wal& wal, std::uint64_t cursor, std::size_t len = 10) {
    auto r = wal.append(cursor, 1000 + cursor, payload_for(cursor, len));
    ASSERT_TRUE(r.has_value()) << "append " << cursor << ": " << r.error().to_string();
}

fs::path seg(const fs::path& topic, std::uint64_t first) { return topic_files::wal(topic) / segment_file_name(first); }

// Every record of one segment file, checked against payload_for; stops at
// the first error, which it returns as text.
struct Scan {
    std::vector<std::uint64_t> cursors;
    std::string error;
};
Scan scan(const fs::path& path) {
    Scan s;
    auto r = SegmentReader::open(path);
    if (!r) {
        s.error = r.error().to_string();
        return s;
    }
    RecordIter it = r->records();
    while (auto item = it.next()) {
        if (!*item) {
            s.error = item->error().to_string();
            break;
        }
        s.cursors.push_back((*item)->cursor);
    }
    return s;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t c = from; c < to; ++c) v.push_back(c);
    return v;
}

std::vector<std::string> listing(const fs::path& topic) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(topic_files::wal(topic))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Wal, FreshTopicAndFirstAppend) {
    TempDir dir;
    const auto topic = dir / "bus" / "topic";
    Wal wal = open_ok(topic, config());
    EXPECT_TRUE(fs::is_directory(topic_files::wal(topic)));
    EXPECT_EQ(wal.dir(), topic_files::wal(topic));
    WalStats s = wal.stats();
    EXPECT_EQ(s.pending_cursor, 0u);
    EXPECT_EQ(s.durable_cursor, 0u);
    EXPECT_EQ(s.segments, 0u);
    EXPECT_EQ(s.oldest_cursor, 0u);
    EXPECT_EQ(s.active_segment_bytes, 0u);
    EXPECT_TRUE(listing(topic).empty());

    append_ok(wal, 0, 10);
    s = wal.stats();
    EXPECT_EQ(s.pending_cursor, 1u);
    EXPECT_EQ(wal.pending_cursor(), 1u);
    EXPECT_EQ(s.active_segment_bytes, 32u + 28u + 10u);
    EXPECT_EQ(s.total_wal_bytes, 70u);
    EXPECT_EQ(s.segments, 1u);
    EXPECT_EQ(s.appends_total, 1u);
    EXPECT_EQ(s.append_bytes_total, 10u);
    EXPECT_EQ(s.durable_cursor, 0u);  // no sync before close in this mode
    EXPECT_EQ(listing(topic), std::vector<std::string>{"00000000000000000000.seg"});
}

TEST(Wal, ReopenContinuesAfterTheNewestRecord) {
    TempDir dir;
    const auto topic = dir / "t";
    {
        Wal wal = open_ok(topic, config());
        for (std::uint64_t c = 0; c < 10; ++c) append_ok(wal, c);
    }
    const std::uint64_t old_size = size_of(seg(topic, 0));
    EXPECT_EQ(old_size, 32u + 10u * 38u);

    Wal wal = open_ok(topic, config());
    WalStats s = wal.stats();
    EXPECT_EQ(s.pending_cursor, 10u);
    EXPECT_EQ(s.durable_cursor, 10u);
    EXPECT_EQ(s.segments, 2u);
    EXPECT_EQ(s.oldest_cursor, 0u);
    EXPECT_EQ(s.active_segment_bytes, 32u);
    EXPECT_EQ(s.total_wal_bytes, old_size + 32u);
    EXPECT_EQ(size_of(seg(topic, 10)), 32u);

    append_ok(wal, 10);
    auto r = wal.append(12, 1, bytes("gap"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "segment writer: cursor must be monotonic: tried to append 12 after pending_cursor was 11");
    const WalStats after = wal.stats();
    EXPECT_EQ(after.pending_cursor, 11u);
    EXPECT_EQ(after.appends_total, 1u);
    EXPECT_EQ(after.active_segment_bytes, 32u + 38u);
}

TEST(Wal, HeaderOnlyNewestSegmentIsDeletedAndMadeAgainByTheFirstAppend) {
    TempDir dir;
    const auto topic = dir / "t";
    {
        Wal wal = open_ok(topic, config());
        for (std::uint64_t c = 0; c < 10; ++c) append_ok(wal, c);
    }
    const std::uint64_t old_size = size_of(seg(topic, 0));
    // Publishers that come and go without publishing alternately create
    // the continuation segment and delete it again.
    for (int round = 0; round < 2; ++round) {
        {
            Wal wal = open_ok(topic, config());
            EXPECT_EQ(wal.pending_cursor(), 10u);
            EXPECT_TRUE(fs::exists(seg(topic, 10)));
        }
        {
            Wal wal = open_ok(topic, config());
            EXPECT_EQ(wal.pending_cursor(), 10u);
            EXPECT_FALSE(fs::exists(seg(topic, 10)));
            const WalStats s = wal.stats();
            EXPECT_EQ(s.segments, 1u);
            EXPECT_EQ(s.active_segment_bytes, 0u);
            EXPECT_EQ(s.total_wal_bytes, old_size);
            EXPECT_EQ(s.durable_cursor, 10u);
        }
    }
    Wal wal = open_ok(topic, config());  // makes 10 again
    append_ok(wal, 10);
    EXPECT_EQ(wal.stats().segments, 2u);
}

// The floor a publisher passes (the tail its ring file showed) wins over a
// lower next cursor in every state of the log, and the continuation segment
// is named after it; a floor below the log's own next cursor changes nothing.
TEST(Wal, OpenContinuesAtTheFloorWhenItIsAboveTheLog) {
    struct Case {
        const char* state;
        std::uint64_t records;  // records 0..records-1 written first
        bool header_only;       // then one open and release without appends
        std::uint64_t floor;
        std::uint64_t next;
        bool active;  // the open makes the continuation segment at once
    };
    const Case cases[] = {
        {"empty log", 0, false, 7, 7, false},
        {"records", 10, false, 25, 25, true},
        {"records, floor below", 10, false, 4, 10, true},
        {"header-only newest", 10, true, 25, 25, false},
        {"header-only newest, floor below", 10, true, 3, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir;
        const auto topic = dir / "t";
        {
            Wal wal = open_ok(topic, config());
            for (std::uint64_t k = 0; k < c.records; ++k) append_ok(wal, k);
        }
        if (c.header_only) {
            Wal wal = open_ok(topic, config());
        }
        {
            auto opened = Wal::open(topic, config(), c.floor);
            ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
            EXPECT_EQ(opened->pending_cursor(), c.next);
            EXPECT_EQ(opened->stats().durable_cursor, c.next);
            EXPECT_EQ(fs::exists(seg(topic, c.next)), c.active);
            auto r = opened->append(c.next, 1, bytes("x"));
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
        }
        // The records before the floor are still there, and the new one
        // follows them in its own segment.
        if (c.records > 0) {
            EXPECT_EQ(scan(seg(topic, 0)).cursors, range(0, c.records));
        }
        EXPECT_EQ(scan(seg(topic, c.next)).cursors, range(c.next, c.next + 1));
    }
}

TEST(Wal, FileShorterThanAHeaderStopsEveryOpen) {
    TempDir dir;
    const auto topic = dir / "t";
    fs::create_directories(topic_files::wal(topic));
    write_file(seg(topic, 3), Bytes{1, 2, 3, 4, 5});
    for (int i = 0; i < 2; ++i) {
        auto w = Wal::open(topic, config(WalSyncMode::Interval));
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().to_string(),
                  "segment reader: segment header: segment header truncated: 5 bytes < 32");
        EXPECT_EQ(size_of(seg(topic, 3)), 5u);
    }
}

TEST(Wal, PayloadLimit) {
    TempDir dir;
    Wal wal = open_ok(dir / "t", config());
    const ByteVec largest = payload_for(0, MAX_PAYLOAD_LEN);
    ASSERT_TRUE(wal.append(0, 1, largest).has_value());
    const ByteVec too_large = payload_for(1, MAX_PAYLOAD_LEN + 1);
    auto r = wal.append(1, 1, too_large);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "payload too large: 16777189 > MAX_PAYLOAD_LEN (16777188)");
    const WalStats s = wal.stats();
    EXPECT_EQ(s.pending_cursor, 1u);
    EXPECT_EQ(s.appends_total, 1u);
    EXPECT_EQ(s.append_bytes_total, MAX_PAYLOAD_LEN);
}

TEST(Wal, DisabledLogWritesNothing) {
    TempDir dir;
    const auto topic = dir / "t";
    WalConfig c = config(WalSyncMode::Interval);
    c.enabled = false;
    {
        Wal wal = open_ok(topic, c);
        for (std::uint64_t c2 = 0; c2 < 5; ++c2) append_ok(wal, c2);
        const WalStats s = wal.stats();
        EXPECT_EQ(s.appends_total, 0u);
        EXPECT_EQ(s.pending_cursor, 0u);
        EXPECT_EQ(s.flushes_total, 0u);
    }
    EXPECT_TRUE(listing(topic).empty());
}

TEST(Wal, RotationAtTheLimitAndOneBytePast) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t rotating_cursor;
    };
    // Records of 128 bytes: two of them end exactly at 32 + 256.
    for (const Case c : {Case{288, 2}, Case{287, 1}}) {
        SCOPED_TRACE(c.limit);
        TempDir dir;
        const auto topic = dir / "t";
        WalConfig cfg = config();
        cfg.max_segment_bytes = c.limit;
        Wal wal = open_ok(topic, cfg);
        for (std::uint64_t k = 0; k < c.rotating_cursor; ++k) append_ok(wal, k, 100);
        EXPECT_EQ(wal.stats().segments, 1u);
        const std::uint64_t closed = 32 + 128 * c.rotating_cursor;
        EXPECT_EQ(wal.stats().active_segment_bytes, closed);

        append_ok(wal, c.rotating_cursor, 100);
        const WalStats s = wal.stats();
        EXPECT_EQ(s.segments, 2u);
        EXPECT_EQ(s.active_segment_bytes, 32u + 128u);
        EXPECT_EQ(s.total_wal_bytes, closed + 32u + 128u);
        EXPECT_EQ(s.oldest_cursor, 0u);
        // The closed segment was written out and synced whole.
        EXPECT_EQ(size_of(seg(topic, 0)), closed);
        EXPECT_EQ(scan(seg(topic, 0)).cursors, range(0, c.rotating_cursor));
        EXPECT_TRUE(fs::exists(seg(topic, c.rotating_cursor)));
    }
}

TEST(Wal, RecordLargerThanASegmentGetsOneOfItsOwn) {
    TempDir dir;
    const auto topic = dir / "t";
    WalConfig cfg = config();
    cfg.max_segment_bytes = 100;
    Wal wal = open_ok(topic, cfg);
    append_ok(wal, 0, 500);  // a fresh segment takes it even past the limit
    append_ok(wal, 1, 500);
    append_ok(wal, 2, 10);
    EXPECT_EQ(wal.stats().segments, 3u);
    EXPECT_EQ(listing(topic), (std::vector<std::string>{segment_file_name(0), segment_file_name(1),
                                                          segment_file_name(2)}));
}

TEST(Wal, RetentionDeletesOldestSegmentsDownToTheActiveOne) {
    TempDir dir;
    const auto topic = dir / "t";
    WalConfig cfg = config();
    cfg.max_segment_bytes = 32 + 128;  // one 128-byte record per segment
    cfg.max_total_bytes = 3 * 160;
    Wal wal = open_ok(topic, cfg);
    for (std::uint64_t c = 0; c < 6; ++c) {
        append_ok(wal, c, 100);
        const WalStats s = wal.stats();
        const std::uint64_t oldest = c < 2 ? 0 : c - 2;
        EXPECT_EQ(s.oldest_cursor, oldest) << c;
        EXPECT_EQ(s.segments, c - oldest + 1) << c;
        EXPECT_LE(s.total_wal_bytes, cfg.max_total_bytes);
    }
    EXPECT_EQ(listing(topic), (std::vector<std::string>{segment_file_name(3), segment_file_name(4),
                                                          segment_file_name(5)}));
    // A record that alone passes the total leaves only the active segment.
    append_ok(wal, 6, 1000);
    const WalStats s = wal.stats();
    EXPECT_EQ(s.segments, 1u);
    EXPECT_EQ(s.oldest_cursor, 6u);
    EXPECT_EQ(s.total_wal_bytes, 32u + 1028u);
    EXPECT_EQ(listing(topic), std::vector<std::string>{segment_file_name(6)});
}

TEST(Wal, FlusherMakesAppendsDurable) {
    TempDir dir;
    const auto topic = dir / "t";
    {
        Wal wal = open_ok(topic, config(WalSyncMode::Interval));
        // A fresh log has no active segment: the flusher counts nothing.
        sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(wal.stats().flushes_total, 0u);
        for (std::uint64_t c = 0; c < 100; ++c) append_ok(wal, c, 50);
        EXPECT_TRUE(eventually([&] { return wal.stats().durable_cursor == 100; }));
        const WalStats s = wal.stats();
        EXPECT_GE(s.flushes_total, 1u);
        EXPECT_EQ(s.pending_cursor, 100u);
        // Passes go on while nothing is appended.
        EXPECT_TRUE(eventually([&] { return wal.stats().flushes_total > s.flushes_total; }));
        EXPECT_EQ(size_of(seg(topic, 0)), 32u + 100u * 78u);
    }
    Wal again = open_ok(topic, config(WalSyncMode::Interval));
    EXPECT_EQ(again.stats().pending_cursor, 100u);
    EXPECT_EQ(again.stats().durable_cursor, 100u);
}

TEST(Wal, EveryAppendSyncsEachRecordAndOnCloseOnlyTheEnd) {
    // Five 10-byte records: synced one by one as they come, or kept in the
    // write buffer until the log's end writes them out and syncs them.
    struct Case {
        WalSyncMode mode;
        bool each_append;
    };
    for (const Case c : {Case{WalSyncMode::EveryAppend, true}, Case{WalSyncMode::OnClose, false}}) {
        SCOPED_TRACE(c.each_append ? "EveryAppend" : "OnClose");
        TempDir dir;
        const auto topic = dir / "t";
        {
            Wal wal = open_ok(topic, config(c.mode));
            for (std::uint64_t k = 0; k < 5; ++k) {
                append_ok(wal, k);
                const WalStats s = wal.stats();
                const std::uint64_t synced = c.each_append ? k + 1 : 0;
                EXPECT_EQ(s.durable_cursor, synced) << k;
                EXPECT_EQ(s.flushes_total, synced) << k;
                EXPECT_EQ(size_of(seg(topic, 0)), 32u + synced * 38u) << k;
            }
        }
        EXPECT_EQ(size_of(seg(topic, 0)), 32u + 5u * 38u);
        Wal again = open_ok(topic, config(c.mode));
        EXPECT_EQ(again.stats().pending_cursor, 5u);
        EXPECT_EQ(again.stats().durable_cursor, 5u);
    }
}

TEST(Wal, MovedFromLogDestructsAsANoOp) {
    TempDir dir;
    const auto topic = dir / "t";
    std::optional<Wal> first(open_ok(topic, config(WalSyncMode::Interval)));
    Wal moved = std::move(*first);
    first.reset();
    append_ok(moved, 0);
    EXPECT_TRUE(eventually([&] { return moved.stats().durable_cursor == 1; }));
    EXPECT_EQ(moved.stats().pending_cursor, 1u);
}

std::atomic<bool> syncs_fail{false};

int failing_sync(int fd) {
    if (syncs_fail.load()) {
        errno = EIO;
        return -1;
    }
    return ::fdatasync(fd);
}

TEST(Wal, FlusherDiesOnASyncFailureAndAppendsFailFromThen) {
    TempDir dir;
    const auto topic = dir / "t";
    // Installed before the flusher starts, removed after it was joined.
    struct Hook {
        Hook() { segment_io::hooks.sync_file = failing_sync; }
        ~Hook() { segment_io::hooks.sync_file = nullptr; }
    } hook;
    syncs_fail = false;
    {
        Wal wal = open_ok(topic, config(WalSyncMode::Interval));
        append_ok(wal, 0);
        ASSERT_TRUE(eventually([&] { return wal.stats().durable_cursor == 1; }));
        syncs_fail = true;

        std::string err;
        ASSERT_TRUE(eventually([&] {
            auto r = wal.append(wal.pending_cursor(), 1, bytes("x"));
            if (r) return false;
            err = r.error().to_string();
            return true;
        }));
        EXPECT_EQ(err, "WAL flusher thread died; further appends would silently lose durability");
        const WalStats s = wal.stats();
        EXPECT_EQ(s.durable_cursor, 1u);
        // Also once the disk works again.
        syncs_fail = false;
        auto again = wal.append(s.pending_cursor, 1, bytes("y"));
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(std::holds_alternative<WalError::FlusherDied>(again.error().value));
        EXPECT_EQ(wal.stats().pending_cursor, s.pending_cursor);
    }
}

TEST(Wal, FlusherThatCannotStartFailsTheOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
    TempDir dir;
    const auto topic = dir / "t";
    fs::permissions(dir.path(), fs::perms::all);
    Child child([&] {
        // An unprivileged user at its process limit cannot start a thread.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        rlimit lim{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return child_fails(11, "setrlimit failed");
        auto w = Wal::open(topic, config(WalSyncMode::Interval));
        if (w) return child_fails(12, "the log opened");
        if (!std::holds_alternative<WalError::Internal>(w.error().value) ||
            w.error().to_string() != "failed to spawn thread: Resource temporarily unavailable (os error 11)") {
            return child_fails(13, "open: " + w.error().to_string());
        }
        return 0;
    });
    const testing::ChildExit end = child.wait();
    if (end == 10) GTEST_SKIP() << "this machine does not let root become another user";
    ASSERT_EQ(end, 0);
    // The directory stays; no segment was made.
    EXPECT_TRUE(fs::is_directory(topic_files::wal(topic)));
    EXPECT_TRUE(listing(topic).empty());
}

// ---------------------------------------------------------------------------
// A record that reaches the file only in part

// Appends cursors 0..2, then a record of 20000 bytes that the file-size
// limit cuts after 5000 bytes, then (limit lifted) two small records at the
// cursor that failed.
int torn_append_child(const fs::path& topic, bool cut_fails) {
    auto w = Wal::open(topic, config(WalSyncMode::OnClose));
    if (!w) return child_fails(10, "open: " + w.error().to_string());
    for (std::uint64_t c = 0; c < 3; ++c) {
        if (auto r = w->append(c, 1, payload_for(c, 10)); !r) {
            return child_fails(11, fmt::format("append {}: {}", c, r.error().to_string()));
        }
    }
    testing::FileSizeLimit limit(size_of(seg(topic, 0)) + 3 * 38 + 5000);
    if (!limit.ok()) return child_fails(12, "no file-size limit");
    std::optional<testing::FailingCutBack> failing_cut(std::in_place, cut_fails);
    const WalStats before = w->stats();
    auto r = w->append(3, 1, payload_for(3, 20000));
    if (r) return child_fails(13, "the cut append succeeded");
    if (r.error().to_string() != "segment writer: I/O error: File too large (os error 27)") {
        return child_fails(14, "the cut append: " + r.error().to_string());
    }
    const WalStats after = w->stats();
    if (after.pending_cursor != 3 || after.appends_total != before.appends_total) {
        return child_fails(15, fmt::format("after the cut append: pending cursor {}, {} appends (before: {})",
                                           after.pending_cursor, after.appends_total, before.appends_total));
    }
    limit.lift();
    failing_cut.reset();
    for (std::uint64_t c = 3; c < 5; ++c) {
        if (auto again = w->append(c, 1, payload_for(c, 10)); !again) {
            return child_fails(16, fmt::format("append {}: {}", c, again.error().to_string()));
        }
    }
    return 0;
}

TEST(Wal, PartWrittenRecordIsCutBackAndTheSegmentGoesOn) {
    TempDir dir;
    const auto topic = dir / "t";
    Child child([&] { return torn_append_child(topic, false); });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(listing(topic), std::vector<std::string>{segment_file_name(0)});
    const Scan s = scan(seg(topic, 0));
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.cursors, range(0, 5));
    Wal wal = open_ok(topic, config());
    EXPECT_EQ(wal.pending_cursor(), 5u);
}

TEST(Wal, FragmentThatCannotBeCutRetiresTheSegment) {
    TempDir dir;
    const auto topic = dir / "t";
    Child child([&] { return torn_append_child(topic, true); });
    ASSERT_EQ(child.wait(), 0);
    // The failed cursor starts a segment of its own; the fragment stays at
    // the end of the old one with nothing behind it.
    EXPECT_EQ(listing(topic), (std::vector<std::string>{segment_file_name(0), segment_file_name(3)}));
    const Scan old = scan(seg(topic, 0));
    EXPECT_EQ(old.cursors, range(0, 3));
    EXPECT_EQ(old.error, fmt::format("short read at offset {}: needed {} more bytes", 32 + 3 * 38,
                                     20028 - 5000));
    EXPECT_EQ(scan(seg(topic, 3)).cursors, range(3, 5));

    // The next open cuts the fragment and continues after cursor 4.
    Wal wal = open_ok(topic, config());
    EXPECT_EQ(wal.pending_cursor(), 5u);
    EXPECT_EQ(size_of(seg(topic, 0)), 32u + 3u * 38u);
    const Scan repaired = scan(seg(topic, 0));
    EXPECT_EQ(repaired.error, "");
    EXPECT_EQ(repaired.cursors, range(0, 3));
}

TEST(Wal, SegmentWhoseOnlyContentIsAnUncutFragmentIsReplaced) {
    TempDir dir;
    const auto topic = dir / "t";
    Child child([&] {
        auto w = Wal::open(topic, config(WalSyncMode::OnClose));
        if (!w) return child_fails(10, "open: " + w.error().to_string());
        testing::FileSizeLimit limit(32 + 5000);
        if (!limit.ok()) return child_fails(11, "no file-size limit");
        std::optional<testing::FailingCutBack> failing_cut(std::in_place);
        // Segment 0 holds only a fragment.
        if (w->append(0, 1, payload_for(0, 20000))) return child_fails(12, "the cut append succeeded");
        limit.lift();
        failing_cut.reset();
        if (w->stats().segments != 0) return child_fails(13, fmt::format("{} segments", w->stats().segments));
        if (auto r = w->append(0, 1, payload_for(0, 10)); !r) {
            return child_fails(14, "append: " + r.error().to_string());
        }
        return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(listing(topic), std::vector<std::string>{segment_file_name(0)});
    EXPECT_EQ(scan(seg(topic, 0)).cursors, range(0, 1));
}

TEST(Wal, FailedSegmentCreateIsRetriedByTheNextAppend) {
    TempDir dir;
    const auto topic = dir / "t";
    Child child([&] {
        auto w = Wal::open(topic, config(WalSyncMode::OnClose));
        if (!w) return child_fails(10, "open: " + w.error().to_string());
        testing::FileSizeLimit limit(10);
        if (!limit.ok()) return child_fails(11, "no file-size limit");
        auto r = w->append(0, 1, bytes("x"));
        if (r) return child_fails(12, "the cut append succeeded");
        if (r.error().to_string() != "segment writer: I/O error: File too large (os error 27)") {
            return child_fails(12, "the cut append: " + r.error().to_string());
        }
        limit.lift();
        auto again = w->append(0, 1, bytes("x"));
        return again ? 0 : child_fails(13, "the retried append: " + again.error().to_string());
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(scan(seg(topic, 0)).cursors, range(0, 1));
}

// ---------------------------------------------------------------------------
// A newest segment that cannot be read right after its repair

off_t corrupt_at = 0;

void corrupt_byte(const fs::path& newest) {
    UniqueFd fd(::open(newest.c_str(), O_RDWR | O_CLOEXEC));
    std::uint8_t b = 0;
    if (::pread(fd.get(), &b, 1, corrupt_at) != 1) std::abort();
    b ^= 0xFF;
    if (::pwrite(fd.get(), &b, 1, corrupt_at) != 1) std::abort();
}

TEST(Wal, NewestSegmentUnreadableAfterRepairFailsTheOpen) {
    // The CRC of the newest segment's first record, or of its second one,
    // goes bad between the repair and the scan.
    struct Case {
        off_t at;
        std::uint64_t offset;
        std::uint64_t next_after_repair;
    };
    for (const Case c : {Case{32 + 38 - 1, 32, 2}, Case{32 + 2 * 38 - 1, 32 + 38, 3}}) {
        SCOPED_TRACE(c.offset);
        TempDir dir;
        const auto topic = dir / "t";
        {
            WalConfig cfg = config();
            cfg.max_segment_bytes = 32 + 2 * 38;
            Wal wal = open_ok(topic, cfg);
            for (std::uint64_t k = 0; k < 4; ++k) append_ok(wal, k);  // segments 0 and 2
        }
        const auto newest = seg(topic, 2);
        const std::uint64_t len = size_of(newest);

        corrupt_at = c.at;
        segment_io::hooks.after_repair = corrupt_byte;
        auto w = Wal::open(topic, config());
        segment_io::hooks.after_repair = nullptr;
        ASSERT_FALSE(w.has_value());
        const std::string text = w.error().to_string();
        EXPECT_EQ(text.rfind(fmt::format("segment reader: CRC mismatch at offset {}: ", c.offset), 0), 0u)
            << text;
        // Nothing was deleted, cut or created.
        EXPECT_EQ(listing(topic), (std::vector<std::string>{segment_file_name(0), segment_file_name(2)}));
        EXPECT_EQ(size_of(newest), len);

        // A plain open repairs the damage (cutting the bad record and what
        // follows it) and continues behind what is left.
        Wal wal = open_ok(topic, config());
        EXPECT_EQ(wal.pending_cursor(), c.next_after_repair);
    }
}

// ---------------------------------------------------------------------------
// A write-out or sync of records that fails

// The sync hook of these tests: fails every sync while `fail_all` is set, and
// every sync made by the thread `fail_thread` names (0: none).
std::atomic<bool> fail_all{false};
std::atomic<pid_t> fail_thread{0};
int selective_sync(int fd) {
    if (fail_all.load() || fail_thread.load() == ::gettid()) {
        errno = EIO;
        return -1;
    }
    return ::fdatasync(fd);
}

// What the child saw last, for the parent's checks.
struct LatchReport {
    std::atomic<std::uint64_t> durable{0};
    std::atomic<std::uint64_t> pending{0};
};

struct LatchCase {
    const char* name;
    WalSyncMode mode;
    std::chrono::nanoseconds flush_interval;
    std::uint64_t max_segment_bytes;
    std::uint64_t before;     // records appended after the reopen, before the fault
    std::size_t failing_len;  // payload length of the append that meets the fault
    // Arms the fault (the log's continuation segment is `seg5`); returns what
    // disarms it.
    std::function<std::function<void()>(const fs::path& seg5)> arm;
    std::string error;
    bool kept;  // the failing record stays appended and counted
};

constexpr std::uint64_t FIRST = 5;  // records 0..4 come from an earlier, closed log

// The threads this process runs now, by thread id (none when that cannot be
// seen).
std::set<std::string> threads_of_this_process() {
    std::set<std::string> tids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        tids.insert(it->path().filename().string());
    }
    return tids;
}

// Runs in a child: the log reopened, `before` records, the fault, then
// appends after the fault is gone.
int meet_failure(const fs::path& topic, const LatchCase& c, LatchReport& rep) {
    segment_io::hooks.sync_file = selective_sync;
    WalConfig cfg = config(c.mode);
    cfg.flush_interval = c.flush_interval;
    cfg.max_segment_bytes = c.max_segment_bytes;
    const std::set<std::string> threads_before = threads_of_this_process();
    auto w = Wal::open(topic, cfg);
    if (!w) return child_fails(10, "open: " + w.error().to_string());
    // The threads the open started: the flusher, and under a sanitizer
    // perhaps the runtime's own, which stays.
    std::set<std::string> started;
    std::ranges::set_difference(threads_of_this_process(), threads_before, std::inserter(started, started.end()));
    if (c.mode == WalSyncMode::Interval && started.empty()) {
        return child_fails(20, "the flusher's thread is not to be seen");
    }
    for (std::uint64_t k = FIRST; k < FIRST + c.before; ++k) {
        if (auto r = w->append(k, 1000 + k, payload_for(k, 10)); !r) {
            return child_fails(11, fmt::format("append {}: {}", k, r.error().to_string()));
        }
    }
    const WalStats before = w->stats();
    const std::function<void()> disarm = c.arm(seg(topic, FIRST));
    const std::uint64_t failing = FIRST + c.before;
    auto r = w->append(failing, 1000 + failing, payload_for(failing, c.failing_len));
    if (r) return child_fails(12, "the append met no failure");
    if (r.error().to_string() != c.error) return child_fails(13, "the failing append: " + r.error().to_string());
    const WalStats after = w->stats();
    const auto counts = [&](const char* when, const WalStats& s) {
        return fmt::format("{}: pending cursor {}, durable cursor {}, {} appends (before the failure: {}, {}, {})",
                           when, s.pending_cursor, s.durable_cursor, s.appends_total, before.pending_cursor,
                           before.durable_cursor, before.appends_total);
    };
    if (after.pending_cursor != failing + (c.kept ? 1 : 0)) return child_fails(14, counts("after", after));
    // Without a flusher only a sync of this log moves durable_cursor, and
    // none succeeded.
    if (c.mode != WalSyncMode::Interval && after.durable_cursor != before.durable_cursor) {
        return child_fails(15, counts("after", after));
    }
    if (after.durable_cursor > failing) return child_fails(15, counts("after", after));
    disarm();

    // Refused from now on, also with the disk well again, and nothing more
    // becomes durable: not the records whose write-out or sync failed, nor
    // any that an append or the flusher could add.
    for (int k = 0; k < 3; ++k) {
        auto again = w->append(after.pending_cursor, 1, payload_for(after.pending_cursor, 10));
        if (again) return child_fails(16, "a later append was taken");
        if (!std::holds_alternative<WalError::DurabilityLost>(again.error().value) ||
            again.error().to_string() !=
                "WAL write-out or sync failed; further appends are refused until the log is opened again") {
            return child_fails(17, "later append: " + again.error().to_string());
        }
    }
    if (c.mode == WalSyncMode::Interval) {
        // The flusher's next pass sees the refusal and ends the thread: once
        // it is gone, no pass is left that could claim the records still in
        // the active segment.
        const auto one_has_ended = [&] {
            const std::set<std::string> now = threads_of_this_process();
            return std::ranges::any_of(started, [&](const std::string& tid) { return !now.contains(tid); });
        };
        if (!eventually(one_has_ended)) {
            return child_fails(20, "the flusher still runs after the log refused appends");
        }
    }
    const WalStats last = w->stats();
    if (last.durable_cursor != after.durable_cursor) return child_fails(18, counts("at the end", last));
    if (last.pending_cursor != after.pending_cursor || last.appends_total != after.appends_total) {
        return child_fails(19, counts("at the end", last));
    }
    rep.durable = last.durable_cursor;
    rep.pending = last.pending_cursor;
    return 0;  // the log's release writes out what it still buffers
}

TEST(Wal, FailedWriteOutOrSyncStopsDurableAndRefusesAppends) {
    const auto limit_after = [](std::uint64_t bytes) {
        return [bytes](const fs::path& seg5) -> std::function<void()> {
            auto limit = std::make_shared<testing::FileSizeLimit>(size_of(seg5) + bytes);
            return [limit] { limit->lift(); };
        };
    };
    const auto all_syncs_fail = [](const fs::path&) -> std::function<void()> {
        fail_all = true;
        return [] { fail_all = false; };
    };
    const auto own_syncs_fail = [](const fs::path&) -> std::function<void()> {
        fail_thread = ::gettid();
        return [] { fail_thread = 0; };
    };
    const auto torn_and_unsynced = [](const fs::path& seg5) -> std::function<void()> {
        auto limit = std::make_shared<testing::FileSizeLimit>(size_of(seg5) + 5000);
        auto cut = std::make_shared<testing::FailingCutBack>();
        fail_all = true;
        return [limit, cut]() mutable {
            limit->lift();
            cut.reset();
            fail_all = false;
        };
    };
    const std::string efbig = "segment writer: I/O error: File too large (os error 27)";
    const std::string eio = "segment writer: I/O error: Input/output error (os error 5)";
    const std::uint64_t ten = 32 + 10 * 38;  // a segment of ten 10-byte records
    const auto never = std::chrono::hours(1);
    const LatchCase cases[] = {
        // Ten records buffered; the rotation's write-out is cut after 100
        // bytes. The rest stays buffered in the segment, which stays active.
        {"rotation's write-out", WalSyncMode::OnClose, never, ten, 10, 10, limit_after(100), efbig, false},
        {"rotation's sync", WalSyncMode::OnClose, never, ten, 10, 10, all_syncs_fail, eio, false},
        // The flusher's own syncs succeed, and it must still claim nothing
        // once the rotation's sync has failed.
        {"rotation's sync, flusher running", WalSyncMode::Interval, std::chrono::milliseconds(20), ten, 10,
         10, own_syncs_fail, eio, false},
        {"sync after an append", WalSyncMode::EveryAppend, never, 64 << 20, 3, 10, all_syncs_fail, eio, true},
        // A direct write cut after 5000 bytes whose fragment cannot be cut
        // off: the segment is retired, and its sync fails.
        {"retiring a torn segment", WalSyncMode::EveryAppend, never, 64 << 20, 3, 20000, torn_and_unsynced,
         efbig, false},
    };
    for (const LatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto topic = dir / "t";
        {
            Wal wal = open_ok(topic, config());
            for (std::uint64_t k = 0; k < FIRST; ++k) append_ok(wal, k);
        }
        testing::Shared<LatchReport> rep;
        Child child([&] { return meet_failure(topic, c, *rep); });
        ASSERT_EQ(child.wait(), 0);
        EXPECT_GE(rep->durable.load(), FIRST);

        // The next open repairs, syncs and continues after every record the
        // failed log had taken, all of them replayed as written.
        Wal wal = open_ok(topic, config());
        const std::uint64_t next = wal.pending_cursor();
        EXPECT_EQ(next, rep->pending.load());
        EXPECT_GE(next, rep->durable.load());
        EXPECT_EQ(wal.stats().durable_cursor, next);
        testing::LogCheck check;
        ASSERT_NO_FATAL_FAILURE(
            testing::check_log(topic, next, [](std::uint64_t k) { return payload_for(k, 10); }, check));
        EXPECT_EQ(check.oldest, 0u);
        append_ok(wal, next);
    }
}

// ---------------------------------------------------------------------------
// Which files and directories are synced, and when

// The sync hooks of these tests: each sync is written down as "file NAME"
// (fdatasync) or "dir NAME: ENTRIES" (fsync of a directory, with the names
// it held at that moment), then carried out.
std::mutex synced_mutex;
std::vector<std::string> synced;

std::string name_of_fd(int fd) {
    std::error_code ec;
    const fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    return ec ? std::string("?") : p.filename().string();
}

int recording_fdatasync(int fd) {
    {
        std::lock_guard lock(synced_mutex);
        synced.push_back("file " + name_of_fd(fd));
    }
    return ::fdatasync(fd);
}

int recording_fsync(int fd) {
    std::error_code ec;
    const fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::string entry = "dir " + p.filename().string() + ":";
    for (const auto& n : names) entry += " " + n;
    {
        std::lock_guard lock(synced_mutex);
        synced.push_back(entry);
    }
    return ::fsync(fd);
}

struct RecordedSyncs {
    RecordedSyncs() {
        taken();
        segment_io::hooks.sync_file = recording_fdatasync;
        segment_io::hooks.sync_dir = recording_fsync;
    }
    ~RecordedSyncs() {
        segment_io::hooks.sync_file = nullptr;
        segment_io::hooks.sync_dir = nullptr;
    }
    // The syncs since the last call.
    std::vector<std::string> taken() {
        std::lock_guard lock(synced_mutex);
        return std::exchange(synced, {});
    }
};

std::string file(std::uint64_t first) { return "file " + segment_file_name(first); }

TEST(Wal, OpenSyncsEverySegmentItKeepsBeforeCountingItsRecords) {
    // Records 0..24 in segments 0, 10 and 20. A publisher killed before its
    // flusher's pass, or one that ran without a flusher, leaves such records
    // in the page cache only: the open syncs every segment it keeps before
    // durable_cursor counts their records.
    struct Case {
        const char* state;
        bool header_only_newest;  // a publisher opened the log and went away
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"records in the newest segment", false,
         {"dir t: wal", file(0), file(10), file(20), file(25), "dir wal: " + segment_file_name(0) + " " +
                                                     segment_file_name(10) + " " + segment_file_name(20) +
                                                     " " + segment_file_name(25)}},
        {"header-only newest segment", true,
         {"dir t: wal",
          "dir wal: " + segment_file_name(0) + " " + segment_file_name(10) + " " + segment_file_name(20),
          file(0), file(10), file(20)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir;
        const auto topic = dir / "t";
        {
            WalConfig cfg = config(WalSyncMode::OnClose);
            cfg.max_segment_bytes = 32 + 10 * 38;
            Wal wal = open_ok(topic, cfg);
            for (std::uint64_t k = 0; k < 25; ++k) append_ok(wal, k);
        }
        if (c.header_only_newest) {
            Wal wal = open_ok(topic, config());
        }
        RecordedSyncs syncs;
        Wal wal = open_ok(topic, config());
        EXPECT_EQ(syncs.taken(), c.expect);
        EXPECT_EQ(wal.stats().durable_cursor, 25u);
    }
}

TEST(Wal, CreatedAndDeletedSegmentsAreSyncedInTheirDirectory) {
    TempDir dir;
    const auto topic = dir / "t";
    fs::create_directories(topic);
    const auto names = [](std::initializer_list<std::uint64_t> firsts) {
        std::string s = "dir wal:";
        for (const std::uint64_t f : firsts) s += " " + segment_file_name(f);
        return s;
    };
    WalConfig cfg = config(WalSyncMode::EveryAppend);
    cfg.max_segment_bytes = 32 + 2 * 38;  // two 10-byte records a segment
    cfg.max_total_bytes = 300;
    RecordedSyncs syncs;
    {
        Wal wal = open_ok(topic, cfg);
        // The log directory's entry in the topic directory, at every open.
        EXPECT_EQ(syncs.taken(), std::vector<std::string>{"dir t: wal"});
        // A segment's name is synced after its header and before its first
        // record counts as durable.
        append_ok(wal, 0);
        EXPECT_EQ(syncs.taken(), (std::vector<std::string>{file(0), names({0}), file(0)}));
        append_ok(wal, 1);
        EXPECT_EQ(syncs.taken(), std::vector<std::string>{file(0)});
        // Rotation: the full segment, then the new one.
        append_ok(wal, 2);
        EXPECT_EQ(syncs.taken(), (std::vector<std::string>{file(0), file(2), names({0, 2}), file(2)}));
        append_ok(wal, 3);
        EXPECT_EQ(syncs.taken(), std::vector<std::string>{file(2)});
        // A record of 228 bytes in a segment of its own takes the log past
        // 300 bytes: retention deletes two segments, then syncs the
        // directory once.
        append_ok(wal, 4, 200);
        EXPECT_EQ(syncs.taken(),
                  (std::vector<std::string>{file(2), file(4), names({0, 2, 4}), file(4), names({4})}));
        EXPECT_EQ(listing(topic), std::vector<std::string>{segment_file_name(4)});
    }
    EXPECT_EQ(syncs.taken(), std::vector<std::string>{file(4)});  // the final sync
    {
        // The continuation segment of an open.
        Wal wal = open_ok(topic, cfg);
        EXPECT_EQ(syncs.taken(), (std::vector<std::string>{"dir t: wal", file(4), file(5), names({4, 5})}));
    }
    EXPECT_EQ(syncs.taken(), std::vector<std::string>{file(5)});
    {
        // The header-only newest segment that an open deletes.
        Wal wal = open_ok(topic, cfg);
        EXPECT_EQ(syncs.taken(), (std::vector<std::string>{"dir t: wal", names({4}), file(4)}));
    }
}

// ---------------------------------------------------------------------------
// The largest cursor

TEST(Wal, NewestSegmentEndingAtTheLargestCursorFailsTheOpen) {
    constexpr std::uint64_t MAX = ~std::uint64_t{0};
    struct Case {
        std::uint64_t first;  // the segment's records run from here to `last`
        std::uint64_t last;
        std::string error;  // empty: the open continues at last + 1
    };
    const Case cases[] = {
        {MAX - 1, MAX,
         "segment reader: I/O error: 18446744073709551614.seg ends with cursor 18446744073709551615, the "
         "largest there is: no cursor can follow it"},
        {MAX, MAX,
         "segment reader: I/O error: 18446744073709551615.seg ends with cursor 18446744073709551615, the "
         "largest there is: no cursor can follow it"},
        {MAX - 2, MAX - 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        const auto topic = dir / "t";
        fs::create_directories(topic_files::wal(topic));
        Bytes b = testing::segment_header(c.first);
        for (std::uint64_t k = c.first;; ++k) {
            testing::append_to(b, testing::record_bytes(k, 1, "x"));
            if (k == c.last) break;
        }
        write_file(seg(topic, c.first), b);
        for (int round = 0; round < 2; ++round) {
            auto w = Wal::open(topic, config());
            if (c.error.empty()) {
                ASSERT_TRUE(w.has_value()) << w.error().to_string();
                EXPECT_EQ(w->pending_cursor(), c.last + 1);
                break;
            }
            ASSERT_FALSE(w.has_value());
            EXPECT_TRUE(std::holds_alternative<WalError::Reader>(w.error().value));
            EXPECT_EQ(w.error().to_string(), c.error);
            // Nothing was created, deleted or cut: every open fails the same.
            EXPECT_EQ(listing(topic), std::vector<std::string>{segment_file_name(c.first)});
            EXPECT_EQ(size_of(seg(topic, c.first)), b.size());
        }
    }
}

}  // namespace
}  // namespace serin
