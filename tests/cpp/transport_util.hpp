// Helpers for tests of the publisher, the subscriber and the bus.
#pragma once

#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "bus.hpp"
#include "publisher.hpp"
#include "subscriber.hpp"
#include "subscription.hpp"
#include "test_util.hpp"

namespace serin::testing {

// A per-topic configuration whose base_dir is `bus_dir`.
inline BusConfig topic_config(const std::filesystem::path& bus_dir, std::uint32_t capacity = 8,
                              std::uint32_t slot_size = 64, std::uint32_t max_subscribers = 4,
                              bool wal = false, Backpressure bp = Backpressure::Error) {
    BusConfig c;
    c.base_dir = bus_dir;
    c.capacity = capacity;
    c.slot_size = slot_size;
    c.max_subscribers = max_subscribers;
    // Only the switch is set here; the log's other settings keep the defaults of BusConfig.
    c.wal.enabled = wal;
    c.backpressure = bp;
    return c;
}

// Failure aborts the test process: ADD_FAILURE alone only records it, and the code would go on to
// dereference a result that holds no publisher.
inline Publisher make_publisher(std::string_view topic, const BusConfig& c) {
    auto p = Publisher::create(topic, c);
    if (!p) {
        ADD_FAILURE() << "Publisher::create failed";
        std::abort();
    }
    // The explicit move is needed because `*p` names an object inside the result, which a plain
    // return would try to copy.
    return std::move(*p);
}

inline Subscriber make_subscriber(std::string_view topic, const BusConfig& c,
                                  StartPosition start = StartPosition::Latest{},
                                  Duration timeout = Duration{10, 0}) {
    // `connect_with` takes the time-out before the start position, the reverse of this helper's
    // parameters.
    auto s = Subscriber::connect_with(topic, c, timeout, start);
    if (!s) {
        ADD_FAILURE() << "Subscriber::connect_with failed";
        std::abort();
    }
    return std::move(*s);
}

// Publishes "m<cursor>" messages until the tail reaches `upto`.
inline void publish_numbered(Publisher& p, std::uint64_t upto) {
    // The tail is read afresh on each pass, so numbering carries on from earlier messages: with
    // the tail at 3 and `upto` 5, this publishes "m3" and "m4". A tail already at or past `upto`
    // publishes nothing.
    while (p.ring().tail().load() < upto) {
        const std::string m = "m" + std::to_string(p.ring().tail().load());
        if (!p.publish(bytes(m))) {
            ADD_FAILURE() << "publish failed";
            // Stops at the first refusal instead of retrying; the caller still runs on, with the
            // tail possibly short of `upto`.
            return;
        }
    }
}

// The text of an I/O or log error; the other kinds by name and values, for
// failure messages.
inline std::string err_text(const Error& e) {
    // There is no catch-all handler, so a new kind of error fails to compile until it gets one
    // here. Every handler must return std::string, as std::visit needs a single result type.
    return std::visit(
        Overloaded{
            [](const Error::Io& io) { return io.error.to_string(); },
            [](const Error::Wal& w) { return w.error.to_string(); },
            [](const Error::BusFull&) { return std::string("BusFull"); },
            [](const Error::MessageTooLarge& m) {
                return "MessageTooLarge " + std::to_string(m.len) + " > " + std::to_string(m.slot_size);
            },
            [](const Error::ConnectTimeout& t) { return "ConnectTimeout " + t.what; },
            [](const Error::TooManySubscribers& n) { return "TooManySubscribers " + std::to_string(n.limit); },
            [](const Error::AlreadyPublishing& a) { return "AlreadyPublishing " + a.topic; },
            [](const Error::CursorTooOld& old) {
                return "CursorTooOld " + std::to_string(old.cursor) + " < " + std::to_string(old.oldest);
            },
        },
        e.value);
}

}  // namespace serin::testing
