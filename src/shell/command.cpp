#include "shell/command.h"

#include "account/relay_client.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "devtools/balance.h"
#include "devtools/page_enhancement.h"
#include "shell/dispatcher.h"
#include "util/user_message.h"

#include <memory>
#include <utility>

namespace velmora {

namespace {

std::string failure_status(std::string_view name, ActionFailureKind kind, std::string_view reason) {
  if (kind == ActionFailureKind::whole_status)
    return std::string(reason);
  std::string_view label = find_action_traits(name).failure_status;
  if (!label.empty())
    return std::string(label) + "：" + std::string(reason);
  return "操作失败：" + std::string(reason);
}

// Whether a launcher action has just taken the launcher-busy flag or given it back.
enum class LauncherFlag { taken, released };

void emit_launcher_operation(App& app, LauncherFlag flag, const std::string& action) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "launcher-operation";
  m["busy"] = flag == LauncherFlag::taken;
  m["action"] = action;
  emit_host_message(app, std::move(m));
}

}  // namespace

std::string start_after_switch_failure(std::string_view done, std::string_view reason) {
  return std::string(done) + std::string(kStartAfterSwitchFailed) +
         format_user_message(std::string(reason));
}

std::string read_action_name(const nlohmann::json& payload) {
  if (!payload.is_object())
    return {};
  auto it = payload.find("action");
  if (it == payload.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

bool is_launcher_action(std::string_view name) {
  return find_action_traits(name).busy == ActionBusy::launcher;
}
bool is_conversation_action(std::string_view name) {
  return find_action_traits(name).busy == ActionBusy::conversation;
}
bool runs_during_conversation_work(std::string_view name) {
  return find_action_traits(name).busy == ActionBusy::during_conversation_work;
}

Task<std::expected<void, std::string>> handle_action(App& app,
                                                     AppState& state,
                                                     nlohmann::json payload) {
  std::string name = read_action_name(payload);

  if (state.history_busy.load() && !runs_during_conversation_work(name)) {
    emit_toast(app, "对话备份/恢复正在进行，请等待完成。", ToastKind::error);
    co_return std::expected<void, std::string>{};
  }
  if (is_conversation_action(name) && state.launcher_busy.load()) {
    emit_toast(app, "正在切换或启动 Codex，请等待完成。", ToastKind::info);
    co_return std::expected<void, std::string>{};
  }
  co_return co_await run_action_frame(app, state, name,
                                      [&] { return dispatch_action(app, state, name, payload); });
}

Task<std::expected<void, std::string>> run_action_frame(App& app,
                                                        AppState& state,
                                                        std::string name,
                                                        ActionBody body) {
  bool owns_launcher = false;
  if (is_launcher_action(name)) {
    bool expected = false;
    if (!state.launcher_busy.compare_exchange_strong(expected, true)) {
      emit_toast(app, "正在处理，请稍候。", ToastKind::info);
      co_return std::expected<void, std::string>{};
    }
    owns_launcher = true;
    emit_launcher_operation(app, LauncherFlag::taken, name);
  }

  ActionResult result;
  try {
    result = co_await body();
  } catch (const std::exception& e) {
    result = std::unexpected(ActionError(e.what()));
  } catch (...) {
    result = std::unexpected(ActionError("操作失败，请稍后重试。"));
  }

  std::string text;
  if (!result) {
    // An attach that failed has already put its own outcome in the status line ("Codex 已打开
    // （增强功能未连接）"): Codex is running, so the start did not fail and that status stands.
    const ActionFailureKind kind = result.error().kind;
    text = format_user_message(std::move(result.error().text));
    // The status line said what was running; it now says what failed and why.
    if (owns_launcher && kind != ActionFailureKind::status_said)
      emit_status(app, failure_status(name, kind, text));
    // The relay has ended the session for good: the stored session is gone, and the page
    // shows the signed-out state.
    if (text == kSessionExpired)
      co_await emit_balance(app);
  }
  if (owns_launcher) {
    state.launcher_busy.exchange(false);
    emit_launcher_operation(app, LauncherFlag::released, name);
  }
  if (!result) {
    emit_toast(app, text, ToastKind::error);
    emit_log(app, "操作失败：" + text, "error");
    co_return std::unexpected(std::move(text));
  }
  co_return std::expected<void, std::string>{};
}

void spawn_handle_action(App& app,
                         nlohmann::json payload,
                         std::function<void(std::expected<void, std::string>)> reply) {
  auto state = app.state();
  if (!state) {
    reply(std::unexpected(
        std::string("state not managed for field `state` on command `handle_action`")));
    return;
  }
  app.spawn([](App& app, std::shared_ptr<AppState> state, nlohmann::json payload,
               std::function<void(std::expected<void, std::string>)> reply) -> Task<void> {
    auto result = co_await handle_action(app, *state, std::move(payload));
    reply(std::move(result));
  }(app, std::move(state), std::move(payload), std::move(reply)));
}

bool invoke_handle_action(App& app, Invocation&& invocation) {
  if (invocation.command != "handle_action")
    return false;
  auto reply = std::move(invocation.reply);
  nlohmann::json& args = invocation.args;
  if (!args.is_object() || !args.contains("payload")) {
    reply(
        std::unexpected(std::string("invalid args `payload` for command `handle_action`: command "
                                    "handle_action missing required key payload")));
    return true;
  }
  spawn_handle_action(app, std::move(args["payload"]),
                      [reply = std::move(reply)](std::expected<void, std::string> result) {
                        if (result) {
                          reply(std::string("null"));
                        } else {
                          reply(std::unexpected(std::move(result.error())));
                        }
                      });
  return true;
}

}  // namespace velmora
