// recv_fd on arbitrary messages over a real socket pair. The input decides
// a few sends: their data bytes and what each carries beside them (nothing,
// descriptors of several kinds, credentials, both, or a control message of
// arbitrary level and type), whether the receiver asks for credentials or
// is non-blocking, and how the sender ends. A descriptor that recv_fd hands
// out must be close-on-exec and be the first one of the first message that
// carried any; every other descriptor must be gone once the sockets are
// closed.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/fd.hpp"
#include "fuzz_util.hpp"
#include "waker.hpp"

using serin::UniqueFd;

namespace {

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

Identity identity(int fd) {
    struct stat st {};
    FUZZ_CHECK(::fstat(fd, &st) == 0);
    return {st.st_dev, st.st_ino};
}

// A descriptor of one of several kinds, to be passed.
UniqueFd make_passable(std::uint8_t kind) {
    switch (kind % 5) {
        case 0:
            return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
        case 1:
        case 2: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return UniqueFd();
            UniqueFd r(p[0]);
            UniqueFd w(p[1]);
            return kind % 5 == 1 ? std::move(r) : std::move(w);
        }
        case 3:
            return UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        default:
            return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
}

struct Sent {
    std::size_t bytes;                   // data bytes that went out
    std::optional<Identity> first_fd;    // first descriptor passed with them
    std::vector<std::uint8_t> data;
};

std::optional<Sent> send_one(int sock, FuzzedDataProvider& in) {
    const auto data_len = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(data_len);
    const auto kind = in.ConsumeIntegralInRange<int>(0, 4);

    alignas(cmsghdr) unsigned char control[256] = {};
    std::size_t control_len = 0;
    std::vector<UniqueFd> passed;
    std::optional<Identity> first_fd;

    const auto add = [&](int level, int type, const void* payload, std::size_t len) {
        if (control_len + CMSG_SPACE(len) > sizeof control) return;
        auto* cm = reinterpret_cast<cmsghdr*>(control + control_len);
        cm->cmsg_level = level;
        cm->cmsg_type = type;
        cm->cmsg_len = CMSG_LEN(len);
        if (len != 0) std::memcpy(CMSG_DATA(cm), payload, len);
        control_len += CMSG_SPACE(len);
    };
    const auto add_rights = [&] {
        const auto n = in.ConsumeIntegralInRange<int>(1, 4);
        std::vector<int> numbers;
        for (int i = 0; i < n; ++i) {
            UniqueFd fd = make_passable(in.ConsumeIntegral<std::uint8_t>());
            if (!fd) continue;
            numbers.push_back(fd.get());
            passed.push_back(std::move(fd));
        }
        if (numbers.empty()) return;
        first_fd = identity(numbers.front());
        add(SOL_SOCKET, SCM_RIGHTS, numbers.data(), numbers.size() * sizeof(int));
    };
    const auto add_credentials = [&] {
        const ucred cred{::getpid(), ::getuid(), ::getgid()};
        add(SOL_SOCKET, SCM_CREDENTIALS, &cred, sizeof cred);
    };

    switch (kind) {
        case 1:
            add_rights();
            break;
        case 2:
            add_credentials();
            break;
        case 3:
            if (in.ConsumeBool()) {
                add_credentials();
                add_rights();
            } else {
                add_rights();
                add_credentials();
            }
            break;
        case 4: {
            // Any level and type, except descriptors given by number, which
            // could name any descriptor of this process.
            int level = in.ConsumeIntegral<int>();
            int type = in.ConsumeIntegral<int>();
            if (in.ConsumeBool()) level = SOL_SOCKET;
            if (level == SOL_SOCKET && type == SCM_RIGHTS) type = 0x5eed;
            const std::vector<std::uint8_t> raw =
                in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 24));
            add(level, type, raw.data(), raw.size());
            break;
        }
        default:
            break;
    }

    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (control_len != 0) {
        msg.msg_control = control;
        msg.msg_controllen = control_len;
    }
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The passed descriptors are closed here; the kernel holds what is in
    // flight.
    if (n <= 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return Sent{static_cast<std::size_t>(n), first_fd, std::move(bytes)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const serin::fuzz::FdWindow fds(32);
    FuzzedDataProvider in(data, size);
    const auto flags = in.ConsumeIntegral<std::uint8_t>();
    const bool pass_credentials = (flags & 1) != 0;
    const bool nonblocking = (flags & 2) != 0;
    const bool close_sender = (flags & 4) != 0;
    // A blocking receiver needs the end of the stream behind the sends.
    const bool keep_open = nonblocking && (flags & 8) != 0;

    {
        int sv[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
        UniqueFd sender(sv[0]);
        UniqueFd receiver(sv[1]);
        if (pass_credentials) {
            const int one = 1;
            FUZZ_CHECK(::setsockopt(receiver.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) == 0);
        }
        if (nonblocking) FUZZ_CHECK(::fcntl(receiver.get(), F_SETFL, O_NONBLOCK) == 0);

        std::vector<Sent> sent;
        const auto sends = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < sends; ++i) {
            if (auto s = send_one(sender.get(), in)) sent.push_back(std::move(*s));
        }
        if (close_sender) {
            sender.reset();
        } else if (!keep_open) {
            FUZZ_CHECK(::shutdown(sender.get(), SHUT_WR) == 0);
        }

        auto got = serin::recv_fd(receiver.get());
        if (got) {
            FUZZ_CHECK(got->fd.valid());
            FUZZ_CHECK((::fcntl(got->fd.get(), F_GETFD) & FD_CLOEXEC) != 0);
            const Sent* first_with_fd = nullptr;
            for (const Sent& s : sent) {
                if (s.first_fd) {
                    first_with_fd = &s;
                    break;
                }
            }
            FUZZ_CHECK(first_with_fd != nullptr);
            FUZZ_CHECK(identity(got->fd.get()) == *first_with_fd->first_fd);
            // The index is the first four data bytes when the first message
            // brought them all along with the descriptor.
            if (&sent.front() == first_with_fd && first_with_fd->bytes >= 4) {
                FUZZ_CHECK(got->index == serin::fuzz::le<std::uint32_t>(first_with_fd->data.data()));
            }
        } else {
            FUZZ_CHECK(!got.error().to_string().empty());
        }
    }
    fds.check_no_leak();
    return 0;
}
