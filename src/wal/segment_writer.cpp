/*
 * Encodes records, gathers them in memory and writes them with pwrite at the end of one segment
 * file. An append goes from scratch_ to buffer_, or straight to the file when the record is too
 * large to buffer, and the bytes reach the disk only through a later sync. bytes_written_ counts
 * the header and every accepted record, file_len_ only what is in the file, so the first equals
 * file_len_ plus buffer_.size() unless a torn tail is left. Nothing here locks, so callers must
 * keep calls on one writer from overlapping.
 */
#include "wal/segment_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "wal/record.hpp"
#include "wal/segment_io.hpp"

namespace serin {

std::string WriterError::to_string() const {
    if (const auto* e = std::get_if<NonMonotonic>(&value)) {
        return fmt::format("cursor must be monotonic: tried to append {} after pending_cursor was {}",
                           e->tried, e->pending);
    }
    return fmt::format("I/O error: {}", std::get<Io>(value).error.to_string());
}

// Equal first_cursor_ and next_cursor_ mean that the segment holds no record yet; Wal compares the
// two before it rotates or retires a segment.
SegmentWriter::SegmentWriter(std::filesystem::path path, UniqueFd fd, std::uint64_t first_cursor)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      first_cursor_(first_cursor),
      next_cursor_(first_cursor),
      bytes_written_(0) {
    buffer_.reserve(WRITE_BUFFER_LEN);
    scratch_.reserve(SCRATCH_LEN);
}

SegmentWriter::SegmentWriter(SegmentWriter&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::move(o.fd_)),
      buffer_(std::move(o.buffer_)),
      scratch_(std::move(o.scratch_)),
      first_cursor_(o.first_cursor_),
      next_cursor_(o.next_cursor_),
      bytes_written_(o.bytes_written_),
      file_len_(o.file_len_),
      torn_tail_(o.torn_tail_),
      write_out_failed_(o.write_out_failed_) {
    // The source keeps no bytes, so its destructor cannot write the same records a second time.
    o.buffer_.clear();
}

SegmentWriter& SegmentWriter::operator=(SegmentWriter&& o) noexcept {
    if (this != &o) {
        // The segment held so far gets its buffered records before its descriptor is replaced.
        // Without the self-assignment test this would close the very file being kept.
        release();
        path_ = std::move(o.path_);
        fd_ = std::move(o.fd_);
        buffer_ = std::move(o.buffer_);
        scratch_ = std::move(o.scratch_);
        first_cursor_ = o.first_cursor_;
        next_cursor_ = o.next_cursor_;
        bytes_written_ = o.bytes_written_;
        file_len_ = o.file_len_;
        torn_tail_ = o.torn_tail_;
        write_out_failed_ = o.write_out_failed_;
        o.buffer_.clear();
    }
    return *this;
}

SegmentWriter::~SegmentWriter() { release(); }

void SegmentWriter::release() noexcept {
    if (fd_) (void)write_out();
    buffer_.clear();
    fd_.reset();
}

void SegmentWriter::abandon() noexcept {
    buffer_.clear();
    fd_.reset();
}

std::expected<SegmentWriter, WriterError> SegmentWriter::create(const std::filesystem::path& path,
                                                                std::uint64_t first_cursor) {
    // O_EXCL makes an existing segment an error instead of overwriting its records, and this early
    // return leaves that file in place.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(WriterError::Io{OsError::last()});
    SegmentWriter w(path, std::move(fd), first_cursor);

    // The header takes the same path as records, so write_out() also moves file_len_ past it.
    // bytes_written_ has to be set by hand, because write_out() does not touch it.
    w.buffer_.resize(SEGMENT_HEADER_LEN);
    std::uint8_t* h = w.buffer_.data();
    store_le(h, SEGMENT_MAGIC);
    store_le(h + 8, SEGMENT_VERSION);
    store_le(h + 12, std::uint32_t{0});
    store_le(h + 16, first_cursor);
    store_le(h + 24, unix_now_ns());
    w.bytes_written_ = SEGMENT_HEADER_LEN;

    auto done = w.write_out();
    if (done) done = segment_io::sync_file(w.fd_.get());
    // The name must survive a crash as well as the header, before any record
    // in the file can count as durable.
    if (done) done = segment_io::sync_dir(path.parent_path());
    if (!done) {
        // The file is ours and holds no record. Leaving it would make every
        // later create of this cursor fail with "exists", and a short header
        // would make every later open of the log fail.
        w.buffer_.clear();
        w.fd_.reset();
        ::unlink(path.c_str());
        return std::unexpected(WriterError::Io{std::move(done.error())});
    }
    return w;
}

// pwrite may take only part of the data, so file_len_ advances with each piece. If 5000 bytes are
// buffered, 3000 get written and the next call fails, file_len_ has grown by 3000 and 2000 bytes
// stay for a retry at the right offset.
std::expected<void, OsError> SegmentWriter::write_out() noexcept {
    std::size_t done = 0;
    const std::size_t len = buffer_.size();
    while (done < len) {
        const ssize_t r = ::pwrite(fd_.get(), buffer_.data() + done, len - done,
                                   static_cast<off_t>(file_len_));
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure, since retrying it could loop forever; it sets no
        // errno, hence the fixed text.
        if (r <= 0) {
            OsError err = r < 0 ? OsError::last()
                                : OsError::with_text(IoKind::Other, "failed to write the buffered data");
            // Whatever did not reach the file stays buffered; the file ends
            // inside a record that a later write-out completes.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
            // Stays set even if a later write-out succeeds. Wal::append reads it after a failed
            // append to tell lost earlier records from a refused new one.
            write_out_failed_ = true;
            return std::unexpected(std::move(err));
        }
        done += static_cast<std::size_t>(r);
        file_len_ += static_cast<std::uint64_t>(r);
    }
    buffer_.clear();
    return {};
}

// Needs an empty buffer, so that file_len_ is a record boundary and earlier records are not
// overtaken. On failure the record is refused whole, unlike in write_out(), where the rest is
// kept.
std::expected<void, OsError> SegmentWriter::write_direct(ByteSpan record) noexcept {
    const std::uint64_t start = file_len_;
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t r = ::pwrite(fd_.get(), record.data() + done, record.size() - done,
                                   static_cast<off_t>(file_len_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            OsError err = r < 0 ? OsError::last()
                                : OsError::with_text(IoKind::Other, "failed to write whole record");
            if (done > 0) cut_back(start);
            return std::unexpected(std::move(err));
        }
        done += static_cast<std::size_t>(r);
        file_len_ += static_cast<std::uint64_t>(r);
    }
    return {};
}

void SegmentWriter::cut_back(std::uint64_t boundary) noexcept {
    // Part of a refused record reached the file. Records appended behind it
    // would be cut off together with it by the next repair, so take it out
    // again; when that fails the segment must not be appended to any more.
    while (true) {
        if (segment_io::truncate(fd_.get(), boundary) == 0) {
            file_len_ = boundary;
            return;
        }
        if (errno != EINTR) break;
    }
    // file_len_ still includes the fragment, which Wal counts in the size of the retired segment.
    torn_tail_ = true;
}

// The cursor must be exactly next_cursor_, so gaps are refused as well as repeats. next_cursor_
// and bytes_written_ change only on success.
std::expected<void, WriterError> SegmentWriter::append(std::uint64_t cursor, std::uint64_t timestamp_ns,
                                                       ByteSpan payload) {
    if (cursor != next_cursor_) {
        return std::unexpected(WriterError::NonMonotonic{cursor, next_cursor_});
    }
    if (torn_tail_) {
        return std::unexpected(WriterError::Io{
            OsError::with_text(IoKind::Other, "segment ends in a partial record and is retired")});
    }
    scratch_.clear();
    encode_record_into(scratch_, cursor, timestamp_ns, payload);
    const std::size_t n = scratch_.size();

    // The buffer never exceeds WRITE_BUFFER_LEN, so the subtraction cannot wrap. With 8000 bytes
    // held, a 300-byte record exceeds the 192 free: the 8000 are written out and the record is
    // buffered alone. A 9000-byte record goes directly to the file after the write-out.
    if (n > WRITE_BUFFER_LEN - buffer_.size()) {
        if (auto r = write_out(); !r) return std::unexpected(WriterError::Io{std::move(r.error())});
        if (n >= WRITE_BUFFER_LEN) {
            if (auto r = write_direct(scratch_); !r) {
                return std::unexpected(WriterError::Io{std::move(r.error())});
            }
            next_cursor_ = cursor + 1;
            bytes_written_ += n;
            return {};
        }
    }
    const std::size_t at = buffer_.size();
    buffer_.resize(at + n);
    std::memcpy(buffer_.data() + at, scratch_.data(), n);
    next_cursor_ = cursor + 1;
    bytes_written_ += n;
    return {};
}

// The write-out must come first, as a sync covers only what is in the file. The returned cursor is
// exclusive: records below it are covered.
std::expected<std::uint64_t, WriterError> SegmentWriter::fsync() {
    if (auto r = write_out(); !r) return std::unexpected(WriterError::Io{std::move(r.error())});
    if (auto r = segment_io::sync_file(fd_.get()); !r) {
        return std::unexpected(WriterError::Io{std::move(r.error())});
    }
    return next_cursor_;
}

// The duplicate lets the flusher sync without the mutex, even if a rotation closes this writer
// meanwhile. Later appends are not covered by the returned next_cursor.
std::expected<SegmentWriter::Flushed, WriterError> SegmentWriter::flush_and_dup() {
    if (auto r = write_out(); !r) return std::unexpected(WriterError::Io{std::move(r.error())});
    UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
    if (!dup) return std::unexpected(WriterError::Io{OsError::last()});
    return Flushed{std::move(dup), next_cursor_};
}

// Taking the writer by value means its descriptor is released on failure too; the destructor then
// tries once more to write what is still buffered, but the error is returned all the same.
std::expected<void, WriterError> SegmentWriter::close(SegmentWriter writer) {
    if (auto r = writer.write_out(); !r) return std::unexpected(WriterError::Io{std::move(r.error())});
    if (auto r = segment_io::sync_file(writer.fd_.get()); !r) {
        return std::unexpected(WriterError::Io{std::move(r.error())});
    }
    return {};
}

}  // namespace serin
