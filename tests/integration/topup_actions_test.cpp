// "open-topup", "calculate-topup" and "create-topup-payment" through the dispatcher against the
// fake relay service over HTTP, with the payment window as the headless shell records it.
#include "account/account.h"
#include "platform/http_client.h"
#include "shell/dispatcher.h"
#include "support/app_fixture.h"
#include "support/fake_relay.h"
#include "support/not_local_address.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeResponse;

constexpr std::string_view kScriptHead = "window.__SHELL_PAYMENT__ = ";

class TopupActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state->http_client = std::make_shared<HttpClient>(app.runtime);
    relay.add_account({.username = "alice", .password = "pw", .quota = 2500000});
  }

  void sign_in() {
    auto account = app.state->account_state.try_lock();
    auto r = test::run_task(app.runtime,
                            login_relay_account(*account, *app.state->http_client, app.keychain,
                                                relay.base_url(), "alice", "pw"));
    ASSERT_TRUE(r.has_value()) << r.error();
    relay.clear_requests();
  }

  ActionResult run(std::string name, json payload = json::object()) {
    app.shell.clear_events();
    return test::run_task(app.runtime, dispatch_action(app.app, *app.state, name, payload));
  }

  // The order handed to the payment page by the window's initialisation script.
  static json order_of(const WindowSpec& window) {
    std::string_view script = window.init_script;
    EXPECT_TRUE(script.starts_with(kScriptHead)) << script;
    EXPECT_TRUE(script.ends_with(";")) << script;
    script.remove_prefix(kScriptHead.size());
    script.remove_suffix(1);
    return json::parse(script, nullptr, false);
  }
  static std::string order_text(const WindowSpec& window) {
    return window.init_script.substr(kScriptHead.size(),
                                     window.init_script.size() - kScriptHead.size() - 1);
  }

  test::FakeRelay relay;
  test::HeadlessApp app;
};

TEST_F(TopupActionsTest, OpenTopupHandsTheServiceOptionsToThePage) {
  sign_in();
  ASSERT_TRUE(run("open-topup").has_value());
  auto messages = app.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "topup-info");
  const json& info = messages[0]["info"];
  EXPECT_EQ(info["amount_options"], json::array({10, 20, 50, 100, 200, 500}));
  EXPECT_EQ(info["pay_methods"][0]["type"], "alipay");
  EXPECT_EQ(info["pay_methods"][0]["min_topup"], "1");
  EXPECT_EQ(relay.requests_to("/api/user/topup/info")
                .at(0)
                .header("Authorization")
                .value_or("")
                .rfind("Bearer ", 0),
            0u);
}

TEST_F(TopupActionsTest, OpenTopupFailuresReachThePageAndTheCommand) {
  // Signed out: no request, the sign-in text.
  auto result = run("open-topup");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "请先登录。");
  EXPECT_EQ(
      app.messages(),
      (std::vector<json>{{{"type", "topup-error"}, {"stage", "load"}, {"message", "请先登录。"}}}));
  EXPECT_TRUE(relay.requests().empty());

  sign_in();
  relay.reply_next("GET", "/api/user/topup/info", FakeResponse::text(429, "", "text/plain"));
  result = run("open-topup");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "操作过于频繁，请稍后再试。");
  EXPECT_EQ(app.messages().at(0)["message"], "操作过于频繁，请稍后再试。");
}

