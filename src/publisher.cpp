#include "publisher.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/topic_files.hpp"
#include "logging.hpp"
#include "waker.hpp"

namespace serin {

namespace {

// How long an accepted connection may take to deliver its wake-up
// descriptor. A subscriber sends it right after connecting, so a live one
// needs microseconds; a connection that never sends stalls one publish by at
// most this much and is then dropped.
constexpr int DESCRIPTOR_WAIT_MS = 50;

std::expected<void, OsError> set_nonblocking(int fd, bool on) noexcept {
    int value = on ? 1 : 0;
    if (::ioctl(fd, FIONBIO, &value) != 0) return std::unexpected(OsError::last());
    return {};
}

// Waits up to DESCRIPTOR_WAIT_MS for a connection's message (or its end).
std::expected<void, OsError> wait_for_message(int stream) noexcept {
    const MonoTime deadline = MonoClock::now() + std::chrono::milliseconds(DESCRIPTOR_WAIT_MS);
    pollfd p{stream, POLLIN, 0};
    int left = DESCRIPTOR_WAIT_MS;
    while (true) {
        const int n = ::poll(&p, 1, left);
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return std::unexpected(OsError::last());
        const auto rest = deadline - MonoClock::now();
        if (n == 0 || rest.count() <= 0) {
            return std::unexpected(OsError::with_text(
                IoKind::TimedOut,
                fmt::format("subscriber sent no wake-up descriptor within {} ms", DESCRIPTOR_WAIT_MS)));
        }
        left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(rest).count());
    }
}

std::expected<UniqueFd, OsError> listen_at(const std::filesystem::path& path) {
    (void)::unlink(path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(OsError::last());
    const auto addr = unix_address(path);
    if (!addr) return std::unexpected(addr.error());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return std::unexpected(OsError::last());
    }
    // The kernel caps the backlog at the system's largest.
    if (::listen(fd.get(), INT_MAX) != 0) return std::unexpected(OsError::last());
    return fd;
}

}  // namespace

Publisher::Counters::Counters(Counters&& o) noexcept
    : published_total(o.published_total.load(std::memory_order_relaxed)),
      full_rejected_total(o.full_rejected_total.load(std::memory_order_relaxed)),
      subscribers_dropped_total(o.subscribers_dropped_total.load(std::memory_order_relaxed)),
      wakeups_sent_total(o.wakeups_sent_total.load(std::memory_order_relaxed)) {}

Publisher::Publisher(ProducerLock lock, std::optional<Wal> wal, UniqueFd listener, UniqueFd poller,
                     RingBuffer ring, Backpressure backpressure) noexcept
    : lock_(std::move(lock)),
      wal_(std::move(wal)),
      listener_(std::move(listener)),
      poller_(std::move(poller)),
      ring_(std::move(ring)),
      backpressure_(backpressure) {}

Publisher::Publisher(Publisher&&) noexcept = default;
Publisher::~Publisher() = default;

void Publisher::abandon_after_fork() noexcept {
    if (wal_) wal_->abandon_after_fork();
}

std::expected<Publisher, Error> Publisher::create(std::string_view topic, const BusConfig& config) {
    const std::filesystem::path dir = topic_files::dir(config.base_dir, topic);

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io(OsError::from_errno(ec.value())));

    // On a failure below, the locals go in reverse order: the listening
    // socket, the log, the ring mapping, the producer lock.
    auto lock = acquire_producer_lock(topic, dir);
    if (!lock) return std::unexpected(std::move(lock.error()));

    std::uint64_t previous_tail = 0;
    auto ring = RingBuffer::create_or_reuse(topic_files::ring(dir), config.capacity, config.slot_size,
                                            config.max_subscribers, &previous_tail);
    if (!ring) return std::unexpected(Error::io(std::move(ring.error())));

    std::optional<Wal> wal;
    std::uint64_t first_cursor = 0;
    if (config.wal.enabled) {
        // A predecessor that was killed handed out cursors up to the tail it
        // left in the ring file, some of them perhaps only in its log's lost
        // write buffer: the log continues above all of them, so that no
        // cursor a subscriber received names another message now.
        auto opened = Wal::open(dir, config.wal, previous_tail);
        if (!opened) return std::unexpected(Error::wal(std::move(opened.error())));
        wal.emplace(std::move(*opened));
        // From here on the tail and the log's pending cursor move together.
        first_cursor = wal->pending_cursor();
    }
    // No slot below the first cursor that does not hold its message is left
    // to be read as one.
    ring->start_at(first_cursor);

    auto listener = listen_at(topic_files::socket(dir));
    if (!listener) return std::unexpected(Error::io(std::move(listener.error())));
    if (auto nb = set_nonblocking(listener->get(), true); !nb) {
        return std::unexpected(Error::io(std::move(nb.error())));
    }
    // A non-blocking accept that finds nothing costs several times a plain
    // system call (the kernel builds a socket before it looks at the queue);
    // an epoll set over the listener answers "anything pending?" for one.
    UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller) return std::unexpected(Error::io(OsError::last()));
    epoll_event interest{};
    interest.events = EPOLLIN;
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener->get(), &interest) != 0) {
        return std::unexpected(Error::io(OsError::last()));
    }

    if (log::enabled(log::Level::Info, log::TARGET_PUBLISHER)) {
        log::emit(log::Level::Info, log::TARGET_PUBLISHER, "publisher created",
                  {log::text("topic", topic), log::uint("ring_capacity", ring->capacity()),
                   log::uint("slot_size", ring->slot_size()),
                   log::boolean("wal_enabled", wal.has_value()),
                   log::display("backpressure", debug_text(config.backpressure))});
    }
    return Publisher(std::move(*lock), std::move(wal), std::move(*listener), std::move(poller),
                     std::move(*ring), config.backpressure);
}

