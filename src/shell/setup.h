// Start-up: the setup hook, the tray, window and second-launch callbacks, and the entry.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class App;
struct AppContext;

// The setup hook: builds AppState and registers it, starts the background refresh, builds the
// tray. `config_dir` is the application's configuration folder.
[[nodiscard]] std::expected<void, std::string> setup_app(App& app,
                                                         const AppContext& context,
                                                         const std::filesystem::path& config_dir);

void handle_tray_menu_event(App& app, std::string_view id);
// True when the close was prevented (the main window hides instead).
bool handle_window_event_close_requested(App& app, std::string_view label);
void show_main_window_on_second_launch(App& app,
                                       const std::vector<std::string>& args,
                                       const std::string& cwd);

// The tray's tasks.
void spawn_start_codex_task(App& app);
void spawn_quit_task(App& app);

}  // namespace velmora