TEST_F(TopupActionsTest, CalculateTopupEchoesTheAmountAndMethodItWasAskedFor) {
  sign_in();
  struct Case {
    const char* label;
    json amount;
    std::optional<FakeResponse> reply;
    json expected;  // the one message besides "type"
    bool requested;
  };
  const Case cases[] = {
      {"the service's price",
       10,
       std::nullopt,
       {{"type", "topup-amount"},
        {"amount", 10},
        {"paymentMethod", " alipay"},
        {"paymentAmount", "73.00"}},
       true},
      {"a decimal text",
       "20",
       std::nullopt,
       {{"type", "topup-amount"},
        {"amount", 20},
        {"paymentMethod", " alipay"},
        {"paymentAmount", "146.00"}},
       true},
      {"a number as data",
       5,
       FakeResponse::json(200, {{"message", "success"}, {"data", 10.5}}),
       {{"type", "topup-amount"},
        {"amount", 5},
        {"paymentMethod", " alipay"},
        {"paymentAmount", "10.5"}},
       true},
      {"null data",
       5,
       FakeResponse::json(200, {{"message", "success"}, {"data", nullptr}}),
       {{"type", "topup-error"},
        {"stage", "calculate"},
        {"amount", 5},
        {"paymentMethod", " alipay"}},
       true},
      {"empty data",
       5,
       FakeResponse::json(200, {{"message", "success"}, {"data", ""}}),
       {{"type", "topup-error"},
        {"stage", "calculate"},
        {"amount", 5},
        {"paymentMethod", " alipay"}},
       true},
      {"bare 429",
       5,
       FakeResponse::text(429, "", "text/plain"),
       {{"type", "topup-error"},
        {"stage", "calculate"},
        {"amount", 5},
        {"paymentMethod", " alipay"}},
       true},
      {"zero",
       0,
       std::nullopt,
       {{"type", "topup-error"},
        {"stage", "calculate"},
        {"amount", 0},
        {"paymentMethod", " alipay"}},
       false},
      {"the text 12a",
       "12a",
       std::nullopt,
       {{"type", "topup-error"},
        {"stage", "calculate"},
        {"amount", 0},
        {"paymentMethod", " alipay"}},
       false},
      {"a floating-point 12.5",
       12.5,
       std::nullopt,
       {{"type", "topup-error"},
        {"stage", "calculate"},
        {"amount", 0},
        {"paymentMethod", " alipay"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    relay.clear_requests();
    if (c.reply)
      relay.reply_next("POST", "/api/user/amount", *c.reply);
    auto result = run("calculate-topup", {{"amount", c.amount}, {"paymentMethod", " alipay"}});
    EXPECT_TRUE(result.has_value()) << "the command succeeds, also after a failure";
    EXPECT_EQ(app.messages(), std::vector<json>{c.expected});
    auto sent = relay.requests_to("/api/user/amount");
    ASSERT_EQ(sent.size(), c.requested ? 1u : 0u);
    if (c.requested) {
      EXPECT_EQ(sent[0].body, R"({"amount":)" + c.expected["amount"].dump() + "}");
    }
  }
}

TEST_F(TopupActionsTest, APaymentOrderOpensThePaymentWindowAndTheNextOneReplacesIt) {
  sign_in();
  relay.set_pay_address("https://pay.example.com");
  auto result =
      run("create-topup-payment", {{"amount", "30"}, {"paymentMethod", "\u3000alipay\n"}});
  ASSERT_TRUE(result.has_value()) << result.error().text;

  auto sent = relay.requests_to("/api/user/pay");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"amount":30,"payment_method":"alipay"})");
  EXPECT_EQ(
      app.messages(),
      (std::vector<json>{
          {{"type", "topup-payment-opened"}},
          {{"type", "toast"}, {"message", "付款页面已打开，请扫码完成支付"}, {"error", false}},
          {{"type", "log"}, {"message", "已创建充值订单。"}, {"level", "ok"}}}));

  auto windows = app.shell.created_windows();
  ASSERT_EQ(windows.size(), 1u);
  const WindowSpec& window = windows[0];
  EXPECT_EQ(window.label, "payment");
  EXPECT_EQ(window.url, "payment.html");
  EXPECT_EQ(window.title, "Velmora 安全支付");
  EXPECT_EQ(window.width, 820);
  EXPECT_EQ(window.height, 760);
  // The order: compact, "fields" before "url", the fields in ascending name order.
  json order = order_of(window);
  ASSERT_TRUE(order.is_object());
  EXPECT_EQ(order["url"], "https://pay.example.com/submit.php");
  EXPECT_EQ(order["fields"]["type"], "alipay");
  EXPECT_EQ(order["fields"]["money"], "219.00");
  const std::string text = order_text(window);
  EXPECT_EQ(text, order.dump());
  EXPECT_TRUE(text.starts_with(R"({"fields":{"device":"pc","money":"219.00","name":"TUC30",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("},"url":"https://pay.example.com/submit.php"})")) << text;

  // The next order closes the window first and opens a new one with its own order.
  ASSERT_TRUE(run("create-topup-payment", {{"amount", 50}, {"paymentMethod", "wxpay"}}));
  windows = app.shell.created_windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(order_of(windows[1])["fields"]["type"], "wxpay");
  EXPECT_NE(order_of(windows[1])["fields"]["out_trade_no"], order["fields"]["out_trade_no"]);
  auto ops = app.shell.operations();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"create payment", "close payment", "create payment"}));
}

