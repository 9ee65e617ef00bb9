// Opening Codex for the user.
#pragma once

#include "lib/dispatcher.h"

namespace velmora {

Task<ActionResult> start_codex(App& app, AppState& state, const nlohmann::json& payload,
                               bool restart, bool skip_prepare);

}  // namespace velmora
