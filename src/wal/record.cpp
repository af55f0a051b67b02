/*
 * Converts between a segment's first cursor and its file name, and lays one record out as bytes.
 * Parsing accepts more spellings than naming produces, so two different names can give the same
 * key.
 */
#include "wal/record.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/crc32c.hpp"

namespace serin {

std::string segment_file_name(std::uint64_t first_cursor) {
    return fmt::format("{:020}.seg", first_cursor);
}

std::optional<std::uint64_t> parse_segment_name(std::string_view name) noexcept {
    // Everything before the suffix must be ASCII, so a name that is not
    // valid UTF-8 fails the digit check below.
    constexpr std::string_view suffix = ".seg";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    std::string_view digits = name.substr(0, name.size() - suffix.size());
    // One leading plus sign is allowed: "+7.seg" gives 7, while "+.seg" has no digits left and is
    // refused.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // A number above 2^64 - 1 is no segment, rather than wrapping round to a small key.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

void encode_record_into(ByteVec& out, std::uint64_t cursor, std::uint64_t timestamp_ns,
                        ByteSpan payload) {
    const auto payload_len = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t record_len = payload_len + RECORD_OVERHEAD;
    const std::size_t start = out.size();
    out.resize(start + record_len);
    std::uint8_t* p = out.data() + start;
    store_le(p, record_len);
    store_le(p + 4, cursor);
    store_le(p + 12, timestamp_ns);
    store_le(p + 20, payload_len);
    if (payload_len != 0) std::memcpy(p + 24, payload.data(), payload_len);
    // The CRC skips the length and covers 20 bytes of fields plus the payload. A 5-byte payload
    // makes a 33-byte record with its CRC at byte 29.
    store_le(p + 24 + payload_len, crc32c(ByteSpan(p + 4, 20 + std::size_t{payload_len})));
}

}  // namespace serin
