// CRC-32C (Castagnoli, the iSCSI polynomial 0x82F63B78, initial value and
// final XOR 0xFFFFFFFF), computed with the processor's CRC-32C instruction
// where there is one.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"

namespace serin {

std::uint32_t crc32c(ByteSpan data) noexcept;

// The CRC-32C of the bytes that gave `crc` followed by `more`: a checksum
// computed piece by piece, crc32c_extend(crc32c(a), b) == crc32c(a + b).
std::uint32_t crc32c_extend(std::uint32_t crc, ByteSpan more) noexcept;

}  // namespace serin
