#include "wal/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/crc32c.hpp"
#include "base/fd.hpp"
#include "base/topic_files.hpp"
#include "log_check.hpp"
#include "test_util.hpp"
#include "wal/record.hpp"
#include "wal/wal.hpp"
#include "wal_test_util.hpp"

namespace serin {
namespace {

namespace fs = std::filesystem;
using testing::append_to;
using testing::Bytes;
using testing::Child;
using testing::payload_for;
using testing::record_bytes;
using testing::segment_header;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t PAYLOAD_LEN = 10;
constexpr std::uint64_t RECORD_LEN = PAYLOAD_LEN + 28;

fs::path seg(const fs::path& topic, std::uint64_t first) { return topic_files::wal(topic) / segment_file_name(first); }

// Records 0..149 in segments 0 (0..99) and 100 (100..149), written by the log.
void write_two_segments(const fs::path& topic) {
    WalConfig cfg;
    cfg.sync_mode = WalSyncMode::OnClose;
    cfg.max_segment_bytes = 32 + 100 * RECORD_LEN;
    auto wal = Wal::open(topic, cfg);
    ASSERT_TRUE(wal.has_value());
    for (std::uint64_t c = 0; c < 150; ++c) {
        ASSERT_TRUE(wal->append(c, 1000 + c, payload_for(c, PAYLOAD_LEN)).has_value());
    }
    ASSERT_EQ(wal->stats().segments, 2u);
}

// What a replay returns until it is over: each record's cursor (after
// checking its payload and timestamp) or an error's text.
using Item = std::variant<std::uint64_t, std::string>;

std::vector<Item> drain(WalReplayer& r, std::size_t payload_len = PAYLOAD_LEN) {
    std::vector<Item> out;
    while (auto item = r.next()) {
        if (!*item) {
            out.emplace_back(item->error().to_string());
            continue;
        }
        const WalRecord& rec = **item;
        EXPECT_EQ(rec.timestamp_ns, 1000 + rec.cursor);
        EXPECT_TRUE(rec.payload == payload_for(rec.cursor, payload_len)) << rec.cursor;
        out.emplace_back(rec.cursor);
    }
    EXPECT_FALSE(r.next().has_value()) << "an ended replay stays ended";
    return out;
}

std::vector<Item> cursors(std::uint64_t from, std::uint64_t to) {
    std::vector<Item> v;
    for (std::uint64_t c = from; c < to; ++c) v.emplace_back(c);
    return v;
}

std::vector<Item> concat(std::vector<Item> a, const std::vector<Item>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Replay, NoLogDirectoryGivesAnEmptyReader) {
    TempDir dir;
    auto reader = WalReader::open(dir / "t");
    ASSERT_TRUE(reader.has_value());
    EXPECT_FALSE(reader->oldest_cursor().has_value());
    auto replay = reader->read_from(42);
    ASSERT_TRUE(replay.has_value());
    EXPECT_FALSE(replay->next().has_value());
}

TEST(Replay, StartCursorsAcrossTwoSegments) {
    TempDir dir;
    const auto topic = dir / "t";
    write_two_segments(topic);
    struct Case {
        std::uint64_t start;
        std::vector<Item> expect;
    };
    const Case cases[] = {
        {0, cursors(0, 150)},
        {99, cursors(99, 150)},
        {100, cursors(100, 150)},
        {120, cursors(120, 150)},
        {500, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        auto reader = WalReader::open(topic);
        ASSERT_TRUE(reader.has_value());
        EXPECT_EQ(reader->oldest_cursor(), 0u);
        auto replay = reader->read_from(c.start);
        ASSERT_TRUE(replay.has_value());
        EXPECT_EQ(reader->segments().size(), 2u);
        reader = std::unexpected(OsError::of_kind(IoKind::Other));  // the replayer stands alone
        EXPECT_EQ(drain(*replay), c.expect);
    }

    // From 100 on, segment 0 is not among the paths at all.
    auto reader = WalReader::open(topic);
    ASSERT_TRUE(reader.has_value());
    auto replay = reader->read_from(120);
    ASSERT_TRUE(replay.has_value());
    fs::remove(seg(topic, 0));
    EXPECT_EQ(drain(*replay), cursors(120, 150));
}

TEST(Replay, CursorBelowTheOldestSegment) {
    TempDir dir;
    const auto topic = dir / "t";
    fs::create_directories(topic_files::wal(topic));
    write_file(seg(topic, 50), segment_header(50));
    write_file(seg(topic, 100), segment_header(100));
    auto reader = WalReader::open(topic);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->oldest_cursor(), 50u);
    auto replay = reader->read_from(10);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().to_string(), "cursor 10 is older than the oldest in-WAL slot (50)");
    const auto* e = std::get_if<WalError::CursorTooOld>(&replay.error().value);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cursor, 10u);
    EXPECT_EQ(e->oldest, 50u);
    // Header-only segments yield nothing and no error.
    auto from50 = reader->read_from(50);
    ASSERT_TRUE(from50.has_value());
    EXPECT_TRUE(drain(*from50).empty());
}

