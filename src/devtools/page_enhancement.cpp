#include "devtools/page_enhancement.h"

#include "core/app.h"
#include "core/app_state.h"
#include "core/embedded_assets.h"
#include "core/host_messages.h"
#include "devtools/balance.h"
#include "devtools/cdp_command.h"
#include "devtools/page_session.h"
#include "devtools/page_target.h"
#include "platform/socket_owner.h"
#include "util/json_value.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace velmora {

namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<void, std::string>;

constexpr auto kAttemptPause = 300ms;
constexpr auto kPortLook = 2ms;
constexpr int kReadyChecks = 20;
constexpr auto kReadyPause = 150ms;
constexpr auto kProbeRetryPause = 150ms;
constexpr auto kWatchdogPeriod = 3s;
constexpr std::uint8_t kWatchdogFailureLimit = 7;

Task<void> pause(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<Outcome> evaluate_ignoring_value(const CdpSession& session, const std::string& script) {
  std::string expression = script;
  auto value = co_await evaluate_page_script(session, std::move(expression));
  if (!value)
    co_return std::unexpected(value.error());
  co_return Outcome{};
}

// Everything of one attempt after the connection: commands, ready wait, scripts, balance,
// probe.
Task<Outcome> prepare_page(App& app, const CdpSession& session, const std::string& script) {
  auto balance = co_await current_balance_push(app);
  if (!balance)
    co_return std::unexpected(std::string("超时"));  // the program is ending
  // The binding and the scripts live in a script world of ours: the page's own scripts and its
  // frames cannot reach them.
  nlohmann::json binding = nlohmann::json::object();
  binding["executionContextName"] = std::string(kPageWorldName);
  binding["name"] = std::string(kPageBindingName);
  // The scripts are registered for every new document and run at once in the document shown
  // (a document still being parsed gets its pieces at its DOMContentLoaded); the balance goes
  // with them once, in a registration of its own that is taken back as soon as it is made. A
  // balance to show goes first, so that the overlay comes up with it; a signed-out state goes
  // after the scripts, to the overlay's renderer.
  auto in_our_world = [](std::string source) {
    nlohmann::json params = nlohmann::json::object();
    params["source"] = std::move(source);
    params["worldName"] = std::string(kPageWorldName);
    params["runImmediately"] = true;
    return params;
  };
  // None of them waits for another's reply: they go out together, so the scripts are
  // registered before the page's next document commits, and the replies are awaited after.
  std::vector<std::pair<std::string, nlohmann::json>> commands;
  commands.emplace_back("Runtime.enable", nlohmann::json::object());
  commands.emplace_back("Page.enable", nlohmann::json::object());
  commands.emplace_back("Network.enable", nlohmann::json::object());
  commands.emplace_back("Page.getFrameTree", nlohmann::json::object());
  commands.emplace_back("Runtime.addBinding", std::move(binding));
  const std::size_t balance_reply = balance->shows_balance ? 5 : 6;
  commands.emplace_back("Page.addScriptToEvaluateOnNewDocument", in_our_world(script));
  commands.emplace(commands.begin() + static_cast<std::ptrdiff_t>(balance_reply),
                   "Page.addScriptToEvaluateOnNewDocument",
                   in_our_world(std::move(balance->expression)));
  auto replies = co_await send_cdp_commands(session, std::move(commands));
  for (const auto& reply : replies) {
    if (!reply)
      co_return std::unexpected(reply.error());
  }
  if (auto frame = main_frame_id(*replies[3]); frame && session.sender->main_frame().empty())
    session.sender->set_main_frame(std::move(*frame));
  if (const nlohmann::json* identifier = json_member(*replies[balance_reply], "identifier")) {
    nlohmann::json params = nlohmann::json::object();
    params["identifier"] = *identifier;
    auto removed = co_await send_cdp_command(session, "Page.removeScriptToEvaluateOnNewDocument",
                                             std::move(params));
    if (!removed)
      co_return std::unexpected(removed.error());
  }

  // The page is looked at again as soon as its documents change or the one shown has been
  // parsed, else every 150 ms; it has at least twenty looks and three seconds to get ready.
  std::string ready_error = "Codex 页面尚未就绪。";
  bool ready = false;
  const auto ready_deadline = std::chrono::steady_clock::now() + kReadyChecks * kReadyPause;
  for (int check = 1; !ready; ++check) {
    std::string expression(kPageReadyExpression);
    auto value = co_await evaluate_page_script(session, std::move(expression));
    if (!value)
      ready_error = value.error();
    else if (value->is_boolean() && value->get<bool>())
      ready = true;
    if (ready)
      break;
    if (check >= kReadyChecks && std::chrono::steady_clock::now() >= ready_deadline)
      break;
    (void)co_await session.sender->wait_for_page_change(kReadyPause);
  }
  if (!ready)
    co_return std::unexpected(ready_error);

  // The document the scripts ran in has its pieces in place once parsed. The balance push that
  // every attach makes then tells that the overlay took it, and is kept as sent.
  if (session.sender->world_context(kPageWorldName) && co_await probe_page_mount(session)) {
    if (co_await push_balance_to_page(app, session, /*only_when_changed=*/true))
      co_return Outcome{};
  }
  for (int round = 0; round < 2; ++round) {
    if (round == 1)
      co_await pause(kProbeRetryPause);
    auto evaluated = co_await evaluate_ignoring_value(session, script);
    if (!evaluated)
      co_return evaluated;
    auto pushed = co_await push_balance_to_page(app, session);
    if (!pushed)
      co_return pushed;
    auto probed = co_await probe_page_mount(session);
    if (probed || round == 1)
      co_return probed;
  }
  co_return Outcome{};
}

Task<std::expected<CdpSession, EndpointOwnerFailure>> attach_attempt(
    App& app,
    AppState& state,
    std::uint16_t port,
    const EndpointOwnerCheck& check_owner,
    bool& reached_page) {
  reached_page = false;
  auto failed = [](std::string text) {
    return std::unexpected(EndpointOwnerFailure{false, std::move(text)});
  };
  auto owned = co_await check_owner(port);
  if (!owned)
    co_return std::unexpected(std::move(owned.error()));
  auto address = co_await discover_page_target(*state.http_client, port, check_owner);
  if (!address)
    co_return failed(std::move(address.error()));
  owned = co_await check_owner(port);
  if (!owned)
    co_return std::unexpected(std::move(owned.error()));
  // Codex has opened its port and its page: what fails from here on is a real failure.
  reached_page = true;
  std::string origin = address->origin;
  auto session = co_await open_page_session(app, std::move(address->address), origin);
  if (!session)
    co_return failed(std::move(session.error()));
  std::string script = guard_page_enhancement_script(origin);
  auto prepared = co_await prepare_page(app, *session, script);
  if (!prepared) {
    co_await close_page_session(*session);
    co_return failed(std::move(prepared.error()));
  }
  co_return std::move(*session);
}

// The pause after a failed attempt: 300 ms, cut short once the port takes connections when it
// did not at first (Codex is still opening it: the next attempt goes as soon as it is open).
Task<void> pause_before_retry(std::uint16_t port) {
  if (loopback_port_accepts(port)) {
    co_await pause(kAttemptPause);
    co_return;
  }
  const auto end = std::chrono::steady_clock::now() + kAttemptPause;
  while (std::chrono::steady_clock::now() < end) {
    co_await pause(kPortLook);
    if (loopback_port_accepts(port))
      co_return;
  }
}

// A missing piece is put back by evaluating the whole script again, then the balance.
Task<bool> repair_page(App& app, const CdpSession& session, const std::string& script) {
  auto evaluated = co_await evaluate_ignoring_value(session, script);
  if (!evaluated)
    co_return false;
  auto pushed = co_await push_balance_to_page(app, session);
  co_return pushed.has_value();
}

}  // namespace

