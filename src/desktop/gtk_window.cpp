// A top-level window with its WebKit view: the configured main window with its background,
// its size limits and the macOS-style window buttons over the page's own title bar, and the
// plain windows created while the program runs (the payment window).
#include "desktop/gtk_shell_impl.h"

#include <memory>
#include <string>

namespace velmora {

namespace {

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

}  // namespace

void GtkShell::Impl::install_css() {
  css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::expected<WindowEntry*, std::string> GtkShell::Impl::open_window(const NewWindow& spec) {
  if (spec.label.empty())
    return std::unexpected(std::string("a window needs a label"));
  if (find(spec.label)) {
    return std::unexpected("a window with the label `" + spec.label + "` already exists");
  }
  auto entry = std::make_unique<WindowEntry>();
  entry->impl = this;
  entry->label = spec.label;
  entry->navigation =
      spec.settings ? NavigationPolicy::OwnPagesOnly : NavigationPolicy::OwnPagesUntilLeft;

  entry->content = webkit_user_content_manager_new();
  attach_page_api(*entry);
  // The window's own initialisation script (the payment order) runs in the main frame at
  // document start, before the page's scripts, and only on the program's page: the provider's
  // page that the form opens does not see it.
  if (!spec.init_script.empty()) {
    WebKitUserScript* init =
        webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
    webkit_user_content_manager_add_script(entry->content, init);
    webkit_user_script_unref(init);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", entry->content, "settings",
                                             settings, "is-controlled-by-automation",
                                             options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(entry->view);
  g_signal_connect(entry->view, "close", G_CALLBACK(on_view_close), entry.get());
  g_signal_connect(entry->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   entry.get());
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());

  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(entry->window);
  gtk_window_set_title(window, spec.title.c_str());
  if (spec.width > 0 && spec.height > 0) {
    gtk_window_set_default_size(window, spec.width, spec.height);
  }
  g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
  g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroy), entry.get());

  bool visible = true;
  if (const WindowDescription* s = spec.settings) {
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
void GtkShell::Impl::apply_settings(WindowEntry& entry, const WindowDescription& s) {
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
  // The window's own X background too: the server fills the window with it the moment it is
  // mapped. GTK's first draw comes only after the setup hook and the web view's start have let
  // go of the main loop; until then a window without a background shows whatever was beneath
  // it (black, white or stale pixels). "realize" comes again whenever GTK makes a new X window.
  if (s.background.a == 255) {
    g_signal_connect_data(
        entry.window, "realize", G_CALLBACK(on_realize_background), gdk_rgba_copy(&background),
        [](gpointer colour, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(colour)); },
        G_CONNECT_AFTER);
  }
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

GtkWidget* GtkShell::Impl::window_buttons(WindowEntry& entry, const WindowDescription& s) {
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

void GtkShell::Impl::on_realize_background(GtkWidget* window, gpointer colour) {
  // Deprecated because GTK paints its windows itself; the server's fill before that first
  // paint is exactly what is wanted here.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(window), static_cast<GdkRGBA*>(colour));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkShell::Impl::on_window_button(GtkButton* button, gpointer data) {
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

gboolean GtkShell::Impl::on_quit_accelerator(GtkAccelGroup*,
                                             GObject*,
                                             guint,
                                             GdkModifierType,
                                             gpointer data) {
  static_cast<Impl*>(data)->request_exit(0);
  return TRUE;
}

}  // namespace velmora
