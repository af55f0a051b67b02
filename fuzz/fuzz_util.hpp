// Helpers shared by the fuzz targets: one scratch directory per process, a
// file rewritten with each input, a descriptor-leak check, and an invariant
// check that aborts (so libFuzzer records the input as a crash).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.hpp"

namespace serin::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                   \
    do {                                                                   \
        if (!(cond)) ::serin::fuzz::fail(#cond, __FILE__, __LINE__);       \
    } while (0)

// A directory of this process, on tmpfs when there is one (the repair
// syncs, and a sync on a disk would dominate every run). libFuzzer ends a
// run with _Exit or a signal, so no exit handler would run: a child process
// waits for this one to end (its end of a pipe sees end-of-file then) and
// removes the directory.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                           std::string("/serin-fz-XXXXXX");
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec. An
            // interrupt from the terminal must not end the watcher first.
            for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
            UniqueFd(p[1]).reset();
            char c;
            while (true) {
                const ssize_t n = ::read(p[0], &c, 1);
                if (n == 0 || (n < 0 && errno != EINTR)) break;
            }
            ::execl("/bin/rm", "rm", "-rf", "--", tmpl.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        UniqueFd(p[0]).reset();
        // The write end p[1] stays open for the life of the process.
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// Replaces the content of `path` with `data`.
inline void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        std::perror("open");
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd.get(), data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::vector<std::uint8_t> out;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::perror("open");
        std::abort();
    }
    std::uint8_t buf[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::perror("read");
            std::abort();
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Which of the `width` descriptors from the lowest free one on are open.
// The kernel hands out the lowest free number, so everything an iteration
// opens lands in this window when it is as wide as the number of
// descriptors the iteration opens; a descriptor open after the iteration
// that was not open before it has leaked.
class FdWindow {
public:
    static constexpr int MAX_WIDTH = 64;

    explicit FdWindow(int width) noexcept : width_(width) {
        if (width_ > MAX_WIDTH) std::abort();
        {
            const UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!probe) std::abort();
            base_ = probe.get();
        }
        for (int i = 0; i < width_; ++i) open_[i] = is_open(base_ + i);
    }

    // Aborts when a descriptor of the window was opened and not closed.
    void check_no_leak() const noexcept {
        for (int i = 0; i < width_; ++i) {
            if (!open_[i] && is_open(base_ + i)) {
                std::fprintf(stderr, "descriptor %d leaked\n", base_ + i);
                std::abort();
            }
        }
    }

private:
    static bool is_open(int fd) noexcept { return ::fcntl(fd, F_GETFD) >= 0; }

    int width_;
    int base_ = 0;
    std::array<bool, MAX_WIDTH> open_{};
};

// CRC-32C (Castagnoli, reflected 0x82F63B78), by table: an implementation
// of its own, so the reference parsers below do not lean on the code they
// check.
inline std::uint32_t reference_crc32c(const std::uint8_t* p, std::size_t n) noexcept {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

template <class T>
inline T le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// What reading a segment file must give, worked out from its bytes alone.
struct ExpectedSegment {
    enum class End {
        Clean,          // every record whole, up to the end of the file
        HeaderTruncated,
        BadMagic,
        BadVersion,
        BadLength,
        CrcMismatch,
        ShortRead,
    };
    struct Record {
        std::uint64_t offset;
        std::uint32_t record_len;
        std::uint64_t cursor;
        std::uint64_t timestamp_ns;
        const std::uint8_t* payload;
        std::uint32_t payload_len;
    };
    End end = End::Clean;
    std::vector<Record> records;
    std::uint64_t first_cursor = 0;
    std::uint64_t created_unix_ns = 0;
    // The failing header field or record: its offset and the values that the
    // error must carry.
    std::uint64_t error_offset = 0;
    std::uint64_t value_a = 0;  // got / version / len / record_len / stored / needed
    std::uint64_t value_b = 0;  // computed

    bool header_ok() const noexcept {
        return end != End::HeaderTruncated && end != End::BadMagic && end != End::BadVersion;
    }
};

inline ExpectedSegment expect_segment(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t MAGIC = 0x736572696e57414cULL;
    constexpr std::uint32_t MAX_LEN = 16777216;
    ExpectedSegment e;
    if (size < 32) {
        e.end = ExpectedSegment::End::HeaderTruncated;
        e.value_a = size;
        return e;
    }
    if (le<std::uint64_t>(data) != MAGIC) {
        e.end = ExpectedSegment::End::BadMagic;
        e.value_a = le<std::uint64_t>(data);
        return e;
    }
    if (le<std::uint32_t>(data + 8) != 1) {
        e.end = ExpectedSegment::End::BadVersion;
        e.value_a = le<std::uint32_t>(data + 8);
        return e;
    }
    e.first_cursor = le<std::uint64_t>(data + 16);
    e.created_unix_ns = le<std::uint64_t>(data + 24);
    std::uint64_t off = 32;
    while (off < size) {
        const std::uint64_t rem = size - off;
        e.error_offset = off;
        if (rem <= 3) {
            e.end = ExpectedSegment::End::ShortRead;
            e.value_a = 4 - rem;
            return e;
        }
        const auto len = le<std::uint32_t>(data + off);
        if (len > MAX_LEN || len < 28) {
            e.end = ExpectedSegment::End::BadLength;
            e.value_a = len;
            return e;
        }
        if (rem < len) {
            e.end = ExpectedSegment::End::ShortRead;
            e.value_a = len - rem;
            return e;
        }
        const std::uint8_t* r = data + off;
        const auto stored = le<std::uint32_t>(r + len - 4);
        const auto computed = reference_crc32c(r + 4, len - 8);
        if (stored != computed) {
            e.end = ExpectedSegment::End::CrcMismatch;
            e.value_a = stored;
            e.value_b = computed;
            return e;
        }
        const auto payload_len = le<std::uint32_t>(r + 20);
        if (std::uint64_t{payload_len} + 28 != len) {
            e.end = ExpectedSegment::End::BadLength;
            e.value_a = len;
            return e;
        }
        e.records.push_back({off, len, le<std::uint64_t>(r + 4), le<std::uint64_t>(r + 12), r + 24,
                             payload_len});
        off += len;
    }
    e.end = ExpectedSegment::End::Clean;
    return e;
}

}  // namespace serin::fuzz
