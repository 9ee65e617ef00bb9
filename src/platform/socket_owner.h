// Who holds a listening TCP socket on this machine (Linux: /proc/net/tcp, tcp6 and
// /proc/PID/fd), so that a port is trusted only when the expected process listens on it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

struct ListeningSocket {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // the user that created the socket
};

// Every TCP socket in LISTEN state that takes connections made to 127.0.0.1:port: bound to
// 127.0.0.1 or 0.0.0.0, or (IPv6) to :: or ::ffff:127.0.0.1.
std::vector<ListeningSocket> find_loopback_listeners(std::uint16_t port);

// Whether the process has the socket among its open descriptors.
bool process_holds_socket(int pid, std::uint64_t inode);

struct ProcessUsers {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
};
// The process's real and effective user ids; nothing when it cannot be read.
std::optional<ProcessUsers> process_users(int pid);

// Whether a TCP connection to 127.0.0.1:port is taken now (it is closed again at once, nothing
// is sent). A port nobody listens on refuses at once, so this is cheap to ask often.
bool loopback_port_accepts(std::uint16_t port);

// The effective user id of this program.
std::uint32_t current_user_id();

}  // namespace velmora
