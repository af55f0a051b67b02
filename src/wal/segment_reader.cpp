/*
 * Reads a segment file from front to back, checks its records and cuts off a damaged tail.
 * SegmentReader::open checks the header and notes the file's size; RecordIter then steps through
 * the records with read_record, which takes its bytes from BufferedFile. The iterator keeps its
 * offset and its finished flag in the SegmentReader, so the reader must stay alive and in place
 * while it is used. The first error ends the iteration with the offset still at the bad record.
 * recover_truncate relies on that offset to know where to cut.
 */
#include "wal/segment_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/crc32c.hpp"
#include "logging.hpp"

namespace serin {

std::string HeaderError::to_string() const {
    return std::visit(
        Overloaded{
            [](const BadMagic& e) {
                // The width of 18 includes the "0x", which leaves sixteen digits for the 64-bit
                // magic.
                return fmt::format("segment magic mismatch: got {:#018x}, want {:#018x}", e.got,
                                   SEGMENT_MAGIC);
            },
            [](const UnsupportedVersion& e) {
                return fmt::format("segment version {} not supported (this build speaks {})",
                                   e.version, SEGMENT_VERSION);
            },
            [](const Truncated& e) {
                return fmt::format("segment header truncated: {} bytes < {}", e.len,
                                   SEGMENT_HEADER_LEN);
            },
        },
        value);
}

std::string ReaderError::to_string() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return fmt::format("I/O error: {}", e.error.to_string()); },
            [](const Header& e) { return fmt::format("segment header: {}", e.error.to_string()); },
            [](const BadLength& e) {
                // The error keeps only the length, so the reason is worked out from it again.
                // Above 16777216 or below 28 it failed the range check; a value between, such as
                // 40, passed that check and then disagreed with the payload length.
                if (e.record_len > MAX_RECORD_LEN) {
                    return fmt::format("record_len {} exceeds MAX_RECORD_LEN ({})", e.record_len,
                                       MAX_RECORD_LEN);
                }
                if (e.record_len < RECORD_OVERHEAD) {
                    return fmt::format("record_len {} is below RECORD_OVERHEAD ({})", e.record_len,
                                       RECORD_OVERHEAD);
                }
                return fmt::format("record_len {} disagrees with payload_len + RECORD_OVERHEAD",
                                   e.record_len);
            },
            [](const CrcMismatch& e) {
                return fmt::format("CRC mismatch at offset {}: stored {:#010x}, computed {:#010x}",
                                   e.offset, e.stored, e.computed);
            },
            [](const ShortRead& e) {
                return fmt::format("short read at offset {}: needed {} more bytes", e.offset,
                                   e.needed);
            },
        },
        value);
}

// ---------------------------------------------------------------------------
// BufferedFile

BufferedFile::BufferedFile(UniqueFd fd) : fd_(std::move(fd)) {}

// Makes no system call: a target outside the buffer just empties it, and the next read fetches
// from there. A target within the buffered bytes or right at their end keeps them, so with 100
// bytes buffered from offset 32, targets 32 to 132 only move the position. The first comparison
// must come first, because the subtraction is unsigned and would wrap for an earlier offset.
std::expected<void, OsError> BufferedFile::seek(std::uint64_t offset) {
    if (offset >= buf_offset_ && offset - buf_offset_ <= len_) {
        pos_ = static_cast<std::size_t>(offset - buf_offset_);
    } else {
        buf_offset_ = offset;
        pos_ = 0;
        len_ = 0;
    }
    return {};
}