std::string format_attach_retry_status(int retry) {
  return "正在连接页面增强功能（第 " + std::to_string(retry) + " 次重试）…";
}

std::string join_page_enhancement_script() {
  std::string script;
  for (std::string_view piece : {assets::kBridgeScript, assets::kBalanceOverlayScript,
                                 assets::kContextBarScript, assets::kThreadDeleteScript}) {
    if (!script.empty())
      script += "\n;\n";
    script += piece;
  }
  return script;
}

std::string guard_page_enhancement_script(std::string_view codex_origin) {
  const nlohmann::json origin = std::string(codex_origin);
  return "(function (codexOrigin) {\n"
         "  try {\n"
         "    if (window.top !== window || !codexOrigin || location.origin !== codexOrigin) {\n"
         "      return;\n"
         "    }\n"
         "  } catch (e) {\n"
         "    return;\n"
         "  }\n"
         // Run at the start of a document, the pieces that need its body come up again as soon
         // as the document is parsed, not at their next timer.
         "  var run = function () {\n" +
         join_page_enhancement_script() +
         "\n  };\n"
         "  run();\n"
         "  if (document.readyState === 'loading') {\n"
         "    document.addEventListener('DOMContentLoaded', run, { once: true });\n"
         "  }\n"
         "})(" +
         origin.dump() + ");";
}

