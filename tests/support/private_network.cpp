#include "support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace {

std::string system_reason(const char* step) {
  return std::string("private network: cannot ") + step + ": " + std::strerror(errno);
}

// Brings the loopback interface of the calling thread's namespace up; the kernel then gives it
// 127.0.0.1/8 and ::1, so every 127.x.y.z address is local.
std::string bring_loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return system_reason("open a socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) {
    error = system_reason("read the flags of lo");
  } else {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &request) != 0)
      error = system_reason("bring lo up");
  }
  ::close(s);
  return error;
}

}  // namespace

PrivateNetwork& PrivateNetwork::shared() {
  static PrivateNetwork* network = [] {
    auto* made = new PrivateNetwork;
    std::string error;
    // unshare(CLONE_NEWNET) moves only the calling thread: this helper thread, which ends.
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        error = system_reason("make a network namespace");
        return;
      }
      error = bring_loopback_up();
      if (!error.empty())
        return;
      made->fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (made->fd_ < 0)
        error = system_reason("open the namespace");
    }).join();
    if (!error.empty())
      throw std::runtime_error(error);
    return made;
  }();
  return *network;
}

void PrivateNetwork::run_inside(const std::function<void()>& fn) const {
  std::string error;
  std::thread([&] {
    if (::setns(fd_, CLONE_NEWNET) != 0) {
      error = system_reason("enter the namespace");
      return;
    }
    fn();
  }).join();
  if (!error.empty())
    throw std::runtime_error(error);
}

}  // namespace velmora::test
