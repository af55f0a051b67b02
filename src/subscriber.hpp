// One reader of one topic: its cursor entry in the ring file, its wake-up
// descriptor and connection to the publisher, and, while it lasts, a replay of
// history from the topic's log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "bytes.hpp"
#include "duration.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "ring.hpp"
#include "wal/reader.hpp"

namespace serin {

struct StartPosition {
    struct Latest {};
    struct History {
        std::uint64_t n;
    };
    struct FromCursor {
        std::uint64_t cursor;
    };
    using Value = std::variant<Latest, History, FromCursor>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    StartPosition(T&& v) : value(std::forward<T>(v)) {}
};

class Subscriber {
public:
    // `config.base_dir` is the bus directory.
    static std::expected<Subscriber, Error> connect_with(std::string_view topic,
                                                         const BusConfig& config, Duration timeout,
                                                         StartPosition start);

    Subscriber(Subscriber&& other) noexcept;
    Subscriber& operator=(Subscriber&&) = delete;
    Subscriber(const Subscriber&) = delete;
    // Frees the cursor entry first, then unmaps, closes the socket and the
    // wake-up descriptor, and ends the replay.
    ~Subscriber();

    // Blocks until the next message; `buf` then holds exactly it.
    std::expected<void, Error> receive_into(ByteVec& buf);
    // True with the message in `buf`; false when the timeout ran out.
    std::expected<bool, Error> receive_timeout_into(Duration timeout, ByteVec& buf);
    // Never blocks and reports no error; throws std::bad_alloc when `buf`
    // or a replayed record cannot be allocated.
    bool try_receive_into(ByteVec& buf);
    // The message length, with the message at the front of `out`; nothing
    // when none is ready.
    std::expected<std::optional<std::uint64_t>, Error> try_receive_one_into_slice(MutByteSpan out);
    // One wake-up unit, then one read; nothing when no unit was pending.
    std::expected<std::optional<ByteVec>, Error> poll_recv();
    // True when data is there or a wake-up arrived; false when the wait ran
    // out. -1 waits without limit.
    std::expected<bool, Error> wait_readable(std::int32_t timeout_ms);
    // The next replayed record; nothing when there is no replay or it has
    // just ended (the entry then holds the cursor). An error ends the replay.
    std::expected<std::optional<WalRecord>, Error> next_wal_record();
    // True when data is already there (flag cleared); false: flag armed.
    bool arm_wakeup() noexcept;
    // True when one wake-up unit was taken.
    std::expected<bool, Error> drain_wakeup();

    // For a copy of the subscriber inherited by a forked child: the cursor
    // entry stays the parent's, so that destruction in the child only
    // unmaps the ring and closes the child's copies of the descriptors.
    void forget_entry() noexcept { owns_entry_ = false; }

    std::uint64_t lag() const noexcept;
    std::uint64_t cursor() const noexcept { return cursor_; }
    int fileno() const noexcept { return eventfd_.get(); }
    int socket_fileno() const noexcept { return socket_.get(); }
    std::uint32_t max_payload_size() const noexcept { return ring_.slot_size(); }

protected:
    Subscriber(RingBuffer ring, std::size_t cursor_idx, std::uint64_t cursor,
               std::uint64_t generation, UniqueFd socket, UniqueFd eventfd,
               std::optional<WalReplayer> replay) noexcept;

    void free_entry() noexcept;
    // The replay step into `buf`: true with a record, false without one.
    std::expected<bool, Error> replay_into(ByteVec& buf);
    // One ring read at the cursor: true with a message in `buf`.
    bool read_ring(ByteVec& buf);
    // One slice read at the cursor: nothing when no message was there.
    std::optional<RingBuffer::ReadResult> read_ring_into(MutByteSpan out) noexcept;
    // A replayed payload to the front of `out`: its length, or nothing when
    // it is longer than `out`.
    static std::optional<std::uint64_t> copy_payload(const ByteVec& payload, MutByteSpan out) noexcept;
    // Watches the tail for a short while; true when data arrived.
    bool spin_for_data() const noexcept;

    // Declared so that destruction (reverse order) unmaps the ring, then
    // closes the socket and the wake-up descriptor, then ends the replay; the
    // destructor body frees the cursor entry before all of them.
    std::optional<WalReplayer> wal_replay_;
    UniqueFd eventfd_;
    UniqueFd socket_;
    RingBuffer ring_;
    std::size_t cursor_idx_;
    std::uint64_t cursor_;
    std::uint64_t generation_;
    bool owns_entry_ = true;  // false once moved from
};

}  // namespace serin
