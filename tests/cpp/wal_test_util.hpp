// Helpers for the log's tests: segment bytes made by hand, file sizes and
// deterministic payloads.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "wal/record.hpp"
#include "wal/segment_io.hpp"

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


// Limits the size of the files this process writes (RLIMIT_FSIZE, with
// SIGXFSZ ignored), so that a write past `bytes` is cut there and then fails
// with EFBIG. For forked children: the limit stays in the process. lift()
// restores the previous limit.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool ok() const { return set_; }
    void lift() {
        if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
        set_ = false;
    }

private:
    rlimit old_{};
    bool set_ = false;
};

// Makes the segment writer's cut-back (ftruncate) fail with EIO while it
// lives, when `on`.
class FailingCutBack {
public:
    explicit FailingCutBack(bool on = true) {
        if (on) {
            segment_io::hooks.truncate = [](int, std::int64_t) {
                errno = EIO;
                return -1;
            };
        }
    }
    ~FailingCutBack() { segment_io::hooks.truncate = nullptr; }
    FailingCutBack(const FailingCutBack&) = delete;
    FailingCutBack& operator=(const FailingCutBack&) = delete;
};

}  // namespace serin::testing
