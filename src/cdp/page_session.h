// The page enhancement's DevTools session with Codex.
#pragma once

#include "platform/async.h"

namespace velmora {

class App;
struct AppState;

// Stops the live session, if any, and empties the slot.
Task<void> disconnect_page_session(App& app, AppState& state);

}  // namespace velmora
