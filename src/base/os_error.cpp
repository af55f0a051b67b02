/*
 * Turns errno values, or a kind with an optional text, into OsError objects and renders them for
 * people. The factories all go through one private constructor, where an error number of zero
 * marks an error without an OS number. to_string tests that mark first, so the stored text or the
 * kind's description shows only when there is no number.
 */
#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace serin {

std::string_view io_kind_description(IoKind kind) noexcept {
    switch (kind) {
        case IoKind::NotFound: return "entity not found";
        case IoKind::PermissionDenied: return "permission denied";
        case IoKind::AlreadyExists: return "entity already exists";
        case IoKind::WouldBlock: return "operation would block";
        case IoKind::TimedOut: return "timed out";
        case IoKind::InvalidInput: return "invalid input parameter";
        case IoKind::InvalidData: return "invalid data";
        case IoKind::UnexpectedEof: return "unexpected end of file";
        case IoKind::ConnectionReset: return "connection reset";
        case IoKind::Interrupted: return "operation interrupted";
        case IoKind::Other: return "other error";
    }
    return "other error";
}

// InvalidData and UnexpectedEof match no errno here, so they reach an error only through with_text
// or of_kind. An unlisted number such as ENOSPC becomes Other, while from_errno still keeps the
// number itself.
IoKind io_kind_from_errno(int err) noexcept {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EEXIST: return IoKind::AlreadyExists;
        case EAGAIN: return IoKind::WouldBlock;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EINVAL: return IoKind::InvalidInput;
        case ECONNRESET: return IoKind::ConnectionReset;
        case EINTR: return IoKind::Interrupted;
        default: return IoKind::Other;
    }
}

OsError OsError::from_errno(int err) noexcept {
    return OsError(io_kind_from_errno(err), err, std::string());
}

// errno is read at the call, so call this straight after the failing operation, before another
// library call overwrites it.
OsError OsError::last() noexcept { return from_errno(errno); }

OsError OsError::with_text(IoKind kind, std::string text) {
    return OsError(kind, 0, std::move(text));
}

OsError OsError::of_kind(IoKind kind) noexcept { return OsError(kind, 0, std::string()); }

std::string OsError::to_string() const {
    if (errno_ != 0) {
        char buf[256];
        // GNU strerror_r returns a pointer to the description (maybe not buf).
        const char* desc = strerror_r(errno_, buf, sizeof buf);
        return fmt::format("{} (os error {})", desc, errno_);
    }
    if (!text_.empty()) return text_;
    return std::string(io_kind_description(kind_));
}

}  // namespace serin
