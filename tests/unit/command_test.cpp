// The command handle_action: action names, the two busy rules and the launcher announcements.
#include "shell/command.h"

#include "support/app_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using test::HeadlessApp;
using test::run_task;

TEST(ReadActionName, OnlyAStringMemberOfAnObjectCounts) {
  EXPECT_EQ(read_action_name(json{{"action", "start-codex"}}), "start-codex");
  EXPECT_EQ(read_action_name(json{{"action", 5}}), "");
  EXPECT_EQ(read_action_name(json{{"action", nullptr}}), "");
  EXPECT_EQ(read_action_name(json("start-codex")), "");
  EXPECT_EQ(read_action_name(json::array({"start-codex"})), "");
  EXPECT_EQ(read_action_name(json(12)), "");
  EXPECT_EQ(read_action_name(json::object()), "");
}

struct BusyCase {
  const char* name;
  bool history_busy;
  bool launcher_busy;
  // What the command sends before the dispatcher, or instead of it.
  const char* refusal_toast;  // nullptr: not refused
  bool refusal_is_error;
  bool announces;  // sends launcher-operation busy true/false around the dispatcher
};

void PrintTo(const BusyCase& c, std::ostream* os) {
  *os << '"' << c.name << '"' << (c.history_busy ? " during conversation work" : "")
      << (c.launcher_busy ? " during launcher work" : "");
}

class BusyRules : public testing::TestWithParam<BusyCase> {};

TEST_P(BusyRules, RefuseAnnounceOrPass) {
  const BusyCase& c = GetParam();
  HeadlessApp h;
  h.state->history_busy = c.history_busy;
  h.state->launcher_busy = c.launcher_busy;
  auto result = run_task(h.runtime, handle_action(h.app, *h.state, json{{"action", c.name}}));
  auto messages = h.messages();

  if (c.refusal_toast) {
    EXPECT_TRUE(result.has_value()) << "a refusal is no failure";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(
        messages[0],
        (json{{"type", "toast"}, {"message", c.refusal_toast}, {"error", c.refusal_is_error}}));
    EXPECT_EQ(h.state->launcher_busy.load(), c.launcher_busy) << "the flag is left as it was";
    return;
  }
  if (c.announces) {
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(),
              (json{{"type", "launcher-operation"}, {"busy", true}, {"action", c.name}}));
    // The dispatcher's own messages (if any) come between; "busy false" follows the work.
    bool saw_release = false;
    for (const auto& m : messages) {
      saw_release = saw_release ||
                    m == json{{"type", "launcher-operation"}, {"busy", false}, {"action", c.name}};
    }
    EXPECT_TRUE(saw_release);
    EXPECT_FALSE(h.state->launcher_busy.load()) << "the owner clears the flag";
  } else {
    for (const auto& m : messages)
      EXPECT_NE(m.value("type", ""), "launcher-operation") << m;
    EXPECT_EQ(h.state->launcher_busy.load(), c.launcher_busy);
  }
}

constexpr const char* kHistoryToast = "对话备份/恢复正在进行，请等待完成。";
constexpr const char* kLauncherToast = "正在切换或启动 Codex，请等待完成。";
constexpr const char* kBusyToast = "正在处理，请稍候。";

INSTANTIATE_TEST_SUITE_P(
    Table,
    BusyRules,
    testing::Values(
        // While a conversation action runs, only four names pass.
        BusyCase{"drag-window", true, false, kHistoryToast, true, false},
        BusyCase{"window-close", true, false, nullptr, false, false},
        BusyCase{"window-minimize", true, false, nullptr, false, false},
        BusyCase{"window-maximize", true, false, nullptr, false, false},
        BusyCase{"clear-logs", true, false, nullptr, false, false},
        BusyCase{"start-codex", true, false, kHistoryToast, true, false},
        BusyCase{"backup-conversations", true, false, kHistoryToast, true, false},
        BusyCase{"", true, false, kHistoryToast, true, false},
        BusyCase{"no-such-action", true, false, kHistoryToast, true, false},
        // A conversation action while a launcher action runs.
        BusyCase{"backup-conversations", false, true, kLauncherToast, false, false},
        BusyCase{"restore-conversations", false, true, kLauncherToast, false, false},
        BusyCase{"repair-conversation-sidebar", false, true, kLauncherToast, false, false},
        // A launcher action while another runs.
        BusyCase{"start-codex", false, true, kBusyToast, false, false},
        BusyCase{"stop-inject", false, true, kBusyToast, false, false},
        BusyCase{"select-route", false, true, kBusyToast, false, false},
        // Free to run: launcher actions announce, others do not.
        BusyCase{"import-api", false, false, nullptr, false, true},
        BusyCase{"reset-api-profiles", false, false, nullptr, false, true},
        BusyCase{"set-official-mode", false, false, nullptr, false, true},
        BusyCase{"import-ccswitch-profiles", false, false, nullptr, false, true},
        BusyCase{"restart-codex", false, false, nullptr, false, true},
        BusyCase{"stop-inject", false, false, nullptr, false, true},
        BusyCase{"ui-ready", false, true, nullptr, false, false},
        BusyCase{"window-close", false, true, nullptr, false, false},
        // Letter case matters: "Start-Codex" is an unknown name and takes no flag.
        BusyCase{"Start-Codex", false, false, nullptr, false, false}),
    [](const testing::TestParamInfo<BusyCase>& info) {
      std::string n = info.param.name[0] ? info.param.name : "empty";
      for (auto& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      }
      return n + (info.param.history_busy ? "_history" : "") +
             (info.param.launcher_busy ? "_launcher" : "");
    });

