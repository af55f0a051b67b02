// Helpers for tests of the publisher, the subscriber and the bus.
#pragma once

#include <string>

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
    c.wal.enabled = wal;
    c.backpressure = bp;
    return c;
}

// A view of a string that outlives the view (a temporary std::string does
// not outlive the full expression).
inline ByteSpan bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// A view of a string literal, valid for the whole program.
template <std::size_t N>
inline ByteSpan bytes(const char (&literal)[N]) {
    return {reinterpret_cast<const std::uint8_t*>(literal), N - 1};
}

inline std::string str(const ByteVec& v) { return std::string(v.begin(), v.end()); }

inline Publisher make_publisher(std::string_view topic, const BusConfig& c) {
    auto p = Publisher::create(topic, c);
    if (!p) {
        ADD_FAILURE() << "Publisher::create failed";
        std::abort();
    }
    return std::move(*p);
}

inline Subscriber make_subscriber(std::string_view topic, const BusConfig& c,
                                  StartPosition start = StartPosition::Latest{},
                                  Duration timeout = Duration{10, 0}) {
    auto s = Subscriber::connect_with(topic, c, timeout, start);
    if (!s) {
        ADD_FAILURE() << "Subscriber::connect_with failed";
        std::abort();
    }
    return std::move(*s);
}

// Publishes "m<cursor>" messages until the tail reaches `upto`.
inline void publish_numbered(Publisher& p, std::uint64_t upto) {
    while (p.ring().tail().load() < upto) {
        const std::string m = "m" + std::to_string(p.ring().tail().load());
        if (!p.publish(bytes(m))) {
            ADD_FAILURE() << "publish failed";
            return;
        }
    }
}

// The text of an I/O or log error; the other kinds by name and values, for
// failure messages.
inline std::string err_text(const Error& e) {
    if (const auto* io = e.get_if<Error::Io>()) return io->error.to_string();
    if (const auto* w = e.get_if<Error::Wal>()) return w->error.to_string();
    if (e.get_if<Error::BusFull>()) return "BusFull";
    if (const auto* m = e.get_if<Error::MessageTooLarge>()) {
        return "MessageTooLarge " + std::to_string(m->len) + " > " + std::to_string(m->slot_size);
    }
    if (const auto* t = e.get_if<Error::ConnectTimeout>()) return "ConnectTimeout " + t->what;
    if (const auto* n = e.get_if<Error::TooManySubscribers>()) return "TooManySubscribers " + std::to_string(n->limit);
    if (const auto* a = e.get_if<Error::AlreadyPublishing>()) return "AlreadyPublishing " + a->topic;
    const auto& old = *e.get_if<Error::CursorTooOld>();
    return "CursorTooOld " + std::to_string(old.cursor) + " < " + std::to_string(old.oldest);
}

}  // namespace serin::testing
