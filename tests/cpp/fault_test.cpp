// I/O failures injected under a publisher with the log on: a write that the
// file-size limit cuts (EFBIG), a sync that fails (EIO, through the segment
// writer's sync hook), a segment that cannot be created (EMFILE under
// RLIMIT_NOFILE). Each publish that meets one fails with the log's error and
// changes no cursor and no counter. After a failed write or create the
// publisher goes on at the same cursor; after a failed write-out or sync of
// records already taken, the log refuses every later append and its
// durable_cursor stays. Either way a new publisher finds every record that
// was reported durable, densely, with its payload.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/topic_files.hpp"
#include "log_check.hpp"
#include "publisher.hpp"
#include "ring.hpp"
#include "subscriber.hpp"
#include "test_util.hpp"
#include "transport_util.hpp"
#include "wal/segment_io.hpp"
#include "wal_test_util.hpp"

namespace serin {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::child_fails;
using testing::payload_for;
using testing::Shared;
using testing::TempDir;

// The sync hook, installed before the publisher (and its flusher thread)
// starts: once armed, it fails the syncs numbered `fail_from` to `fail_to`,
// counted from 1 after arming.
std::atomic<int> syncs_seen{0};
std::atomic<int> fail_from{INT_MAX};
std::atomic<int> fail_to{0};
int counting_sync(int fd) {
    const int n = syncs_seen.fetch_add(1) + 1;
    if (n >= fail_from.load() && n <= fail_to.load()) {
        errno = EIO;
        return -1;
    }
    return ::fdatasync(fd);
}
void fail_syncs(int from, int to) {
    fail_from = INT_MAX;
    syncs_seen = 0;
    fail_to = to;
    fail_from = from;
}

fs::path newest_segment(const fs::path& topic_dir) {
    std::map<std::uint64_t, fs::path> segs;
    for (const auto& e : fs::directory_iterator(topic_files::wal(topic_dir))) {
        if (const auto key = parse_segment_name(e.path().filename().native())) segs[*key] = e.path();
    }
    return segs.empty() ? fs::path() : segs.rbegin()->second;
}

// Makes every open fail with EMFILE, also once the active segment's file is
// closed: the limit is the lowest descriptor number that is free now or that
// the segment holds. Returns the limit to restore.
rlimit limit_descriptors(const fs::path& segment) {
    int lowest = ::dup(0);
    if (lowest < 0) std::abort();
    ::close(lowest);
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == segment && !ec) {
            lowest = std::min(lowest, std::stoi(e.path().filename().string()));
        }
    }
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit lim = old;
    lim.rlim_cur = static_cast<rlim_t>(lowest);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::abort();
    return old;
}


struct Fault {
    const char* name;
    WalSyncMode mode;
    std::chrono::nanoseconds flush_interval;
    std::uint64_t max_segment_bytes;
    // Payload length at each cursor.
    std::function<std::size_t(std::uint64_t)> len;
    // Publish this many records first (all succeed), then arm the fault.
    std::uint64_t before;
    // Arms the fault; returns what disarms it. (Plain calls only while a
    // fault is armed: a sanitizer's own checks may need a descriptor.)
    std::function<std::function<void()>(const fs::path& topic_dir)> arm;
    bool batch;  // the failing call is publish_many with the failing record third
    std::string error;
    // The failing record stays in the log, counted, and the ring's tail
    // steps over it; else nothing of it stays.
    bool kept;
    // The error of every later publish, also once the fault is gone; empty
    // when the publisher goes on (at the failing record's cursor, unless it
    // was kept).
    std::string refusal;
};

std::size_t small(std::uint64_t) { return 10; }

// What the child saw, for the parent's checks.
struct FaultReport {
    std::atomic<std::uint64_t> durable{0};
    std::atomic<std::uint64_t> tail{0};
};

constexpr auto NEVER = std::chrono::hours(1);  // a flusher that never passes during the test