TEST(Replay, SegmentDeletedAfterTheListingIsOneError) {
    TempDir dir;
    const auto topic = dir / "t";
    write_two_segments(topic);
    auto reader = WalReader::open(topic);
    ASSERT_TRUE(reader.has_value());
    auto replay = reader->read_from(0);
    ASSERT_TRUE(replay.has_value());
    fs::remove(seg(topic, 0));
    EXPECT_EQ(drain(*replay),
              concat({Item{std::string("segment reader: I/O error: No such file or directory (os error 2)")}},
                     cursors(100, 150)));
}

TEST(Replay, CrcMismatchInTheMiddleEndsThatSegmentOnly) {
    TempDir dir;
    const auto topic = dir / "t";
    write_two_segments(topic);
    const std::uint64_t bad_at = 32 + 50 * RECORD_LEN;
    {
        UniqueFd fd(::open(seg(topic, 0).c_str(), O_RDWR | O_CLOEXEC));
        std::uint8_t b = 0;
        ASSERT_EQ(::pread(fd.get(), &b, 1, static_cast<off_t>(bad_at + 24)), 1);
        b ^= 0x01;
        ASSERT_EQ(::pwrite(fd.get(), &b, 1, static_cast<off_t>(bad_at + 24)), 1);
    }
    const Bytes file = testing::read_file(seg(topic, 0));
    const std::uint8_t* rec = file.data() + bad_at;
    std::uint32_t stored = 0;
    std::memcpy(&stored, rec + RECORD_LEN - 4, 4);
    const std::uint32_t computed = crc32c(ByteSpan(rec + 4, RECORD_LEN - 8));
    const std::string text = fmt::format(
        "segment reader: CRC mismatch at offset {}: stored {:#010x}, computed {:#010x}", bad_at, stored, computed);

    auto reader = WalReader::open(topic);
    ASSERT_TRUE(reader.has_value());
    auto replay = reader->read_from(0);
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(drain(*replay), concat(concat(cursors(0, 50), {Item{text}}), cursors(100, 150)));
}

TEST(Replay, NamesWithTheSameKeyCountOnce) {
    TempDir dir;
    const auto topic = dir / "t";
    fs::create_directories(topic_files::wal(topic));
    Bytes b = segment_header(7);
    append_to(b, record_bytes(7, 1007, std::string(reinterpret_cast<const char*>(payload_for(7, PAYLOAD_LEN).data()), PAYLOAD_LEN)));
    write_file(topic_files::wal(topic) / "7.seg", b);
    write_file(topic_files::wal(topic) / "0007.seg", b);
    write_file(topic_files::wal(topic) / "7.seg.tmp", b);
    write_file(topic_files::wal(topic) / "notes.txt", Bytes{1});
    auto reader = WalReader::open(topic);
    ASSERT_TRUE(reader.has_value());
    ASSERT_EQ(reader->segments().size(), 1u);
    EXPECT_EQ(reader->oldest_cursor(), 7u);
    auto replay = reader->read_from(7);
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(drain(*replay), cursors(7, 8));
}

TEST(Replay, UnreadableLogDirectoryIsAnOsError) {
    TempDir dir;
    const auto topic = dir / "t";
    fs::create_directories(topic);
    write_file(topic_files::wal(topic), Bytes{1});  // a file where the directory should be
    auto reader = WalReader::open(topic);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().to_string(), "Not a directory (os error 20)");
}

// Read system calls made by this process so far (the kernel's count of
// read, pread and readv calls), or nothing where the kernel does not keep it.
std::optional<std::uint64_t> read_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return std::nullopt;
}

// Replay and the open's recovery read each segment front to back in blocks
// of the read buffer's size, however small the records: a log of 12,000
// records of 20 bytes in three segments takes a handful of reads, not one or
// two per record.
TEST(Replay, ReplayAndRecoveryReadEachSegmentInBlocks) {
    if (!read_calls()) GTEST_SKIP() << "this kernel does not count read calls in /proc/self/io";
    TempDir dir;
    const auto topic = dir / "t";
    constexpr std::uint64_t RECORDS = 12000;
    constexpr std::size_t LEN = 20;
    WalConfig cfg;
    cfg.sync_mode = WalSyncMode::OnClose;
    cfg.max_segment_bytes = 256 * 1024;
    {
        auto wal = Wal::open(topic, cfg);
        ASSERT_TRUE(wal.has_value());
        for (std::uint64_t c = 0; c < RECORDS; ++c) {
            ASSERT_TRUE(wal->append(c, 1000 + c, payload_for(c, LEN)).has_value());
        }
    }
    // Every whole block of a segment, plus the block with its end, plus one
    // read for a header that the segment's open reads on its own.
    std::uint64_t blocks = 0;
    std::size_t segments = 0;
    for (const auto& e : fs::directory_iterator(topic_files::wal(topic))) {
        blocks += fs::file_size(e.path()) / BufferedFile::READ_BUFFER_LEN + 2;
        ++segments;
    }
    ASSERT_EQ(segments, 3u);

    auto reader = WalReader::open(topic);
    ASSERT_TRUE(reader.has_value());
    auto replay = reader->read_from(0);
    ASSERT_TRUE(replay.has_value());
    testing::RecordRun run;
    const std::uint64_t before_replay = *read_calls();
    ASSERT_NO_FATAL_FAILURE(testing::check_records(
        *replay, testing::Cursors::Dense, [&](std::uint64_t c) { return payload_for(c, LEN); }, run));
    const std::uint64_t replay_reads = *read_calls() - before_replay - 1;
    EXPECT_EQ(run.next, RECORDS);
    EXPECT_LE(replay_reads, blocks) << "replay";

    // The open repairs (reads) every segment and scans the newest once more.
    const std::uint64_t before_open = *read_calls();
    auto wal = Wal::open(topic, cfg);
    const std::uint64_t open_reads = *read_calls() - before_open - 1;
    ASSERT_TRUE(wal.has_value());
    EXPECT_EQ(wal->pending_cursor(), RECORDS);
    EXPECT_LE(open_reads, 2 * blocks) << "open";
}

