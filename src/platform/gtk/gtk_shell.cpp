// GtkShell: GTK 3 windows with WebKitGTK views. Pages come from the embedded asset table
// through the "velmora" URI scheme; the page API is injected at document start and talks to
// the host through a script message handler with reply; events reach the pages by evaluating
// a dispatch call. Everything GTK happens on the main thread; the Shell members carry their
// work there and wait for it.
#include "platform/gtk/gtk_shell.h"

#include "shell/app_config.h"
#include "core/embedded_assets.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/tray_icon.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kScheme = "velmora";
constexpr std::string_view kOrigin = "velmora://localhost";
constexpr const char* kMessageChannel = "velmora";

// The page API: window.__VELMORA_SHELL__ = { invoke, listen }. The host delivers events by
// calling window.__VELMORA_SHELL_DISPATCH__(name, payloadJsonText).
constexpr const char* kPageApiScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VELMORA_SHELL__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velmora;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(command, args) {
    var message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(errorText(error));
    }
    return post(message).then(
      function (reply) {
        var answer;
        try {
          answer = JSON.parse(reply);
        } catch (error) {
          throw errorText(error);
        }
        if (answer && answer.ok === true) return answer.result;
        throw answer && typeof answer.error === 'string' ? answer.error : 'invalid reply';
      },
      function (error) {
        throw errorText(error);
      }
    );
  }

  function listen(eventName, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(eventName);
    var list = listeners.get(name);
    if (!list) {
      list = [];
      listeners.set(name, list);
    }
    list.push(handler);
    return Promise.resolve();
  }

  function dispatch(eventName, payloadText) {
    var list = listeners.get(eventName);
    if (!list || list.length === 0) return;
    var payload = JSON.parse(payloadText);
    list.slice().forEach(function (handler) {
      try {
        handler({ event: eventName, payload: payload });
      } catch (error) {
        setTimeout(function () {
          throw error;
        }, 0);
      }
    });
  }

  function define(name, value) {
    Object.defineProperty(window, name, {
      value: value, writable: false, enumerable: false, configurable: false
    });
  }
  define('__VELMORA_SHELL__', Object.freeze({ invoke: invoke, listen: listen }));
  define('__VELMORA_SHELL_DISPATCH__', dispatch);
})();
)JS";

// The page API exists only in the program's own pages; a remote page (the payment
// provider's, after the form was posted) gets neither the API nor the events.
const char* const kOwnPages[] = {"velmora://localhost/*", nullptr};

constexpr const char* kWindowCss = R"CSS(
button.velmora-window-button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0; border: none;
  border-radius: 50%; background-image: none; outline: none;
  box-shadow: inset 0 0 0 1px rgba(0, 0, 0, 0.12);
}
button.velmora-window-button.close { background-color: #ff5f57; }
button.velmora-window-button.minimize { background-color: #febc2e; }
button.velmora-window-button.maximize { background-color: #28c840; }
button.velmora-window-button:hover { box-shadow: inset 0 0 0 1px rgba(0, 0, 0, 0.28); }
button.velmora-window-button:active { box-shadow: inset 0 0 0 6px rgba(0, 0, 0, 0.18); }
)CSS";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "payment.html" -> velmora://localhost/payment.html; absolute addresses stay as they are.
std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos)
    return url;
  std::string_view path = url;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(path);
}

bool is_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && starts_with(uri, std::string(kOrigin) + "/");
}

