// Fixtures shared by the C++ tests: a short temporary directory under /tmp
// (socket paths must stay under 108 bytes) and a forked child process that is
// always reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/fd.hpp"

namespace serin::testing {

// A view of a string that outlives the view (a temporary std::string does
// not outlive the full expression).
inline ByteSpan bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// A view of a string literal, valid for the whole program.
template <std::size_t N>
inline ByteSpan bytes(const char (&literal)[N]) {
    return {reinterpret_cast<const std::uint8_t*>(literal), N - 1};
}

inline std::string str(const ByteVec& v) { return std::string(v.begin(), v.end()); }

class TempDir {
public:
    TempDir() {
        std::string tmpl = "/tmp/serin-t-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Why a forked child failed, for the parent's report: in the child's body,
// `return child_fails(11, "publish: " + err_text(e));` records the text and
// gives the status back. Outside a child the text goes to standard error.
namespace detail {
inline int child_reason_fd = -1;  // the write end of this process's reason pipe, in a child
}  // namespace detail

inline int child_fails(int status, std::string_view why) {
    std::string line(why);
    line += '\n';
    const int fd = detail::child_reason_fd >= 0 ? detail::child_reason_fd : STDERR_FILENO;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return status;
}

// How a child ended: its exit status, 128 + the signal that ended it, or -1
// when it was still running at the limit and had to be killed; and what its
// body said about its failure. It compares equal to a status and prints with
// its reason, so that a failing ASSERT_EQ(child.wait(), 0) says why.
struct ChildExit {
    int status = -1;
    bool signalled = false;
    std::string reason;

    friend bool operator==(const ChildExit& e, int status) { return e.status == status; }
    friend std::ostream& operator<<(std::ostream& os, const ChildExit& e) {
        if (e.status == -1 && !e.signalled) {
            os << "still running at the limit, killed";
        } else if (e.signalled) {
            os << "ended by signal " << e.status - 128 << " (" << ::strsignal(e.status - 128) << ")";
        } else {
            os << "exit status " << e.status;
        }
        std::string_view why = e.reason;
        while (!why.empty() && why.back() == '\n') why.remove_suffix(1);
        if (!why.empty()) os << ": " << why;
        return os;
    }
};

class Signal;

// A forked child running `body`; its return value is the exit status. The
// child never returns into the test framework: an exception that leaves
// `body` ends it with status 98 and its text as the reason. The destructor
// kills and reaps a child that is still running.
class Child {
public:
    explicit Child(const std::function<int()>& body) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            read_end.reset();
            // A parent's reason pipe is not this child's to hold open.
            if (detail::child_reason_fd >= 0) ::close(detail::child_reason_fd);
            // Held until the child's _Exit, which closes it.
            detail::child_reason_fd = write_end.release();
            int rc = 99;
            try {
                rc = body();
            } catch (const std::exception& e) {
                rc = child_fails(98, std::string("uncaught exception: ") + e.what());
            } catch (...) {
                rc = child_fails(98, "uncaught exception");
            }
            std::_Exit(rc);
        }
        reasons_ = std::move(read_end);
        ::fcntl(reasons_.get(), F_SETFL, O_NONBLOCK);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Waits up to `limit` for the child to end and reaps it; a child still
    // running then is killed.
    ChildExit wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                int st = 0;
                ::waitpid(pid_, &st, 0);
                pid_ = -1;
                exit_.emplace();
                take_reasons();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return *exit_;
    }

    // True while the child runs; once it has ended, it is reaped and wait()
    // gives its end at once.
    bool running() {
        if (exit_) return false;
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == 0) return true;
        pid_ = -1;
        ChildExit e;
        if (r == -1) {
            e.reason = "waitpid failed\n";
        } else if (WIFEXITED(st)) {
            e.status = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
            e.status = 128 + WTERMSIG(st);
            e.signalled = true;
        }
        exit_ = std::move(e);
        take_reasons();
        return false;
    }

    void kill(int sig = SIGKILL) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Waits for the child's next notify() on `s`. Fails at once, with how the
    // child ended, when it ends without notifying; and after `limit`.
    ::testing::AssertionResult notified(Signal& s, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void take_reasons() {
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(reasons_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            exit_->reason.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    UniqueFd reasons_;  // read end of the pipe that child_fails writes to
    std::optional<ChildExit> exit_;
};

// A one-way signal between a parent and a forked child: a pipe that carries
// one byte per notify().
class Signal {
public:
    Signal() {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        read_end_.reset(fds[0]);
        write_end_.reset(fds[1]);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    bool notify() {
        const char c = 1;
        return ::write(write_end_.get(), &c, 1) == 1;
    }
    // Blocks until notify() was called once more; false after `limit`
    // without it. Both processes hold both ends, so a peer that died is seen
    // only as the time running out (Child::notified sees a child's end).
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return wait_or_hangup(-1, limit) == 1; }

private:
    friend class Child;

    // 1: notified; 0: the time ran out; -1: `other` hung up first.
    int wait_or_hangup(int other, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd p[2] = {{read_end_.get(), POLLIN, 0}, {other, POLLIN, 0}};
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return 0;
            const int n = ::poll(p, other >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return 0;
            if (n == 0) return 0;
            if (p[0].revents & POLLIN) {
                char c = 0;
                return ::read(read_end_.get(), &c, 1) == 1 ? 1 : 0;
            }
            // The child's reason pipe: readable with a reason, or hung up
            // at its end; a reason alone does not end the wait.
            if (p[1].revents & (POLLHUP | POLLERR)) return -1;
            if (p[1].revents & POLLIN) p[1].events = 0;
        }
    }

    UniqueFd read_end_;
    UniqueFd write_end_;
};

inline ::testing::AssertionResult Child::notified(Signal& s, std::chrono::milliseconds limit) {
    const int r = s.wait_or_hangup(reasons_.get(), limit);
    if (r == 1) return ::testing::AssertionSuccess();
    if (r == 0) return ::testing::AssertionFailure() << "the child did not notify within " << limit.count() << " ms";
    return ::testing::AssertionFailure() << "the child ended without notifying: " << wait();
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The end of a bounded wait, for a loop that waits on something besides
// its own work: `passed()` once `limit` has gone by.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit = std::chrono::seconds(20))
        : at_(std::chrono::steady_clock::now() + limit) {}
    bool passed() const { return std::chrono::steady_clock::now() >= at_; }

private:
    std::chrono::steady_clock::time_point at_;
};

// Polls `cond` every millisecond until it holds or `limit` passes.
template <class Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// As eventually(), without the sleeps, for a loop whose other side moves in
// microseconds (a reader a ring's length behind): spins on `cond` until it
// holds; false once `limit` has passed.
template <class Cond>
bool spin_until(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return true;
}

}  // namespace serin::testing
