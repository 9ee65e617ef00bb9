// Answers to the requests that the injected page scripts send through the page binding.
#pragma once

#include "platform/async.h"

#include <nlohmann/json.hpp>

namespace velmora {

class App;
struct AppState;

// `request` is the page's request object as the bridge script sent it (an empty object when the
// binding's payload could not be read). Returns the reply object for its path, the "result" of
// the reply message that the page's resolve function receives.
Task<nlohmann::json> answer_page_request(App& app, AppState& state, const nlohmann::json& request);

}  // namespace velmora
