// The relay client against the fake relay service over real HTTP: headers, session upkeep,
// the 401 retry, the reply envelope and replies that are broken in every way.
#include "support/relay_fixture.h"
#include "support/tls_front.h"
#include "util/url.h"
#include "util/user_message.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeRequest;
using test::FakeResponse;
using test::RelayTest;
using test::run_task;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The headers the client chose, without those of the transport (Host, Accept-Encoding,
// Content-Length).
Headers chosen_headers(const FakeRequest& r) {
  Headers out;
  for (const auto& [k, v] : r.headers) {
    if (k == "Host" || k == "Accept-Encoding" || k == "Content-Length")
      continue;
    out.emplace_back(k, v);
  }
  return out;
}

json ok_reply() {
  json j = json::object();
  j["success"] = true;
  j["message"] = "";
  return j;
}

class RelayClient : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    relay.route("GET", "/api/test/echo",
                [](const FakeRequest&) { return FakeResponse::json(200, ok_reply()); });
    relay.route("POST", "/api/test/echo",
                [](const FakeRequest&) { return FakeResponse::json(200, ok_reply()); });
    relay.route("PUT", "/api/test/echo",
                [](const FakeRequest&) { return FakeResponse::json(200, ok_reply()); });
  }

  // A signed-in record with every session value, pointing at the fake.
  void fill_session(std::string base) {
    account.loggedIn = true;
    account.baseUrl = std::move(base);
    account.cookieHeader = "a=1; b=2";
    account.userId = "7";
    account.accessToken = "tok-1";
    account.accessExpiresAt = 0;
    account.authSessionId = "sid-1";
  }
};

TEST_F(RelayClient, HeaderSetsInOrder) {
  const std::string base = relay.base_url();
  const Headers fixed = {{"Accept", "application/json"},
                         {"Accept-Language", "zh-CN,zh;q=0.9"},
                         {"User-Agent", "Velmora/1.0.30 Shell macOS"}};
  auto with = [&](Headers extra) {
    Headers h = fixed;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const Headers session_tail = {{"Cookie", "a=1; b=2"},
                                {"New-Api-User", "7"},
                                {"Authorization", "Bearer tok-1"},
                                {"X-Auth-Session", "sid-1"}};
  auto concat = [](Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    const char* method;
    bool body;
    bool authenticated;
    bool empty_session_values;
    Headers expected;
  };
  const Case cases[] = {
      {"GET without session", "GET", false, false, false, fixed},
      {"POST without session", "POST", true, false, false,
       with({{"Content-Type", "application/json"}})},
      {"GET with session", "GET", false, true, false,
       concat(with({{"Cache-Control", "no-cache, no-store"},
                    {"Pragma", "no-cache"},
                    {"Origin", base},
                    {"Referer", base + "/"}}),
              session_tail)},
      {"POST with session", "POST", true, true, false,
       concat(
           with({{"Origin", base}, {"Referer", base + "/"}, {"Content-Type", "application/json"}}),
           session_tail)},
      {"PUT with session, no body", "PUT", false, true, false,
       concat(with({{"Origin", base}, {"Referer", base + "/"}}), session_tail)},
      {"GET with empty session values", "GET", false, true, true,
       with({{"Cache-Control", "no-cache, no-store"},
             {"Pragma", "no-cache"},
             {"Origin", base},
             {"Referer", base + "/"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account = make_default_account_state();
    // The session's base address is normalised before use.
    fill_session("  " + base + "/?q=1#top ");
    if (c.empty_session_values) {
      account.cookieHeader.clear();
      account.userId.clear();
      account.accessToken.clear();
      account.authSessionId.clear();
    }
    relay.clear_requests();
    std::optional<json> body;
    if (c.body)
      body = json::parse(R"({"z":1,"a":{"y":[1,2],"b":"文"}})");
    auto r = send("/api/test/echo", c.method, body, c.authenticated);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, "/api/test/echo");
    EXPECT_EQ(chosen_headers(requests[0]), c.expected);
    EXPECT_EQ(requests[0].body, c.body ? R"({"a":{"b":"文","y":[1,2]},"z":1})" : "");
    // An authenticated success stores the session; one without a session stores nothing.
    EXPECT_EQ(stored_session().has_value(), c.authenticated);
    delete_keychain_item(keychain, kSessionItem);
  }
}

TEST_F(RelayClient, RequestsWithoutSessionGoToTheNormalisedAddress) {
  // Blanks, upper case, a query, a fragment and trailing slashes are all dropped.
  std::string messy =
      "  HTTP://127.0.0.1:" + relay.base_url().substr(relay.base_url().rfind(':') + 1) +
      "//?x=1#frag \n";
  auto r = run_task(runtime, send_relay_request(messy, "/api/test/echo?p=1", "GET", std::nullopt,
                                                false, account, client, keychain));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/test/echo?p=1");
  EXPECT_EQ(requests[0].header("Host"), relay.base_url().substr(7));
}

TEST_F(RelayClient, BadBaseAddressesFailBeforeSending) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"ftp://127.0.0.1/", kBaseUrlNotHttp},
      {"localhost:8080", kBaseUrlNotHttp},  // a scheme named localhost
      {"127.0.0.1:8080", kBaseUrlInvalid},  // no scheme at all
      {"not a url", kBaseUrlInvalid},
      {"", kBaseUrlInvalid},
  };
  for (const auto& [base, error] : cases) {
    auto r = run_task(runtime, send_relay_request(base, "/api/test/echo", "GET", std::nullopt,
                                                  false, account, client, keychain));
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error(), error) << base;
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayClient, AuthenticatedRequestWhileSignedOutSendsNothing) {
  account.baseUrl = relay.base_url();
  account.accessToken = "tok";
  account.authSessionId = "sid";
  account.accessExpiresAt = 1;  // due, yet no refresh while signed out
  auto r = send_authed("/api/test/echo");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNotLoggedIn);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayClient, SessionValueWithControlCharacterFailsBeforeSending) {
  fill_session(relay.base_url());
  account.cookieHeader = "a=1\r\nX-Injected: yes";
  auto r = send("/api/test/echo");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_FALSE(stored_session().has_value());
}

