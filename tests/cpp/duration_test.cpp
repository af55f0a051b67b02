/*
 * Pins down how floating-point seconds become whole seconds plus nanoseconds, which inputs are
 * refused and with which error, and how a deadline too far off to represent turns into no limit
 * and then into a millisecond timeout.
 */
#include "base/duration.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace serin {
namespace {

TEST(Duration, FromFloatSeconds) {
    struct Case {
        double secs;
        std::uint64_t s;
        std::uint32_t ns;
    };
    // The ties are real ones: a fraction over 1024 is exact in binary, so no representation error
    // decides the rounding. Negative zero counts as zero, not as negative.
    const Case cases[] = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {5.0, 5, 0},
        {1.5, 1, 500'000'000},
        {1.0 / 1024, 0, 976'562},      // 976562.5: the tie goes to the even neighbour
        {3.0 / 1024, 0, 2'929'688},    // 2929687.5: up to the even one
        {0.4e-9, 0, 0},                // below half a nanosecond
        {std::ldexp(1.0, -31), 0, 0},  // 0.4657 ns
        {std::ldexp(1.0, -30), 0, 1},  // 0.93 ns
        {0.9999999999, 1, 0},          // rounds up into the next second
        {18446744073709549568.0, 18446744073709549568ull, 0},  // the largest below 2^64
    };
    for (const Case& c : cases) {
        const auto d = duration_from_secs(c.secs);
        ASSERT_TRUE(d.has_value()) << c.secs;
        EXPECT_EQ(d->secs, c.s) << c.secs;
        EXPECT_EQ(d->nanos, c.ns) << c.secs;
    }
}

TEST(Duration, RefusedFloatSeconds) {
    EXPECT_EQ(duration_from_secs(-1.0).error(), SecondsError::Negative);
    // Would round to zero, yet is refused: the sign counts before rounding.
    EXPECT_EQ(duration_from_secs(-1e-300).error(), SecondsError::Negative);
    EXPECT_EQ(duration_from_secs(-std::numeric_limits<double>::infinity()).error(), SecondsError::Negative);
    EXPECT_EQ(duration_from_secs(std::nan("")).error(), SecondsError::TooBigOrNan);
    EXPECT_EQ(duration_from_secs(std::numeric_limits<double>::infinity()).error(), SecondsError::TooBigOrNan);
    // Exactly 2^64, the very next double after the largest accepted value above.
    EXPECT_EQ(duration_from_secs(18446744073709551616.0).error(), SecondsError::TooBigOrNan);
    EXPECT_EQ(duration_from_secs(1e20).error(), SecondsError::TooBigOrNan);
}

TEST(Duration, DeadlinesThatCannotBeRepresentedMeanNoLimit) {
    const MonoTime now = MonoClock::now();
    EXPECT_FALSE(deadline_after(now, Duration{~std::uint64_t{0}, 999'999'999}).has_value());
    // 9.3e18 ns, just past the 9.22e18 that a signed 64-bit nanosecond count holds.
    EXPECT_FALSE(deadline_after(now, Duration{9'300'000'000ull, 0}).has_value());
    const auto soon = deadline_after(now, Duration{1, 500'000'000});
    ASSERT_TRUE(soon.has_value());
    EXPECT_EQ(*soon - now, std::chrono::milliseconds(1500));
    EXPECT_EQ(millis_until(std::nullopt, now), -1);
    EXPECT_EQ(millis_until(soon, now), 1500);
    // A passed deadline gives 0; a negative result could be mistaken for the -1 of no limit.
    EXPECT_EQ(millis_until(soon, *soon + std::chrono::seconds(1)), 0);
    // This deadline is representable, but its 10^11 ms exceed a 32-bit int, so the result is
    // capped.
    EXPECT_EQ(millis_until(deadline_after(now, Duration{100'000'000, 0}), now), 2147483647);
}

}  // namespace
}  // namespace serin
