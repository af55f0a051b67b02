#include "subscriber.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <fmt/format.h>

#include "logging.hpp"
#include "waker.hpp"

namespace serin {

namespace {

constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(5);

// A blocking wait first watches the tail this long before it arms its flag
// and sleeps. A publisher that streams then delivers without a system call
// on either side (no unit to write, no poll and read to wake), at the price
// of at most this much processor time per wait.
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(20);

bool expired(const std::optional<MonoTime>& deadline) noexcept {
    return deadline && MonoClock::now() >= *deadline;
}

// One connection attempt to the publisher's socket.
std::expected<UniqueFd, OsError> connect_once(const sockaddr_un& addr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(OsError::last());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(OsError::last());
    }
    return fd;
}

OsError generation_changed() {
    return OsError::with_text(IoKind::UnexpectedEof, "publisher restarted (generation changed)");
}

}  // namespace

Subscriber::Subscriber(RingBuffer ring, std::size_t cursor_idx, std::uint64_t cursor,
                       std::uint64_t generation, UniqueFd socket, UniqueFd eventfd,
                       std::optional<WalReplayer> replay) noexcept
    : wal_replay_(std::move(replay)),
      eventfd_(std::move(eventfd)),
      socket_(std::move(socket)),
      ring_(std::move(ring)),
      cursor_idx_(cursor_idx),
      cursor_(cursor),
      generation_(generation) {}

Subscriber::Subscriber(Subscriber&& other) noexcept
    : wal_replay_(std::move(other.wal_replay_)),
      eventfd_(std::move(other.eventfd_)),
      socket_(std::move(other.socket_)),
      ring_(std::move(other.ring_)),
      cursor_idx_(other.cursor_idx_),
      cursor_(other.cursor_),
      generation_(other.generation_),
      owns_entry_(std::exchange(other.owns_entry_, false)) {
    other.wal_replay_.reset();
}

Subscriber::~Subscriber() {
    // The entry goes first; members then release the mapping, the socket,
    // the wake-up descriptor and the replay, in that order.
    free_entry();
}

