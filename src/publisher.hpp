// The one writer of a topic: producer lock, ring file, listening wake-up
// socket, accepted subscribers, the topic's log, and four counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/duration.hpp"
#include "base/fd.hpp"
#include "error.hpp"
#include "producer_lock.hpp"
#include "ring.hpp"
#include "wal/wal.hpp"

namespace serin {

struct TopicStats {
    std::uint64_t tail = 0;
    std::uint64_t active_subscribers = 0;
    std::vector<std::uint64_t> lags;
    std::uint64_t connected_sockets = 0;
    std::uint64_t published_total = 0;
    std::uint64_t full_rejected_total = 0;
    std::uint64_t subscribers_dropped_total = 0;
    std::uint64_t wakeups_sent_total = 0;
    std::optional<WalStats> wal;
};

class Publisher {
public:
    // `config.base_dir` is the bus directory; the topic directory is it
    // joined with `topic`.
    static std::expected<Publisher, Error> create(std::string_view topic, const BusConfig& config);

    Publisher(Publisher&&) noexcept;
    Publisher& operator=(Publisher&&) = delete;
    Publisher(const Publisher&) = delete;
    // Unmaps the ring, closes the sockets and descriptors, closes the log,
    // and only then releases the producer lock.
    ~Publisher();

    std::expected<void, Error> publish(ByteSpan data);
    // Returns the number of messages written.
    std::expected<std::uint64_t, Error> publish_many(std::span<const ByteSpan> payloads);
    std::expected<void, Error> wait_for_subscribers(std::uint64_t n, Duration timeout);
    TopicStats stats() const;
    // (cursor-table index, lag) of the claimed entries whose lag is at least
    // `threshold`, in entry order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slow_subscribers(std::uint64_t threshold) const;

    // Accepts every pending subscriber connection.
    std::expected<void, Error> accept_clients();
    // Wakes armed subscribers and drops released or vanished ones.
    void broadcast_wakeup() noexcept;

    const RingBuffer& ring() const noexcept { return ring_; }

    // For a copy of the publisher inherited by a forked child, which the
    // parent goes on using: its log is abandoned (see Wal), so that
    // destruction in the child only unmaps the ring and closes the child's
    // copies of the descriptors (the producer lock stays the parent's).
    void abandon_after_fork() noexcept;

private:
    struct Client {
        std::size_t cursor_idx;
        UniqueFd eventfd;  // declared first: closed after the stream
        UniqueFd stream;
    };
    struct Counters {
        std::atomic<std::uint64_t> published_total{0};
        std::atomic<std::uint64_t> full_rejected_total{0};
        std::atomic<std::uint64_t> subscribers_dropped_total{0};
        std::atomic<std::uint64_t> wakeups_sent_total{0};
        Counters() = default;
        Counters(Counters&& o) noexcept;
    };

    Publisher(ProducerLock lock, std::optional<Wal> wal, UniqueFd listener, UniqueFd poller,
              RingBuffer ring, Backpressure backpressure) noexcept;

    bool ring_full() const noexcept;
    // Calls f(index, lag) for each claimed cursor entry, in entry order; the
    // lag is `tail` minus the entry, 0 for an entry above `tail`.
    template <class F>
    void for_each_lag(std::uint64_t tail, F&& f) const;
    std::uint64_t timestamp_ns() const noexcept;
    // The log append of one message at the tail's cursor.
    std::expected<void, Error> append_to_log(ByteSpan data);
    void drop_client(std::size_t i, bool wake_failed) noexcept;

    // Members are destroyed in reverse order: ring, the listening socket
    // (its readiness poller, then the socket), clients, log, lock.
    ProducerLock lock_;
    std::optional<Wal> wal_;
    std::vector<Client> clients_;
    UniqueFd listener_;
    UniqueFd poller_;  // epoll set holding the listener: finds pending connections cheaply
    RingBuffer ring_;
    Backpressure backpressure_;
    Counters counters_;
};

}  // namespace serin
