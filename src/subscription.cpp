#include "subscription.hpp"

namespace serin {

std::optional<std::uint64_t> Subscription::try_recv_into_slice(MutByteSpan out) {
    if (wal_replay_) {
        auto rec = next_wal_record();
        if (rec && *rec) return copy_payload((*rec)->payload, out).value_or(RingBuffer::SKIPPED);
        // A replay error ends the replay silently; the ring follows.
    }
    const auto r = read_ring_into(out);
    if (!r) return std::nullopt;
    return r->len;
}

}  // namespace serin
