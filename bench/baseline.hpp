// The baselines that the transport is measured against, each the least a
// cross-process transport of its kind has to do:
//
// - BareRing: one writer, one reader, a shared file mapping of fixed-size
//   slots. The writer copies a message into the slot at its tail and
//   publishes the tail with a release store; the reader loads the tail with
//   acquire, copies the message out and publishes its head the same way,
//   which is all the flow control the writer gets. Slots sit at the same
//   offsets and with the same stride as in a topic ring of the same geometry,
//   so that a copy costs the same in both.
// - AcceptProbe: the listening Unix socket on which the writer makes one
//   non-blocking accept4 per message, finding nothing pending.
// - EpollProbe: the same socket in an epoll set, on which the writer makes
//   one zero-timeout epoll_wait per message: the readiness check a publisher
//   makes before each message to learn of new subscribers.
// - WakeupChannel: an eventfd that a blocked reader polls and a writer writes
//   1 to, with the reader's armed flag and the writer's timestamp in shared
//   memory.
// - ZmqEndpoint: libzmq PUB/SUB over ipc://, what a user might pick instead
//   of this bus.
// - synced_sequential_write, sequential_read: the file system's own pace for
//   the log's writes and for reading its segments back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "bench_util.hpp"

namespace serin::bench {

class BareRing {
public:
    // Header: geometry in the first line, the tail and the head on lines of
    // their own, slots from SLOTS_OFFSET (a topic ring with 16 subscriber
    // entries starts its slots there too).
    static constexpr std::uint64_t TAIL_OFFSET = 64;
    static constexpr std::uint64_t HEAD_OFFSET = 128;
    static constexpr std::uint64_t SLOTS_OFFSET = 320;
    // Length word and payload where a topic ring's slot has them.
    static constexpr std::uint64_t LEN_OFFSET = 8;
    static constexpr std::uint64_t PAYLOAD_OFFSET = 12;

    static std::uint64_t stride_for(std::uint32_t slot_size) noexcept {
        return (std::uint64_t{slot_size} + 19) & ~std::uint64_t{7};
    }

    static std::expected<BareRing, std::string> create(const std::filesystem::path& path,
                                                       std::uint32_t capacity, std::uint32_t slot_size) {
        const std::uint64_t len = SLOTS_OFFSET + std::uint64_t{capacity} * stride_for(slot_size);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
        if (::ftruncate(fd.get(), static_cast<off_t>(len)) != 0) {
            return std::unexpected(fmt::format("ftruncate {}: {}", path.native(), std::strerror(errno)));
        }
        auto map = map_shared(fd.get(), len);
        if (!map) return std::unexpected(map.error());
        auto* base = reinterpret_cast<std::uint8_t*>(map->bytes());
        std::memcpy(base, &capacity, sizeof capacity);
        std::memcpy(base + 4, &slot_size, sizeof slot_size);
        return BareRing(std::move(*map), capacity, slot_size);
    }

    static std::expected<BareRing, std::string> open(const std::filesystem::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) return std::unexpected(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
        std::uint32_t geometry[2] = {};
        if (::pread(fd.get(), geometry, sizeof geometry, 0) != static_cast<ssize_t>(sizeof geometry)) {
            return std::unexpected(fmt::format("read {}: short header", path.native()));
        }
        const std::uint64_t len = SLOTS_OFFSET + std::uint64_t{geometry[0]} * stride_for(geometry[1]);
        auto map = map_shared(fd.get(), len);
        if (!map) return std::unexpected(map.error());
        return BareRing(std::move(*map), geometry[0], geometry[1]);
    }

    // Writer: false when the reader is a whole ring behind.
    bool try_write(ByteSpan payload) noexcept {
        const std::uint64_t t = next_;
        if (t - cached_other_ >= capacity_) {
            cached_other_ = head().load(std::memory_order_acquire);
            if (t - cached_other_ >= capacity_) return false;
        }
        std::uint8_t* s = slot(t);
        const auto n = static_cast<std::uint32_t>(payload.size());
        std::memcpy(s + LEN_OFFSET, &n, sizeof n);
        std::memcpy(s + PAYLOAD_OFFSET, payload.data(), payload.size());
        tail().store(t + 1, std::memory_order_release);
        next_ = t + 1;
        return true;
    }

