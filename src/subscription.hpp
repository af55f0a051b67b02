// The core Subscription: a Subscriber seen through a second interface, adding
// the non-failing slice read that drains fixed-size messages into one buffer.
#pragma once

#include <cstdint>
#include <optional>

#include "subscriber.hpp"

namespace serin {

class Subscription : public Subscriber {
public:
    // The length try_recv_into_slice reports for a message that did not fit
    // the caller's slice and was skipped.
    static constexpr std::uint64_t SKIPPED = ~std::uint64_t{0};

    explicit Subscription(Subscriber&& s) noexcept : Subscriber(std::move(s)) {}

    // Nothing when no message is ready; else its length, or SKIPPED when
    // `out` was too small and the message was skipped. Reports no error;
    // throws std::bad_alloc when a replayed record cannot be allocated.
    std::optional<std::uint64_t> try_recv_into_slice(MutByteSpan out) {
        const auto got = try_receive_into(out);
        if (!got) return std::nullopt;
        return got->fitted ? got->len : SKIPPED;
    }
};

}  // namespace serin
