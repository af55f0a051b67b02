// Two processes share one ring file: the parent writes numbered messages, a
// forked child maps the file, claims a cursor entry and prints what it reads
// straight from the mapping.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ring.hpp"

namespace {

constexpr std::uint64_t MESSAGES = 20;

int reader(const std::filesystem::path& path) {
    auto ring = serin::RingBuffer::open(path);
    if (!ring) {
        std::fprintf(stderr, "reader: %s\n", ring.error().to_string().c_str());
        return 1;
    }
    // The exchange succeeds only while entry 0 still holds CURSOR_FREE. Storing 0 both sets the
    // starting cursor and ends the parent's wait; the parent writes nothing before that, so
    // message 0 cannot be missed.
    std::uint64_t free_entry = serin::RingBuffer::CURSOR_FREE;
    if (!ring->cursor_entry(0).compare_exchange_strong(free_entry, 0, std::memory_order_acq_rel)) {
        std::fprintf(stderr, "reader: cursor entry 0 is taken\n");
        return 1;
    }
    std::printf("reader %d: mapped %s (capacity %u, slot_size %u)\n", ::getpid(), path.c_str(),
                ring->capacity(), ring->slot_size());
    serin::ByteVec buf;
    std::uint64_t cursor = 0;
    while (cursor < MESSAGES) {
        // The reader does not store to entry 0 after its claim, so the writer's pacing depends on
        // this call moving the entry on. After a failed try `cursor` is unchanged and the same
        // message is tried again.
        auto next = ring->try_receive(0, cursor, buf);
        if (!next) {
            ::usleep(100);
            continue;
        }
        // The payload carries no terminating NUL, so the precision bounds the print.
        std::printf("reader %d: cursor %llu: %.*s\n", ::getpid(), static_cast<unsigned long long>(cursor),
                    static_cast<int>(buf.size()), reinterpret_cast<const char*>(buf.data()));
        cursor = *next;
    }
    // The child ends through _Exit, which does not flush stdio.
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    std::string tmpl = "/tmp/serin-demo-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::filesystem::path dir = tmpl;
    const auto path = dir / "ring.mmap";

    auto ring = serin::RingBuffer::create_or_reuse(path, 8, 256, 1);
    if (!ring) {
        std::fprintf(stderr, "writer: %s\n", ring.error().to_string().c_str());
        return 1;
    }
    std::printf("writer %d: created %s (generation %llu)\n", ::getpid(), path.c_str(),
                static_cast<unsigned long long>(ring->generation().load()));
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(stdout);

    const pid_t child = ::fork();
    if (child == 0) std::_Exit(reader(path));

    // Wait for the reader's claim, then stay within one ring of its cursor.
    while (ring->cursor_entry(0).load(std::memory_order_acquire) == serin::RingBuffer::CURSOR_FREE) {
        ::usleep(100);
    }
    for (std::uint64_t c = 0; c < MESSAGES; ++c) {
        // The reader cannot be past c, the number of messages written so far, so the unsigned
        // difference does not wrap. With a capacity of 8 and the entry at 0, messages 0 to 7 go
        // out and message 8 waits until the entry reaches 1.
        while (c - ring->cursor_entry(0).load(std::memory_order_acquire) >= ring->capacity()) {
            ::usleep(100);
        }
        const std::string msg = "hello #" + std::to_string(c) + " from " + std::to_string(::getpid());
        ring->write_slot({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::printf("writer %d: wrote %llu messages, tail is %llu\n", ::getpid(),
                static_cast<unsigned long long>(MESSAGES),
                static_cast<unsigned long long>(ring->tail().load()));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