TEST_F(RelayClient, PreemptiveRefreshOnlyWhenTheTokenRunsOutWithinAMinute) {
  struct Case {
    const char* name;
    std::int64_t expires_in;  // 0: no expiry known
    bool refreshes;
  };
  const Case cases[] = {
      {"expires in 30 s", 30, true},
      {"expired 10 s ago", -10, true},
      {"expires in 2 minutes", 120, false},
      {"no expiry known", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account = make_default_account_state();
    sign_in();
    std::string old_token = account.accessToken;
    std::string old_cookie = account.cookieHeader;
    account.accessExpiresAt = c.expires_in == 0 ? 0 : now_seconds() + c.expires_in;
    auto r = send_authed("/api/user/self");
    ASSERT_TRUE(r.has_value()) << r.error();
    auto requests = relay.requests();
    if (!c.refreshes) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].path, "/api/user/self");
      EXPECT_EQ(account.accessToken, old_token);
      continue;
    }
    ASSERT_EQ(requests.size(), 2u);
    const FakeRequest& refresh = requests[0];
    EXPECT_EQ(refresh.method, "POST");
    EXPECT_EQ(refresh.path, "/api/user/auth/refresh");
    EXPECT_EQ(refresh.body, "{}");
    const std::string base = relay.base_url();
    EXPECT_EQ(chosen_headers(refresh), (Headers{{"Accept", "application/json"},
                                                {"Accept-Language", "zh-CN,zh;q=0.9"},
                                                {"Content-Type", "application/json"},
                                                {"User-Agent", "Velmora/1.0.30 Shell macOS"},
                                                {"Origin", base},
                                                {"Referer", base + "/"},
                                                {"Cache-Control", "no-cache, no-store"},
                                                {"Pragma", "no-cache"},
                                                {"Cookie", old_cookie},
                                                {"X-Auth-Session", account.authSessionId}}));
    EXPECT_NE(account.accessToken, old_token);
    EXPECT_NE(account.cookieHeader, old_cookie) << "the rotated refresh cookie is merged";
    EXPECT_GT(account.accessExpiresAt, now_seconds() + 60);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + account.accessToken);
    EXPECT_EQ(stored_session(), serialize_account_session(account));
  }
}

