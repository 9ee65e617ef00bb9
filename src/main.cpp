// Velmora's entry point.
#include "core/app.h"
#include "core/embedded_assets.h"
#include "desktop/gtk_shell.h"
#include "launcher/installer_download.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/secret_service_keychain.h"
#include "shell/app_config.h"
#include "shell/command.h"
#include "shell/setup.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

namespace {

// The pages of the desktop shell come from the embedded asset table, decompressed.
std::optional<PageAsset> load_page_asset(std::string_view path) {
  const assets::EmbeddedAsset* asset = assets::find_asset(path);
  if (!asset)
    return std::nullopt;
  auto bytes = assets::load_asset(path);
  if (!bytes)
    return std::nullopt;
  return PageAsset{std::move(*bytes), std::string(asset->mime)};
}

}  // namespace

[[noreturn]] void run_application(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (const auto& a : args)
    automation = automation || a == "--automation";
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }

  auto config_dir = app_config_dir();
  std::filesystem::path socket;
  if (config_dir) {
    socket = *config_dir / ".velmora-instance.sock";
    if (GtkShell::hand_over_to_running_instance(socket, args, cwd))
      std::exit(0);
  }

  auto context = run_context_thread();
  if (!context) {
    std::cerr << context.error() << std::endl;
    std::exit(101);
  }

  Runtime runtime;
  SecretServiceKeychain keychain;

  GtkShellOptions options;
  options.identity.application_name = context->config.product_name;
  options.identity.name = context->package.name;
  options.identity.major = context->package.version.major;
  options.identity.minor = context->package.version.minor;
  options.identity.patch = context->package.version.patch;
  options.windows = context->config.windows;
  options.load_asset = load_page_asset;
  options.instance_socket = socket;
  options.automation = automation;
  auto shell = GtkShell::create(&argc, &argv, std::move(options));
  if (!shell) {
    std::cerr << "error while running Velmora: " << shell.error() << std::endl;
    std::exit(1);
  }
  App app(**shell, runtime, keychain);
  ShellHandlers handlers{
      .invoke = [&app](Invocation&& inv) { return invoke_handle_action(app, std::move(inv)); },
      .close_requested =
          [&app](std::string_view label) {
            return handle_window_event_close_requested(app, label);
          },
      .second_launch = [&app](std::vector<std::string> a,
                              std::string c) { show_main_window_on_second_launch(app, a, c); },
      .tray_menu = [&app](std::string_view id) { handle_tray_menu_event(app, id); },
  };
  int code = (*shell)->run(std::move(handlers), [&]() -> std::expected<void, std::string> {
    if (!config_dir)
      return std::unexpected(config_dir.error());
    return setup_app(app, *context, *config_dir);
  });
  std::cout.flush();
  // A download cut short by the exit leaves no partial file.
  remove_partial_installer_downloads();
  // Codex and its enhancement session are left as they are; background tasks end with us.
  std::_Exit(code);
}

}  // namespace velmora

int main(int argc, char** argv) {
  velmora::run_application(argc, argv);
}
