#include "waker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/duration.hpp"

namespace serin {

namespace {

// The one message of a wake-up connection: four data bytes and a control
// buffer for one descriptor (a 16-byte cmsghdr plus 4 bytes, padded to 24).
struct FdMessage {
    static constexpr std::size_t CONTROL_LEN = CMSG_SPACE(sizeof(int));
    static_assert(CONTROL_LEN == 24);

    std::uint32_t data = 0;
    iovec iov{&data, sizeof data};
    alignas(cmsghdr) unsigned char control[CONTROL_LEN] = {};
    msghdr msg{};

    FdMessage() noexcept {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

std::expected<sockaddr_un, OsError> unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path) {
        return std::unexpected(OsError::with_text(
            IoKind::InvalidInput,
            fmt::format("socket path {} is {} bytes; a Unix socket address holds at most {}", p,
                        p.size(), sizeof addr.sun_path - 1)));
    }
    std::memcpy(addr.sun_path, p.data(), p.size());
    return addr;
}

std::expected<void, OsError> send_fd(int stream, int fd, std::uint32_t index) noexcept {
    FdMessage m;
    m.data = index;
    msghdr& msg = m.msg;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    if (::sendmsg(stream, &msg, MSG_NOSIGNAL) < 0) return std::unexpected(OsError::last());
    return {};
}

std::expected<ReceivedFd, OsError> recv_fd(int stream) noexcept {
    FdMessage m;
    msghdr& msg = m.msg;
    // The received descriptor is close-on-exec like every other one we hold.
    while (::recvmsg(stream, &msg, MSG_CMSG_CLOEXEC) < 0) {
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
    // Every descriptor that arrived is now open in this process, and the
    // control buffer has room for more than one: the peer decides how many
    // it sends. Take ownership of all of them, so that every one but the
    // descriptor handed out is closed again.
    UniqueFd first;
    bool first_is_rights = false;
    if (msg.msg_controllen >= sizeof(cmsghdr)) {
        const auto* end = m.control + msg.msg_controllen;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
            const bool is_first = cm == CMSG_FIRSTHDR(&msg);
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
            const auto* data = CMSG_DATA(cm);
            const auto room =
                static_cast<std::size_t>(end - reinterpret_cast<const unsigned char*>(cm));
            const std::size_t len = std::min<std::size_t>(cm->cmsg_len, room);
            if (len < CMSG_LEN(sizeof(int))) continue;
            const std::size_t count = (len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
                UniqueFd owned(fd);
                if (is_first && i == 0) {
                    first = std::move(owned);
                    first_is_rights = true;
                }
            }
        }
    }
    if (first_is_rights) return ReceivedFd{std::move(first), m.data};
    return std::unexpected(OsError::with_text(IoKind::InvalidData, "expected SCM_RIGHTS"));
}

std::expected<void, OsError> poll_wakeup(int eventfd, int stream, std::int32_t timeout_ms) noexcept {
    pollfd fds[2] = {{eventfd, POLLIN, 0}, {stream, POLLERR | POLLHUP, 0}};
    // A signal ends the poll early; the next one waits only for what is left
    // of the time-out, so that signals cannot stretch it.
    const MonoTime deadline = MonoClock::now() + std::chrono::milliseconds(timeout_ms);
    int left = timeout_ms;
    int n = 0;
    while ((n = ::poll(fds, 2, left)) < 0) {
        if (errno != EINTR) return std::unexpected(OsError::last());
        if (timeout_ms > 0) {
            const auto rest = deadline - MonoClock::now();
            // Whole milliseconds, rounded up: never a time-out before the deadline.
            left = rest.count() <= 0
                       ? 0
                       : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(rest).count());
        }
    }
    if (n == 0) return std::unexpected(OsError::with_text(IoKind::WouldBlock, "poll timeout"));
    if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) {
        return std::unexpected(OsError::with_text(IoKind::UnexpectedEof, "publisher disconnected"));
    }
    return {};
}

std::expected<UniqueFd, OsError> make_wakeup_fd() noexcept {
    const int fd = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    return UniqueFd(fd);
}

std::expected<bool, OsError> read_wakeup_unit(int eventfd) noexcept {
    std::uint64_t unit = 0;
    while (true) {
        const ssize_t n = ::read(eventfd, &unit, sizeof unit);
        if (n == static_cast<ssize_t>(sizeof unit)) return true;
        if (n >= 0) return std::unexpected(OsError::of_kind(IoKind::UnexpectedEof));
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        return std::unexpected(OsError::last());
    }
}

bool write_wakeup_unit(int eventfd) noexcept {
    const std::uint64_t unit = 1;
    while (true) {
        const ssize_t n = ::write(eventfd, &unit, sizeof unit);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof unit);
    }
}

}  // namespace serin
