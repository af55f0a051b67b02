// Helpers for the log's tests: segment bytes made by hand, file sizes and
// deterministic payloads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "wal/record.hpp"

namespace serin::testing {

using Bytes = std::vector<std::uint8_t>;

template <class T>
inline void put(Bytes& b, T v) {
    const auto at = b.size();
    b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

inline Bytes segment_header(std::uint64_t first_cursor, std::uint64_t magic = SEGMENT_MAGIC,
                            std::uint32_t version = SEGMENT_VERSION) {
    Bytes b;
    put(b, magic);
    put(b, version);
    put(b, std::uint32_t{0});
    put(b, first_cursor);
    put(b, std::uint64_t{1'700'000'000'000'000'000});
    return b;
}

inline Bytes record_bytes(std::uint64_t cursor, std::uint64_t ts, const std::string& payload) {
    ByteVec out;
    encode_record_into(out, cursor, ts,
                       ByteSpan(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    return Bytes(out.begin(), out.end());
}

inline void append_to(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline std::uint64_t size_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(st.st_size);
}

// The payload the tests write at `cursor`: its length and bytes follow from
// the cursor alone, so a reader can check every record it gets back.
inline ByteVec payload_for(std::uint64_t cursor, std::size_t len) {
    ByteVec p(len);
    for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(cursor * 31 + i * 7);
    return p;
}

inline ByteSpan span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string string_of(const ByteVec& v) { return std::string(v.begin(), v.end()); }

}  // namespace serin::testing
