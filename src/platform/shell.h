// The desktop web-view shell as the rest of the program sees it. GtkShell (GTK 3 + WebKitGTK)
// is the real one; HeadlessShell records everything for tests. Every member may be called
// from any thread: implementations carry the work to their UI thread and wait for it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using ShellResult = std::expected<void, std::string>;

// The one event the core sends to the page: a host message, a JSON object as text.
inline constexpr std::string_view kHostMessageEvent = "velmora:host-message";

// A window created while the program runs (the payment window).
struct WindowSpec {
  std::string label;
  std::string url;  // an asset path such as "payment.html", or an absolute address
  std::string title;
  int width = 0;
  int height = 0;
  std::string init_script;  // evaluated at document start, before the page's own scripts
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayItem> items;
  // Raw RGBA pixels, rows top to bottom; empty for no image.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

// One command invocation from a page, its arguments as the page gave them (read once, by the
// shell). `reply` must be called exactly once, from any thread, with the result as JSON text or
// the error text.
struct Invocation {
  std::string command;
  nlohmann::json args;
  std::string window_label;
  std::function<void(std::expected<std::string, std::string>)> reply;
};

struct ShellHandlers {
  // Returns false when the command is not handled; the shell then answers with its own error.
  std::function<bool(Invocation&&)> invoke;
  // A close request of a window; return true to prevent the close.
  std::function<bool(std::string_view label)> close_requested;
  // A second launch of the program reached this instance.
  std::function<void(std::vector<std::string> args, std::string cwd)> second_launch;
  // A tray menu item was chosen.
  std::function<void(std::string_view id)> tray_menu;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers an event with a JSON payload to every web view that exists now.
  virtual void emit_event(std::string_view event, std::string payload_json) = 0;

  virtual bool has_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult show_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult hide_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult focus_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult minimize_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult maximize_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult unmaximize_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_maximized(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult close_window(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult start_dragging(std::string_view label) = 0;
  [[nodiscard]] virtual ShellResult create_window(const WindowSpec& spec) = 0;

  [[nodiscard]] virtual ShellResult create_tray(const TraySpec& spec) = 0;

  // A warning-style message dialog with OK and Cancel; true when the user chose OK.
  virtual bool confirm(std::string_view title, std::string_view message) = 0;

  // Ends the program with the code once the current UI work is done.
  virtual void exit(int code) = 0;
};

}  // namespace velmora
