#include "platform/socket_owner.h"

#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velmora {

namespace {

constexpr std::string_view kListenState = "0A";

bool parse_hex32(std::string_view text, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:2406": the address as the kernel prints it (32-bit words in host order) and the
// port in hexadecimal.
bool split_address(std::string_view field, std::string_view& address, std::uint16_t& port) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos)
    return false;
  address = field.substr(0, colon);
  std::string_view port_text = field.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value, 16);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 0xffff)
    return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool takes_loopback_v4(std::string_view address) {
  std::uint32_t word = 0;
  if (address.size() != 8 || !parse_hex32(address, word))
    return false;
  in_addr addr{};
  std::memcpy(&addr.s_addr, &word, sizeof word);
  return addr.s_addr == htonl(INADDR_LOOPBACK) || addr.s_addr == htonl(INADDR_ANY);
}

bool takes_loopback_v6(std::string_view address) {
  if (address.size() != 32)
    return false;
  in6_addr addr{};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex32(address.substr(static_cast<std::size_t>(i) * 8, 8), word))
      return false;
    std::memcpy(reinterpret_cast<unsigned char*>(&addr) + i * 4, &word, sizeof word);
  }
  in6_addr mapped{};
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
  return std::memcmp(&addr, &in6addr_any, sizeof addr) == 0 ||
         std::memcmp(&addr, &mapped, sizeof addr) == 0;
}

void read_table(const char* path, bool v6, std::uint16_t port, std::vector<ListeningSocket>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (state != kListenState)
      continue;
    std::string_view address;
    std::uint16_t local_port = 0;
    if (!split_address(local, address, local_port) || local_port != port)
      continue;
    if (!(v6 ? takes_loopback_v6(address) : takes_loopback_v4(address)))
      continue;
    ListeningSocket socket;
    auto [u_end, u_ec] = std::from_chars(uid.data(), uid.data() + uid.size(), socket.uid);
    auto [i_end, i_ec] = std::from_chars(inode.data(), inode.data() + inode.size(), socket.inode);
    if (u_ec != std::errc() || i_ec != std::errc())
      continue;
    out.push_back(socket);
  }
}

}  // namespace

std::vector<ListeningSocket> find_loopback_listeners(std::uint16_t port) {
  std::vector<ListeningSocket> out;
  read_table("/proc/net/tcp", false, port, out);
  read_table("/proc/net/tcp6", true, port, out);
  return out;
}

bool process_holds_socket(int pid, std::uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir)
    return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  std::array<char, 64> target{};
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const std::string link = folder + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<ProcessUsers> process_users(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:"))
      continue;
    std::istringstream fields(line.substr(4));
    ProcessUsers users;
    if (fields >> users.real >> users.effective)
      return users;
    return std::nullopt;
  }
  return std::nullopt;
}

bool loopback_port_accepts(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return false;
  // A listener whose queue is full holds the handshake back: it is not waited for long.
  timeval limit{0, 200000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::uint32_t current_user_id() {
  return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace velmora
