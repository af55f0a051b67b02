#include "ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace serin {

namespace {

constexpr std::uint64_t MAX_FILE_LEN = (std::uint64_t{1} << 63) - 1;
constexpr std::uint64_t SLOT_HEADER_LEN = 12;  // sequence word + length

inline std::atomic_ref<std::uint64_t> seq_word(std::uint8_t* slot) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(slot));
}

inline std::atomic_ref<std::uint32_t> len_word(std::uint8_t* slot) noexcept {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(slot + 8));
}

std::expected<Mapping, OsError> map_whole(int fd, std::size_t len) {
    void* addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return std::unexpected(OsError::last());
    return Mapping(addr, len);
}

// Allocates every block of the file. A store into a mapped page that the
// file system cannot back ends the process with SIGBUS; allocated up front,
// a file that does not fit fails here with the file system's error instead.
std::expected<void, OsError> allocate_blocks(int fd, std::uint64_t len) noexcept {
    // A file larger than all the free room can never be backed: say so at
    // once, before an allocation that would fill the file system first.
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0 && vfs.f_frsize != 0) {
        const auto room = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;  // root may use the reserve
        if (len / vfs.f_frsize > room) return std::unexpected(OsError::from_errno(ENOSPC));
    }
    int r = 0;
    while ((r = ::posix_fallocate(fd, 0, static_cast<off_t>(len))) == EINTR) {
    }
    if (r != 0) return std::unexpected(OsError::from_errno(r));
    return {};
}

}  // namespace

std::optional<RingBuffer::Geometry> RingBuffer::geometry(std::uint32_t capacity,
                                                         std::uint32_t slot_size,
                                                         std::uint32_t max_subscribers) noexcept {
    // 64 + 16 * max_subscribers and 12 + slot_size cannot overflow 64 bits;
    // capacity * stride and the final sum can.
    const std::uint64_t slots_offset = (16 * std::uint64_t{max_subscribers} + 127) & ~std::uint64_t{63};
    const std::uint64_t stride = (std::uint64_t{slot_size} + 19) & ~std::uint64_t{7};
    std::uint64_t slots_len = 0;
    std::uint64_t file_len = 0;
    if (__builtin_mul_overflow(std::uint64_t{capacity}, stride, &slots_len)) return std::nullopt;
    if (__builtin_add_overflow(slots_offset, slots_len, &file_len)) return std::nullopt;
    return Geometry{slots_offset, stride, file_len};
}

RingBuffer::RingBuffer(Mapping map, std::uint32_t capacity, std::uint32_t slot_size,
                       std::uint32_t max_subscribers, std::uint64_t dev, std::uint64_t ino) noexcept
    : map_(std::move(map)),
      capacity_(capacity),
      slot_size_(slot_size),
      max_subscribers_(max_subscribers),
      dev_(dev),
      ino_(ino) {
    // The caller has checked that the geometry fits.
    const auto g = geometry(capacity, slot_size, max_subscribers);
    slots_offset_ = g->slots_offset;
    stride_ = g->stride;
}

std::expected<RingBuffer, OsError> RingBuffer::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return std::unexpected(OsError::last());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::last());
    const auto file_len = static_cast<std::uint64_t>(st.st_size);
    if (file_len < HEADER_LEN) {
        return std::unexpected(OsError::with_text(
            IoKind::InvalidData,
            fmt::format("serin: ring file is {} bytes, shorter than its {}-byte header", file_len,
                        HEADER_LEN)));
    }
    auto map = map_whole(fd.get(), static_cast<std::size_t>(file_len));
    if (!map) return std::unexpected(std::move(map.error()));
    fd.reset();

    const auto* base = reinterpret_cast<const std::uint8_t*>(map->bytes());
    const std::uint64_t magic =
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(map->bytes()))
            .load(std::memory_order_acquire);
    if (magic != RING_MAGIC) {
        return std::unexpected(OsError::with_text(
            IoKind::InvalidData,
            fmt::format("serin: unrecognised magic {:#018x} (want {:#018x}; is this an older format?)",
                        magic, RING_MAGIC)));
    }
    const auto capacity = load_le<std::uint32_t>(base + 12);
    const auto slot_size = load_le<std::uint32_t>(base + 16);
    const auto max_subscribers = load_le<std::uint32_t>(base + 20);
    if (capacity == 0) {
        return std::unexpected(
            OsError::with_text(IoKind::InvalidData, "serin: ring header has a capacity of 0"));
    }
    const auto g = geometry(capacity, slot_size, max_subscribers);
    if (!g) {
        return std::unexpected(OsError::with_text(
            IoKind::InvalidData,
            fmt::format("serin: ring header geometry (capacity {}, slot_size {}, max_subscribers {}) "
                        "does not fit in a file",
                        capacity, slot_size, max_subscribers)));
    }
    if (file_len < g->file_len) {
        return std::unexpected(OsError::with_text(
            IoKind::InvalidData,
            fmt::format("serin: ring file is {} bytes, its header describes {}", file_len,
                        g->file_len)));
    }
    return RingBuffer(std::move(*map), capacity, slot_size, max_subscribers, st.st_dev, st.st_ino);
}

