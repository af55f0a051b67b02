// The system calls by which the log makes its segment files durable and
// cuts them back, in one place, with the seam through which tests make them
// fail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/os_error.hpp"

namespace serin::segment_io {

// Test seam. A hook that is set stands in for one system call of the
// segment files' I/O, or adds one step; the production build leaves every
// hook null, and then the plain call is made. The pointers are plain: a test
// sets and clears them while no other thread uses the segment files, such as
// before a log's flusher starts and after it was joined.
struct Hooks {
    // In place of fdatasync(2), for the syncs of a segment file's records:
    // the writer's own, the flusher's of its duplicate, those of the log's
    // open. (The repair's truncation and its fsync are not hooked.)
    int (*sync_file)(int fd) = nullptr;
    // In place of fsync(2), for every sync of a directory (`sync_dir`).
    int (*sync_dir)(int fd) = nullptr;
    // In place of ftruncate(2), when the segment writer cuts a refused
    // record's fragment off again.
    int (*truncate)(int fd, std::int64_t len) = nullptr;
    // Called by the log's open with the newest segment's path, between that
    // segment's repair and its scan.
    void (*after_repair)(const std::filesystem::path& newest) = nullptr;
};
inline constinit Hooks hooks{};

// fdatasync(2) of a segment file's descriptor, retried on EINTR.
std::expected<void, OsError> sync_file(int fd);

// fsync(2) of a directory, retried on EINTR: a segment file created in it or
// deleted from it stays so after a crash only once this has returned.
std::expected<void, OsError> sync_dir(const std::filesystem::path& dir);

// ftruncate(2) of a segment file to `len` bytes, one call: 0, or -1 with
// errno set.
int truncate(int fd, std::uint64_t len) noexcept;

// The log's open between the repair and the scan of its newest segment:
// nothing, unless a test hooks it.
inline void after_repair(const std::filesystem::path& newest) {
    if (hooks.after_repair != nullptr) hooks.after_repair(newest);
}

}  // namespace serin::segment_io
