// The dispatcher's branches of the registration form: "register" and "send-code".
#pragma once

#include "platform/async.h"
#include "shell/dispatcher.h"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace velmora {

class App;
struct AppState;

[[nodiscard]] Task<ActionResult> register_action(App& app,
                                                 AppState& state,
                                                 std::string_view name,
                                                 const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> send_code_action(App& app,
                                                  AppState& state,
                                                  std::string_view name,
                                                  const nlohmann::json& payload);

}  // namespace velmora