std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// Runs `fn` on the main loop without waiting.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The answer to one invocation, sent at most once and always from the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { finish(std::unexpected(std::string("the command ended without an answer"))); }

  void finish(std::expected<std::string, std::string> result) {
    if (done_.exchange(true))
      return;
    json answer = json::object();
    if (result) {
      json value = json::parse(*result, nullptr, false);
      if (value.is_discarded()) {
        answer["ok"] = false;
        answer["error"] = "the command's result is not JSON";
      } else {
        answer["ok"] = true;
        answer["result"] = std::move(value);
      }
    } else {
      answer["ok"] = false;
      answer["error"] = std::move(result.error());
    }
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    reply_ = nullptr;
    context_ = nullptr;
    post_to_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

struct IncomingLaunch {
  GtkShell::Impl* impl;
  GSocketConnection* connection;
  GDataInputStream* input;
};

struct WindowEntry {
  GtkShell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;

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

}  // namespace

struct GtkShell::Impl {
  explicit Impl(GtkShellOptions o) : options(std::move(o)) {}
  ~Impl() {
    windows.clear();
    tray.reset();
    if (instance_service)
      g_object_unref(instance_service);
    if (css)
      g_object_unref(css);
    if (web_context)
      g_object_unref(web_context);
    if (loop)
      g_main_loop_unref(loop);
  }

  GtkShellOptions options;
  std::thread::id main_thread;
  WebKitWebContext* web_context = nullptr;
  GtkCssProvider* css = nullptr;
  GMainLoop* loop = nullptr;
  bool exit_requested = false;
  int exit_code = 0;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  bool automation_view_given = false;
  std::unique_ptr<TrayIcon> tray;
  fs::path tray_dir;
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

  ShellResult with_window(std::string_view label, const std::function<void(WindowEntry&)>& fn) {
    return on_main([&]() -> ShellResult {
      WindowEntry* entry = find(label);
      if (!entry)
        return std::unexpected("window not found: " + std::string(label));
      fn(*entry);
      return {};
    });
  }

  void request_exit(int code) {
    if (!exit_requested) {
      exit_requested = true;
      exit_code = code;
    }
    if (loop && g_main_loop_is_running(loop))
      g_main_loop_quit(loop);
  }

  // --- web context and pages -----------------------------------------------------------

  void init_web_context() {
    // Nothing of the pages is kept on disk: no cache, cookies, local storage or databases.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request)
                           ? webkit_uri_scheme_request_get_path(request)
                           : "";
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> body;
    const assets::EmbeddedAsset* asset = nullptr;
    if (starts_with(uri, std::string(kOrigin) + "/")) {
      asset = assets::find_asset(path);
      if (asset)
        body = assets::load_asset(path);
    }
    int status = body ? 200 : 404;
    std::string mime = body ? std::string(asset->mime) : "text/plain";
    if (!body)
      body = "Not Found";
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type = starts_with(mime, "text/") ? mime + "; charset=utf-8" : mime;
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Length",
                                std::to_string(g_bytes_get_size(bytes)).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_script_message(WebKitUserContentManager*,
                                    JSCValue* value,
                                    WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    Impl* impl = entry->impl;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
      pending->finish(std::unexpected(std::string("invalid command invocation")));
      return TRUE;
    }
    std::string command = message["command"].get<std::string>();
    if (!is_own_page(entry->view)) {
      pending->finish(std::unexpected("command " + command + " not allowed on this page"));
      return TRUE;
    }
    json args = message.contains("args") ? message["args"] : json::object();
    Invocation invocation;
    invocation.command = command;
    invocation.args_json = args.dump(-1, ' ', false, json::error_handler_t::replace);
    invocation.window_label = entry->label;
    invocation.reply = [pending](std::expected<std::string, std::string> result) {
      pending->finish(std::move(result));
    };
    bool handled = false;
    try {
      handled =
          impl->options.handlers.invoke && impl->options.handlers.invoke(std::move(invocation));
    } catch (const std::exception& e) {
      pending->finish(std::unexpected(std::string(e.what())));
      return TRUE;
    }
    if (!handled)
      pending->finish(std::unexpected("command " + command + " not found"));
    return TRUE;
  }

  void install_css() {
    css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  // --- windows -------------------------------------------------------------------------

  struct NewWindow {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    std::string init_script;
    const WindowSettings* settings = nullptr;  // the configured windows; null for run-time ones
  };

  std::expected<WindowEntry*, std::string> open_window(const NewWindow& spec) {
    if (spec.label.empty())
      return std::unexpected(std::string("a window needs a label"));
    if (find(spec.label)) {
      return std::unexpected("a window with the label `" + spec.label + "` already exists");
    }
    auto entry = std::make_unique<WindowEntry>();
    entry->impl = this;
    entry->label = spec.label;

    entry->content = webkit_user_content_manager_new();
    WebKitUserScript* api =
        webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
    webkit_user_content_manager_add_script(entry->content, api);
    webkit_user_script_unref(api);
    if (!spec.init_script.empty()) {
      WebKitUserScript* init =
          webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(entry->content, init);
      webkit_user_script_unref(init);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(
        entry->content, kMessageChannel, nullptr);
    g_signal_connect(entry->content, "script-message-with-reply-received::velmora",
                     G_CALLBACK(on_script_message), entry.get());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", entry->content, "settings",
                                               settings, "is-controlled-by-automation",
                                               options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(entry->view);
    g_signal_connect(entry->view, "close", G_CALLBACK(on_view_close), entry.get());

    entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(entry->window);
    gtk_window_set_title(window, spec.title.c_str());
    if (spec.width > 0 && spec.height > 0) {
      gtk_window_set_default_size(window, spec.width, spec.height);
    }
    g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
    g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroy), entry.get());

    bool visible = true;
    if (const WindowSettings* s = spec.settings) {
      visible = s->visible;
      apply_settings(*entry, *s);
    } else {
      gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));
    }

    webkit_web_view_load_uri(entry->view, page_address(spec.url).c_str());
    WindowEntry* raw = entry.get();
    windows.emplace(spec.label, std::move(entry));
    if (visible) {
      gtk_widget_show_all(raw->window);
      gtk_window_present(window);
    }
    return raw;
  }

  // The configured main window: sizes, background and the macOS-style window buttons drawn
  // over the page's own title bar.
  void apply_settings(WindowEntry& entry, const WindowSettings& s) {
    GtkWindow* window = GTK_WINDOW(entry.window);
    gtk_window_set_resizable(window, s.resizable);
    gtk_window_set_deletable(window, s.closable);
    gtk_window_set_keep_above(window, s.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_focus_on_map(window, s.focused);
    if (s.center)
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (s.maximized)
      gtk_window_maximize(window);
    if (s.fullscreen)
      gtk_window_fullscreen(window);

    GdkRGBA background{s.background.r / 255.0, s.background.g / 255.0, s.background.b / 255.0,
                       s.background.a / 255.0};
    webkit_web_view_set_background_color(entry.view, &background);
    GtkCssProvider* provider = gtk_css_provider_new();
    char* rule =
        g_strdup_printf("window { background-color: rgba(%d, %d, %d, %.4f); }", s.background.r,
                        s.background.g, s.background.b, s.background.a / 255.0);
    gtk_css_provider_load_from_data(provider, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(entry.window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(entry.view));
    gtk_widget_set_size_request(overlay, s.min_width, s.min_height);
    gtk_container_add(GTK_CONTAINER(entry.window), overlay);

    if (!s.decorations) {
      gtk_window_set_decorated(window, FALSE);
    } else if (s.overlay_title_bar) {
      // The page draws the title bar: the window gets no title bar of its own (an empty,
      // hidden one keeps the client-side frame) and the window buttons float over the page.
      GtkWidget* no_titlebar = gtk_event_box_new();
      gtk_widget_set_no_show_all(no_titlebar, TRUE);
      gtk_window_set_titlebar(window, no_titlebar);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(entry, s));
    }

    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_accel_group_connect(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(on_quit_accelerator), this, nullptr));
    gtk_window_add_accel_group(window, accelerators);
    g_object_unref(accelerators);
  }

  GtkWidget* window_buttons(WindowEntry& entry, const WindowSettings& s) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_start(box, s.traffic_light_x);
    gtk_widget_set_margin_top(box, s.traffic_light_y);
    struct Button {
      const char* kind;
      bool enabled;
    };
    const Button buttons[] = {
        {"close", s.closable},
        {"minimize", s.minimizable},
        {"maximize", s.maximizable && s.resizable},
    };
    for (int i = 0; i < 3; ++i) {
      const Button& b = buttons[i];
      GtkWidget* button = gtk_button_new();
      GtkStyleContext* style = gtk_widget_get_style_context(button);
      gtk_style_context_add_class(style, "velmora-window-button");
      gtk_style_context_add_class(style, b.kind);
      gtk_widget_set_can_focus(button, FALSE);
      gtk_widget_set_focus_on_click(button, FALSE);
      gtk_widget_set_sensitive(button, b.enabled);
      gtk_widget_set_size_request(button, 12, 12);
      gtk_widget_set_valign(button, GTK_ALIGN_START);
      g_object_set_data(G_OBJECT(button), "velmora-window-button", GINT_TO_POINTER(i));
      g_signal_connect(button, "clicked", G_CALLBACK(on_window_button), entry.window);
      gtk_container_add(GTK_CONTAINER(box), button);
    }
    return box;
  }

  static void on_window_button(GtkButton* button, gpointer data) {
    GtkWindow* window = GTK_WINDOW(data);
    switch (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "velmora-window-button"))) {
      case 0:
        gtk_window_close(window);
        break;
      case 1:
        gtk_window_iconify(window);
        break;
      default:
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
    }
  }

  // A close request as the window manager's close button makes it: "delete-event" decides
  // whether the window goes.
  void request_close(WindowEntry& entry) {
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

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    const auto& handler = entry->impl->options.handlers.close_requested;
    try {
      return handler && handler(entry->label) ? TRUE : FALSE;
    } catch (const std::exception& e) {
      std::cerr << "window close handler failed: " << e.what() << std::endl;
      return FALSE;
    }
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    Impl* impl = entry->impl;
    std::string label = entry->label;
    impl->windows.erase(label);
    // Only a WebDriver session ends the main window for good; the program goes with it.
    if (label == "main")
      impl->request_exit(0);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    if (entry->impl->options.automation) {
      gtk_widget_destroy(entry->window);
    } else {
      entry->impl->request_close(*entry);
    }
  }

  static gboolean on_quit_accelerator(GtkAccelGroup*,
                                      GObject*,
                                      guint,
                                      GdkModifierType,
                                      gpointer data) {
    static_cast<Impl*>(data)->request_exit(0);
    return TRUE;
  }

  // --- WebDriver sessions --------------------------------------------------------------

  static void on_automation_started(WebKitWebContext*,
                                    WebKitAutomationSession* session,
                                    gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    const AppPackageInfo& package = impl->options.context->package;
    webkit_application_info_set_name(info, package.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(package.version.major),
                                        static_cast<guint64>(package.version.minor),
                                        static_cast<guint64>(package.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->automation_view_given)
      return nullptr;
    WindowEntry* main = impl->find("main");
    if (!main)
      return nullptr;
    impl->automation_view_given = true;
    return main->view;
  }

  // --- single instance -----------------------------------------------------------------

  void start_instance_listener() {
    if (options.instance_socket.empty())
      return;
    auto fd = open_instance_listener(options.instance_socket);
    if (!fd) {
      std::cerr << "the single-instance guard is not available: " << fd.error() << std::endl;
      return;
    }
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(*fd, &error);
    if (!socket) {
      std::cerr << "the single-instance guard is not available: " << error->message << std::endl;
      g_clear_error(&error);
      ::close(*fd);
      return;
    }
    owns_instance_socket = true;
    instance_service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(instance_service), socket, nullptr,
                                      &error)) {
      std::cerr << "the single-instance guard is not available: " << error->message << std::endl;
      g_clear_error(&error);
    }
    g_object_unref(socket);
    g_signal_connect(instance_service, "incoming", G_CALLBACK(on_incoming_launch), this);
    g_socket_service_start(instance_service);
  }

  static gboolean on_incoming_launch(GSocketService*,
                                     GSocketConnection* connection,
                                     GObject*,
                                     gpointer data) {
    auto* launch = new IncomingLaunch{
        static_cast<Impl*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)),
        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
    g_data_input_stream_read_line_async(launch->input, G_PRIORITY_DEFAULT, nullptr, on_launch_line,
                                        launch);
    return TRUE;
  }

  static void on_launch_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* launch = static_cast<IncomingLaunch*>(data);
    gsize length = 0;
    char* line =
        g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    LaunchRequest request = decode_launch_request(line ? std::string(line, length) : "");
    g_free(line);
    const auto& handler = launch->impl->options.handlers.second_launch;
    try {
      if (handler)
        handler(std::move(request.args), std::move(request.cwd));
    } catch (const std::exception& e) {
      std::cerr << "second-launch handler failed: " << e.what() << std::endl;
    }
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(launch->connection));
    g_output_stream_write_all(output, "ok\n", 3, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(launch->connection), nullptr, nullptr);
    g_object_unref(launch->input);
    g_object_unref(launch->connection);
    delete launch;
  }

  // --- tray ----------------------------------------------------------------------------

  std::expected<fs::path, std::string> make_tray_dir() {
    if (!tray_dir.empty())
      return tray_dir;
    fs::path base = "/tmp";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && *runtime && fs::path(runtime).is_absolute() && fs::is_directory(runtime)) {
      base = runtime;
    }
    std::string pattern = (base / "velmora-tray-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      return std::unexpected("failed to create a folder for the tray icon: " +
                             std::string(std::strerror(errno)));
    }
    tray_dir = pattern;
    return tray_dir;
  }

  void cleanup() {
    if (instance_service)
      g_socket_service_stop(instance_service);
    if (owns_instance_socket)
      ::unlink(options.instance_socket.c_str());
    owns_instance_socket = false;
    tray.reset();
    if (!tray_dir.empty()) {
      std::error_code ignored;
      fs::remove_all(tray_dir, ignored);
      tray_dir.clear();
    }
  }
};

