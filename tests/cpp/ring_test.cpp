#include "ring.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include <cstring>
#include <string>

#include "base/topic_files.hpp"
#include "test_util.hpp"

namespace serin {
namespace {

using testing::Child;
using testing::TempDir;

ByteSpan as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string as_string(const ByteVec& v) { return std::string(v.begin(), v.end()); }

RingBuffer make_ring(const TempDir& dir, std::uint32_t capacity, std::uint32_t slot_size,
                     std::uint32_t max_subscribers = 4) {
    auto r = RingBuffer::create_or_reuse(topic_files::ring(dir.path()), capacity, slot_size, max_subscribers);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
}

std::size_t claim(RingBuffer& ring) {
    for (std::size_t i = 0; i < ring.max_subscribers(); ++i) {
        std::uint64_t expected = RingBuffer::CURSOR_FREE;
        if (ring.cursor_entry(i).compare_exchange_strong(expected, ring.tail().load(),
                                                         std::memory_order_acq_rel)) {
            return i;
        }
    }
    ADD_FAILURE() << "no free cursor entry";
    return 0;
}

TEST(Ring, WriterAndReaderInTwoProcesses) {
    TempDir dir;
    auto ring = make_ring(dir, 8, 64);
    constexpr std::uint64_t N = 5000;

    // The reader claims entry 0 before the writer starts; the writer keeps
    // within one ring of it, as the publisher's full-ring check does.
    const std::size_t idx = claim(ring);
    Child reader([&] {
        auto mine = RingBuffer::open(topic_files::ring(dir.path()));
        if (!mine) return testing::child_fails(2, "open: " + mine.error().to_string());
        ByteVec buf;
        std::uint64_t cursor = 0;
        while (cursor < N) {
            decltype(mine->try_receive(idx, cursor, buf)) next;
            if (!testing::spin_until([&] { return (next = mine->try_receive(idx, cursor, buf)).has_value(); })) {
                return testing::child_fails(6, "nothing came at cursor " + std::to_string(cursor));
            }
            if (next->next_cursor != cursor + 1) {
                return testing::child_fails(
                    3, "read at " + std::to_string(cursor) + " moved to " + std::to_string(next->next_cursor));
            }
            if (as_string(buf) != "msg-" + std::to_string(cursor)) {
                return testing::child_fails(4, "at " + std::to_string(cursor) + " read \"" + as_string(buf) + "\"");
            }
            cursor = next->next_cursor;
        }
        const std::uint64_t entry = mine->cursor_entry(idx).load();
        return entry == N ? 0 : testing::child_fails(5, "the entry ended at " + std::to_string(entry));
    });

    for (std::uint64_t c = 0; c < N; ++c) {
        // Room once the reader is less than a ring behind; a reader that
        // ended before the last message will not make it.
        ASSERT_TRUE(testing::spin_until([&] {
            return c - ring.cursor_entry(idx).load(std::memory_order_acquire) < ring.capacity() || !reader.running();
        })) << "the reader stayed a ring behind cursor " << c;
        ASSERT_TRUE(reader.running()) << "the reader ended before cursor " << c << ": " << reader.wait();
        ring.write_slot(as_bytes("msg-" + std::to_string(c)));
    }
    EXPECT_EQ(reader.wait(), 0);
    EXPECT_EQ(ring.tail().load(), N);
}

TEST(Ring, ReaderAtTailGetsNothingAndKeepsItsEntry) {
    TempDir dir;
    auto ring = make_ring(dir, 4, 16);
    const auto idx = claim(ring);
    ring.write_slot(as_bytes("a"));
    ring.cursor_entry(idx).store(1);
    ByteVec buf;
    EXPECT_FALSE(ring.try_receive(idx, 1, buf).has_value());
    EXPECT_EQ(ring.cursor_entry(idx).load(), 1u);
}

TEST(Ring, LappedReaderRule) {
    TempDir dir;
    auto ring = make_ring(dir, 4, 16);
    const auto idx = claim(ring);
    for (int i = 0; i < 4; ++i) ring.write_slot(as_bytes("m" + std::to_string(i)));

    // Exactly `capacity` behind: still reads its own message.
    ByteVec buf;
    auto next = ring.try_receive(idx, 0, buf);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->next_cursor, 1u);
    EXPECT_EQ(as_string(buf), "m0");

