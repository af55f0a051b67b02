#include "subscription.hpp"

namespace serin {

std::optional<std::uint64_t> Subscription::try_recv_into_slice(MutByteSpan out) {
    // A replay error ends the replay silently; the ring follows.
    const auto got = fetch_into(out, false);
    if (!got) return std::nullopt;
    if (got->what == Fetched::TooLarge) return RingBuffer::SKIPPED;
    if (got->what != Fetched::Message) return std::nullopt;
    return got->len;
}

}  // namespace serin
