/*
 * Folds a slice read's outcome into one optional number.
 */
#include "subscription.hpp"

namespace serin {

std::optional<std::uint64_t> Subscription::try_recv_into_slice(MutByteSpan out) {
    const auto got = try_receive_into(out);
    if (!got) return std::nullopt;
    // A message too long for `out` is consumed, not kept.
    return got->fitted ? got->len : SKIPPED;
}

}  // namespace serin
