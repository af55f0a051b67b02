/*
 * Checks the log's segment format from three sides: bytes laid out by hand, the reader and repair
 * that take them in, and the writer that puts them out. A crafted or written file goes through
 * SegmentReader::open and its record iterator, and in many cases through recover_truncate, whose
 * cut must fall at the end of the last whole record. Checks that touch process-wide state (a log
 * sink, a file-size limit) or that might block run in a Child, whose exit status tells which check
 * failed. The expected sizes follow from a 32-byte header and 28 bytes around each payload.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <isa-l/crc.h>

#include "base/crc32c.hpp"
#include "base/fd.hpp"
#include "logging.hpp"
#include "test_util.hpp"
#include "wal/record.hpp"
#include "wal/segment_reader.hpp"
#include "wal/segment_writer.hpp"
#include "wal/wal.hpp"
#include "wal_test_util.hpp"

namespace serin {
namespace {

using testing::append_to;
using testing::Bytes;
using testing::Child;
using testing::read_file;
using testing::record_bytes;
using testing::segment_header;
using testing::size_of;
using testing::bytes;
using testing::str;
using testing::TempDir;
using testing::write_file;

// Wraps the error in WalError so that the text carries the "segment reader: " prefix spelled out
// in the expected strings. recover_truncate reports the same error type, so its failures are
// turned into text here too.
std::string reader_text(const ReaderError& e) { return WalError(WalError::Reader{e}).to_string(); }
std::string writer_text(const WriterError& e) { return WalError(WalError::Writer{e}).to_string(); }

// ---------------------------------------------------------------------------
// CRC-32C

std::uint32_t crc32c_bitwise(ByteSpan data) {
    // A slow reference that shares no code with crc32c. The register starts as all ones and is
    // complemented at the end, so no input gives ~0xFFFFFFFF = 0, the value expected for an empty
    // span below.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : data) {
        crc ^= b;
        // 0u - (crc & 1u) is a mask: all ones when the bit about to be shifted out is 1, otherwise
        // zero. It mixes in the bit-reversed Castagnoli polynomial without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The well-known check value for "123456789" pins the CRC variant; the bitwise reference then
// covers other lengths, where a faster implementation may treat whole words and leftover bytes
// differently.
TEST(Crc32c, CheckValueAndBitwiseReference) {
    EXPECT_EQ(crc32c(bytes("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c({}), 0u);
    Bytes data(1000);
    // 131 is odd, so the low byte takes 256 different values before the pattern repeats; a skipped
    // or swapped byte therefore changes the input.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // Lengths run 0, 37, 74 up to 999. As 37 is odd, they leave varying remainders when divided by
    // 8 or 16.
    for (std::size_t len = 0; len <= data.size(); len += 37) {
        const ByteSpan s(data.data(), len);
        ASSERT_EQ(crc32c(s), crc32c_bitwise(s)) << "length " << len;
        // Piece by piece, at any split.
        const std::size_t split = len / 3;
        // crc32c_extend takes the finished CRC of the first part, not a raw register. At length 37
        // the split is 12, so 12 bytes are summed first and 25 are added; at length 0 both parts
        // are empty.
        ASSERT_EQ(crc32c_extend(crc32c(s.first(split)), s.subspan(split)), crc32c_bitwise(s)) << len;
    }
}

// crc32_iscsi takes its length as an int, so a span longer than INT_MAX cannot go to it in one
// call. The expected value is built by hand from two calls and compared with what crc32c makes of
// the whole span.
TEST(Crc32c, LengthAboveIntMaxIsChained) {
    // Untouched private anonymous pages all read as the shared zero page, so
    // this costs address space only.
    const std::size_t len = std::size_t{INT_MAX} + 4097;
    // Read-only, because the test depends on the pages staying untouched. MAP_NORESERVE asks the
    // kernel not to set swap aside for more than 2 GiB.
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(addr, MAP_FAILED);
    Mapping map(addr, len);
    auto* p = static_cast<unsigned char*>(map.data());
    // The length is 2^31 + 4096, so a first piece of 2^30 leaves 2^30 + 4096, and both fit an int.
    const std::size_t half = std::size_t{1} << 30;
    unsigned int reg = crc32_iscsi(p, static_cast<int>(half), 0xFFFFFFFFu);
    reg = crc32_iscsi(p + half, static_cast<int>(len - half), reg);
    // crc32_iscsi hands back the bare register, so the second call can take it as it is. The
    // complement belongs after the last piece; applied between the pieces it would give another
    // result.
    EXPECT_EQ(crc32c(ByteSpan(p, len)), ~reg);
}

// ---------------------------------------------------------------------------
// Names and the record format

TEST(SegmentName, FormatIsTwentyDigits) {
    // The largest 64-bit cursor has 20 digits, so padding to that width makes the order of the
    // names the same as the order of the cursors.
    EXPECT_EQ(segment_file_name(42), "00000000000000000042.seg");
    EXPECT_EQ(segment_file_name(0), "00000000000000000000.seg");
    EXPECT_EQ(segment_file_name(~std::uint64_t{0}), "18446744073709551615.seg");
}

// Parsing is looser than formatting: missing or extra zeros and one leading plus are accepted, so
// several names can give the same key 7. The key is therefore not enough to rebuild the name a
// file really has. A number above 2^64 - 1 is refused instead of wrapping round.
TEST(SegmentName, ListingRule) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> key;
    };
    const Case cases[] = {
        {"7.seg", 7},
        {"+7.seg", 7},
        {"0007.seg", 7},
        {"00000000000000000007.seg", 7},
        {"18446744073709551615.seg", ~std::uint64_t{0}},
        {"-7.seg", std::nullopt},
        {"+.seg", std::nullopt},
        {".seg", std::nullopt},
        {"7.SEG", std::nullopt},
        {"7.seg.tmp", std::nullopt},
        {"18446744073709551616.seg", std::nullopt},
        {"99999999999999999999.seg", std::nullopt},
        {"7a.seg", std::nullopt},
        {" 7.seg", std::nullopt},
        {"++7.seg", std::nullopt},
        {"\xff.seg", std::nullopt},
        {"seg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_segment_name(c.name), c.key) << c.name;
}

// Fixes the record's bytes: length at 0, cursor at 4, timestamp at 12, payload length at 20,
// payload from 24, then the CRC. Numbers are little-endian, and the record length counts the whole
// record, its own four bytes included.
TEST(Record, LayoutOfEmptyAndNonEmptyPayloads) {
    ByteVec out;
    out.push_back(0xEE);  // encoding appends behind what is there
    // The bytes of the cursor and the timestamp all differ, so a swapped field or a wrong byte
    // order shows up in expect_head.
    encode_record_into(out, 0x0102030405060708ull, 0x1112131415161718ull, {});
    ASSERT_EQ(out.size(), 1u + 28u);
    const Bytes expect_head = {28, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15,
                               0x14, 0x13, 0x12, 0x11, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 25), expect_head);
    std::uint32_t crc = 0;
    std::memcpy(&crc, out.data() + 25, 4);
    // Offsets are one higher here because of the 0xEE in front. The CRC covers 20 bytes: cursor,
    // timestamp and payload length. The record length is left out of it, so the reader has to
    // judge that field by other rules.
    EXPECT_EQ(crc, crc32c(ByteSpan(out.data() + 5, 20)));

    const Bytes r = record_bytes(9, 10, "hello");
    ASSERT_EQ(r.size(), 33u);
    EXPECT_EQ(r[0], 33);
    EXPECT_EQ(r[20], 5);
    EXPECT_EQ(std::string(r.begin() + 24, r.begin() + 29), "hello");
    std::memcpy(&crc, r.data() + 29, 4);
    // With five payload bytes the CRC covers 20 + 5 = 25 bytes and stands at 24 + 5 = 29.
    EXPECT_EQ(crc, crc32c(ByteSpan(r.data() + 4, 25)));
}

// ---------------------------------------------------------------------------
// Crafted segment files against the reader and the repair

struct Crafted {
    std::string name;
    Bytes bytes;
    std::string open_error;            // empty: the reader opens
    std::vector<std::uint64_t> cursors;  // records before the first error
    std::string record_error;          // empty: the records end cleanly
    // Not compared when open_error is set; the file must then come back byte for byte.
    std::uint64_t len_after_repair;    // the file's length after recover_truncate
};

// Builds the damaged files from a few sound parts. A case with a record error expects the repaired
// length to be the offset where the first bad record starts, whatever follows it.
std::vector<Crafted> crafted_cases() {
    const Bytes h = segment_header(0);
    const Bytes r0 = record_bytes(0, 100, "alpha");
    const Bytes r1 = record_bytes(1, 101, "bravo-bravo-bravo");
    const Bytes r2 = record_bytes(2, 102, "charlie");
    const Bytes r3 = record_bytes(3, 103, "");
    Bytes good = h;
    append_to(good, r0);
    append_to(good, r1);
    // "alpha" makes a record of 33 bytes, so the second one starts at 32 + 33 = 65. The 17 payload
    // bytes of r1 make 45, which puts the end of both at 110.
    const std::uint64_t at1 = 32 + r0.size();
    const std::uint64_t at2 = at1 + r1.size();

    std::vector<Crafted> cases;
    cases.push_back({"empty file", {}, "segment reader: segment header: segment header truncated: 0 bytes < 32", {}, "", 0});
    cases.push_back({"ten bytes", Bytes(h.begin(), h.begin() + 10),
                     "segment reader: segment header: segment header truncated: 10 bytes < 32", {}, "", 10});
    cases.push_back({"header only", h, "", {}, "", 32});
    cases.push_back({"clean records", good, "", {0, 1}, "", good.size()});
    {
        Bytes b = segment_header(0, 0);
        append_to(b, r0);
        cases.push_back({"zero magic", b,
                         "segment reader: segment header: segment magic mismatch: got "
                         "0x0000000000000000, want 0x736572696e57414c",
                         {}, "", b.size()});
    }
    {
        Bytes b = segment_header(0, SEGMENT_MAGIC, 2);
        append_to(b, r0);
        cases.push_back({"version 2", b,
                         "segment reader: segment header: segment version 2 not supported (this "
                         "build speaks 1)",
                         {}, "", b.size()});
    }
    {
        Bytes b = good;
        // Two bytes are half of a length field, so the reader asks for the two that are missing
        // and the repair goes back to 110.
        append_to(b, {0xAB, 0xCD});
        cases.push_back({"two stray bytes", b, "", {0, 1},
                         fmt::format("segment reader: short read at offset {}: needed 2 more bytes", at2),
                         at2});
    }
    {
        Bytes b = h;
        append_to(b, r0);
        // Of r1's 45 bytes 31 remain: the 24 before the payload and 7 payload bytes. The 14
        // missing bytes are counted to the end of the record, CRC included.
        append_to(b, Bytes(r1.begin(), r1.end() - 14));  // last 10 payload bytes and the CRC
        cases.push_back({"record cut short", b, "", {0},
                         fmt::format("segment reader: short read at offset {}: needed 14 more bytes", at1),
                         at1});
    }
    {
        Bytes bad = r1;
        // Payload starts at 24, so this flips a bit in its seventh byte and leaves both length
        // fields intact; the CRC is what gives the damage away.
        bad[30] ^= 0x40;  // a payload byte
        std::uint32_t stored = 0;
        std::memcpy(&stored, bad.data() + bad.size() - 4, 4);
        const std::uint32_t computed = crc32c(ByteSpan(bad.data() + 4, bad.size() - 8));
        Bytes b = h;
        append_to(b, r0);
        append_to(b, bad);
        // r2 and r3 are sound, yet the repair drops them too. Keeping them would leave a gap in
        // the cursors behind r0.
        append_to(b, r2);
        append_to(b, r3);
        cases.push_back({"corrupt record before good ones", b, "", {0},
                         fmt::format("segment reader: CRC mismatch at offset {}: stored {:#010x}, "
                                     "computed {:#010x}",
                                     at1, stored, computed),
                         at1});
    }
    {
        Bytes b = h;
        append_to(b, r0);
        Bytes short_len = r1;
        // An empty payload already takes 28 bytes, so 27 is the largest length that no record can
        // have.
        short_len[0] = 27;
        short_len[1] = short_len[2] = short_len[3] = 0;
        append_to(b, short_len);
        cases.push_back({"length field 27", b, "", {0},
                         "segment reader: record_len 27 is below RECORD_OVERHEAD (28)", at1});
    }
    {
        Bytes b = h;
        append_to(b, r0);
        Bytes long_len = r1;
        // The file is far shorter than this length claims. Expecting the limit's message and not a
        // short read means the limit is tested before the reader asks for the bytes.
        const std::uint32_t len = MAX_RECORD_LEN + 1;
        std::memcpy(long_len.data(), &len, 4);
        append_to(b, long_len);
        cases.push_back({"length field above the maximum", b, "", {0},
                         "segment reader: record_len 16777217 exceeds MAX_RECORD_LEN (16777216)", at1});
    }
    {
        // A well-formed CRC over a payload length that disagrees with the
        // record length.
        Bytes odd = record_bytes(1, 101, "12345");
        // The payload length now says 6 while the record still has 33 bytes, and 6 + 28 is 34. The
        // CRC is made anew over the changed field, so the comparison of the two lengths is the
        // check left to catch it.
        odd[20] = 6;
        const std::uint32_t crc = crc32c(ByteSpan(odd.data() + 4, odd.size() - 8));
        std::memcpy(odd.data() + odd.size() - 4, &crc, 4);
        Bytes b = h;
        append_to(b, r0);
        append_to(b, odd);
        append_to(b, r2);
        cases.push_back({"payload length disagrees", b, "", {0},
                         "segment reader: record_len 33 disagrees with payload_len + RECORD_OVERHEAD",
                         at1});
    }
    return cases;
}

// Runs each crafted file through the reader first, then through the repair, then through the
// reader again. The first reader's scope ends before the repair changes the file's length.
TEST(SegmentFiles, CraftedFilesAgainstReaderAndRepair) {
    TempDir dir;
    for (const auto& c : crafted_cases()) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "00000000000000000000.seg";
        write_file(path, c.bytes);

        {
            auto reader = SegmentReader::open(path);
            if (!c.open_error.empty()) {
                ASSERT_FALSE(reader.has_value());
                EXPECT_EQ(reader_text(reader.error()), c.open_error);
            } else {
                ASSERT_TRUE(reader.has_value()) << reader_text(reader.error());
                EXPECT_EQ(reader->file_len(), c.bytes.size());
                std::vector<std::uint64_t> got;
                std::string err;
                RecordIter it = reader->records();
                // next() has three outcomes: an empty optional at the end, an optional holding an
                // error, and one holding a record. The loop condition tests the outer layer and
                // !*item the inner one, so an error still enters the loop.
                while (auto item = it.next()) {
                    if (!*item) {
                        err = reader_text(item->error());
                        break;
                    }
                    got.push_back((*item)->cursor);
                }
                EXPECT_EQ(got, c.cursors);
                EXPECT_EQ(err, c.record_error);
                // After the end or the first error there is nothing more,
                // also from a second iterator over the same reader.
                EXPECT_FALSE(it.next().has_value());
                EXPECT_FALSE(reader->records().next().has_value());
            }
        }

        // The repair fails for a bad header, but a bad record is no failure: it cuts the file
        // there and succeeds.
        auto repaired = recover_truncate(path);
        if (!c.open_error.empty()) {
            ASSERT_FALSE(repaired.has_value());
            EXPECT_EQ(reader_text(repaired.error()), c.open_error);
            EXPECT_EQ(read_file(path), c.bytes) << "a bad header leaves the file alone";
        } else {
            ASSERT_TRUE(repaired.has_value()) << reader_text(repaired.error());
            EXPECT_EQ(size_of(path), c.len_after_repair);
            // Comparing the bytes as well as the size shows that the repair shortens the file and
            // rewrites nothing in the part it keeps.
            EXPECT_EQ(read_file(path), Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.len_after_repair)));
            // What is left reads cleanly to its end.
            auto again = SegmentReader::open(path);
            ASSERT_TRUE(again.has_value());
            std::vector<std::uint64_t> got;
            RecordIter it = again->records();
            while (auto item = it.next()) {
                ASSERT_TRUE(item->has_value()) << reader_text(item->error());
                got.push_back((*item)->cursor);
            }
            EXPECT_EQ(got, c.cursors);
        }
        std::filesystem::remove(path);
    }
}

// Reads the fields back through the iterator, with an empty payload as the last record: it must
// come as a record with no bytes and not be taken for the end.
TEST(SegmentFiles, RecordPayloadAndTimestampComeBack) {
    TempDir dir;
    const auto path = dir / "5.seg";
    Bytes b = segment_header(5);
    append_to(b, record_bytes(5, 1234567, "payload five"));
    append_to(b, record_bytes(6, 7654321, ""));
    write_file(path, b);
    auto reader = SegmentReader::open(path);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->first_cursor(), 5u);
    EXPECT_EQ(reader->created_unix_ns(), 1'700'000'000'000'000'000u);
    RecordIter it = reader->records();
    auto a = it.next();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->cursor, 5u);
    EXPECT_EQ((*a)->timestamp_ns, 1234567u);
    EXPECT_EQ(str((*a)->payload), "payload five");
    auto e = it.next();
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->cursor, 6u);
    EXPECT_TRUE((*e)->payload.empty());
    EXPECT_FALSE(it.next().has_value());
}

TEST(SegmentFiles, MissingFileIsAnIoError) {
    TempDir dir;
    auto reader = SegmentReader::open(dir / "9.seg");
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader_text(reader.error()), "segment reader: I/O error: No such file or directory (os error 2)");
    // The repair must not create the file it was asked to mend; an empty one left here would later
    // fail to open as a segment.
    auto repaired = recover_truncate(dir / "9.seg");
    ASSERT_FALSE(repaired.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "9.seg"));
}

// A FIFO at a segment's name, which nobody writes, gives an error at once
// instead of blocking the reader (and the log's open) for good.
TEST(SegmentFiles, FifoAtASegmentNameIsAnErrorNotAWait) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "9.seg").c_str(), 0600), 0);
    // If the open did block, the child would hang and the wait below would run out after ten
    // seconds, instead of the whole test program standing still.
    Child child([&] {
        auto reader = SegmentReader::open(dir / "9.seg");
        if (reader) return testing::child_fails(1, "the FIFO opened as a segment");
        const std::string text = reader_text(reader.error());
        // The FIFO counts as a file of zero bytes and gets the same error as an empty segment.
        if (text != "segment reader: segment header: segment header truncated: 0 bytes < 32") {
            return testing::child_fails(2, "open: " + text);
        }
        if (recover_truncate(dir / "9.seg")) return testing::child_fails(3, "the FIFO was repaired");
        return 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
}

// The repair event, caught by a sink installed in a child process (a sink
// is installed once per process).
struct CapturedField {
    // The strings are copies, so they can be looked at after the sink's write has returned.
    std::string name;
    log::Field::Kind kind;
    std::string str;
    // Read for fields of kind Unsigned; for the other kinds describe() takes str.
    std::uint64_t number;
};
struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<CapturedField> fields;
};
// Points at the list the sink appends to. It is null until the child sets it, and write() uses it
// unchecked, so it has to be set before the sink is installed.
std::vector<CapturedEvent>* captured = nullptr;

// "level target: message name=value ...", for failure messages.
std::string describe(const CapturedEvent& e) {
    std::string out = fmt::format("{} {}: {}", static_cast<int>(e.level), e.target, e.message);
    for (const auto& f : e.fields) {
        out += fmt::format(" {}={}", f.name, f.kind == log::Field::Kind::Unsigned ? std::to_string(f.number) : f.str);
    }
    return out;
}

class CaptureSink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    // Copies the event field by field into owned strings. The function is noexcept, so a failed
    // allocation in here ends the process.
    void write(const log::Event& e) noexcept override {
        CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
        for (const auto& f : e.fields) c.fields.push_back({std::string(f.name), f.kind, std::string(f.str), f.number});
        captured->push_back(std::move(c));
    }
};

// The file is 32 + 31 = 63 bytes of sound content plus two stray ones, so the event must report 2
// bytes dropped at offset 63. The parent checks the length afterwards, since the child's repair
// acts on the same file.
TEST(SegmentFiles, RepairEmitsOneWarningWithItsFields) {
    TempDir dir;
    const auto path = dir / "00000000000000000000.seg";
    Bytes b = segment_header(0);
    append_to(b, record_bytes(0, 1, "abc"));
    const std::uint64_t keep = b.size();
    append_to(b, {1, 2});
    write_file(path, b);

    Child child([&] {
        std::vector<CapturedEvent> events;
        captured = &events;
        if (!log::install(std::make_unique<CaptureSink>())) return testing::child_fails(10, "install failed");
        if (auto r = recover_truncate(path); !r) return testing::child_fails(11, "repair: " + reader_text(r.error()));
        // Nothing left to cut: no event.
        if (auto r = recover_truncate(path); !r) return testing::child_fails(12, "repair: " + reader_text(r.error()));
        if (events.size() != 1) return testing::child_fails(13, fmt::format("{} events", events.size()));
        const auto& e = events[0];
        // A failed gtest check in the child would not reach the parent, so every check has its own
        // exit status and the text shows the event as it came.
        const auto fails = [&](int status) { return testing::child_fails(status, "the event: " + describe(e)); };
        if (e.level != log::Level::Warn || e.target != "serin::wal" ||
            e.message != "recover_truncate dropped trailing torn bytes") {
            return fails(14);
        }
        if (e.fields.size() != 3) return fails(15);
        if (e.fields[0].name != "path" || e.fields[0].kind != log::Field::Kind::Display ||
            e.fields[0].str != path.string()) {
            return fails(16);
        }
        if (e.fields[1].name != "bytes_dropped" || e.fields[1].kind != log::Field::Kind::Unsigned ||
            e.fields[1].number != 2) {
            return fails(17);
        }
        if (e.fields[2].name != "truncate_offset" || e.fields[2].kind != log::Field::Kind::Unsigned ||
            e.fields[2].number != keep) {
            return fails(18);
        }
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(size_of(path), keep);
}

// ---------------------------------------------------------------------------
// SegmentWriter

TEST(SegmentWriter, CreateWritesTheHeaderAndRefusesAnExistingFile) {
    TempDir dir;
    const auto path = dir / segment_file_name(42);
    // The clock is read on both sides of create, so the header's creation time can be checked as a
    // range.
    const std::uint64_t before = unix_now_ns();
    auto w = SegmentWriter::create(path, 42);
    const std::uint64_t after = unix_now_ns();
    ASSERT_TRUE(w.has_value()) << writer_text(w.error());
    EXPECT_EQ(w->first_cursor(), 42u);
    EXPECT_EQ(w->next_cursor(), 42u);
    EXPECT_EQ(w->bytes_written(), 32u);
    // The header is in the file as soon as create returns; it does not wait in the record buffer.
    EXPECT_EQ(size_of(path), 32u);
    {
        auto r = SegmentReader::open(path);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->first_cursor(), 42u);
        EXPECT_GE(r->created_unix_ns(), before);
        EXPECT_LE(r->created_unix_ns(), after);
        const Bytes raw = read_file(path);
        // The magic is stored low byte first, so its bytes appear in the reverse order of the
        // hexadecimal number in the reader's messages.
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 8), (Bytes{0x4C, 0x41, 0x57, 0x6E, 0x69, 0x72, 0x65, 0x73}));
        EXPECT_EQ(Bytes(raw.begin() + 8, raw.begin() + 16), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    }

    // An empty file is refused just like one with content: what counts is that the name exists,
    // and the file found there keeps its bytes.
    for (const Bytes& existing : {Bytes{}, Bytes{'k', 'e', 'e', 'p'}}) {
        const auto other = dir / segment_file_name(7);
        write_file(other, existing);
        auto again = SegmentWriter::create(other, 7);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(writer_text(again.error()), "segment writer: I/O error: File exists (os error 17)");
        EXPECT_EQ(std::get<WriterError::Io>(again.error().value).error.kind(), IoKind::AlreadyExists);
        EXPECT_EQ(read_file(other), existing);
        std::filesystem::remove(other);
    }
}

TEST(SegmentWriter, CursorsMustBeDense) {
    TempDir dir;
    const auto path = dir / segment_file_name(7);
    auto w = SegmentWriter::create(path, 7);
    ASSERT_TRUE(w.has_value());
    // 5 lies behind the expected cursor and 9 leaves a gap. Both are refused before anything is
    // counted or buffered, so the append at 7 still works afterwards.
    for (const std::uint64_t tried : {5u, 9u}) {
        auto r = w->append(tried, 1, bytes("x"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(writer_text(r.error()),
                  fmt::format("segment writer: cursor must be monotonic: tried to append {} after "
                              "pending_cursor was 7",
                              tried));
        EXPECT_EQ(w->next_cursor(), 7u);
        EXPECT_EQ(w->bytes_written(), 32u);
    }
    ASSERT_TRUE(w->append(7, 1, bytes("x")).has_value());
    EXPECT_EQ(w->next_cursor(), 8u);
    EXPECT_EQ(w->bytes_written(), 32u + 29u);
    auto synced = w->fsync();
    ASSERT_TRUE(synced.has_value());
    // fsync returns the cursor after the last record it covered, so 8 means that everything up to
    // 7 is synced.
    EXPECT_EQ(*synced, 8u);
    EXPECT_EQ(size_of(path), 61u);
}

// Follows the file's size while records of chosen lengths are added, to pin down when the
// 8192-byte buffer is written out. Writes end at record boundaries throughout, and bytes_written()
// runs ahead of the file by what is still buffered.
TEST(SegmentWriter, BufferHoldsWholeRecordsAndLargeOnesGoStraightToTheFile) {
    TempDir dir;
    const auto path = dir / segment_file_name(0);
    auto w = SegmentWriter::create(path, 0);
    ASSERT_TRUE(w.has_value());
    std::uint64_t c = 0;
    // A failed ASSERT in here returns from the lambda and not from the test, so c stays at the
    // cursor that was not written.
    const auto add = [&](std::size_t len) {
        ASSERT_TRUE(w->append(c, c + 1000, testing::payload_for(c, len)).has_value());
        ++c;
    };
    // 64 records of 128 bytes fill the 8192-byte buffer exactly: nothing
    // reaches the file yet.
    for (int i = 0; i < 64; ++i) add(100);
    EXPECT_EQ(size_of(path), 32u);
    // One more does not fit: the full buffer goes out first.
    add(100);
    EXPECT_EQ(size_of(path), 32u + 8192u);
    // A record shorter than the buffer but longer than its free space:
    // write-out, then it is buffered.
    add(8100);
    EXPECT_EQ(size_of(path), 32u + 8192u + 128u);
    // A record of at least the buffer's size: write-out, then straight to
    // the file.
    add(8192 - 28);
    EXPECT_EQ(size_of(path), 32u + 8192u + 128u + 8128u + 8192u);
    add(10);  // buffered again
    EXPECT_EQ(w->bytes_written(), 32u + 8192u + 128u + 8128u + 8192u + 38u);

    // Writes out the buffer and hands over a second descriptor for the same file, as the inode
    // comparison shows. It must be close-on-exec and stay clear of the standard streams' numbers 0
    // to 2.
    auto flushed = w->flush_and_dup();
    ASSERT_TRUE(flushed.has_value());
    EXPECT_EQ(flushed->next_cursor, c);
    EXPECT_GE(flushed->dup.get(), 3);
    EXPECT_TRUE(::fcntl(flushed->dup.get(), F_GETFD) & FD_CLOEXEC);
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(flushed->dup.get(), &a), 0);
    ASSERT_EQ(::stat(path.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(size_of(path), w->bytes_written());

    // Release writes out what is still buffered.
    add(5);
    // Taken before the move, because *w is moved from on the next line.
    const std::uint64_t total = w->bytes_written();
    { SegmentWriter released = std::move(*w); }
    EXPECT_EQ(size_of(path), total);
    auto r = SegmentReader::open(path);
    ASSERT_TRUE(r.has_value());
    std::uint64_t expect = 0;
    RecordIter it = r->records();
    while (auto item = it.next()) {
        ASSERT_TRUE(item->has_value()) << reader_text(item->error());
        EXPECT_EQ((*item)->cursor, expect);
        EXPECT_EQ((*item)->timestamp_ns, expect + 1000);
        ++expect;
    }
    // 64 + 1 + 1 + 1 + 1 + 1 = 69 records, read back without a gap whether they were buffered or
    // written directly.
    EXPECT_EQ(expect, c);
}

// The largest payload is placed between two small ones, so a buffered record must be written out
// before the direct write and another must follow it in order.
TEST(SegmentWriter, CloseWritesOutAndLargestPayloadRoundTrips) {
    TempDir dir;
    const auto path = dir / segment_file_name(3);
    auto w = SegmentWriter::create(path, 3);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append(3, 9, bytes("small")).has_value());
    const ByteVec big = testing::payload_for(4, MAX_PAYLOAD_LEN);
    ASSERT_TRUE(w->append(4, 9, big).has_value());
    ASSERT_TRUE(w->append(5, 9, bytes("after")).has_value());
    const std::uint64_t total = w->bytes_written();
    // close takes the writer over and returns the result of the last write-out, which a destructor
    // has no way to report.
    ASSERT_TRUE(SegmentWriter::close(std::move(*w)).has_value());
    EXPECT_EQ(size_of(path), total);

    auto r = SegmentReader::open(path);
    ASSERT_TRUE(r.has_value());
    RecordIter it = r->records();
    auto a = it.next();
    ASSERT_TRUE(a && *a);
    auto b = it.next();
    ASSERT_TRUE(b && *b) << reader_text(b->error());
    EXPECT_EQ((*b)->cursor, 4u);
    EXPECT_TRUE((*b)->payload == big);
    auto c = it.next();
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(str((*c)->payload), "after");
}

// The second record is synced before the first read, so the reader's own buffer cannot be what
// hides it: the limit is the length taken at open. Seeing later records takes a new open.
TEST(SegmentReader, StopsAtTheSizeTakenAtOpen) {
    TempDir dir;
    const auto path = dir / segment_file_name(0);
    auto w = SegmentWriter::create(path, 0);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append(0, 1, bytes("first")).has_value());
    ASSERT_TRUE(w->fsync().has_value());
    auto r = SegmentReader::open(path);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(w->append(1, 1, bytes("second")).has_value());
    ASSERT_TRUE(w->fsync().has_value());
    RecordIter it = r->records();
    auto a = it.next();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->cursor, 0u);
    EXPECT_FALSE(it.next().has_value());
}

// Records around the read buffer's size: smaller ones cross the boundaries
// of the blocks the reader takes from the file (the second one ends two bytes
// before the first block does, so that the third one's length is split),
// larger ones are read past the buffer. Both ways of reading a record (with
// its payload, and checking it only, as the repair does) give the same
// records and stop at the same corrupt one.
TEST(SegmentReader, RecordsAcrossReadBlocks) {
    constexpr std::size_t B = BufferedFile::READ_BUFFER_LEN;
    // The lengths sit around two thresholds: B - 28 makes a record of exactly B bytes and B - 29
    // one byte less, while B and B + 1 do the same for the payload alone. The first two records
    // end at 32 + 33 + (B - 67) = B - 2.
    const std::vector<std::size_t> lens = {5, B - 95, B - 28, B - 29, 3, B, B + 1, 2 * B + 17, 0, 40000, 7};
    TempDir dir;
    const auto path = dir / segment_file_name(0);
    Bytes b = segment_header(0);
    std::vector<std::uint64_t> offsets;
    for (std::size_t k = 0; k < lens.size(); ++k) {
        offsets.push_back(b.size());
        const ByteVec p = testing::payload_for(k, lens[k]);
        append_to(b, record_bytes(k, 100 + k, std::string(p.begin(), p.end())));
    }
    const std::size_t bad = 9;  // the 40000-byte record: one payload byte flipped
    Bytes corrupt = b;
    // Adding 24 skips the fields before the payload, so the flipped bit lies 30000 bytes into the
    // payload and both lengths stay valid.
    corrupt[offsets[bad] + 24 + 30000] ^= 0x10;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "corrupt record" : "whole file");
        write_file(path, damaged ? corrupt : b);
        // Number of records expected before the end or the error: 11 in the sound file, 9 in the
        // damaged one.
        const std::size_t whole = damaged ? bad : lens.size();
        auto full = SegmentReader::open(path);
        // A second reader is needed because the position belongs to the reader; two iterators over
        // one would take records from each other.
        auto checked = SegmentReader::open(path);
        ASSERT_TRUE(full.has_value() && checked.has_value());
        RecordIter a = full->records();
        RecordIter c = checked->records();
        for (std::size_t k = 0; k < whole; ++k) {
            auto rec = a.next();
            ASSERT_TRUE(rec && *rec) << k;
            EXPECT_EQ((*rec)->cursor, k);
            EXPECT_EQ((*rec)->timestamp_ns, 100 + k);
            EXPECT_TRUE((*rec)->payload == testing::payload_for(k, lens[k])) << k;
            auto cur = c.next_cursor();
            ASSERT_TRUE(cur && *cur) << k;
            EXPECT_EQ(**cur, k);
            // Both ways must also stand at the same offset after each record, not just return the
            // same cursor.
            EXPECT_EQ(full->offset(), checked->offset());
        }
        auto end_a = a.next();
        auto end_c = c.next_cursor();
        if (!damaged) {
            EXPECT_FALSE(end_a.has_value());
            EXPECT_FALSE(end_c.has_value());
            continue;
        }
        ASSERT_TRUE(end_a && !*end_a);
        ASSERT_TRUE(end_c && !*end_c);
        EXPECT_EQ(reader_text(end_a->error()), reader_text(end_c->error()));
        const auto* mismatch = std::get_if<ReaderError::CrcMismatch>(&end_a->error().value);
        ASSERT_NE(mismatch, nullptr);
        // The error names the start of the record and not the damaged byte. That makes it the
        // offset to cut at, and the repair below ends there, dropping the sound last record as
        // well.
        EXPECT_EQ(mismatch->offset, offsets[bad]);
        EXPECT_FALSE(a.next().has_value());
        EXPECT_FALSE(c.next_cursor().has_value());
        ASSERT_TRUE(recover_truncate(path).has_value());
        EXPECT_EQ(size_of(path), offsets[bad]);
    }
}

// A direct write that fails part-way. RLIMIT_FSIZE makes the kernel write
// up to the limit and then refuse with EFBIG, in a child so that the limit
// and the ignored SIGXFSZ stay there.
int part_written_record_child(const std::filesystem::path& path, bool cut_fails) {
    using testing::child_fails;
    auto w = SegmentWriter::create(path, 0);
    if (!w) return child_fails(10, "create: " + writer_text(w.error()));
    if (!w->append(0, 1, bytes("zero")) || !w->fsync()) return child_fails(11, "the first record failed");
    // 32 + 32 = 64, the end of the last whole record.
    const std::uint64_t boundary = size_of(path);
    // Leaves room for 5000 bytes of the next record, which has 20028 and so is written directly,
    // past the buffer.
    testing::FileSizeLimit limit(boundary + 5000);
    if (!limit.ok()) return child_fails(12, "no file-size limit");
    // Set up before the append because the cut back to the boundary happens inside the failing
    // append.
    testing::FailingCutBack failing_cut(cut_fails);
    auto r = w->append(1, 1, testing::payload_for(1, 20000));
    if (r) return child_fails(13, "the cut append succeeded");
    if (writer_text(r.error()) != "segment writer: I/O error: File too large (os error 27)") {
        return child_fails(14, "the cut append: " + writer_text(r.error()));
    }
    const auto where = [&] {
        return fmt::format("next cursor {}, {} bytes written, file length {}, {} bytes on disk, torn tail {}",
                           w->next_cursor(), w->bytes_written(), w->file_len(), size_of(path), w->has_torn_tail());
    };
    // Holds in both variants: the cursor and the count stand at the last whole record, even when
    // the fragment is still in the file. file_len() is what includes the fragment.
    if (w->next_cursor() != 1 || w->bytes_written() != boundary) return child_fails(15, where());
    limit.lift();
    if (cut_fails) {
        // The fragment stays at the end of the file; nothing may follow it.
        if (!w->has_torn_tail() || w->file_len() != boundary + 5000) return child_fails(16, where());
        if (size_of(path) != boundary + 5000) return child_fails(17, where());
        // The limit is lifted by now, so this refusal comes from the torn tail. A record behind
        // the fragment would be out of a reader's reach, since reading stops at the first bad
        // record.
        if (w->append(1, 1, bytes("one"))) return child_fails(18, "an append followed the fragment");
        return 0;
    }
    if (w->has_torn_tail() || size_of(path) != boundary) return child_fails(19, where());
    // The segment goes on cleanly at the same cursor.
    if (!w->append(1, 1, bytes("one")) || !w->fsync()) return child_fails(20, "the append after the cut failed");
    // The reader confirms that no trace of the fragment lies between the two records.
    auto reader = SegmentReader::open(path);
    if (!reader) return child_fails(21, "open: " + reader_text(reader.error()));
    std::uint64_t n = 0;
    RecordIter it = reader->records();
    while (auto item = it.next()) {
        if (!*item) return child_fails(22, fmt::format("record {}: {}", n, reader_text(item->error())));
        if ((*item)->cursor != n) return child_fails(22, fmt::format("record {} has cursor {}", n, (*item)->cursor));
        ++n;
    }
    return n == 2 ? 0 : child_fails(23, fmt::format("{} records", n));
}

TEST(SegmentWriter, PartWrittenRecordIsCutBackToTheLastWholeRecord) {
    TempDir dir;
    const auto path = dir / segment_file_name(0);
    Child child([&] { return part_written_record_child(path, false); });
    ASSERT_EQ(child.wait(), 0);
    ASSERT_TRUE(recover_truncate(path).has_value());
    // Header, "zero" with 28 + 4 bytes and "one" with 28 + 3. The repair finds nothing to cut from
    // what the child left.
    EXPECT_EQ(size_of(path), 32u + 32u + 31u);
}

TEST(SegmentWriter, UncutFragmentRetiresTheWriter) {
    TempDir dir;
    const auto path = dir / segment_file_name(0);
    Child child([&] { return part_written_record_child(path, true); });
    ASSERT_EQ(child.wait(), 0);
}

TEST(SegmentWriter, FailedCreateLeavesNoFileBehind) {
    TempDir dir;
    const auto path = dir / segment_file_name(0);
    Child child([&] {
        testing::FileSizeLimit limit(10);  // the header is cut after 10 bytes
        if (!limit.ok()) return testing::child_fails(10, "no file-size limit");
        auto w = SegmentWriter::create(path, 0);
        if (w) return testing::child_fails(11, "the cut create succeeded");
        if (std::filesystem::exists(path)) return testing::child_fails(12, "the cut create left its file");
        limit.lift();
        // create refuses a name that exists, so a leftover of the failed attempt would block this
        // cursor's segment for good.
        auto again = SegmentWriter::create(path, 0);
        return again ? 0 : testing::child_fails(13, "the create after: " + writer_text(again.error()));
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(size_of(path), 32u);
}

}  // namespace
}  // namespace serin
