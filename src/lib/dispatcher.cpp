#include "lib/dispatcher.h"

#include "lib/app.h"
#include "lib/host_messages.h"
#include "lib/start_codex.h"
#include "lib/window_actions.h"

namespace velmora {

Task<ActionResult> dispatch_action(App& app, AppState& state, std::string name,
                                   const nlohmann::json& payload) {
  if (name.empty() || name == "clear-logs") co_return ActionResult{};
  if (is_window_action(name)) co_return run_window_action(app, name);
  if (name == "start-codex") co_return co_await start_codex(app, state, payload, false, false);
  emit_log(app, "暂不支持的操作：" + name, "error");
  co_return ActionResult{};
}

}  // namespace velmora
