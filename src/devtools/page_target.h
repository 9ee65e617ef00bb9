// Finding Codex's main page among the targets of its DevTools endpoint.
#pragma once

#include "devtools/endpoint_owner.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

class HttpClient;

// (score, WebSocket address) of a usable target, or nothing when the target cannot be used.
std::optional<std::pair<std::int32_t, std::string>> score_debug_target(
    const nlohmann::json& target);

// Whether a target's WebSocket address is "ws://127.0.0.1:PORT/devtools/..." on this port.
bool is_own_target_address(std::string_view address, std::uint16_t port);

// The origin of a page address as Chromium writes it: "scheme://host[:port]" in lower case, the
// scheme's default port left out, "file://" for a file; empty for an address without a host
// (about:, data:), whose origin is opaque.
std::string page_address_origin(std::string_view url);

// The target the attach chose: its WebSocket address and the origin of its page.
struct PageTarget {
  std::string address;
  std::string origin;
};

// Asks "/json/list", then "/json", on 127.0.0.1:port and returns the best target scoring 50 or
// more (the later one on equal scores), or the last failure's text.
// Before each request `check_owner` must hold (its text is the failure otherwise); a reply is
// read within one second and up to 1 MiB; targets whose address is not on this port of
// 127.0.0.1 are passed over.
[[nodiscard]] Task<std::expected<PageTarget, std::string>>
discover_page_target(HttpClient& client, std::uint16_t port, const EndpointOwnerCheck& check_owner);

}  // namespace velmora