TEST_F(RelayClient, Unauthorized401WithJsonRefreshesOnceAndResends) {
  sign_in();
  std::string old_token = account.accessToken;
  relay.expire_access_tokens();  // the record still believes the token is good
  auto r = send_authed("/api/user/self");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["username"], "alice");
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/user/self");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + old_token);
  EXPECT_EQ(requests[1].path, "/api/user/auth/refresh");
  EXPECT_EQ(requests[2].path, "/api/user/self");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + account.accessToken);
  EXPECT_NE(account.accessToken, old_token);
  EXPECT_EQ(stored_session(), serialize_account_session(account));
}

TEST_F(RelayClient, SecondUnauthorizedGivesSessionExpiredWithoutAThirdSend) {
  sign_in();
  json expired =
      json::parse(R"({"success":false,"code":"AUTH_TOKEN_EXPIRED","message":"expired"})");
  relay.reply_next("GET", "/api/user/self", FakeResponse::json(401, expired), 2);
  auto r = send_authed("/api/user/self");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSessionExpired);
  EXPECT_EQ(relay.requests_to("/api/user/self").size(), 2u);
  EXPECT_EQ(relay.requests_to("/api/user/auth/refresh").size(), 1u);
  // The service's last word: the session is cleared as the sign-out clears it.
  EXPECT_FALSE(account.loggedIn);
  EXPECT_TRUE(account.accessToken.empty());
  EXPECT_EQ(account.balanceText, "$--");
  EXPECT_FALSE(stored_session().has_value());
}

TEST_F(RelayClient, UnauthorizedWithoutJsonOrWithoutSessionIdIsNotRetried) {
  sign_in();
  relay.reply_next("GET", "/api/user/self", FakeResponse::text(401, "Unauthorized"));
  auto r = send_authed("/api/user/self");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSessionExpired);
  EXPECT_EQ(relay.requests().size(), 1u);

  relay.clear_requests();
  account.authSessionId.clear();
  relay.expire_access_tokens();
  r = send_authed("/api/user/self");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSessionExpired);
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST_F(RelayClient, FailedForcedRefreshIsTheResult) {
  sign_in();
  relay.revoke_sessions();
  auto r = send_authed("/api/user/self");
  ASSERT_FALSE(r.has_value());
  // The refresh endpoint answers 401 itself: the session has ended.
  EXPECT_EQ(r.error(), kSessionExpired);
  EXPECT_EQ(relay.requests().size(), 2u);
  EXPECT_FALSE(account.loggedIn);
  EXPECT_FALSE(stored_session().has_value());
}

// A failure that is not the service's last word keeps the session: a 401 that cannot be
// retried, a refresh turned away for another reason, a server failure.
TEST_F(RelayClient, OtherFailuresKeepTheSession) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body;
    int times;
  };
  const Case cases[] = {
      {"401 without JSON", "/api/user/self", 401, "Unauthorized", 1},
      {"refresh refused with 409", "/api/user/auth/refresh", 409,
       R"({"success":false,"message":"conflict"})", 1},
      {"server failure", "/api/user/self", 500, R"({"success":false,"message":"boom"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    if (std::string(c.path) == "/api/user/auth/refresh")
      relay.reply_next("GET", "/api/user/self",
                       FakeResponse::json(401, json::parse(R"({"success":false})")));
    relay.reply_next(c.path == std::string("/api/user/self") ? "GET" : "POST", c.path,
                     FakeResponse::text(c.status, c.body, "application/json"), c.times);
    auto r = send_authed("/api/user/self");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(account.loggedIn);
    EXPECT_TRUE(stored_session().has_value());
  }
}

