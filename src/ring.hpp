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

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "base/os_error.hpp"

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
    static constexpr std::uint64_t SEQ_BUSY = std::uint64_t{1} << 63;
    // The sequence word of a slot that holds no message: above every cursor
    // a ring can carry (cursors stay below bit 63, the busy mark), so every
    // reader takes it for a cursor this file never held. Every slot of a new
    // file starts with it; a publisher leaves it in the slots below its
    // first tail that do not hold their message, and in a slot whose cursor
    // it steps over.
    static constexpr std::uint64_t SEQ_VACANT = SEQ_BUSY - 1;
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

    // Reuses the file when its geometry matches (generation + 1), otherwise
    // replaces it with a new one (generation 1) whose blocks are allocated,
    // so that a file system without room fails here and not with SIGBUS at
    // the first write. Either way the tail keeps the value the file at
    // `path` showed (0 when none could be opened) until the new publisher's
    // start_at; `previous_tail`, when given, receives that value.
    static std::expected<RingBuffer, OsError> create_or_reuse(const std::filesystem::path& path,
                                                              std::uint32_t capacity,
                                                              std::uint32_t slot_size,
                                                              std::uint32_t max_subscribers,
                                                              std::uint64_t* previous_tail = nullptr);
    // Maps an existing ring file and checks its header.
    static std::expected<RingBuffer, OsError> open(const std::filesystem::path& path);

    RingBuffer(RingBuffer&&) noexcept = default;
    RingBuffer& operator=(RingBuffer&&) noexcept = default;

    // Writes the next message (payload.size() <= slot_size) and advances
    // the tail. Only the topic's publisher calls it.
    void write_slot(ByteSpan payload) noexcept;
    // Advances the tail over its cursor without a message, leaving the slot
    // vacant. Only the topic's publisher calls it.
    void skip_slot() noexcept;
    // Makes `tail` the first cursor of a new publisher, which holds the
    // producer lock, so no other writer is live; it may be below the tail
    // the file showed (a publisher without the log starts at 0). Every slot
    // that does not
    // hold its message among the `capacity` cursors below `tail` is marked
    // vacant: a slot never written, one
    // a killed writer left busy, or one of cursors the new publisher gives
    // out again. Then the tail is stored (release).
    void start_at(std::uint64_t tail) noexcept;

    enum class ReadStatus : std::uint8_t {
        Message,   // the message at `cursor` was copied
        TooLarge,  // slice reads: the message at `cursor` did not fit and was skipped
        Vacant,    // this file does not hold `cursor`; nothing was copied or stored
    };
    enum class ReadMode : std::uint8_t {
        Follow,  // a reader that was lapped jumps ahead; the entry is stored
        Exact,   // only `cursor` itself; a lap reads as Vacant; nothing is stored
    };
    struct ReadResult {
        ReadStatus status;
        std::uint64_t cursor;  // the cursor read: the one asked for, or where a lap led
        // Message, TooLarge: cursor + 1. Vacant: the first cursor the file
        // may hold after it (never below the ring's oldest).
        std::uint64_t next_cursor;
        std::uint64_t len;  // the message's length, also when it did not fit
    };

    // Reads the message at `cursor` into `out` (resized to the payload).
    // Message: in Follow mode the next cursor is stored into cursor entry
    // `cursor_idx`. Nothing when `cursor` is not below the tail or no
    // consistent copy could be made. Throws only std::bad_alloc, when `out`
    // cannot grow (the only allocation a read makes).
    std::optional<ReadResult> try_receive(std::size_t cursor_idx, std::uint64_t cursor, ByteVec& out,
                                          ReadMode mode = ReadMode::Follow);
    // As try_receive, into the front of `out`; a longer message is TooLarge.
    std::optional<ReadResult> try_receive_into_slice(std::size_t cursor_idx, std::uint64_t cursor,
                                                     MutByteSpan out,
                                                     ReadMode mode = ReadMode::Follow) noexcept;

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
    std::optional<ReadResult> read(std::size_t cursor_idx, std::uint64_t cursor, ReadMode mode,
                                   Sink&& sink);

    Mapping map_;
    std::uint64_t slots_offset_;
    std::uint64_t stride_;
    std::uint32_t capacity_;
    std::uint32_t slot_size_;
    std::uint32_t max_subscribers_;
    std::uint64_t dev_;
    std::uint64_t ino_;
};

// One claimed entry of a ring's cursor table, owned as UniqueFd owns a
// descriptor: moved, never copied, and freed (CURSOR_FREE, release) by its
// destructor, after which the publisher no longer keeps messages for it. The
// entry lies in the ring's mapping, so its owner destroys it before the ring.
class CursorEntry {
public:
    // Claims the first free entry of `ring` for a reader at `cursor`
    // (compare-and-exchange from CURSOR_FREE, acquire-release); nothing when
    // every entry is claimed.
    static std::optional<CursorEntry> claim(const RingBuffer& ring, std::uint64_t cursor) noexcept;

    CursorEntry(CursorEntry&& other) noexcept : word_(other.word_), index_(other.index_) {
        other.word_.reset();
    }
    CursorEntry& operator=(CursorEntry&&) = delete;
    CursorEntry(const CursorEntry&) = delete;
    ~CursorEntry() {
        if (word_) word_->store(RingBuffer::CURSOR_FREE, std::memory_order_release);
    }

    std::size_t index() const noexcept { return index_; }
    // Stores the next cursor its reader reads (release).
    void store(std::uint64_t cursor) const noexcept {
        if (word_) word_->store(cursor, std::memory_order_release);
    }
    // Gives the entry up without freeing it, as UniqueFd::release gives up a
    // descriptor: for a copy inherited by a forked child, where the entry
    // stays its parent's.
    void release() noexcept { word_.reset(); }

private:
    CursorEntry(std::atomic_ref<std::uint64_t> word, std::size_t index) noexcept
        : word_(word), index_(index) {}

    std::optional<std::atomic_ref<std::uint64_t>> word_;  // empty once released or moved from
    std::size_t index_;
};

}  // namespace serin
