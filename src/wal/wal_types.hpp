// The log's value types: its configuration, its statistics, and the errors of
// the log and of its segment files (their texts are built in wal_error.cpp,
// segment_writer.cpp and segment_reader.cpp). The transport's configuration
// records and errors carry these without including the log itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/os_error.hpp"

namespace serin {

struct WriterError {
    struct NonMonotonic {
        std::uint64_t tried;
        std::uint64_t pending;
    };
    struct Io {
        OsError error;
    };
    using Value = std::variant<NonMonotonic, Io>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    WriterError(T&& v) : value(std::forward<T>(v)) {}

    // "cursor must be monotonic: ..." or "I/O error: ..."
    std::string to_string() const;
};

struct HeaderError {
    struct BadMagic {
        std::uint64_t got;
    };
    struct UnsupportedVersion {
        std::uint32_t version;
    };
    struct Truncated {
        std::uint64_t len;
    };
    using Value = std::variant<BadMagic, UnsupportedVersion, Truncated>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    HeaderError(T&& v) : value(std::forward<T>(v)) {}

    std::string to_string() const;
};

struct ReaderError {
    struct Io {
        OsError error;
    };
    struct Header {
        HeaderError error;
    };
    struct BadLength {
        std::uint64_t record_len;
    };
    struct CrcMismatch {
        std::uint64_t offset;
        std::uint32_t stored;
        std::uint32_t computed;
    };
    struct ShortRead {
        std::uint64_t offset;
        std::uint64_t needed;
    };
    using Value = std::variant<Io, Header, BadLength, CrcMismatch, ShortRead>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    ReaderError(T&& v) : value(std::forward<T>(v)) {}

    std::string to_string() const;
};

enum class WalSyncMode : std::uint8_t {
    OnClose = 0,      // no flusher, no per-append sync
    Interval = 1,     // flusher thread every flush_interval
    EveryAppend = 2,  // sync after each append
};

struct WalConfig {
    std::chrono::nanoseconds flush_interval = std::chrono::milliseconds(5);
    std::uint64_t max_segment_bytes = 64ull << 20;
    std::uint64_t max_total_bytes = 1ull << 30;
    bool enabled = true;
    WalSyncMode sync_mode = WalSyncMode::Interval;
};

struct WalStats {
    std::uint64_t pending_cursor = 0;
    std::uint64_t durable_cursor = 0;
    std::uint64_t oldest_cursor = 0;
    std::uint64_t active_segment_bytes = 0;
    std::uint64_t total_wal_bytes = 0;
    std::uint64_t segments = 0;
    std::uint64_t appends_total = 0;
    std::uint64_t append_bytes_total = 0;
    std::uint64_t flushes_total = 0;
};

struct WalError {
    struct Io {
        OsError error;
    };
    struct Writer {
        WriterError error;
    };
    struct Reader {
        ReaderError error;
    };
    struct CursorTooOld {
        std::uint64_t cursor;
        std::uint64_t oldest;
    };
    struct FlusherDied {};
    // A write-out or sync of the log's records failed (rotation, the retire
    // of a torn segment, the per-append sync): the log takes no more appends.
    struct DurabilityLost {};
    struct PayloadTooLarge {
        std::uint64_t len;
    };
    // A broken invariant or a resource the system cannot do without (the
    // flusher thread could not be started). The Python layer raises its
    // internal-failure exception for it.
    struct Internal {
        std::string message;
    };
    using Value = std::variant<Io, Writer, Reader, CursorTooOld, FlusherDied, DurabilityLost,
                               PayloadTooLarge, Internal>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    WalError(T&& v) : value(std::forward<T>(v)) {}

    std::string to_string() const;
};

}  // namespace serin
