// The start signal and the account and site actions through the dispatcher, against the fake
// relay service over HTTP, a temporary HOME and a recording default browser.
#include "shell/account_actions.h"
#include "account/account.h"
#include "account/relay_client.h"
#include "core/codex_paths.h"
#include "core/keychain_items.h"
#include "core/settings.h"
#include "core/vault_state.h"
#include "platform/http_client.h"
#include "shell/command.h"
#include "shell/dispatcher.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/desktop_stubs.h"
#include "support/fake_relay.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "util/url.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora {
namespace {

using nlohmann::json;

class AccountActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORA_RELEASE_API_URL", "http://127.0.0.1:9/releases/latest", 1);
    ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1);
    app.state->http_client = std::make_shared<HttpClient>(app.runtime);
    app.state->settings_path = home.config_dir() / "settings.json";
    std::filesystem::create_directories(home.config_dir());
    *app.state->vault_state.try_lock() = make_default_vault(home.path().string());
    app.state->codex_home = codex_data_dir(home.path());
    app.state->config_dir = home.config_dir();
    relay.add_account({.username = "alice", .password = "pw", .quota = 2500000});
  }

  ActionResult run(std::string name, json payload = json::object()) {
    app.shell.clear_events();
    return test::run_task(app.runtime, dispatch_action(app.app, *app.state, name, payload));
  }

  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : app.messages())
      out.push_back(m.value("type", ""));
    return out;
  }

  // The lock is awaited: a background refresh may hold it.
  static Task<bool> read_logged_in(AppState& state) {
    auto account = co_await state.account_state.lock();
    co_return account->loggedIn;
  }
  bool logged_in() { return test::run_task(app.runtime, read_logged_in(*app.state)); }

  std::string settings_file() { return test::read_file(app.state->settings_path); }

  test::TempHome home;
  test::FakeRelay relay;
  test::HeadlessApp app;
};

