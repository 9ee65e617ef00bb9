// Opening Codex for the user: quit it, write its configuration, choose the remote-debugging
// port, open the app bundle with it, attach the page enhancement and remember the port.
#include "launcher/start_codex.h"

#include "account/settings_store.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "core/payload.h"
#include "core/settings.h"
#include "devtools/page_enhancement.h"
#include "launcher/codex_process.h"
#include "platform/blocking.h"
#include "platform/opener.h"
#include "platform/platform_texts.h"
#include "util/file_helpers.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"
#include "vault/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// Binds a TCP listener on 127.0.0.1 at `port` the way Codex's own DevTools server binds it
// (address reuse on, so the TIME_WAIT connections of a Codex that just quit do not count, while
// a live listener still does) and closes it again. The port that was bound (the system's choice
// for 0), or the system's error text.
std::expected<std::uint16_t, std::string> probe_loopback_port(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(std::string(std::strerror(errno)));
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 1) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return ntohs(bound.sin_port);
}

}  // namespace

Task<ActionResult> start_codex(App& app,
                               AppState& state,
                               const nlohmann::json& payload,
                               StartCodexMode mode) {
  const bool restart = mode.restart;
  const bool skip_prepare = mode.skip_prepare;
  emit_status(app, restart ? "正在重启 Codex…" : "正在启动 Codex…");

  if (!skip_prepare) {
    auto quit = co_await quit_running_codex(app, state);
    if (!quit)
      co_return std::unexpected(quit.error());
    std::string warning;
    {
      auto vault = co_await state.vault_state.lock();
      auto written = write_codex_files_for_start(*vault, state.codex_home, state.config_dir,
                                                 app.keychain(), warning);
      if (!written)
        co_return std::unexpected(written.error());
    }
    if (!warning.empty())
      emit_log(app, warning, "error");
  }

  std::uint16_t port = kDefaultDebugPort;
  {
    auto settings = co_await state.app_settings.lock();
    port = read_start_debug_port(payload, settings->debugPort);
  }

  std::optional<std::string> remembered;
  {
    auto slot = co_await state.codex_app_path.lock();
    remembered = *slot;
  }
  std::string bundle;
  if (remembered && check_path_exists(*remembered)) {
    bundle = *remembered;
  } else {
    auto found = find_codex_bundles();
    if (found.empty())
      co_return std::unexpected(std::string(kNoCodexBundle));
    bundle = found.front().string();
  }

  std::uint16_t port_to_use = port;
  if (!probe_loopback_port(port)) {
    auto assigned = probe_loopback_port(0);
    if (!assigned)
      co_return std::unexpected(assigned.error());
    port_to_use = *assigned;
  }

  emit_status(app, "正在启动 Codex…");

  if (!is_valid_utf8(bundle))
    co_return std::unexpected(std::string("Codex 安装路径无效。"));

  std::vector<std::string> arguments{"-a", bundle, "--args",
                                     "--remote-debugging-port=" + std::to_string(port_to_use),
                                     "--remote-debugging-address=127.0.0.1"};
  auto launch = [arguments = std::move(arguments)] { return opener_result(run_opener(arguments)); };
  auto opened = co_await run_blocking(app.runtime(), std::move(launch));
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));

  emit_log(app, std::string(platform_texts::kCodexStartedLog), "info");

  auto attached = co_await attach_codex_page(
      app, port_to_use, codex_endpoint_owner(app.runtime(), std::filesystem::path(bundle)));
  if (!attached)
    co_return std::unexpected(attached.error());

  if (port_to_use != port)
    emit_log(app, "默认连接通道不可用，已自动选择可用通道。", "info");

  {
    auto settings = co_await state.app_settings.lock();
    settings->debugPort = port_to_use;
    auto saved = save_settings(*settings, state.settings_path);
    if (!saved)
      co_return std::unexpected(saved.error());
  }

  emit_status(app, "Codex 已启动");
  co_return ActionResult{};
}

}  // namespace velmora
