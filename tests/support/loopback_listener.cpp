#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velmora::test {

std::expected<LoopbackListener, std::string> LoopbackListener::open(const std::string& owner,
                                                                    ListenerOptions options) {
  std::string where = options.address + ":" + std::to_string(options.port);
  auto failure = [&](const char* step) {
    return std::unexpected(owner + ": cannot " + step + " on " + where + ": " +
                           std::strerror(errno));
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &a.sin_addr) != 1)
    return std::unexpected(owner + ": not an IPv4 address: " + options.address);
  LoopbackListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0)
    return failure("open a socket");
  int on = 1;
  if (options.reuse_address &&
      ::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failure("set address reuse");
  if (::bind(listener.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return failure("bind");
  if (::listen(listener.fd_, options.backlog) != 0)
    return failure("listen");
  socklen_t n = sizeof a;
  if (::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return failure("read the bound port");
  listener.port_ = ntohs(a.sin_port);
  if (listener.port_ == 0)
    return std::unexpected(owner + ": bound to port 0 on " + where);
  return listener;
}

LoopbackListener::LoopbackListener(const std::string& owner, ListenerOptions options) {
  auto opened = open(owner, std::move(options));
  if (!opened)
    throw std::runtime_error(opened.error());
  *this = std::move(*opened);
}

LoopbackListener::~LoopbackListener() {
  close();
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

void LoopbackListener::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

std::uint16_t free_loopback_port() {
  return LoopbackListener("free port probe").port();
}

}  // namespace velmora::test