    // One further behind: slot 0 holds cursor 4, the read jumps there and
    // skips the three messages in between.
    ring.write_slot(as_bytes("m4"));
    next = ring.try_receive(idx, 0, buf);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->next_cursor, 5u);
    EXPECT_EQ(as_string(buf), "m4");
    EXPECT_EQ(ring.cursor_entry(idx).load(), 5u);
}

// Forges the sequence and length words of a slot.
struct SlotForge {
    const TempDir& dir;
    std::uint64_t slots_offset;
    std::uint64_t stride;

    void write(std::uint64_t slot, std::uint64_t seq, std::uint32_t len) const {
        const int fd = ::open(topic_files::ring(dir.path()).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const auto off = static_cast<off_t>(slots_offset + slot * stride);
        ASSERT_EQ(::pwrite(fd, &seq, 8, off), 8);
        ASSERT_EQ(::pwrite(fd, &len, 4, off + 8), 4);
        ::close(fd);
    }
};

TEST(Ring, BusyOrTornSlotIsRetriedThenGivesNothing) {
    TempDir dir;
    auto ring = make_ring(dir, 4, 16);
    const auto idx = claim(ring);
    ring.write_slot(as_bytes("hello"));
    const std::uint64_t before = ring.cursor_entry(idx).load();
    const auto g = RingBuffer::geometry(4, 16, 4);
    SlotForge forge{dir, g->slots_offset, g->stride};
    ByteVec buf;
    std::uint8_t small[32];

    forge.write(0, RingBuffer::SEQ_BUSY | 0, 5);  // writer mid-copy
    EXPECT_FALSE(ring.try_receive(idx, 0, buf).has_value());
    EXPECT_FALSE(ring.try_receive_into_slice(idx, 0, small).has_value());
    EXPECT_EQ(ring.cursor_entry(idx).load(), before);

    forge.write(0, 0, 17);  // length above slot_size: torn
    EXPECT_FALSE(ring.try_receive(idx, 0, buf).has_value());
    EXPECT_FALSE(ring.try_receive_into_slice(idx, 0, small).has_value());
    EXPECT_EQ(ring.cursor_entry(idx).load(), before);

    forge.write(0, 0, 5);  // consistent again
    auto next = ring.try_receive(idx, 0, buf);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(as_string(buf), "hello");
}

TEST(Ring, EmptyPayload) {
    TempDir dir;
    auto ring = make_ring(dir, 2, 0);
    const auto idx = claim(ring);
    ring.write_slot({});
    ByteVec buf{1, 2, 3};
    auto next = ring.try_receive(idx, 0, buf);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->next_cursor, 1u);
    EXPECT_TRUE(buf.empty());
}

TEST(Ring, SliceExactlyLongAndOneByteShort) {
    TempDir dir;
    auto ring = make_ring(dir, 4, 16);
    const auto idx = claim(ring);
    ring.write_slot(as_bytes("12345"));
    ring.write_slot(as_bytes("abcde"));

    std::uint8_t exact[5] = {};
    auto r = ring.try_receive_into_slice(idx, 0, exact);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->next_cursor, 1u);
    EXPECT_EQ(r->len, 5u);
    EXPECT_EQ(std::memcmp(exact, "12345", 5), 0);

    std::uint8_t shorter[4] = {'x', 'x', 'x', 'x'};
    r = ring.try_receive_into_slice(idx, 1, shorter);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, RingBuffer::ReadStatus::TooLarge);
    EXPECT_EQ(r->next_cursor, 2u);
    EXPECT_EQ(r->len, 5u);
    EXPECT_EQ(std::memcmp(shorter, "xxxx", 4), 0);
    EXPECT_EQ(ring.cursor_entry(idx).load(), 2u);
}

TEST(Ring, SmallestGeometryIsAnEightyByteFile) {
    TempDir dir;
    auto ring = make_ring(dir, 1, 0, 0);
    EXPECT_EQ(ring.slots_offset(), 64u);
    EXPECT_EQ(std::filesystem::file_size(topic_files::ring(dir.path())), 80u);
    auto opened = RingBuffer::open(topic_files::ring(dir.path()));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->capacity(), 1u);
    EXPECT_EQ(opened->max_subscribers(), 0u);
}