int run_fault(const Fault& f, const BusConfig& cfg, const fs::path& topic_dir, FaultReport& rep) {
    segment_io::hooks.sync_file = counting_sync;
    auto p = Publisher::create("t", cfg);
    if (!p) return child_fails(10, "create: " + testing::err_text(p.error()));
    const auto payload = [&](std::uint64_t c) { return payload_for(c, f.len(c)); };
    for (std::uint64_t c = 0; c < f.before; ++c) {
        if (auto r = p->publish(payload(c)); !r) {
            return child_fails(11, fmt::format("publish {}: {}", c, testing::err_text(r.error())));
        }
    }
    const std::function<void()> disarm = f.arm(topic_dir);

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
        if (!failed && !f.refusal.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!failed) return child_fails(12, "no publish met the fault");
    if (testing::err_text(*failed) != f.error) {
        return child_fails(13, "the failing publish: " + testing::err_text(*failed));
    }
    const TopicStats s1 = p->stats();
    if (!s0.wal || !s1.wal) return child_fails(14, "no log statistics");
    // In a batch the records before the failing one stay written, and a
    // record the log keeps is counted and stepped over; the rest is as before
    // the call.
    const std::uint64_t written = (f.batch ? 2 : 0) + (f.kept ? 1 : 0);
    const auto counts = [&](const TopicStats& s) {
        return fmt::format(
            "tail {}, pending cursor {}, durable cursor {}, {} published, {} appends of {} bytes, {} refused as full"
            " (before the failing call: tail {}, {} published, {} appends of {} bytes)",
            s.tail, s.wal->pending_cursor, s.wal->durable_cursor, s.published_total, s.wal->appends_total,
            s.wal->append_bytes_total, s.full_rejected_total, s0.tail, s0.published_total, s0.wal->appends_total,
            s0.wal->append_bytes_total);
    };
    if (s1.tail != s0.tail + written || s1.wal->pending_cursor != s1.tail) return child_fails(15, counts(s1));
    if (s1.published_total != s0.published_total) return child_fails(16, counts(s1));
    if (s1.wal->appends_total != s0.wal->appends_total + written) return child_fails(17, counts(s1));
    if (s1.wal->append_bytes_total != s0.wal->append_bytes_total + written * f.len(0)) {
        return child_fails(18, counts(s1));
    }
    if (s1.wal->durable_cursor > s1.tail) return child_fails(19, counts(s1));
    if (s1.full_rejected_total != 0) return child_fails(20, counts(s1));

    disarm();
    if (!f.refusal.empty()) {
        for (int k = 0; k < 3; ++k) {
            auto r = p->publish(payload(s1.tail));
            if (r || testing::err_text(r.error()) != f.refusal) {
                const std::string got = r ? "accepted" : testing::err_text(r.error());
                return child_fails(21, "later publish: " + got);
            }
        }
        const TopicStats s2 = p->stats();
        if (s2.tail != s1.tail || s2.wal->pending_cursor != s1.tail) return child_fails(22, counts(s2));
        // Nothing is counted durable any more: not the records whose
        // write-out or sync failed, nor any later one.
        if (s2.wal->durable_cursor != s1.wal->durable_cursor) return child_fails(24, counts(s2));
    } else {
        for (std::uint64_t c = s1.tail; c < s1.tail + 5; ++c) {
            if (auto r = p->publish(payload(c)); !r) {
                return child_fails(23, fmt::format("publish {} after the fault: {}", c, testing::err_text(r.error())));
            }
        }
    }
    rep.durable = p->stats().wal->durable_cursor;
    rep.tail = p->stats().tail;
    return 0;
}