std::expected<RingBuffer, OsError> RingBuffer::create_or_reuse(const std::filesystem::path& path,
                                                               std::uint32_t capacity,
                                                               std::uint32_t slot_size,
                                                               std::uint32_t max_subscribers,
                                                               std::uint64_t* previous_tail) {
    // The tail the file showed: the record of the cursors handed out. A
    // value no ring can reach (cursors stay below the vacant mark) is a
    // damaged header and is no such record.
    std::uint64_t shown = 0;
    {
        auto existing = open(path);
        if (existing) {
            shown = existing->tail().load(std::memory_order_acquire);
            if (shown >= SEQ_VACANT) shown = 0;
        }
        if (previous_tail != nullptr) *previous_tail = shown;
        if (existing && existing->capacity_ == capacity && existing->slot_size_ == slot_size &&
            existing->max_subscribers_ == max_subscribers) {
            // The tail keeps its value until the new publisher's start_at
            // moves it: until then it is the only record of the cursors a
            // killed predecessor handed out, and a publisher killed while it
            // starts must leave it for the next one.
            existing->generation().fetch_add(1, std::memory_order_acq_rel);
            return existing;
        }
        // Any failure to open, or another geometry: the old mapping goes and
        // a new file takes the name.
    }

    // A new file rather than the old one truncated: a process that still
    // maps the old file keeps a mapping of its full length.
    (void)::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(OsError::last());

    const auto g = geometry(capacity, slot_size, max_subscribers);
    if (!g || g->file_len > MAX_FILE_LEN) {
        return std::unexpected(OsError::with_text(
            IoKind::InvalidInput,
            fmt::format("serin: ring of capacity {}, slot_size {} and max_subscribers {} is too "
                        "large for a file",
                        capacity, slot_size, max_subscribers)));
    }
    while (::ftruncate(fd.get(), static_cast<off_t>(g->file_len)) != 0) {
        if (errno != EINTR) return std::unexpected(OsError::last());
    }
    if (auto allocated = allocate_blocks(fd.get(), g->file_len); !allocated) {
        // What was allocated goes back with the file; no publisher runs on it.
        (void)::unlink(path.c_str());
        return std::unexpected(std::move(allocated.error()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::last());
    auto map = map_whole(fd.get(), static_cast<std::size_t>(g->file_len));
    if (!map) return std::unexpected(std::move(map.error()));
    fd.reset();

    auto* base = reinterpret_cast<std::uint8_t*>(map->bytes());
    RingBuffer ring(std::move(*map), capacity, slot_size, max_subscribers, st.st_dev, st.st_ino);
    store_le<std::uint32_t>(base + 8, RING_VERSION);
    store_le<std::uint32_t>(base + 12, capacity);
    store_le<std::uint32_t>(base + 16, slot_size);
    store_le<std::uint32_t>(base + 20, max_subscribers);
    ring.generation().store(1, std::memory_order_release);
    // The record of the cursors handed out passes to the new file, so that
    // a publisher killed before its start_at leaves it for the next one.
    ring.tail().store(shown, std::memory_order_release);
    for (std::size_t i = 0; i < max_subscribers; ++i) {
        ring.cursor_entry(i).store(CURSOR_FREE, std::memory_order_relaxed);
    }
    // No slot holds a message yet. A zero sequence word would read as a
    // message at cursor 0, should this file ever show a tail above 0 before
    // its slot 0 is written (a publisher that starts above 0, or one killed
    // before it wrote anything and then reused).
    for (std::uint64_t k = 0; k < capacity; ++k) {
        seq_word(ring.slot(k)).store(SEQ_VACANT, std::memory_order_relaxed);
    }
    // The magic goes last: a reader that sees it sees the whole header.
    ring.word(0).store(RING_MAGIC, std::memory_order_release);
    return ring;
}

void RingBuffer::write_slot(ByteSpan payload) noexcept {
    // Only this process writes the tail.
    const std::uint64_t c = tail().load(std::memory_order_relaxed);
    std::uint8_t* s = slot(c);
    auto seq = seq_word(s);
    seq.store(c | SEQ_BUSY, std::memory_order_release);
    // The busy mark is visible before any byte of the slot changes.
    std::atomic_thread_fence(std::memory_order_release);
    len_word(s).store(static_cast<std::uint32_t>(payload.size()), std::memory_order_relaxed);
    if (!payload.empty()) std::memcpy(s + SLOT_HEADER_LEN, payload.data(), payload.size());
    seq.store(c, std::memory_order_release);
    tail().store(c + 1, std::memory_order_release);
}

void RingBuffer::skip_slot() noexcept {
    const std::uint64_t c = tail().load(std::memory_order_relaxed);
    seq_word(slot(c)).store(SEQ_VACANT, std::memory_order_release);
    tail().store(c + 1, std::memory_order_release);
}

void RingBuffer::start_at(std::uint64_t new_tail) noexcept {
    const std::uint64_t capacity = capacity_;
    // The window of cursors below the tail that the ring can hold.
    const std::uint64_t lowest = new_tail > capacity ? new_tail - capacity : 0;
    for (std::uint64_t k = 0; k < capacity; ++k) {
        auto seq = seq_word(slot(k));
        const std::uint64_t s = seq.load(std::memory_order_relaxed);
        // The window's cursor that belongs in slot k, if the window has one.
        const std::uint64_t c = lowest + (k + capacity - lowest % capacity) % capacity;
        const bool keep = c < new_tail ? s == c : (s & SEQ_BUSY) == 0;
        if (!keep && s != SEQ_VACANT) seq.store(SEQ_VACANT, std::memory_order_release);
    }
    tail().store(new_tail, std::memory_order_release);
}

template <class Sink>
std::optional<RingBuffer::ReadResult> RingBuffer::read(std::size_t cursor_idx, std::uint64_t cursor,
                                                       ReadMode mode, Sink&& sink) {
    const std::uint64_t tail_at_start = tail().load(std::memory_order_acquire);
    if (cursor >= tail_at_start) return std::nullopt;
    const std::uint64_t oldest = tail_at_start > capacity_ ? tail_at_start - capacity_ : 0;
    const bool follow = mode == ReadMode::Follow;
    const auto vacant = [&] {
        return ReadResult{ReadStatus::Vacant, cursor, std::max(cursor + 1, oldest), 0};
    };
    for (int attempt = 0; attempt < READ_ATTEMPTS;) {
        std::uint8_t* s = slot(cursor);
        auto seq = seq_word(s);
        const std::uint64_t first = seq.load(std::memory_order_acquire);
        if ((first & SEQ_BUSY) != 0) {
            spin_hint();
            ++attempt;
            continue;
        }
        if (first != cursor) {
            // Every message below the tail has been written, and a slot's
            // sequence word never lags the tail it was written under. So a
            // word below `cursor`, or one above the tail now (the vacant
            // mark among them), means this file never held `cursor`.
            if (first < cursor || first > tail().load(std::memory_order_acquire)) return vacant();
            if (!follow) return vacant();  // lapped: the ring holds it no longer
            // Lapped: the messages from `cursor` to first - 1 are gone.
            cursor = first;
            ++attempt;
            continue;
        }
        const std::uint32_t n = len_word(s).load(std::memory_order_relaxed);
        if (n > slot_size_) {  // torn
            ++attempt;
            continue;
        }
        if (!sink.fits(n)) {
            if (follow) cursor_entry(cursor_idx).store(cursor + 1, std::memory_order_release);
            return ReadResult{ReadStatus::TooLarge, cursor, cursor + 1, n};
        }
        sink.copy(s + SLOT_HEADER_LEN, n);
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t again = seq.load(std::memory_order_relaxed);
        if (again == first) {
            if (follow) cursor_entry(cursor_idx).store(cursor + 1, std::memory_order_release);
            return ReadResult{ReadStatus::Message, cursor, cursor + 1, n};
        }
        // Overwritten during the copy: by a later lap (follow it), or marked
        // vacant by a new publisher (the next attempt sees the mark).
        const std::uint64_t now = again & ~SEQ_BUSY;
        if (follow && now > cursor && now <= tail().load(std::memory_order_acquire)) cursor = now;
        ++attempt;
    }
    return std::nullopt;
}

std::optional<RingBuffer::ReadResult> RingBuffer::try_receive(std::size_t cursor_idx,
                                                              std::uint64_t cursor, ByteVec& out,
                                                              ReadMode mode) {
    struct VecSink {
        ByteVec& out;
        static bool fits(std::uint32_t) noexcept { return true; }
        void copy(const std::uint8_t* src, std::uint32_t n) {
            // ByteVec's allocator leaves new bytes uninitialised; growth is
            // the only allocation a read makes.
            out.resize(n);
            if (n != 0) std::memcpy(out.data(), src, n);
        }
    };
    return read(cursor_idx, cursor, mode, VecSink{out});
}

std::optional<RingBuffer::ReadResult> RingBuffer::try_receive_into_slice(std::size_t cursor_idx,
                                                                         std::uint64_t cursor,
                                                                         MutByteSpan out,
                                                                         ReadMode mode) noexcept {
    struct SliceSink {
        MutByteSpan out;
        bool fits(std::uint32_t n) const noexcept { return n <= out.size(); }
        void copy(const std::uint8_t* src, std::uint32_t n) const noexcept {
            if (n != 0) std::memcpy(out.data(), src, n);
        }
    };
    return read(cursor_idx, cursor, mode, SliceSink{out});
}

std::optional<CursorEntry> CursorEntry::claim(const RingBuffer& ring, std::uint64_t cursor) noexcept {
    for (std::size_t i = 0; i < ring.max_subscribers(); ++i) {
        auto word = ring.cursor_entry(i);
        std::uint64_t expected = RingBuffer::CURSOR_FREE;
        if (word.compare_exchange_strong(expected, cursor, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return CursorEntry(word, i);
        }
    }
    return std::nullopt;
}

}  // namespace serin