TEST_F(RelayClient, RefreshReplyWithoutTokenChangesNothingButCookies) {
  sign_in();
  AccountState before = account;
  auto stored_before = stored_session();
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"success":true,"data":{"access_expires_at":5}})", kSessionRefreshFailed},
      {R"({"success":true,"data":{"access_token":["x"]}})", kSessionRefreshFailed},
      {R"({"success":true,"data":{"access_token":""}})", kSessionRefreshFailed},
      {R"({"success":true,"data":"tok"})", kSessionRefreshFailed},
      {R"({"success":true})", kSessionRefreshFailed},
      {"", kReplyMalformed},
      {"<html>", kReplyMalformed},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    relay.reply_next(
        "POST", "/api/user/auth/refresh",
        FakeResponse::text(200, body, "application/json").set_cookie("fresh=1; Path=/"));
    auto r = run_task(runtime, refresh_session(account, client, keychain, true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(account.accessToken, before.accessToken);
    EXPECT_EQ(account.authSessionId, before.authSessionId);
    EXPECT_EQ(account.accessExpiresAt, before.accessExpiresAt);
    EXPECT_NE(account.cookieHeader.find("fresh=1"), std::string::npos);
    EXPECT_EQ(stored_session(), stored_before);
  }
  // A reply without success true is a failure even with a token, and a 200 without a message
  // names its status.
  relay.reply_next("POST", "/api/user/auth/refresh",
                   FakeResponse::json(200, json::parse(R"({"data":{"access_token":"t"}})")));
  auto r = run_task(runtime, refresh_session(account, client, keychain, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), format_user_message("请求失败（HTTP 200）。"));
}

TEST_F(RelayClient, RefreshReadsTheAlternativeFieldNames) {
  sign_in();
  json reply =
      json::parse(R"({"success":true,"data":{"accessToken":"camel","accessExpiresAt":"1.7e9",
      "session":{"id":"sid-from-id"},"user":{"user_id":99}}})");
  relay.reply_next("POST", "/api/user/auth/refresh", FakeResponse::json(200, reply));
  auto r = run_task(runtime, refresh_session(account, client, keychain, true));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(account.accessToken, "camel");
  EXPECT_EQ(account.accessExpiresAt, 1700000000);
  EXPECT_EQ(account.authSessionId, "sid-from-id");
  EXPECT_EQ(account.userId, "99");
  EXPECT_EQ(stored_session(), serialize_account_session(account));

  // Without an expiry the time-based refresh is off.
  reply = json::parse(R"({"success":true,"data":{"access_token":"t2","session":{"sid":""}}})");
  relay.reply_next("POST", "/api/user/auth/refresh", FakeResponse::json(200, reply));
  r = run_task(runtime, refresh_session(account, client, keychain, true));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(account.accessExpiresAt, 0);
  EXPECT_EQ(account.authSessionId, "sid-from-id") << "an empty sid keeps the old one";
}

