#include "platform/host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size())
    return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    if (a >= 'A' && a <= 'Z')
      a = static_cast<char>(a - 'A' + 'a');
    return a == b;
  });
}

// "localhost" and the names under it (RFC 6761), with or without the trailing dot.
bool is_localhost_name(std::string_view name) {
  if (name.size() > 1 && name.back() == '.')
    name.remove_suffix(1);
  return (name.size() == 9 && ascii_iends_with(name, "localhost")) ||
         ascii_iends_with(name, ".localhost");
}

bool ipv4_is_this_machine(const in_addr& address) {
  std::uint32_t value = ntohl(address.s_addr);
  return (value >> 24) == 127 || value == 0;
}

bool ipv6_is_this_machine(const in6_addr& address) {
  const std::uint8_t* b = address.s6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address))
    return true;
  // ::ffff:a.b.c.d and ::a.b.c.d carry an IPv4 address in their last four bytes.
  bool mapped = IN6_IS_ADDR_V4MAPPED(&address);
  bool compatible = std::all_of(b, b + 12, [](std::uint8_t x) { return x == 0; });
  if (!mapped && !compatible)
    return false;
  in_addr v4{};
  std::memcpy(&v4.s_addr, b + 12, 4);
  std::uint32_t value = ntohl(v4.s_addr);
  // Of the IPv4-compatible forms, ::0.0.0.x below ::0.0.1.0 are plain IPv6 addresses (::2 is no
  // IPv4 address in disguise); ::1 and :: are taken above.
  if (compatible && value < 256)
    return false;
  return ipv4_is_this_machine(v4);
}

// An address of VELMORA_NOT_LOCAL_ADDRESSES.
struct NotLocal {
  int family = 0;
  in_addr v4{};
  in6_addr v6{};
};

std::vector<NotLocal> not_local_addresses() {
  std::vector<NotLocal> out;
  const char* setting = std::getenv("VELMORA_NOT_LOCAL_ADDRESSES");
  if (!setting)
    return out;
  std::string_view rest(setting);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    NotLocal entry;
    if (::inet_pton(AF_INET, item.c_str(), &entry.v4) == 1) {
      entry.family = AF_INET;
      out.push_back(entry);
    } else if (::inet_pton(AF_INET6, item.c_str(), &entry.v6) == 1) {
      entry.family = AF_INET6;
      out.push_back(entry);
    }
  }
  return out;
}

bool listed_as_not_local(const in_addr* v4, const in6_addr* v6) {
  for (const NotLocal& entry : not_local_addresses()) {
    if (v4 && entry.family == AF_INET && entry.v4.s_addr == v4->s_addr)
      return true;
    if (v6 && entry.family == AF_INET6 && std::memcmp(&entry.v6, v6, sizeof *v6) == 0)
      return true;
  }
  return false;
}

bool sockaddr_is_this_machine(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    return ipv4_is_this_machine(v4) && !listed_as_not_local(&v4, nullptr);
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return ipv6_is_this_machine(v6) && !listed_as_not_local(nullptr, &v6);
  }
  return false;
}

// One resolution, shared by the caller that waits for it and the thread that runs it, which
// may outlive the wait.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool this_machine = false;
};

}  // namespace

std::optional<bool> literal_address_is_this_machine(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > INET6_ADDRSTRLEN)
    return std::nullopt;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return ipv4_is_this_machine(v4) && !listed_as_not_local(&v4, nullptr);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return ipv6_is_this_machine(v6) && !listed_as_not_local(nullptr, &v6);
  return std::nullopt;
}

bool host_is_this_machine(std::string_view host, std::chrono::milliseconds limit) {
  if (host.empty())
    return false;
  if (std::optional<bool> literal = literal_address_is_this_machine(host))
    return *literal;
  if (is_localhost_name(host))
    return true;

  auto resolution = std::make_shared<Resolution>();
  auto resolve = [resolution, name = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool this_machine = false;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
      for (addrinfo* a = found; a && !this_machine; a = a->ai_next)
        this_machine = a->ai_addr && sockaddr_is_this_machine(a->ai_addr);
      ::freeaddrinfo(found);
    }
    std::lock_guard lock(resolution->mutex);
    resolution->this_machine = this_machine;
    resolution->done = true;
    resolution->done_changed.notify_all();
  };
  try {
    std::thread(std::move(resolve)).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to resolve on: not known to be this machine
  }
  std::unique_lock lock(resolution->mutex);
  resolution->done_changed.wait_for(lock, limit, [&] { return resolution->done; });
  return resolution->done && resolution->this_machine;
}

}  // namespace velmora
