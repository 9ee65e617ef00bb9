// The configuration compiled into the program: identity, the main window, the page grant,
// the embedded assets with their script hashes and the default window icon.
#pragma once

#include "platform/window_description.h"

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
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct AppConfiguration {
  std::string product_name = "Velmora";
  SemVer version;
  std::string identifier = "top.halvorin.velmora";
  std::string frontend_dist = "../frontend";
  std::vector<WindowDescription> windows;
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
[[nodiscard]] std::expected<AppContext, std::string> run_context_thread();

}  // namespace velmora
