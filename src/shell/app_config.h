// The configuration compiled into the program: identity, the main window, the page grant,
// the embedded assets with their script hashes and the default window icon.
#pragma once

#include "platform/platform_texts.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

namespace assets {
struct EmbeddedAsset;
}

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
};
// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = std::string(platform_texts::kWindowTitle);
  int width = 480;
  int height = 760;
  int min_width = 420;
  int min_height = 620;
  bool center = true;
  bool overlay_title_bar = true;
  bool hidden_title = true;
  int traffic_light_x = 16;
  int traffic_light_y = 17;
  bool accept_first_mouse = true;
  Rgba background{245, 245, 247, 255};
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
};

struct AppConfiguration {
  std::string product_name = "Velmora";
  SemVer version;
  std::string identifier = "top.halvorin.velmora";
  std::string frontend_dist = "../frontend";
  std::vector<WindowSettings> windows;
  bool content_security_policy = false;
  bool global_page_api = true;
  bool macos_private_api = false;
  std::vector<std::string> bundle_icons{"icons/128x128.png", "icons/icon.icns"};
  std::string macos_minimum_system_version = "10.13";
  std::string ios_minimum_system_version = "14.0";
};

struct AppPackageInfo {
  std::string name = "Velmora";
  SemVer version;
  std::string authors = "Velmora";
  std::string description = "Velmora macOS launcher, account, payment and conversation utility";
  std::string crate_name = "velmora";
};

// The one grant: the pages of these windows, loaded from the program's own assets, may use
// the shell's default page functions (command invocation and event subscription).
struct AppCapability {
  std::string identifier = "default";
  std::vector<std::string> windows{"main", "payment"};
  std::vector<std::string> permissions{"core:default"};
  std::vector<std::string> resolved_sets{
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default"};
};

struct AppContext {
  AppConfiguration config;
  AppPackageInfo package;
  AppCapability capability;
  std::span<const unsigned char> icon_rgba;
  unsigned icon_width = 0;
  unsigned icon_height = 0;
  std::span<const assets::EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
};

AppContext generate_app_context(std::span<const assets::EmbeddedAsset> asset_table,
                                std::span<const std::string_view> script_hashes);

// Builds the context on a helper thread with an 8 MiB stack and joins it at once. A thread
// that cannot be created gives "unable to create thread with 8MiB stack: <system error>".
std::expected<AppContext, std::string> run_context_thread();

}  // namespace velmora
