// Sign-in, balance refresh, sign-out and the background refreshes against the fake relay
// service, in both of its authentication generations.
#include "core/host_messages.h"
#include "devtools/balance.h"
#include "support/app_fixture.h"
#include "support/relay_fixture.h"
#include "util/url.h"
#include "util/user_message.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>

namespace velmora {
namespace {

using nlohmann::json;
using test::AuthGeneration;
using test::FakeResponse;
using test::RelayTest;
using test::run_task;

constexpr std::string_view kWrongPassword =
    "Username or password is incorrect, or user has been banned";

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class Login : public RelayTest {
 protected:
  std::expected<void, std::string> login(std::string base,
                                         std::string username,
                                         std::string password) {
    return run_task(runtime, login_relay_account(account, client, keychain, std::move(base),
                                                 std::move(username), std::move(password)));
  }
};

TEST_F(Login, CurrentGenerationFillsTheSessionAndStoresIt) {
  relay.update_account(alice, [](test::FakeAccount& a) { a.password = " pass with blanks "; });
  std::string messy_base = "  " + relay.base_url() + "/?from=page#x ";
  auto r = login(messy_base, "  alice \t", " pass with blanks ");
  ASSERT_TRUE(r.has_value()) << r.error();

  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/user/login");
  EXPECT_EQ(requests[0].body, R"({"password":" pass with blanks ","username":"alice"})");
  EXPECT_FALSE(requests[0].header("Origin")) << "sign-in is sent without a session";

  EXPECT_TRUE(account.loggedIn);
  EXPECT_EQ(account.baseUrl, relay.base_url());
  EXPECT_EQ(account.username, "alice");
  EXPECT_EQ(account.displayName, "Alice");
  EXPECT_EQ(account.userId, std::to_string(alice));
  EXPECT_TRUE(account.accessToken.starts_with("eyJ"));
  EXPECT_GT(account.accessExpiresAt, now_seconds() + 600);
  EXPECT_EQ(account.authSessionId.size(), 36u);
  EXPECT_TRUE(account.cookieHeader.starts_with(
      "new_api_has_session=1; new_api_refresh=" + account.authSessionId + "."))
      << account.cookieHeader;
  EXPECT_EQ(account.balanceText, "$--") << "the money texts wait for the balance refresh";
  EXPECT_EQ(stored_session(), serialize_account_session(account));
}

TEST_F(Login, SignInFailuresLeaveTheSessionAsItWas) {
  int locked = relay.add_account({.username = "bob", .password = "pw", .two_factor = true});
  int banned = relay.add_account({.username = "carol", .password = "pw", .disabled = true});
  (void)locked;
  (void)banned;
  struct Case {
    const char* name;
    const char* username;
    const char* password;
    std::string error;
    bool sends;
  };
  const Case cases[] = {
      {"wrong password", "alice", "wrong", format_user_message(std::string(kWrongPassword)), true},
      {"unknown user", "nobody", "pw", format_user_message(std::string(kWrongPassword)), true},
      {"disabled account", "carol", "pw", format_user_message(std::string(kWrongPassword)), true},
      {"two-factor account", "bob", "pw", std::string(kTwoFactorRequired), true},
      {"blank username", "   ", "pw", std::string(kMissingCredentials), false},
      {"empty password", "alice", "", std::string(kMissingCredentials), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.clear_requests();
    account = make_default_account_state();
    auto r = login(relay.base_url(), c.username, c.password);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(relay.requests().size(), c.sends ? 1u : 0u);
    EXPECT_FALSE(account.loggedIn);
    EXPECT_TRUE(account.accessToken.empty());
    EXPECT_FALSE(stored_session().has_value());
  }
  auto r = login("ftp://" + relay.base_url().substr(7), "alice", "correct horse");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kBaseUrlNotHttp);
}

TEST_F(Login, FailedSignInKeepsAnEarlierStoredSession) {
  sign_in();
  auto stored_before = stored_session();
  AccountState before = account;
  auto r = login(relay.base_url(), "alice", "wrong");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(stored_session(), stored_before);
  EXPECT_EQ(account.accessToken, before.accessToken);
  EXPECT_TRUE(account.loggedIn);
}

// Sign-in replies shaped in every way the reader must cope with.
TEST_F(Login, ReplyShapes) {
  struct Case {
    const char* name;
    const char* data;  // the reply's data member, as JSON text; nullptr: no data member
    std::optional<std::string> error;
    const char* user_id = "";
    const char* display_name = "";
    const char* token = "";
    std::int64_t expires = 0;
    const char* sid = "";
  };
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"2FA wins over a user id and tokens",
       R"({"require_2fa":true,"id":5,"access_token":"t","session":{"sid":"s"}})",
       std::string(kTwoFactorRequired)},
      {"require_2fa as a text does not count", R"({"require_2fa":"true","id":5})", std::nullopt,
       "5", "alice"},
      {"user id only as user_id of the user object",
       R"({"user":{"user_id":42,"display_name":"Answer"}})", std::nullopt, "42", "Answer"},
      {"a present but empty id falls back to the user object", R"({"id":"","user":{"id":7}})",
       std::nullopt, "7", "alice"},
      {"userId in data", R"({"userId":"u-9"})", std::nullopt, "u-9", "alice"},
      {"display_name null in data, user without names",
       R"({"id":1,"display_name":null,"user":{"id":1}})", std::nullopt, "1", "alice"},
      {"display_name empty in data", R"({"id":1,"display_name":""})", std::nullopt, "1", ""},
      {"the user's displayName wins over data's",
       R"({"id":1,"displayName":"D","user":{"displayName":"U"}})", std::nullopt, "1", "U"},
      {"legacy reply", R"({"id":3,"username":"alice","display_name":"Old","role":1,"status":1})",
       std::nullopt, "3", "Old"},
      {"expiry as a float", R"({"id":1,"access_token":"t","access_expires_at":1.7e9})",
       std::nullopt, "1", "alice", "t", 1700000000},
      {"expiry as a text", R"({"id":1,"accessToken":"t","accessExpiresAt":"1700000000.9"})",
       std::nullopt, "1", "alice", "t", 1700000000},
      {"expiry beyond the range", R"({"id":1,"access_expires_at":1e300})", std::nullopt, "1",
       "alice", "", kMax},
      {"session id as id", R"({"id":1,"session":{"id":"sess-2"}})", std::nullopt, "1", "alice", "",
       0, "sess-2"},
      {"session not an object", R"({"id":1,"session":"sid"})", std::nullopt, "1", "alice"},
      {"no user id anywhere", R"({"username":"alice","user":{"name":"x"}})",
       std::string(kLoginMissingUser)},
      {"user id of the wrong kind", R"({"id":{"v":1},"user":[1]})", std::string(kLoginMissingUser)},
      {"data not an object", R"([{"id":1}])", std::string(kLoginMissingUser)},
      {"no data at all", nullptr, std::string(kLoginMissingUser)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account = make_default_account_state();
    delete_keychain_item(keychain, kSessionItem);
    json reply = json::object();
    reply["success"] = true;
    reply["message"] = "";
    if (c.data)
      reply["data"] = json::parse(c.data);
    relay.reply_next("POST", "/api/user/login",
                     FakeResponse::json(200, reply).set_cookie("session=abc; Path=/; HttpOnly"));
    auto r = login(relay.base_url(), " alice ", "correct horse");
    // The reply's cookies are merged whatever happens.
    EXPECT_EQ(account.cookieHeader, "session=abc");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_FALSE(account.loggedIn);
      EXPECT_FALSE(stored_session().has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(account.loggedIn);
    EXPECT_EQ(account.username, "alice");
    EXPECT_EQ(account.userId, c.user_id);
    EXPECT_EQ(account.displayName, c.display_name);
    EXPECT_EQ(account.accessToken, c.token);
    EXPECT_EQ(account.accessExpiresAt, c.expires);
    EXPECT_EQ(account.authSessionId, c.sid);
    EXPECT_EQ(stored_session(), serialize_account_session(account));
  }
}

TEST_F(Login, SessionStoreFailureKeepsTheSignInInMemory) {
  keychain.fail_with(kKeychainParamError);
  auto r = login(relay.base_url(), "alice", "correct horse");
  keychain.fail_with(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), keychain_error_text(keychain, kKeychainParamError));
  EXPECT_TRUE(account.loggedIn);
  EXPECT_FALSE(stored_session().has_value());
}

using Balance = RelayTest;

TEST_F(Balance, RefreshUpdatesFiguresNamesAndTime) {
  sign_in();
  relay.update_account(alice, [](test::FakeAccount& a) {
    a.username = "alice2";
    a.display_name = "Alice Two";
    a.quota = 7 * 500000 + 250000;
    a.used_quota = 123 * 500000;
  });
  auto r = run_task(runtime, refresh_balance(account, client, keychain));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/user/self");
  auto ts = requests[0].query_param("velmora_ts");
  ASSERT_TRUE(ts);
  EXPECT_TRUE(std::regex_match(*ts, std::regex("[0-9]{13}"))) << *ts;

  EXPECT_EQ(account.quota, 3750000);
  EXPECT_EQ(account.usedQuota, 61500000);
  EXPECT_EQ(account.balanceText, "$7.5");
  EXPECT_EQ(account.usedText, "$123");
  EXPECT_EQ(account.username, "alice2");
  EXPECT_EQ(account.displayName, "Alice Two");
  EXPECT_EQ(account.userId, std::to_string(alice));
  EXPECT_TRUE(std::regex_match(
      account.refreshedAt,
      std::regex("20[0-9]{2}/[01][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
      << account.refreshedAt;
  EXPECT_EQ(stored_session(), serialize_account_session(account));
}

TEST_F(Balance, ReplyShapes) {
  struct Case {
    const char* name;
    const char* reply;
    double quota;
    double used;
    const char* username;
    const char* display_name;
    const char* user_id;
  };
  const Case cases[] = {
      {"data null zeroes the figures and keeps the names", R"({"success":true,"data":null})", 0, 0,
       "alice", "Alice", "1"},
      {"no data: the whole reply is read", R"({"success":true,"quota":500000,"id":8})", 500000, 0,
       "alice", "Alice", "8"},
      {"figures as texts, camel-case names",
       R"({"success":true,"data":{"quota":"1000000","usedQuota":"2.5e5",
        "displayName":"Cam","user_id":"u-3"}})",
       1000000, 250000, "alice", "Cam", "u-3"},
      {"fields of the wrong kind are ignored",
       R"({"success":true,"data":{"quota":"lots","used_quota":[1],
        "username":5,"display_name":null,"displayName":"skipped","id":{"x":1}}})",
       0, 0, "alice", "Alice", "1"},
      {"an empty username is taken", R"({"success":true,"data":{"quota":1,"username":"","id":""}})",
       1, 0, "", "Alice", "1"},
      {"data an array", R"({"success":true,"data":[1,2]})", 0, 0, "alice", "Alice", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account = make_default_account_state();
    sign_in();
    relay.reply_next("GET", "/api/user/self", FakeResponse::text(200, c.reply, "application/json"));
    auto r = run_task(runtime, refresh_balance(account, client, keychain));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(account.quota, c.quota);
    EXPECT_EQ(account.usedQuota, c.used);
    EXPECT_EQ(account.balanceText, format_balance_text(c.quota / 500000));
    EXPECT_EQ(account.username, c.username);
    EXPECT_EQ(account.displayName, c.display_name);
    EXPECT_EQ(account.userId, c.user_id);
    EXPECT_EQ(stored_session(), serialize_account_session(account));
  }
}

