// The texts that name the system the program runs on, its programs or its places (the
// keyring, the file manager, the text editor, Codex's folder), as this Linux build shows them.
// Every other text stays where it is used; the relay's User-Agent is read by the service and
// is not one of these.
#pragma once

#include <string_view>

namespace velmora::platform_texts {

// The window's title and the tray icon's tooltip.
inline constexpr std::string_view kWindowTitle = "Velmora Linux";
// The product name with the system, as the page's "settings" message carries it.
inline constexpr std::string_view kSystemName = "Linux";

// Start-up of the page.
inline constexpr std::string_view kReadyStatus = "Linux Shell 启动器就绪";
inline constexpr std::string_view kReadyLog = "Velmora Linux Shell 启动器就绪。";

// Import of API profiles: where the keys are kept.
inline constexpr std::string_view kProfilesSavedToast = "API 已通过系统钥匙串加密保存";

// Starting Codex.
inline constexpr std::string_view kCodexStartedLog = "已启动 Codex，正在连接页面增强功能。";

// The installer download: the disk image is Codex's macOS installer; this system shows it in
// its file manager.
inline constexpr std::string_view kDownloadRevealedToast =
    "下载完成，已在文件管理器中显示 DMG 安装包（需在 Mac 上安装）";
inline constexpr std::string_view kDownloadSavedToast =
    "下载完成，DMG 安装包已保存到“下载”文件夹（需在 Mac 上安装）";
inline constexpr std::string_view kRevealFailedLog = "安装包已下载，但无法在文件管理器中显示：";

// The page's own texts that name a system, a program or a place: the key is the page's
// `data-platform-text` (text) or `data-platform-title` (tooltip) name.
struct PageText {
  std::string_view key;
  std::string_view text;
};
inline constexpr PageText kPageTexts[] = {
    {"app-title", "Velmora · Linux"},
    {"install-tile", "获取 Codex 的 macOS 安装包"},
    {"install-title", "下载 Codex 安装包"},
    {"install-note",
     "请选择要下载的 Mac 芯片版本。Velmora 会在后台把官方 macOS 安装包（DMG）下载到“下载”文件夹，"
     "完成后在文件管理器中显示文件，DMG 需在 Mac 上双击安装。"},
    {"install-running", "正在准备下载 Codex 安装包…"},
    {"guide-option-1", "下载 Apple 芯片版安装包（DMG）"},
    {"guide-option-2", "下载 Intel 芯片版安装包（DMG）"},
    {"codex-root-hint", "打开 ~/.codex"},
    {"codex-config-hint", "使用默认文本编辑器打开 config.toml"},
};

}  // namespace velmora::platform_texts
