#include "base/crc32c.hpp"

#include <climits>
#include <cstddef>

#include <isa-l/crc.h>

namespace serin {

std::uint32_t crc32c(ByteSpan data) noexcept { return crc32c_extend(0, data); }

std::uint32_t crc32c_extend(std::uint32_t crc, ByteSpan data) noexcept {
    // crc32_iscsi takes the running register and returns it without the
    // final inversion, so it chains: seed with the inverted CRC so far (all
    // ones for nothing so far), feed pieces of at most INT_MAX bytes, invert
    // at the end. It never writes through the (non-const) pointer.
    unsigned int reg = ~crc;
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const std::size_t n = left > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : left;
        reg = crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(n), reg);
        p += n;
        left -= n;
    }
    return ~reg;
}

}  // namespace serin
