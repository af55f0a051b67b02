#include "subscriber.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <fmt/format.h>

#include "base/topic_files.hpp"
#include "logging.hpp"
#include "waker.hpp"

namespace serin {

namespace {

constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(5);

// How long a replay that reached the end of the log's files waits there for
// records that the log's writer still holds in its buffer: its flusher writes
// them out within one flush interval, so a few intervals cover a busy
// machine. Only a writer that died keeps them, and then the replay moves on.
constexpr auto LOG_CATCH_UP = 10 * WalConfig{}.flush_interval;
// How often a blocking receive looks at the log's files meanwhile.
constexpr auto LOG_CATCH_UP_POLL = std::chrono::milliseconds(1);

// A blocking wait first watches the tail this long before it arms its flag
// and sleeps. A publisher that streams then delivers without a system call
// on either side (no unit to write, no poll and read to wake), at the price
// of at most this much processor time per wait.
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(20);

bool expired(const std::optional<MonoTime>& deadline) noexcept {
    return deadline && MonoClock::now() >= *deadline;
}

// One connection attempt to the publisher's socket. It does not block: a
// publisher whose listen backlog is full refuses it like a missing listener
// (EAGAIN), and the caller tries again until its deadline. The connected
// stream is then switched to blocking mode.
std::expected<UniqueFd, OsError> connect_once(const sockaddr_un& addr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(OsError::last());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(OsError::last());
    }
    int blocking = 0;
    if (::ioctl(fd.get(), FIONBIO, &blocking) != 0) return std::unexpected(OsError::last());
    return fd;
}

// Whether the file at `path` is still the one `ring` maps.
bool maps_file_at(const RingBuffer& ring, const std::filesystem::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == ring.file_dev() && st.st_ino == ring.file_ino();
}

// Where a fetch puts a message: the caller's vector, which takes any length,
// or the caller's slice, which refuses a longer message.
struct VecSink {
    ByteVec& buf;
    // A replayed record's payload, which is the reader's own: taken over,
    // not copied.
    bool put(ByteVec&& payload) noexcept {
        buf = std::move(payload);
        return true;
    }
    std::optional<RingBuffer::ReadResult> read(RingBuffer& ring, std::size_t idx, std::uint64_t cursor,
                                               RingBuffer::ReadMode mode) {
        return ring.try_receive(idx, cursor, buf, mode);
    }
};

struct SliceSink {
    MutByteSpan out;
    bool put(const ByteVec& payload) noexcept {
        if (payload.size() > out.size()) return false;
        if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
        return true;
    }
    std::optional<RingBuffer::ReadResult> read(RingBuffer& ring, std::size_t idx, std::uint64_t cursor,
                                               RingBuffer::ReadMode mode) noexcept {
        return ring.try_receive_into_slice(idx, cursor, out, mode);
    }
};

OsError generation_changed() {
    return OsError::with_text(IoKind::UnexpectedEof, "publisher restarted (generation changed)");
}

}  // namespace

Subscriber::Subscriber(RingBuffer ring, CursorEntry entry, std::uint64_t cursor,
                       std::uint64_t generation, UniqueFd socket, UniqueFd eventfd,
                       std::filesystem::path topic_dir, bool log_fallback,
                       std::optional<Replay> replay) noexcept
    : replay_(std::move(replay)),
      eventfd_(std::move(eventfd)),
      socket_(std::move(socket)),
      ring_(std::move(ring)),
      topic_dir_(std::move(topic_dir)),
      cursor_(cursor),
      generation_(generation),
      log_fallback_(log_fallback),
      entry_(std::move(entry)) {}

// What a connect resolves before it touches a file of the topic.
struct Subscriber::Target {
    std::string_view topic;
    std::filesystem::path dir;
    std::filesystem::path ring_path;
    sockaddr_un address;  // of the publisher's socket
    std::optional<MonoTime> deadline;
};

// What a connect holds until it becomes a subscriber. A failed connect
// releases it in reverse order of the members: the cursor entry first, then
// the socket and the wake-up descriptor, then the mapping.
struct Subscriber::Connecting {
    RingBuffer ring;
    UniqueFd eventfd;
    UniqueFd socket;
    CursorEntry entry;
};

// Where a connect starts reading.
struct Subscriber::Start {
    std::uint64_t cursor;  // the first cursor delivered
    std::uint64_t entry;   // what the cursor entry holds from the connect on
    std::optional<Replay> replay;
};

