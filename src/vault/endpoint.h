// The check of an API profile's endpoint address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kEndpointInvalid = "API 请求地址无效。";
inline constexpr std::string_view kEndpointLocal = "API 请求地址无效或需要本地路由。";

// The normalised address (as `normalize_base_url` gives it), or an error text. Addresses of
// this machine (localhost, 127.0.0.1, ::1, in any spelling a URL parser reads as one of
// them) are refused.
std::expected<std::string, std::string> validate_endpoint_url(std::string_view text);

}  // namespace velmora