TEST_F(Balance, FailuresKeepTheFiguresAndTheStoredSession) {
  sign_in();
  ASSERT_TRUE(run_task(runtime, refresh_balance(account, client, keychain)).has_value());
  AccountState before = account;
  auto stored_before = stored_session();
  const std::pair<FakeResponse, std::string> cases[] = {
      {FakeResponse::text(503, "", ""), std::string(kServerFailure)},
      {FakeResponse::text(200, "{\"success\":true,\"data\":{\"quota\":", "application/json"),
       std::string(kReplyMalformed)},
      {FakeResponse::json(200, json::parse(R"({"success":false,"message":"用户已被封禁"})")),
       format_user_message("用户已被封禁")},
      {FakeResponse::text(429, "", ""), std::string(kTooManyRequests)},
  };
  for (const auto& [response, error] : cases) {
    SCOPED_TRACE(error);
    relay.reply_next("GET", "/api/user/self", response);
    auto r = run_task(runtime, refresh_balance(account, client, keychain));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(account.quota, before.quota);
    EXPECT_EQ(account.balanceText, before.balanceText);
    EXPECT_EQ(account.refreshedAt, before.refreshedAt);
    EXPECT_EQ(stored_session(), stored_before);
  }
}

TEST_F(Balance, WhileSignedOutNothingIsSent) {
  auto r = run_task(runtime, refresh_balance(account, client, keychain));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNotLoggedIn);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(Balance, SignOutForgetsEverything) {
  sign_in();
  ASSERT_TRUE(run_task(runtime, refresh_balance(account, client, keychain)).has_value());
  ASSERT_TRUE(stored_session().has_value());
  logout_relay_account(account, keychain);
  EXPECT_EQ(serialize_account_session(account),
            serialize_account_session(make_default_account_state()));
  EXPECT_FALSE(stored_session().has_value());
  EXPECT_TRUE(relay.requests_to("/api/user/auth/logout").empty()) << "nothing is sent";
  // Signing out again is harmless.
  logout_relay_account(account, keychain);
  EXPECT_FALSE(account.loggedIn);
}