std::expected<Subscriber, Error> Subscriber::connect_with(std::string_view topic,
                                                          const BusConfig& config, Duration timeout,
                                                          StartPosition start) {
    if (const auto* f = std::get_if<StartPosition::FromCursor>(&start.value);
        f != nullptr && f->cursor == RingBuffer::CURSOR_FREE) {
        // Stored in the cursor table, this value would mark the entry free.
        return std::unexpected(Error::io(OsError::with_text(
            IoKind::InvalidInput,
            fmt::format("cursor {} is reserved: it marks a free cursor entry", f->cursor))));
    }
    const std::filesystem::path dir = topic_files::dir(config.base_dir, topic);
    const auto deadline = deadline_after(MonoClock::now(), timeout);
    const auto address = unix_address(topic_files::socket(dir));
    if (!address) return std::unexpected(Error::io(address.error()));
    const Target at{topic, dir, topic_files::ring(dir), *address, deadline};

    // Each pass maps the ring file, claims an entry and connects. A pass that
    // finds the file replaced meanwhile (a new publisher of another geometry
    // took over) frees its entry and starts over with the new file.
    while (true) {
        auto c = claim_entry(at);
        if (!c) return std::unexpected(std::move(c.error()));
        auto connected = connect_to_publisher(*c, at);
        if (!connected) return std::unexpected(std::move(connected.error()));
        if (!*connected) {
            if (expired(deadline)) return std::unexpected(Error::ConnectTimeout{std::string(topic)});
            continue;
        }
        auto chosen = choose_start(c->ring, dir, start);
        if (!chosen) return std::unexpected(std::move(chosen.error()));

        c->entry.store(chosen->entry);
        const std::uint64_t generation = c->ring.generation().load(std::memory_order_acquire);
        if (log::enabled(log::Level::Info, log::TARGET_SUBSCRIBER)) {
            log::emit(log::Level::Info, log::TARGET_SUBSCRIBER, "subscriber connected",
                      {log::text("topic", topic), log::uint("cursor", chosen->cursor),
                       log::uint("cursor_idx", c->entry.index()), log::uint("generation", generation),
                       log::boolean("replaying_via_wal", chosen->replay.has_value())});
        }
        const bool log_fallback = std::holds_alternative<StartPosition::FromCursor>(start.value);
        return Subscriber(std::move(c->ring), std::move(c->entry), chosen->cursor, generation,
                          std::move(c->socket), std::move(c->eventfd), dir, log_fallback,
                          std::move(chosen->replay));
    }
}

std::expected<Subscriber::Connecting, Error> Subscriber::claim_entry(const Target& at) {
    auto ring = RingBuffer::open(at.ring_path);
    while (!ring) {
        if (expired(at.deadline)) return std::unexpected(Error::ConnectTimeout{std::string(at.topic)});
        sleep_for(RETRY_INTERVAL);
        ring = RingBuffer::open(at.ring_path);
    }
    auto entry = CursorEntry::claim(*ring, ring->tail().load(std::memory_order_acquire));
    if (!entry) return std::unexpected(Error::TooManySubscribers{ring->max_subscribers()});
    ring->wakeup_armed(entry->index()).store(0, std::memory_order_relaxed);
    return Connecting{std::move(*ring), UniqueFd(), UniqueFd(), std::move(*entry)};
}

std::expected<bool, Error> Subscriber::connect_to_publisher(Connecting& c, const Target& at) {
    auto made = make_wakeup_fd();
    if (!made) return std::unexpected(Error::io(std::move(made.error())));
    c.eventfd = std::move(*made);

    // A publisher creates the ring file before it binds the socket, so a file
    // at the path that is no longer the one we map belongs to a newer
    // publisher: start over with it, before connecting if we can (a
    // connection closed unsent would cost that publisher one publish).
    while (true) {
        if (!maps_file_at(c.ring, at.ring_path)) return false;
        auto connected = connect_once(at.address);
        if (connected) {
            c.socket = std::move(*connected);
            if (!maps_file_at(c.ring, at.ring_path)) return false;
            break;
        }
        if (expired(at.deadline)) return std::unexpected(Error::ConnectTimeout{std::string(at.topic)});
        sleep_for(RETRY_INTERVAL);
    }
    if (auto sent = send_fd(c.socket.get(), c.eventfd.get(), static_cast<std::uint32_t>(c.entry.index()));
        !sent) {
        return std::unexpected(Error::io(std::move(sent.error())));
    }
    return true;
}

