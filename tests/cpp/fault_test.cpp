// I/O failures injected under a publisher with the log on: a write that the
// file-size limit cuts (EFBIG), a sync that fails (EIO, through the segment
// writer's sync hook), a segment that cannot be created (EMFILE under
// RLIMIT_NOFILE). Each publish that meets one fails with the log's error and
// changes no cursor and no counter; after the fault the publisher goes on at
// the same cursor, and a new publisher finds every record that was reported
// durable, densely, with its payload.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log_check.hpp"
#include "publisher.hpp"
#include "test_util.hpp"
#include "transport_util.hpp"
#include "wal/segment_writer.hpp"
#include "wal_test_util.hpp"

namespace serin {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::payload_for;
using testing::Shared;
using testing::TempDir;

// The sync hook: fails the syncs numbered from `fail_from` on (counted from
// 1 after arming), up to `fail_to`.
std::atomic<int> syncs_seen{0};
int fail_from = 0;
int fail_to = 0;
int counting_sync(int fd) {
    const int n = syncs_seen.fetch_add(1) + 1;
    if (n >= fail_from && n <= fail_to) {
        errno = EIO;
        return -1;
    }
    return ::fdatasync(fd);
}
void fail_syncs(int from, int to) {
    syncs_seen = 0;
    fail_from = from;
    fail_to = to;
    SegmentWriter::fdatasync_override = counting_sync;
}

fs::path newest_segment(const fs::path& topic_dir) {
    std::map<std::uint64_t, fs::path> segs;
    for (const auto& e : fs::directory_iterator(topic_dir / "wal")) {
        if (const auto key = parse_segment_name(e.path().filename().native())) segs[*key] = e.path();
    }
    return segs.empty() ? fs::path() : segs.rbegin()->second;
}

// Makes every open fail with EMFILE, also once the active segment's file is
// closed: the limit is the lowest descriptor number that is free now or that
// the segment holds.
class FdLimit {
public:
    explicit FdLimit(const fs::path& segment) {
        int lowest = ::dup(0);
        if (lowest < 0) std::abort();
        ::close(lowest);
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec) == segment && !ec) {
                lowest = std::min(lowest, std::stoi(e.path().filename().string()));
            }
        }
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = static_cast<rlim_t>(lowest);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::abort();
    }
    ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};

struct Fault {
    const char* name;
    WalSyncMode mode;
    std::chrono::nanoseconds flush_interval;
    std::uint64_t max_segment_bytes;
    // Payload length at each cursor.
    std::function<std::size_t(std::uint64_t)> len;
    // Publish this many records first (all succeed), then arm the fault.
    std::uint64_t before;
    // Arms the fault; the returned object disarms it when destroyed.
    std::function<std::shared_ptr<void>(const fs::path& topic_dir)> arm;
    bool batch;  // the failing call is publish_many with the failing record third
    std::string error;
    bool fatal;  // the log refuses every append from then on (the flusher died)
};

std::size_t small(std::uint64_t) { return 10; }

// What the child saw, for the parent's checks.
struct FaultReport {
    std::atomic<std::uint64_t> durable{0};
    std::atomic<std::uint64_t> tail{0};
};

constexpr auto NEVER = std::chrono::hours(1);  // a flusher that never passes during the test

int run_fault(const Fault& f, const BusConfig& cfg, const fs::path& topic_dir, FaultReport& rep) {
    auto p = Publisher::create("t", cfg);
    if (!p) return 10;
    const auto payload = [&](std::uint64_t c) { return payload_for(c, f.len(c)); };
    for (std::uint64_t c = 0; c < f.before; ++c) {
        if (!p->publish(payload(c))) return 11;
    }
    std::shared_ptr<void> armed = f.arm(topic_dir);

    // Publish until the fault strikes (a flusher dies at its next pass).
    std::optional<Error> failed;
    TopicStats s0;
    for (int attempt = 0; attempt < 20000 && !failed; ++attempt) {
        s0 = p->stats();
        const std::uint64_t c = s0.tail;
        if (f.batch) {
            const ByteVec a = payload(c), b = payload(c + 1), x = payload(c + 2);
            const std::vector<ByteSpan> batch{ByteSpan(a), ByteSpan(b), ByteSpan(x)};
            auto r = p->publish_many(batch);
            if (!r) failed.emplace(std::move(r.error()));
        } else {
            auto r = p->publish(payload(c));
            if (!r) failed.emplace(std::move(r.error()));
        }
        if (!failed && f.fatal) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!failed) return 12;
    if (testing::err_text(*failed) != f.error) {
        std::fprintf(stderr, "error: %s\n", testing::err_text(*failed).c_str());
        return 13;
    }
    const TopicStats s1 = p->stats();
    if (!s0.wal || !s1.wal) return 14;
    // In a batch the records before the failing one stay written; the rest
    // is as before the call.
    const std::uint64_t written = f.batch ? 2 : 0;
    if (s1.tail != s0.tail + written || s1.wal->pending_cursor != s1.tail) return 15;
    if (s1.published_total != s0.published_total) return 16;
    if (s1.wal->appends_total != s0.wal->appends_total + written) return 17;
    if (s1.wal->append_bytes_total != s0.wal->append_bytes_total + written * f.len(0)) return 18;
    if (s1.wal->durable_cursor > s1.tail) return 19;
    if (s1.full_rejected_total != 0) return 20;

    armed.reset();
    if (f.fatal) {
        auto r = p->publish(payload(s1.tail));
        if (r || testing::err_text(r.error()) != f.error) return 21;
        if (p->stats().tail != s1.tail) return 22;
    } else {
        for (std::uint64_t c = s1.tail; c < s1.tail + 5; ++c) {
            if (!p->publish(payload(c))) return 23;
        }
    }
    rep.durable = p->stats().wal->durable_cursor;
    rep.tail = p->stats().tail;
    return 0;
}