class LegacyBalance : public RelayTest {
 protected:
  LegacyBalance() : RelayTest(AuthGeneration::Legacy) {}
};

TEST_F(LegacyBalance, CookieSessionAndNewApiUserHeader) {
  sign_in();
  EXPECT_EQ(account.userId, std::to_string(alice));
  EXPECT_TRUE(account.accessToken.empty());
  EXPECT_EQ(account.accessExpiresAt, 0);
  EXPECT_TRUE(account.authSessionId.empty());
  EXPECT_TRUE(account.cookieHeader.starts_with("session=")) << account.cookieHeader;

  auto r = run_task(runtime, refresh_balance(account, client, keychain));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(account.balanceText, "$5");
  EXPECT_EQ(account.usedText, "$0.24");
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("New-Api-User"), std::to_string(alice));
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("X-Auth-Session"));

  // Without a token a 401 is final: no refresh, no resend.
  relay.clear_requests();
  relay.revoke_sessions();
  r = run_task(runtime, refresh_balance(account, client, keychain));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSessionExpired);
  EXPECT_EQ(relay.requests().size(), 1u);
}

// The background refreshes, through the application handle.
class BackgroundRefresh : public testing::Test {
 protected:
  void SetUp() override {
    h.state->http_client = std::make_shared<HttpClient>(h.runtime);
    alice = relay.add_account({.username = "alice",
                               .password = "pw",
                               .display_name = "Alice",
                               .quota = 6000000,
                               .used_quota = 0});
  }
  void sign_in() {
    auto account = h.state->account_state.try_lock();
    auto r = run_task(h.runtime, login_relay_account(*account, *h.state->http_client, h.keychain,
                                                     relay.base_url(), "alice", "pw"));
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  test::FakeRelay relay;
  test::HeadlessApp h;
  int alice = 0;
};

TEST_F(BackgroundRefresh, AfterSignInSuccessSendsBalanceThenLog) {
  sign_in();
  spawn_post_login_refresh(h.app, "登录成功，但余额刷新失败");
  ASSERT_TRUE(h.shell.wait_for_host_messages(2, std::chrono::seconds(30)));
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "balance");
  EXPECT_EQ(messages[0]["balanceText"], "$12");
  EXPECT_EQ(messages[0]["loggedIn"], true);
  EXPECT_EQ(messages[0]["quota"], 6000000.0);
  EXPECT_EQ(messages[1], (json{{"type", "log"},
                               {"level", "ok"},
                               {"message", format_user_message("余额已刷新：$12")}}));
}

TEST_F(BackgroundRefresh, AfterSignInFailureLogsLabelAndReason) {
  sign_in();
  relay.reply_next(
      "GET", "/api/user/self",
      FakeResponse::json(500, json::parse(R"({"success":false,"message":"数据库维护中"})")));
  spawn_post_login_refresh(h.app, "注册登录成功，但余额刷新失败");
  ASSERT_TRUE(h.shell.wait_for_host_messages(1, std::chrono::seconds(30)));
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "log");
  EXPECT_EQ(messages[0]["level"], "error");
  EXPECT_EQ(messages[0]["message"], format_user_message("注册登录成功，但余额刷新失败：" +
                                                        format_user_message("数据库维护中")));
}

TEST_F(BackgroundRefresh, AfterUiReadySendsOnlyTheBalance) {
  sign_in();
  spawn_balance_refresh(h.app);
  ASSERT_TRUE(h.shell.wait_for_host_messages(1, std::chrono::seconds(30)));
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], build_page_balance_state(*h.state->account_state.try_lock()));
  EXPECT_EQ(messages[0]["balanceText"], "$12");
}

}  // namespace
}  // namespace velmora
