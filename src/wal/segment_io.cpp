/*
 * Issues the sync and truncate calls on segment files and their directories, through a test hook
 * where one is set.
 */
#include "wal/segment_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"

namespace serin::segment_io {

std::expected<void, OsError> sync_file(int fd) {
    // A failing hook has to set errno as well, since both the retry and the reported error read
    // it.
    while ((hooks.sync_file != nullptr ? hooks.sync_file(fd) : ::fdatasync(fd)) != 0) {
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
    return {};
}

std::expected<void, OsError> sync_dir(const std::filesystem::path& dir) {
    // An empty path stands for the current directory, which open(2) would not accept as "".
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(OsError::last());
    while ((hooks.sync_dir != nullptr ? hooks.sync_dir(fd.get()) : ::fsync(fd.get())) != 0) {
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
    return {};
}

int truncate(int fd, std::uint64_t len) noexcept {
    const auto at = static_cast<std::int64_t>(len);
    return hooks.truncate != nullptr ? hooks.truncate(fd, at) : ::ftruncate(fd, static_cast<off_t>(at));
}

}  // namespace serin::segment_io