TEST_F(AccountActionsTest, UiReadySendsTheInitialStateInOrder) {
  struct Case {
    const char* label;
    std::optional<std::string> stored;
    std::string expected;
  };
  const Case cases[] = {{"remembered", "秘密 pw", "秘密 pw"},
                        {"missing", std::nullopt, ""},
                        {"not utf-8", std::string("\xff\xfe", 2), ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    delete_keychain_item(app.keychain, kSettingsPasswordItem);
    if (c.stored) {
      ASSERT_TRUE(write_keychain_item(app.keychain, kSettingsPasswordItem, *c.stored));
    }
    ASSERT_TRUE(run("ui-ready").has_value());
    EXPECT_EQ(types(), (std::vector<std::string>{"assets", "settings", "balance", "status",
                                                 "routes", "log"}));
    auto messages = app.messages();
    EXPECT_EQ(
        messages[0],
        json({{"type", "assets"}, {"appLogo", "app-logo.png"}, {"supportQr", "support-qr.png"}}));
    EXPECT_EQ(messages[1]["password"], c.expected);
    EXPECT_EQ(messages[1]["debugPort"], kDefaultDebugPort);
    EXPECT_EQ(messages[1]["appVersion"], "1.0.30");
    EXPECT_EQ(messages[1]["appName"], "Velmora Linux");
    EXPECT_EQ(messages[1]["platformTexts"]["app-title"], "Velmora · Linux");
    EXPECT_EQ(messages[1]["platformTexts"]["codex-root-hint"], "打开 ~/.codex");
    EXPECT_EQ(messages[3]["text"], "Linux Shell 启动器就绪");
    EXPECT_EQ(messages[5]["message"], "Velmora Linux Shell 启动器就绪。");
    EXPECT_EQ(messages[5]["level"], "ok");
  }
  // The upkeep ran and stored the vault.
  auto vault = app.keychain.item(kVaultItem);
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(json::parse(std::string(vault->begin(), vault->end()))["migrationCompleted"], true);
}

// A keychain that refuses the vault's upkeep (missing or locked) is told once; the page still
// gets everything that needs no secret.
TEST_F(AccountActionsTest, UiReadyUpkeepFailureIsToldOnceAndThePageStillStarts) {
  app.keychain.fail_with(-25308);
  auto result = run("ui-ready");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // The account card keeps the failure after the toast: the "keychain" message.
  EXPECT_EQ(types(), (std::vector<std::string>{"toast", "log", "keychain", "assets", "settings",
                                               "balance", "status", "routes", "log"}));
  auto messages = app.messages();
  EXPECT_EQ(messages[0]["error"], true);
  EXPECT_EQ(messages[0]["message"], "操作失败，请稍后重试。")
      << "\"error code -25308\" is no text to show";
  EXPECT_EQ(messages[1]["message"], "操作失败：操作失败，请稍后重试。");
  EXPECT_EQ(messages[1]["level"], "error");
  EXPECT_EQ(messages[2]["available"], false);
  EXPECT_EQ(messages[2]["message"], "操作失败，请稍后重试。");
  EXPECT_EQ(messages[4]["appVersion"], "1.0.30");
  EXPECT_EQ(messages[4]["password"], "");
  EXPECT_EQ(messages[8]["message"], "Velmora Linux Shell 启动器就绪。");
  EXPECT_FALSE(app.keychain.item(kVaultItem).has_value());
}

// Through the command: a session that the relay has ended for good is cleared and the page
// gets the signed-out state, so that it shows the login form.
TEST_F(AccountActionsTest, SessionEndedByTheRelayShowsTheSignedOutState) {
  ASSERT_TRUE(run("login", {{"baseUrl", relay.base_url()},
                            {"username", "alice"},
                            {"password", "pw"},
                            {"debugPort", kDefaultDebugPort}})
                  .has_value());
  ASSERT_TRUE(app.keychain.item(kSessionItem).has_value());
  // The sign-in's own balance refresh runs in the background: it ends before the relay ends
  // the session, so that the refresh below is the one that meets the second 401.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& m : app.messages()) {
      if (m.value("type", "") == "log" && m.value("message", "").starts_with("余额已刷新"))
        return true;
    }
    return false;
  }));
  relay.revoke_sessions();
  relay.expire_access_tokens();
  app.shell.clear_events();
  auto result = test::run_task(app.runtime,
                               handle_action(app.app, *app.state, {{"action", "refresh-balance"}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kSessionExpired);
  EXPECT_FALSE(logged_in());
  EXPECT_FALSE(app.keychain.item(kSessionItem).has_value());
  std::optional<json> balance;
  for (const auto& m : app.messages()) {
    if (m.value("type", "") == "balance")
      balance = m;
  }
  ASSERT_TRUE(balance.has_value());
  EXPECT_EQ((*balance)["loggedIn"], false);
  EXPECT_EQ((*balance)["username"], "");
  EXPECT_EQ((*balance)["balanceText"], "$--");
}

// A launcher action that fails leaves the status naming the failure and its reason, never the
// "正在…" of the work that ended.
TEST_F(AccountActionsTest, FailedLauncherWorkLeavesTheFailureInTheStatus) {
  struct Case {
    const char* action;
    std::string status;          // before the reason
    std::string progress_label;  // empty: the action reports no progress
    std::string reason;          // empty: any
  };
  const Case cases[] = {
      {"import-api", "导入 API 失败", "导入 API 失败", ""},
      {"reset-api-profiles", "重建 API 失败", "API 重建失败", ""},
      {"start-codex", "启动 Codex 失败", "", "未找到 Codex，请先点击“获取 Codex”。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    app.shell.clear_events();
    auto result =
        test::run_task(app.runtime, handle_action(app.app, *app.state, {{"action", c.action}}));
    ASSERT_FALSE(result.has_value());
    std::vector<std::string> statuses;
    std::optional<json> progress;
    for (const auto& m : app.messages()) {
      if (m.value("type", "") == "status")
        statuses.push_back(m.value("text", ""));
      if (m.value("type", "") == "progress")
        progress = m;
    }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), c.status + "：" + result.error());
    if (!c.reason.empty()) {
      EXPECT_EQ(result.error(), c.reason);
    }
    if (!c.progress_label.empty()) {
      ASSERT_TRUE(progress.has_value());
      EXPECT_EQ((*progress)["label"], c.progress_label);
      EXPECT_EQ((*progress)["meta"], result.error());
      EXPECT_EQ((*progress)["error"], true);
    }
  }
}

TEST_F(AccountActionsTest, LoginSavesRemembersAndSignsIn) {
  auto result = run("login", {{"baseUrl", relay.base_url()},
                              {"username", "alice"},
                              {"password", "pw"},
                              {"debugPort", 9333}});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  auto messages = app.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0]["message"], "正在登录。");
  EXPECT_EQ(messages[1], json({{"type", "toast"}, {"message", "登录成功"}, {"error", false}}));
  EXPECT_EQ(messages[2]["message"], "登录成功。");
  EXPECT_EQ(messages[3]["type"], "balance");
  EXPECT_EQ(json::parse(settings_file()),
            json({{"baseUrl", relay.base_url()}, {"username", "alice"}, {"debugPort", 9333}}));
  auto remembered = app.keychain.item(kSettingsPasswordItem);
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(std::string(remembered->begin(), remembered->end()), "pw");
  EXPECT_TRUE(logged_in());
}

TEST_F(AccountActionsTest, RefreshBalanceAndLogout) {
  {
    auto account = app.state->account_state.try_lock();
    auto signed_in = test::run_task(
        app.runtime, login_relay_account(*account, *app.state->http_client, app.keychain,
                                         relay.base_url(), "alice", "pw"));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  }
  ASSERT_TRUE(write_keychain_item(app.keychain, kSettingsPasswordItem, "pw"));
  ASSERT_TRUE(run("refresh-balance").has_value());
  EXPECT_EQ(types(), (std::vector<std::string>{"balance", "log"}));
  EXPECT_EQ(app.messages()[1]["message"], "余额已刷新：$5");

  ASSERT_TRUE(run("logout").has_value());
  EXPECT_EQ(types(), (std::vector<std::string>{"balance", "log"}));
  EXPECT_EQ(app.messages()[1]["message"], "已退出登录。");
  EXPECT_FALSE(logged_in());
  EXPECT_FALSE(app.keychain.item(kSessionItem).has_value());
  EXPECT_TRUE(app.keychain.item(kSettingsPasswordItem).has_value());

  // Signed out, the refresh fails and nothing is sent.
  EXPECT_FALSE(run("refresh-balance").has_value());
  EXPECT_TRUE(app.messages().empty());
}

