// Reading one segment file: header checks, records with their CRC-32C
// verified, and the repair that cuts a torn or corrupt tail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "wal/record.hpp"
#include "wal/wal_types.hpp"

namespace serin {

// A read-only file read front to back through a buffer of READ_BUFFER_LEN
// bytes. Every read names its file offset (pread), so positioning costs no
// system call, and moving to an offset that the buffer covers keeps what the
// buffer holds: reading records one after another reads the file in blocks
// of the buffer's size, whatever the records' sizes.
class BufferedFile {
public:
    static constexpr std::size_t READ_BUFFER_LEN = 131072;
    explicit BufferedFile(UniqueFd fd);
    // Moves to `offset`; the buffer is kept when it covers the offset.
    std::expected<void, OsError> seek(std::uint64_t offset);
    // Reads exactly out.size() bytes; UnexpectedEof when the file ends first.
    // A request at least as large as the buffer bypasses it.
    std::expected<void, OsError> read_exact(MutByteSpan out);
    // The next bytes, at most `max` of them, as a view of the buffer that
    // stays valid until the next call; UnexpectedEof at the end of the file.
    std::expected<ByteSpan, OsError> read_some(std::size_t max);
    // What the buffer holds from the current position on (refilled first
    // when it holds nothing), without moving; UnexpectedEof at the end of
    // the file. Valid until the next call.
    std::expected<ByteSpan, OsError> peek();
    // Moves past `n` bytes of what peek() showed.
    void consume(std::size_t n) noexcept { pos_ += n; }
    int fd() const noexcept { return fd_.get(); }

private:
    // Reads at the current position into `into`; 0 at the end of the file.
    std::expected<std::size_t, OsError> read_at_position(std::uint8_t* into, std::size_t cap);
    // Refills the empty buffer at the current position.
    std::expected<void, OsError> refill();

    UniqueFd fd_;
    std::unique_ptr<std::uint8_t[]> buf_;  // allocated at the first refill
    std::uint64_t buf_offset_ = 0;         // file offset of buf_[0]
    std::size_t pos_ = 0;                  // the current position is buf_offset_ + pos_
    std::size_t len_ = 0;                  // bytes of the file in buf_
};

struct RecordRead {
    WalRecord record;
    std::uint32_t record_len;
};

// One record at `offset`: nothing at the end of the file, the record with its
// length, or what is wrong with it.
std::expected<std::optional<RecordRead>, ReaderError> read_one_record(BufferedFile& file,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t file_len);

class SegmentReader;

// Iterates the records of one reader; its state lives in the reader.
class RecordIter {
public:
    explicit RecordIter(SegmentReader& reader) noexcept : reader_(&reader) {}
    // Nothing at the end (or after an error); else a record or the error.
    std::optional<std::expected<WalRecord, ReaderError>> next();
    // Like next(), with the same checks, but the payload is only checked,
    // not copied out: the record's cursor.
    std::optional<std::expected<std::uint64_t, ReaderError>> next_cursor();

private:
    SegmentReader* reader_;
};

class SegmentReader {
public:
    static std::expected<SegmentReader, ReaderError> open(const std::filesystem::path& path);

    RecordIter records() noexcept { return RecordIter(*this); }

    // Continues at `offset`, a record boundary that an earlier reader of
    // the same file reached.
    void skip_to(std::uint64_t offset) noexcept { offset_ = offset; }
    // True while no record read has failed.
    bool whole() const noexcept { return !done_; }

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t first_cursor() const noexcept { return first_cursor_; }
    std::uint64_t created_unix_ns() const noexcept { return created_unix_ns_; }
    std::uint64_t file_len() const noexcept { return file_len_; }
    std::uint64_t offset() const noexcept { return offset_; }

private:
    friend class RecordIter;
    SegmentReader(std::filesystem::path path, BufferedFile file, std::uint64_t file_len,
                  std::uint64_t first_cursor, std::uint64_t created_unix_ns);

    std::filesystem::path path_;
    BufferedFile file_;
    std::uint64_t first_cursor_ = 0;
    std::uint64_t created_unix_ns_ = 0;
    std::uint64_t file_len_ = 0;
    std::uint64_t offset_ = SEGMENT_HEADER_LEN;
    bool done_ = false;
};

// Cuts the segment at its first torn or corrupt record (and everything
// behind it), syncs it and emits the repair event.
std::expected<void, ReaderError> recover_truncate(const std::filesystem::path& path);

}  // namespace serin