TEST(Ring, GeometryTable) {
    struct Case {
        std::uint32_t capacity, slot_size, max_subscribers;
        std::uint64_t slots_offset, stride;
    };
    for (const Case& c : {Case{1, 0, 0, 64, 16}, Case{1, 1, 1, 128, 16}, Case{1, 4, 4, 128, 16},
                          Case{1, 5, 5, 192, 24}, Case{256, 65536, 16, 320, 65552}}) {
        const auto g = RingBuffer::geometry(c.capacity, c.slot_size, c.max_subscribers);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->slots_offset, c.slots_offset) << c.max_subscribers;
        EXPECT_EQ(g->stride, c.stride) << c.slot_size;
        EXPECT_EQ(g->file_len, c.slots_offset + c.capacity * c.stride);
    }
}

TEST(Ring, ReuseKeepsSlotsAndEntriesAndRaisesGeneration) {
    TempDir dir;
    std::size_t idx = 0;
    {
        auto ring = make_ring(dir, 4, 16);
        EXPECT_EQ(ring.generation().load(), 1u);
        idx = claim(ring);
        ring.write_slot(as_bytes("old"));
        ring.cursor_entry(idx).store(1);
    }
    auto ring = make_ring(dir, 4, 16);
    EXPECT_EQ(ring.generation().load(), 2u);
    EXPECT_EQ(ring.tail().load(), 1u);  // kept until the new publisher starts
    EXPECT_EQ(ring.cursor_entry(idx).load(), 1u);  // still claimed
    ring.start_at(0);  // a publisher without the log
    ByteVec buf;
    EXPECT_FALSE(ring.try_receive(idx, 0, buf).has_value());  // below tail only
    ring.start_at(1);
    ASSERT_TRUE(ring.try_receive(idx, 0, buf).has_value());
    EXPECT_EQ(as_string(buf), "old");

    // Another geometry replaces the file: generation starts again at 1.
    auto other = make_ring(dir, 4, 16, 5);
    EXPECT_EQ(other.generation().load(), 1u);
    EXPECT_EQ(other.cursor_entry(idx).load(), RingBuffer::CURSOR_FREE);
    // The old mapping still has its full length and its content.
    ASSERT_TRUE(ring.try_receive(idx, 0, buf).has_value());
    EXPECT_EQ(as_string(buf), "old");
}

TEST(Ring, EmptyOrForeignFileIsReplacedByCreateAndRefusedByOpen) {
    TempDir dir;
    const auto path = topic_files::ring(dir.path());

    testing::write_file(path, {});
    auto opened = RingBuffer::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), IoKind::InvalidData);

    std::vector<std::uint8_t> foreign(128, 0);
    foreign[0] = 0x04;  // an older format's magic
    std::memcpy(foreign.data() + 1, "\0\0nires", 7);
    testing::write_file(path, foreign);
    opened = RingBuffer::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(opened.error().to_string(),
              "serin: unrecognised magic 0x736572696e000004 (want 0x736572696e000005; is this an "
              "older format?)");

    auto created = RingBuffer::create_or_reuse(path, 2, 8, 1);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->generation().load(), 1u);
    EXPECT_TRUE(RingBuffer::open(path).has_value());
}

TEST(Ring, OpenRefusesBadHeaders) {
    TempDir dir;
    const auto path = topic_files::ring(dir.path());
    auto header = [](std::uint32_t capacity, std::uint32_t slot_size, std::uint32_t max_subs,
                     std::size_t file_len) {
        std::vector<std::uint8_t> b(file_len, 0);
        const std::uint64_t magic = RingBuffer::RING_MAGIC;
        std::memcpy(b.data(), &magic, 8);
        std::memcpy(b.data() + 12, &capacity, 4);
        std::memcpy(b.data() + 16, &slot_size, 4);
        std::memcpy(b.data() + 20, &max_subs, 4);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"shorter than the header", std::vector<std::uint8_t>(63, 0)},
        {"capacity 0", header(0, 8, 1, 4096)},
        {"shorter than its geometry", header(4, 8, 1, 128 + 4 * 24 - 1)},
        {"capacity * stride overflows", header(0xFFFFFFFFu, 0xFFFFFFFFu, 16, 4096)},
        {"offset + slots overflows", header(0xFFFFFFFFu, 0xFFFFFFEBu, 0xFFFFFFFFu, 4096)},
    };
    for (const auto& c : cases) {
        testing::write_file(path, c.bytes);
        auto r = RingBuffer::open(path);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind(), IoKind::InvalidData) << c.what;
    }
    EXPECT_EQ(RingBuffer::open(dir / "missing").error().kind(), IoKind::NotFound);
}