TEST(Faults, LogFailuresUnderAPublisher) {
    const auto large = [](std::uint64_t c) -> std::size_t { return c == 3 || c == 5 ? 20000 : 10; };
    const auto limit_above_newest = [](std::uint64_t slack) {
        return [slack](const fs::path& topic_dir) -> std::function<void()> {
            auto limit =
                std::make_shared<testing::FileSizeLimit>(testing::size_of(newest_segment(topic_dir)) + slack);
            return [limit] { limit->lift(); };
        };
    };
    const auto syncs = [](int from, int to) {
        return [from, to](const fs::path&) -> std::function<void()> {
            fail_syncs(from, to);
            return [] { fail_from = INT_MAX; };
        };
    };
    const auto no_fds = [](const fs::path& topic_dir) -> std::function<void()> {
        const rlimit old = limit_descriptors(newest_segment(topic_dir));
        return [old] { ::setrlimit(RLIMIT_NOFILE, &old); };
    };
    const std::string died = "WAL flusher thread died; further appends would silently lose durability";
    const std::string lost =
        "WAL write-out or sync failed; further appends are refused until the log is opened again";
    const std::string efbig = "segment writer: I/O error: File too large (os error 27)";
    const std::string eio = "segment writer: I/O error: Input/output error (os error 5)";
    const std::string emfile = "segment writer: I/O error: Too many open files (os error 24)";
    const std::uint64_t ten_records = 32 + 10 * 38;

    const Fault faults[] = {
        // The buffered records are written out when a record no longer fits
        // beside them; the limit cuts that write after 1000 bytes. What was
        // not written stays buffered (nothing is lost: the log writes it
        // out when it is released), but records whose write-out failed are
        // never counted durable, and nothing more is appended.
        {"write-out of buffered records", WalSyncMode::Interval, NEVER, 64 << 20, small, 3,
         limit_above_newest(1000), false, efbig, false, lost},
        // A record too large for the buffer goes straight to the file and is
        // cut after 5000 bytes (the fragment is cut back off).
        {"direct write", WalSyncMode::Interval, NEVER, 64 << 20, large, 3, limit_above_newest(5000), false,
         efbig, false, ""},
        {"direct write, third of a batch", WalSyncMode::Interval, NEVER, 64 << 20, large, 1,
         limit_above_newest(5000), true, efbig, false, ""},
        // Rotation: closing the full segment writes out its ten buffered
        // records, which the limit refuses, and syncs it (the first sync);
        // then the new segment's header is synced (the second).
        {"write-out closing a full segment", WalSyncMode::Interval, NEVER, ten_records, small, 10,
         limit_above_newest(0), false, efbig, false, lost},
        {"sync closing a full segment", WalSyncMode::Interval, NEVER, ten_records, small, 10, syncs(1, 1),
         false, eio, false, lost},
        {"sync of a new segment's header", WalSyncMode::Interval, NEVER, ten_records, small, 10,
         syncs(2, 2), false, eio, false, ""},
        {"new segment cannot be created", WalSyncMode::Interval, NEVER, ten_records, small, 10, no_fds,
         false, emfile, false, ""},
        // The record reached the file before its sync failed: it stays in the
        // log, the publisher's tail steps over it, and nothing after it is
        // taken.
        {"sync after an append", WalSyncMode::EveryAppend, NEVER, 64 << 20, small, 3, syncs(1, 1), false,
         eio, true, lost},
        // The flusher's sync: the flusher dies, and every append from then
        // on is refused, also after the disk recovers.
        {"flusher's sync", WalSyncMode::Interval, std::chrono::milliseconds(1), 64 << 20, small, 3,
         syncs(1, 1000000), false, died, false, died},
        // The flusher's write-out, cut by the file-size limit.
        {"flusher's write-out", WalSyncMode::Interval, std::chrono::milliseconds(1), 64 << 20, small, 3,
         limit_above_newest(0), false, died, false, died},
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


// ---------------------------------------------------------------------------
// Hostile topic directories

std::vector<std::uint8_t> ring_header(std::uint32_t capacity, std::uint32_t slot_size,
                                      std::uint32_t max_subscribers, std::size_t file_len = 64) {
    std::vector<std::uint8_t> b(file_len, 0);
    store_le(b.data(), RingBuffer::RING_MAGIC);
    store_le(b.data() + 8, RingBuffer::RING_VERSION);
    store_le(b.data() + 12, capacity);
    store_le(b.data() + 16, slot_size);
    store_le(b.data() + 20, max_subscribers);
    store_le(b.data() + 24, std::uint64_t{1});
    return b;
}

void truncate_file(const fs::path& p, std::uintmax_t len) { fs::resize_file(p, len); }

// The ring file of a publisher that has gone (768 bytes long), cut to `len`
// bytes.
void gone_publishers_ring(const fs::path& bus_dir, std::uintmax_t len) {
    { Publisher p = testing::make_publisher("t", testing::topic_config(bus_dir)); }
    truncate_file(topic_files::ring(bus_dir / "t"), len);
    fs::remove(topic_files::socket(bus_dir / "t"));
}

TEST(Hostile, RingFilesAndSocketPaths) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& bus_dir)> make;
        std::string open_error;  // RingBuffer::open's text; empty: the ring opens
        bool publisher_ok;       // else Publisher::create fails with `publisher_error`
        std::string publisher_error;
    };
    const auto ring_file = [](std::vector<std::uint8_t> bytes) {
        return [bytes](const fs::path& bus_dir) {
            fs::create_directories(bus_dir / "t");
            testing::write_file(topic_files::ring(bus_dir / "t"), bytes);
        };
    };
    const Case cases[] = {
        {"geometry too large for any file", ring_file(ring_header(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu)),
         "serin: ring header geometry (capacity 4294967295, slot_size 4294967295, max_subscribers "
         "4294967295) does not fit in a file",
         true, ""},
        {"geometry of a 2 PiB file in 64 bytes", ring_file(ring_header(1u << 31, 1u << 20, 16)),
         "serin: ring file is 64 bytes, its header describes 2251834173423936", true, ""},
        {"zero geometry", ring_file(ring_header(0, 0, 0)), "serin: ring header has a capacity of 0", true, ""},
        {"truncated inside the slots", [](const fs::path& d) { gone_publishers_ring(d, 500); },
         "serin: ring file is 500 bytes, its header describes 768", true, ""},
        {"truncated inside the header", [](const fs::path& d) { gone_publishers_ring(d, 10); },
         "serin: ring file is 10 bytes, shorter than its 64-byte header", true, ""},
        {"signal.sock is a regular file",
         [](const fs::path& d) {
             gone_publishers_ring(d, 768);
             testing::write_file(topic_files::socket(d / "t"), {1, 2, 3});
         },
         "", true, ""},
        {"signal.sock is a directory",
         [](const fs::path& d) {
             gone_publishers_ring(d, 768);
             fs::create_directories(topic_files::socket(d / "t") / "x");
         },
         "", false, "Address already in use (os error 98)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir.path());
        const BusConfig cfg = testing::topic_config(dir.path());
        const fs::path ring = topic_files::ring(dir / "t");

        {
            auto opened = RingBuffer::open(ring);
            if (c.open_error.empty()) {
                ASSERT_TRUE(opened.has_value());
            } else {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error().kind(), IoKind::InvalidData);
                EXPECT_EQ(opened.error().to_string(), c.open_error);
            }
        }

        // A subscriber keeps trying until its deadline, then names the topic.
        auto s = Subscriber::connect_with("t", cfg, Duration{0, 30'000'000}, StartPosition::Latest{});
        ASSERT_FALSE(s.has_value());
        const auto* timeout = s.error().get_if<Error::ConnectTimeout>();
        ASSERT_NE(timeout, nullptr);
        EXPECT_EQ(timeout->what, "t");
        if (auto r = RingBuffer::open(ring)) {
            for (std::size_t i = 0; i < r->max_subscribers(); ++i) {
                EXPECT_EQ(r->cursor_entry(i).load(), RingBuffer::CURSOR_FREE) << "entry " << i;
            }
        }

        // A publisher replaces what it cannot use.
        auto p = Publisher::create("t", cfg);
        if (!c.publisher_ok) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(testing::err_text(p.error()), c.publisher_error);
            // Nothing stays held: the next attempt fails the same way.
            auto again = Publisher::create("t", cfg);
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(testing::err_text(again.error()), c.publisher_error);
            continue;
        }
        ASSERT_TRUE(p.has_value()) << testing::err_text(p.error());
        auto sub = Subscriber::connect_with("t", cfg, Duration{10, 0}, StartPosition::Latest{});
        ASSERT_TRUE(sub.has_value());
        ASSERT_TRUE(p->publish(testing::bytes("hello")));
        ByteVec buf;
        ASSERT_TRUE(sub->receive_into(buf).has_value());
        EXPECT_EQ(testing::str(buf), "hello");
    }
}


