// The host's answers to the page scripts' requests, through the application handle: a real
// Codex folder in a temporary HOME and the fake relay service over HTTP.
#include "devtools/page_requests.h"

#include "account/account.h"
#include "account/token_import.h"
#include "devtools/balance.h"
#include "integration/codex_folder.h"
#include "platform/http_client.h"
#include "support/app_fixture.h"
#include "support/fake_relay.h"
#include "support/run_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexFolder;
using test::FakeLogEntry;
using test::FakeRelay;
using test::FakeResponse;
using test::run_task;
using namespace std::chrono_literals;

constexpr std::string_view kThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// 2026-03-02T09:15:09Z
constexpr std::int64_t kTurnSeconds = 1772442909;

json page_request(std::string id, std::string path, json payload) {
  json r = json::object();
  r["id"] = std::move(id);
  r["path"] = std::move(path);
  r["payload"] = std::move(payload);
  r["ts"] = 1772442909123;
  return r;
}

class PageRequests : public testing::Test {
 protected:
  void SetUp() override {
    h.state->http_client = std::make_shared<HttpClient>(h.runtime);
    h.state->codex_home = codex.root();
    alice = relay.add_account({.username = "alice",
                               .password = "pw",
                               .display_name = "Alice",
                               .quota = 2500000,
                               .used_quota = 120000});
  }

  void sign_in() {
    auto account = h.state->account_state.try_lock();
    auto r = run_task(h.runtime, login_relay_account(*account, *h.state->http_client, h.keychain,
                                                     relay.base_url(), "alice", "pw"));
    ASSERT_TRUE(r.has_value()) << r.error();
    relay.clear_requests();
  }

  std::future<json> start(json request) {
    return boost::asio::co_spawn(h.runtime.executor(),
                                 answer_page_request(h.app, *h.state, std::move(request)),
                                 boost::asio::use_future);
  }

  // The whole reply message.
  json ask(const json& request) {
    auto future = start(request);
    if (future.wait_for(60s) != std::future_status::ready)
      throw std::runtime_error("page request did not finish");
    return future.get();
  }
  json result(const std::string& path, const json& payload = json::object()) {
    json reply = ask(page_request("7", path, payload));
    EXPECT_EQ(reply["id"], "7");
    return reply["result"];
  }

  json usage(json payload) { return result("/usage/resolve", std::move(payload)); }

  json usage_args(double observed_ms, double input, double output, std::string model = "") {
    json args = json::object();
    args["observedAt"] = observed_ms;
    args["inputTokens"] = input;
    args["outputTokens"] = output;
    args["totalTokens"] = input + output;
    args["cachedTokens"] = 0;
    if (!model.empty())
      args["model"] = model;
    return args;
  }

  CodexFolder codex;
  FakeRelay relay;
  test::HeadlessApp h;
  int alice = 0;
};

// --- Paths ---------------------------------------------------------------------------------