// A base address with a user name or password is refused by every action that reads one:
// nothing reaches the relay, settings.json, the remembered password and the settings in
// memory stay as they were.
TEST_F(AccountActionsTest, ABaseAddressWithUserInformationIsNeitherStoredNorSent) {
  ASSERT_TRUE(run("login", {{"baseUrl", relay.base_url()},
                            {"username", "alice"},
                            {"password", "pw"},
                            {"debugPort", 9333}})
                  .has_value());
  ASSERT_TRUE(test::eventually([&] { return !relay.requests_to("/api/user/self").empty(); }));
  const std::string stored = settings_file();
  const std::string host = relay.base_url().substr(std::string("http://").size());
  const std::string addresses[] = {
      "http://alice:pw@" + host,  "http://alice@" + host,
      "http://:pw@" + host + "/", "  HTTP://Alice:PW@" + host + "/v1/  ",
      "http:alice:pw@" + host,
  };
  const char* actions[] = {"login", "register", "send-code"};
  for (const auto& address : addresses) {
    for (const char* action : actions) {
      SCOPED_TRACE(std::string(action) + " " + address);
      relay.clear_requests();
      auto result = run(action, {{"baseUrl", address},
                                 {"username", "mallory"},
                                 {"password", "other"},
                                 {"email", "m@example.com"},
                                 {"verificationCode", "123456"},
                                 {"debugPort", 9444}});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, kBaseUrlUserInfo);
      EXPECT_TRUE(relay.requests().empty()) << relay.requests().front().target;
      EXPECT_EQ(settings_file(), stored);
      auto remembered = app.keychain.item(kSettingsPasswordItem);
      ASSERT_TRUE(remembered.has_value());
      EXPECT_EQ(std::string(remembered->begin(), remembered->end()), "pw");
      auto settings = test::lock_now(app.runtime, app.state->app_settings);
      ASSERT_TRUE(settings);
      EXPECT_EQ(settings->baseUrl, relay.base_url());
      EXPECT_EQ(settings->username, "alice");
    }
  }
  // The page hears the same text as a toast.
  app.shell.clear_events();
  auto result = test::run_task(
      app.runtime, handle_action(app.app, *app.state,
                                 json({{"action", "login"}, {"baseUrl", "http://a:b@" + host}})));
  ASSERT_FALSE(result.has_value());
  auto messages = app.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], json({{"type", "toast"}, {"message", kBaseUrlUserInfo}, {"error", true}}));
}

TEST_F(AccountActionsTest, FailedLoginKeepsTheSavedSettingsAndForgetsAnEmptyPassword) {
  ASSERT_TRUE(write_keychain_item(app.keychain, kSettingsPasswordItem, "old"));
  auto result = run("login", {{"baseUrl", relay.base_url()}, {"password", ""}});
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(app.keychain.item(kSettingsPasswordItem).has_value());
  EXPECT_EQ(json::parse(settings_file())["username"], "");
  EXPECT_FALSE(logged_in());
}

TEST_F(AccountActionsTest, OpenSiteOpensOnlyWebAddresses) {
  test::DesktopStubs stubs;
  app.state->app_settings.try_lock()->baseUrl = "https://relay.example.com";
  ASSERT_TRUE(run("open-site").has_value());
  ASSERT_TRUE(run("open-site", {{"href", "http://a.example/"}}).has_value());
  ASSERT_TRUE(
      run("open-site", {{"href", "http://a.example/"}, {"url", "https://b.example/"}}).has_value());
  EXPECT_EQ(run("open-site", {{"url", "file:///etc/passwd"}}).error().text,
            "只能打开 HTTP 或 HTTPS 地址。");
  EXPECT_EQ(stubs.calls(), (std::vector<std::string>{"gio open https://relay.example.com/",
                                                     "gio open http://a.example/",
                                                     "gio open https://b.example/"}));
}

TEST_F(AccountActionsTest, DownloadUpdateOpensTheSiteOnlyWhenANewerReleaseIsKnown) {
  test::DesktopStubs stubs;
  ASSERT_TRUE(run("download-update").has_value());
  EXPECT_TRUE(app.messages().empty());
  EXPECT_TRUE(stubs.calls().empty());

  *app.state->latest_version.try_lock() = "1.0.31";
  ASSERT_TRUE(run("download-update").has_value());
  ASSERT_EQ(stubs.calls().size(), 1u);
  auto messages = app.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["message"], "已打开 Velmora 官网下载页面");
}

TEST_F(AccountActionsTest, CheckUpdateReportsAFailureAndSucceeds) {
  ASSERT_TRUE(run("check-update").has_value());
  auto messages = app.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "toast");
  EXPECT_EQ(messages[0]["error"], true);
}

}  // namespace
}  // namespace velmora
