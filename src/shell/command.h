// The one command of the pages, handle_action, with its busy rules.
#pragma once

#include "platform/async.h"
#include "platform/shell.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>

namespace velmora {

class App;
struct AppState;

// The "action" member when the payload is an object and that member is a string, else "".
std::string read_action_name(const nlohmann::json& payload);

bool is_launcher_action(std::string_view name);
bool is_conversation_action(std::string_view name);
bool runs_during_conversation_work(std::string_view name);

// The shell's invoke handler: takes "handle_action" and nothing else.
bool invoke_handle_action(App& app, Invocation&& invocation);

// Runs handle_action as a task of its own; `reply` gets the command's result.
void spawn_handle_action(App& app, nlohmann::json payload,
                         std::function<void(std::expected<void, std::string>)> reply);

Task<std::expected<void, std::string>> handle_action(App& app, AppState& state,
                                                     nlohmann::json payload);

}  // namespace velmora
