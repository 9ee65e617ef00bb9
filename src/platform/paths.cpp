#include "platform/paths.h"

#include "util/file_helpers.h"

#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> app_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "top.halvorin.velmora";
  }
  auto home = resolve_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".config" / "top.halvorin.velmora";
}

std::expected<fs::path, std::string> downloads_dir() {
  auto home = resolve_home_dir();
  if (!home) return std::unexpected(home.error());
  if (FILE* p = ::popen("/usr/bin/xdg-user-dir DOWNLOAD 2>/dev/null", "r")) {
    char buffer[4096];
    std::string out;
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    fs::path dir(out);
    if (!out.empty() && dir.is_absolute() && dir != *home) return dir;
  }
  return *home / "Downloads";
}

}  // namespace velmora
