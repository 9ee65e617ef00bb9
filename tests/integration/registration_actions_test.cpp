// "register" and "send-code" through the dispatcher against the fake relay service over HTTP:
// what is saved before the checks, each failure text, the request bodies and queries on the
// wire, and the sign-in with the new account.
#include "account/registration.h"
#include "account/settings_store.h"
#include "core/keychain_items.h"
#include "platform/http_client.h"
#include "shell/dispatcher.h"
#include "support/app_fixture.h"
#include "support/fake_relay.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeResponse;

class RegistrationActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORA_RELEASE_API_URL", "http://127.0.0.1:9/releases/latest", 1);
    app.state->http_client = std::make_shared<HttpClient>(app.runtime);
    app.state->settings_path = home.config_dir() / "settings.json";
    std::filesystem::create_directories(home.config_dir());
    auto settings = app.state->app_settings.try_lock();
    settings->baseUrl = "https://relay.example.com";
    settings->debugPort = 9333;
  }

  ActionResult run(std::string name, json payload) {
    app.shell.clear_events();
    return test::run_task(app.runtime, dispatch_action(app.app, *app.state, name, payload));
  }

  // A code the service has mailed to the address.
  std::string mailed_code(const std::string& email) {
    EXPECT_TRUE(run("send-code", {{"baseUrl", relay.base_url()}, {"email", email}}).has_value());
    return relay.verification_code(email).value_or("");
  }

  json form(std::string username, std::string password, std::string email, std::string code) {
    return {{"baseUrl", relay.base_url()},
            {"username", std::move(username)},
            {"password", std::move(password)},
            {"email", std::move(email)},
            {"verificationCode", std::move(code)}};
  }

  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : app.messages())
      out.push_back(m.value("type", ""));
    return out;
  }

  static Task<bool> read_logged_in(AppState& state) {
    auto account = co_await state.account_state.lock();
    co_return account->loggedIn;
  }
  bool logged_in() { return test::run_task(app.runtime, read_logged_in(*app.state)); }

  json settings_file() {
    return json::parse(test::read_file(app.state->settings_path), nullptr, false);
  }

  std::string remembered_password() {
    auto bytes = app.keychain.item(kSettingsPasswordItem);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }

  test::TempHome home;
  test::FakeRelay relay;
  test::HeadlessApp app;
};

TEST_F(RegistrationActionsTest, RegisterCreatesTheAccountAndSignsInWithIt) {
  const std::string code = mailed_code("bob@example.com");
  ASSERT_EQ(code.size(), 6u);
  relay.clear_requests();

  auto result = run("register", form("bob", "密码很安全的一句话", "bob@example.com", code));
  ASSERT_TRUE(result.has_value()) << result.error().text;

  // The body on the wire: members in ascending order, no "aff_code" without one.
  auto posts = relay.requests_to("/api/user/register");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"email":"bob@example.com","password":"密码很安全的一句话",)"
                           R"("username":"bob","verification_code":")" +
                               code + R"("})");
  EXPECT_FALSE(posts[0].header("Authorization").has_value());

  // "register-ok" fills the login form; then balance, toast and log line.
  auto messages = app.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(
      messages[0],
      json({{"type", "register-ok"}, {"username", "bob"}, {"password", "密码很安全的一句话"}}));
  EXPECT_EQ(app.shell.host_messages()[0],
            R"({"password":"密码很安全的一句话","type":"register-ok","username":"bob"})");
  EXPECT_EQ(messages[1]["type"], "balance");
  EXPECT_EQ(messages[1]["loggedIn"], true);
  EXPECT_EQ(messages[2],
            json({{"type", "toast"}, {"message", "注册成功，已自动登录"}, {"error", false}}));
  EXPECT_EQ(messages[3],
            json({{"type", "log"}, {"message", "注册成功并已登录。"}, {"level", "ok"}}));
  EXPECT_TRUE(logged_in());
  EXPECT_EQ(relay.requests_to("/api/user/login").size(), 1u);

  // The settings keep the DevTools port; the password is remembered.
  EXPECT_EQ(settings_file(),
            json({{"baseUrl", relay.base_url()}, {"username", "bob"}, {"debugPort", 9333}}));
  EXPECT_EQ(remembered_password(), "密码很安全的一句话");
}