TEST_F(TopupActionsTest, FieldNamesAndValuesAreCarriedAsJsonData) {
  sign_in();
  const json fields = {{"\"><script>", "</script><script>alert(1)</script>"},
                       {"z", 0},
                       {"a", nullptr},
                       {"line", "\u2028\u2029'`${x}"}};
  relay.reply_next("POST", "/api/user/pay",
                   FakeResponse::json(200, {{"message", "success"},
                                            {"url", "https://pay.example.com/submit.php"},
                                            {"data", fields}}));
  ASSERT_TRUE(run("create-topup-payment", {{"amount", 1}, {"paymentMethod", "alipay"}}));
  auto windows = app.shell.created_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(order_of(windows[0])["fields"], fields);
  // Only JSON string syntax around the texts: the quote of the name is escaped.
  EXPECT_NE(windows[0].init_script.find(R"("\"><script>":"</script><script>alert(1)</script>")"),
            std::string::npos)
      << windows[0].init_script;
}

TEST_F(TopupActionsTest, OrdersThatCannotBeCreatedReachThePage) {
  sign_in();
  struct Case {
    const char* label;
    json payload;
    std::optional<FakeResponse> reply;
    std::string error;
    bool requested;
  };
  const Case cases[] = {
      {"blank method",
       {{"amount", 10}, {"paymentMethod", "  \t"}},
       std::nullopt,
       "请输入充值金额并选择付款方式。",
       false},
      {"zero amount",
       {{"amount", 0}, {"paymentMethod", "alipay"}},
       std::nullopt,
       "请输入充值金额并选择付款方式。",
       false},
      {"unknown method",
       {{"amount", 10}, {"paymentMethod", "paypal"}},
       std::nullopt,
       "付款页面创建失败，请稍后重试。",
       true},
      {"fields as an array",
       {{"amount", 10}, {"paymentMethod", "alipay"}},
       FakeResponse::json(200, {{"message", "success"},
                                {"url", "https://pay.example.com/submit.php"},
                                {"data", json::array({1, 2})}}),
       "付款页面创建失败，请稍后重试。",
       true},
      {"url not a text",
       {{"amount", 10}, {"paymentMethod", "alipay"}},
       FakeResponse::json(200,
                          {{"message", "success"}, {"url", 7}, {"data", json::object({{"a", 1}})}}),
       "付款页面创建失败，请稍后重试。",
       true},
      {"bare 429",
       {{"amount", 10}, {"paymentMethod", "alipay"}},
       FakeResponse::text(429, "", "text/plain"),
       "操作过于频繁，请稍后再试。",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    relay.clear_requests();
    if (c.reply)
      relay.reply_next("POST", "/api/user/pay", *c.reply);
    auto result = run("create-topup-payment", c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_EQ(
        app.messages(),
        (std::vector<json>{{{"type", "topup-error"}, {"stage", "payment"}, {"message", c.error}}}));
    EXPECT_EQ(relay.requests_to("/api/user/pay").size(), c.requested ? 1u : 0u);
  }
  EXPECT_TRUE(app.shell.created_windows().empty());
}

TEST_F(TopupActionsTest, AProviderAddressThatIsRefusedOpensNoWindowAndSendsNoMessage) {
  sign_in();
  const char* refused[] = {
      "http://localhost/submit.php",
      "https://LOCALHOST:8443/submit.php",
      "http://localhost./submit.php",
      "http://127.0.0.1:8080/submit.php",
      "http://127.1/submit.php",
      "http://0x7f.0.0.1/submit.php",
      "http://[::1]/submit.php",
      "http://[0:0:0:0:0:0:0:1]:81/submit.php",
      "ftp://pay.example.com/submit.php",
      "javascript:alert(1)",
      "https://user@pay.example.com/",
      "https://:secret@pay.example.com/",
      "//pay.example.com/submit.php",
      "not a url",
      // This machine in the spellings a service listening only on 127.0.0.1 or ::1 answers
      // to: judged by the address, not the text.
      "http://[::ffff:127.0.0.1]:8080/submit.php",
      "http://[::ffff:7f00:1]/submit.php",
      "http://[::]:8080/submit.php",
      "http://0.0.0.0:8080/submit.php",
      "http://0/submit.php",
      "http://[::ffff:0.0.0.0]/submit.php",
      "http://[::127.0.0.1]/submit.php",
      "http://127.0.0.2/submit.php",
      "http://127.254.1.1/submit.php",
      "http://2130706433/submit.php",
      "http://api.localhost/submit.php",
      "https://PAY.LOCALHOST./submit.php",
  };
  std::vector<std::string> urls(std::begin(refused), std::end(refused));
  // A name that the resolver maps to this machine.
  if (auto name = test::name_resolving_to_loopback())
    urls.push_back("http://" + *name + ":8080/submit.php");
  else
    std::printf("[ note ] no name here resolves to loopback only; that row is not run\n");
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    relay.reply_next(
        "POST", "/api/user/pay",
        FakeResponse::json(
            200, {{"message", "success"}, {"url", url}, {"data", json::object({{"pid", "1"}})}}));
    auto result = run("create-topup-payment", {{"amount", 10}, {"paymentMethod", "alipay"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "付款页面地址无效。");
    EXPECT_TRUE(app.messages().empty());
  }
  EXPECT_TRUE(app.shell.created_windows().empty());

  // Hosts elsewhere: outside addresses in both families, an address beside the loopback
  // range, and a name that resolves to nothing of this machine's.
  for (const char* url : {"http://192.0.2.2:8080/submit.php", "HTTPS://Pay.Example.com/submit.php",
                          "http://128.0.0.1/submit.php", "http://[::ffff:192.0.2.7]/submit.php",
                          "http://[2001:db8::1]:81/submit.php"}) {
    SCOPED_TRACE(url);
    relay.reply_next(
        "POST", "/api/user/pay",
        FakeResponse::json(
            200, {{"message", "success"}, {"url", url}, {"data", json::object({{"pid", "1"}})}}));
    EXPECT_TRUE(run("create-topup-payment", {{"amount", 10}, {"paymentMethod", "alipay"}}));
    EXPECT_EQ(order_of(app.shell.created_windows().back())["url"], url) << "handed on as sent";
  }
}

TEST_F(TopupActionsTest, AWindowThatCannotBeCreatedEndsTheActionWithTheShellsText) {
  sign_in();
  app.shell.fail_window_creation("无法创建窗口：显示不可用");
  auto result = run("create-topup-payment", {{"amount", 10}, {"paymentMethod", "alipay"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "无法创建窗口：显示不可用");
  EXPECT_TRUE(app.messages().empty());
}

}  // namespace
}  // namespace velmora