TEST_F(PageRequests, UnknownPathsAndMalformedRequests) {
  json unsupported = {{"error", "unsupported_path"}, {"ok", false}};
  struct Case {
    const char* name;
    json request;
    std::string id;
  };
  const Case cases[] = {
      {"trailing slash", page_request("1", "/balance/get/", json::object()), "1"},
      {"capital letter", page_request("2", "/Balance/get", json::object()), "2"},
      {"empty path", page_request("3", "", json::object()), "3"},
      {"other path", page_request("4", "/thread/archive", json::object()), "4"},
      {"path no text", {{"id", "5"}, {"path", 1}}, "5"},
      {"id no text", {{"id", 6}, {"path", "/nope"}}, ""},
      {"no object", json::array({"/balance/get"}), ""},
      {"empty object", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json expected = {{"id", c.id}, {"result", unsupported}};
    EXPECT_EQ(ask(c.request), expected);
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(PageRequests, BindingPayloadIsReadAsTheRequest) {
  json params = {{"name", "__corvaneBridge"},
                 {"executionContextId", 3},
                 {"payload", page_request("11", "/balance/get", json::object()).dump()}};
  json reply = ask(read_page_request(params));
  EXPECT_EQ(reply["id"], "11");
  EXPECT_EQ(reply["result"]["type"], "balance");

  // A payload nested deeper than 256 levels is refused before it is parsed: every copy of a
  // parsed value would recurse once per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (json bad :
       {json{{"payload", "{not json"}}, json{{"payload", 5}}, json::object(), json("text"),
        json{{"payload", deep}},
        json{{"payload", R"({"id":"1","path":"/context/get","payload":)" + deep + "}"}}}) {
    SCOPED_TRACE(bad.dump().substr(0, 80));
    json expected = {{"id", ""}, {"result", {{"error", "unsupported_path"}, {"ok", false}}}};
    EXPECT_EQ(ask(read_page_request(bad)), expected);
  }
}

// --- Balance -------------------------------------------------------------------------------

TEST_F(PageRequests, BalanceSignedOutAndSignedIn) {
  json out = result("/balance/get");
  json expected = build_page_balance_state(make_default_account_state());
  expected["ok"] = true;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out["loggedIn"], false);

  sign_in();
  json in = result("/balance/get");
  EXPECT_EQ(in["ok"], true);
  EXPECT_EQ(in["type"], "balance");
  EXPECT_EQ(in["loggedIn"], true);
  EXPECT_EQ(in["username"], "alice");
  EXPECT_EQ(in["displayName"], "Alice");
  EXPECT_EQ(in.size(), 10u);
  // The answer copies the record; it asks the relay nothing.
  EXPECT_TRUE(relay.requests().empty());
}

// --- Conversation files --------------------------------------------------------------------

TEST_F(PageRequests, ContextAndDeleteWorkOnCodexFiles) {
  auto file = codex.add_session(
      kThread, {test::session_meta_line(kThread), test::token_count_line(9430, 258400)});
  test::write_file(codex.index(), test::index_line(kThread, "Fix flaky test") + "\n");

  json context = result("/context/get", {{"threadId", std::string(kThread)}});
  json expected_context = {{"available", true},
                           {"contextWindow", 258400},
                           {"ok", true},
                           {"threadId", kThread},
                           {"usedTokens", 9430}};
  EXPECT_EQ(context, expected_context);

  json removed = result("/thread/delete", {{"threadId", std::string(kThread)}, {"title", "x"}});
  json expected_removed = {{"ok", true}, {"removed", 2}};
  EXPECT_EQ(removed, expected_removed);
  EXPECT_FALSE(fs::exists(file));

  json missing = result("/thread/delete", {{"threadId", 42}});
  json expected_missing = {{"error", "thread_missing"}, {"ok", false}};
  EXPECT_EQ(missing, expected_missing);
  EXPECT_EQ(result("/context/get", json::array()), json({{"available", false}, {"ok", true}}));
}

TEST_F(PageRequests, ThreadIdsNotShapedLikeCodexsAreRefusedBeforeAnyLookup) {
  auto file = codex.add_session(
      kThread, {test::session_meta_line(kThread), test::token_count_line(9430, 258400)});
  const std::string huge(10 * 1024 * 1024, 'a');
  std::string upper(kThread);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string id;
  } refused[] = {
      {"10 MB of hex digits", huge},
      {"a trailing blank", std::string(kThread) + " "},
      {"one digit short", std::string(kThread).substr(1)},
      {"hyphens moved", "0199a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"a path", "../" + std::string(kThread).substr(3)},
      {"a prefix of the id", std::string(kThread).substr(0, 8)},
  };
  const json invalid = {{"error", "thread_invalid"}, {"ok", false}};
  for (const auto& c : refused) {
    for (const char* path : {"/context/get", "/thread/delete"})
      EXPECT_EQ(result(path, {{"threadId", c.id}}), invalid) << c.name << " " << path;
  }
  EXPECT_TRUE(fs::exists(file));
  // Codex's ids, in either case, still reach the files.
  EXPECT_EQ(result("/context/get", {{"threadId", upper}})["usedTokens"], 9430);
  EXPECT_EQ(result("/thread/delete", {{"threadId", upper}}), json({{"ok", true}, {"removed", 1}}));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PageRequests, DeleteFailureIsReportedAsError) {
  codex.add_session(kThread, {test::session_meta_line(kThread)});
  test::write_file(codex.index(), "{\"id\":\"" + std::string(kThread) + "\",\"n\":\"\xff\"}\n");
  json r = result("/thread/delete", {{"threadId", std::string(kThread)}});
  json expected = {{"error", "stream did not contain valid UTF-8"}, {"ok", false}};
  EXPECT_EQ(r, expected);
}

// --- Usage cost ----------------------------------------------------------------------------

TEST_F(PageRequests, UsageWhileSignedOutAsksNothing) {
  json r = usage(usage_args(kTurnSeconds * 1000.0, 1000, 10));
  json expected = {{"balanceText", "未登录"},
                   {"costReady", false},
                   {"costText", "需登录"},
                   {"loggedIn", false},
                   {"ok", true}};
  EXPECT_EQ(r, expected);
  EXPECT_TRUE(relay.requests().empty());
}

struct CostCase {
  const char* name;
  std::optional<FakeLogEntry> entry;  // logged within the window
  double input, output;               // the page's counts
  std::string model;                  // the page's model
  json cost_quota;
  bool cost_ready;
  std::string cost_text;
  double used_input, used_output;
  std::string used_model;
  std::string log_id;
};

TEST_F(PageRequests, UsageCostFromTheRelayLog) {
  const CostCase cases[] = {
      {"settled",
       FakeLogEntry{.model_name = "gpt-5.1-codex",
                    .quota = 250000,
                    .prompt_tokens = 1200,
                    .completion_tokens = 300},
       5, 6, "page-model", 250000.0, true, "$0.5", 1200, 300, "gpt-5.1-codex", "1"},
      {"free", FakeLogEntry{.model_name = "gpt-5", .quota = 0, .prompt_tokens = 10}, 5, 6, "", 0.0,
       true, "$0", 10, 0, "gpt-5", "1"},
      {"negative quota estimated",
       FakeLogEntry{
           .model_name = "m", .quota = -5, .prompt_tokens = 1000000, .completion_tokens = 0},
       0, 0, "", -5.0, false, "约 $2.5", 1000000, 0, "m", "1"},
      {"no entry estimated", std::nullopt, 1000000, 0, "gpt-5.1", -1, false, "约 $2.5", 1000000, 0,
       "gpt-5.1", ""},
      {"no entry nothing used", std::nullopt, 0, 0, "", -1, false, "结算中…", 0, 0, "", ""},
  };
  sign_in();
  std::int64_t turn = kTurnSeconds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's turn lies far from the others' rows.
    turn += 100000;
    // Rows the search must pass over: too old, and of another type.
    relay.add_log(alice, {.created_at = turn - 600, .model_name = "old", .quota = 9});
    relay.add_log(alice, {.created_at = turn, .type = 1, .quota = 7});
    if (c.entry) {
      FakeLogEntry e = *c.entry;
      e.created_at = turn - 2;
      relay.add_log(alice, e);
    }
    json r = usage(usage_args(turn * 1000.0 + 500, c.input, c.output, c.model));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["loggedIn"], true);
    EXPECT_EQ(r["costQuota"], c.cost_quota);
    EXPECT_EQ(r["costReady"], c.cost_ready);
    EXPECT_EQ(r["costText"], c.cost_text);
    EXPECT_EQ(r["inputTokens"], c.used_input);
    EXPECT_EQ(r["outputTokens"], c.used_output);
    EXPECT_EQ(r["totalTokens"], c.used_input + c.used_output);
    EXPECT_EQ(r["model"], c.used_model);
    EXPECT_EQ(r["logId"], c.log_id);
    EXPECT_EQ(r["username"], "alice");
    EXPECT_EQ(r.size(), 15u);

    auto logs = relay.requests_to("/api/log/self");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].query,
              "type=2&p=1&page_size=50&start_timestamp=" + std::to_string(turn - 180) +
                  "&end_timestamp=" + std::to_string(turn + 30));
    EXPECT_EQ(relay.requests_to("/api/user/self").size(), 1u);
    relay.clear_requests();
  }
}