std::expected<void, Error> Publisher::accept_clients() {
    epoll_event ready{};
    int n = 0;
    while ((n = ::epoll_wait(poller_.get(), &ready, 1, 0)) < 0) {
        if (errno != EINTR) return std::unexpected(Error::io(OsError::last()));
    }
    if (n == 0) return {};  // nothing pending: the common case of every publish
    while (true) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return std::unexpected(Error::io(OsError::last()));
        }
        UniqueFd stream(fd);
        if (auto b = set_nonblocking(stream.get(), false); !b) {
            return std::unexpected(Error::io(std::move(b.error())));
        }
        const timeval limit{0, DESCRIPTOR_WAIT_MS * 1000};
        if (::setsockopt(stream.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            return std::unexpected(Error::io(OsError::last()));
        }
        // The wait for the message keeps its deadline across signals (the
        // receive's own time-out starts again after each one).
        if (auto sent = wait_for_message(stream.get()); !sent) {
            return std::unexpected(Error::io(std::move(sent.error())));
        }
        auto received = recv_fd(stream.get());
        if (!received) {
            OsError err = std::move(received.error());
            if (err.kind() == IoKind::WouldBlock) {
                err = OsError::with_text(
                    IoKind::TimedOut,
                    fmt::format("subscriber sent no wake-up descriptor within {} ms", DESCRIPTOR_WAIT_MS));
            }
            return std::unexpected(Error::io(std::move(err)));
        }
        if (received->index >= ring_.max_subscribers()) {
            return std::unexpected(Error::io(OsError::with_text(
                IoKind::InvalidData,
                fmt::format("subscriber sent cursor entry {}, but the ring has {} entries",
                            received->index, ring_.max_subscribers()))));
        }
        const std::size_t idx = received->index;
        // An entry is claimed by one live subscriber at a time, so an older
        // client of the same entry has released it and must go: left in
        // place it would take the new subscriber's wake-ups.
        bool replaced = false;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            if (clients_[i].cursor_idx == idx) {
                drop_client(i, false);
                replaced = true;
                break;
            }
        }
        clients_.push_back(Client{idx, std::move(received->fd), std::move(stream)});
        // The old client may already have swapped away the new subscriber's
        // armed flag and sent its unit to the old descriptor; one unit makes
        // the new subscriber look again (at worst a spurious round).
        if (replaced) {
            counters_.wakeups_sent_total.fetch_add(1, std::memory_order_relaxed);
            (void)write_wakeup_unit(clients_.back().eventfd.get());
        }
    }
}

bool Publisher::ring_full() const noexcept {
    const std::uint64_t tail = ring_.tail().load(std::memory_order_relaxed);
    const std::uint64_t capacity = ring_.capacity();
    for (std::size_t i = 0; i < ring_.max_subscribers(); ++i) {
        const std::uint64_t c = ring_.cursor_entry(i).load(std::memory_order_acquire);
        if (c == RingBuffer::CURSOR_FREE || c >= tail) continue;
        if (tail - c >= capacity) return true;
    }
    return false;
}

std::uint64_t Publisher::timestamp_ns() const noexcept {
    const MonoTime now = MonoClock::now();
    std::uint64_t elapsed = 0;
    if (now > wal_->opened_at()) {
        elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - wal_->opened_at()).count());
    }
    std::uint64_t ts = 0;
    if (__builtin_add_overflow(wal_->opened_unix_ns(), elapsed, &ts)) return ~std::uint64_t{0};
    return ts;
}

std::expected<void, Error> Publisher::append_to_log(ByteSpan data) {
    const std::uint64_t cursor = ring_.tail().load(std::memory_order_acquire);
    auto r = wal_->append(cursor, timestamp_ns(), data);
    if (r) return {};
    // A failed sync under the every-append mode leaves the record in the log
    // and counted. The message stays out of the ring, but the tail steps over
    // its cursor, leaving the slot vacant (a reader that started at an
    // explicit cursor takes the record from the log; the others step over
    // it): otherwise the next publish would offer that cursor again.
    while (ring_.tail().load(std::memory_order_relaxed) < wal_->pending_cursor()) ring_.skip_slot();
    return std::unexpected(Error::wal(std::move(r.error())));
}