std::expected<Subscriber::Start, Error> Subscriber::choose_start(const RingBuffer& ring,
                                                                 const std::filesystem::path& dir,
                                                                 const StartPosition& start) {
    const std::uint64_t t2 = ring.tail().load(std::memory_order_acquire);
    if (const auto* h = std::get_if<StartPosition::History>(&start.value)) {
        const std::uint64_t cursor = h->n > t2 ? 0 : t2 - h->n;
        return Start{cursor, cursor, std::nullopt};
    }
    const auto* f = std::get_if<StartPosition::FromCursor>(&start.value);
    if (f == nullptr) return Start{t2, t2, std::nullopt};  // the latest
    const std::uint64_t capacity = ring.capacity();
    const std::uint64_t oldest = capacity > t2 ? 0 : t2 - capacity;
    if (f->cursor >= oldest) return Start{f->cursor, f->cursor, std::nullopt};

    // Older than the ring holds: replay from the log, whatever this bus's own
    // log setting says. While the replay lasts the entry holds T2, so the
    // publisher keeps every message from there on for us. The reader's
    // segment list goes on return, in every case.
    const auto reader = WalReader::open(dir);
    if (!reader || !reader->oldest_cursor()) return std::unexpected(Error::CursorTooOld{f->cursor, oldest});
    auto replayer = reader->read_from(f->cursor);
    if (!replayer) return std::unexpected(Error::wal(std::move(replayer.error())));
    replayer->follow();
    return Start{f->cursor, t2, Replay{std::move(*replayer), std::nullopt, std::nullopt, false}};
}

// ---------------------------------------------------------------------------
// Fetching the message at the cursor: the replay first while one lasts, then
// the ring.
//
// A cursor names one message for the life of a topic, and a start at an
// explicit cursor receives the log and the ring merged in cursor order, each
// cursor once. So where the log lacks cursors (records a killed publisher
// lost from its write buffer), the replay takes them from the ring when it
// still holds them; where the ring file lacks a cursor below its tail (a new
// file, or one a killed publisher left half-written), the log is asked. A
// cursor is stepped over only when neither holds it, and, as ever, when a
// lapped reader jumps ahead.

void Subscriber::end_replay() noexcept { replay_.reset(); }

template <class Sink>
std::expected<Subscriber::Got, Error> Subscriber::log_step(Sink& sink) {
    const auto delivered = [&](Got got) {
        if (replay_ && replay_->looked_up) {
            entry_.store(cursor_);
        }
        return got;
    };
    while (replay_) {
        Replay& r = *replay_;
        if (r.looked_up && !r.ahead) {
            // The ring holds the cursor again: it serves from here on.
            const auto probe = ring_.try_receive_into_slice(entry_.index(), cursor_, MutByteSpan{},
                                                            RingBuffer::ReadMode::Exact);
            if (probe && probe->status != RingBuffer::ReadStatus::Vacant) {
                end_replay();
                return Got{Fetched::LeftLog};
            }
        }
        if (!r.ahead) {
            auto item = r.replayer.next();
            if (!item) {
                if (r.replayer.resume()) continue;  // written out since
                return at_end_of_log();
            }
            if (!*item) {
                // The entry keeps its value; the ring takes over at the
                // cursor, stepping over what it lacks there rather than
                // asking the log again for it.
                end_replay();
                skip_vacant_ = true;
                return std::unexpected(Error::wal(std::move(item->error())));
            }
            r.ahead.emplace(std::move(**item));
            r.give_up_at.reset();
        }
        const std::uint64_t at = r.ahead->cursor;
        if (at < cursor_) {  // a cursor already delivered: not two messages
            r.ahead.reset();
            continue;
        }
        if (at == cursor_) {
            const std::uint64_t len = r.ahead->payload.size();
            const bool fits = sink.put(std::move(r.ahead->payload));
            r.ahead.reset();
            cursor_ = at + 1;
            return delivered(Got{fits ? Fetched::Message : Fetched::TooLarge, len});
        }
        // The log lacks the cursors up to `at`: take what the ring still
        // holds of them. It holds none below its oldest cursor, and a
        // probe moves neither the entry nor the ring's cursor.
        const std::uint64_t tail = ring_.tail().load(std::memory_order_acquire);
        const std::uint64_t capacity = ring_.capacity();
        if (tail > capacity && cursor_ < tail - capacity) cursor_ = std::min(tail - capacity, at);
        while (cursor_ < at) {
            const auto probe = sink.read(ring_, entry_.index(), cursor_, RingBuffer::ReadMode::Exact);
            ++cursor_;
            if (probe && probe->status == RingBuffer::ReadStatus::Message) {
                return delivered(Got{Fetched::Message, probe->len});
            }
            if (probe && probe->status == RingBuffer::ReadStatus::TooLarge) {
                return delivered(Got{Fetched::TooLarge, probe->len});
            }
        }
    }
    return Got{Fetched::LeftLog};
}

