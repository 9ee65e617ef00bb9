// Finding Codex's main page among the targets of its DevTools endpoint.
#pragma once

#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

class HttpClient;

// (score, WebSocket address) of a usable target, or nothing when the target cannot be used.
std::optional<std::pair<std::int32_t, std::string>> score_debug_target(
    const nlohmann::json& target);

// Asks "/json/list", then "/json", on 127.0.0.1:port and returns the WebSocket address of the
// best target scoring 50 or more (the later one on equal scores), or the last failure's text.
Task<std::expected<std::string, std::string>> discover_page_target(HttpClient& client,
                                                                   std::uint16_t port);

}  // namespace velmora
