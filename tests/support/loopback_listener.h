// A listening TCP socket on a loopback address for the test servers. It fails loudly: a socket
// that cannot be made, bound or put to listen is an error with the system's reason, so no
// server ever runs unbound or reports port 0.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::test {

struct ListenerOptions {
  std::string address = "127.0.0.1";
  // 0 lets the system choose.
  std::uint16_t port = 0;
  int backlog = 16;
  // Address reuse, so a port left in TIME_WAIT by an earlier connection can be bound again.
  bool reuse_address = false;
};

class LoopbackListener {
 public:
  // The listener, or the reason it could not be opened (naming `owner`).
  static std::expected<LoopbackListener, std::string> open(const std::string& owner,
                                                           ListenerOptions options = {});
  // As open, but throws std::runtime_error with the reason.
  explicit LoopbackListener(const std::string& owner, ListenerOptions options = {});
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Closes the socket now (the destructor does it otherwise).
  void close();

 private:
  LoopbackListener() = default;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago: the system's choice for a listener opened and
// closed at once.
std::uint16_t free_loopback_port();

}  // namespace velmora::test