std::expected<Subscriber::Got, Error> Subscriber::at_end_of_log() {
    Replay& r = *replay_;
    bool in_ring = cursor_ >= ring_.tail().load(std::memory_order_acquire);  // to come there
    if (!in_ring) {
        const auto probe =
            ring_.try_receive_into_slice(entry_.index(), cursor_, MutByteSpan{}, RingBuffer::ReadMode::Exact);
        in_ring = probe && probe->status != RingBuffer::ReadStatus::Vacant;
    }
    if (!in_ring) {
        // Published, but neither in the ring nor (yet) in the log's files.
        // In the newest segment it may still sit in the write buffer of the
        // log's writer, or be in the middle of its write-out: the flusher
        // writes it out shortly. Wait for it, for a bounded time. Below the
        // newest segment nothing more comes.
        const MonoTime now = MonoClock::now();
        if (!r.give_up_at) r.give_up_at = now + LOG_CATCH_UP;
        const auto newest = r.replayer.newest_segment();
        if (newest && cursor_ >= *newest && now < *r.give_up_at) return Got{Fetched::Waiting};
        skip_vacant_ = true;
    }
    // A record cut short at the end, or a header not written: nothing to
    // say when the ring holds the cursor; else it did not come in time, and
    // the error is reported once.
    auto held = r.replayer.take_held_error();
    // The replay is over: from here on the ring, at our cursor.
    end_replay();
    entry_.store(cursor_);
    if (held && !in_ring) return std::unexpected(Error::wal(std::move(*held)));
    return Got{Fetched::LeftLog};
}

