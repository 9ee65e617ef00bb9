// The action dispatcher: turns an action name into work.
#pragma once

#include "core/action_result.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace velmora {

class App;
struct AppState;

Task<ActionResult> dispatch_action(App& app,
                                   AppState& state,
                                   std::string name,
                                   const nlohmann::json& payload);

}  // namespace velmora