TEST(Ring, CreateRefusesAFileTooLargeToDescribe) {
    TempDir dir;
    // 2^32-1 slots of 2^31+16 bytes: about 2^63, above the file size limit
    // without overflowing 64 bits.
    auto r = RingBuffer::create_or_reuse(topic_files::ring(dir.path()), 0xFFFFFFFFu, 0x80000000u, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
    // And one that overflows 64 bits outright.
    r = RingBuffer::create_or_reuse(topic_files::ring(dir.path()), 0xFFFFFFFFu, 0xFFFFFFFFu, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
}

TEST(Ring, FileDescriptorIsNotKept) {
    TempDir dir;
    auto count_fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const auto before = count_fds();
    auto ring = make_ring(dir, 4, 16);
    auto opened = RingBuffer::open(topic_files::ring(dir.path()));
    EXPECT_EQ(count_fds(), before);
}

}  // namespace
}  // namespace serin

namespace serin {
namespace {

// Forged slot words of a file of capacity 8 and slot size 16, for the tests
// below of what a reader takes for a message.
struct Forged {
    TempDir dir;
    RingBuffer ring = make_ring(dir, 8, 16);
    std::size_t idx = claim(ring);
    SlotForge forge{dir, ring.slots_offset(), (16 + 19) / 8 * 8};
    ByteVec buf;

    std::optional<RingBuffer::ReadResult> read(std::uint64_t cursor,
                                               RingBuffer::ReadMode mode = RingBuffer::ReadMode::Follow) {
        return ring.try_receive(idx, cursor, buf, mode);
    }
};

// A tail raised over slots this file never held (a publisher that starts
// above the cursors a new file has seen): the reader is told the cursor is
// vacant, with the first cursor the file may hold after it, and nothing is
// stored; it is never given a message for it.
TEST(Ring, ACursorTheFileNeverHeldIsVacant) {
    Forged f;
    f.ring.start_at(100);
    const std::uint64_t entry = f.ring.cursor_entry(f.idx).load();

    auto r = f.read(95);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, RingBuffer::ReadStatus::Vacant);
    EXPECT_EQ(r->cursor, 95u);
    EXPECT_EQ(r->next_cursor, 96u);
    EXPECT_EQ(f.ring.cursor_entry(f.idx).load(), entry);

    // Far behind: the next cursor is the ring's oldest, not one further.
    std::uint8_t slice[16];
    auto s = f.ring.try_receive_into_slice(f.idx, 3, slice);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status, RingBuffer::ReadStatus::Vacant);
    EXPECT_EQ(s->next_cursor, 92u);

    // Messages written after the start are read as usual.
    f.ring.write_slot(as_bytes("a100"));
    r = f.read(100);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, RingBuffer::ReadStatus::Message);
    EXPECT_EQ(as_string(f.buf), "a100");
}

// Cursor 0 of a new file that shows a tail above it before slot 0 is
// written: a zero slot is also what a message at cursor 0 with no bytes looks
// like. Neither a publisher that starts above 0 on a new file, nor one that
// reuses a file whose creator was killed before it wrote anything, takes the
// unwritten slots for messages.
TEST(Ring, ANewFileHasNoMessageAtCursorZero) {
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "reused before it was written" : "new");
        TempDir dir;
        auto ring = make_ring(dir, 8, 16);
        std::optional<RingBuffer> again;
        if (reused) again.emplace(make_ring(dir, 8, 16));
        (again ? *again : ring).start_at(5);
        const auto idx = claim(ring);
        ByteVec buf;
        for (std::uint64_t c = 0; c < 5; ++c) {
            auto r = ring.try_receive(idx, c, buf);
            ASSERT_TRUE(r.has_value()) << c;
            EXPECT_EQ(r->status, RingBuffer::ReadStatus::Vacant) << c;
        }
    }
}

