// The producer lock: `producer.lock` in the topic directory, held with an
// exclusive non-blocking flock, plus this process's set of held lock paths
// (IN_PROCESS_LOCKS), so that one process never opens a second publisher of
// a topic either.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/fd.hpp"
#include "error.hpp"

namespace serin {

class ProducerLock {
public:
    ProducerLock(ProducerLock&& other) noexcept;
    ProducerLock& operator=(ProducerLock&&) = delete;
    ProducerLock(const ProducerLock&) = delete;
    // Leaves IN_PROCESS_LOCKS, then closes the descriptor (releasing the
    // flock). The file stays.
    ~ProducerLock();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend std::expected<ProducerLock, Error> acquire_producer_lock(std::string_view topic,
                                                                    const std::filesystem::path& dir);
    ProducerLock(std::filesystem::path path, UniqueFd fd) noexcept;

    std::filesystem::path path_;  // empty once moved from
    UniqueFd fd_;
};

std::expected<ProducerLock, Error> acquire_producer_lock(std::string_view topic,
                                                         const std::filesystem::path& dir);

// Whether this process holds or is acquiring the lock at `path`.
bool in_process_lock_held(const std::filesystem::path& path);

}  // namespace serin