void Subscriber::free_entry() noexcept {
    if (owns_entry_) {
        ring_.cursor_entry(cursor_idx_).store(RingBuffer::CURSOR_FREE, std::memory_order_release);
        owns_entry_ = false;
    }
}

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
    const std::filesystem::path dir = config.base_dir / std::filesystem::path(topic);
    const std::filesystem::path ring_path = dir / "ring.mmap";
    const std::filesystem::path socket_path = dir / "signal.sock";
    const auto deadline = deadline_after(MonoClock::now(), timeout);

    const auto address = unix_address(socket_path);
    if (!address) return std::unexpected(Error::io(address.error()));
    const sockaddr_un& addr = *address;

    // Each pass maps the ring file, claims an entry and connects. A pass that
    // finds the file replaced meanwhile (a new publisher of another geometry
    // took over) frees its entry and starts over with the new file.
    while (true) {
        std::optional<RingBuffer> ring;
        while (true) {
            auto opened = RingBuffer::open(ring_path);
            if (opened) {
                ring.emplace(std::move(*opened));
                break;
            }
            if (expired(deadline)) return std::unexpected(Error::ConnectTimeout{std::string(topic)});
            sleep_for(RETRY_INTERVAL);
        }

        const std::uint64_t t1 = ring->tail().load(std::memory_order_acquire);
        std::optional<std::size_t> claimed;
        for (std::size_t i = 0; i < ring->max_subscribers(); ++i) {
            std::uint64_t expected = RingBuffer::CURSOR_FREE;
            if (ring->cursor_entry(i).compare_exchange_strong(expected, t1, std::memory_order_acq_rel,
                                                              std::memory_order_acquire)) {
                claimed = i;
                break;
            }
        }
        if (!claimed) return std::unexpected(Error::TooManySubscribers{ring->max_subscribers()});
        const std::size_t idx = *claimed;

        UniqueFd eventfd;
        UniqueFd socket;
        // Declared last, so on every way out it frees the entry before the
        // socket, the wake-up descriptor and the mapping go.
        struct EntryGuard {
            RingBuffer* ring;
            std::size_t idx;
            void free() noexcept {
                if (ring != nullptr) {
                    ring->cursor_entry(idx).store(RingBuffer::CURSOR_FREE, std::memory_order_release);
                    ring = nullptr;
                }
            }
            ~EntryGuard() { free(); }
        } guard{&*ring, idx};

        ring->wakeup_armed(idx).store(0, std::memory_order_relaxed);

        auto made = make_wakeup_fd();
        if (!made) return std::unexpected(Error::io(std::move(made.error())));
        eventfd = std::move(*made);

        // A publisher creates the ring file before it binds the socket, so
        // a file at the path that is no longer the one we map belongs to a
        // newer publisher: start over with it, before connecting if we can
        // (a connection closed unsent would cost that publisher one publish).
        const auto same_file = [&] {
            struct stat st {};
            return ::stat(ring_path.c_str(), &st) == 0 && st.st_dev == ring->file_dev() &&
                   st.st_ino == ring->file_ino();
        };
        bool replaced = false;
        while (true) {
            if (!same_file()) {
                replaced = true;
                break;
            }
            auto connected = connect_once(addr);
            if (connected) {
                socket = std::move(*connected);
                replaced = !same_file();
                break;
            }
            if (expired(deadline)) return std::unexpected(Error::ConnectTimeout{std::string(topic)});
            sleep_for(RETRY_INTERVAL);
        }
        if (replaced) {
            if (expired(deadline)) return std::unexpected(Error::ConnectTimeout{std::string(topic)});
            continue;
        }

        if (auto sent = send_fd(socket.get(), eventfd.get(), static_cast<std::uint32_t>(idx)); !sent) {
            return std::unexpected(Error::io(std::move(sent.error())));
        }

        const std::uint64_t t2 = ring->tail().load(std::memory_order_acquire);
        std::uint64_t cursor = t2;
        std::optional<WalReplayer> replay;
        if (const auto* h = std::get_if<StartPosition::History>(&start.value)) {
            cursor = h->n > t2 ? 0 : t2 - h->n;
        } else if (const auto* f = std::get_if<StartPosition::FromCursor>(&start.value)) {
            const std::uint64_t capacity = ring->capacity();
            const std::uint64_t oldest = capacity > t2 ? 0 : t2 - capacity;
            cursor = f->cursor;
            if (f->cursor < oldest) {
                // Older than the ring holds: replay from the log, whatever
                // this bus's own log setting says.
                std::optional<Error> failed;
                {
                    auto reader = WalReader::open(dir);
                    if (!reader || !reader->oldest_cursor()) {
                        failed.emplace(Error::CursorTooOld{f->cursor, oldest});
                    } else if (auto replayer = reader->read_from(f->cursor); !replayer) {
                        failed.emplace(Error::wal(std::move(replayer.error())));
                    } else {
                        replay.emplace(std::move(*replayer));
                    }
                }  // the reader's segment list goes here in every case
                if (failed) {
                    guard.free();
                    return std::unexpected(std::move(*failed));
                }
            }
        }

        // While a replay lasts the entry holds T2, so the publisher keeps every
        // message from there on for us.
        ring->cursor_entry(idx).store(replay ? t2 : cursor, std::memory_order_release);
        const std::uint64_t generation = ring->generation().load(std::memory_order_acquire);

        if (log::enabled(log::Level::Info, log::TARGET_SUBSCRIBER)) {
            log::emit(log::Level::Info, log::TARGET_SUBSCRIBER, "subscriber connected",
                      {log::text("topic", topic), log::uint("cursor", cursor),
                       log::uint("cursor_idx", idx), log::uint("generation", generation),
                       log::boolean("replaying_via_wal", replay.has_value())});
        }
        guard.ring = nullptr;
        return Subscriber(std::move(*ring), idx, cursor, generation, std::move(socket),
                          std::move(eventfd), std::move(replay));
    }
}

std::expected<std::optional<WalRecord>, Error> Subscriber::next_wal_record() {
    if (!wal_replay_) return std::nullopt;
    auto item = wal_replay_->next();
    if (!item) {
        // The replay is over: from here on the ring, at our cursor.
        wal_replay_.reset();
        ring_.cursor_entry(cursor_idx_).store(cursor_, std::memory_order_release);
        return std::nullopt;
    }
    if (!*item) {
        // The entry keeps its value from the connect; the next ring read
        // stores the cursor.
        wal_replay_.reset();
        return std::unexpected(Error::wal(std::move(item->error())));
    }
    cursor_ = (*item)->cursor + 1;
    return std::move(**item);
}

