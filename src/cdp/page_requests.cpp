// Interim answer until the page requests land: every request gets the reply for an unknown
// path, which the page treats as a failed request.
#include "cdp/page_requests.h"

namespace velmora {

Task<nlohmann::json> answer_page_request(App&, AppState&, const nlohmann::json&) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = "unsupported_path";
  reply["ok"] = false;
  co_return reply;
}

}  // namespace velmora
