// The relay-account token import over real HTTP against the fake relay service. The service
// listens on 127.0.0.2, a loopback address that the tests name as another machine's
// (VELMORA_NOT_LOCAL_ADDRESSES) so that the endpoint check lets it through; 127.0.0.1 and the
// other loopback addresses stay refused (tested below).
#include "account/token_import.h"
#include "account/account.h"
#include "core/codex_paths.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "platform/http_client.h"
#include "support/app_fixture.h"
#include "support/fake_relay.h"
#include "support/files.h"
#include "support/not_local_address.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "util/base64.h"
#include "vault/endpoint.h"
#include "vault/profile_id.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeRelay;
using test::FakeResponse;

class TokenImportTest : public testing::Test {
 protected:
  explicit TokenImportTest(std::string address = "127.0.0.2")
      : not_local("127.0.0.2"), relay(test::AuthGeneration::Current, std::move(address)) {}

  void SetUp() override {
    h.state->http_client = std::make_shared<HttpClient>(h.runtime);
    alice = relay.add_account({.username = "alice", .password = "pw", .quota = 500000});
    {
      auto v = h.state->vault_state.try_lock();
      *v = make_default_vault(home.path().string());
    }
    h.state->codex_home = codex_data_dir(home.path());
    h.state->config_dir = home.config_dir();
  }

  void sign_in() {
    auto account = h.state->account_state.try_lock();
    auto r =
        test::run_task(h.runtime, login_relay_account(*account, *h.state->http_client, h.keychain,
                                                      relay.base_url(), "alice", "pw"));
    ASSERT_TRUE(r.has_value()) << r.error();
    relay.clear_requests();
  }

  std::expected<void, std::string> run_import(bool rebuild) {
    return test::run_task(h.runtime,
                          import_account_tokens(*h.state, h.keychain, h.reporter, rebuild));
  }

  VaultState vault() { return *h.state->vault_state.try_lock(); }

  std::string stored_vault() {
    auto bytes = h.keychain.item(kVaultItem);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }

  // The message types and, for logs, their texts, in order.
  std::vector<std::string> message_outline() {
    std::vector<std::string> out;
    for (const json& m : h.messages()) {
      std::string type = m["type"];
      if (type == "log")
        type += ":" + m["message"].get<std::string>();
      if (type == "step")
        type += ":" + m["state"].get<std::string>();
      out.push_back(type);
    }
    return out;
  }
  // The log lines of the outline alone, in order.
  std::vector<std::string> log_outline() {
    std::vector<std::string> out;
    for (auto& entry : message_outline())
      if (entry.starts_with("log:"))
        out.push_back(std::move(entry));
    return out;
  }
  // The metas of the progress messages between the first and the last: the import's steps.
  std::vector<std::string> step_metas() {
    std::vector<std::string> out;
    for (const json& m : h.messages())
      if (m["type"] == "progress")
        out.push_back(m["meta"].get<std::string>());
    if (out.size() >= 2)
      out = std::vector<std::string>(out.begin() + 1, out.end() - 1);
    return out;
  }

  test::NotLocalAddress not_local;
  test::TempHome home;
  test::HeadlessApp h;
  FakeRelay relay;
  int alice = 0;
};

std::string profile_id_of(std::string_view name) {
  return make_profile_id("account", name);
}

