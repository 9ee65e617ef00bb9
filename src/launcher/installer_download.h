// Downloading Codex's macOS installer image into the user's Downloads folder.
#pragma once

#include "platform/async.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class App;

struct CodexInstallerEdition {
  std::string_view action;
  std::string_view label;
  std::string_view path;  // on the installer host
  std::string_view file_name;
};

inline constexpr CodexInstallerEdition kCodexInstallerEditions[] = {
    {"install-apple-silicon", "Apple 芯片版", "/codex-app-prod/Codex.dmg", "Codex.dmg"},
    {"install-intel", "Intel 芯片版", "/codex-app-prod/Codex-latest-x64.dmg",
     "Codex-latest-x64.dmg"},
};

inline constexpr std::uint64_t kInstallerMaxBytes = 1'500'000'000;
inline constexpr std::uint64_t kInstallerMinBytes = 1'048'576;
inline constexpr std::string_view kInstallerTooLarge = "Codex 安装包大小异常，已停止下载。";
// A reply whose content type is text (an error or sign-in page of the host, a proxy's notice)
// is no disk image.
inline constexpr std::string_view kInstallerIsPage =
    "下载 Codex 失败：服务器返回的是网页或文本，不是 Codex 安装包。";

// A download that brings fewer than `stall_bytes_per_second` for `stall_time` has stalled and
// is ended.
struct InstallerDownloadLimits {
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{30};
};

// The installer host: VELMORA_INSTALLER_HOST when set, else the build's setting.
std::string installer_host();
// The host followed by the path.
std::string codex_installer_url(std::string_view path);

// Downloads `url` into the Downloads folder under a free name made from `file_name`, through
// a hidden temporary file, reports progress, and reveals the file. The downloaded file is
// never opened or run. A stalled download ends (`limits`). Hidden partial files of ours that
// an earlier run left in the folder (a crash) are removed first. The error is the raw text.
[[nodiscard]] Task<std::expected<void, std::string>> download_codex_installer(
    App& app,
    std::string url,
    std::string label,
    std::string file_name,
    InstallerDownloadLimits limits = {});

// Removes the hidden partial files of the downloads in progress: the program calls it as it
// exits (a quit, a termination signal), so that no partial file outlives the program.
void remove_partial_installer_downloads();

}  // namespace velmora
