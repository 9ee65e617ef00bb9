#include "util/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace velmora {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // errno still tells why the call that gave `fd` failed. close() is not retried on EINTR:
    // on Linux the descriptor is released either way.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

}  // namespace velmora
