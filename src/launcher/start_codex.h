// Opening Codex for the user.
#pragma once

#include "core/action_result.h"
#include "platform/async.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace velmora {

class App;
struct AppState;

inline constexpr std::string_view kNoCodexBundle = "未找到 Codex，请先点击“获取 Codex”。";

// How a start runs: `restart` only words the first status as a restart; `skip_prepare` leaves
// Codex running as it is and its configuration unwritten (the caller has done both).
struct StartCodexMode {
  bool restart = false;
  bool skip_prepare = false;
};

// Quits Codex and writes its configuration (unless `skip_prepare`), opens the app bundle with
// a remote-debugging port on 127.0.0.1, attaches the page enhancement and stores the port.
[[nodiscard]] Task<ActionResult> start_codex(App& app,
                                             AppState& state,
                                             const nlohmann::json& payload,
                                             StartCodexMode mode);

}  // namespace velmora
