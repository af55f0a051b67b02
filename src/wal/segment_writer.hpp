// The segment being appended: created with its header and its directory
// entry synced, appended through an 8192-byte write buffer that only ever
// holds whole records, written out and synced on request. Its syncs and
// cut-backs go through segment_io.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "wal/wal_types.hpp"

namespace serin {

class SegmentWriter {
public:
    static constexpr std::size_t WRITE_BUFFER_LEN = 8192;
    static constexpr std::size_t SCRATCH_LEN = 4096;

    static std::expected<SegmentWriter, WriterError> create(const std::filesystem::path& path,
                                                            std::uint64_t first_cursor);

    SegmentWriter(SegmentWriter&&) noexcept;
    SegmentWriter& operator=(SegmentWriter&&) noexcept;
    // Writes out what the buffer holds (errors ignored), no sync, closes.
    ~SegmentWriter();

    std::expected<void, WriterError> append(std::uint64_t cursor, std::uint64_t timestamp_ns,
                                            ByteSpan payload);
    // Write-out and fdatasync; returns next_cursor.
    std::expected<std::uint64_t, WriterError> fsync();
    struct Flushed {
        UniqueFd dup;               // close-on-exec duplicate, number >= 3
        std::uint64_t next_cursor;  // every record below it is in the file
    };
    std::expected<Flushed, WriterError> flush_and_dup();
    // Write-out and fdatasync, then release.
    static std::expected<void, WriterError> close(SegmentWriter writer);
    // For a copy of the writer inherited by a forked child, whose records
    // are the parent's to write: drops the buffered records unwritten and
    // closes this process's descriptor, so that destruction writes nothing.
    void abandon() noexcept;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t first_cursor() const noexcept { return first_cursor_; }
    std::uint64_t next_cursor() const noexcept { return next_cursor_; }
    std::uint64_t bytes_written() const noexcept { return bytes_written_; }
    // Bytes that have reached the file, a torn tail included.
    std::uint64_t file_len() const noexcept { return file_len_; }
    // A direct write failed part-way and its fragment could not be cut off
    // again: the file ends inside a refused record, and the writer refuses
    // every further append. Its owner retires the segment.
    bool has_torn_tail() const noexcept { return torn_tail_; }
    // A write-out of buffered records failed: records already appended may
    // not have reached the file (they stay buffered for the next attempt).
    bool write_out_failed() const noexcept { return write_out_failed_; }

private:
    SegmentWriter(std::filesystem::path path, UniqueFd fd, std::uint64_t first_cursor);

    // Writes the whole buffer at the end of the file; on an error the bytes
    // not yet written stay buffered.
    std::expected<void, OsError> write_out() noexcept;
    // Writes one record straight to the file (the buffer is empty).
    std::expected<void, OsError> write_direct(ByteSpan record) noexcept;
    void cut_back(std::uint64_t boundary) noexcept;
    void release() noexcept;

    std::filesystem::path path_;
    UniqueFd fd_;
    ByteVec buffer_;   // capacity WRITE_BUFFER_LEN, whole records only
    ByteVec scratch_;  // one encoded record
    std::uint64_t first_cursor_ = 0;
    std::uint64_t next_cursor_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t file_len_ = 0;  // bytes in the file; the next write goes here
    bool torn_tail_ = false;
    bool write_out_failed_ = false;
};

}  // namespace serin
