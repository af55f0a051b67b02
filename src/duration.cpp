/*
 * Turns waits and clock readings into the forms that blocking calls take. A deadline that cannot
 * be represented becomes an empty optional in deadline_after, and millis_until maps an empty
 * optional to -1, so an overflowing wait ends up as one without a deadline.
 */
#include "duration.hpp"

#include <time.h>

#include <cerrno>
#include <limits>

namespace serin {

std::optional<MonoTime> deadline_after(MonoTime now, Duration d) noexcept {
    using Rep = MonoClock::duration::rep;  // signed 64-bit nanoseconds
    constexpr auto max_rep = std::numeric_limits<Rep>::max();
    static_assert(std::is_same_v<MonoClock::duration::period, std::nano>);
    // The limit is 9223372036 seconds; checking it first keeps the cast to the signed Rep
    // lossless.
    if (d.secs > static_cast<std::uint64_t>(max_rep / 1'000'000'000)) return std::nullopt;
    Rep ns = 0;
    if (__builtin_mul_overflow(static_cast<Rep>(d.secs), Rep{1'000'000'000}, &ns)) return std::nullopt;
    if (__builtin_add_overflow(ns, static_cast<Rep>(d.nanos), &ns)) return std::nullopt;
    Rep at = 0;
    if (__builtin_add_overflow(now.time_since_epoch().count(), ns, &at)) return std::nullopt;
    return MonoTime(MonoClock::duration(at));
}

std::int32_t millis_until(const std::optional<MonoTime>& deadline, MonoTime now) noexcept {
    if (!deadline) return -1;
    if (*deadline <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
    // Longer waits are cut to 2147483647 ms, about 24.8 days.
    constexpr std::int64_t cap = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(left > cap ? cap : left);
}

void sleep_for(std::chrono::nanoseconds d) noexcept {
    if (d.count() <= 0) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    req.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    // Flags 0 makes the request relative, so an interrupted sleep goes on with only the remainder.
    timespec rem{};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

std::uint64_t unix_now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A time before 1970 would wrap in the unsigned result.
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace serin
