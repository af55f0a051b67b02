// The wake-up socket message and the wake-up descriptor.
//
// A subscriber sends one message on its connection to `signal.sock`: four
// data bytes (its cursor-entry index, host order) and one SCM_RIGHTS
// descriptor, its eventfd (semaphore, non-blocking, close-on-exec). The
// publisher writes one unit (the u64 value 1) to it per wake-up.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/fd.hpp"
#include "base/os_error.hpp"

namespace serin {

// The Unix-domain address of `path`; InvalidInput when the path does not fit
// an address (108 bytes or more).
std::expected<sockaddr_un, OsError> unix_address(const std::filesystem::path& path);

std::expected<void, OsError> send_fd(int stream, int fd, std::uint32_t index) noexcept;

struct ReceivedFd {
    UniqueFd fd;
    std::uint32_t index;
};
std::expected<ReceivedFd, OsError> recv_fd(int stream) noexcept;

// Waits for `eventfd` to become readable or `stream` to hang up. Reads
// nothing. WouldBlock "poll timeout" when the time runs out; UnexpectedEof
// "publisher disconnected" on a hang-up, which wins over a pending unit.
std::expected<void, OsError> poll_wakeup(int eventfd, int stream, std::int32_t timeout_ms) noexcept;

// A new wake-up descriptor: count 0, semaphore, non-blocking, close-on-exec.
std::expected<UniqueFd, OsError> make_wakeup_fd() noexcept;

// Reads one unit: true when one was taken, false when none was pending.
std::expected<bool, OsError> read_wakeup_unit(int eventfd) noexcept;

// Writes one unit; true when all eight bytes were written.
bool write_wakeup_unit(int eventfd) noexcept;

}  // namespace serin