std::expected<bool, Error> Subscriber::replay_into(ByteVec& buf) {
    auto rec = next_wal_record();
    if (!rec) return std::unexpected(std::move(rec.error()));
    if (!*rec) return false;
    buf.assign((*rec)->payload.begin(), (*rec)->payload.end());
    return true;
}

bool Subscriber::read_ring(ByteVec& buf) {
    const auto r = ring_.try_receive(cursor_idx_, cursor_, buf);
    if (!r) return false;
    cursor_ = r->next_cursor;
    return r->len != RingBuffer::NO_MESSAGE;
}

std::expected<void, Error> Subscriber::receive_into(ByteVec& buf) {
    buf.clear();
    if (wal_replay_) {
        auto replayed = replay_into(buf);
        if (!replayed) return std::unexpected(std::move(replayed.error()));
        if (*replayed) return {};
    }
    while (!read_ring(buf)) {
        if (auto w = wait_readable(-1); !w) return std::unexpected(std::move(w.error()));
    }
    return {};
}

std::expected<bool, Error> Subscriber::receive_timeout_into(Duration timeout, ByteVec& buf) {
    buf.clear();
    if (wal_replay_) {
        auto replayed = replay_into(buf);
        if (!replayed || *replayed) return replayed;
    }
    const auto deadline = deadline_after(MonoClock::now(), timeout);
    while (!read_ring(buf)) {
        std::int32_t ms = -1;
        if (deadline) {
            const MonoTime now = MonoClock::now();
            if (now >= *deadline) return false;
            ms = millis_until(deadline, now);  // under a millisecond left: a check that does not block
        }
        auto w = wait_readable(ms);
        if (!w) return std::unexpected(std::move(w.error()));
        if (!*w) return false;
    }
    return true;
}

bool Subscriber::try_receive_into(ByteVec& buf) {
    buf.clear();
    // A replay error ends the replay; the ring is read at once.
    if (wal_replay_ && replay_into(buf).value_or(false)) return true;
    return read_ring(buf);
}

std::optional<std::uint64_t> Subscriber::copy_payload(const ByteVec& payload, MutByteSpan out) noexcept {
    if (payload.size() > out.size()) return std::nullopt;
    if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
    return payload.size();
}

std::optional<RingBuffer::ReadResult> Subscriber::read_ring_into(MutByteSpan out) noexcept {
    const auto r = ring_.try_receive_into_slice(cursor_idx_, cursor_, out);
    if (!r) return std::nullopt;
    cursor_ = r->next_cursor;
    if (r->len == RingBuffer::NO_MESSAGE) return std::nullopt;
    return r;
}

std::expected<std::optional<std::uint64_t>, Error> Subscriber::try_receive_one_into_slice(
    MutByteSpan out) {
    if (wal_replay_) {
        auto rec = next_wal_record();
        if (!rec) return std::unexpected(std::move(rec.error()));
        if (*rec) {
            if (auto n = copy_payload((*rec)->payload, out)) return *n;
            return std::unexpected(Error::MessageTooLarge{(*rec)->payload.size(), out.size()});
        }
    }
    const auto r = read_ring_into(out);
    if (!r) return std::nullopt;
    if (r->len == RingBuffer::SKIPPED) {
        return std::unexpected(Error::MessageTooLarge{r->message_len, out.size()});
    }
    return r->len;
}

std::expected<std::optional<ByteVec>, Error> Subscriber::poll_recv() {
    if (wal_replay_) {
        auto rec = next_wal_record();
        if (!rec) return std::unexpected(std::move(rec.error()));
        if (*rec) return std::optional<ByteVec>(std::move((*rec)->payload));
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
                       log::uint("current_generation", current), log::uint("cursor_idx", cursor_idx_)});
        }
        return std::unexpected(Error::io(generation_changed()));
    }
    ByteVec v;
    if (try_receive_into(v)) return std::optional<ByteVec>(std::move(v));
    return std::nullopt;
}

bool Subscriber::arm_wakeup() noexcept {
    auto armed = ring_.wakeup_armed(cursor_idx_);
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
    // A wait of 0 ms is a check; every other wait spins a little first.
    if (timeout_ms != 0 && spin_for_data()) return true;
    if (arm_wakeup()) return true;
    auto armed = ring_.wakeup_armed(cursor_idx_);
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