TEST_F(PageRequests, UsageReportsTheRefreshedBalance) {
  sign_in();
  relay.update_account(alice, [](auto& a) {
    a.quota = 5000000;
    a.used_quota = 250000;
  });
  json r = usage(usage_args(100000, 0, 0));
  EXPECT_EQ(r["balanceText"], "$10");
  EXPECT_EQ(r["quota"], 5000000.0);
  EXPECT_EQ(r["usedQuota"], 250000.0);
  EXPECT_EQ(r["usedText"], format_balance_text(0.5));
  // An observed time of 100 s searches from 0 to 130.
  auto logs = relay.requests_to("/api/log/self");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].query_param("start_timestamp"), "0");
  EXPECT_EQ(logs[0].query_param("end_timestamp"), "130");
}

TEST_F(PageRequests, UsageSearchWindowEdges) {
  sign_in();
  struct Case {
    json observed;  // null: left out
    std::string start, end;
  };
  const Case cases[] = {
      {-5000.0, "0", "25"},
      {1e300, "9223372036854775627", "9223372036854775807"},
      {179999, "0", "209"},
      {181999, "1", "211"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed.dump());
    json args = usage_args(0, 0, 0);
    args["observedAt"] = c.observed;
    usage(args);
    auto logs = relay.requests_to("/api/log/self");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].query_param("start_timestamp"), c.start);
    EXPECT_EQ(logs[0].query_param("end_timestamp"), c.end);
    relay.clear_requests();
  }
  // Without a numeric observed time the search is around now.
  for (json observed : {json("1772442909000"), json(nullptr)}) {
    json args = usage_args(0, 0, 0);
    if (observed.is_null())
      args.erase("observedAt");
    else
      args["observedAt"] = observed;
    using namespace std::chrono;
    const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    usage(args);
    const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto logs = relay.requests_to("/api/log/self");
    ASSERT_EQ(logs.size(), 1u);
    const auto start = std::stoll(*logs[0].query_param("start_timestamp"));
    EXPECT_GE(start, before - 180);
    EXPECT_LE(start, after - 180);
    relay.clear_requests();
  }
}

