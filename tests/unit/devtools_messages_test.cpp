#include "core/embedded_assets.h"
#include "devtools/balance.h"
#include "devtools/cdp_command.h"
#include "devtools/page_enhancement.h"
#include "devtools/page_target.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace velmora {
namespace {

using nlohmann::json;

json target(std::string title,
            std::string url,
            std::string type = "page",
            std::string ws = "ws://127.0.0.1:9333/devtools/page/A") {
  return json{{"title", title}, {"url", url}, {"type", type}, {"webSocketDebuggerUrl", ws}};
}

struct ScoreCase {
  const char* name;
  json target;
  std::optional<std::int32_t> score;  // nothing: unusable
};

TEST(ScoreDebugTarget, ScoresOrRulesOutEachTarget) {
  const ScoreCase cases[] = {
      {"codex main page", target("Codex", "app://-/index.html"), 410},
      {"chatgpt file page", target("ChatGPT", "file:///tmp/index.html"), 330},
      {"unmarked page", target("x", "about:version"), 50},
      {"avatar overlay", target("Codex", "app://-/overlay.html#avatar-overlay"), -270},
      {"error page", target("Something went wrong", "app://-/index.html"), -210},
      {"several error marks count once",
       target("failed to start something went wrong", "app://-/index.html#err_failed"), -210},
      {"blank", target("", "about:blank"), -150},
      {"blank in capitals", target("", "ABOUT:BLANK"), -150},
      {"address ending in ://", target("x", "app://"), -90},
      {"codex address over http", target("y", "http://localhost/codex"), 140},
      {"settings of type other", target("Settings", "chrome://settings/", "other"), std::nullopt},
      {"unmarked other with app address", target("x", "app://-/x", "other"), 110},
      {"unmarked other with file address", target("x", "file:///x", "other"), 110},
      {"type written Page", target("x", "about:version", "Page"), 50},
      {"webview", target("Codex", "app://-/index.html", "webview"), 410},
      {"missing type", json{{"url", "app://-/index.html"}, {"webSocketDebuggerUrl", "ws://h/p"}},
       290},
      {"service worker", target("Codex", "app://-/index.html", "service_worker"), std::nullopt},
      {"iframe", target("Codex", "app://-/index.html", "iframe"), std::nullopt},
      {"browser", target("Codex", "app://-/index.html", "browser"), std::nullopt},
      {"capital WS scheme", target("Codex", "app://-/index.html", "page", "WS://h/p"),
       std::nullopt},
      {"http address", target("Codex", "app://-/index.html", "page", "http://h/p"), std::nullopt},
      {"too short", target("Codex", "app://-/index.html", "page", "ws:/"), std::nullopt},
      {"wss address", target("Codex", "app://-/index.html", "page", "wss://h/p"), 410},
      {"devtools page", target("Codex", "devtools://devtools/index.html"), std::nullopt},
      {"data page in capitals", target("Codex", "DATA:TEXT/HTML,<p>codex"), std::nullopt},
      {"not an object", json::array({"Codex"}), std::nullopt},
      {"address not a string", json{{"webSocketDebuggerUrl", 5}, {"title", "Codex"}}, std::nullopt},
      {"title upper case", target("CODEX", "about:version"), 170},
  };
  for (const auto& c : cases) {
    auto scored = score_debug_target(c.target);
    if (!c.score) {
      EXPECT_FALSE(scored.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(scored.has_value()) << c.name;
    EXPECT_EQ(scored->first, *c.score) << c.name;
    EXPECT_EQ(scored->second, c.target["webSocketDebuggerUrl"]) << c.name;
  }
}

struct MessageCase {
  const char* name;
  const char* text;
  enum Kind { kReply, kBinding, kIgnored } kind;
  std::uint64_t id = 0;
  std::optional<json> result = std::nullopt;  // for a reply: the result, or nothing for an error
  std::string error = {};
};

TEST(ReadCdpMessage, TellsRepliesBindingCallsAndTheRestApart) {
  const MessageCase cases[] = {
      {"result", R"({"id":3,"result":{"a":1}})", MessageCase::kReply, 3, json{{"a", 1}}},
      {"result missing", R"({"id":4})", MessageCase::kReply, 4, json()},
      {"error and result", R"({"id":5,"error":{"message":"boom"},"result":{}})",
       MessageCase::kReply, 5, std::nullopt, "boom"},
      {"error without message", R"({"id":6,"error":{"code":1}})", MessageCase::kReply, 6,
       std::nullopt, "CDP 请求失败"},
      {"error message not text", R"({"id":6,"error":{"message":7}})", MessageCase::kReply, 6,
       std::nullopt, "CDP 请求失败"},
      {"error as text", R"({"id":7,"error":"bad"})", MessageCase::kReply, 7, std::nullopt,
       "CDP 请求失败"},
      {"largest id", R"({"id":18446744073709551615,"result":1})", MessageCase::kReply,
       std::numeric_limits<std::uint64_t>::max(), json(1)},
      {"negative id", R"({"id":-1,"result":1})", MessageCase::kIgnored},
      {"fractional id", R"({"id":1.5,"result":1})", MessageCase::kIgnored},
      {"id as text", R"({"id":"1","result":1})", MessageCase::kIgnored},
      {"binding",
       R"({"method":"Runtime.bindingCalled","params":{"name":"__corvaneBridge","payload":"{}"}})",
       MessageCase::kBinding},
      {"other binding", R"({"method":"Runtime.bindingCalled","params":{"name":"other"}})",
       MessageCase::kIgnored},
      {"binding name case",
       R"({"method":"Runtime.bindingCalled","params":{"name":"__CorvaneBridge"}})",
       MessageCase::kIgnored},
      {"other event", R"({"method":"Page.loadEventFired","params":{}})", MessageCase::kIgnored},
      {"not json", "{id:1}", MessageCase::kIgnored},
      {"not an object", "[1]", MessageCase::kIgnored},
      {"invalid utf-8", "{\"id\":1,\"result\":\"\xff\"}", MessageCase::kIgnored},
  };
  for (const auto& c : cases) {
    auto message = read_cdp_message(c.text);
    switch (c.kind) {
      case MessageCase::kReply: {
        auto* reply = std::get_if<CdpReplyMessage>(&message);
        ASSERT_NE(reply, nullptr) << c.name;
        EXPECT_EQ(reply->id, c.id) << c.name;
        if (c.result) {
          ASSERT_TRUE(reply->reply.has_value()) << c.name;
          EXPECT_EQ(*reply->reply, *c.result) << c.name;
        } else {
          ASSERT_FALSE(reply->reply.has_value()) << c.name;
          EXPECT_EQ(reply->reply.error(), c.error) << c.name;
        }
        break;
      }
      case MessageCase::kBinding: {
        auto* call = std::get_if<CdpBindingCall>(&message);
        ASSERT_NE(call, nullptr) << c.name;
        EXPECT_EQ(call->params["payload"], "{}") << c.name;
        break;
      }
      case MessageCase::kIgnored:
        EXPECT_TRUE(std::holds_alternative<CdpIgnoredMessage>(message)) << c.name;
        break;
    }
  }
}

// What the session learns of the page's documents: its script contexts (with their frame,
// origin and world) and its main frame's navigations; a frame inside the page is no main frame.
TEST(ReadCdpMessage, ReadsThePagesContextsAndMainFrameNavigations) {
  auto created =
      read_cdp_message(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":7,)"
                       R"("origin":"app://-","name":"corvane-page-enhancement","uniqueId":"x",)"
                       R"("auxData":{"isDefault":false,"type":"isolated","frameId":"F1"}}}})");
  auto* context = std::get_if<CdpContextCreated>(&created);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->id, 7);
  EXPECT_EQ(context->context.frame_id, "F1");
  EXPECT_EQ(context->context.origin, "app://-");
  EXPECT_EQ(context->context.world_name, "corvane-page-enhancement");
  EXPECT_FALSE(context->context.is_default);
  auto page_world = read_cdp_message(
      R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":3,)"
      R"("origin":"http://127.0.0.2:81","name":"","auxData":{"isDefault":true,"frameId":"F1"}}}})");
  ASSERT_TRUE(std::holds_alternative<CdpContextCreated>(page_world));
  EXPECT_TRUE(std::get<CdpContextCreated>(page_world).context.is_default);

  auto destroyed = read_cdp_message(
      R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":7}})");
  ASSERT_TRUE(std::holds_alternative<CdpContextDestroyed>(destroyed));
  EXPECT_EQ(std::get<CdpContextDestroyed>(destroyed).id, 7);
  EXPECT_TRUE(std::holds_alternative<CdpContextsCleared>(
      read_cdp_message(R"({"method":"Runtime.executionContextsCleared","params":{}})")));

  auto navigated = read_cdp_message(
      R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F1","url":"http://127.0.0.2:81/",)"
      R"("securityOrigin":"http://127.0.0.2:81"},"type":"Navigation"}})");
  ASSERT_TRUE(std::holds_alternative<CdpMainFrameNavigated>(navigated));
  EXPECT_EQ(std::get<CdpMainFrameNavigated>(navigated).frame_id, "F1");
  EXPECT_EQ(std::get<CdpMainFrameNavigated>(navigated).origin, "http://127.0.0.2:81");

  for (const char* ignored : {
           R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F2","parentId":"F1"}}})",
           R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":"7"}}})",
           R"({"method":"Runtime.executionContextCreated","params":[]})",
           R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":1.5}})",
       }) {
    EXPECT_TRUE(std::holds_alternative<CdpIgnoredMessage>(read_cdp_message(ignored))) << ignored;
  }
}

// Nesting is bounded before a message is parsed: 256 levels are read, deeper text is skipped
// like any malformed message, whatever kind of message it would have been.
TEST(ReadCdpMessage, RefusesNestingDeeperThan256) {
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The object itself is one level: its result may hold 255 more.
  auto fits = read_cdp_message("{\"id\":1,\"result\":" + nest(255) + "}");
  ASSERT_TRUE(std::holds_alternative<CdpReplyMessage>(fits));
  for (std::size_t depth : {std::size_t{256}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    for (std::string text : {
             "{\"id\":1,\"result\":" + nest(depth) + "}",
             "{\"method\":\"Runtime.bindingCalled\",\"params\":{\"name\":\"__corvaneBridge\","
             "\"payload\":\"{}\",\"deep\":" +
                 nest(depth) + "}}",
             "{\"method\":\"Runtime.executionContextCreated\",\"params\":{\"context\":" +
                 nest(depth) + "}}",
         }) {
      EXPECT_TRUE(std::holds_alternative<CdpIgnoredMessage>(read_cdp_message(text)))
          << text.substr(0, 60);
    }
  }
}

// The origin of the chosen target's page, written as Chromium writes a document's origin.
TEST(PageAddressOrigin, WritesTheOriginAsChromiumDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"app://-/index.html", "app://-"},
      {"APP://-/index.html#/thread/1", "app://-"},
      {"file:///opt/Codex/index.html", "file://"},
      {"http://127.0.0.2:8080/codex/index.html", "http://127.0.0.2:8080"},
      {"http://Example.COM:80/x", "http://example.com"},
      {"https://example.com:443?q", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://user:pw@example.com/", "http://example.com"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://[::1]/", "http://[::1]"},
      {"about:blank", ""},
      {"data:text/html,<p>x", ""},
      {"", ""},
      {"no-scheme", ""},
      {"http:///path", ""},
  };
  for (const auto& [url, origin] : cases)
    EXPECT_EQ(page_address_origin(url), origin) << url;
}

TEST(WriteCdpCommand, WritesCompactJsonWithSortedKeys) {
  json params = json::object();
  params["returnByValue"] = true;
  params["expression"] = "1 + 1";
  EXPECT_EQ(
      write_cdp_command(12, "Runtime.evaluate", params),
      R"({"id":12,"method":"Runtime.evaluate","params":{"expression":"1 + 1","returnByValue":true}})");
}

TEST(NextRefreshTick, SkipsMissedTicksAndKeepsToTheGrid) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    std::chrono::seconds now;
    std::chrono::seconds next;
  } cases[] = {
      {0s, 15s},   // on time
      {14s, 15s},  // work shorter than a period
      {15s, 30s},  // exactly on the next tick: that tick is missed
      {16s, 30s},  // one tick missed
      {47s, 60s},  // three ticks missed, none made up
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_refresh_tick(t0, t0 + c.now, 15s), t0 + c.next) << c.now.count();
}

TEST(PageEnhancementScript, JoinsTheFourScriptsInOrder) {
  std::string expected = std::string(assets::kBridgeScript) + "\n;\n" +
                         std::string(assets::kBalanceOverlayScript) + "\n;\n" +
                         std::string(assets::kContextBarScript) + "\n;\n" +
                         std::string(assets::kThreadDeleteScript);
  EXPECT_EQ(join_page_enhancement_script(), expected);
}

TEST(BalancePushExpression, WrapsTheCompactState) {
  json state = json::object();
  state["balanceText"] = "$1";
  state["loggedIn"] = true;
  std::string expression = make_balance_push_expression(state);
  EXPECT_TRUE(expression.starts_with("(function(s){try{if(s.loggedIn&&s.balanceText)"));
  EXPECT_TRUE(expression.ends_with(R"(})({"balanceText":"$1","loggedIn":true}))")) << expression;
}

// The page test of the joined scripts checks them with its own copy of the probe.
TEST(MountProbeExpression, IsTheOneThePageTestUses) {
  auto text = test::read_file_if_present(std::filesystem::path(VELMORA_TEST_SOURCE_DIR) / "tests" /
                                         "page" / "inject-mount.test.mjs");
  ASSERT_TRUE(text);
  std::string quoted = "const mountProbe = \"" + std::string(kMountProbeExpression) + "\";";
  EXPECT_NE(text->find(quoted), std::string::npos);
}

}  // namespace
}  // namespace velmora