TEST_F(TokenImportTest, AnEmptyAccountGetsEightTokensAndTheVaultEightProfiles) {
  sign_in();
  ASSERT_TRUE(run_import(false).has_value());

  std::vector<std::string> calls;
  for (const auto& r : relay.requests())
    calls.push_back(r.method + " " + r.target);
  std::vector<std::string> expected = {"GET /api/token/?p=1&page_size=100"};
  for (int i = 0; i < 8; ++i)
    expected.push_back("POST /api/token/");
  expected.push_back("GET /api/token/?p=1&page_size=100");
  expected.push_back("POST /api/token/batch/keys");
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(json::parse(relay.requests().back().body).dump(), "{\"ids\":[1,2,3,4,5,6,7,8]}");

  auto tokens = relay.tokens(alice);
  ASSERT_EQ(tokens.size(), 8u);
  VaultState v = vault();
  ASSERT_EQ(v.profiles.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(tokens[i].name, kExpectedTokenTable[i].name);
    EXPECT_EQ(tokens[i].group, kExpectedTokenTable[i].group);
    EXPECT_TRUE(tokens[i].unlimited_quota);
    const Profile& p = v.profiles[i];
    EXPECT_EQ(p.name, kExpectedTokenTable[i].name);
    EXPECT_EQ(p.id, profile_id_of(p.name));
    EXPECT_EQ(p.source, "Velmora");
    EXPECT_EQ(p.endpointUrl, relay.base_url() + "/v1");
    EXPECT_EQ(p.apiKey, "sk-" + tokens[i].key);
  }
  EXPECT_EQ(v.currentProfileId, profile_id_of("GPT-PLUS-1"));
  EXPECT_EQ(v.lastApiProfileId, profile_id_of("GPT-PLUS-1"));
  EXPECT_EQ(stored_vault(), render_vault_record(v).value());

  // Each request says what it does while it runs: the eight writes, the second listing, the
  // keys and the store.
  std::vector<std::string> outline = {"step:running", "progress", "status"};
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < kExpectedTokenTable.size(); ++i)
    steps.push_back("创建令牌 " + std::string(kExpectedTokenTable[i].name) + "（" +
                    std::to_string(i + 1) + "/8）…");
  steps.insert(steps.end(), {"核对已写入的令牌…（第 1 页）", "读取 8 个令牌的密钥…",
                             "保存 API 令牌到系统钥匙串…"});
  EXPECT_EQ(step_metas(), steps);
  outline.insert(outline.end(), steps.size(), "progress");
  for (const auto& row : kExpectedTokenTable)
    outline.push_back("log:" + std::string(row.name) + ":created");
  outline.insert(outline.end(), {"routes", "progress", "step:success", "status", "toast"});
  EXPECT_EQ(message_outline(), outline);
  auto messages = h.messages();
  EXPECT_EQ(
      messages[1].dump(),
      R"({"done":false,"error":false,"indeterminate":true,"label":"导入 API","meta":"读取账号令牌…","percent":10,"type":"progress"})");
  EXPECT_EQ(messages.back()["message"], "API 已通过系统钥匙串加密保存");
  EXPECT_EQ(messages[3 + steps.size()]["level"], "info");
  // The bar moves forward with the steps.
  std::vector<unsigned> percents;
  for (const json& m : messages)
    if (m["type"] == "progress")
      percents.push_back(m["percent"].get<unsigned>());
  EXPECT_TRUE(std::ranges::is_sorted(percents));
  EXPECT_EQ(std::set<unsigned>(percents.begin(), percents.end()).size(), percents.size());
}

TEST_F(TokenImportTest, ExistingTokensAreUpdatedByTheFirstListedExactName) {
  std::int64_t older = relay.add_token(alice, "GPT-PLUS-1");
  std::int64_t newer = relay.add_token(alice, "GPT-PLUS-1");
  relay.add_token(alice, "gpt-plus-2");
  sign_in();
  ASSERT_TRUE(run_import(false).has_value());
  auto puts = relay.requests_to("/api/token/");
  std::vector<json> updates;
  for (const auto& r : puts) {
    if (r.method == "PUT")
      updates.push_back(json::parse(r.body));
  }
  ASSERT_EQ(updates.size(), 1u);
  // The service lists the newest first.
  EXPECT_EQ(updates[0]["id"], newer);
  EXPECT_EQ(updates[0]["group"], "A丨GPT-plus-1");
  EXPECT_EQ(relay.tokens(alice).size(), 3u + 7u) << "GPT-PLUS-2 is new beside gpt-plus-2";
  std::string key_of_newer;
  for (const auto& t : relay.tokens(alice)) {
    if (t.id == newer)
      key_of_newer = t.key;
    if (t.id == older) {
      EXPECT_EQ(t.group, "default") << "the second one is left alone";
    }
  }
  EXPECT_EQ(vault().profiles[0].apiKey, "sk-" + key_of_newer);
  auto logs = log_outline();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "log:GPT-PLUS-1:updated");
  EXPECT_EQ(logs[1], "log:GPT-PLUS-2:created");
  EXPECT_EQ(step_metas().front(), "更新令牌 GPT-PLUS-1（1/8）…");
}

