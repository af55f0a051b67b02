#include "subscription.hpp"

#include <cstring>

namespace serin {

std::optional<std::uint64_t> Subscription::try_recv_into_slice(MutByteSpan out) noexcept {
    if (wal_replay_) {
        auto rec = next_wal_record();
        if (rec && *rec) {
            const ByteVec& p = (*rec)->payload;
            if (p.size() > out.size()) return RingBuffer::SKIPPED;
            if (!p.empty()) std::memcpy(out.data(), p.data(), p.size());
            return p.size();
        }
        // A replay error ends the replay silently; the ring follows.
    }
    const auto r = ring_.try_receive_into_slice(cursor_idx_, cursor_, out);
    if (!r) return std::nullopt;
    cursor_ = r->next_cursor;
    return r->len;
}

}  // namespace serin
