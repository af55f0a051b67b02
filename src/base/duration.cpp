#include "base/duration.hpp"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace serin {

std::expected<Duration, SecondsError> duration_from_secs(double secs) noexcept {
    if (secs < 0.0) return std::unexpected(SecondsError::Negative);
    constexpr double two_to_64 = 18446744073709551616.0;
    if (!(secs < two_to_64)) return std::unexpected(SecondsError::TooBigOrNan);  // NaN too
    // Whole seconds are exact; the fraction is exact too (a double minus its
    // integer part). Round fraction * 10^9 to the nearest integer, ties to
    // even, in exact integer arithmetic on the fraction's binary digits.
    __extension__ using U128 = unsigned __int128;
    const double whole = std::trunc(secs);
    std::uint64_t s = static_cast<std::uint64_t>(whole);
    const double frac = secs - whole;
    std::uint64_t nanos = 0;
    if (frac > 0.0) {
        int exp = 0;
        const double mant = std::frexp(frac, &exp);  // frac = mant * 2^exp, mant in [0.5, 1)
        const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
        const int shift = 53 - exp;  // frac = m / 2^shift, shift >= 54
        if (shift < 120) {
            const U128 prod = static_cast<U128>(m) * 1'000'000'000u;
            const U128 q = prod >> shift;
            const U128 rem = prod - (q << shift);
            const U128 half = static_cast<U128>(1) << (shift - 1);
            nanos = static_cast<std::uint64_t>(q);
            if (rem > half || (rem == half && (nanos & 1u) != 0)) ++nanos;
        }
        // A shift of 120 or more means frac < 2^-66: far below half a
        // nanosecond.
        if (nanos == 1'000'000'000u) {
            nanos = 0;
            s += 1;  // cannot overflow: a fraction exists only below 2^53
        }
    }
    return Duration{s, static_cast<std::uint32_t>(nanos)};
}

std::optional<MonoTime> deadline_after(MonoTime now, Duration d) noexcept {
    using Rep = MonoClock::duration::rep;  // signed 64-bit nanoseconds
    constexpr auto max_rep = std::numeric_limits<Rep>::max();
    static_assert(std::is_same_v<MonoClock::duration::period, std::nano>);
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
    constexpr std::int64_t cap = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(left > cap ? cap : left);
}

void sleep_for(std::chrono::nanoseconds d) noexcept {
    if (d.count() <= 0) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    req.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    timespec rem{};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

std::uint64_t unix_now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace serin
