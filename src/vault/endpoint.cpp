#include "vault/endpoint.h"

#include "util/url.h"

namespace velmora {

std::expected<std::string, std::string> validate_endpoint_url(std::string_view text) {
  auto normalized = normalize_base_url(text);
  if (!normalized)
    return normalized;
  auto parsed = parse_url(*normalized);
  if (!parsed)
    return std::unexpected(std::string(kEndpointInvalid));
  // The parser has already lower-cased the host and written IPv4 and IPv6 addresses in their
  // canonical forms. A domain with one trailing dot names the same host as without it.
  std::string_view host = parsed->host;
  if (host.size() > 1 && host.back() == '.' && host.front() != '[')
    host.remove_suffix(1);
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") {
    return std::unexpected(std::string(kEndpointLocal));
  }
  return normalized;
}

}  // namespace velmora
