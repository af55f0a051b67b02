#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/topic_files.hpp"
#include "producer_lock.hpp"
#include "transport_util.hpp"
#include "waker.hpp"

namespace serin {
namespace {

using testing::Child;
using testing::TempDir;

struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(ProducerLock, SecondAcquisitionInOneProcessFailsWithoutOpeningTheFile) {
    TempDir dir;
    auto first = acquire_producer_lock("orders", dir.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(in_process_lock_held(topic_files::producer_lock(dir.path())));
    // Even with the file gone, the set alone refuses the second one.
    std::filesystem::remove(topic_files::producer_lock(dir.path()));
    auto second = acquire_producer_lock("orders", dir.path());
    ASSERT_FALSE(second.has_value());
    const auto* busy = second.error().get_if<Error::AlreadyPublishing>();
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->topic, "orders");
    EXPECT_FALSE(std::filesystem::exists(topic_files::producer_lock(dir.path())));
    { auto released = std::move(*first); }
    EXPECT_FALSE(in_process_lock_held(topic_files::producer_lock(dir.path())));
    EXPECT_TRUE(acquire_producer_lock("orders", dir.path()).has_value());
}

TEST(ProducerLock, HeldByAnotherProcess) {
    TempDir dir;
    testing::Signal ready;
    Child holder([&] {
        auto lock = acquire_producer_lock("t", dir.path());
        if (!lock) return testing::child_fails(1, "acquire: " + testing::err_text(lock.error()));
        if (!ready.notify()) return testing::child_fails(2, "notify failed");
        ::pause();
        return 0;
    });
    ASSERT_TRUE(holder.notified(ready));
    auto mine = acquire_producer_lock("t", dir.path());
    ASSERT_FALSE(mine.has_value());
    EXPECT_NE(mine.error().get_if<Error::AlreadyPublishing>(), nullptr);
    EXPECT_FALSE(in_process_lock_held(topic_files::producer_lock(dir.path())));
    holder.kill();
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    // The kernel released the dead holder's flock.
    EXPECT_TRUE(acquire_producer_lock("t", dir.path()).has_value());
}

TEST(ProducerLock, MissingDirectoryIsAnIoErrorAndLeavesNoEntry) {
    TempDir dir;
    auto r = acquire_producer_lock("t", dir / "missing");
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), IoKind::NotFound);
    EXPECT_FALSE(in_process_lock_held(topic_files::producer_lock(dir / "missing")));
}

TEST(ProducerLock, FileStaysEmptyAndIsKept) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) {
        auto lock = acquire_producer_lock("t", dir.path());
        ASSERT_TRUE(lock.has_value());
    }
    EXPECT_TRUE(std::filesystem::exists(topic_files::producer_lock(dir.path())));
    EXPECT_EQ(std::filesystem::file_size(topic_files::producer_lock(dir.path())), 0u);
}

TEST(Waker, DescriptorAndIndexCrossTheSocket) {
    SocketPair sp;
    auto efd = make_wakeup_fd();
    ASSERT_TRUE(efd.has_value());
    ASSERT_TRUE(send_fd(sp.a.get(), efd->get(), 7).has_value());
    auto got = recv_fd(sp.b.get());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->index, 7u);
    EXPECT_NE(got->fd.get(), efd->get());
    // The received copy shares the eventfd: a unit written through it is
    // read on the original.
    ASSERT_TRUE(write_wakeup_unit(got->fd.get()));
    EXPECT_EQ(read_wakeup_unit(efd->get()).value(), true);
    EXPECT_EQ(read_wakeup_unit(efd->get()).value(), false);
    // Close-on-exec like everything else we hold.
    EXPECT_NE(::fcntl(got->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Waker, PeerThatClosesWithoutSendingGivesExpectedScmRights) {
    SocketPair sp;
    sp.a.reset();
    auto got = recv_fd(sp.b.get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(got.error().to_string(), "expected SCM_RIGHTS");
}

TEST(Waker, DataWithoutDescriptorGivesExpectedScmRights) {
    SocketPair sp;
    const std::uint32_t idx = 3;
    ASSERT_EQ(::send(sp.a.get(), &idx, 4, 0), 4);
    auto got = recv_fd(sp.b.get());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "expected SCM_RIGHTS");
}

// A peer may attach more descriptors than the one the message carries. The
// receive hands out the first and closes every other one that arrived; a
// second descriptor would otherwise stay open in the publisher for good.
TEST(Waker, ExtraDescriptorsInTheMessageAreClosed) {
    struct Case {
        const char* what;
        int count;  // descriptors in the one control message
    };
    for (const Case c : {Case{"one", 1}, Case{"two", 2}, Case{"four", 4}}) {
        SCOPED_TRACE(c.what);
        SocketPair sp;
        std::vector<UniqueFd> sent;
        for (int i = 0; i < c.count; ++i) sent.push_back(make_wakeup_fd().value());
        // The message: index 5 and the descriptors in one SCM_RIGHTS entry.
        std::uint32_t index = 5;
        iovec iov{&index, sizeof index};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(c.count * sizeof(int));
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(c.count * sizeof(int));
        for (int i = 0; i < c.count; ++i) {
            const int fd = sent[i].get();
            std::memcpy(CMSG_DATA(cm) + i * sizeof(int), &fd, sizeof fd);
        }
        ASSERT_EQ(::sendmsg(sp.a.get(), &msg, MSG_NOSIGNAL), 4);
        sent.clear();

        // Every number above the lowest free one that is open now.
        const auto open_above = [](int from) {
            std::vector<int> open;
            for (int fd = from; fd < from + 64; ++fd) {
                if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
            }
            return open;
        };
        const int lowest = [] {
            UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            return probe.get();
        }();
        const auto before = open_above(lowest);

        auto got = recv_fd(sp.b.get());
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(got->index, 5u);
        auto after = open_above(lowest);
        std::erase(after, got->fd.get());
        EXPECT_EQ(after, before);
        // What is handed out is a working wake-up descriptor.
        EXPECT_TRUE(write_wakeup_unit(got->fd.get()));
    }
}

TEST(Waker, PollWakeup) {
    SocketPair sp;
    auto efd = make_wakeup_fd();
    ASSERT_TRUE(efd.has_value());

    // Nothing pending, zero time-out: at once.
    auto r = poll_wakeup(efd->get(), sp.a.get(), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoKind::WouldBlock);
    EXPECT_EQ(r.error().to_string(), "poll timeout");

    // A pending unit: success, and the unit is still there.
    ASSERT_TRUE(write_wakeup_unit(efd->get()));
    EXPECT_TRUE(poll_wakeup(efd->get(), sp.a.get(), 0).has_value());
    EXPECT_TRUE(poll_wakeup(efd->get(), sp.a.get(), -1).has_value());

    // The peer gone: disconnected, even with the unit pending.
    sp.b.reset();
    r = poll_wakeup(efd->get(), sp.a.get(), -1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoKind::UnexpectedEof);
    EXPECT_EQ(r.error().to_string(), "publisher disconnected");
    EXPECT_EQ(read_wakeup_unit(efd->get()).value(), true);
}

}  // namespace
}  // namespace serin
