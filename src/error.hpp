// The configuration of a bus, the full-ring policy, and the error type of
// every Bus, Publisher and Subscriber operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/os_error.hpp"
#include "wal/wal_types.hpp"

namespace serin {

enum class Backpressure : std::uint8_t {
    Error = 0,       // refuse a publish while the slowest subscriber is a ring behind
    DropOldest = 1,  // overwrite; lapped subscribers skip ahead
};

// "Error" or "DropOldest".
std::string_view debug_text(Backpressure b) noexcept;

struct BusConfig {
    // In a bus's own record the root of all buses; in the per-topic copy
    // (Bus::topic_config) the bus directory.
    std::filesystem::path base_dir;
    WalConfig wal;
    std::uint32_t slot_size = 0;
    std::uint32_t capacity = 1;
    std::uint32_t max_subscribers = 0;
    Backpressure backpressure = Backpressure::Error;
};

struct Error {
    struct Io {
        OsError error;
    };
    struct BusFull {};
    struct MessageTooLarge {
        std::uint64_t len;
        std::uint64_t slot_size;
    };
    struct ConnectTimeout {
        std::string what;
    };
    struct TooManySubscribers {
        std::uint32_t limit;
    };
    struct AlreadyPublishing {
        std::string topic;
    };
    struct CursorTooOld {
        std::uint64_t cursor;
        std::uint64_t oldest;
    };
    struct Wal {
        WalError error;
    };
    using Value = std::variant<Io, BusFull, MessageTooLarge, ConnectTimeout, TooManySubscribers,
                               AlreadyPublishing, CursorTooOld, Wal>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    Error(T&& v) : value(std::forward<T>(v)) {}

    static Error io(OsError e) { return Error(Io{std::move(e)}); }
    static Error wal(WalError e) { return Error(Wal{std::move(e)}); }

    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    // The I/O kind of an Error::Io, nothing for the other variants.
    const OsError* io_error() const noexcept {
        const auto* io = std::get_if<Io>(&value);
        return io != nullptr ? &io->error : nullptr;
    }
};

}  // namespace serin