TEST_F(TokenImportTest, MergeKeepsOtherProfilesAndRebuildDropsThem) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "import");
    {
      auto v = h.state->vault_state.try_lock();
      Profile cc{"profile-cc", "Mine", "CC Switch", "row-1", "https://cc.example.com/v1",
                 "gpt-5",      "high", "sk-cc"};
      Profile stale{profile_id_of("GPT-PLUS-2"),  "GPT-PLUS-2",  "Velmora", "GPT-PLUS-2",
                    "https://old.example.com/v1", "gpt-5.6-sol", "high",    "sk-stale"};
      v->profiles = {cc, stale};
      v->currentProfileId = "profile-cc";
      v->officialMode = true;
    }
    sign_in();
    ASSERT_TRUE(run_import(rebuild).has_value());
    VaultState v = vault();
    std::vector<std::string> names;
    for (const auto& p : v.profiles)
      names.push_back(p.name);
    if (rebuild) {
      EXPECT_EQ(names,
                (std::vector<std::string>{"GPT-PLUS-1", "GPT-PLUS-2", "GPT-PLUS-3", "GPT-PLUS-4",
                                          "GPT-PRO-1", "GPT-PRO-2", "GPT-PRO-3", "GPT-PRO-4"}));
      EXPECT_EQ(v.lastApiProfileId, profile_id_of("GPT-PLUS-1"));
      EXPECT_EQ(h.messages().back()["message"], "已重新导入 8 条 API");
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"Mine", "GPT-PLUS-2", "GPT-PLUS-1", "GPT-PLUS-3",
                                                 "GPT-PLUS-4", "GPT-PRO-1", "GPT-PRO-2",
                                                 "GPT-PRO-3", "GPT-PRO-4"}));
      EXPECT_EQ(v.profiles[1].endpointUrl, relay.base_url() + "/v1");
      EXPECT_EQ(v.lastApiProfileId, "profile-cc") << "the current profile still exists";
    }
    // In the official mode the current profile stays as it was.
    EXPECT_EQ(v.currentProfileId, "profile-cc");
  }
}

// The current route's address changed, so the import writes Codex's files again. The user had
// signed in to ChatGPT in Codex since, and that sign-in is in the stored vault before auth.json
// is written over; the official mode can give it back.
TEST_F(TokenImportTest, AnImportThatWritesCodexsFilesAgainKeepsTheSignInInThem) {
  const std::string sign_in_json =
      R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"access_token":"at-new",)"
      R"("refresh_token":"rt-new","account_id":"acct-1"}})";
  {
    auto v = h.state->vault_state.try_lock();
    v->profiles = {Profile{profile_id_of("GPT-PLUS-2"), "GPT-PLUS-2", "Velmora", "GPT-PLUS-2",
                           "https://old.example.com/v1", "gpt-5.6-sol", "high", "sk-stale"}};
    v->currentProfileId = v->profiles[0].id;
    v->lastApiProfileId = v->profiles[0].id;
  }
  test::write_file(h.state->codex_home / "auth.json", sign_in_json);
  sign_in();
  ASSERT_TRUE(run_import(false).has_value());

  const std::string auth = test::read_file(h.state->codex_home / "auth.json");
  EXPECT_NE(auth.find(vault().profiles[0].apiKey), std::string::npos) << auth;
  auto stored = parse_vault_state_record(stored_vault());
  ASSERT_TRUE(stored.has_value()) << stored_vault();
  EXPECT_EQ(base64_decode(stored->officialAuthBase64), sign_in_json);
  EXPECT_EQ(stored->profiles[0].endpointUrl, relay.base_url() + "/v1");
}

