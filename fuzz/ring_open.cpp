// RingBuffer::open on arbitrary file contents. It must refuse exactly the
// files whose header is short, has another magic, a capacity of 0 or a
// geometry longer than the file, each with an invalid-data error; a file it
// accepts must survive reads at any cursor. The reads take their cursor,
// entry index and slice length from the reserved header bytes 40..63, which
// no reader of the ring looks at.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/topic_files.hpp"
#include "fuzz_util.hpp"
#include "ring.hpp"

using serin::RingBuffer;
using serin::fuzz::le;

namespace {

bool reference_accepts(const std::uint8_t* data, std::size_t size) {
    if (size < 64) return false;
    if (le<std::uint64_t>(data) != RingBuffer::RING_MAGIC) return false;
    const unsigned __int128 capacity = le<std::uint32_t>(data + 12);
    const unsigned __int128 slot_size = le<std::uint32_t>(data + 16);
    const unsigned __int128 max_subscribers = le<std::uint32_t>(data + 20);
    if (capacity == 0) return false;
    // The header and both tables, rounded up to 64; each slot is a sequence
    // word and a length before the payload, rounded up to 8.
    const unsigned __int128 slots_offset = (64 + 16 * max_subscribers + 63) / 64 * 64;
    const unsigned __int128 stride = (12 + slot_size + 7) / 8 * 8;
    return slots_offset + capacity * stride <= size;
}

void check_result(const RingBuffer& ring, std::size_t idx, std::uint64_t cursor,
                  std::uint64_t entry_before, const RingBuffer::ReadResult& r, std::size_t room) {
    if (r.status == RingBuffer::ReadStatus::Vacant) {
        // Nothing is stored, and the reader is sent forward.
        FUZZ_CHECK(ring.cursor_entry(idx).load() == entry_before);
        FUZZ_CHECK(r.next_cursor > r.cursor && r.cursor >= cursor);
        return;
    }
    FUZZ_CHECK(r.cursor >= cursor && r.next_cursor == r.cursor + 1);
    FUZZ_CHECK(ring.cursor_entry(idx).load() == r.next_cursor);
    FUZZ_CHECK(r.len <= ring.slot_size());
    if (r.status == RingBuffer::ReadStatus::TooLarge) {
        FUZZ_CHECK(r.len > room);
    } else {
        FUZZ_CHECK(r.len <= room);
    }
}

void check_read(RingBuffer& ring, std::size_t idx, std::uint64_t cursor, serin::ByteVec& vec,
                std::optional<std::uint64_t>& next) {
    const std::uint64_t entry_before = ring.cursor_entry(idx).load();
    const auto r = ring.try_receive(idx, cursor, vec);
    next.reset();
    if (!r) {
        FUZZ_CHECK(ring.cursor_entry(idx).load() == entry_before);
        return;
    }
    FUZZ_CHECK(r->status != RingBuffer::ReadStatus::TooLarge);
    check_result(ring, idx, cursor, entry_before, *r, ~std::size_t{0});
    if (r->status == RingBuffer::ReadStatus::Message) FUZZ_CHECK(vec.size() == r->len);
    next = r->next_cursor;
}

void check_slice_read(RingBuffer& ring, std::size_t idx, std::uint64_t cursor,
                      serin::MutByteSpan slice) {
    const std::uint64_t entry_before = ring.cursor_entry(idx).load();
    const auto r = ring.try_receive_into_slice(idx, cursor, slice);
    if (!r) {
        FUZZ_CHECK(ring.cursor_entry(idx).load() == entry_before);
        return;
    }
    check_result(ring, idx, cursor, entry_before, *r, slice.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto path = serin::topic_files::ring(serin::fuzz::scratch_dir());
    static serin::ByteVec vec;
    static serin::ByteVec slice_buf(1 << 16);
    const serin::fuzz::FdWindow fds(8);
    serin::fuzz::write_file(path, data, size);

    {
        auto ring = RingBuffer::open(path);
        const bool accept = reference_accepts(data, size);
        FUZZ_CHECK(ring.has_value() == accept);
        if (!ring) {
            FUZZ_CHECK(ring.error().kind() == serin::IoKind::InvalidData);
            FUZZ_CHECK(!ring.error().to_string().empty());
        } else {
            FUZZ_CHECK(ring->capacity() == le<std::uint32_t>(data + 12));
            FUZZ_CHECK(ring->slot_size() == le<std::uint32_t>(data + 16));
            FUZZ_CHECK(ring->max_subscribers() == le<std::uint32_t>(data + 20));
            FUZZ_CHECK(ring->mapped_len() == size);
            // Reads store into the caller's cursor entry, so a ring without
            // entries cannot be read (no subscriber can claim one).
            if (ring->max_subscribers() != 0) {
                const std::uint8_t* p = data + 40;
                const std::size_t idx = le<std::uint32_t>(p + 8) % ring->max_subscribers();
                const std::size_t slice_len = le<std::uint16_t>(p + 12);
                const std::uint64_t tail = ring->tail().load();
                const std::uint64_t starts[] = {le<std::uint64_t>(p), 0, tail - 1,
                                                tail - ring->capacity() - 1, tail};
                for (const std::uint64_t start : starts) {
                    // A subscriber's loop: read on from where the last read ended.
                    std::optional<std::uint64_t> cursor = start;
                    for (int i = 0; i < 4 && cursor; ++i) check_read(*ring, idx, *cursor, vec, cursor);
                    check_slice_read(*ring, idx, start,
                                     serin::MutByteSpan(slice_buf.data(), slice_len));
                }
            }
        }
    }
    fds.check_no_leak();
    return 0;
}
