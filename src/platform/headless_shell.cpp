#include "platform/headless_shell.h"
#include "platform/platform_texts.h"

namespace velmora {

HeadlessShell::HeadlessShell() {
  WindowState main;
  main.spec.label = "main";
  main.spec.url = "index.html";
  main.spec.title = std::string(platform_texts::kWindowTitle);
  main.spec.width = 480;
  main.spec.height = 760;
  windows_.emplace("main", main);
}

void HeadlessShell::emit_event(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lk(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  changed_.notify_all();
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  return windows_.find(label) != windows_.end();
}

ShellResult HeadlessShell::window_op(std::string_view op,
                                     std::string_view label,
                                     const std::function<void(WindowState&)>& apply) {
  std::lock_guard lk(mutex_);
  operations_.push_back(std::string(op) + " " + std::string(label));
  if (window_failure_)
    return std::unexpected(*window_failure_);
  auto it = windows_.find(label);
  if (it == windows_.end())
    return std::unexpected("window not found");
  apply(it->second);
  return {};
}

ShellResult HeadlessShell::show_window(std::string_view label) {
  return window_op("show", label, [](WindowState& w) {
    w.visible = true;
    w.minimized = false;
  });
}
ShellResult HeadlessShell::hide_window(std::string_view label) {
  return window_op("hide", label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}
ShellResult HeadlessShell::focus_window(std::string_view label) {
  return window_op("focus", label, [](WindowState& w) { w.focused = true; });
}
ShellResult HeadlessShell::minimize_window(std::string_view label) {
  return window_op("minimize", label, [](WindowState& w) { w.minimized = true; });
}
ShellResult HeadlessShell::maximize_window(std::string_view label) {
  return window_op("maximize", label, [](WindowState& w) { w.maximized = true; });
}
ShellResult HeadlessShell::unmaximize_window(std::string_view label) {
  return window_op("unmaximize", label, [](WindowState& w) { w.maximized = false; });
}
std::expected<bool, std::string> HeadlessShell::is_maximized(std::string_view label) {
  bool result = false;
  auto r = window_op("is-maximized", label, [&](WindowState& w) { result = w.maximized; });
  if (!r)
    return std::unexpected(r.error());
  return result;
}
ShellResult HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  operations_.push_back("close " + std::string(label));
  if (window_failure_)
    return std::unexpected(*window_failure_);
  windows_.erase(std::string(label));
  return {};
}
ShellResult HeadlessShell::start_dragging(std::string_view label) {
  return window_op("drag", label, [](WindowState& w) { ++w.dragging; });
}

ShellResult HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lk(mutex_);
  operations_.push_back("create " + spec.label);
  if (creation_failure_)
    return std::unexpected(*creation_failure_);
  if (windows_.find(spec.label) != windows_.end()) {
    return std::unexpected("a window with the label `" + spec.label + "` already exists");
  }
  WindowState w;
  w.spec = spec;
  w.focused = true;
  windows_.emplace(spec.label, std::move(w));
  created_.push_back(spec);
  return {};
}

ShellResult HeadlessShell::create_tray(const TraySpec& spec) {
  std::lock_guard lk(mutex_);
  tray_ = spec;
  return {};
}

bool HeadlessShell::confirm(std::string_view title, std::string_view message) {
  std::lock_guard lk(mutex_);
  dialogs_.push_back({std::string(title), std::string(message), dialog_answer_});
  return dialog_answer_;
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lk(mutex_);
    if (!exit_code_)
      exit_code_ = code;
  }
  changed_.notify_all();
}

std::vector<HeadlessShell::Event> HeadlessShell::events() {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<std::string> HeadlessShell::host_messages() {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.name == kHostMessageEvent)
      out.push_back(e.payload_json);
  }
  return out;
}

bool HeadlessShell::wait_for_host_messages(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      n += e.name == kHostMessageEvent;
    return n >= count;
  });
}

void HeadlessShell::clear_events() {
  std::lock_guard lk(mutex_);
  events_.clear();
}

std::vector<std::string> HeadlessShell::operations() {
  std::lock_guard lk(mutex_);
  return operations_;
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end())
    return std::nullopt;
  return it->second;
}

void HeadlessShell::remove_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  windows_.erase(std::string(label));
}

void HeadlessShell::fail_window_operations(std::string error) {
  std::lock_guard lk(mutex_);
  window_failure_ = std::move(error);
}

void HeadlessShell::fail_window_creation(std::string error) {
  std::lock_guard lk(mutex_);
  creation_failure_ = std::move(error);
}

std::vector<WindowSpec> HeadlessShell::created_windows() {
  std::lock_guard lk(mutex_);
  return created_;
}

std::optional<TraySpec> HeadlessShell::tray() {
  std::lock_guard lk(mutex_);
  return tray_;
}

void HeadlessShell::answer_dialogs(bool ok) {
  std::lock_guard lk(mutex_);
  dialog_answer_ = ok;
}

std::vector<HeadlessShell::Dialog> HeadlessShell::dialogs() {
  std::lock_guard lk(mutex_);
  return dialogs_;
}

std::optional<int> HeadlessShell::exit_code() {
  std::lock_guard lk(mutex_);
  return exit_code_;
}

bool HeadlessShell::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] { return exit_code_.has_value(); });
}

}  // namespace velmora
