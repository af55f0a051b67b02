// A publisher process and two subscriber processes on one topic, through the
// C++ core: the first subscriber follows live messages, the second starts at
// cursor 0 and replays the history that the ring no longer holds from the
// write-ahead log, then continues live. The publisher prints its statistics.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bus.hpp"

namespace {

using namespace serin;

constexpr std::uint64_t HISTORY = 20;  // published before anyone subscribes
constexpr std::uint64_t LIVE = 10;     // published once both are connected
// Bounds each subscribe call and the publisher's wait for both subscribers, but not the receives.
constexpr Duration TIMEOUT{10, 0};

// The publisher and both subscribers build their bus from this one function, so all three
// processes agree on the directory and the ring's dimensions.
BusConfig config(const std::filesystem::path& base) {
    BusConfig c;
    c.base_dir = base;
    c.capacity = 8;  // smaller than the history: the replay comes from the log
    c.slot_size = 128;
    c.max_subscribers = 4;
    c.wal.enabled = true;
    return c;
}

std::string text_of(const ByteVec& v) { return std::string(v.begin(), v.end()); }

std::string describe(const Error& e) {
    if (const auto* io = e.get_if<Error::Io>()) return io->error.to_string();
    if (const auto* w = e.get_if<Error::Wal>()) return w->error.to_string();
    if (e.get_if<Error::ConnectTimeout>()) return "timed out";
    return "error";
}

// Runs in a forked child and returns its exit status: 0 only if subscribing, all `expect` receives
// and the final report succeed.
int subscriber(const char* who, const std::filesystem::path& base, StartPosition start,
               std::uint64_t expect, int go_fd) {
    char c = 0;
    // Blocks until the publisher sends its go byte, so the bus is not even opened before the
    // history is published and durable. The byte's value is not looked at.
    if (::read(go_fd, &c, 1) != 1) return 1;
    auto bus = Bus::with_config("demo", config(base));
    auto sub = std::holds_alternative<StartPosition::FromCursor>(start.value)
                   ? bus.subscribe_from_timeout("prices", std::get<StartPosition::FromCursor>(start.value).cursor, TIMEOUT)
                   : bus.subscribe_timeout("prices", TIMEOUT);
    if (!sub) {
        std::fprintf(stderr, "%s: subscribe failed: %s\n", who, describe(sub.error()).c_str());
        return 1;
    }
    std::string lines;
    ByteVec buf;
    for (std::uint64_t i = 0; i < expect; ++i) {
        // Taken before the receive, so that the line is labelled with the position the message was
        // read from and not the one after it.
        const std::uint64_t cursor = sub->cursor();
        if (auto r = sub->receive_into(buf); !r) {
            std::fprintf(stderr, "%s: receive failed: %s\n", who, describe(r.error()).c_str());
            return 1;
        }
        lines += "  " + std::string(who) + " cursor " + std::to_string(cursor) + ": " + text_of(buf) + "\n";
    }
    // One write, so the two subscribers' reports do not interleave.
    const std::string report = std::string(who) + " subscriber (pid " + std::to_string(::getpid()) +
                               ") received " + std::to_string(expect) + " messages:\n" + lines;
    // Writing to the descriptor directly leaves nothing in a stdio buffer for _Exit to drop. A
    // short write counts as failure.
    return ::write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
}

// WEXITSTATUS is meaningful only after a normal exit, so a child ended by a signal is reported as
// 1.
int wait_child(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

}  // namespace

int main() {
    std::string tmpl = "/tmp/serin-demo-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::filesystem::path base = tmpl;
    // Line buffering sends each line out at its newline even when stdout is a file or pipe, which
    // keeps the publisher's lines in order with the reports that the children write straight to
    // descriptor 1.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // One pipe per subscriber: on a shared pipe, one child could consume the byte meant for the
    // other.
    int go_live[2], go_replay[2];
    if (::pipe(go_live) != 0 || ::pipe(go_replay) != 0) return 1;
    // Both forks come before the publisher's Bus exists, so neither child inherits a copy of its
    // state. Fork carries over only the calling thread, so any background thread of the bus would
    // be missing there.
    const pid_t live = ::fork();
    if (live == 0) std::_Exit(subscriber("live", base, StartPosition::Latest{}, LIVE, go_live[0]));
    const pid_t replay = ::fork();
    if (replay == 0) {
        // Expects 20 + 10 = 30 messages, cursors 0 to 29; the live subscriber expects only the
        // last 10.
        std::_Exit(subscriber("replay", base, StartPosition::FromCursor{0}, HISTORY + LIVE, go_replay[0]));
    }

    int rc = 0;
    {
        // The enclosing block destroys this bus before the directory under it is removed.
        auto bus = Bus::with_config("demo", config(base));
        // Returns true once the message is accepted. A full bus is retried every millisecond for
        // as long as it lasts; another error is printed and ends the demo.
        auto publish = [&](std::uint64_t n) {
            const std::string msg = "price update #" + std::to_string(n);
            const ByteSpan data{reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()};
            while (true) {
                auto r = bus.publish("prices", data);
                if (r) return true;
                if (!r.error().get_if<Error::BusFull>()) {
                    std::fprintf(stderr, "publisher: %s\n", describe(r.error()).c_str());
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a subscriber is a ring behind
            }
        };
        std::printf("publisher (pid %d): topic directory %s\n", ::getpid(), (base / "demo" / "prices").c_str());
        for (std::uint64_t n = 0; n < HISTORY; ++n) {
            if (!publish(n)) return 1;
        }
        // Let the flusher put the history on disk before the replay reads it.
        while (true) {
            // No one else publishes, so pending_cursor stands still during this loop and
            // durable_cursor can catch up with it.
            const auto s = bus.stats("prices");
            if (s->wal->durable_cursor == s->wal->pending_cursor) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("publisher: %llu messages published before anyone subscribed; the ring holds the "
                    "last 8, the log all of them\n",
                    static_cast<unsigned long long>(HISTORY));
        std::printf("publisher: the live subscriber starts at the tail, the replay subscriber at cursor 0\n");
        const char c = 1;
        if (::write(go_live[1], &c, 1) != 1 || ::write(go_replay[1], &c, 1) != 1) return 1;
        // The live subscriber starts at the tail, so a message published before it has connected
        // would be skipped and its count of 10 would not be reached.
        if (auto w = bus.wait_for_subscribers("prices", 2, TIMEOUT); !w) {
            std::fprintf(stderr, "publisher: %s\n", describe(w.error()).c_str());
            return 1;
        }
        // Numbering goes on from the history, so the text matches the cursor: "price update #20"
        // is the first live message.
        for (std::uint64_t n = HISTORY; n < HISTORY + LIVE; ++n) {
            if (!publish(n)) return 1;
        }
        // The children may still be reading after the last publish, so they are waited for while
        // the bus is alive. The statistics below are therefore taken after both have exited.
        rc |= wait_child(live);
        rc |= wait_child(replay);
        const auto s = bus.stats("prices");
        std::printf("publisher stats: tail=%llu active_subscribers=%llu connected_sockets=%llu "
                    "published_total=%llu full_rejected_total=%llu wakeups_sent_total=%llu\n",
                    static_cast<unsigned long long>(s->tail), static_cast<unsigned long long>(s->active_subscribers),
                    static_cast<unsigned long long>(s->connected_sockets),
                    static_cast<unsigned long long>(s->published_total),
                    static_cast<unsigned long long>(s->full_rejected_total),
                    static_cast<unsigned long long>(s->wakeups_sent_total));
        // Nothing waits for the flusher after the live messages, so durable_cursor may still trail
        // pending_cursor here.
        std::printf("write-ahead log: pending_cursor=%llu durable_cursor=%llu segments=%llu total_wal_bytes=%llu\n",
                    static_cast<unsigned long long>(s->wal->pending_cursor),
                    static_cast<unsigned long long>(s->wal->durable_cursor),
                    static_cast<unsigned long long>(s->wal->segments),
                    static_cast<unsigned long long>(s->wal->total_wal_bytes));
    }
    // With an error_code the removal does not throw, and a failed cleanup leaves the demo's result
    // unchanged.
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    std::printf(rc == 0 ? "demo finished\n" : "demo failed\n");
    return rc;
}