// Runs `body` in a child process that directory permissions apply to: as
// root it becomes "nobody" first. Returns how the child ended; its status is
// -2 when it could not give up root.
testing::ChildExit unprivileged(const std::function<int()>& body) {
    Child child([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 200;
        return body();
    });
    testing::ChildExit end = child.wait();
    if (end == 200) end.status = -2;
    return end;
}

TEST(Hostile, UnwritableDirectories) {
    struct Case {
        const char* what;
        bool log;
        std::function<void(const fs::path& bus_dir)> make;
        std::string create_error;   // empty: the publisher is created
        std::string publish_error;  // then its first publish fails so
    };
    const std::string eacces = "Permission denied (os error 13)";
    const auto mode = [](const fs::path& p, fs::perms perms) { fs::permissions(p, perms); };
    const Case cases[] = {
        {"topic directory", false, [&](const fs::path& d) { fs::create_directory(d / "t"); mode(d / "t", fs::perms(0555)); },
         eacces, ""},
        {"bus directory", false, [&](const fs::path& d) { mode(d, fs::perms(0555)); }, eacces, ""},
        {"log directory, empty", true,
         [&](const fs::path& d) {
             fs::create_directories(topic_files::wal(d / "t"));
             mode(d / "t", fs::perms::all);
             mode(topic_files::wal(d / "t"), fs::perms(0555));
         },
         "", "segment writer: I/O error: " + eacces},
        {"log directory holding records", true,
         [&](const fs::path& d) {
             {
                 Publisher p = testing::make_publisher("t", testing::topic_config(d, 8, 64, 4, true));
                 for (int k = 0; k < 5; ++k) ASSERT_TRUE(p.publish(testing::bytes("m")));
             }
             fs::remove(topic_files::wal(d / "t") / segment_file_name(5));  // as if never opened since
             for (const fs::path& f : {d / "t", topic_files::ring(d / "t"), topic_files::producer_lock(d / "t")}) {
                 mode(f, fs::perms(0777));
             }
             mode(topic_files::wal(d / "t"), fs::perms(0555));
         },
         "segment writer: I/O error: " + eacces, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path bus = dir / "b";
        fs::create_directory(bus);
        mode(dir.path(), fs::perms(0755));
        mode(bus, fs::perms::all);
        c.make(bus);
        const BusConfig cfg = testing::topic_config(bus, 8, 64, 4, c.log);
        const testing::ChildExit end = unprivileged([&] {
            auto s = Subscriber::connect_with("t", cfg, Duration{0, 20'000'000}, StartPosition::Latest{});
            if (s) return child_fails(1, "a subscriber connected");
            if (s.error().get_if<Error::ConnectTimeout>() == nullptr) {
                return child_fails(1, "subscribe: " + testing::err_text(s.error()));
            }
            auto p = Publisher::create("t", cfg);
            if (!c.create_error.empty()) {
                if (p) return child_fails(2, "the publisher was created");
                if (testing::err_text(p.error()) != c.create_error) {
                    return child_fails(3, "create: " + testing::err_text(p.error()));
                }
                return 0;
            }
            if (!p) return child_fails(4, "create: " + testing::err_text(p.error()));
            auto r = p->publish(testing::bytes("x"));
            if (r) return child_fails(5, "the publish was taken");
            if (testing::err_text(r.error()) != c.publish_error) {
                return child_fails(5, "publish: " + testing::err_text(r.error()));
            }
            const TopicStats st = p->stats();
            if (st.tail != 0 || st.published_total != 0 || st.wal->pending_cursor != 0) {
                return child_fails(6, fmt::format("after the failed publish: tail {}, {} published, pending cursor {}",
                                                  st.tail, st.published_total, st.wal->pending_cursor));
            }
            return 0;
        });
        if (end == -2) GTEST_SKIP() << "this machine does not let root become another user";
        EXPECT_EQ(end, 0);
        // Let the temporary directory go, whoever owns what inside it.
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.is_directory() && !e.is_symlink()) mode(e.path(), fs::perms::all);
        }
        mode(bus, fs::perms::all);
    }
}

}  // namespace
}  // namespace serin
