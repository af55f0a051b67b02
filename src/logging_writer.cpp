// The writer of diagnostic lines on standard error, which init_logging
// installs: a filter, the line of each event it lets through, and one whole
// write of that line under a process-wide lock.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "logging.hpp"
#include "logging_filter.hpp"
#include "logging_format.hpp"

namespace serin::log {

namespace {

// Set by the first init_logging call of the process, whatever its outcome.
constinit std::atomic<bool> ATTEMPTED{false};

// Held for each whole line written to descriptor 2.
constinit std::mutex stderr_mutex;

// A forked child must not inherit the lock held by a thread that does not
// exist in it; so fork waits for a line in progress, and both sides go on
// with the lock free.
void lock_stderr() noexcept { stderr_mutex.lock(); }
void unlock_stderr() noexcept { stderr_mutex.unlock(); }

// Lines larger than this give their buffer back once written.
constexpr std::size_t KEPT_BUFFER_CAPACITY = 64 * 1024;

std::string& line_buffer() noexcept {
    thread_local std::string buffer;
    return buffer;
}

// Writes all of `data` to descriptor 2, resuming after short writes and
// signals, and waiting when the descriptor is non-blocking and full. Returns
// 0, or the error number of the write that failed; `written` counts the bytes
// that went out.
int write_stderr(std::string_view data, std::size_t& written) noexcept {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(STDERR_FILENO, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return EIO;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            int r = 0;
            do {
                r = ::poll(&p, 1, -1);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return errno;
            if ((p.revents & POLLOUT) == 0) return err;
            continue;
        }
        return err;
    }
    return 0;
}

// The writer's own line about a dropped one; `partial` starts it on a line
// of its own after the part of the dropped line that did go out. Called
// with the lock held; its own failure is not reported.
void report_dropped_line(std::string_view reason, bool partial) noexcept {
    char line[256];
    const auto r = fmt::format_to_n(line, sizeof line - 1, "{}serin: a diagnostic line was dropped: {}\n",
                                    partial ? "\n" : "", reason);
    std::size_t n = r.size;
    if (n > sizeof line - 1) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    std::size_t ignored = 0;
    (void)write_stderr(std::string_view(line, n), ignored);
}

void report_failed_write(int err, bool partial) noexcept {
    char desc_buf[128];
    // GNU strerror_r returns a pointer to the description (maybe not buf).
    const char* desc = strerror_r(err, desc_buf, sizeof desc_buf);
    char reason[192];
    const auto r = fmt::format_to_n(reason, sizeof reason,
                                    "writing to standard error failed: {} (os error {})", desc, err);
    report_dropped_line(std::string_view(reason, std::min(r.size, sizeof reason)), partial);
}

class StderrWriter final : public Sink {
public:
    explicit StderrWriter(Filter filter) noexcept : filter_(std::move(filter)) {}

    bool enabled(Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }

    void write(const Event& event) noexcept override {
        std::string& buffer = line_buffer();
        bool formatted = false;
        try {
            format_line(buffer, wall_clock_now(), event);
            formatted = true;
        } catch (...) {
            // Out of memory: the line cannot be built.
        }
        {
            std::lock_guard lock(stderr_mutex);
            if (!formatted) {
                report_dropped_line("out of memory", false);
            } else {
                std::size_t written = 0;
                if (const int err = write_stderr(buffer, written); err != 0) {
                    report_failed_write(err, written > 0);
                }
            }
        }
        if (buffer.capacity() > KEPT_BUFFER_CAPACITY) std::string().swap(buffer);
    }

private:
    Filter filter_;
};

Filter choose_filter(std::optional<std::string_view> env, std::optional<std::string_view> level) {
    if (env) {
        if (auto f = Filter::parse(*env)) return *std::move(f);
    }
    if (auto f = Filter::parse(level.value_or("info"))) return *std::move(f);
    return *Filter::parse("info");
}

}  // namespace

bool init_logging(std::optional<std::string_view> level) noexcept {
    if (ATTEMPTED.exchange(true, std::memory_order_acq_rel)) return false;
    try {
        const char* env = std::getenv("SERIN_LOG");
        auto writer = std::make_unique<StderrWriter>(
            choose_filter(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt, level));
        if (!install(std::move(writer))) return false;
    } catch (...) {
        return false;  // out of memory
    }
    // Only the installing call gets here, once per process.
    (void)::pthread_atfork(lock_stderr, unlock_stderr, unlock_stderr);
    return true;
}

}  // namespace serin::log
