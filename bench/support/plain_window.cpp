// A plain WebKitGTK window on one page file: the reference the window benchmark holds the
// program's main page against. It opens the file in a WebKitWebView (nothing kept on disk, as
// the program's views) in a GtkWindow of the main window's size and, once the page has loaded,
// prints the epoch time of its DOMContentLoaded in milliseconds:
//
//   plain_window [--automation] FILE
//   -> dom-content-loaded=1718000000123.4
//
// With --automation it takes a WebDriver session the way the program does (WebKitWebDriver
// starts it with that switch): the session's browsing context is the window's view, so the
// benchmark reads both pages through the same driver. It ends when its window closes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Plain {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool view_given = false;
};

// The navigation's DOMContentLoaded as an epoch time (ms); 0 while it has not fired.
constexpr const char* kDomContentLoaded =
    "(function(){var n=performance.getEntriesByType('navigation')[0];"
    "return n&&n.domContentLoadedEventStart>0?performance.timeOrigin+n.domContentLoadedEventStart"
    ":0;})()";

void on_evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::fprintf(stderr, "plain_window: %s\n", error->message);
    g_error_free(error);
    return;
  }
  std::printf("dom-content-loaded=%.1f\n", jsc_value_to_double(value));
  std::fflush(stdout);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED)
    return;
  webkit_web_view_evaluate_javascript(view, kDomContentLoaded, -1, nullptr, nullptr, nullptr,
                                      on_evaluated, nullptr);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* plain = static_cast<Plain*>(data);
  if (plain->view_given)
    return nullptr;
  plain->view_given = true;
  return plain->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "plain-window");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

void on_view_close(WebKitWebView*, gpointer data) {
  gtk_widget_destroy(static_cast<Plain*>(data)->window);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool automation = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0)
      automation = true;
    else
      file = argv[i];
  }
  if (!file) {
    std::fprintf(stderr, "usage: plain_window [--automation] FILE\n");
    return 2;
  }
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file, nullptr, &error);
  if (!uri) {
    std::fprintf(stderr, "plain_window: %s\n", error->message);
    g_error_free(error);
    return 2;
  }

  Plain plain;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &plain);
  }
  plain.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_signal_connect(plain.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(plain.view, "close", G_CALLBACK(on_view_close), &plain);

  plain.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(plain.window), "plain window");
  gtk_window_set_default_size(GTK_WINDOW(plain.window), 480, 760);
  g_signal_connect(plain.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(plain.window), GTK_WIDGET(plain.view));
  webkit_web_view_load_uri(plain.view, uri);
  g_free(uri);
  gtk_widget_show_all(plain.window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
