// The page's start signal and the account and web-site actions.
#pragma once

#include "platform/async.h"
#include "shell/dispatcher.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class App;
struct AppState;

inline constexpr std::string_view kAppVersionText = "1.0.30";

// The dispatcher's branches of these actions (the name is that of the table row).
[[nodiscard]] Task<ActionResult> ui_ready_action(App& app,
                                                 AppState& state,
                                                 std::string_view name,
                                                 const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> login_action(App& app,
                                              AppState& state,
                                              std::string_view name,
                                              const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> logout_action(App& app,
                                               AppState& state,
                                               std::string_view name,
                                               const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> refresh_balance_action(App& app,
                                                        AppState& state,
                                                        std::string_view name,
                                                        const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> open_site_action(App& app,
                                                  AppState& state,
                                                  std::string_view name,
                                                  const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> check_update_action(App& app,
                                                     AppState& state,
                                                     std::string_view name,
                                                     const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> download_update_action(App& app,
                                                        AppState& state,
                                                        std::string_view name,
                                                        const nlohmann::json& payload);

}  // namespace velmora
