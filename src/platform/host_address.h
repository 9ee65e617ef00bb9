// Whether a host reaches this machine, judged by the addresses it names rather than by how it
// is written: the loopback range (127.0.0.0/8, ::1), the unspecified addresses (0.0.0.0, ::),
// their IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) IPv6 forms, the names
// "localhost" and "*.localhost", and a name that resolves to any of those.
//
// VELMORA_NOT_LOCAL_ADDRESSES (a comma-separated list of IP addresses, empty in the product)
// names addresses that count as another machine's, so that the suite can stand a peer of its
// own on one of them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmora {

// How long a name's resolution is waited for.
inline constexpr std::chrono::milliseconds kHostResolveLimit{3000};

// For a literal IP address (dotted-decimal IPv4, or IPv6 with or without its brackets):
// whether it is this machine's. None when the text is no literal address.
std::optional<bool> literal_address_is_this_machine(std::string_view host);

// Whether the host (a name, as a URL parser gives it, or a literal address) reaches this
// machine. A name is resolved (getaddrinfo, waited for at most `limit`); one that does not
// resolve, or not in time, is not known to be this machine and counts as elsewhere.
bool host_is_this_machine(std::string_view host,
                          std::chrono::milliseconds limit = kHostResolveLimit);

}  // namespace velmora