TEST_F(PageRequests, FailingUsageLogOnlyTurnsTheCostIntoAnEstimate) {
  sign_in();
  relay.add_log(alice, {.created_at = kTurnSeconds, .quota = 250000});
  for (auto failure : {FakeResponse::text(500, ""),
                       FakeResponse::json(200, {{"success", false}, {"message", "查询失败"}}),
                       FakeResponse::json(200, {{"success", true}, {"data", {{"items", 3}}}})}) {
    relay.reply_next("GET", "/api/log/self", failure);
    json r = usage(usage_args(kTurnSeconds * 1000.0, 0, 1000000));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["costReady"], false);
    EXPECT_EQ(r["costQuota"], -1);
    EXPECT_EQ(r["costText"], "约 $10");
  }
}

TEST_F(PageRequests, FailingBalanceRefreshIsTheAnswer) {
  sign_in();
  relay.add_log(alice, {.created_at = kTurnSeconds, .quota = 250000});
  relay.reply_next("GET", "/api/user/self",
                   FakeResponse::json(200, {{"success", false}, {"message", "用户已被封禁"}}));
  json r = usage(usage_args(kTurnSeconds * 1000.0, 0, 0));
  json expected = {{"error", "用户已被封禁"}, {"ok", false}};
  EXPECT_EQ(r, expected);
  EXPECT_EQ(relay.requests_to("/api/log/self").size(), 1u);
}

// A slow relay holds up the usage answer, not the conversation files: a context request is
// answered while the usage log has not replied yet.
TEST_F(PageRequests, SlowRelayHoldsUpOnlyTheUsageAnswer) {
  sign_in();
  relay.update_account(alice, [](auto& a) { a.quota = 5000000; });
  relay.add_log(alice, {.created_at = kTurnSeconds, .quota = 500000});
  codex.add_session(kThread, {test::session_meta_line(kThread), test::token_count_line(1, 2)});

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  FakeRelay* service = &relay;
  relay.route("GET", "/api/log/self", [&entered, released, service](const test::FakeRequest& r) {
    entered.set_value();
    released.wait_for(1s);  // the test releases it; the cap only guards a broken build
    json data = {{"page", 1},
                 {"page_size", 50},
                 {"total", 1},
                 {"items", json::array({{{"id", 1}, {"quota", 500000}}})}};
    if (!service->authenticate(r))
      return service->unauthorized(r);
    return FakeResponse::json(200, {{"success", true}, {"message", ""}, {"data", data}});
  });

  auto pending_usage =
      start(page_request("u", "/usage/resolve", usage_args(kTurnSeconds * 1000.0, 0, 0)));
  entered.get_future().wait();
  json context = ask(page_request("c", "/context/get", {{"threadId", std::string(kThread)}}));
  EXPECT_EQ(context["result"]["available"], true);
  EXPECT_EQ(pending_usage.wait_for(0s), std::future_status::timeout);
  release.set_value();

  json u = pending_usage.get();
  EXPECT_EQ(u["id"], "u");
  EXPECT_EQ(u["result"]["costText"], "$1");
  EXPECT_EQ(u["result"]["balanceText"], "$10");
}

// Codex's folder is read without the vault's lock: while a token import holds the vault over
// its relay calls, a context request is answered at once, not when the import ends.
TEST_F(PageRequests, ContextIsAnsweredWhileATokenImportHoldsTheVault) {
  sign_in();
  codex.add_session(kThread,
                    {test::session_meta_line(kThread), test::token_count_line(9430, 258400)});

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  relay.route("GET", "/api/token/", [&entered, released, first](const test::FakeRequest&) {
    if (first->exchange(false))
      entered.set_value();
    released.wait_for(20s);  // the listing is held until the test has its answer
    return FakeResponse::json(500, {{"success", false}, {"message", "held"}});
  });

  auto import = boost::asio::co_spawn(
      h.runtime.executor(), import_account_tokens(*h.state, h.keychain, h.reporter, false),
      boost::asio::use_future);
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  auto context = start(page_request("c", "/context/get", {{"threadId", std::string(kThread)}}));
  bool answered = context.wait_for(10s) == std::future_status::ready;
  bool import_running = import.wait_for(0s) == std::future_status::timeout;
  release.set_value();
  ASSERT_EQ(import.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(context.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(answered) << "the context request waited for the import";
  EXPECT_TRUE(import_running) << "the import ended before the answer came";
  EXPECT_EQ(context.get()["result"]["usedTokens"], 9430);
  EXPECT_FALSE(import.get().has_value());
}

}  // namespace
}  // namespace velmora
