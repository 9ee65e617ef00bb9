// The action dispatcher: turns an action name into work.
#pragma once

#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace velmora {

class App;
struct AppState;

using ActionResult = std::expected<void, std::string>;

Task<ActionResult> dispatch_action(App& app, AppState& state, std::string name,
                                   const nlohmann::json& payload);

}  // namespace velmora
