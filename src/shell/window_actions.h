// The window actions of the main window: minimise, maximise or restore, hide, drag.
#pragma once

#include "platform/shell.h"

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class App;

[[nodiscard]] std::expected<void, std::string> map_window_result(const ShellResult& result);
[[nodiscard]] std::expected<bool, std::string> map_window_bool_result(
    const std::expected<bool, std::string>& result);

bool is_window_action(std::string_view name);
// Runs one of "window-minimize", "window-maximize", "window-close", "drag-window" on "main".
[[nodiscard]] std::expected<void, std::string> run_window_action(App& app, std::string_view name);

}  // namespace velmora
