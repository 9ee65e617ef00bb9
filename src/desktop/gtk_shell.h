// The desktop shell on GTK 3 and WebKitGTK 4.1.
#pragma once

#include "platform/shell.h"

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

// A window the shell opens at start (the main window): its page, size limits, background and
// the window buttons drawn over the page's own title bar.
struct DesktopWindow {
  struct Colour {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
  };
  std::string label;
  std::string url;  // an asset path such as "index.html", or an absolute address
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  // The page draws the title bar; the window buttons float over it at this offset.
  bool overlay_title_bar = false;
  int buttons_x = 0;
  int buttons_y = 0;
  Colour background;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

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
  std::vector<DesktopWindow> windows;
  PageAssetLoader load_asset;
  // The single-instance guard listens here while the program runs.
  std::filesystem::path instance_socket;
  // Test switch for WebKitWebDriver sessions (see the README's test notes).
  bool automation = false;
  ShellHandlers handlers;
};

class GtkShell final : public Shell {
 public:
  // Connects to a running instance's socket and asks it to bring its window forward.
  // True when a running instance took the launch over; this process should then end.
  static bool hand_over_to_running_instance(const std::filesystem::path& socket,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd);

  // Initialises GTK and creates the windows of the configuration. Errors are the shell's text.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(int* argc,
                                                                      char*** argv,
                                                                      GtkShellOptions options);
  ~GtkShell() override;

  // Runs the event loop. `setup` runs once on the main thread right after the loop started;
  // its error ends the program with "Failed to setup app: error encountered during setup
  // hook: <text>" on standard error. Returns the exit code given to exit().
  int run(std::function<std::expected<void, std::string>()> setup);

  void emit_event(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  ShellResult show_window(std::string_view label) override;
  ShellResult hide_window(std::string_view label) override;
  ShellResult focus_window(std::string_view label) override;
  ShellResult minimize_window(std::string_view label) override;
  ShellResult maximize_window(std::string_view label) override;
  ShellResult unmaximize_window(std::string_view label) override;
  std::expected<bool, std::string> is_maximized(std::string_view label) override;
  ShellResult close_window(std::string_view label) override;
  ShellResult start_dragging(std::string_view label) override;
  ShellResult create_window(const WindowSpec& spec) override;
  ShellResult create_tray(const TraySpec& spec) override;
  bool confirm(std::string_view title, std::string_view message) override;
  void exit(int code) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