std::expected<void, Error> Publisher::publish(ByteSpan data) {
    if (data.size() > ring_.slot_size()) {
        return std::unexpected(Error::MessageTooLarge{data.size(), ring_.slot_size()});
    }
    if (auto a = accept_clients(); !a) return a;
    if (backpressure_ == Backpressure::Error && ring_full()) {
        counters_.full_rejected_total.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(Error::BusFull{});
    }
    if (wal_) {
        if (auto r = append_to_log(data); !r) return r;
    }
    ring_.write_slot(data);
    counters_.published_total.fetch_add(1, std::memory_order_relaxed);
    broadcast_wakeup();
    return {};
}

std::expected<std::uint64_t, Error> Publisher::publish_many(std::span<const ByteSpan> payloads) {
    if (auto a = accept_clients(); !a) return std::unexpected(std::move(a.error()));
    if (payloads.empty()) return 0;
    std::uint64_t written = 0;
    for (const ByteSpan& p : payloads) {
        if (p.size() > ring_.slot_size()) {
            if (written > 0) broadcast_wakeup();
            return std::unexpected(Error::MessageTooLarge{p.size(), ring_.slot_size()});
        }
        if (backpressure_ == Backpressure::Error && ring_full()) break;
        if (wal_) {
            if (auto r = append_to_log(p); !r) {
                if (written > 0) broadcast_wakeup();
                return std::unexpected(std::move(r.error()));
            }
        }
        ring_.write_slot(p);
        ++written;
    }
    if (written > 0) {
        counters_.published_total.fetch_add(written, std::memory_order_relaxed);
        broadcast_wakeup();
    }
    return written;
}

void Publisher::drop_client(std::size_t i, bool wake_failed) noexcept {
    {
        // Destroying `gone` closes its stream, then its wake-up descriptor.
        Client gone = std::move(clients_[i]);
        if (i + 1 != clients_.size()) clients_[i] = std::move(clients_.back());
        clients_.pop_back();
    }
    counters_.subscribers_dropped_total.fetch_add(1, std::memory_order_relaxed);
    if (log::enabled(log::Level::Info, log::TARGET_PUBLISHER)) {
        log::emit(log::Level::Info, log::TARGET_PUBLISHER,
                  wake_failed ? "subscriber dropped (wake failed; peer closed)"
                              : "subscriber dropped (cursor released; clean disconnect)",
                  {log::uint("remaining_clients", clients_.size())});
    }
}

void Publisher::broadcast_wakeup() noexcept {
    if (clients_.empty()) return;
    // Pairs with the subscriber's fence between arming its flag and loading
    // the tail: either it sees the new tail, or we see its flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::size_t i = 0;
    while (i < clients_.size()) {
        Client& c = clients_[i];
        if (ring_.cursor_entry(c.cursor_idx).load(std::memory_order_acquire) == RingBuffer::CURSOR_FREE) {
            drop_client(i, false);
            continue;
        }
        if (ring_.wakeup_armed(c.cursor_idx).exchange(0, std::memory_order_acq_rel) == 1) {
            counters_.wakeups_sent_total.fetch_add(1, std::memory_order_relaxed);
            if (!write_wakeup_unit(c.eventfd.get())) {
                drop_client(i, true);
                continue;
            }
        }
        ++i;
    }
}

std::expected<void, Error> Publisher::wait_for_subscribers(std::uint64_t n, Duration timeout) {
    const auto deadline = deadline_after(MonoClock::now(), timeout);
    while (true) {
        if (auto a = accept_clients(); !a) return a;
        if (clients_.size() >= n) return {};
        if (deadline && MonoClock::now() >= *deadline) {
            return std::unexpected(Error::ConnectTimeout{"waiting for subscribers"});
        }
        sleep_for(std::chrono::milliseconds(1));
    }
}

template <class F>
void Publisher::for_each_lag(std::uint64_t tail, F&& f) const {
    for (std::size_t i = 0; i < ring_.max_subscribers(); ++i) {
        const std::uint64_t c = ring_.cursor_entry(i).load(std::memory_order_acquire);
        if (c == RingBuffer::CURSOR_FREE) continue;
        f(std::uint64_t{i}, c < tail ? tail - c : 0);
    }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Publisher::slow_subscribers(
    std::uint64_t threshold) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for_each_lag(ring_.tail().load(std::memory_order_acquire), [&](std::uint64_t i, std::uint64_t lag) {
        if (lag >= threshold) out.emplace_back(i, lag);
    });
    return out;
}

TopicStats Publisher::stats() const {
    TopicStats s;
    s.tail = ring_.tail().load(std::memory_order_acquire);
    for_each_lag(s.tail, [&](std::uint64_t, std::uint64_t lag) { s.lags.push_back(lag); });
    s.active_subscribers = s.lags.size();
    s.connected_sockets = clients_.size();
    s.published_total = counters_.published_total.load(std::memory_order_relaxed);
    s.full_rejected_total = counters_.full_rejected_total.load(std::memory_order_relaxed);
    s.subscribers_dropped_total = counters_.subscribers_dropped_total.load(std::memory_order_relaxed);
    s.wakeups_sent_total = counters_.wakeups_sent_total.load(std::memory_order_relaxed);
    if (wal_) s.wal = wal_->stats();
    return s;
}

}  // namespace serin