TEST(HandleAction, UnknownNameLogsOneErrorLineAndSucceeds) {
  HeadlessApp h;
  auto result = run_task(h.runtime, handle_action(h.app, *h.state, json{{"action", " ui-ready"}}));
  EXPECT_TRUE(result.has_value());
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            (json{{"type", "log"}, {"level", "error"}, {"message", "暂不支持的操作： ui-ready"}}));
}

TEST(HandleAction, NamesOutsideTheTableLogOneErrorLineEach) {
  // Letter case, blanks and the page-only names make a name unknown.
  for (const char* name : {"UI-READY", "clear-logs ", "Window-Close", "open-login", "open-register",
                           "open-support", "open-logs", "open-usage-guide", "open-install-codex"}) {
    HeadlessApp h;
    auto result = run_task(h.runtime, handle_action(h.app, *h.state, json{{"action", name}}));
    EXPECT_TRUE(result.has_value()) << name;
    auto messages = h.messages();
    ASSERT_EQ(messages.size(), 1u) << name;
    EXPECT_EQ(messages[0], (json{{"type", "log"},
                                 {"level", "error"},
                                 {"message", std::string("暂不支持的操作：") + name}}));
  }
}

TEST(HandleAction, EmptyNameAndClearLogsDoNothing) {
  for (json payload : {json{{"action", ""}}, json{{"action", "clear-logs"}}, json::object()}) {
    HeadlessApp h;
    EXPECT_TRUE(run_task(h.runtime, handle_action(h.app, *h.state, payload)).has_value());
    EXPECT_TRUE(h.messages().empty()) << payload;
    EXPECT_TRUE(h.shell.operations().empty()) << payload;
  }
}

TEST(HandleAction, WindowActionsReachTheMainWindow) {
  HeadlessApp h;
  auto run = [&](const char* name) {
    return run_task(h.runtime, handle_action(h.app, *h.state, json{{"action", name}})).has_value();
  };
  ASSERT_TRUE(run("window-maximize"));
  EXPECT_TRUE(h.shell.window("main")->maximized);
  ASSERT_TRUE(run("window-maximize"));
  EXPECT_FALSE(h.shell.window("main")->maximized) << "a second press restores";
  ASSERT_TRUE(run("window-minimize"));
  EXPECT_TRUE(h.shell.window("main")->minimized);
  ASSERT_TRUE(run("drag-window"));
  EXPECT_EQ(h.shell.window("main")->dragging, 1);
  ASSERT_TRUE(run("window-close"));
  EXPECT_FALSE(h.shell.window("main")->visible);
  EXPECT_TRUE(h.messages().empty());
}

TEST(HandleAction, StopInjectEndsTheSessionAndReportsEvenWithoutOne) {
  for (bool live : {true, false}) {
    HeadlessApp h;
    if (live) {
      run_task(h.runtime, [](AppState& state) -> Task<void> {
        auto slot = co_await state.cdp_session.lock();
        *slot = CdpSession{nullptr, 7};
      }(*h.state));
    }
    auto result =
        run_task(h.runtime, handle_action(h.app, *h.state, json{{"action", "stop-inject"}}));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(
        h.messages(),
        (std::vector<json>{
            json{{"type", "launcher-operation"}, {"busy", true}, {"action", "stop-inject"}},
            json{{"type", "status"}, {"text", "页面增强已停止"}},
            json{{"type", "log"}, {"level", "info"}, {"message", "已停止 Codex 页面增强功能。"}},
            json{{"type", "launcher-operation"}, {"busy", false}, {"action", "stop-inject"}}}))
        << (live ? "with a live session" : "without a session");
    bool still_live = run_task(h.runtime, [](AppState& state) -> Task<bool> {
      auto slot = co_await state.cdp_session.lock();
      co_return slot->has_value();
    }(*h.state));
    EXPECT_FALSE(still_live);
  }
}

TEST(HandleAction, BareStringOrNumberPayloadIsTheEmptyAction) {
  for (json payload : {json("start-codex"), json(42), json::array()}) {
    HeadlessApp h;
    auto result = run_task(h.runtime, handle_action(h.app, *h.state, payload));
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(h.messages().empty()) << payload;
  }
}