    // Reader: false when nothing is waiting.
    bool try_read(ByteVec& out) noexcept {
        const std::uint64_t h = next_;
        if (h >= tail().load(std::memory_order_acquire)) return false;
        const std::uint8_t* s = slot(h);
        std::uint32_t n = 0;
        std::memcpy(&n, s + LEN_OFFSET, sizeof n);
        if (n > slot_size_) return false;
        out.resize(n);
        std::memcpy(out.data(), s + PAYLOAD_OFFSET, n);
        head().store(h + 1, std::memory_order_release);
        next_ = h + 1;
        return true;
    }

private:
    BareRing(Mapping map, std::uint32_t capacity, std::uint32_t slot_size) noexcept
        : map_(std::move(map)), capacity_(capacity), slot_size_(slot_size), stride_(stride_for(slot_size)) {}

    static std::expected<Mapping, std::string> map_shared(int fd, std::uint64_t len) {
        void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return std::unexpected(fmt::format("mmap: {}", std::strerror(errno)));
        return Mapping(p, len);
    }
    std::atomic_ref<std::uint64_t> word(std::uint64_t off) const noexcept {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(map_.bytes() + off));
    }
    std::atomic_ref<std::uint64_t> tail() const noexcept { return word(TAIL_OFFSET); }
    std::atomic_ref<std::uint64_t> head() const noexcept { return word(HEAD_OFFSET); }
    std::uint8_t* slot(std::uint64_t c) const noexcept {
        return reinterpret_cast<std::uint8_t*>(map_.bytes()) + SLOTS_OFFSET + (c % capacity_) * stride_;
    }

    Mapping map_;
    std::uint32_t capacity_;
    std::uint32_t slot_size_;
    std::uint64_t stride_;
    std::uint64_t next_ = 0;          // the writer's tail, or the reader's head
    std::uint64_t cached_other_ = 0;  // the writer's last view of the head
};

// A non-blocking listening Unix socket, as a publisher's signal.sock.
inline std::expected<UniqueFd, std::string> listen_unix(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) {
        return std::unexpected(fmt::format("socket path {} is too long", path.native()));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return std::unexpected(fmt::format("bind/listen {}: {}", path.native(), std::strerror(errno)));
    }
    return fd;
}

class AcceptProbe {
public:
    static std::expected<AcceptProbe, std::string> listen_at(const std::filesystem::path& path) {
        auto fd = listen_unix(path);
        if (!fd) return std::unexpected(fd.error());
        return AcceptProbe(std::move(*fd));
    }

    // One accept4; true when it found nothing pending, as expected.
    bool accept_nothing() noexcept {
        UniqueFd got(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return !got && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    explicit AcceptProbe(UniqueFd fd) noexcept : listener_(std::move(fd)) {}
    UniqueFd listener_;
};

// The readiness check a publisher makes before each message to learn of new
// subscribers: one epoll_wait with a zero timeout on an epoll set that holds
// its listening socket.
class EpollProbe {
public:
    static std::expected<EpollProbe, std::string> listen_at(const std::filesystem::path& path) {
        auto fd = listen_unix(path);
        if (!fd) return std::unexpected(fd.error());
        UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
        if (!ep) return std::unexpected(fmt::format("epoll_create1: {}", std::strerror(errno)));
        epoll_event interest{};
        interest.events = EPOLLIN;
        if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd->get(), &interest) != 0) {
            return std::unexpected(fmt::format("epoll_ctl: {}", std::strerror(errno)));
        }
        return EpollProbe(std::move(*fd), std::move(ep));
    }

    // One zero-timeout epoll_wait; true when nothing is pending, as expected.
    bool ready_nothing() noexcept {
        epoll_event ev{};
        return ::epoll_wait(poller_.get(), &ev, 1, 0) == 0;
    }

private:
    EpollProbe(UniqueFd listener, UniqueFd poller) noexcept
        : listener_(std::move(listener)), poller_(std::move(poller)) {}
    UniqueFd listener_;
    UniqueFd poller_;
};