TEST(Faults, LogFailuresUnderAPublisher) {
    const auto large = [](std::uint64_t c) -> std::size_t { return c == 3 || c == 5 ? 20000 : 10; };
    const auto limit_above_newest = [](std::uint64_t slack) {
        return [slack](const fs::path& topic_dir) -> std::shared_ptr<void> {
            return std::make_shared<testing::FileSizeLimit>(testing::size_of(newest_segment(topic_dir)) + slack);
        };
    };
    const auto syncs = [](int from, int to) {
        return [from, to](const fs::path&) -> std::shared_ptr<void> {
            fail_syncs(from, to);
            return std::shared_ptr<void>(nullptr, [](void*) { SegmentWriter::fdatasync_override = nullptr; });
        };
    };
    const auto no_fds = [](const fs::path& topic_dir) -> std::shared_ptr<void> {
        return std::make_shared<FdLimit>(newest_segment(topic_dir));
    };
    const std::string efbig = "segment writer: I/O error: File too large (os error 27)";
    const std::string eio = "segment writer: I/O error: Input/output error (os error 5)";
    const std::string emfile = "segment writer: I/O error: Too many open files (os error 24)";
    const std::uint64_t ten_records = 32 + 10 * 38;

    const Fault faults[] = {
        // The buffered records are written out when a record no longer fits
        // beside them; the limit cuts that write after 1000 bytes.
        {"write-out of buffered records", WalSyncMode::Interval, NEVER, 64 << 20, small, 3,
         limit_above_newest(1000), false, efbig, false},
        // A record too large for the buffer goes straight to the file and is
        // cut after 5000 bytes (the fragment is cut back off).
        {"direct write", WalSyncMode::Interval, NEVER, 64 << 20, large, 3, limit_above_newest(5000), false,
         efbig, false},
        {"direct write, third of a batch", WalSyncMode::Interval, NEVER, 64 << 20, large, 1,
         limit_above_newest(5000), true, efbig, false},
        // Rotation: closing the full segment syncs it (the first sync), then
        // the new segment's header is synced (the second).
        {"sync closing a full segment", WalSyncMode::Interval, NEVER, ten_records, small, 10, syncs(1, 1),
         false, eio, false},
        {"sync of a new segment's header", WalSyncMode::Interval, NEVER, ten_records, small, 10,
         syncs(2, 2), false, eio, false},
        {"new segment cannot be created", WalSyncMode::Interval, NEVER, ten_records, small, 10, no_fds,
         false, emfile, false},
        // The record reached the file before its sync failed: it is cut off
        // again, and the publisher offers its cursor once more.
        {"sync after an append", WalSyncMode::EveryAppend, NEVER, 64 << 20, small, 3, syncs(1, 1), false,
         eio, false},
        // The flusher's sync: the flusher dies, and every append from then
        // on is refused, also after the disk recovers.
        {"flusher's sync", WalSyncMode::Interval, std::chrono::milliseconds(1), 64 << 20, small, 3,
         syncs(1, 1000000), false, "WAL flusher thread died; further appends would silently lose durability",
         true},
        // The flusher's write-out, cut by the file-size limit.
        {"flusher's write-out", WalSyncMode::Interval, std::chrono::milliseconds(1), 64 << 20, small, 3,
         limit_above_newest(0), false,
         "WAL flusher thread died; further appends would silently lose durability", true},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        BusConfig cfg = testing::topic_config(dir.path(), 64, 32 * 1024, 2, true);
        cfg.wal.sync_mode = f.mode;
        cfg.wal.flush_interval = f.flush_interval;
        cfg.wal.max_segment_bytes = f.max_segment_bytes;
        const fs::path topic_dir = dir / "t";
        Shared<FaultReport> rep;
        Child child([&] { return run_fault(f, cfg, topic_dir, *rep); });
        ASSERT_EQ(child.wait(), 0);

        // A new publisher continues where the last one stopped, and the log
        // holds every record that one published, as published.
        auto p = Publisher::create("t", cfg);
        ASSERT_TRUE(p.has_value()) << testing::err_text(p.error());
        const std::uint64_t first = p->ring().tail().load();
        EXPECT_EQ(first, rep->tail.load());
        EXPECT_GE(first, rep->durable.load());
        testing::LogCheck check;
        ASSERT_NO_FATAL_FAILURE(testing::check_log(
            topic_dir, first, [&](std::uint64_t c) { return payload_for(c, f.len(c)); }, check));
        EXPECT_EQ(check.oldest, 0u);
    }
}

}  // namespace
}  // namespace serin
