#include "shell/window_actions.h"

#include "core/app.h"

namespace velmora {

namespace {
constexpr std::string_view kMain = "main";
}

std::expected<void, std::string> map_window_result(const ShellResult& result) {
  if (!result)
    return std::unexpected(result.error());
  return {};
}

std::expected<bool, std::string> map_window_bool_result(
    const std::expected<bool, std::string>& result) {
  return result;
}

bool is_window_action(std::string_view name) {
  return name == "window-minimize" || name == "window-maximize" || name == "window-close" ||
         name == "drag-window";
}

std::expected<void, std::string> run_window_action(App& app, std::string_view name) {
  Shell& shell = app.shell();
  if (!shell.has_window(kMain))
    return {};
  if (name == "window-minimize")
    return map_window_result(shell.minimize_window(kMain));
  if (name == "window-maximize") {
    auto maximized = map_window_bool_result(shell.is_maximized(kMain));
    if (!maximized)
      return std::unexpected(maximized.error());
    return map_window_result(*maximized ? shell.unmaximize_window(kMain)
                                        : shell.maximize_window(kMain));
  }
  if (name == "window-close")
    return map_window_result(shell.hide_window(kMain));
  if (name == "drag-window")
    return map_window_result(shell.start_dragging(kMain));
  return {};
}

}  // namespace velmora