TEST_F(TokenImportTest, ABatchFailureFallsBackToOneKeyAtATime) {
  sign_in();
  relay.reply_next("POST", "/api/token/batch/keys", FakeResponse::text(404, "404 page not found"));
  ASSERT_TRUE(run_import(false).has_value());
  EXPECT_EQ(relay.requests_to("/api/token/3/key").size(), 1u);
  auto tokens = relay.tokens(alice);
  EXPECT_EQ(vault().profiles[7].apiKey, "sk-" + tokens[7].key);
  auto logs = log_outline();
  ASSERT_GT(logs.size(), 8u);
  EXPECT_EQ(logs[7], "log:GPT-PRO-4:created");
  EXPECT_TRUE(logs[8].starts_with("log:batch-keys-fallback:")) << logs[8];
  // One key at a time, each named while it is read.
  auto metas = step_metas();
  EXPECT_NE(std::ranges::find(metas, "逐个读取令牌密钥：GPT-PLUS-1（1/8）…"), metas.end());
  EXPECT_NE(std::ranges::find(metas, "逐个读取令牌密钥：GPT-PRO-4（8/8）…"), metas.end());
}

TEST_F(TokenImportTest, FailuresLeaveTheVaultAsItWas) {
  const struct {
    const char* name;
    bool signed_in;
    std::function<void(FakeRelay&)> arrange;
    std::string error;
  } cases[] = {
      {"notSignedIn", false, [](FakeRelay&) {}, "请先登录。"},
      {"keyIsThePrefixAlone", true,
       [](FakeRelay& r) {
         json keys = json::object();
         for (int i = 1; i <= 8; ++i)
           keys[std::to_string(i)] = i == 5 ? "sk-" : "k" + std::to_string(i);
         json data = json::object();
         data["keys"] = keys;
         json reply = json::object();
         reply["success"] = true;
         reply["data"] = data;
         r.reply_next("POST", "/api/token/batch/keys", FakeResponse::json(200, reply));
       },
       std::string(kIncompleteKeys)},
      // A relay's key of 1 MB reaches neither the vault nor the page.
      {"keyOfOneMegabyte", true,
       [](FakeRelay& r) {
         json keys = json::object();
         for (int i = 1; i <= 8; ++i)
           keys[std::to_string(i)] = i == 3 ? std::string(1 << 20, 'k') : "k" + std::to_string(i);
         json reply = {{"success", true}, {"data", {{"keys", keys}}}};
         r.reply_next("POST", "/api/token/batch/keys", FakeResponse::json(200, reply));
       },
       std::string(kTokenKeyTooLong)},
      {"tokenMissingAfterCreation", true,
       [](FakeRelay& r) {
         json reply = json::object();
         reply["success"] = true;
         reply["data"] = json::parse(R"({"items":[],"total":0})");
         // Every listing comes back empty, also the one after the eight creations.
         r.reply_next("GET", "/api/token/", FakeResponse::json(200, reply), -1);
       },
       "创建后未找到令牌：GPT-PLUS-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay fresh(test::AuthGeneration::Current, "127.0.0.2");
    fresh.add_account({.username = "alice", .password = "pw"});
    {
      auto account = h.state->account_state.try_lock();
      *account = make_default_account_state();
    }
    h.shell.clear_events();
    if (c.signed_in) {
      auto account = h.state->account_state.try_lock();
      ASSERT_TRUE(
          test::run_task(h.runtime, login_relay_account(*account, *h.state->http_client, h.keychain,
                                                        fresh.base_url(), "alice", "pw"))
              .has_value());
    }
    c.arrange(fresh);
    std::string before = stored_vault();
    auto r = run_import(false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(vault().profiles.empty());
    EXPECT_EQ(stored_vault(), before);
    auto outline = message_outline();
    ASSERT_GE(outline.size(), 2u);
    EXPECT_EQ(outline[outline.size() - 2], "progress");
    EXPECT_EQ(outline.back(), "step:error");
    EXPECT_EQ(h.messages()[outline.size() - 2]["label"], "导入 API 失败");
  }
}

TEST_F(TokenImportTest, TheListingFollowsPagesOfOneHundred) {
  sign_in();
  // Page replies of 100 items: with total 100 the listing stops after page 1; without a
  // total it asks for page 2.
  for (const char* total : {"100", ""}) {
    SCOPED_TRACE(total);
    relay.clear_requests();
    json items = json::array();
    for (int i = 0; i < 100; ++i)
      items.push_back(json::parse(R"({"id":)" + std::to_string(1000 + i) + R"(,"name":"x"})"));
    json data = json::object();
    data["items"] = items;
    if (*total)
      data["total"] = total;
    json reply = json::object();
    reply["success"] = true;
    reply["data"] = data;
    relay.reply_next("GET", "/api/token/", FakeResponse::json(200, reply));
    auto account = h.state->account_state.try_lock();
    auto listed =
        test::run_task(h.runtime, list_account_tokens(*account, *h.state->http_client, h.keychain));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 100u);
    EXPECT_EQ(relay.requests_to("/api/token/").size(), *total ? 1u : 2u);
  }
}

// An account with thousands of tokens: the eight are the oldest, so they come last in the
// newest-first listing, on its hundredth page. The import reads the whole list, creates
// nothing, and names the tokens the relay lists as disabled or expired.
TEST_F(TokenImportTest, ThousandsOfTokensAreListedToTheEndAndNoneIsCreatedTwice) {
  std::vector<std::int64_t> eight;
  for (const auto& row : kExpectedTokenTable)
    eight.push_back(relay.add_token(alice, std::string(row.name), std::string(row.group)));
  for (int i = 0; i < 9950; ++i)
    relay.add_token(alice, "other-" + std::to_string(i));
  relay.set_token_status(eight[1], 2);  // GPT-PLUS-2 disabled
  relay.set_token_status(eight[6], 3);  // GPT-PRO-3 expired
  sign_in();
  auto r = run_import(false);
  ASSERT_TRUE(r.has_value()) << r.error();

  EXPECT_EQ(relay.tokens(alice).size(), 9958u);
  std::size_t listings = 0, creates = 0, updates = 0;
  for (const auto& request : relay.requests()) {
    if (request.method == "GET" && request.path == "/api/token/")
      ++listings;
    if (request.method == "POST" && request.path == "/api/token/")
      ++creates;
    if (request.method == "PUT" && request.path == "/api/token/")
      ++updates;
  }
  EXPECT_EQ(creates, 0u);
  EXPECT_EQ(updates, 8u);
  EXPECT_EQ(listings, 200u) << "two listings of 100 pages each";
  EXPECT_EQ(json::parse(relay.requests_to("/api/token/batch/keys").back().body)["ids"],
            make_json_id_array(eight));

  std::vector<std::string> warnings;
  for (const json& m : h.messages()) {
    if (m["type"] == "log" && m["level"] == "error")
      warnings.push_back(m["message"]);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("GPT-PLUS-2"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("禁用"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("GPT-PRO-3"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("过期"), std::string::npos) << warnings[1];
  EXPECT_EQ(vault().profiles.size(), 8u);
}

// A listing that stops short of the total it reports leaves the account untouched: without
// the whole list the import cannot know which tokens exist.
TEST_F(TokenImportTest, AListingThatEndsShortOfItsTotalCreatesNothing) {
  sign_in();
  auto page = [](int count, int total) {
    json items = json::array();
    for (int i = 0; i < count; ++i)
      items.push_back(json{{"id", 5000 + i}, {"name", "t" + std::to_string(i)}});
    json reply = json::object();
    reply["success"] = true;
    reply["data"] = json{{"items", items}, {"total", total}};
    return FakeResponse::json(200, reply);
  };
  relay.reply_next("GET", "/api/token/", page(100, 300));
  relay.reply_next("GET", "/api/token/", page(0, 300));
  auto r = run_import(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "令牌列表没有读完整，未创建或修改任何令牌。");
  EXPECT_TRUE(relay.tokens(alice).empty());
  EXPECT_EQ(relay.requests_to("/api/token/").size(), 2u);

  // Smaller pages than asked for are read on until the total is reached.
  relay.reply_next("GET", "/api/token/", page(50, 150), 3);
  auto account = h.state->account_state.try_lock();
  relay.clear_requests();
  auto listed =
      test::run_task(h.runtime, list_account_tokens(*account, *h.state->http_client, h.keychain));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 150u);
  EXPECT_EQ(relay.requests_to("/api/token/").size(), 3u);
}

// A relay whose reported total keeps growing never ends its list: the listing stops at its
// page bound with a clear error, and nothing is created.
TEST_F(TokenImportTest, AListingThatNeverEndsStopsAtItsPageBound) {
  sign_in();
  json items = json::array();
  for (int i = 0; i < 100; ++i)
    items.push_back(json{{"id", 5000 + i}, {"name", "t" + std::to_string(i)}});
  json reply = json::object();
  reply["success"] = true;
  reply["data"] = json{{"items", items}, {"total", 1000000000}};
  relay.reply_next("GET", "/api/token/", FakeResponse::json(200, reply), 1001);
  auto r = run_import(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("1000 页"), std::string::npos) << r.error();
  EXPECT_TRUE(relay.tokens(alice).empty());
  EXPECT_EQ(relay.requests_to("/api/token/").size(), 1000u);
}

// Listed tokens whose id is missing, fractional, text or beyond 64 bits are no token the
// import can update or read the key of: each is skipped with a warning naming it, and the
// token of that name is created anew. The listed token with a good id is updated in place.
// Read as id 0 they would all be one token, with one key for four routes.
TEST_F(TokenImportTest, TokensWithoutAUsableIdAreSkippedWithAWarningNamingThem) {
  const struct {
    const char* name;
    const char* id;  // the JSON of the id member; nullptr: no id member
  } bad[] = {
      {"GPT-PLUS-1", nullptr},
      {"GPT-PLUS-2", "2.5"},
      {"GPT-PLUS-3", "\"3\""},
      {"GPT-PLUS-4", "9223372036854775808"},
  };
  std::int64_t good = relay.add_token(alice, "GPT-PRO-1");
  // The service lists the account's own tokens after the four broken ones, in both listings.
  relay.route("GET", "/api/token/", [&](const test::FakeRequest&) {
    json items = json::array();
    for (const auto& b : bad) {
      json token = json::parse(b.id ? std::string(R"({"id":)") + b.id + "}" : "{}");
      token["name"] = b.name;
      token["status"] = 1;
      items.push_back(std::move(token));
    }
    for (const auto& t : relay.tokens(alice))
      items.push_back(json{{"id", t.id}, {"name", t.name}, {"status", 1}});
    json reply = json::object();
    reply["success"] = true;
    reply["data"] = json{{"items", items}, {"total", items.size()}};
    return FakeResponse::json(200, reply);
  });
  sign_in();
  auto r = run_import(false);
  ASSERT_TRUE(r.has_value()) << r.error();

  std::vector<std::int64_t> updated;
  std::size_t created = 0;
  for (const auto& request : relay.requests_to("/api/token/")) {
    if (request.method == "PUT")
      updated.push_back(json::parse(request.body)["id"].get<std::int64_t>());
    if (request.method == "POST")
      ++created;
  }
  EXPECT_EQ(updated, std::vector<std::int64_t>{good});
  EXPECT_EQ(created, 7u);

  std::vector<std::string> warnings;
  for (const json& m : h.messages()) {
    if (m["type"] == "log" && m["level"] == "error")
      warnings.push_back(m["message"]);
  }
  ASSERT_EQ(warnings.size(), std::size(bad)) << testing::PrintToString(warnings);
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_NE(warnings[i].find(bad[i].name), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("已跳过"), std::string::npos) << warnings[i];
  }

  // Eight profiles, each with the key of its own token on the service.
  VaultState v = vault();
  ASSERT_EQ(v.profiles.size(), 8u);
  std::set<std::string> keys;
  for (const Profile& p : v.profiles) {
    std::string key;
    for (const auto& t : relay.tokens(alice)) {
      if (t.name == p.name)
        key = "sk-" + t.key;
    }
    EXPECT_EQ(p.apiKey, key) << p.name;
    keys.insert(p.apiKey);
  }
  EXPECT_EQ(keys.size(), 8u);
}

class LocalRelayTokenImportTest : public TokenImportTest {
 protected:
  LocalRelayTokenImportTest() : TokenImportTest("127.0.0.1") {}
};

TEST_F(LocalRelayTokenImportTest, ARelayOnThisMachineIsRefusedAsAnEndpoint) {
  sign_in();
  auto r = run_import(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kEndpointLocal);
  EXPECT_TRUE(vault().profiles.empty());
  EXPECT_EQ(stored_vault(), "<none>");
  EXPECT_EQ(relay.tokens(alice).size(), 8u) << "the writes already made stay on the service";
}

}  // namespace
}  // namespace velmora