// A publisher killed while it appends: the next open repairs the tail and
// continues densely, and a replay returns every record the killed process
// had reported durable.
std::size_t crash_len(std::uint64_t c) { return c % 97 == 0 ? 20000 : (c * 13) % 200; }

// A replay that follows a log while another process appends to it: it meets
// records cut short by write-outs under way, segments created after its
// listing (rotations) and the end of the files over and over. Following, it
// takes what it meets at the end for what is still being written, and with
// resume() it reads every record once, in order, without an error.
TEST(Replay, AFollowingReplayReadsALiveLogWhole) {
    constexpr std::uint64_t TOTAL = 20000;
    const auto len = [](std::uint64_t c) -> std::size_t { return 100 + (c * 7919) % 3000; };
    TempDir dir;
    const auto topic = dir / "t";
    testing::Signal started;
    Child writer([&] {
        WalConfig cfg;
        cfg.flush_interval = std::chrono::milliseconds(1);
        cfg.max_segment_bytes = 128 * 1024;  // a rotation every 80 records or so
        auto wal = Wal::open(topic, cfg);
        if (!wal) return 10;
        for (std::uint64_t c = 0; c < TOTAL; ++c) {
            if (!wal->append(c, 1000 + c, payload_for(c, len(c)))) return 11;
            if (c == 100) started.notify();
        }
        return 0;
    });
    ASSERT_TRUE(started.wait());
    auto reader = WalReader::open(topic);
    ASSERT_TRUE(reader.has_value());
    auto replay = reader->read_from(0);
    ASSERT_TRUE(replay.has_value());
    testing::RecordRun run;
    ASSERT_NO_FATAL_FAILURE(testing::follow_records(
        *replay, TOTAL, [&](std::uint64_t c) { return payload_for(c, len(c)); }, run, std::chrono::seconds(60)));
    EXPECT_EQ(writer.wait(), 0);
}

TEST(Replay, KilledPublisherLosesNothingItReportedDurable) {
    TempDir dir;
    const auto topic = dir / "t";
    WalConfig cfg;  // the flusher every 5 ms
    cfg.max_segment_bytes = 256 * 1024;

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    Child child([&] {
        rd.reset();
        auto wal = Wal::open(topic, cfg);
        if (!wal) return 10;
        std::uint64_t reported = 0;
        for (std::uint64_t c = 0;; ++c) {
            if (!wal->append(c, 1000 + c, payload_for(c, crash_len(c)))) return 11;
            if (c % 16 == 0) {
                const std::uint64_t d = wal->stats().durable_cursor;
                if (d != reported) {
                    if (::write(wr.get(), &d, sizeof d) != sizeof d) return 12;
                    reported = d;
                }
            }
        }
    });
    wr.reset();

    std::uint64_t last = 0;
    int reports = 0;
    const auto read_report = [&](int timeout_ms) {
        pollfd pfd{rd.get(), POLLIN, 0};
        if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
        std::uint64_t d = 0;
        if (::read(rd.get(), &d, sizeof d) != sizeof d) return false;
        last = d;
        ++reports;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((reports < 5 || last < 20000) && std::chrono::steady_clock::now() < deadline) {
        if (!read_report(1000)) break;
    }
    child.kill(SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    while (read_report(0)) {
    }
    ASSERT_GE(reports, 5) << "the child reported too little before the deadline";

    auto wal = Wal::open(topic, cfg);
    ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
    const std::uint64_t next = wal->pending_cursor();
    EXPECT_GE(next, last);
    EXPECT_EQ(wal->stats().durable_cursor, next);
    EXPECT_TRUE(fs::exists(seg(topic, next)));

    testing::RecordRun run;
    ASSERT_NO_FATAL_FAILURE(testing::check_replay(
        topic, 0, testing::Cursors::Dense, [](std::uint64_t c) { return payload_for(c, crash_len(c)); }, run));
    EXPECT_EQ(run.next, next);

    // Appending goes on at the next cursor.
    ASSERT_TRUE(wal->append(next, 1, payload_for(next, 3)).has_value());
    ASSERT_FALSE(wal->append(next + 2, 1, payload_for(next, 3)).has_value());
}

}  // namespace
}  // namespace serin
