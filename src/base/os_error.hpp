// OS-level I/O error: a kind plus either an errno value or a text of its own.
//
// Every file, socket, mapping and descriptor failure of the core is carried as
// an OsError. The kind is what callers branch on (a vanished publisher is
// UnexpectedEof, a wait that ran out is WouldBlock, ...); the text is only
// built when the error is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serin {

enum class IoKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    TimedOut,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    ConnectionReset,
    Interrupted,
    Other,
};

// The kind's standard lower-case description ("unexpected end of file").
std::string_view io_kind_description(IoKind kind) noexcept;

// The kind that an errno value stands for.
IoKind io_kind_from_errno(int err) noexcept;

class OsError {
public:
    // An error carrying an OS error number; the kind follows from it.
    static OsError from_errno(int err) noexcept;
    // The calling thread's current errno.
    static OsError last() noexcept;
    // An error of the given kind with a text of its own.
    static OsError with_text(IoKind kind, std::string text);
    // An error that carries only its kind.
    static OsError of_kind(IoKind kind) noexcept;

    IoKind kind() const noexcept { return kind_; }
    // The OS error number, when the error carries one.
    std::optional<int> raw_os_error() const noexcept {
        if (errno_ != 0) return errno_;
        return std::nullopt;
    }
    // The text of the error, empty unless it was made with a text.
    const std::string& own_text() const noexcept { return text_; }

    // "File exists (os error 17)", the own text verbatim, or the kind's
    // description.
    std::string to_string() const;

private:
    OsError(IoKind kind, int err, std::string text) noexcept
        : kind_(kind), errno_(err), text_(std::move(text)) {}

    IoKind kind_;
    int errno_;
    std::string text_;
};

}  // namespace serin
