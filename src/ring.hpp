// The ring file `ring.mmap` of one topic and this process's handle of it.
//
// Layout (all little-endian):
//
//   0   u64  magic RING_MAGIC (low byte = RING_VERSION)
//   8   u32  version
//   12  u32  capacity           number of slots, >= 1
//   16  u32  slot_size          largest payload of a slot
//   20  u32  max_subscribers    entries in each table below
//   24  u64  generation         1 at creation, +1 per reusing publisher
//   32  u64  tail               next cursor to be written
//   40  ..   reserved (zero)
//   64  u64[max_subscribers]    cursor table (CURSOR_FREE marks a free entry)
//   ..  u64[max_subscribers]    wakeup_armed table
//   slots_offset                capacity slots of `stride` bytes:
//        u64 sequence word (cursor; bit 63 while being written), u32 length,
//        payload
//
// The publisher is the only writer of the slots and of `tail`; subscribers
// read slots under the per-slot sequence word (a seqlock) and own their
// cursor entry and armed flag. No process takes a lock on the data path.
//
// Shared words are exposed as std::atomic_ref so that every access spells out
// its memory order at the call site.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "bytes.hpp"
#include "fd.hpp"
#include "os_error.hpp"

namespace serin {

// The processor's spin-wait hint, for loops that watch shared words.
inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

class RingBuffer {
public:
    static constexpr std::uint64_t RING_MAGIC = 0x736572696e000005ULL;
    static constexpr std::uint32_t RING_VERSION = 5;
    static constexpr std::uint64_t HEADER_LEN = 64;
    static constexpr std::uint64_t CURSOR_FREE = ~std::uint64_t{0};
    // Length reported by the slice read for a message that did not fit.
    static constexpr std::uint64_t SKIPPED = ~std::uint64_t{0};
    // Length reported when the read only stepped over cursors that this file
    // never held (see `read`) and found no message.
    static constexpr std::uint64_t NO_MESSAGE = ~std::uint64_t{0} - 1;
    static constexpr std::uint64_t SEQ_BUSY = std::uint64_t{1} << 63;
    static constexpr int READ_ATTEMPTS = 16;

    struct Geometry {
        std::uint64_t slots_offset;
        std::uint64_t stride;
        std::uint64_t file_len;
    };
    // The file geometry of a header, or nothing when the file length would
    // not fit in 64 bits.
    static std::optional<Geometry> geometry(std::uint32_t capacity, std::uint32_t slot_size,
                                            std::uint32_t max_subscribers) noexcept;

    // Reuses the file when its geometry matches (generation + 1, tail 0),
    // otherwise replaces it with a new one.
    static std::expected<RingBuffer, OsError> create_or_reuse(const std::filesystem::path& path,
                                                              std::uint32_t capacity,
                                                              std::uint32_t slot_size,
                                                              std::uint32_t max_subscribers);
    // Maps an existing ring file and checks its header.
    static std::expected<RingBuffer, OsError> open(const std::filesystem::path& path);

    RingBuffer(RingBuffer&&) noexcept = default;
    RingBuffer& operator=(RingBuffer&&) noexcept = default;

    // Writes the next message (payload.size() <= slot_size) and advances
    // the tail. Only the topic's publisher calls it.
    void write_slot(ByteSpan payload) noexcept;

    struct ReadResult {
        std::uint64_t next_cursor;
        // The message's length; SKIPPED: it did not fit the slice and was
        // skipped; NO_MESSAGE: only cursors without a message were passed.
        std::uint64_t len;
        std::uint64_t message_len;  // the message's own length, also when skipped
    };

    // Reads the message at `cursor` into `out` (resized to the payload).
    // On success stores the next cursor into cursor entry `cursor_idx` and
    // returns it; nothing when no message could be read. Throws only
    // std::bad_alloc, when `out` cannot grow.
    std::optional<ReadResult> try_receive(std::size_t cursor_idx, std::uint64_t cursor,
                                          ByteVec& out);
    // As try_receive, into the front of `out`.
    std::optional<ReadResult> try_receive_into_slice(std::size_t cursor_idx, std::uint64_t cursor,
                                                     MutByteSpan out) noexcept;

    std::uint32_t capacity() const noexcept { return capacity_; }
    std::uint32_t slot_size() const noexcept { return slot_size_; }
    std::uint32_t max_subscribers() const noexcept { return max_subscribers_; }
    std::uint64_t slots_offset() const noexcept { return slots_offset_; }
    std::size_t mapped_len() const noexcept { return map_.size(); }
    // The identity of the file this handle maps, taken when it was opened.
    std::uint64_t file_dev() const noexcept { return dev_; }
    std::uint64_t file_ino() const noexcept { return ino_; }

    std::atomic_ref<std::uint64_t> generation() const noexcept { return word(24); }
    std::atomic_ref<std::uint64_t> tail() const noexcept { return word(32); }
    std::atomic_ref<std::uint64_t> cursor_entry(std::size_t i) const noexcept {
        return word(HEADER_LEN + 8 * i);
    }
    std::atomic_ref<std::uint64_t> wakeup_armed(std::size_t i) const noexcept {
        return word(HEADER_LEN + 8 * (std::uint64_t{max_subscribers_} + i));
    }

private:
    RingBuffer(Mapping map, std::uint32_t capacity, std::uint32_t slot_size,
               std::uint32_t max_subscribers, std::uint64_t dev, std::uint64_t ino) noexcept;

    std::atomic_ref<std::uint64_t> word(std::uint64_t offset) const noexcept {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(map_.bytes() + offset));
    }
    std::uint8_t* slot(std::uint64_t cursor) const noexcept {
        return reinterpret_cast<std::uint8_t*>(map_.bytes()) + slots_offset_ +
               (cursor % capacity_) * stride_;
    }

    template <class Sink>
    std::optional<ReadResult> read(std::size_t cursor_idx, std::uint64_t cursor, Sink&& sink) noexcept(
        noexcept(sink.copy(nullptr, 0)));

    Mapping map_;
    std::uint64_t slots_offset_;
    std::uint64_t stride_;
    std::uint32_t capacity_;
    std::uint32_t slot_size_;
    std::uint32_t max_subscribers_;
    std::uint64_t dev_;
    std::uint64_t ino_;
};

}  // namespace serin