// --------------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (impl_)
    impl_->cleanup();
}

bool GtkShell::hand_over_to_running_instance(const fs::path& socket,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd) {
  if (socket.empty())
    return false;
  return send_launch_request(socket, LaunchRequest{args, cwd});
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(int* argc,
                                                                       char*** argv,
                                                                       GtkShellOptions options) {
  if (!options.context)
    return std::unexpected(std::string("no application configuration"));
  if (!gtk_init_check(argc, argv)) {
    return std::unexpected(std::string("failed to initialize GTK: no display available"));
  }
  const AppContext& context = *options.context;
  g_set_application_name(context.config.product_name.c_str());
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->main_thread = std::this_thread::get_id();
  impl->init_web_context();
  impl->install_css();
  for (const WindowSettings& settings : context.config.windows) {
    Impl::NewWindow spec;
    spec.label = settings.label;
    spec.url = settings.url;
    spec.title = settings.title;
    spec.width = settings.width;
    spec.height = settings.height;
    spec.settings = &settings;
    if (auto r = impl->open_window(spec); !r)
      return std::unexpected(r.error());
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(std::function<std::expected<void, std::string>()> setup) {
  Impl* impl = impl_.get();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  struct SetupCall {
    Impl* impl;
    std::function<std::expected<void, std::string>()> setup;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<SetupCall*>(data);
        std::expected<void, std::string> result;
        try {
          result = call->setup ? call->setup() : std::expected<void, std::string>{};
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        }
        if (!result) {
          std::cerr << "Failed to setup app: error encountered during setup hook: "
                    << result.error() << std::endl;
          call->impl->request_exit(1);
        } else {
          call->impl->start_instance_listener();
        }
        return G_SOURCE_REMOVE;
      },
      new SetupCall{impl, std::move(setup)},
      [](gpointer data) { delete static_cast<SetupCall*>(data); });
  // Termination by a signal still removes the instance socket and the tray's folder.
  struct StopSignal {
    Impl* impl;
    int signal;
  };
  StopSignal stops[] = {{impl, SIGTERM}, {impl, SIGINT}, {impl, SIGHUP}};
  guint sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = g_unix_signal_add(
        stops[i].signal,
        [](gpointer data) -> gboolean {
          auto* stop = static_cast<StopSignal*>(data);
          stop->impl->request_exit(128 + stop->signal);
          return G_SOURCE_CONTINUE;
        },
        &stops[i]);
  }
  if (!impl->exit_requested)
    g_main_loop_run(impl->loop);
  for (guint source : sources)
    g_source_remove(source);
  impl->cleanup();
  return impl->exit_code;
}

void GtkShell::emit_event(std::string_view event, std::string payload_json) {
  impl_->on_main([&] {
    std::string script = "window.__VELMORA_SHELL_DISPATCH__ && window.__VELMORA_SHELL_DISPATCH__(" +
                         json_string(event) + ", " + json_string(payload_json) + ");";
    for (auto& [label, entry] : impl_->windows) {
      if (!is_own_page(entry->view))
        continue;
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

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

ShellResult GtkShell::create_tray(const TraySpec& spec) {
  return impl_->on_main([&]() -> ShellResult {
    auto dir = impl_->make_tray_dir();
    if (!dir)
      return std::unexpected(dir.error());
    Impl* impl = impl_.get();
    auto tray = TrayIcon::create(spec, *dir, [impl](const std::string& id) {
      if (impl->options.handlers.tray_menu)
        impl->options.handlers.tray_menu(id);
    });
    if (!tray)
      return std::unexpected(tray.error());
    impl->tray = std::move(*tray);
    return {};
  });
}

bool GtkShell::confirm(std::string_view title, std::string_view message) {
  return impl_->on_main([&] {
    std::string title_text(title);
    std::string message_text(message);
    GtkWindow* parent = nullptr;
    if (WindowEntry* main = impl_->find("main"); main && gtk_widget_get_visible(main->window)) {
      parent = GTK_WINDOW(main->window);
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title_text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             message_text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK;
  });
}

void GtkShell::exit(int code) {
  impl_->on_main([&] { impl_->request_exit(code); });
}

}  // namespace velmora
