// The check of an API profile's endpoint address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kEndpointInvalid = "API 请求地址无效。";
inline constexpr std::string_view kEndpointLocal = "API 请求地址无效或需要本地路由。";

// The normalised address (as `normalize_base_url` gives it), or an error text. Addresses of
// this machine written as such are refused: the localhost names and every literal address of
// the loopback range or the unspecified address, IPv4-mapped and IPv4-compatible forms
// included, in any spelling a URL parser reads as one of them. Names are not resolved here.
[[nodiscard]] std::expected<std::string, std::string> validate_endpoint_url(std::string_view text);

// For a normalised address: kEndpointLocal when its host is a name that resolves to this
// machine. Blocks while the name resolves (bounded); run where a profile's endpoint is taken
// in or Codex is pointed at it.
[[nodiscard]] std::expected<void, std::string> check_endpoint_host_resolves_elsewhere(
    std::string_view normalized);

}  // namespace velmora
