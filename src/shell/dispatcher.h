// The action dispatcher: turns an action name into work, and says for each name how it stands to
// the two busy flags and what the status line says when it fails.
#pragma once

#include "core/action_result.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class App;
struct AppState;

// How an action stands to the two busy flags while it runs.
enum class ActionBusy {
  // Waits for neither flag, and is refused while conversation work runs.
  none,
  // Takes the launcher-busy flag for its run (refused while another launcher action holds it)
  // and is refused while conversation work runs.
  launcher,
  // Conversation work: refused while a launcher action runs or conversation work runs.
  conversation,
  // Runs even while conversation work runs (the window controls, the log's clearing).
  during_conversation_work,
};

// What the command knows of one action name from the table.
struct ActionTraits {
  std::string_view name;
  ActionBusy busy = ActionBusy::none;
  // What the status line says before the reason when a launcher action fails; "" for the
  // others.
  std::string_view failure_status;
};

// The row of `name`, byte for byte; an unknown name is an ordinary action of no status text.
ActionTraits find_action_traits(std::string_view name);

// Every name of the table, in its order, with its traits.
std::vector<ActionTraits> action_table_traits();

[[nodiscard]] Task<ActionResult> dispatch_action(App& app,
                                                 AppState& state,
                                                 std::string name,
                                                 const nlohmann::json& payload);

}  // namespace velmora