// ---- the disk --------------------------------------------------------------
//
// The floors of the log: what the file system does for a writer that needs
// its data on stable storage, and for a reader of whole files.

inline constexpr std::size_t DISK_BLOCK = 1 << 20;

// `bytes` written to a new file at `path` in 1 MiB writes, then one
// fdatasync: the synced sequential write bandwidth of that directory.
inline std::expected<void, std::string> synced_sequential_write(const std::filesystem::path& path,
                                                                std::uint64_t bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
    std::vector<std::uint8_t> block(DISK_BLOCK, 0x5a);
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        const ssize_t w = ::write(fd.get(), block.data(), n);
        if (w <= 0) return std::unexpected(fmt::format("write {}: {}", path.native(), std::strerror(errno)));
        done += static_cast<std::uint64_t>(w);
    }
    if (::fdatasync(fd.get()) != 0) return std::unexpected(fmt::format("fdatasync: {}", std::strerror(errno)));
    return {};
}

// Every file read front to back in 1 MiB reads, each announced as read
// sequentially (which doubles the kernel's read-ahead); the bytes read.
inline std::expected<std::uint64_t, std::string> sequential_read(const std::vector<std::filesystem::path>& files) {
    std::vector<std::uint8_t> block(DISK_BLOCK);
    std::uint64_t total = 0;
    for (const auto& path : files) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        while (true) {
            const ssize_t r = ::read(fd.get(), block.data(), block.size());
            if (r < 0) return std::unexpected(fmt::format("read {}: {}", path.native(), std::strerror(errno)));
            if (r == 0) break;
            total += static_cast<std::uint64_t>(r);
        }
    }
    return total;
}

// Puts the files on stable storage and drops their pages from the page
// cache (posix_fadvise DONTNEED), so that the next read comes from the disk.
// Needs no privilege, unlike dropping the whole cache.
inline std::expected<void, std::string> drop_cached(const std::vector<std::filesystem::path>& files) {
    for (const auto& path : files) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
        if (::fdatasync(fd.get()) != 0 || ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
            return std::unexpected(fmt::format("dropping {}: {}", path.native(), std::strerror(errno)));
        }
    }
    return {};
}

// The shared half of a WakeupChannel lives in memory both processes map.
struct WakeupShared {
    SharedWord armed;  // the reader is about to block
    SharedWord stamp;  // the writer's timestamp of the latest wake-up
};

class WakeupChannel {
public:
    // Made before the fork, so that both processes hold the descriptor.
    static std::expected<UniqueFd, std::string> make_eventfd() {
        UniqueFd fd(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
        if (!fd) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
        return fd;
    }

    WakeupChannel(int eventfd, WakeupShared& shared) noexcept : fd_(eventfd), shared_(&shared) {}

    bool reader_armed() const noexcept { return shared_->armed.v.load(std::memory_order_acquire) == 1; }

    // Writer: records the timestamp and writes one unit.
    bool wake(std::uint64_t stamp) noexcept {
        shared_->stamp.v.store(stamp, std::memory_order_release);
        const std::uint64_t unit = 1;
        return ::write(fd_, &unit, sizeof unit) == static_cast<ssize_t>(sizeof unit);
    }

    // Reader: arms, blocks in poll until a unit arrives, takes it; returns
    // the writer's timestamp.
    std::expected<std::uint64_t, std::string> block() noexcept {
        shared_->armed.v.store(1, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
            std::uint64_t unit = 0;
            const ssize_t r = ::read(fd_, &unit, sizeof unit);
            if (r == static_cast<ssize_t>(sizeof unit)) break;
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return std::unexpected(fmt::format("read eventfd: {}", std::strerror(errno)));
        }
        shared_->armed.v.store(0, std::memory_order_relaxed);
        return shared_->stamp.v.load(std::memory_order_acquire);
    }

private:
    int fd_;
    WakeupShared* shared_;
};

}  // namespace serin::bench

// ---- libzmq over ipc:// ----------------------------------------------------