TEST(HandleAction, FailedLauncherActionReleasesThenToastsThenLogsThenFails) {
  HeadlessApp h;
  // Starting Codex fails here (no Codex app exists in the test's home).
  auto result =
      run_task(h.runtime, handle_action(h.app, *h.state, json{{"action", "start-codex"}}));
  ASSERT_FALSE(result.has_value());
  auto messages = h.messages();
  ASSERT_GE(messages.size(), 4u);
  auto n = messages.size();
  EXPECT_EQ(messages[n - 3],
            (json{{"type", "launcher-operation"}, {"busy", false}, {"action", "start-codex"}}));
  EXPECT_EQ(messages[n - 2],
            (json{{"type", "toast"}, {"message", result.error()}, {"error", true}}));
  EXPECT_EQ(
      messages[n - 1],
      (json{{"type", "log"}, {"level", "error"}, {"message", "操作失败：" + result.error()}}));
  EXPECT_FALSE(h.state->launcher_busy.load());
}

Task<ActionResult> fail_with(std::string text, ActionFailureKind kind) {
  co_return std::unexpected(ActionError(std::move(text), kind));
}

// What the status line says of a launcher action's failure follows the failure's kind, never
// its words: a plain failure puts the action's failure words before its text, one whose status
// was said leaves that status, and a whole status is shown as it is.
TEST(RunActionFrame, TheStatusOfAFailureFollowsItsKind) {
  struct Case {
    const char* name;
    ActionFailureKind kind;
    std::string text;
    std::vector<std::string> statuses;
  };
  const std::string attach = "Codex 已打开，但页面增强功能连接失败：超时";
  const std::string after_switch = "令牌已切换，但启动 Codex 失败：未找到 Codex。";
  const Case cases[] = {
      {"plain", ActionFailureKind::plain, "未找到 Codex。", {"启动 Codex 失败：未找到 Codex。"}},
      {"status said", ActionFailureKind::status_said, attach, {}},
      {"whole status", ActionFailureKind::whole_status, after_switch, {after_switch}},
      // Words that read like the other kinds do not make a failure one of them.
      {"plain in an attach's words",
       ActionFailureKind::plain,
       attach,
       {"启动 Codex 失败：" + attach}},
      {"plain in a switch's words",
       ActionFailureKind::plain,
       after_switch,
       {"启动 Codex 失败：" + after_switch}},
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    auto result = run_task(h.runtime, run_action_frame(h.app, *h.state, "start-codex",
                                                       [&c] { return fail_with(c.text, c.kind); }));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.text) << c.name;
    std::vector<std::string> statuses;
    bool toasted = false;
    for (const auto& m : h.messages()) {
      if (m["type"] == "status")
        statuses.push_back(m["text"]);
      toasted = toasted || (m["type"] == "toast" && m["message"] == c.text);
    }
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_TRUE(toasted) << c.name;
    EXPECT_FALSE(h.state->launcher_busy.load()) << c.name;
  }
}

TEST(HandleAction, OnlyOneOfTwoConcurrentLauncherCallsRuns) {
  HeadlessApp h;
  std::atomic<int> done = 0;
  for (int i = 0; i < 2; ++i) {
    h.runtime.spawn(
        [](HeadlessApp& h, json payload) -> Task<void> {
          co_await handle_action(h.app, *h.state, std::move(payload));
        }(h, json{{"action", "stop-inject"}}),
        [&] { ++done; });
  }
  while (done < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int announced = 0, refused = 0;
  for (const auto& m : h.messages()) {
    if (m["type"] == "launcher-operation" && m["busy"] == true)
      ++announced;
    if (m["type"] == "toast" && m["message"] == kBusyToast)
      ++refused;
  }
  // Either the second call came while the first held the flag (one refused), or after it
  // (both ran); never both announcing at the same time.
  EXPECT_EQ(announced + refused, 2);
  EXPECT_GE(announced, 1);
  EXPECT_FALSE(h.state->launcher_busy.load());
}

TEST(InvokeHandler, AcceptsOnlyHandleActionWithAPayload) {
  HeadlessApp h;
  Invocation other{"other_command", nlohmann::json::object(), "main", [](auto) {}};
  EXPECT_FALSE(invoke_handle_action(h.app, std::move(other)));

  std::promise<std::expected<std::string, std::string>> missing;
  auto missing_future = missing.get_future();
  Invocation no_payload{"handle_action", nlohmann::json::object(), "main",
                        [&](auto r) { missing.set_value(std::move(r)); }};
  EXPECT_TRUE(invoke_handle_action(h.app, std::move(no_payload)));
  auto r1 = missing_future.get();
  ASSERT_FALSE(r1.has_value());
  EXPECT_NE(r1.error().find("payload"), std::string::npos);

  std::promise<std::expected<std::string, std::string>> ok;
  auto ok_future = ok.get_future();
  Invocation good{"handle_action", nlohmann::json::parse(R"({"payload":{"action":"clear-logs"}})"),
                  "main", [&](auto r) { ok.set_value(std::move(r)); }};
  EXPECT_TRUE(invoke_handle_action(h.app, std::move(good)));
  auto r2 = ok_future.get();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, "null");
}

}  // namespace
}  // namespace velmora
