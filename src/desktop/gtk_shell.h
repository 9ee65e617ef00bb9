// The desktop shell on GTK 3 and WebKitGTK 4.1.
#pragma once

#include "platform/shell.h"
#include "platform/window_description.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A page served through the program's own URI scheme: its decompressed bytes and MIME type.
struct PageAsset {
  std::string bytes;
  std::string mime;
};
// The asset at a request path such as "/index.html"; nullopt when there is none.
using PageAssetLoader = std::function<std::optional<PageAsset>(std::string_view path)>;

// The program's name and version as GLib and the WebDriver sessions see them.
struct DesktopIdentity {
  std::string application_name;
  std::string name;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct GtkShellOptions {
  DesktopIdentity identity;
  std::vector<WindowDescription> windows;
  PageAssetLoader load_asset;
  // The single-instance guard listens here while the program runs.
  std::filesystem::path instance_socket;
  // Test switch for WebKitWebDriver sessions (see the README's test notes).
  bool automation = false;
};

class GtkShell final : public Shell {
 public:
  // Connects to a running instance's socket and asks it to bring its window forward.
  // True when a running instance took the launch over; this process should then end.
  static bool hand_over_to_running_instance(const std::filesystem::path& socket,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd);

  // Initialises GTK and creates the windows of the configuration. Errors are the shell's text.
  [[nodiscard]] static std::expected<std::unique_ptr<GtkShell>, std::string>
  create(int* argc, char*** argv, GtkShellOptions options);
  ~GtkShell() override;

  // Runs the event loop with `handlers` answering the pages, the windows, a second launch and
  // the tray; they are called only while the loop runs, so whatever they reach may be made
  // after create(). `setup` runs once on the main thread right after the loop started; its
  // error ends the program with "Failed to setup app: error encountered during setup hook:
  // <text>" on standard error. Returns the exit code given to exit().
  int run(ShellHandlers handlers, std::function<std::expected<void, std::string>()> setup);

  void emit_event(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  [[nodiscard]] ShellResult show_window(std::string_view label) override;
  [[nodiscard]] ShellResult hide_window(std::string_view label) override;
  [[nodiscard]] ShellResult focus_window(std::string_view label) override;
  [[nodiscard]] ShellResult minimize_window(std::string_view label) override;
  [[nodiscard]] ShellResult maximize_window(std::string_view label) override;
  [[nodiscard]] ShellResult unmaximize_window(std::string_view label) override;
  [[nodiscard]] std::expected<bool, std::string> is_maximized(std::string_view label) override;
  [[nodiscard]] ShellResult close_window(std::string_view label) override;
  [[nodiscard]] ShellResult start_dragging(std::string_view label) override;
  [[nodiscard]] ShellResult create_window(const WindowSpec& spec) override;
  [[nodiscard]] ShellResult create_tray(const TraySpec& spec) override;
  bool confirm(std::string_view title, std::string_view message) override;
  void exit(int code) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
