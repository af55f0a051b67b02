// Writes the seed inputs of the fuzz targets into the directory given as
// the only argument (normally fuzz/corpus): segment files made by the
// segment writer (whole, header only, torn, corrupt), ring files made by the
// ring itself, directory-entry name lists, and recv_fd inputs that spell a
// subscriber's message and a few ways it can go wrong.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/topic_files.hpp"
#include "ring.hpp"
#include "wal/record.hpp"
#include "wal/segment_writer.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    std::exit(1);
}

std::vector<char> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void emit(const fs::path& dir, const std::string& name, std::string_view bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + (dir / name).string());
}

void emit(const fs::path& dir, const std::string& name, const std::vector<char>& bytes) {
    emit(dir, name, std::string_view(bytes.data(), bytes.size()));
}

// A segment at `first` holding one record per payload.
std::vector<char> segment(const fs::path& tmp, std::uint64_t first,
                          const std::vector<std::string>& payloads) {
    const fs::path p = tmp / serin::segment_file_name(first);
    fs::remove(p);
    auto w = serin::SegmentWriter::create(p, first);
    if (!w) die("create: " + w.error().to_string());
    std::uint64_t cursor = first;
    std::uint64_t ts = 1'700'000'000'000'000'000ULL;
    for (const std::string& s : payloads) {
        const serin::ByteSpan payload(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        if (auto r = w->append(cursor++, ts, payload); !r) die("append: " + r.error().to_string());
        ts += 1000;
    }
    if (auto r = serin::SegmentWriter::close(std::move(*w)); !r) die("close: " + r.error().to_string());
    return slurp(p);
}

void segment_seeds(const fs::path& tmp, const fs::path& out) {
    const std::vector<std::string> three = {"", "hello", std::string(40, 'x')};
    const auto header_only = segment(tmp, 0, {});
    const auto whole = segment(tmp, 7, three);
    auto torn = whole;
    torn.resize(torn.size() - 10);  // the last record lost its CRC and 6 payload bytes
    auto corrupt = whole;
    corrupt[32 + 28 + 24 + 2] ^= 0x20;  // a payload byte of the second record
    auto trailing = whole;
    trailing.push_back('\0');
    trailing.push_back('\0');
    for (const char* target : {"segment_read", "segment_recover"}) {
        emit(out / target, "header-only.seg", header_only);
        emit(out / target, "three-records.seg", whole);
        emit(out / target, "torn-tail.seg", torn);
        emit(out / target, "corrupt-middle.seg", corrupt);
        emit(out / target, "two-trailing-bytes.seg", trailing);
    }
}

std::vector<char> ring(const fs::path& tmp, std::uint32_t capacity, std::uint32_t slot_size,
                       std::uint32_t max_subscribers, int messages) {
    const fs::path p = serin::topic_files::ring(tmp);
    fs::remove(p);
    {
        auto r = serin::RingBuffer::create_or_reuse(p, capacity, slot_size, max_subscribers);
        if (!r) die("ring: " + r.error().to_string());
        for (int i = 0; i < messages; ++i) {
            const std::string s = "message " + std::to_string(i);
            const auto n = std::min<std::size_t>(s.size(), slot_size);
            r->write_slot(serin::ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), n));
        }
        if (max_subscribers != 0) r->cursor_entry(0).store(1);
    }
    return slurp(p);
}

void ring_seeds(const fs::path& tmp, const fs::path& out) {
    const fs::path dir = out / "ring_open";
    // Wrapped once: the oldest slots hold newer messages.
    emit(dir, "wrapped.ring", ring(tmp, 4, 16, 2, 6));
    emit(dir, "smallest.ring", ring(tmp, 1, 0, 0, 1));
    // The reserved bytes steer the reads: a start cursor of 1, entry 1 and a
    // slice of 4 bytes.
    auto steered = ring(tmp, 3, 24, 3, 2);
    steered[40] = 1;
    steered[48] = 1;
    steered[52] = 4;
    emit(dir, "steered.ring", steered);
}

void name_seeds(const fs::path& out) {
    const fs::path dir = out / "segment_names";
    using namespace std::string_view_literals;
    emit(dir, "keys", "00000000000000000042.seg/7.seg/+7.seg/00000000000000000007.seg"sv);
    emit(dir, "refused", "-7.seg/+.seg/.seg/7.SEG/7.seg.tmp/18446744073709551616.seg/++7.seg"sv);
    // A NUL makes the next name a directory; the type does not matter.
    emit(dir, "mixed",
         "18446744073709551615.seg" "\0" "00000000000000000001.seg/ring.mmap/\xc3\xa9.seg/1\xff.seg"sv);
}

// An input as FuzzedDataProvider takes it apart: integers are taken from
// the end of the data, byte runs from the front.
class ProvidedInput {
public:
    // One byte of ConsumeIntegral<uint8_t>, ConsumeBool or a small
    // ConsumeIntegralInRange (which takes the byte modulo the range's size).
    ProvidedInput& byte(std::uint8_t v) {
        back_.push_back(static_cast<char>(v));
        return *this;
    }
    ProvidedInput& bytes(std::string_view v) {
        front_.append(v);
        return *this;
    }
    std::string str() const { return front_ + std::string(back_.rbegin(), back_.rend()); }

private:
    std::string front_;
    std::string back_;
};

// The recv_fd target's reading of an input: a flags byte (1 credentials
// asked for, 2 non-blocking, 4 the sender closes, 8 it stays open), the
// number of sends, then per send the data length, the data, the kind of
// control message (0 none, 1 descriptors, 2 credentials, 3 both, 4 raw) and
// for descriptors their count (byte + 1) and kinds (0 an eventfd, 1 and 2 a
// pipe's ends, 3 /dev/null, 4 a socket).
void recv_fd_seeds(const fs::path& out) {
    const fs::path dir = out / "recv_fd";
    using namespace std::string_view_literals;
    const auto index3 = "\x03\0\0\0"sv;
    // A subscriber's message: index 3 and its eventfd.
    emit(dir, "subscriber",
         ProvidedInput().byte(0).byte(1).byte(4).bytes(index3).byte(1).byte(0).byte(0).str());
    // Two descriptors in one message.
    emit(dir, "two-descriptors", ProvidedInput()
                                     .byte(0).byte(1)
                                     .byte(4).bytes(index3).byte(1).byte(1).byte(0).byte(1)
                                     .str());
    // The index without a descriptor.
    emit(dir, "no-descriptor", ProvidedInput().byte(0).byte(1).byte(4).bytes(index3).byte(0).str());
    // The peer hangs up without sending.
    emit(dir, "hang-up", ProvidedInput().byte(4).byte(0).str());
    // Credentials asked for and sent ahead of the descriptor.
    emit(dir, "credentials-first", ProvidedInput()
                                       .byte(1).byte(1)
                                       .byte(4).bytes(index3).byte(3).byte(1).byte(0).byte(0)
                                       .str());
    // The index split over two sends, the descriptor with the second half.
    emit(dir, "split-index", ProvidedInput()
                                 .byte(0).byte(2)
                                 .byte(2).bytes("\x03\0"sv).byte(0)
                                 .byte(2).bytes("\0\0"sv).byte(1).byte(0).byte(3)
                                 .str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: serin_fuzz_seeds CORPUS_DIR");
    std::string tmpl = "/tmp/serin-seed-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    const fs::path tmp(tmpl);
    const fs::path out(argv[1]);
    segment_seeds(tmp, out);
    ring_seeds(tmp, out);
    name_seeds(out);
    recv_fd_seeds(out);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