namespace serin::bench {

// A PUB or SUB socket of libzmq with its own context (and so its own I/O
// thread), both closed by the destructor. High-water marks are off so that
// PUB never drops a message (it queues instead), and linger is zero so that
// closing never waits for a reader that has gone.
class ZmqEndpoint {
public:
    // The probe that the writer repeats until the reader has subscribed; the
    // reader skips it. libzmq drops what a PUB socket sends before a
    // subscription has arrived.
    static constexpr std::uint64_t PROBE = ~std::uint64_t{0};

    static std::expected<ZmqEndpoint, std::string> publish_at(const std::filesystem::path& path) {
        auto e = make(ZMQ_PUB);
        if (!e) return e;
        const std::string addr = "ipc://" + path.native();
        if (::zmq_bind(e->sock_, addr.c_str()) != 0) return std::unexpected(error("zmq_bind " + addr));
        return e;
    }

    static std::expected<ZmqEndpoint, std::string> subscribe_to(const std::filesystem::path& path) {
        auto e = make(ZMQ_SUB);
        if (!e) return e;
        if (::zmq_setsockopt(e->sock_, ZMQ_SUBSCRIBE, "", 0) != 0) return std::unexpected(error("ZMQ_SUBSCRIBE"));
        const std::string addr = "ipc://" + path.native();
        if (::zmq_connect(e->sock_, addr.c_str()) != 0) return std::unexpected(error("zmq_connect " + addr));
        return e;
    }

    ZmqEndpoint(ZmqEndpoint&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), sock_(std::exchange(o.sock_, nullptr)) {}
    ZmqEndpoint& operator=(ZmqEndpoint&&) = delete;
    ~ZmqEndpoint() {
        if (sock_ != nullptr) ::zmq_close(sock_);
        if (ctx_ != nullptr) ::zmq_ctx_term(ctx_);
    }

    // 1 sent, 0 would block, -1 failed.
    int send(ByteSpan p) noexcept {
        if (::zmq_send(sock_, p.data(), p.size(), ZMQ_DONTWAIT) >= 0) return 1;
        return errno == EAGAIN ? 0 : -1;
    }

    // A busy reader's receive: false when nothing is waiting. A plain
    // non-blocking receive looks at the socket's command queue (which tells
    // it that its pipe has data again) only about once a millisecond; asking
    // for ZMQ_EVENTS processes those commands at once, so a reader spinning
    // here sees a message as soon as libzmq could deliver it.
    bool try_recv(ByteVec& out, std::size_t max_size) noexcept {
        for (int attempt = 0; attempt < 2; ++attempt) {
            out.resize(max_size);
            const int n = ::zmq_recv(sock_, out.data(), out.size(), ZMQ_DONTWAIT);
            if (n >= 0) {
                out.resize(std::min<std::size_t>(static_cast<std::size_t>(n), max_size));
                return true;
            }
            if (attempt == 0) {
                int events = 0;
                std::size_t len = sizeof events;
                ::zmq_getsockopt(sock_, ZMQ_EVENTS, &events, &len);
                if ((events & ZMQ_POLLIN) == 0) return false;
            }
        }
        return false;
    }

private:
    ZmqEndpoint(void* ctx, void* sock) noexcept : ctx_(ctx), sock_(sock) {}

    static std::string error(const std::string& what) { return fmt::format("{}: {}", what, ::zmq_strerror(errno)); }

    static std::expected<ZmqEndpoint, std::string> make(int type) {
        void* ctx = ::zmq_ctx_new();
        if (ctx == nullptr) return std::unexpected(error("zmq_ctx_new"));
        void* sock = ::zmq_socket(ctx, type);
        if (sock == nullptr) {
            ::zmq_ctx_term(ctx);
            return std::unexpected(error("zmq_socket"));
        }
        ZmqEndpoint e(ctx, sock);
        const int zero = 0;
        for (int opt : {ZMQ_SNDHWM, ZMQ_RCVHWM, ZMQ_LINGER}) {
            if (::zmq_setsockopt(sock, opt, &zero, sizeof zero) != 0) return std::unexpected(error("zmq_setsockopt"));
        }
        return e;
    }

    void* ctx_;
    void* sock_;
};

}  // namespace serin::bench
