// The dispatcher's route, installer and profile-import branches.
#pragma once

#include "core/action_result.h"
#include "platform/async.h"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace velmora {

class App;
struct AppState;

// Quits Codex, makes the payload's "profileId" the current route and restarts Codex.
[[nodiscard]] Task<ActionResult> select_route_action(App& app,
                                                     AppState& state,
                                                     std::string_view name,
                                                     const nlohmann::json& payload);
// Quits Codex, switches the official mode to the payload's "enabled" and restarts Codex.
[[nodiscard]] Task<ActionResult> set_official_mode_action(App& app,
                                                          AppState& state,
                                                          std::string_view name,
                                                          const nlohmann::json& payload);
// "install-apple-silicon" and "install-intel": downloads the named installer image.
[[nodiscard]] Task<ActionResult> install_codex_action(App& app,
                                                      AppState& state,
                                                      std::string_view name,
                                                      const nlohmann::json& payload);
// "import-api" merges the account's profiles, "reset-api-profiles" rebuilds the list.
[[nodiscard]] Task<ActionResult> import_api_action(App& app,
                                                   AppState& state,
                                                   std::string_view name,
                                                   const nlohmann::json& payload);
// Imports CC Switch's Codex providers and reports the counts.
[[nodiscard]] Task<ActionResult> import_ccswitch_action(App& app,
                                                        AppState& state,
                                                        std::string_view name,
                                                        const nlohmann::json& payload);

}  // namespace velmora
