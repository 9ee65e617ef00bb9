// Closing a window, and the shell's window operations by label. Closing "main" is up to the
// program's close handler; any other window simply goes.
#include "desktop/gtk_shell_impl.h"

#include <iostream>
#include <string>

namespace velmora {

namespace {

// What a window shows in place of another site's page whose web process ended: that page may
// be the answer to the order form the window posted, and reloading it would post the order
// again.
constexpr const char* kForeignPageCrashed = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Velmora 安全支付</title>
<style>
  html, body { margin: 0; background: #f5f8fc; color: #243247;
    font: 15px -apple-system, BlinkMacSystemFont, "PingFang SC", "Noto Sans CJK SC", "Helvetica Neue", sans-serif; }
  .card { box-sizing: border-box; max-width: 520px; margin: 80px auto 0; padding: 28px 32px; background: #fff;
    border-radius: 18px; box-shadow: 0 12px 36px rgba(36, 50, 71, .12); text-align: center; line-height: 1.7; }
</style>
</head>
<body>
<div class="card" id="payment-crashed">付款页面已崩溃，为避免重复提交订单，页面不会重新加载。如尚未完成付款，请关闭此窗口后重新发起充值。</div>
</body>
</html>
)HTML";

}  // namespace

// A close request as the window manager's close button makes it: "delete-event" decides
// whether the window goes.
void GtkShell::Impl::request_close(WindowEntry& entry) {
  GtkWidget* window = GTK_WIDGET(g_object_ref(entry.window));
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window)) {
    event->any.window = GDK_WINDOW(g_object_ref(gdk_window));
  }
  event->any.send_event = TRUE;
  gboolean handled = FALSE;
  g_signal_emit_by_name(window, "delete-event", event, &handled);
  gdk_event_free(event);
  if (!handled)
    gtk_widget_destroy(window);
  g_object_unref(window);
}

gboolean GtkShell::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  const auto& handler = entry->impl->handlers.close_requested;
  try {
    return handler && handler(entry->label) ? TRUE : FALSE;
  } catch (const std::exception& e) {
    std::cerr << "window close handler failed: " << e.what() << std::endl;
    return FALSE;
  }
}

void GtkShell::Impl::on_window_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  Impl* impl = entry->impl;
  std::string label = entry->label;
  impl->windows.erase(label);
  // Only a WebDriver session ends the main window for good; the program goes with it.
  if (label == "main")
    impl->request_exit(0);
}

void GtkShell::Impl::on_view_close(WebKitWebView*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (entry->impl->options.automation) {
    gtk_widget_destroy(entry->window);
  } else {
    entry->impl->request_close(*entry);
  }
}

void GtkShell::Impl::on_web_process_terminated(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  // Ended on purpose (a WebDriver session, the program's own teardown): nothing to do.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
    return;
  auto* entry = static_cast<WindowEntry*>(data);
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
  // A page that brings its process down each time it loads is not reloaded for ever: after
  // three crashes each within a minute of the one before, the window is left as it is.
  constexpr gint64 kCrashWindow = 60 * G_USEC_PER_SEC;
  constexpr int kMostReloadsInARow = 3;
  const gint64 now = g_get_monotonic_time();
  entry->crashes_in_a_row = entry->last_crash_us != 0 && now - entry->last_crash_us < kCrashWindow
                                ? entry->crashes_in_a_row + 1
                                : 1;
  entry->last_crash_us = now;
  if (entry->crashes_in_a_row > kMostReloadsInARow) {
    std::cerr << "the page of window `" << entry->label << "` " << why << " again ("
              << entry->crashes_in_a_row << " times in a row); it is not reloaded" << std::endl;
    return;
  }
  // A window that has left the program's pages (the payment window) shows the provider's
  // answer to the order form it posted: a reload would post the form again. Its own page is
  // still safe to reload while the form has not gone out, since nothing is posted before the
  // navigation to the provider is allowed.
  if (entry->navigation == NavigationPolicy::OwnPagesUntilLeft && entry->left_own_pages) {
    std::cerr << "the page of window `" << entry->label << "` " << why
              << "; it is not reloaded, so that its form is not posted again" << std::endl;
    webkit_web_view_load_html(view, kForeignPageCrashed, nullptr);
    return;
  }
  std::cerr << "the page of window `" << entry->label << "` " << why << "; reloading it"
            << std::endl;
  webkit_web_view_reload(view);
}

// --------------------------------------------------------------------------------------

bool GtkShell::has_window(std::string_view label) {
  return impl_->on_main([&] { return impl_->find(label) != nullptr; });
}

ShellResult GtkShell::show_window(std::string_view label) {
  return impl_->with_window(label, [](WindowEntry& e) { gtk_widget_show(e.window); });
}

ShellResult GtkShell::hide_window(std::string_view label) {
  return impl_->with_window(label, [](WindowEntry& e) { gtk_widget_hide(e.window); });
}

ShellResult GtkShell::focus_window(std::string_view label) {
  return impl_->with_window(label, [](WindowEntry& e) {
    gtk_window_present(GTK_WINDOW(e.window));
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
  });
}

ShellResult GtkShell::minimize_window(std::string_view label) {
  return impl_->with_window(label,
                            [](WindowEntry& e) { gtk_window_iconify(GTK_WINDOW(e.window)); });
}

ShellResult GtkShell::maximize_window(std::string_view label) {
  return impl_->with_window(label,
                            [](WindowEntry& e) { gtk_window_maximize(GTK_WINDOW(e.window)); });
}

ShellResult GtkShell::unmaximize_window(std::string_view label) {
  return impl_->with_window(label,
                            [](WindowEntry& e) { gtk_window_unmaximize(GTK_WINDOW(e.window)); });
}

std::expected<bool, std::string> GtkShell::is_maximized(std::string_view label) {
  bool maximized = false;
  auto r = impl_->with_window(
      label, [&](WindowEntry& e) { maximized = gtk_window_is_maximized(GTK_WINDOW(e.window)); });
  if (!r)
    return std::unexpected(r.error());
  return maximized;
}

ShellResult GtkShell::close_window(std::string_view label) {
  return impl_->with_window(label, [this](WindowEntry& e) { impl_->request_close(e); });
}

ShellResult GtkShell::start_dragging(std::string_view label) {
  return impl_->on_main([&]() -> ShellResult {
    WindowEntry* entry = impl_->find(label);
    if (!entry)
      return std::unexpected("window not found: " + std::string(label));
    GdkWindow* gdk_window = gtk_widget_get_window(entry->window);
    if (!gdk_window || !gtk_widget_get_visible(entry->window)) {
      return std::unexpected(std::string("the window is not shown"));
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
      return std::unexpected(std::string("no pointer device"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    int button = (mask & GDK_BUTTON1_MASK)   ? 1
                 : (mask & GDK_BUTTON2_MASK) ? 2
                 : (mask & GDK_BUTTON3_MASK) ? 3
                                             : 0;
    // The button was let go before the request arrived: there is nothing left to drag.
    if (button == 0)
      return {};
    gtk_window_begin_move_drag(GTK_WINDOW(entry->window), button, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

ShellResult GtkShell::create_window(const WindowSpec& spec) {
  return impl_->on_main([&]() -> ShellResult {
    Impl::NewWindow w;
    w.label = spec.label;
    w.url = spec.url;
    w.title = spec.title;
    w.width = spec.width;
    w.height = spec.height;
    w.init_script = spec.init_script;
    auto r = impl_->open_window(w);
    if (!r)
      return std::unexpected(r.error());
    return {};
  });
}

}  // namespace velmora
