// Interim until the launcher lands: reports that starting Codex is not available yet.
#include "lib/start_codex.h"

namespace velmora {

Task<ActionResult> start_codex(App&, AppState&, const nlohmann::json&, bool, bool) {
  co_return std::unexpected(std::string("暂不支持启动 Codex。"));
}

}  // namespace velmora
