// Segment file names and the record format of the write-ahead log.
//
// A segment is "wal/{first_cursor:020}.seg": a 32-byte header (magic,
// version, reserved, first_cursor, created_unix_ns) and then records back to
// back, each
//
//   u32 record_len (= payload_len + 28)  u64 cursor  u64 timestamp_ns
//   u32 payload_len  payload  u32 crc32c(cursor .. end of payload)
//
// all little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace serin {

inline constexpr std::uint64_t SEGMENT_MAGIC = 0x736572696e57414cULL;
inline constexpr std::uint32_t SEGMENT_VERSION = 1;
inline constexpr std::uint64_t SEGMENT_HEADER_LEN = 32;
inline constexpr std::uint32_t RECORD_OVERHEAD = 28;
inline constexpr std::uint32_t MAX_RECORD_LEN = 16777216;  // 2^24
inline constexpr std::uint32_t MAX_PAYLOAD_LEN = MAX_RECORD_LEN - RECORD_OVERHEAD;

// One decoded record.
struct WalRecord {
    std::uint64_t cursor = 0;
    std::uint64_t timestamp_ns = 0;
    ByteVec payload;
};

// "{:020}.seg"
std::string segment_file_name(std::uint64_t first_cursor);

// The listing rule: the key (first cursor) of a directory entry named
// `name`, or nothing when the entry is not a segment.
std::optional<std::uint64_t> parse_segment_name(std::string_view name) noexcept;

// Appends one encoded record to `out`. The payload is at most
// MAX_PAYLOAD_LEN bytes.
void encode_record_into(ByteVec& out, std::uint64_t cursor, std::uint64_t timestamp_ns,
                        ByteSpan payload);

}  // namespace serin
