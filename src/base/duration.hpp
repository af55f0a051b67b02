// Timeouts and deadlines on the monotonic clock.
//
// A Duration holds whole seconds as an unsigned 64-bit count, so that any
// timeout the Python layer accepts (below 2^64 seconds) is representable. A
// deadline that the monotonic clock cannot represent is "no deadline": such a
// wait never ends early and never fails for its size.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

namespace serin {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
        return Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }
    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
};

enum class SecondsError : std::uint8_t {
    Negative,     // below zero (negative zero is zero)
    TooBigOrNan,  // NaN, infinity, or 2^64 seconds and more
};

// Float seconds as a Duration, rounded to the nearest nanosecond with ties to
// even; a value below half a nanosecond is zero.
std::expected<Duration, SecondsError> duration_from_secs(double secs) noexcept;

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// now + d, or nothing when that cannot be represented.
std::optional<MonoTime> deadline_after(MonoTime now, Duration d) noexcept;

// The time left until `deadline` (nothing: no deadline), clamped at zero,
// as whole milliseconds capped at 2^31 - 1; -1 stands for no limit.
std::int32_t millis_until(const std::optional<MonoTime>& deadline, MonoTime now) noexcept;

// Sleeps for `d` on the monotonic clock, resuming after signals.
void sleep_for(std::chrono::nanoseconds d) noexcept;

// Wall-clock nanoseconds since the Unix epoch, 0 before the epoch.
std::uint64_t unix_now_ns() noexcept;

}  // namespace serin
