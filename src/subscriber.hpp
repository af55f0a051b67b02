// One reader of one topic: its cursor entry in the ring file, its wake-up
// descriptor and connection to the publisher, and, while it lasts, a replay of
// history from the topic's log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/duration.hpp"
#include "base/fd.hpp"
#include "error.hpp"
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

    Subscriber(Subscriber&&) noexcept = default;
    Subscriber& operator=(Subscriber&&) = delete;
    Subscriber(const Subscriber&) = delete;
    // Frees the cursor entry first, then unmaps, closes the socket and the
    // wake-up descriptor, and ends the replay (the members' order).
    ~Subscriber() = default;

    // Blocks until the next message; `buf` then holds exactly it.
    std::expected<void, Error> receive_into(ByteVec& buf);
    // True with the message in `buf`; false when the timeout ran out.
    std::expected<bool, Error> receive_timeout_into(Duration timeout, ByteVec& buf);
    // Never blocks and reports no error; throws std::bad_alloc when `buf`
    // or a replayed record cannot be allocated.
    bool try_receive_into(ByteVec& buf);
    // What a read into a slice gave: the message's length, and whether it
    // fitted the slice (else it was skipped, and nothing was copied).
    struct SliceRead {
        std::uint64_t len;
        bool fitted;
    };
    // As try_receive_into, into the front of `out`: nothing when no message
    // is ready. Never blocks and reports no error; throws std::bad_alloc
    // when a replayed record cannot be allocated.
    std::optional<SliceRead> try_receive_into(MutByteSpan out);
    // The message length, with the message at the front of `out`; nothing
    // when none is ready.
    std::expected<std::optional<std::uint64_t>, Error> try_receive_one_into_slice(MutByteSpan out);
    // One wake-up unit, then one read; nothing when no unit was pending.
    std::expected<std::optional<ByteVec>, Error> poll_recv();
    // True when data is there or a wake-up arrived; false when the wait ran
    // out. -1 waits without limit.
    std::expected<bool, Error> wait_readable(std::int32_t timeout_ms);
    // The payload of the next message the replay gives; nothing when there
    // is no replay, or it has just ended (the entry then holds the cursor),
    // or it waits for records the log's writer has still to write out. An
    // error ends the replay.
    std::expected<std::optional<ByteVec>, Error> next_wal_record();
    // True when data is already there (flag cleared); false: flag armed.
    bool arm_wakeup() noexcept;
    // True when one wake-up unit was taken.
    std::expected<bool, Error> drain_wakeup();

    std::uint64_t lag() const noexcept;
    std::uint64_t cursor() const noexcept { return cursor_; }
    int fileno() const noexcept { return eventfd_.get(); }
    int socket_fileno() const noexcept { return socket_.get(); }
    std::uint32_t max_payload_size() const noexcept { return ring_.slot_size(); }

    // For a copy of the subscriber inherited by a forked child, which the
    // parent goes on using: the cursor entry stays the parent's, so that
    // destruction in the child only unmaps the ring and closes the child's
    // copies of the descriptors.
    void abandon_after_fork() noexcept { entry_.release(); }

private:
    // A replay of the topic's log, from the cursor on.
    struct Replay {
        WalReplayer replayer;
        // A record read beyond the cursor: the log lacks the cursors below
        // it (a killed publisher lost them from its write buffer, or ran
        // without the log), which the ring may still hold.
        std::optional<WalRecord> ahead;
        // While the replay waits at the end of the log's files for records
        // its writer is still to write out: when it stops waiting.
        std::optional<MonoTime> give_up_at;
        // Started for a cursor the ring file lacks (not by the connect): it
        // moves the cursor entry along, and hands over to the ring as soon
        // as the ring holds the cursor.
        bool looked_up = false;
    };
    // What one fetch of the message at the cursor gave.
    enum class Fetched : std::uint8_t {
        Message,   // the message is in the sink
        TooLarge,  // the message did not fit the sink and was skipped
        Nothing,   // no message at the cursor yet
        Waiting,   // the log is about to get it: ask again shortly
        LeftLog,   // (log steps only) the replay is over; the ring follows
    };
    struct Got {
        Fetched what;
        std::uint64_t len = 0;  // Message, TooLarge: the message's length
    };

    // The three steps of connect_with, and what passes between them.
    struct Target;
    struct Connecting;
    struct Start;
    // Maps the ring file, waiting for it until the deadline, and claims a
    // cursor entry at its tail.
    static std::expected<Connecting, Error> claim_entry(const Target& at);
    // Connects to the publisher's socket, waiting for it until the deadline,
    // and sends it a new wake-up descriptor. False: the ring file was
    // replaced meanwhile, and the connect starts over with the new one.
    static std::expected<bool, Error> connect_to_publisher(Connecting& c, const Target& at);
    // The start cursor, with a replay of the topic's log when it is older
    // than the ring holds.
    static std::expected<Start, Error> choose_start(const RingBuffer& ring, const std::filesystem::path& dir,
                                                    const StartPosition& start);

    Subscriber(RingBuffer ring, CursorEntry entry, std::uint64_t cursor,
               std::uint64_t generation, UniqueFd socket, UniqueFd eventfd,
               std::filesystem::path topic_dir, bool log_fallback,
               std::optional<Replay> replay) noexcept;

    // The message at the cursor, from the replay while one lasts and from
    // the ring after it, into `buf` or the front of `out`. Replay errors end
    // the replay; they are returned when `report_errors`, else dropped.
    std::expected<Got, Error> fetch_into(ByteVec& buf, bool report_errors);
    std::expected<Got, Error> fetch_into(MutByteSpan out, bool report_errors);
    template <class Sink>
    std::expected<Got, Error> fetch(Sink& sink, bool report_errors);
    template <class Sink>
    std::expected<Got, Error> log_step(Sink& sink);
    template <class Sink>
    std::expected<Got, Error> ring_step(Sink& sink, bool report_errors);
    // At the end of what the log's files hold: ends the replay, or waits
    // for records that the log's writer is still to write out.
    std::expected<Got, Error> at_end_of_log();
    // The cursor's slot gave no consistent copy although the cursor lies
    // below the tail: true when no publisher is left to finish writing it.
    bool publisher_gone() const noexcept;
    // Starts a replay at a cursor the ring file does not hold; false when
    // the log does not hold it either.
    bool look_up_in_log(std::uint64_t cursor);
    void end_replay() noexcept;
    // Watches the tail for a short while; true when data arrived.
    bool spin_for_data() const noexcept;

    // Declared so that destruction (reverse order) frees the cursor entry
    // before anything else goes, then unmaps the ring, closes the socket and
    // the wake-up descriptor, and ends the replay.
    std::optional<Replay> replay_;
    UniqueFd eventfd_;
    UniqueFd socket_;
    RingBuffer ring_;
    std::filesystem::path topic_dir_;
    std::uint64_t cursor_;
    std::uint64_t generation_;
    // A start at an explicit cursor: a cursor the ring file never held is
    // looked up in the log. The other starts never read the log.
    bool log_fallback_;
    // The log was found not to hold the cursor: vacant cursors are stepped
    // over until the ring gives a message again.
    bool skip_vacant_ = false;
    CursorEntry entry_;  // in the ring's mapping; declared last, so freed first
};

}  // namespace serin