Task<std::expected<void, std::string>> probe_page_mount(const CdpSession& session) {
  std::string expression(kMountProbeExpression);
  auto value = co_await evaluate_page_script(session, std::move(expression));
  if (!value)
    co_return std::unexpected(value.error());
  bool mounted = value->is_object();
  for (const char* key : {"bridge", "balance", "context", "contextLoop", "threadDelete"}) {
    if (!mounted)
      break;
    auto it = value->find(key);
    mounted = it != value->end() && it->is_boolean() && it->get<bool>();
  }
  if (mounted)
    co_return Outcome{};
  co_return std::unexpected("页面增强挂载不完整：" + compact_json(*value));
}

Task<ActionResult> attach_codex_page(App& app,
                                     std::uint16_t port,
                                     EndpointOwnerCheck check_owner,
                                     int attempts) {
  auto state = app.state();
  if (!state)
    co_return std::unexpected(std::string("超时"));
  co_await disconnect_page_session(app, *state);
  std::string last_error = "超时";
  std::optional<CdpSession> attached;
  // Codex takes seconds to open its port and load its page: until then the attach waits, and
  // the status says so once. Only an attempt that reached the page and failed is retried as
  // such, and the status counts those.
  int failures = 0;
  bool waiting_said = false;
  bool reached_page = false;
  for (int attempt = 1; attempt <= attempts && !attached; ++attempt) {
    if (attempt > 1 && reached_page) {
      emit_status(app, format_attach_retry_status(++failures));
    } else if (attempt > 1 && !waiting_said) {
      waiting_said = true;
      emit_status(app, std::string(kAttachWaitingStatus));
    }
    auto session = co_await attach_attempt(app, *state, port, check_owner, reached_page);
    if (session) {
      attached = std::move(*session);
      break;
    }
    if (session.error().refused) {
      // Someone else holds the port: Codex cannot get it while they do, so nothing is retried.
      emit_status(app, "Codex 已打开（调试端口不属于 Codex，增强功能未连接）");
      emit_log(app, session.error().text, "error");
      co_return std::unexpected(
          ActionError(std::string(kAttachFailurePrefix) + session.error().text,
                      ActionFailureKind::status_said));
    }
    last_error = std::move(session.error().text);
    co_await pause_before_retry(port);
  }
  if (!attached) {
    emit_status(app, "Codex 已打开（增强功能未连接）");
    co_return std::unexpected(ActionError(std::string(kAttachFailurePrefix) + last_error,
                                          ActionFailureKind::status_said));
  }
  {
    auto slot = co_await state->cdp_session.lock();
    *slot = *attached;
  }
  app.spawn(run_page_watchdog(app, *attached));
  emit_status(app, "Codex 已连接");
  emit_log(app, "已验证余额、上下文与对话工具均已挂载。", "ok");
  co_return ActionResult{};
}

Task<void> run_page_watchdog(App& app, CdpSession session) {
  if (!session.sender)
    co_return;
  std::string script = guard_page_enhancement_script(session.sender->codex_origin());
  std::uint32_t ticks = 0;
  std::uint8_t failures = 0;
  auto next_tick = std::chrono::steady_clock::now() + kWatchdogPeriod;
  for (;;) {
    // Between ticks, a new document of Codex's gets the balance as soon as our world is in it.
    const bool changed =
        co_await session.sender->wait_for_page_change(next_tick - std::chrono::steady_clock::now());
    auto state = app.state();
    if (!state)
      co_return;
    {
      auto slot = co_await state->cdp_session.lock();
      if (!*slot || (*slot)->session_id != session.session_id)
        co_return;
    }
    if (changed) {
      if (!session.sender->shows_foreign_document())
        (void)co_await push_balance_to_page(app, session, /*only_when_changed=*/true);
      if (std::chrono::steady_clock::now() < next_tick)
        continue;
    }
    // Every tick starts three seconds after the previous one has finished.
    next_tick = std::chrono::steady_clock::now() + kWatchdogPeriod;
    // While the window shows a document of another origin there is nothing of ours to keep:
    // the tick counts neither way, and the watchdog is there when Codex's page comes back.
    if (session.sender->shows_foreign_document())
      continue;
    ++ticks;
    // The same balance in the same document is not sent again: the probe below tells whether
    // the pieces are still there.
    auto pushed = co_await push_balance_to_page(app, session, /*only_when_changed=*/true);
    bool healthy = pushed.has_value();
    if (!healthy)
      healthy = co_await repair_page(app, session, script);
    if (ticks % 2 == 0) {
      auto probed = co_await probe_page_mount(session);
      if (!probed)
        healthy = co_await repair_page(app, session, script);
    }
    if (healthy) {
      failures = 0;
    } else {
      if (failures < 255)
        ++failures;
      if (failures > kWatchdogFailureLimit)
        co_return;
    }
    next_tick = std::chrono::steady_clock::now() + kWatchdogPeriod;
  }
}

}  // namespace velmora