bool Subscriber::publisher_gone() const noexcept {
    pollfd p{socket_.get(), 0, 0};  // hang-up and error are reported unasked
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool Subscriber::look_up_in_log(std::uint64_t cursor) {
    skip_vacant_ = true;  // unless the log has it
    auto reader = WalReader::open(topic_dir_);
    if (!reader) return false;
    const auto oldest = reader->oldest_cursor();
    if (!oldest || cursor < *oldest) return false;
    auto replayer = reader->read_from(cursor);
    if (!replayer) return false;
    // The entry keeps the cursor, so the publisher keeps what follows it.
    replayer->follow();
    replay_.emplace(Replay{std::move(*replayer), std::nullopt, std::nullopt, true});
    skip_vacant_ = false;
    return true;
}

template <class Sink>
std::expected<Subscriber::Got, Error> Subscriber::ring_step(Sink& sink, bool report_errors) {
    // Each pass reads a message, finds none, or moves the cursor over vacant
    // cursors toward the tail (at most `capacity` of them); the log is asked
    // once per run of vacant cursors.
    while (true) {
        auto r = sink.read(ring_, entry_.index(), cursor_, RingBuffer::ReadMode::Follow);
        if (!r) {
            // No consistent copy of a slot below the tail: the write of the
            // next lap over it, in progress or left unfinished by a killed
            // publisher. Only a reader a whole ring behind can meet that; a
            // nearer one just saw the tail move (a message to read next pass).
            const std::uint64_t tail = ring_.tail().load(std::memory_order_acquire);
            const std::uint64_t capacity = ring_.capacity();
            if (cursor_ >= tail || tail - cursor_ < capacity || !publisher_gone()) return Got{Fetched::Nothing};
            const std::uint64_t oldest = tail > capacity ? tail - capacity : 0;
            r = RingBuffer::ReadResult{RingBuffer::ReadStatus::Vacant, cursor_,
                                       std::max(cursor_ + 1, oldest), 0};
        }
        if (r->status != RingBuffer::ReadStatus::Vacant) {
            cursor_ = r->next_cursor;
            skip_vacant_ = false;
            const bool fits = r->status == RingBuffer::ReadStatus::Message;
            return Got{fits ? Fetched::Message : Fetched::TooLarge, r->len};
        }
        cursor_ = r->cursor;
        if (log_fallback_ && !skip_vacant_ && look_up_in_log(cursor_)) {
            auto got = log_step(sink);
            if (!got) {
                if (report_errors) return got;
                continue;
            }
            if (got->what != Fetched::LeftLog) return got;
            continue;
        }
        cursor_ = r->next_cursor;
        entry_.store(cursor_);
    }
}

template <class Sink>
std::expected<Subscriber::Got, Error> Subscriber::fetch(Sink& sink, bool report_errors) {
    if (replay_) {
        auto got = log_step(sink);
        if (!got) {
            if (report_errors) return got;
        } else if (got->what != Fetched::LeftLog) {
            return got;
        }
    }
    return ring_step(sink, report_errors);
}

std::expected<Subscriber::Got, Error> Subscriber::fetch_into(ByteVec& buf, bool report_errors) {
    VecSink sink{buf};
    return fetch(sink, report_errors);
}

std::expected<Subscriber::Got, Error> Subscriber::fetch_into(MutByteSpan out, bool report_errors) {
    SliceSink sink{out};
    return fetch(sink, report_errors);
}

std::expected<std::optional<ByteVec>, Error> Subscriber::next_wal_record() {
    if (!replay_) return std::nullopt;
    ByteVec payload;
    VecSink sink{payload};
    auto got = log_step(sink);
    if (!got) return std::unexpected(std::move(got.error()));
    if (got->what != Fetched::Message) return std::nullopt;
    return std::optional<ByteVec>(std::move(payload));
}

std::expected<void, Error> Subscriber::receive_into(ByteVec& buf) {
    buf.clear();
    while (true) {
        auto got = fetch_into(buf, true);
        if (!got) return std::unexpected(std::move(got.error()));
        if (got->what == Fetched::Message) return {};
        if (got->what == Fetched::Waiting) {
            sleep_for(LOG_CATCH_UP_POLL);
        } else if (auto w = wait_readable(-1); !w) {
            return std::unexpected(std::move(w.error()));
        }
    }
}

std::expected<bool, Error> Subscriber::receive_timeout_into(Duration timeout, ByteVec& buf) {
    buf.clear();
    const auto deadline = deadline_after(MonoClock::now(), timeout);
    while (true) {
        auto got = fetch_into(buf, true);
        if (!got) return std::unexpected(std::move(got.error()));
        if (got->what == Fetched::Message) return true;
        std::int32_t ms = -1;
        if (deadline) {
            const MonoTime now = MonoClock::now();
            if (now >= *deadline) return false;
            ms = millis_until(deadline, now);  // under a millisecond left: a check that does not block
        }
        if (got->what == Fetched::Waiting) {
            sleep_for(deadline ? std::min<std::chrono::nanoseconds>(LOG_CATCH_UP_POLL, *deadline - MonoClock::now())
                               : std::chrono::nanoseconds(LOG_CATCH_UP_POLL));
            continue;
        }
        auto w = wait_readable(ms);
        if (!w) return std::unexpected(std::move(w.error()));
        if (!*w) return false;
    }
}

bool Subscriber::try_receive_into(ByteVec& buf) {
    buf.clear();
    // Replay errors end the replay; the ring is read at once.
    const auto got = fetch_into(buf, false);
    return got && got->what == Fetched::Message;
}

std::optional<Subscriber::SliceRead> Subscriber::try_receive_into(MutByteSpan out) {
    // Replay errors end the replay; the ring is read at once.
    const auto got = fetch_into(out, false);
    if (!got) return std::nullopt;
    if (got->what == Fetched::TooLarge) return SliceRead{got->len, false};
    if (got->what != Fetched::Message) return std::nullopt;
    return SliceRead{got->len, true};
}

std::expected<std::optional<std::uint64_t>, Error> Subscriber::try_receive_one_into_slice(
    MutByteSpan out) {
    const auto got = fetch_into(out, true);
    if (!got) return std::unexpected(std::move(got.error()));
    if (got->what == Fetched::TooLarge) return std::unexpected(Error::MessageTooLarge{got->len, out.size()});
    if (got->what != Fetched::Message) return std::nullopt;
    return got->len;
}

std::expected<std::optional<ByteVec>, Error> Subscriber::poll_recv() {
    if (replay_) {
        auto rec = next_wal_record();
        if (!rec || *rec) return rec;
        // Still replaying: waiting for the log's writer to write out.
        if (replay_) return std::nullopt;
    }
    auto unit = read_wakeup_unit(eventfd_.get());
    if (!unit) return std::unexpected(Error::io(std::move(unit.error())));
    if (!*unit) return std::nullopt;
    const std::uint64_t current = ring_.generation().load(std::memory_order_acquire);
    if (current != generation_) {
        if (log::enabled(log::Level::Warn, log::TARGET_SUBSCRIBER)) {
            log::emit(log::Level::Warn, log::TARGET_SUBSCRIBER,
                      "publisher restarted (generation changed); ending subscription",
                      {log::uint("connected_generation", generation_),
                       log::uint("current_generation", current), log::uint("cursor_idx", entry_.index())});
        }
        return std::unexpected(Error::io(generation_changed()));
    }
    ByteVec v;
    if (try_receive_into(v)) return std::optional<ByteVec>(std::move(v));
    return std::nullopt;
}

bool Subscriber::arm_wakeup() noexcept {
    auto armed = ring_.wakeup_armed(entry_.index());
    armed.store(1, std::memory_order_release);
    // Pairs with the publisher's fence between storing the tail and swapping
    // the flags: either we see its tail, or it sees our flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (cursor_ < ring_.tail().load(std::memory_order_acquire)) {
        armed.store(0, std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool Subscriber::spin_for_data() const noexcept {
    const MonoTime until = MonoClock::now() + SPIN_BEFORE_SLEEP;
    while (true) {
        for (int i = 0; i < 32; ++i) {
            if (cursor_ < ring_.tail().load(std::memory_order_acquire)) return true;
            spin_hint();
        }
        if (MonoClock::now() >= until) return false;
    }
}

std::expected<bool, Error> Subscriber::wait_readable(std::int32_t timeout_ms) {
    if (replay_ && replay_->give_up_at) {
        // The replay waits for the log's writer, which sends no wake-up for
        // its write-outs: look again shortly.
        if (timeout_ms != 0) {
            sleep_for(timeout_ms < 0 ? std::chrono::nanoseconds(LOG_CATCH_UP_POLL)
                                     : std::min<std::chrono::nanoseconds>(
                                           LOG_CATCH_UP_POLL, std::chrono::milliseconds(timeout_ms)));
        }
        return true;
    }
    // A wait of 0 ms is a check; every other wait spins a little first.
    if (timeout_ms != 0 && spin_for_data()) return true;
    if (arm_wakeup()) return true;
    auto armed = ring_.wakeup_armed(entry_.index());
    auto polled = poll_wakeup(eventfd_.get(), socket_.get(), timeout_ms);
    if (!polled) {
        armed.store(0, std::memory_order_relaxed);
        const IoKind k = polled.error().kind();
        if (k == IoKind::WouldBlock || k == IoKind::TimedOut) return false;
        // A publisher that published and then went away: what it published
        // is read first; the wait after that reports its end.
        if (k == IoKind::UnexpectedEof && cursor_ < ring_.tail().load(std::memory_order_acquire)) {
            return true;
        }
        return std::unexpected(Error::io(std::move(polled.error())));
    }
    auto unit = read_wakeup_unit(eventfd_.get());
    armed.store(0, std::memory_order_relaxed);
    if (!unit) {
        if (unit.error().kind() == IoKind::TimedOut) return false;
        return std::unexpected(Error::io(std::move(unit.error())));
    }
    if (!*unit) return false;  // no unit after all
    if (ring_.generation().load(std::memory_order_acquire) != generation_) {
        return std::unexpected(Error::io(generation_changed()));
    }
    return true;
}

std::expected<bool, Error> Subscriber::drain_wakeup() {
    auto unit = read_wakeup_unit(eventfd_.get());
    if (!unit) return std::unexpected(Error::io(std::move(unit.error())));
    return *unit;
}

std::uint64_t Subscriber::lag() const noexcept {
    const std::uint64_t tail = ring_.tail().load(std::memory_order_acquire);
    return tail > cursor_ ? tail - cursor_ : 0;
}

}  // namespace serin
