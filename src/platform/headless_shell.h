// A shell without a display. It keeps a registry of windows with their states, records every
// emitted event, window operation, tray and dialog, and answers dialogs as a test tells it.
// The whole core runs against it in tests.
#pragma once

#include "platform/shell.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace velmora {

class HeadlessShell final : public Shell {
 public:
  struct WindowState {
    bool visible = true;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    int dragging = 0;
    WindowSpec spec;
  };
  struct Event {
    std::string name;
    std::string payload_json;
  };
  struct Dialog {
    std::string title;
    std::string message;
    bool answer = false;
  };

  HeadlessShell();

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

  // --- for tests -----------------------------------------------------------------------
  std::vector<Event> events();
  // The payloads of every "velmora:host-message" event so far, as JSON texts.
  std::vector<std::string> host_messages();
  // Waits until at least `count` host messages were emitted; false on time-out.
  bool wait_for_host_messages(std::size_t count, std::chrono::milliseconds timeout);
  void clear_events();
  std::vector<std::string> operations();  // e.g. "hide main", "maximize main"
  std::optional<WindowState> window(std::string_view label);
  void remove_window(std::string_view label);
  void fail_window_operations(std::string error);  // every window operation fails with it
  void fail_window_creation(std::string error);    // every create_window fails with it
  // Every window created so far, in order, with its address, size and initialisation script.
  std::vector<WindowSpec> created_windows();
  std::optional<TraySpec> tray();
  void answer_dialogs(bool ok);
  std::vector<Dialog> dialogs();
  std::optional<int> exit_code();
  bool wait_for_exit(std::chrono::milliseconds timeout);

 private:
  [[nodiscard]] ShellResult window_op(std::string_view op,
                                      std::string_view label,
                                      const std::function<void(WindowState&)>& apply);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<Event> events_;
  std::vector<std::string> operations_;
  std::optional<std::string> window_failure_;
  std::optional<std::string> creation_failure_;
  std::vector<WindowSpec> created_;
  std::optional<TraySpec> tray_;
  bool dialog_answer_ = true;
  std::vector<Dialog> dialogs_;
  std::optional<int> exit_code_;
};

}  // namespace velmora
