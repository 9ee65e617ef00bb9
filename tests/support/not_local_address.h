// Lets one loopback address stand for another machine while the guard lives: the program
// judges a payment provider's or a profile's endpoint by the address it reaches and refuses
// this machine's, so a test peer on 127.0.0.2 is named in VELMORA_NOT_LOCAL_ADDRESSES (which
// the product leaves empty). Only that address is let through: its other spellings
// (::ffff:127.0.0.2) and every other loopback address stay this machine's.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class NotLocalAddress {
 public:
  explicit NotLocalAddress(const std::string& address = "127.0.0.2") {
    if (const char* v = std::getenv(kName))
      old_ = v;
    ::setenv(kName, address.c_str(), 1);
  }
  ~NotLocalAddress() {
    if (old_)
      ::setenv(kName, old_->c_str(), 1);
    else
      ::unsetenv(kName);
  }
  NotLocalAddress(const NotLocalAddress&) = delete;
  NotLocalAddress& operator=(const NotLocalAddress&) = delete;

 private:
  static constexpr const char* kName = "VELMORA_NOT_LOCAL_ADDRESSES";
  std::optional<std::string> old_;
};

// A name, not under "localhost", that this machine's resolver gives only loopback addresses
// for: the machine's own host name where /etc/hosts maps it to 127.0.x.1 (as Debian and most
// containers do), else one of the IPv6 loopback names Debian lists. None when there is none.
inline std::optional<std::string> name_resolving_to_loopback() {
  std::vector<std::string> candidates = {"ip6-localhost", "ip6-loopback"};
  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) == 0 && own[0])
    candidates.insert(candidates.begin(), own);
  for (const std::string& name : candidates) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
      continue;
    bool all_loopback = found != nullptr;
    for (addrinfo* a = found; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        all_loopback = all_loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
      } else if (a->ai_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
        all_loopback = all_loopback && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
      } else {
        all_loopback = false;
      }
    }
    ::freeaddrinfo(found);
    if (all_loopback)
      return name;
  }
  return std::nullopt;
}

}  // namespace velmora::test
