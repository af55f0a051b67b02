#include "producer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <mutex>
#include <set>
#include <string>

#include "base/topic_files.hpp"

namespace serin {

namespace {

// IN_PROCESS_LOCKS: the paths of every producer lock this process holds or
// is acquiring. Made on first use and never destroyed.
struct InProcessLocks {
    std::mutex mutex;
    std::set<std::string> paths;
};

InProcessLocks& in_process_locks() {
    static InProcessLocks* const IN_PROCESS_LOCKS = new InProcessLocks;
    return *IN_PROCESS_LOCKS;
}

bool reserve(const std::string& path) {
    auto& locks = in_process_locks();
    std::lock_guard guard(locks.mutex);
    return locks.paths.insert(path).second;
}

void unreserve(const std::string& path) {
    auto& locks = in_process_locks();
    std::lock_guard guard(locks.mutex);
    locks.paths.erase(path);
}

}  // namespace

ProducerLock::ProducerLock(std::filesystem::path path, UniqueFd fd) noexcept
    : path_(std::move(path)), fd_(std::move(fd)) {}

ProducerLock::ProducerLock(ProducerLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
}

ProducerLock::~ProducerLock() {
    if (!path_.empty()) unreserve(path_.native());
    // fd_ closes after this body, which releases the flock.
}

std::expected<ProducerLock, Error> acquire_producer_lock(std::string_view topic,
                                                         const std::filesystem::path& dir) {
    std::filesystem::path path = topic_files::producer_lock(dir);
    if (!reserve(path.native())) return std::unexpected(Error::AlreadyPublishing{std::string(topic)});

    // The open and the flock run without the mutex; the set entry reserves
    // the path meanwhile.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        OsError err = OsError::last();
        unreserve(path.native());
        return std::unexpected(Error::io(std::move(err)));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        unreserve(path.native());
        return std::unexpected(Error::AlreadyPublishing{std::string(topic)});
    }
    return ProducerLock(std::move(path), std::move(fd));
}

bool in_process_lock_held(const std::filesystem::path& path) {
    auto& locks = in_process_locks();
    std::lock_guard guard(locks.mutex);
    return locks.paths.count(path.native()) != 0;
}

}  // namespace serin
