#include "platform/paths.h"

#include "util/file_helpers.h"

#include <glib.h>

#include <cstdlib>

namespace velmora {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> app_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "top.halvorin.velmora";
  }
  auto home = resolve_home_dir();
  if (!home)
    return std::unexpected(home.error());
  return *home / ".config" / "top.halvorin.velmora";
}

std::expected<fs::path, std::string> downloads_dir() {
  auto home = resolve_home_dir();
  if (!home)
    return std::unexpected(home.error());
  // The desktop's own answer (user-dirs.dirs), read once per process by GLib.
  if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
    fs::path path(dir);
    if (path.is_absolute() && path.lexically_normal() != home->lexically_normal())
      return path;
  }
  return *home / "Downloads";
}

}  // namespace velmora
