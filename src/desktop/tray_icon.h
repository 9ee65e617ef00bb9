// The menu-bar icon on Linux: an Ayatana AppIndicator (StatusNotifierItem) with a GTK menu.
// Without a StatusNotifier host the indicator simply stays invisible.
#pragma once

#include "platform/shell.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

class TrayIcon {
 public:
  // `on_item` receives the id of a chosen menu item, on the main thread. The icon's picture
  // is written as a PNG into `icon_dir`, a private folder that the indicator host can read.
  [[nodiscard]] static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
      const TraySpec& spec,
      const std::filesystem::path& icon_dir,
      std::function<void(const std::string&)> on_item);
  ~TrayIcon();

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