// Replies of every shape, on a signed-in session. Failures leave the stored session as it was.
TEST_F(RelayClient, ReplyTable) {
  sign_in();
  struct Case {
    const char* name;
    FakeResponse response;
    std::optional<json> data;          // the result of send_authed_request on success
    std::optional<std::string> error;  // the failure text otherwise
  };
  std::string not_utf8 =
      std::string(R"({"success":true,"data":{"name":"a)") + "\xff\xfe" + R"("}})";
  std::string too_deep =
      R"({"success":true,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string deep_enough =
      R"({"success":true,"data":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const Case cases[] = {
      {"200 with an empty body", FakeResponse::text(200, ""), json::object(), std::nullopt},
      {"200 with blanks only", FakeResponse::text(200, " \r\n\t "), json::object(), std::nullopt},
      {"200 with data", FakeResponse::json(200, json::parse(R"({"success":true,"data":[1,2]})")),
       json::parse("[1,2]"), std::nullopt},
      {"200 with data null",
       FakeResponse::json(200, json::parse(R"({"success":true,"data":null})")), json(nullptr),
       std::nullopt},
      {"200 without success",
       FakeResponse::json(200, json::parse(R"({"message":"success","url":"u"})")),
       json::parse(R"({"message":"success","url":"u"})"), std::nullopt},
      {"200 with success the text false",
       FakeResponse::json(200, json::parse(R"({"success":"false","data":1})")), json(1),
       std::nullopt},
      {"200 with success 0", FakeResponse::json(200, json::parse(R"({"success":0,"data":2})")),
       json(2), std::nullopt},
      {"200 that is a JSON string", FakeResponse::text(200, R"("hello")"), json("hello"),
       std::nullopt},
      {"200 with success false",
       FakeResponse::json(200, json::parse(R"({"success":false,"message":"额度不足"})")),
       std::nullopt, format_user_message("额度不足")},
      {"200 with success false and no message",
       FakeResponse::json(200, json::parse(R"({"success":false})")), std::nullopt,
       format_user_message("请求失败（HTTP 200）。")},
      {"200 not JSON", FakeResponse::text(200, "<html>ok</html>", "text/html"), std::nullopt,
       std::string(kReplyMalformed)},
      {"200 truncated JSON", FakeResponse::text(200, R"({"success":true,"data":{)"), std::nullopt,
       std::string(kReplyMalformed)},
      {"200 not UTF-8", FakeResponse::text(200, not_utf8, "application/json"),
       json::parse(R"({"name":"a\ufffd\ufffd"})"), std::nullopt},
      {"200 nested too deep", FakeResponse::text(200, too_deep, "application/json"), std::nullopt,
       std::string(kReplyMalformed)},
      {"200 nested within bounds", FakeResponse::text(200, deep_enough, "application/json"),
       json::parse(std::string(200, '[') + std::string(200, ']')), std::nullopt},
      {"503 with only error",
       FakeResponse::json(503, json::parse(R"({"success":false,"error":"upstream down"})")),
       std::nullopt, std::string(kServerFailure)},
      {"500 with a message",
       FakeResponse::json(500, json::parse(R"({"success":false,"message":"数据库维护"})")),
       std::nullopt, format_user_message("数据库维护")},
      {"502 not JSON", FakeResponse::text(502, "<html>Bad Gateway</html>", "text/html"),
       std::nullopt, std::string(kServerFailure)},
      {"400 with only error", FakeResponse::json(400, json::parse(R"({"error":"金额无效"})")),
       std::nullopt, format_user_message("金额无效")},
      {"400 with message null and an error",
       FakeResponse::json(400, json::parse(R"({"message":null,"error":"金额无效"})")), std::nullopt,
       format_user_message("请求失败（HTTP 400）。")},
      {"403 with message and error",
       FakeResponse::json(403, json::parse(R"({"message":"无权限","error":"x"})")), std::nullopt,
       format_user_message("无权限")},
      {"404 plain text", FakeResponse::text(404, "404 page not found"), std::nullopt,
       format_user_message("请求失败（HTTP 404）。")},
      {"429 bare", FakeResponse::text(429, "", "").header("Retry-After", "30"), std::nullopt,
       std::string(kTooManyRequests)},
      {"429 with JSON",
       FakeResponse::json(429, json::parse(R"({"success":false,"message":"slow"})")), std::nullopt,
       std::string(kTooManyRequests)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored_before = stored_session();
    relay.reply_next("GET", "/api/test/reply", c.response);
    auto r = send_authed("/api/test/reply");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(stored_session(), stored_before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.data);
      EXPECT_EQ(stored_session(), serialize_account_session(account));
    }
    EXPECT_TRUE(account.loggedIn);
  }
}

TEST_F(RelayClient, HugeReplyFailsToReadAndLeavesTheSessionAlone) {
  sign_in();
  auto stored_before = stored_session();
  std::string huge = R"({"success":true,"data":")" + std::string(kMaxRelayReplyBytes, 'x') + "\"}";
  relay.reply_next("GET", "/api/test/reply", FakeResponse::text(200, huge, "application/json"));
  auto r = send_authed("/api/test/reply");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(stored_session(), stored_before);
  // The connection is usable again afterwards.
  auto again = send_authed("/api/user/self");
  ASSERT_TRUE(again.has_value()) << again.error();
}

