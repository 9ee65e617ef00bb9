#include "desktop/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <exception>
#include <iostream>

namespace velmora {

namespace {
constexpr const char* kIndicatorId = "top.halvorin.velmora";
constexpr const char* kIconName = "velmora-tray";
}  // namespace

struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
  std::vector<std::unique_ptr<std::string>> ids;

  ~Impl() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu)
      gtk_widget_destroy(menu);
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(item), "velmora-tray"));
    auto* id = static_cast<std::string*>(data);
    if (!impl || !impl->on_item)
      return;
    try {
      impl->on_item(*id);
    } catch (const std::exception& e) {
      std::cerr << "tray menu handler failed: " << e.what() << std::endl;
    }
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    const TraySpec& spec,
    const std::filesystem::path& icon_dir,
    std::function<void(const std::string&)> on_item) {
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(on_item);

  const std::size_t expected_size =
      static_cast<std::size_t>(spec.icon_width) * static_cast<std::size_t>(spec.icon_height) * 4;
  bool has_image = !spec.icon_rgba.empty();
  if (has_image) {
    if (spec.icon_width <= 0 || spec.icon_height <= 0 || spec.icon_rgba.size() != expected_size) {
      return std::unexpected(std::string("the tray icon's pixels do not match its size"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 spec.icon_width, spec.icon_height,
                                                 spec.icon_width * 4, nullptr, nullptr);
    GError* error = nullptr;
    auto file = icon_dir / (std::string(kIconName) + ".png");
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("failed to write the tray icon: " + text);
    }
  }

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  for (const TrayItem& item : spec.items) {
    GtkWidget* widget;
    if (item.id.empty()) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      impl->ids.push_back(std::make_unique<std::string>(item.id));
      g_object_set_data(G_OBJECT(widget), "velmora-tray", impl.get());
      g_signal_connect(widget, "activate", G_CALLBACK(Impl::on_activate), impl->ids.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
  }
  gtk_widget_show_all(impl->menu);

  impl->indicator =
      app_indicator_new_with_path(kIndicatorId, has_image ? kIconName : "",
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!impl->indicator)
    return std::unexpected(std::string("failed to create the tray icon"));
  // The indicator protocol has no separate tooltip; hosts show the title instead.
  app_indicator_set_title(impl->indicator, spec.tooltip.c_str());
  if (has_image)
    app_indicator_set_icon_full(impl->indicator, kIconName, spec.tooltip.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

}  // namespace velmora