// What a new publisher's start makes of the slots of a reused file: it keeps
// a slot that holds the message of its cursor in the window below the new
// tail, and marks every other one vacant.
TEST(Ring, StartKeepsTheWindowsMessagesAndMarksTheRestVacant) {
    struct Case {
        const char* what;
        std::uint64_t seq;
        bool message;  // a reader at cursor 13 (slot 5) still gets its message
    };
    const Case cases[] = {
        {"the window's own message", 13, true},
        {"left busy by a killed writer", 13 | RingBuffer::SEQ_BUSY, false},
        {"a message a lap older", 5, false},
        {"the new tail's cursor, written by a writer killed before its tail store", 21, false},
        {"a cursor above the tail, from an earlier run", 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forged f;
        f.ring.start_at(21);  // the window is cursors 13..20; slot 5 holds cursor 13
        f.forge.write(5, c.seq, 3);
        auto again = make_ring(f.dir, 8, 16);  // reused
        again.start_at(21);
        auto r = f.read(13, RingBuffer::ReadMode::Exact);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.message ? RingBuffer::ReadStatus::Message : RingBuffer::ReadStatus::Vacant);
        // A busy mark is gone in every case: no reader waits on it.
        const auto bytes = testing::read_file(topic_files::ring(f.dir.path()));
        std::uint64_t seq = 0;
        std::memcpy(&seq, bytes.data() + f.ring.slots_offset() + 5 * f.forge.stride, 8);
        EXPECT_EQ(seq & RingBuffer::SEQ_BUSY, 0u);
    }
}

// A reader lapped in Exact mode is told its cursor is vacant instead of being
// moved ahead, and nothing is stored.
TEST(Ring, ExactReadDoesNotFollowALap) {
    Forged f;
    for (int i = 0; i < 10; ++i) f.ring.write_slot(as_bytes("m" + std::to_string(i)));
    const std::uint64_t entry = f.ring.cursor_entry(f.idx).load();
    auto r = f.read(1, RingBuffer::ReadMode::Exact);  // slot 1 holds 9
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, RingBuffer::ReadStatus::Vacant);
    r = f.read(3, RingBuffer::ReadMode::Exact);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, RingBuffer::ReadStatus::Message);
    EXPECT_EQ(as_string(f.buf), "m3");
    EXPECT_EQ(f.ring.cursor_entry(f.idx).load(), entry);
    r = f.read(1);  // Follow: the lapped reader's jump
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cursor, 9u);
    EXPECT_EQ(f.ring.cursor_entry(f.idx).load(), 10u);
}

// A cursor the publisher steps over leaves its slot vacant, also cursor 0.
TEST(Ring, ASkippedSlotIsVacant) {
    Forged f;
    f.ring.skip_slot();
    f.ring.write_slot(as_bytes("m1"));
    auto r = f.read(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, RingBuffer::ReadStatus::Vacant);
    r = f.read(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(as_string(f.buf), "m1");
}

TEST(Ring, ASlotWrittenUnderAHigherTailOfAnEarlierRunIsNotAMessage) {
    TempDir dir;
    {
        // An earlier run without the log got far ahead.
        auto ring = make_ring(dir, 4, 16);
        for (int i = 0; i < 5000; ++i) ring.write_slot(as_bytes("old"));
    }
    auto ring = make_ring(dir, 4, 16);  // reused
    const auto idx = claim(ring);
    ring.tail().store(100);  // raised without a start, as an older publisher did
    ByteVec buf;
    auto r = ring.try_receive(idx, 98, buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, RingBuffer::ReadStatus::Vacant);
}

// The file's blocks are allocated at creation: a file system without room
// fails the creation with its error, not a later store with SIGBUS. The
// test mounts a small tmpfs, which needs the right to mount.
TEST(Ring, CreationFailsOnAFileSystemWithoutRoom) {
    TempDir dir;
    const auto mnt = dir / "small";
    std::filesystem::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::filesystem::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // 64 slots of 64 KiB: 4 MiB, far more than 256 KiB.
    auto r = RingBuffer::create_or_reuse(topic_files::ring(mnt), 64, 65536, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "No space left on device (os error 28)");
    EXPECT_FALSE(std::filesystem::exists(topic_files::ring(mnt)));
    // One that fits is made and can be written to its last slot.
    auto ok = RingBuffer::create_or_reuse(topic_files::ring(mnt), 2, 65536, 4);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    ok->write_slot(as_bytes("a"));
    ok->write_slot(as_bytes("b"));
}

// Every block of a new ring file is allocated when it is made: no store
// into the mapping can meet a file system without room later.
TEST(Ring, ANewFileHasItsBlocksAllocated) {
    TempDir dir;
    auto ring = make_ring(dir, 64, 65536);
    struct stat st {};
    ASSERT_EQ(::stat(topic_files::ring(dir.path()).c_str(), &st), 0);
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace
}  // namespace serin
