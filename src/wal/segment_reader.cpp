#include "wal/segment_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crc32c.hpp"
#include "logging.hpp"

namespace serin {

namespace {

}  // namespace

std::string HeaderError::to_string() const {
    return std::visit(
        Overloaded{
            [](const BadMagic& e) {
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

BufferedFile::BufferedFile(UniqueFd fd) : fd_(std::move(fd)) { buf_.resize(READ_BUFFER_LEN); }

std::expected<void, OsError> BufferedFile::seek(std::uint64_t offset) {
    pos_ = 0;
    len_ = 0;
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(OsError::last());
    }
    return {};
}

std::expected<void, OsError> BufferedFile::read_exact(MutByteSpan out) {
    std::uint8_t* dst = out.data();
    std::size_t want = out.size();
    while (want > 0) {
        if (pos_ < len_) {
            const std::size_t n = std::min(want, len_ - pos_);
            std::memcpy(dst, buf_.data() + pos_, n);
            pos_ += n;
            dst += n;
            want -= n;
            continue;
        }
        // Buffer empty: a request at least as large as the buffer bypasses
        // it, a smaller one refills it.
        const bool direct = want >= buf_.size();
        std::uint8_t* into = direct ? dst : buf_.data();
        const std::size_t cap = direct ? want : buf_.size();
        const ssize_t r = ::read(fd_.get(), into, cap);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        if (r == 0) return std::unexpected(OsError::of_kind(IoKind::UnexpectedEof));
        const auto got = static_cast<std::size_t>(r);
        if (direct) {
            dst += got;
            want -= got;
        } else {
            pos_ = 0;
            len_ = got;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Records

std::expected<std::optional<RecordRead>, ReaderError> read_one_record(BufferedFile& file,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t file_len) {
    if (offset >= file_len) return std::optional<RecordRead>{};
    const std::uint64_t remaining = file_len - offset;
    if (remaining <= 3) return std::unexpected(ReaderError::ShortRead{offset, 4 - remaining});
    if (auto r = file.seek(offset); !r) return std::unexpected(ReaderError::Io{std::move(r.error())});

    std::uint8_t len_bytes[4];
    if (auto r = file.read_exact(len_bytes); !r) {
        return std::unexpected(ReaderError::Io{std::move(r.error())});
    }
    const auto record_len = load_le<std::uint32_t>(len_bytes);
    if (record_len > MAX_RECORD_LEN || record_len < RECORD_OVERHEAD) {
        return std::unexpected(ReaderError::BadLength{record_len});
    }
    if (remaining < record_len) {
        return std::unexpected(ReaderError::ShortRead{offset, record_len - remaining});
    }

    // Cursor, timestamp, payload length, payload and CRC.
    ByteVec body(record_len - 4);
    if (auto r = file.read_exact(body); !r) {
        return std::unexpected(ReaderError::Io{std::move(r.error())});
    }
    const std::size_t covered = body.size() - 4;
    const auto stored = load_le<std::uint32_t>(body.data() + covered);
    const std::uint32_t computed = crc32c(ByteSpan(body.data(), covered));
    if (stored != computed) return std::unexpected(ReaderError::CrcMismatch{offset, stored, computed});
    const auto payload_len = load_le<std::uint32_t>(body.data() + 16);
    if (std::uint64_t{payload_len} + RECORD_OVERHEAD != record_len) {
        return std::unexpected(ReaderError::BadLength{record_len});
    }

    RecordRead out;
    out.record.cursor = load_le<std::uint64_t>(body.data());
    out.record.timestamp_ns = load_le<std::uint64_t>(body.data() + 8);
    out.record.payload.assign(body.data() + 20, body.data() + 20 + payload_len);
    out.record_len = record_len;
    return std::optional<RecordRead>(std::move(out));
}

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
    const auto file_len = static_cast<std::uint64_t>(st.st_size);

    BufferedFile file(std::move(fd));
    std::uint8_t header[SEGMENT_HEADER_LEN];
    if (auto r = file.read_exact(header); !r) {
        if (r.error().kind() == IoKind::UnexpectedEof) {
            return std::unexpected(ReaderError::Header{HeaderError::Truncated{file_len}});
        }
        return std::unexpected(ReaderError::Io{std::move(r.error())});
    }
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
        if (!reader) return std::unexpected(std::move(reader.error()));
        file_len = reader->file_len();
        RecordIter it = reader->records();
        while (true) {
            auto item = it.next();
            if (!item) return {};  // every record is whole
            if (item->has_value()) continue;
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
    while (::ftruncate(fd.get(), static_cast<off_t>(cut)) != 0) {
        if (errno != EINTR) return std::unexpected(ReaderError::Io{OsError::last()});
    }
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return std::unexpected(ReaderError::Io{OsError::last()});
    }
    if (log::enabled(log::Level::Warn, log::TARGET_WAL)) {
        const std::string shown = path.string();
        log::emit(log::Level::Warn, log::TARGET_WAL, "recover_truncate dropped trailing torn bytes",
                  {log::display("path", shown), log::uint("bytes_dropped", file_len - cut),
                   log::uint("truncate_offset", cut)});
    }
    return {};
}

}  // namespace serin
