// The inside of GtkShell, shared by its source files (one per job: the window and its
// decoration, closing and the window operations, the page API and events, the web context with
// the asset scheme, dialogs, the single-instance listener). Only the GTK shell includes it.
#pragma once

#include "desktop/gtk_shell.h"
#include "desktop/tray_icon.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace velmora {

inline constexpr const char* kScheme = "velmora";
inline constexpr std::string_view kOrigin = "velmora://localhost";
inline constexpr const char* kMessageChannel = "velmora";
// The script world of our own in which the message channel lives and events are delivered.
inline constexpr const char* kShellWorld = "velmora-shell";
// The address pattern of the program's own pages, for WebKit's user-script allow lists.
inline const char* const kOwnPages[] = {"velmora://localhost/*", nullptr};

// "payment.html" -> velmora://localhost/payment.html; absolute addresses stay as they are.
std::string page_address(const std::string& url);
// True for an address of the program's own origin, velmora://localhost/….
bool is_own_address(std::string_view uri);

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Runs `fn` on the main loop without waiting.
inline void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Where a window may go. The configured windows (the main window) show only the program's own
// pages. A window created at run time (the payment window) starts on one of our pages and,
// once it has gone to another address (the provider's page its form posts to), never shows
// one of ours again.
enum class NavigationPolicy { OwnPagesOnly, OwnPagesUntilLeft };

struct WindowEntry {
  GtkShell::Impl* impl = nullptr;
  std::string label;
  NavigationPolicy navigation = NavigationPolicy::OwnPagesOnly;
  bool left_own_pages = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // When the view's web process last ended by a crash and was reloaded, and how many times in
  // a row that happened within kCrashWindow of the one before.
  gint64 last_crash_us = 0;
  int crashes_in_a_row = 0;

  ~WindowEntry() {
    if (content) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
    if (view) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_object_unref(view);
    }
  }
};

struct GtkShell::Impl {
  explicit Impl(GtkShellOptions o) : options(std::move(o)) {}
  ~Impl();

  GtkShellOptions options;
  // Set by run(); empty before it.
  ShellHandlers handlers;
  std::thread::id main_thread;
  // Expires with the shell: what was posted to the main loop for it and runs later does nothing.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
  WebKitWebContext* web_context = nullptr;
  GtkCssProvider* css = nullptr;
  GMainLoop* loop = nullptr;
  bool exit_requested = false;
  int exit_code = 0;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  bool automation_view_given = false;
  std::unique_ptr<TrayIcon> tray;
  std::filesystem::path tray_dir;
  GSocketService* instance_service = nullptr;
  bool owns_instance_socket = false;

  // Runs `fn` on the main thread and returns its result; directly when already there.
  template <class F>
  std::invoke_result_t<F&> on_main(F fn) {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == main_thread)
      return fn();
    // Shared, so the main thread may still be leaving set_value() when the waiter returns.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_to_main([&fn, promise] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  }

  WindowEntry* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  [[nodiscard]] ShellResult with_window(std::string_view label,
                                        const std::function<void(WindowEntry&)>& fn) {
    return on_main([&]() -> ShellResult {
      WindowEntry* entry = find(label);
      if (!entry)
        return std::unexpected("window not found: " + std::string(label));
      fn(*entry);
      return {};
    });
  }

  void request_exit(int code);
  void cleanup();

  // --- web context, asset scheme and WebDriver sessions (gtk_web_context.cpp) ----------
  void init_web_context();
  static void serve_asset(WebKitURISchemeRequest* request, gpointer data);
  bool request_from_own_document(WebKitURISchemeRequest* request);
  static void on_automation_started(WebKitWebContext*,
                                    WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

  // --- page API and events (gtk_page_api.cpp) ------------------------------------------
  // Gives the window's pages the page API and connects its message handler.
  void attach_page_api(WindowEntry& entry);
  static gboolean on_script_message(WebKitUserContentManager*,
                                    JSCValue* value,
                                    WebKitScriptMessageReply* reply,
                                    gpointer data);

  // --- the window and its decoration (gtk_window.cpp) ----------------------------------
  void install_css();
  struct NewWindow {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    std::string init_script;
    const WindowDescription* settings = nullptr;  // the configured windows; null for run-time ones
  };
  [[nodiscard]] std::expected<WindowEntry*, std::string> open_window(const NewWindow& spec);
  void apply_settings(WindowEntry& entry, const WindowDescription& s);
  GtkWidget* window_buttons(WindowEntry& entry, const WindowDescription& s);
  static void on_realize_background(GtkWidget* window, gpointer colour);
  static void on_window_button(GtkButton* button, gpointer data);
  static gboolean on_quit_accelerator(GtkAccelGroup*,
                                      GObject*,
                                      guint,
                                      GdkModifierType,
                                      gpointer data);

  // --- navigation policy (gtk_window_policy.cpp) --------------------------------------
  // Refuses the navigations that the window's policy forbids.
  static gboolean on_decide_policy(WebKitWebView*,
                                   WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type,
                                   gpointer data);

  // --- closing (gtk_window_ops.cpp) ----------------------------------------------------
  void request_close(WindowEntry& entry);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  // The view's web process crashed or went over its memory limit: the page is reloaded, so
  // that the window does not stay blank, unless it keeps crashing.
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason,
                                        gpointer data);

  // --- single instance (gtk_instance_listener.cpp) -------------------------------------
  void start_instance_listener();
  static gboolean on_incoming_launch(GSocketService*,
                                     GSocketConnection* connection,
                                     GObject*,
                                     gpointer data);
  static void on_launch_line(GObject* source, GAsyncResult* result, gpointer data);

  // --- tray (gtk_shell.cpp) ------------------------------------------------------------
  [[nodiscard]] std::expected<std::filesystem::path, std::string> make_tray_dir();
};

}  // namespace velmora