// Reads at the current position and may give fewer bytes than `cap`, or 0 at the end of the file.
// It changes none of the buffer's fields; the callers account for what was read.
std::expected<std::size_t, OsError> BufferedFile::read_at_position(std::uint8_t* into, std::size_t cap) {
    while (true) {
        ssize_t r = ::pread(fd_.get(), into, cap, static_cast<off_t>(buf_offset_ + pos_));
        // A FIFO at a segment's name has no offsets: it is read as the
        // stream it is (an empty one, since nobody writes it).
        if (r < 0 && errno == ESPIPE) r = ::read(fd_.get(), into, cap);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
}

// Moves the buffer's start up to the current position and reads from there, so their sum, the
// position in the file, stays the same. The buffer is marked empty before the read: after a
// failure the position is still right and a later call can try again. Reading nothing becomes
// UnexpectedEof here, so success means at least one byte.
std::expected<void, OsError> BufferedFile::refill() {
    // The bytes start out uninitialised; only the first len_ of them may be looked at.
    if (!buf_) buf_.reset(new std::uint8_t[READ_BUFFER_LEN]);
    buf_offset_ += pos_;
    pos_ = 0;
    len_ = 0;
    auto got = read_at_position(buf_.get(), READ_BUFFER_LEN);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::unexpected(OsError::of_kind(IoKind::UnexpectedEof));
    len_ = *got;
    return {};
}

// Gives a view into the buffer, not a copy, and moves past it. The next refill overwrites those
// bytes, so a caller has to finish with one view before it reads again. It can be shorter than
// `max`, since a partly used buffer is not topped up.
std::expected<ByteSpan, OsError> BufferedFile::read_some(std::size_t max) {
    if (pos_ == len_) {
        if (auto r = refill(); !r) return std::unexpected(std::move(r.error()));
    }
    const std::size_t n = std::min(max, len_ - pos_);
    const ByteSpan out(buf_.get() + pos_, n);
    pos_ += n;
    return out;
}

// Leaves the position alone, so that a caller can examine bytes in place and consume them
// afterwards. It refills only a used-up buffer, so the view may be as short as one byte even when
// the file has more.
std::expected<ByteSpan, OsError> BufferedFile::peek() {
    if (pos_ == len_) {
        if (auto r = refill(); !r) return std::unexpected(std::move(r.error()));
    }
    return ByteSpan(buf_.get() + pos_, len_ - pos_);
}

// Fills all of `out` or fails. After a failure the position may have moved and part of `out` may
// have been written, so the caller cannot simply repeat the call.
std::expected<void, OsError> BufferedFile::read_exact(MutByteSpan out) {
    std::uint8_t* dst = out.data();
    std::size_t want = out.size();
    while (want > 0) {
        // Buffered bytes are used up first; a large remainder then goes round the buffer and saves
        // a copy.
        if (pos_ == len_ && want >= READ_BUFFER_LEN) {
            // Straight into the caller's memory; the buffer stays empty and
            // moves along with the position.
            auto got = read_at_position(dst, want);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) return std::unexpected(OsError::of_kind(IoKind::UnexpectedEof));
            // pos_ has to be added before it is cleared: a buffer at 1000 with pos_ 200 and 5000
            // bytes read directly continues at 6200.
            buf_offset_ += pos_ + *got;
            pos_ = len_ = 0;
            dst += *got;
            want -= *got;
            continue;
        }
        auto chunk = read_some(want);
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        std::memcpy(dst, chunk->data(), chunk->size());
        dst += chunk->size();
        want -= chunk->size();
    }
    return {};
}

// ---------------------------------------------------------------------------
// Records

