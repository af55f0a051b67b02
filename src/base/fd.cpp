#include "base/fd.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace serin {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // close() must not be retried on EINTR on Linux: the descriptor is
        // released either way.
        ::close(fd_);
    }
    fd_ = fd;
}

void Mapping::reset() noexcept {
    if (addr_ != nullptr) ::munmap(addr_, len_);
    addr_ = nullptr;
    len_ = 0;
}

}  // namespace serin