TEST_F(RelayClient, CookiesOfAFailedReplyAreMergedInMemoryOnly) {
  sign_in();
  auto stored_before = stored_session();
  relay.reply_next(
      "GET", "/api/test/reply",
      FakeResponse::json(400, json::parse(R"({"message":"参数错误"})")).set_cookie("c=3; Path=/"));
  auto r = send_authed("/api/test/reply");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(account.cookieHeader.find("c=3"), std::string::npos);
  EXPECT_EQ(stored_session(), stored_before);
  // The next success stores them.
  ASSERT_TRUE(send_authed("/api/user/self").has_value());
  EXPECT_NE(stored_session()->find("c=3"), std::string::npos);
}

// Redirects: the session headers, the cookies and the body go to the relay's own origin only.
// A hop to another origin is not taken, so that origin hears nothing of the session (nor of a
// sign-in's password) and sets no cookie that could come back to the relay.
TEST_F(RelayClient, RedirectsStayOnTheRelaysOrigin) {
  test::FakeRelay other_host(test::AuthGeneration::Current, "127.0.0.2");
  test::FakeRelay other_port;
  for (test::FakeRelay* peer : {&other_host, &other_port}) {
    for (const char* method : {"GET", "POST"}) {
      peer->route(method, "/api/test/echo", [](const FakeRequest&) {
        return FakeResponse::json(200, ok_reply()).set_cookie("foreign=1; Path=/");
      });
    }
  }
  const std::string base = relay.base_url();
  const std::string port = base.substr(base.rfind(':'));
  const std::string secret_body = R"({"password":"correct horse"})";

  struct Case {
    const char* name;
    const char* method;
    int status;
    std::string location;
    bool followed;
    const char* next_method;  // of the followed hop
  };
  const Case cases[] = {
      {"same origin, relative", "GET", 307, "/api/test/echo", true, "GET"},
      {"same origin, absolute, 308 keeps the body", "POST", 308, base + "/api/test/echo", true,
       "POST"},
      {"same origin, 303 asks for a GET", "POST", 303, "/api/test/echo?x=1", true, "GET"},
      {"other host", "POST", 307, other_host.base_url() + "/api/test/echo", false, ""},
      {"other port", "GET", 302, other_port.base_url() + "/api/test/echo", false, ""},
      {"other host name for the same address", "GET", 307,
       "http://localhost" + port + "/api/test/echo", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_session(base);
    relay.clear_requests();
    other_host.clear_requests();
    other_port.clear_requests();
    relay.reply_next(c.method, "/api/test/moved",
                     FakeResponse::json(c.status, json::object()).header("Location", c.location));
    std::optional<json> body;
    if (std::string_view(c.method) == "POST")
      body = json::parse(secret_body);
    auto r = send("/api/test/moved", c.method, body);

    auto hops = relay.requests();
    ASSERT_GE(hops.size(), 1u);
    EXPECT_EQ(hops[0].path, "/api/test/moved");
    EXPECT_EQ(hops[0].header("X-Auth-Session"), "sid-1");
    if (c.followed) {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(hops.size(), 2u);
      const FakeRequest& next = hops[1];
      EXPECT_EQ(next.path, "/api/test/echo");
      EXPECT_EQ(next.method, c.next_method);
      EXPECT_EQ(next.header("Cookie"), "a=1; b=2");
      EXPECT_EQ(next.header("New-Api-User"), "7");
      EXPECT_EQ(next.header("Authorization"), "Bearer tok-1");
      EXPECT_EQ(next.header("X-Auth-Session"), "sid-1");
      if (std::string_view(c.next_method) == "POST") {
        EXPECT_EQ(next.body, secret_body);
      } else {
        EXPECT_TRUE(next.body.empty()) << next.body;
        EXPECT_FALSE(next.header("Content-Type").has_value());
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kRedirectLeavesRelay);
      EXPECT_EQ(hops.size(), 1u);  // "localhost" is this very relay: it heard no second hop
    }
    EXPECT_TRUE(other_host.requests().empty());
    EXPECT_TRUE(other_port.requests().empty());
    EXPECT_EQ(account.cookieHeader, "a=1; b=2");
  }
}

// A sign-in sent to another host by a redirect: the password does not go with it.
TEST_F(RelayClient, SignInRedirectedToAnotherHostSendsNoPassword) {
  test::FakeRelay other_host(test::AuthGeneration::Current, "127.0.0.2");
  other_host.add_account({.username = "alice", .password = "correct horse"});
  relay.reply_next("POST", "/api/user/login",
                   FakeResponse::json(307, json::object())
                       .header("Location", other_host.base_url() + "/api/user/login"));
  auto r = run_task(runtime, login_relay_account(account, client, keychain, relay.base_url(),
                                                 "alice", "correct horse"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kRedirectLeavesRelay);
  EXPECT_TRUE(other_host.requests().empty());
  EXPECT_FALSE(account.loggedIn);
}

// A relay whose own http address sends everything on to its https port on the same host (a
// TLS server of the test's own, trusted through the client's authority file) is signed in to
// and used there with every session header. A step down from https to http, also after such
// an upgrade, and an upgrade to another host are not taken.
TEST_F(RelayClient, UpgradeToHttpsOnTheSameHostIsFollowedAndNothingElse) {
  const std::string plain_base = relay.base_url();
  const auto relay_port =
      static_cast<std::uint16_t>(std::stoi(plain_base.substr(plain_base.rfind(':') + 1)));
  test::TlsFront tls(relay_port);
  HttpClient tls_client(runtime, HttpClientOptions{.ca_file = tls.ca_file()});
  // The relay's http address: a server that answers every request with a redirect to `to`
  // followed by the request's path, as a web server moving a site to https does.
  struct Mover {
    test::FakeRelay server;
    std::string to;
    int status = 308;
  } http_front;
  auto move_on = [&http_front](const FakeRequest& r) {
    return FakeResponse::json(http_front.status, json::object())
        .header("Location", http_front.to + r.target);
  };
  for (const char* method : {"GET", "POST"}) {
    http_front.server.route_prefix(method, "/", move_on);
    // The fake's own routes come before the prefix.
    for (const char* path : {"/api/user/login", "/api/user/self", "/api/test/echo"})
      http_front.server.route(method, path, move_on);
  }
  auto sign_in_at = [&](const std::string& base) {
    return run_task(runtime, login_relay_account(account, tls_client, keychain, base, "alice",
                                                 "correct horse"));
  };
  auto authed = [&](std::string path) {
    return run_task(runtime, send_authed_request(std::move(path), "GET", std::nullopt, account,
                                                 tls_client, keychain));
  };
  const std::string http_base = http_front.server.base_url();

  // http -> https, same host: the sign-in (308 keeps the POST and its body) and then an
  // authenticated request (301) with every session header.
  http_front.to = tls.base_url();
  auto signed_in = sign_in_at(http_base);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_TRUE(account.loggedIn);
  EXPECT_EQ(account.baseUrl, http_base);
  auto logins = relay.requests_to("/api/user/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(json::parse(logins[0].body)["password"], "correct horse");
  ASSERT_FALSE(account.cookieHeader.empty());
  relay.clear_requests();
  http_front.status = 301;
  auto self = authed("/api/user/self");
  ASSERT_TRUE(self.has_value()) << self.error();
  auto selves = relay.requests_to("/api/user/self");
  ASSERT_EQ(selves.size(), 1u);
  EXPECT_EQ(selves[0].header("Authorization"), "Bearer " + account.accessToken);
  EXPECT_EQ(selves[0].header("New-Api-User"), account.userId);
  EXPECT_EQ(selves[0].header("X-Auth-Session"), account.authSessionId);
  EXPECT_EQ(selves[0].header("Cookie"), account.cookieHeader);
  EXPECT_EQ(selves[0].header("Origin"), http_base);

  struct Refused {
    const char* name;
    std::string base;      // where the request is sent
    std::string to;        // where the http address sends it on
    std::string location;  // the relay's own redirect, on its https side
  };
  const std::string tls_port = std::to_string(tls.port());
  const Refused refused[] = {
      {"https -> http on the same host", tls.base_url(), "", plain_base + "/api/test/echo"},
      {"http -> https -> http", http_base, tls.base_url(), plain_base + "/api/test/echo"},
      {"http -> https on another host name", http_base, "https://localhost:" + tls_port, ""},
      {"http -> https on another address", http_base, "https://127.0.0.2:" + tls_port, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    relay.clear_requests();
    http_front.server.clear_requests();
    http_front.to = c.to;
    http_front.status = 307;
    account.baseUrl = c.base;
    if (!c.location.empty()) {
      relay.reply_next("GET", "/api/test/moved",
                       FakeResponse::json(302, json::object()).header("Location", c.location));
    }
    auto r = authed(c.location.empty() ? "/api/test/echo" : "/api/test/moved");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kRedirectLeavesRelay);
    // The relay heard at most the request that was moved, over TLS: never the next hop.
    for (const auto& heard : relay.requests())
      EXPECT_EQ(heard.path, "/api/test/moved");
    EXPECT_EQ(relay.requests().size(), c.location.empty() ? 0u : 1u);
  }
}

// Cookies the relay sets for a domain that is not its own host (nor a domain its host name
// lies in) are not kept, so they are never sent back.
TEST_F(RelayClient, CookiesForAnotherDomainAreNotKept) {
  const std::string base = relay.base_url();
  const std::string port = base.substr(base.rfind(':'));
  struct Case {
    std::string base;
    std::vector<const char*> set_cookies;
    const char* kept;
  };
  const Case cases[] = {
      {base,
       {"own=1; Path=/; HttpOnly", "exact=2; Domain=127.0.0.1", "dotted=3; domain=.127.0.0.1",
        "empty=4; Domain=", "foreign=5; Domain=127.0.0.2", "named=6; Domain=evil.example",
        "tail=7; Domain=0.0.1"},
       "a=1; b=2; dotted=3; empty=4; exact=2; own=1"},
      // A host name: its own name and a parent domain are its cookies; a sibling, a child and
      // a mere suffix of its name are not.
      {"http://api.localhost" + port,
       {"own=1", "exact=2; Domain=API.localhost", "parent=3; Path=/; Domain=.localhost",
        "sibling=4; Domain=web.localhost", "child=5; Domain=x.api.localhost",
        "suffix=6; Domain=i.localhost", "late=7; Domain=api.localhost; Domain=evil.example"},
       "a=1; b=2; exact=2; own=1; parent=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    fill_session(c.base);
    FakeResponse reply = FakeResponse::json(200, ok_reply());
    for (const char* cookie : c.set_cookies)
      reply.set_cookie(cookie);
    relay.reply_next("GET", "/api/test/cookies", reply);
    auto r = send("/api/test/cookies");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(account.cookieHeader, c.kept);
    relay.clear_requests();
    ASSERT_TRUE(send("/api/test/echo").has_value());
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].header("Cookie"), c.kept);
  }
}

// The origin a redirect must stay on, where no socket can show it (https needs a certificate
// the client trusts): scheme, host and port, the default port written or not.
TEST(RelayOrigin, SchemeHostAndPortMustAllMatch) {
  const struct {
    const char* origin;
    const char* url;
    bool same;
  } cases[] = {
      {"https://relay.example", "https://relay.example/api/user/self", true},
      {"https://relay.example/v1", "https://RELAY.example:443/other", true},
      {"http://relay.example:8080", "http://relay.example:8080/x", true},
      {"https://relay.example", "http://relay.example/api/user/self", false},  // https to http
      {"http://relay.example", "https://relay.example/", false},
      {"https://relay.example", "https://relay.example:8443/", false},
      {"https://relay.example", "https://relay.example.evil.example/", false},
      {"https://relay.example", "https://sub.relay.example/", false},
      {"https://relay.example", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_same_origin(c.origin, c.url), c.same) << c.origin << " -> " << c.url;
}

TEST_F(RelayClient, ConnectionFailureIsTheClientsText) {
  account.loggedIn = true;
  {
    test::FakeRelay gone;
    account.baseUrl = gone.base_url();
  }
  auto r = send_authed("/api/user/self");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(stored_session().has_value());
}

TEST_F(RelayClient, SessionStoreFailureAfterSuccessIsTheResult) {
  sign_in();
  keychain.fail_with(kKeychainParamError);
  auto r = send_authed("/api/user/self");
  keychain.fail_with(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), keychain_error_text(keychain, kKeychainParamError));
}

}  // namespace
}  // namespace velmora