TEST_F(RegistrationActionsTest, AnInvitationCodeIsSentAsGiven) {
  const std::string code = mailed_code("carol@example.com");
  relay.clear_requests();
  json payload = form("carol", "twenty-characters-ok", "carol@example.com", code);
  payload["affCode"] = " Fk7q ";
  ASSERT_TRUE(run("register", payload).has_value());
  auto body = json::parse(relay.requests_to("/api/user/register").at(0).body);
  EXPECT_EQ(body["aff_code"], " Fk7q ");
  EXPECT_EQ(body["password"], "twenty-characters-ok");
}

TEST_F(RegistrationActionsTest, ChecksFailInOrderAfterTheSettingsAndPasswordAreStored) {
  struct Case {
    const char* label;
    json payload;
    const char* error;
  };
  const std::string twenty_one(21, 'a');
  const Case cases[] = {
      {"no user name", form("", "password123", "d@example.com", "123456"), "请输入用户名和密码。"},
      {"no password", form("dave", "", "", ""), "请输入用户名和密码。"},
      {"seven characters", form("dave", "1234567", "", ""), "密码长度需为 8-20 位。"},
      {"21 ASCII characters", form("dave", twenty_one, "d@example.com", "1"),
       "密码长度需为 8-20 位。"},
      {"seven Chinese characters (21 bytes)", form("dave", "七个中文字符呀", "d@example.com", "1"),
       "密码长度需为 8-20 位。"},
      {"no e-mail", form("dave", "八个中文字符正好", "", "123456"), "请填写邮箱和邮箱验证码。"},
      {"no code", form("dave", "password123", "d@example.com", ""), "请填写邮箱和邮箱验证码。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    relay.clear_requests();
    auto result = run("register", c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_TRUE(relay.requests().empty()) << "no relay request";
    EXPECT_TRUE(app.messages().empty());
    // Saved and remembered before the checks.
    EXPECT_EQ(settings_file()["username"], c.payload["username"]);
    EXPECT_EQ(settings_file()["debugPort"], 9333);
    EXPECT_EQ(remembered_password(), c.payload["password"].get<std::string>());
  }
  EXPECT_FALSE(logged_in());
}

TEST_F(RegistrationActionsTest, ThePasswordLengthCountsCharactersNotBytes) {
  struct Case {
    const char* label;
    std::string password;
  };
  const Case cases[] = {{"eight Chinese characters (24 bytes)", "八个中文字符正好"},
                        {"20 ASCII characters", std::string(20, 'x')},
                        {"8 ASCII characters", "12345678"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string user = "user" + std::to_string(++n);
    const std::string email = user + "@example.com";
    const std::string code = mailed_code(email);
    auto result = run("register", form(user, c.password, email, code));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    // The previous registration's background balance refresh may report in between.
    auto messages = app.messages();
    EXPECT_TRUE(
        std::ranges::any_of(messages, [](const json& m) { return m["type"] == "register-ok"; }));
  }
}

TEST_F(RegistrationActionsTest, RelayFailuresAreShownAndNothingIsSignedIn) {
  const std::string code = mailed_code("erin@example.com");
  struct Case {
    const char* label;
    std::optional<FakeResponse> reply;  // none: the service's own answer
    json payload;
    std::string error;
  };
  relay.add_account({.username = "taken", .password = "whatever1"});
  const Case cases[] = {
      {"wrong code", std::nullopt, form("erin", "password123", "erin@example.com", "000000"),
       "验证码错误或已过期"},
      {"name taken", std::nullopt, form("taken", "password123", "erin@example.com", code),
       "用户名已存在，或已注销"},
      {"bare 429", FakeResponse::text(429, "", "text/plain"),
       form("erin", "password123", "erin@example.com", code), "操作过于频繁，请稍后再试。"},
      {"server error", FakeResponse::text(502, "<html>bad gateway</html>", "text/html"),
       form("erin", "password123", "erin@example.com", code), "服务器暂时异常，请稍后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.reply)
      relay.reply_next("POST", "/api/user/register", *c.reply);
    auto result = run("register", c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_TRUE(app.messages().empty());
  }
  EXPECT_TRUE(relay.requests_to("/api/user/login").empty());
  EXPECT_FALSE(logged_in());
}

TEST_F(RegistrationActionsTest, AnAcceptedRegistrationWhoseSignInFailsSendsNoRegisterOk) {
  const std::string code = mailed_code("frank@example.com");
  relay.reply_next(
      "POST", "/api/user/login",
      FakeResponse::json(200, {{"success", false}, {"message", "管理员关闭了密码登录"}}));
  auto result = run("register", form("frank", "password123", "frank@example.com", code));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "管理员关闭了密码登录");
  EXPECT_TRUE(app.messages().empty()) << "no register-ok, balance, toast or log";
  EXPECT_FALSE(logged_in());
  // The account exists at the service: the next sign-in with it works.
  auto signed_in = run(
      "login", {{"baseUrl", relay.base_url()}, {"username", "frank"}, {"password", "password123"}});
  EXPECT_TRUE(signed_in.has_value()) << signed_in.error().text;
}

TEST_F(RegistrationActionsTest, StorageFailuresEndTheActionWithTheirText) {
  // The keychain refuses: the settings are already saved.
  app.keychain.fail_with(-25308);
  auto expected_keychain = write_keychain_item(app.keychain, kSettingsPasswordItem, "x");
  ASSERT_FALSE(expected_keychain.has_value());
  auto result = run("register", form("gina", "password123", "g@example.com", "1"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, expected_keychain.error());
  EXPECT_EQ(settings_file()["username"], "gina");
  app.keychain.fail_with(std::nullopt);

  // settings.json cannot be written: a folder stands in its place.
  std::filesystem::remove(app.state->settings_path);
  std::filesystem::create_directories(app.state->settings_path / "sub");
  Settings probe;
  auto expected_save = save_settings(probe, app.state->settings_path);
  ASSERT_FALSE(expected_save.has_value());
  result = run("register", form("hank", "password123", "h@example.com", "1"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, expected_save.error());
  EXPECT_NE(remembered_password(), "password123") << "the password is not stored";
  EXPECT_TRUE(relay.requests_to("/api/user/register").empty());
}

TEST_F(RegistrationActionsTest, SendCodeEncodesTheAddressAndSavesNothing) {
  auto result = run("send-code", {{"baseUrl", relay.base_url()}, {"email", "a b+c~d@例.com"}});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  auto sent = relay.requests_to("/api/verification");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/verification?email=a+b%2Bc%7Ed%40%E4%BE%8B.com");
  EXPECT_FALSE(sent[0].header("Authorization").has_value());
  EXPECT_TRUE(relay.verification_code("a b+c~d@例.com").has_value());
  EXPECT_EQ(app.messages(),
            (std::vector<json>{
                {{"type", "toast"}, {"message", "验证码已发送，请查收邮箱"}, {"error", false}},
                {{"type", "log"}, {"message", "验证码已发送。"}, {"level", "ok"}}}));
  EXPECT_FALSE(std::filesystem::exists(app.state->settings_path)) << "the address is not saved";
  EXPECT_EQ(app.state->app_settings.try_lock()->baseUrl, "https://relay.example.com");
}

TEST_F(RegistrationActionsTest, SendCodeFailures) {
  struct Case {
    const char* label;
    std::optional<FakeResponse> reply;
    json payload;
    std::string error;
  };
  const Case cases[] = {
      {"no address", std::nullopt, {{"baseUrl", relay.base_url()}}, "请填写邮箱。"},
      {"address taken",
       std::nullopt,
       {{"baseUrl", relay.base_url()}, {"email", "alice@example.com"}},
       "邮箱地址已被占用"},
      {"rate limited with a message",
       FakeResponse::json(429,
                          {{"success", false}, {"message", "发送过于频繁，请等待 28 秒后再试"}}),
       {{"baseUrl", relay.base_url()}, {"email", "x@example.com"}},
       "操作过于频繁，请稍后再试。"},
      {"bare 429",
       FakeResponse::text(429, "", "text/plain"),
       {{"baseUrl", relay.base_url()}, {"email", "x@example.com"}},
       "操作过于频繁，请稍后再试。"},
  };
  relay.add_account({.username = "alice", .password = "pw", .email = "alice@example.com"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    relay.clear_requests();
    if (c.reply)
      relay.reply_next("GET", "/api/verification", *c.reply);
    auto result = run("send-code", c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_TRUE(app.messages().empty());
    EXPECT_EQ(relay.requests().size(), c.payload.contains("email") ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velmora