namespace {

// The fields of a record before its payload, after the length.
constexpr std::size_t RECORD_HEAD_LEN = 20;  // cursor, timestamp, payload length

// What read_record reports besides the payload. record_len counts the whole record, its length
// field and CRC included, so it is the distance to the next record.
struct RecordFields {
    std::uint64_t cursor = 0;
    std::uint64_t timestamp_ns = 0;
    std::uint32_t record_len = 0;
};

// The checks after the length's: the CRC over `covered` (everything from the
// cursor to the end of the payload) against `stored`, then the payload
// length against the record's.
std::expected<void, ReaderError> check_record(std::uint64_t offset, std::uint32_t record_len,
                                              std::uint32_t computed, std::uint32_t stored,
                                              std::uint32_t payload_len) {
    // The payload length is itself covered by the CRC, so damage to it shows up as a mismatch
    // first. A BadLength from the next check means the CRC held but the two lengths contradict
    // each other.
    if (stored != computed) return std::unexpected(ReaderError::CrcMismatch{offset, stored, computed});
    // Added in 64 bits: in 32 bits a payload length of 4294967295 plus 28 would wrap to 27.
    if (std::uint64_t{payload_len} + RECORD_OVERHEAD != record_len) {
        return std::unexpected(ReaderError::BadLength{record_len});
    }
    return {};
}

// Reads and checks the record at `offset`. The payload goes to `payload`
// when one is given; otherwise it is only checked, and nothing is allocated.
std::expected<std::optional<RecordFields>, ReaderError> read_record(BufferedFile& file, std::uint64_t offset,
                                                                    std::uint64_t file_len, ByteVec* payload) {
    // Ending exactly between two records is the normal end, not an error. file_len is the size
    // noted at open, so records appended later are not seen.
    if (offset >= file_len) return std::optional<RecordFields>{};
    const std::uint64_t remaining = file_len - offset;
    // Too few bytes are left even for the length field: with 2 left, 2 more are needed.
    if (remaining <= 3) return std::unexpected(ReaderError::ShortRead{offset, 4 - remaining});
    if (auto r = file.seek(offset); !r) return std::unexpected(ReaderError::Io{std::move(r.error())});
    const auto io = [](OsError e) { return std::unexpected(ReaderError::Io{std::move(e)}); };
    const auto length_checked = [&](std::uint32_t record_len) -> std::expected<void, ReaderError> {
        // This has to precede each use of the length. Below 28, subtracting the overhead would
        // wrap to a huge payload size; the upper limit bounds what a corrupt length can make the
        // payload allocate.
        if (record_len > MAX_RECORD_LEN || record_len < RECORD_OVERHEAD) {
            return std::unexpected(ReaderError::BadLength{record_len});
        }
        // A length of 100 with 60 bytes left is a short read needing 40 more. Finding this from
        // the sizes, before reading on, keeps a torn record apart from an I/O error:
        // recover_truncate cuts at the first but gives up on the second, and a following
        // WalReplayer waits on the first.
        if (remaining < record_len) {
            return std::unexpected(ReaderError::ShortRead{offset, record_len - remaining});
        }
        return {};
    };

    // Most records lie wholly in the buffer: checked where they lie, the
    // payload copied out once.
    auto view = file.peek();
    if (!view) return io(std::move(view.error()));
    // The buffer may end inside the length field, in which case the piecewise path reads it.
    if (view->size() >= 4) {
        const std::uint8_t* rec = view->data();
        const auto record_len = load_le<std::uint32_t>(rec);
        if (auto r = length_checked(record_len); !r) return std::unexpected(std::move(r.error()));
        // Nothing has been consumed yet, so a record that does not fit is read again below from
        // its length on.
        if (view->size() >= record_len) {
            const std::size_t body_len = record_len - RECORD_OVERHEAD;
            // Within the record the length is at 0, the cursor at 4, the timestamp at 12, the
            // payload length at 20, the payload at 24 and the CRC in the last four bytes.
            const std::uint32_t computed = crc32c(ByteSpan(rec + 4, RECORD_HEAD_LEN + body_len));
            if (auto r = check_record(offset, record_len, computed, load_le<std::uint32_t>(rec + record_len - 4),
                                      load_le<std::uint32_t>(rec + 20));
                !r) {
                return std::unexpected(std::move(r.error()));
            }
            // Here the payload is touched only after the checks have passed. The piecewise path
            // fills it before the CRC is known, so after an error its contents mean nothing.
            if (payload != nullptr) {
                payload->resize(body_len);
                if (body_len != 0) std::memcpy(payload->data(), rec + 4 + RECORD_HEAD_LEN, body_len);
            }
            const RecordFields fields{load_le<std::uint64_t>(rec + 4), load_le<std::uint64_t>(rec + 12),
                                      record_len};
            file.consume(record_len);
            return std::optional<RecordFields>(fields);
        }
    }

    // A record that runs past the buffer, in pieces.
    std::uint8_t len_bytes[4];
    // The record was found to fit into file_len, so meeting the end of the file from here on means
    // that the file has shrunk since it was opened. That comes out as an I/O error, not as a short
    // read.
    if (auto r = file.read_exact(len_bytes); !r) return io(std::move(r.error()));
    const auto record_len = load_le<std::uint32_t>(len_bytes);
    if (auto r = length_checked(record_len); !r) return std::unexpected(std::move(r.error()));

    // Cursor, timestamp, payload length, payload and CRC; the CRC covers
    // everything before it.
    std::uint8_t head[RECORD_HEAD_LEN];
    if (auto r = file.read_exact(head); !r) return io(std::move(r.error()));
    std::uint32_t computed = crc32c(head);
    const std::size_t body_len = record_len - RECORD_OVERHEAD;
    if (payload != nullptr) {
        payload->resize(body_len);
        if (auto r = file.read_exact(*payload); !r) return io(std::move(r.error()));
        computed = crc32c_extend(computed, *payload);
    } else {
        // Each chunk lies in the buffer and goes into the CRC before the next read may overwrite
        // it.
        for (std::size_t left = body_len; left > 0;) {
            auto chunk = file.read_some(left);
            if (!chunk) return io(std::move(chunk.error()));
            computed = crc32c_extend(computed, *chunk);
            left -= chunk->size();
        }
    }
    std::uint8_t crc_bytes[4];
    if (auto r = file.read_exact(crc_bytes); !r) return io(std::move(r.error()));
    // `head` starts after the length field, so offsets in it are four lower than in the path
    // above: the payload length is at 16, not 20.
    if (auto r = check_record(offset, record_len, computed, load_le<std::uint32_t>(crc_bytes),
                              load_le<std::uint32_t>(head + 16));
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    return std::optional<RecordFields>(
        RecordFields{load_le<std::uint64_t>(head), load_le<std::uint64_t>(head + 8), record_len});
}

}  // namespace

// Has three outcomes: an error, an empty optional at the end of the file, or a record together
// with the length by which the caller must advance.
std::expected<std::optional<RecordRead>, ReaderError> read_one_record(BufferedFile& file,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t file_len) {
    RecordRead out;
    auto fields = read_record(file, offset, file_len, &out.record.payload);
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (!fields->has_value()) return std::optional<RecordRead>{};
    out.record.cursor = (*fields)->cursor;
    out.record.timestamp_ns = (*fields)->timestamp_ns;
    out.record_len = (*fields)->record_len;
    return std::optional<RecordRead>(std::move(out));
}

// An error is given once; after it done_ makes further calls give nothing, since a bad record
// leaves no reliable start for the next one. The offset advances only past good records, which
// lets WalReplayer pick up a half-written record again from its start.
std::optional<std::expected<WalRecord, ReaderError>> RecordIter::next() {
    SegmentReader& r = *reader_;
    if (r.done_) return std::nullopt;
    auto item = read_one_record(r.file_, r.offset_, r.file_len_);
    if (!item) {
        r.done_ = true;
        return std::expected<WalRecord, ReaderError>(std::unexpect, std::move(item.error()));
    }
    if (!item->has_value()) return std::nullopt;
    r.offset_ += (*item)->record_len;
    return std::expected<WalRecord, ReaderError>(std::move((*item)->record));
}

// Makes the same checks as next(), the CRC included, but stores no payload. Both share the
// reader's offset and finished flag, so a record passed by one is not seen by the other.
std::optional<std::expected<std::uint64_t, ReaderError>> RecordIter::next_cursor() {
    SegmentReader& r = *reader_;
    if (r.done_) return std::nullopt;
    auto item = read_record(r.file_, r.offset_, r.file_len_, nullptr);
    if (!item) {
        r.done_ = true;
        return std::expected<std::uint64_t, ReaderError>(std::unexpect, std::move(item.error()));
    }
    if (!item->has_value()) return std::nullopt;
    r.offset_ += (*item)->record_len;
    return std::expected<std::uint64_t, ReaderError>((*item)->cursor);
}

// ---------------------------------------------------------------------------
// SegmentReader

SegmentReader::SegmentReader(std::filesystem::path path, BufferedFile file, std::uint64_t file_len,
                             std::uint64_t first_cursor, std::uint64_t created_unix_ns)
    : path_(std::move(path)),
      file_(std::move(file)),
      first_cursor_(first_cursor),
      created_unix_ns_(created_unix_ns),
      file_len_(file_len) {}

std::expected<SegmentReader, ReaderError> SegmentReader::open(const std::filesystem::path& path) {
    // Non-blocking: a FIFO at a segment's name would otherwise block the
    // open until someone writes it; this way it reads as an empty file. On a
    // regular file the flag changes nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(ReaderError::Io{OsError::last()});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReaderError::Io{OsError::last()});
    // Fixed before the first read. If a writer is appending meanwhile, a record only partly inside
    // this size is reported as a short read, even if the rest has arrived by then.
    const auto file_len = static_cast<std::uint64_t>(st.st_size);

    BufferedFile file(std::move(fd));
    std::uint8_t header[SEGMENT_HEADER_LEN];
    // Running out of bytes is told apart from a failed read, because a following WalReplayer takes
    // a truncated header for one still being written and tries again later.
    if (auto r = file.read_exact(header); !r) {
        if (r.error().kind() == IoKind::UnexpectedEof) {
            return std::unexpected(ReaderError::Header{HeaderError::Truncated{file_len}});
        }
        return std::unexpected(ReaderError::Io{std::move(r.error())});
    }
    // The header holds the magic at 0, the version at 8, the first cursor at 16 and the creation
    // time at 24. The magic is tested first, as the version means nothing in a file of another
    // kind. The first cursor is not compared with the file's name.
    const auto magic = load_le<std::uint64_t>(header);
    if (magic != SEGMENT_MAGIC) return std::unexpected(ReaderError::Header{HeaderError::BadMagic{magic}});
    const auto version = load_le<std::uint32_t>(header + 8);
    if (version != SEGMENT_VERSION) {
        return std::unexpected(ReaderError::Header{HeaderError::UnsupportedVersion{version}});
    }
    return SegmentReader(path, std::move(file), file_len, load_le<std::uint64_t>(header + 16),
                         load_le<std::uint64_t>(header + 24));
}

// ---------------------------------------------------------------------------
// Repair

std::expected<void, ReaderError> recover_truncate(const std::filesystem::path& path) {
    std::uint64_t cut = 0;
    std::uint64_t file_len = 0;
    {
        auto reader = SegmentReader::open(path);
        // A bad header is passed on as an error and the file stays untouched; only damage among
        // the records is repaired.
        if (!reader) return std::unexpected(std::move(reader.error()));
        file_len = reader->file_len();
        RecordIter it = reader->records();
        while (true) {
            auto item = it.next_cursor();
            if (!item) return {};  // every record is whole
            if (item->has_value()) continue;
            // A failed read does not show that the record is damaged, so nothing is cut: records
            // that are whole on disk could be lost.
            if (std::holds_alternative<ReaderError::Io>(item->error().value)) {
                return std::unexpected(std::move(item->error()));
            }
            // A torn or corrupt record: cut here, with everything behind it.
            cut = reader->offset();
            break;
        }
    }

    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(ReaderError::Io{OsError::last()});
    // With good records of 100 and 50 bytes behind the 32-byte header, the file is cut to 182
    // bytes. If the first record is bad, only the header remains.
    while (::ftruncate(fd.get(), static_cast<off_t>(cut)) != 0) {
        if (errno != EINTR) return std::unexpected(ReaderError::Io{OsError::last()});
    }
    // Success is reported only after the new length is on disk; before that, a crash could bring
    // the dropped bytes back.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return std::unexpected(ReaderError::Io{OsError::last()});
    }
    // Logged only once the cut is durable. A file of 200 bytes cut at 182 reports 18 bytes
    // dropped.
    if (log::enabled(log::Level::Warn, log::TARGET_WAL)) {
        const std::string shown = path.string();
        log::emit(log::Level::Warn, log::TARGET_WAL, "recover_truncate dropped trailing torn bytes",
                  {log::display("path", shown), log::uint("bytes_dropped", file_len - cut),
                   log::uint("truncate_offset", cut)});
    }
    return {};
}

}  // namespace serin
