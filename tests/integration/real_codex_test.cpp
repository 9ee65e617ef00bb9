// Velmora's writes and restores as today's Codex sees them: Codex's own command-line program
// (npm @openai/codex) reads config.toml and auth.json after a route or the official mode, and
// reads back the conversations after a backup and restore, a delete and a repair. The data is
// made by Codex itself once per test program (three threads: one resumed with a goal, one
// renamed with a queued follow-up, one archived) and copied afresh for every test. Each test
// prints what Codex answered, one line per state and step ("[codex] …").
#include "support/real_codex.h"
#include "conversations/backup_archive.h"
#include "conversations/restore.h"
#include "conversations/sidebar_repair.h"
#include "core/vault_state.h"
#include "devtools/page_requests.h"
#include "support/app_fixture.h"
#include "support/codex_data.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "vault/routes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CodexAppServer;
using test::CodexPeer;
using test::RealCodexData;

void report(const std::string& state, const std::string& step, const std::string& answer) {
  std::cout << "[codex] " << state << " | " << step << " | " << answer << std::endl;
}

// Every SQLite database of the data folder passes Codex's own check of its pages.
void expect_databases_intact(const fs::path& codex_home, const std::string& when) {
  for (auto& e : fs::directory_iterator(codex_home)) {
    if (e.path().extension() != ".sqlite")
      continue;
    auto rows = test::query_rows(e.path(), "PRAGMA integrity_check");
    EXPECT_EQ(rows, std::vector<std::string>{"ok"}) << e.path().filename() << " " << when;
  }
}

std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  for (char& c : out)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A ChatGPT sign-in as Codex writes it (pretty-printed, an id_token it can parse).
std::string chatgpt_auth_json() {
  json claims = {{"email", "dev@example.com"},
                 {"https://api.openai.com/auth",
                  {{"chatgpt_plan_type", "plus"},
                   {"chatgpt_user_id", "user-0001"},
                   {"chatgpt_account_id", "acct-0001"}}}};
  std::string id_token = base64url(R"({"alg":"none","typ":"JWT"})") + "." +
                         base64url(claims.dump()) + "." + base64url("signature");
  return "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\n"
         "    \"id_token\": \"" +
         id_token +
         "\",\n    \"access_token\": \"at-0001\",\n    \"refresh_token\": \"rt-0001\",\n"
         "    \"account_id\": \"acct-0001\"\n  },\n"
         "  \"last_refresh\": \"2026-12-16T09:00:00.123456Z\"\n}";
}

// The user's own config.toml: their model keys and Codex's own tables and comments.
const std::string kUsersOwnConfig =
    "# my settings\n"
    "model = \"o3\"\n"
    "model_reasoning_effort = \"medium\"\n"
    "\n"
    "[projects.\"/home/dev/proj\"]\n"
    "trust_level = \"trusted\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-server\"\n"
    "args = [\"--stdio\"]\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n"
    "\n"
    "[tui]\n"
    "notifications = true\n"
    "\n"
    "[notice]\n"
    "hide_full_access_warning = true\n";

// What Codex lists: id → archived, from thread/list of active and of archived threads. As
// Codex lists by default, the threads of the configured provider, scanning the rollouts and
// repairing what it finds in the state database; or those of every provider.
std::map<std::string, bool> list_threads(CodexAppServer& server, bool every_provider = false) {
  std::map<std::string, bool> out;
  for (bool archived : {false, true}) {
    json params = {
        {"sourceKinds", test::all_source_kinds()}, {"archived", archived}, {"limit", 100}};
    if (every_provider)
      params["modelProviders"] = json::array();
    auto r = server.call("thread/list", params);
    EXPECT_TRUE(r) << r.error().dump();
    if (!r)
      continue;
    for (const auto& t : (*r)["data"]) {
      const std::string id = t["id"];
      EXPECT_FALSE(out.contains(id)) << id << " listed twice";
      out[id] = archived;
    }
  }
  return out;
}

std::string describe_listing(const std::map<std::string, bool>& listing, const RealCodexData& d) {
  auto label = [&](const std::string& id) -> std::string {
    if (id == d.resumed)
      return "resumed";
    if (id == d.renamed)
      return "renamed";
    if (id == d.archived)
      return "archived";
    return "new " + id.substr(0, 8);
  };
  std::string active, archived;
  for (const auto& [id, is_archived] : listing) {
    std::string& list = is_archived ? archived : active;
    list += (list.empty() ? "" : ", ") + label(id);
  }
  return "active {" + active + "}, archived {" + archived + "}";
}

std::string error_message(const json& error) {
  return error.contains("message") ? error["message"].dump() : error.dump();
}

// The ids of a thread's turns as thread/read shows them without a resume, or the error.
std::expected<std::vector<std::string>, std::string> read_turns(CodexAppServer& server,
                                                                const std::string& id) {
  auto r = server.call("thread/read", {{"threadId", id}, {"includeTurns", true}});
  if (!r)
    return std::unexpected(error_message(r.error()));
  std::vector<std::string> out;
  for (const auto& t : (*r)["thread"]["turns"])
    out.push_back(t["id"]);
  return out;
}

// The user messages of a thread's turns, in order.
std::vector<std::string> read_user_messages(CodexAppServer& server, const std::string& id) {
  std::vector<std::string> out;
  auto r = server.call("thread/read", {{"threadId", id}, {"includeTurns", true}});
  if (!r)
    return out;
  for (const auto& t : (*r)["thread"]["turns"]) {
    for (const auto& item : t["items"]) {
      if (item["type"] != "userMessage")
        continue;
      for (const auto& c : item["content"]) {
        if (c.value("type", "") == "text")
          out.push_back(c["text"]);
      }
    }
  }
  return out;
}

// Each test runs against every pinned Codex build (the newest and the one before it), on data
// made by that build once per program.
class RealCodex : public testing::TestWithParam<std::size_t> {
 protected:
  // What one build made, where its pristine copy is kept, and why it could not be made.
  struct Build {
    CodexPeer* peer = nullptr;
    RealCodexData* made = nullptr;
    fs::path root;
    std::string error;
  };

  static Build& build(std::size_t index) {
    Build& b = builds_[index];
    if (b.peer || !b.error.empty())
      return b;
    try {
      make_data(index, b);
    } catch (const std::exception& e) {
      b.error = e.what();
    }
    return b;
  }
  static void make_data(std::size_t index, Build& b) {
    const auto& program = test::codex_builds().at(index).program;
    auto version = test::codex_program_version(program);
    if (!version) {
      b.error = version.error();
      return;
    }
    report(test::codex_builds().at(index).name, "--version", *version);
    b.peer = new CodexPeer(program);
    char pattern[] = "/tmp/velmora-real-codex.XXXXXX";
    b.root = ::mkdtemp(pattern);
    fs::create_directories(b.root / "home");
    auto made = test::make_real_codex_data(*b.peer, b.root / "home");
    if (!made) {
      b.error = "Codex could not make the conversation data: " + made.error();
      return;
    }
    b.made = new RealCodexData(*made);
    fs::copy(b.root / "home" / ".codex", b.root / "pristine", fs::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    for (auto& [index, b] : builds_) {
      delete b.made;
      delete b.peer;
      std::error_code ec;
      if (!b.root.empty())
        fs::remove_all(b.root, ec);
    }
    builds_.clear();
  }

  void SetUp() override {
    const Build& b = build(GetParam());
    ASSERT_TRUE(b.error.empty()) << b.error;
    // The data as Codex left it, at the home path where Codex made it.
    fs::remove_all(data().codex_home());
    fs::copy(pristine(), data().codex_home(), fs::copy_options::recursive);
    peer().stub().clear_requests();
  }

  CodexPeer& peer() const { return *builds_.at(GetParam()).peer; }
  const RealCodexData& data() const { return *builds_.at(GetParam()).made; }
  fs::path pristine() const { return builds_.at(GetParam()).root / "pristine"; }
  fs::path codex_home() const { return data().codex_home(); }
  fs::path backup_dir(const fs::path& home) const {
    return home / "backups" / "velmora-conversations";
  }

  fs::path back_up(const fs::path& codex) {
    auto r = backup_conversations(codex, backup_dir(codex), app.reporter);
    EXPECT_TRUE(r) << r.error();
    return r ? fs::path((*r)["path"].get<std::string>()) : fs::path();
  }
  json restore(const fs::path& codex) {
    auto r = restore_conversations(codex, backup_dir(codex), app.reporter);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // Removes the data folder's contents but for Velmora's backups and Codex's two settings files.
  static void empty_data_folder(const fs::path& codex) {
    for (auto& e : fs::directory_iterator(codex)) {
      auto name = e.path().filename().string();
      if (name != "backups" && name != "config.toml" && name != "auth.json")
        fs::remove_all(e.path());
    }
  }

  // The checks after a restore of the whole data: what Codex lists, reads without a resume,
  // keeps of the goal, the queue and the name, and resumes.
  void expect_everything_back(const fs::path& home, const std::string& state) {
    expect_threads_back(home, state, data(), true);
  }
  // The same for the threads of `d` (made by this build or the other one); with `only`, the
  // listing holds nothing else.
  void expect_threads_back(const fs::path& home,
                           const std::string& state,
                           const RealCodexData& d,
                           bool only) {
    // Codex's first start on the restored data: reads, then resumes, then the listing (which
    // scans the rollouts and repairs what it finds), so that nothing Codex repairs by itself
    // on the way hides what the restore left.
    CodexAppServer server(peer(), home);
    const std::map<std::string, std::size_t> turns{{d.resumed, 2}, {d.renamed, 1}, {d.archived, 1}};
    std::string answer;
    for (const auto& [id, count] : turns) {
      auto read = read_turns(server, id);
      answer += (read ? std::to_string(read->size()) + " turns" : "error " + read.error()) + "; ";
      EXPECT_TRUE(read) << id << ": " << read.error();
      if (read) {
        EXPECT_EQ(read->size(), count) << "thread/read of " << id << " without a resume";
      }
    }
    report(state, "thread/read (resumed, renamed, archived)", answer);

    auto goal = server.call("thread/goal/get", {{"threadId", d.resumed}});
    report(state, "thread/goal/get",
           goal ? (*goal)["goal"].dump() : "error " + error_message(goal.error()));
    EXPECT_TRUE(goal && (*goal)["goal"].is_object() &&
                (*goal)["goal"].value("objective", "") == d.goal)
        << (goal ? goal->dump() : goal.error().dump());
    auto queue = server.call("thread/queue/list", {{"threadId", d.renamed}});
    std::vector<std::string> queued;
    if (queue) {
      for (const auto& q : (*queue)["data"])
        for (const auto& input : q["input"])
          queued.push_back(input.value("text", ""));
    }
    report(state, "thread/queue/list",
           queue ? json(queued).dump() : "error " + error_message(queue.error()));
    EXPECT_EQ(queued, std::vector<std::string>{d.queued});

    for (const auto& id : {d.resumed, d.renamed}) {
      auto resumed = server.call("thread/resume", {{"threadId", id}});
      report(state, "thread/resume " + std::string(id == d.resumed ? "resumed" : "renamed"),
             resumed ? "ok, " + std::to_string((*resumed)["thread"]["turns"].size()) + " turns"
                     : "error " + error_message(resumed.error()));
      EXPECT_TRUE(resumed) << "thread/resume " << id << ": " << resumed.error().dump();
      if (resumed && id == d.renamed) {
        EXPECT_EQ((*resumed)["thread"]["name"], d.name);
      }
    }

    auto listing = list_threads(server);
    report(state, "thread/list", describe_listing(listing, d));
    const std::map<std::string, bool> expected{
        {d.resumed, false}, {d.renamed, false}, {d.archived, true}};
    if (only) {
      EXPECT_EQ(listing, expected);
    } else {
      for (const auto& [id, archived] : expected) {
        EXPECT_TRUE(listing.contains(id) && listing[id] == archived) << id << " in the listing";
      }
    }
  }

  test::TempHome velmora_home;  // Velmora's own settings folder
  test::HeadlessApp app;

  static inline std::map<std::size_t, Build> builds_;
};

Profile relay_profile() {
  Profile p;
  p.id = "p-relay";
  p.name = "Relay GPT";
  p.source = "Velmora";
  p.sourceId = "relay-1";
  p.endpointUrl = "";  // set from the stub
  p.model = "relay-model-7";
  p.reasoningEffort = "xhigh";
  p.apiKey = "sk-relay-route-0001";
  return p;
}

// A route and the official mode in each state Codex may be in: Codex's request reaches the
// route's address with its key, model and effort; the official mode gives back the user's own
// sign-in byte for byte; Codex's own tables survive both.
TEST_P(RealCodex, RoutesAndOfficialModeAreWhatCodexUses) {
  struct State {
    std::string name;
    std::optional<std::string> config;  // config.toml before; none: no file
    std::optional<std::string> auth;    // auth.json before; none: no file
    bool real_data = false;             // Codex's own data folder (and its config) as made
    std::string login_after_official;   // what `codex login status` says in the official mode
  };
  const std::string own_key = "{\n  \"OPENAI_API_KEY\": \"sk-proj-own-key-0123456789\"\n}";
  const std::vector<State> states{
      {"no data folder", std::nullopt, std::nullopt, false, "Not logged in"},
      {"own API key and tables", kUsersOwnConfig, own_key, false, "API key configured"},
      {"ChatGPT sign-in and tables", kUsersOwnConfig, chatgpt_auth_json(), false,
       "Logged in using ChatGPT"},
      {"Codex's own data", std::nullopt, std::nullopt, true, "Not logged in"},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    const fs::path home = data().home;
    const fs::path codex = codex_home();
    fs::remove_all(codex);
    if (s.real_data) {
      fs::copy(pristine(), codex, fs::copy_options::recursive);
    } else {
      if (s.config)
        test::write_file(codex / "config.toml", *s.config);
      if (s.auth)
        test::write_file(codex / "auth.json", *s.auth);
    }
    const std::string config_before = test::read_file(codex / "config.toml");
    VaultState vault = make_default_vault(velmora_home.path().string());
    Profile profile = relay_profile();
    profile.endpointUrl = peer().stub().base_url() + "/";
    vault.profiles = {profile};

    // The route.
    CodexWriteNotes notes;
    auto selected =
        select_route(app.keychain, vault, codex, velmora_home.config_dir(), profile.id, &notes);
    ASSERT_TRUE(selected) << selected.error();
    ASSERT_TRUE(notes.not_applied.empty()) << notes.not_applied;
    peer().stub().clear_requests();
    auto id = peer().exec(home, "Hello over the route");
    report(s.name, "route: codex exec", id ? "ok" : "failed: " + id.error().err.substr(0, 300));
    ASSERT_TRUE(id) << id.error().describe() << "\nconfig.toml:\n"
                    << test::read_file(codex / "config.toml");
    auto requests = peer().stub().requests();
    ASSERT_FALSE(requests.empty());
    const auto& r = requests.back();
    report(s.name, "route: request",
           r.method + " " + r.path + ", " + r.header("authorization") + ", model " +
               r.json.value("model", "?") + ", effort " +
               (r.json.contains("reasoning") ? r.json["reasoning"].value("effort", "?") : "none"));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/responses");
    EXPECT_EQ(r.header("authorization"), "Bearer " + profile.apiKey);
    EXPECT_EQ(r.json.value("model", ""), profile.model);
    ASSERT_TRUE(r.json.contains("reasoning")) << r.body.substr(0, 400);
    EXPECT_EQ(r.json["reasoning"].value("effort", ""), profile.reasoningEffort);
    const std::string route_config = test::read_file(codex / "config.toml");
    for (const char* table : {"[projects.\"/home/dev/proj\"]", "[mcp_servers.docs]",
                              "[profiles.fast]", "[tui]", "[notice]", "# my settings"}) {
      if (config_before.find(table) != std::string::npos) {
        EXPECT_NE(route_config.find(table), std::string::npos) << table << "\n" << route_config;
      }
    }

    // The official mode.
    auto official =
        set_official_mode(app.keychain, vault, codex, velmora_home.config_dir(), true, &notes);
    ASSERT_TRUE(official) << official.error();
    if (s.auth)
      EXPECT_EQ(test::read_file_if_present(codex / "auth.json"), s.auth);
    else
      EXPECT_FALSE(fs::exists(codex / "auth.json"));
    std::vector<std::string> status_args{"login", "status"};
    status_args.insert(status_args.end(), test::kCodexQuietOptions.begin(),
                       test::kCodexQuietOptions.end());
    auto status = peer().run(home, status_args);
    std::string said = status.err + status.out;
    std::string line;
    for (std::string_view want :
         {"Not logged in", "API key configured", "Logged in using ChatGPT"}) {
      if (said.find(want) != std::string::npos)
        line = std::string(want);
    }
    report(s.name, "official: codex login status",
           line.empty() ? "unexpected: " + said.substr(0, 200) : line);
    EXPECT_EQ(line, s.login_after_official) << status.describe();
    const std::string official_config = test::read_file(codex / "config.toml");
    for (const char* table : {"[projects.\"/home/dev/proj\"]", "[mcp_servers.docs]",
                              "[profiles.fast]", "[tui]", "[notice]", "# my settings"}) {
      if (config_before.find(table) != std::string::npos) {
        EXPECT_NE(official_config.find(table), std::string::npos) << table;
      }
    }
    EXPECT_EQ(official_config.find("[model_providers.custom]"), std::string::npos);
    if (s.real_data) {
      // Codex's threads are untouched by the route and still read.
      CodexAppServer server(peer(), home);
      auto listing = list_threads(server, true);
      EXPECT_TRUE(listing.contains(data().resumed));
    }
  }
}

// The user's own provider table named "custom" (with its http_headers) and their
// model_provider line: the route takes Codex to the relay, the official mode gives the user's
// provider back, and Codex's request goes to its base_url with its headers and key again.
TEST_P(RealCodex, TheUsersOwnCustomProviderIsWhatCodexUsesAfterOfficialMode) {
  const fs::path home = data().home;
  const fs::path codex = codex_home();
  fs::remove_all(codex);
  const std::string own = peer().stub().base_url() + "/own-gateway";
  const std::string config =
      "model_provider = \"custom\"\n"
      "model = \"gateway-model\"\n"
      "\n"
      "[tui]\n"
      "notifications = true\n"
      "\n"
      "[model_providers.custom]\n"
      "name = \"My gateway\"\n"
      "base_url = \"" +
      own +
      "\"\n"
      "wire_api = \"responses\"\n"
      "experimental_bearer_token = \"sk-gateway-own-0001\"\n"
      "\n"
      "[model_providers.custom.http_headers]\n"
      "X-Gateway-Team = \"blue\"\n";
  test::write_file(codex / "config.toml", config);
  VaultState vault = make_default_vault(velmora_home.path().string());
  Profile profile = relay_profile();
  profile.endpointUrl = peer().stub().base_url();
  vault.profiles = {profile};

  auto ask = [&](const std::string& step, const std::string& prompt) -> test::StubRequest {
    peer().stub().clear_requests();
    auto id = peer().exec(home, prompt);
    report("own custom provider", step + ": codex exec",
           id ? "ok" : "failed: " + id.error().err.substr(0, 300));
    EXPECT_TRUE(id) << id.error().describe() << "\nconfig.toml:\n"
                    << test::read_file(codex / "config.toml");
    auto requests = peer().stub().requests();
    if (requests.empty())
      return {};
    const auto& r = requests.back();
    report("own custom provider", step + ": request",
           r.method + " " + r.path + ", " + r.header("authorization") + ", x-gateway-team " +
               r.header("x-gateway-team") + ", model " + r.json.value("model", "?"));
    return r;
  };

  CodexWriteNotes notes;
  ASSERT_TRUE(
      select_route(app.keychain, vault, codex, velmora_home.config_dir(), profile.id, &notes));
  auto routed = ask("route", "Hello over the route");
  EXPECT_EQ(routed.path, "/v1/responses");
  EXPECT_EQ(routed.header("authorization"), "Bearer " + profile.apiKey);
  EXPECT_EQ(routed.header("x-gateway-team"), "");
  ASSERT_TRUE(select_route(app.keychain, vault, codex, velmora_home.config_dir(), profile.id,
                           &notes));  // once more

  ASSERT_TRUE(
      set_official_mode(app.keychain, vault, codex, velmora_home.config_dir(), true, &notes));
  EXPECT_EQ(test::read_file(codex / "config.toml"), config);
  auto own_request = ask("official", "Hello over my own gateway");
  EXPECT_EQ(own_request.method, "POST");
  EXPECT_EQ(own_request.path, "/v1/own-gateway/responses");
  EXPECT_EQ(own_request.header("authorization"), "Bearer sk-gateway-own-0001");
  EXPECT_EQ(own_request.header("x-gateway-team"), "blue");
  EXPECT_EQ(own_request.json.value("model", ""), "gateway-model");
}

// A config.toml whose model_providers is an inline table of the user's own provider, which
// that provider selects: the route goes into the inline table and Codex runs over it; the
// official mode gives the user's own provider back, and Codex's request goes to it again.
TEST_F(RealCodex, AnInlineModelProvidersTakesTheRouteAndTheUsersProviderComesBack) {
  const fs::path home = data().home;
  const fs::path codex = codex_home();
  fs::remove_all(codex);
  const std::string config =
      "model_provider = \"mine\"\nmodel = \"mine-model\"\n"
      "model_providers = { mine = { name = \"Mine\", base_url = \"" +
      peer().stub().base_url() +
      "/mine\", wire_api = \"responses\", "
      "experimental_bearer_token = \"sk-mine-0001\" } }\n";
  test::write_file(codex / "config.toml", config);
  VaultState vault = make_default_vault(velmora_home.path().string());
  Profile profile = relay_profile();
  profile.endpointUrl = peer().stub().base_url();
  vault.profiles = {profile};

  auto ask = [&](const std::string& step) -> test::StubRequest {
    peer().stub().clear_requests();
    auto id = peer().exec(home, "Hello " + step);
    report("inline model_providers", step + ": codex exec",
           id ? "ok" : "failed: " + id.error().err.substr(0, 300));
    EXPECT_TRUE(id) << id.error().describe() << "\nconfig.toml:\n"
                    << test::read_file(codex / "config.toml");
    auto requests = peer().stub().requests();
    return requests.empty() ? test::StubRequest{} : requests.back();
  };

  CodexWriteNotes notes;
  auto selected =
      select_route(app.keychain, vault, codex, velmora_home.config_dir(), profile.id, &notes);
  ASSERT_TRUE(selected) << selected.error();
  auto routed = ask("over the route");
  EXPECT_EQ(routed.path, "/v1/responses");
  EXPECT_EQ(routed.header("authorization"), "Bearer " + profile.apiKey);
  EXPECT_EQ(routed.json.value("model", ""), profile.model);

  auto official =
      set_official_mode(app.keychain, vault, codex, velmora_home.config_dir(), true, &notes);
  ASSERT_TRUE(official) << official.error();
  EXPECT_EQ(test::read_file(codex / "config.toml"), config);
  auto own = ask("over my own provider");
  EXPECT_EQ(own.path, "/v1/mine/responses");
  EXPECT_EQ(own.header("authorization"), "Bearer sk-mine-0001");
  EXPECT_EQ(own.json.value("model", ""), "mine-model");
}

// A top-level `profile = "…"` line: today's Codex refuses it (the command line does not start,
// the app server drops the whole file), and what Velmora tells the user says so and how to
// mend it; once the line is gone as the text says, Codex runs over the route.
TEST_P(RealCodex, ATopLevelProfileLineIsRefusedAsOurTextSays) {
  const fs::path home = data().home;
  const fs::path codex = codex_home();
  const struct {
    const char* name;
    std::string tables;
    bool written;  // the route is written (with a warning), else not applied
  } cases[] = {
      {"a profile with its own model", "[profiles.work]\nmodel = \"o4-mini\"\n", true},
      {"a profile of no table", "[tui]\nnotifications = true\n", true},
      {"a profile with its own provider", "[profiles.work]\nmodel_provider = \"azure\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(codex);
    const std::string config = "profile = \"work\"\n\n" + c.tables;
    test::write_file(codex / "config.toml", config);
    VaultState vault = make_default_vault(velmora_home.path().string());
    Profile profile = relay_profile();
    profile.endpointUrl = peer().stub().base_url();
    vault.profiles = {profile};
    CodexWriteNotes notes;
    ASSERT_TRUE(
        select_route(app.keychain, vault, codex, velmora_home.config_dir(), profile.id, &notes));
    const std::string said = c.written ? notes.warning : notes.not_applied;
    report(c.name, "route: our text", said);
    EXPECT_EQ(c.written ? notes.not_applied : notes.warning, "");
    if (!c.written) {
      EXPECT_EQ(test::read_file(codex / "config.toml"), config);
    }

    auto refused = peer().exec(home, "Hello with a profile line");
    const std::string codex_said = refused ? "" : refused.error().err;
    const std::size_t error_at = codex_said.find("Error: ");
    report(c.name, "codex exec",
           refused ? "ran"
                   : "refused: " + codex_said.substr(error_at == std::string::npos ? 0 : error_at,
                                                     codex_said.find('\n', error_at) - error_at));
    ASSERT_FALSE(refused) << "Codex started with a top-level profile line";
    EXPECT_NE(codex_said.find("legacy `profile = \"work\"` config is no longer supported"),
              std::string::npos)
        << codex_said;
    {
      CodexAppServer server(peer(), home);
      auto listed = server.call("thread/list", {{"limit", 1}});
      EXPECT_TRUE(listed) << listed.error().dump();
      const std::string log = server.stderr_text();
      report(c.name, "codex app-server",
             log.find("Invalid configuration; using defaults") != std::string::npos
                 ? "Invalid configuration; using defaults"
                 : "unexpected: " + log.substr(0, 200));
      EXPECT_NE(log.find("Invalid configuration; using defaults"), std::string::npos) << log;
    }
    // What our text says: the line is refused, the command line does not start, the app
    // drops the whole file, and the user removes the top-level profile line.
    for (const char* part :
         {"“work”", "不再支持", "Codex 命令行无法启动", "Codex 应用会忽略整个 config.toml",
          "删除 ~/.codex/config.toml 顶层的 profile 行"}) {
      EXPECT_NE(said.find(part), std::string::npos) << part << " not in: " << said;
    }

    // Done as the text says: the route works.
    std::string text = test::read_file(codex / "config.toml");
    text.erase(0, text.find('\n') + 1);
    test::write_file(codex / "config.toml", text);
    if (!c.written) {
      ASSERT_TRUE(
          select_route(app.keychain, vault, codex, velmora_home.config_dir(), profile.id, &notes));
      EXPECT_EQ(notes.not_applied, "");
    }
    peer().stub().clear_requests();
    auto ran = peer().exec(home, "Hello without the line");
    report(c.name, "line removed: codex exec",
           ran ? "ok" : "failed: " + ran.error().err.substr(0, 200));
    ASSERT_TRUE(ran) << ran.error().describe();
    auto requests = peer().stub().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + profile.apiKey);
  }
}

// A backup restored into an empty data folder, at the home path where it was made and at
// another one: every thread is listed and reads its turns without a resume, every active one
// resumes, and the goal, the queued follow-up and the name are back.
TEST_P(RealCodex, BackupRestoredIntoAnEmptyFolderAtTheSameAndAtAnotherHome) {
  const fs::path archive = back_up(codex_home());
  ASSERT_FALSE(archive.empty());
  expect_databases_intact(codex_home(), "after the backup");

  {
    SCOPED_TRACE("same home");
    empty_data_folder(codex_home());
    restore(codex_home());
    expect_databases_intact(codex_home(), "after the restore at the same home");
    expect_everything_back(data().home, "empty folder, same home");
  }
  {
    SCOPED_TRACE("another home");
    test::TempHome other;  // a new user's HOME
    const fs::path codex = other.path() / ".codex";
    test::write_stub_provider_config(codex, peer().stub().base_url());
    fs::create_directories(backup_dir(codex));
    fs::copy_file(archive, backup_dir(codex) / archive.filename());
    // As on another machine: nothing is left at the home where the backup was made.
    fs::remove_all(codex_home());
    restore(codex);
    expect_databases_intact(codex, "after the restore at another home");
    for (const auto& row : test::query_rows(codex / "state_5.sqlite",
                                            "SELECT id || ' ' || rollout_path FROM threads")) {
      const std::string path = row.substr(row.find(' ') + 1);
      EXPECT_TRUE(path.starts_with(codex.string()) && fs::is_regular_file(path))
          << "threads.rollout_path after the restore: " << row;
    }
    expect_everything_back(other.path(), "empty folder, another home");
  }
}

// A restore into a folder that has data of its own: a thread that Codex deleted comes back,
// the thread made since stays, nothing is listed twice.
TEST_P(RealCodex, BackupRestoredIntoLiveData) {
  const RealCodexData& d = data();
  back_up(codex_home());
  std::vector<std::string> del{"delete", "--force"};
  del.insert(del.end(), test::kCodexQuietOptions.begin(), test::kCodexQuietOptions.end());
  del.push_back(d.renamed);
  auto deleted = peer().run(d.home, del);
  ASSERT_TRUE(deleted.ok()) << deleted.describe();
  auto newer = peer().exec(d.home, "A thread of its own");
  ASSERT_TRUE(newer) << newer.error().describe();

  restore(codex_home());
  expect_databases_intact(codex_home(), "after the restore into live data");
  CodexAppServer server(peer(), d.home);
  auto listing = list_threads(server);
  report("live data", "thread/list", describe_listing(listing, d));
  EXPECT_EQ(listing,
            (std::map<std::string, bool>{
                {d.resumed, false}, {d.renamed, false}, {*newer, false}, {d.archived, true}}));
  auto turns = read_turns(server, d.renamed);
  report("live data", "thread/read renamed",
         turns ? std::to_string(turns->size()) + " turns" : "error " + turns.error());
  ASSERT_TRUE(turns) << turns.error();
  EXPECT_EQ(turns->size(), 1u);
  auto resumed = server.call("thread/resume", {{"threadId", d.renamed}});
  report("live data", "thread/resume renamed",
         resumed ? "ok" : "error " + error_message(resumed.error()));
  ASSERT_TRUE(resumed) << resumed.error().dump();
  EXPECT_EQ((*resumed)["thread"]["name"], d.name);
}

// Velmora's delete ("/thread/delete" of the page) of a thread that grew since the backup, then
// the restore of that older backup: Codex's history holds exactly the restored rollout's turns,
// and the next new turn follows them.
TEST_P(RealCodex, DeleteThenTheRestoreOfAnOlderBackup) {
  const RealCodexData& d = data();
  std::vector<std::string> backed_up;
  {
    CodexAppServer server(peer(), d.home);
    auto turns = read_turns(server, d.resumed);
    ASSERT_TRUE(turns) << turns.error();
    backed_up = *turns;
  }
  ASSERT_EQ(backed_up.size(), 2u);
  back_up(codex_home());
  auto grew = peer().resume(d.home, d.resumed, "A third request");
  ASSERT_TRUE(grew.ok()) << grew.describe();

  app.state->codex_home = codex_home();
  app.state->config_dir = velmora_home.config_dir();
  json request = {{"id", "1"},
                  {"path", "/thread/delete"},
                  {"payload", {{"threadId", d.resumed}}},
                  {"ts", 1797497400000}};
  json reply = test::run_task(app.runtime, answer_page_request(app.app, *app.state, request));
  report("delete then older restore", "/thread/delete", reply["result"].dump());
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump();
  restore(codex_home());
  expect_databases_intact(codex_home(), "after the older restore");

  {
    CodexAppServer server(peer(), d.home);
    auto turns = read_turns(server, d.resumed);
    report("delete then older restore", "thread/read resumed",
           turns ? std::to_string(turns->size()) + " turns" : "error " + turns.error());
    ASSERT_TRUE(turns) << turns.error();
    EXPECT_EQ(*turns, backed_up) << "the history holds turns the restored rollout does not";
  }
  auto next = peer().resume(d.home, d.resumed, "The next request");
  ASSERT_TRUE(next.ok()) << next.describe();
  CodexAppServer server(peer(), d.home);
  auto turns = read_turns(server, d.resumed);
  ASSERT_TRUE(turns) << turns.error();
  auto messages = read_user_messages(server, d.resumed);
  report("delete then older restore", "next turn, thread/read",
         std::to_string(turns->size()) + " turns, user messages " + json(messages).dump());
  ASSERT_EQ(turns->size(), backed_up.size() + 1);
  EXPECT_TRUE(std::equal(backed_up.begin(), backed_up.end(), turns->begin()));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "The next request");
}

// The sidebar repair of an archived thread lasts: after Codex's next start (and the one after)
// the thread is active and its file lies under sessions/.
TEST_P(RealCodex, RepairedThreadStaysActiveAfterCodexsNextStart) {
  const RealCodexData& d = data();
  auto repaired = repair_conversation_sidebar(codex_home());
  ASSERT_TRUE(repaired) << repaired.error();
  report("repair", "result", repaired->dump());
  EXPECT_EQ((*repaired)["changed"], 1);
  expect_databases_intact(codex_home(), "after the repair");
  for (int start = 1; start <= 2; ++start) {
    CodexAppServer server(peer(), d.home);
    auto listing = list_threads(server);
    report("repair", "start " + std::to_string(start) + ": thread/list",
           describe_listing(listing, d));
    EXPECT_EQ(listing[d.archived], false) << "start " << start;
    auto read = server.call("thread/read", {{"threadId", d.archived}});
    ASSERT_TRUE(read) << read.error().dump();
    const std::string path = (*read)["thread"].value("path", "");
    EXPECT_TRUE(path.starts_with((codex_home() / "sessions").string())) << path;
  }
  EXPECT_EQ(test::read_threads(codex_home() / "state_5.sqlite")[d.archived], 0)
      << "the archive mark Codex keeps after its starts";
  auto again = repair_conversation_sidebar(codex_home());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["changed"], 0);
}

// A backup of the other build's data restored into this build's live data: both builds' threads
// are listed, and the other's read their turns, keep their goal, queue and name, and resume,
// as this build reads them.
TEST_P(RealCodex, BackupOfTheOtherBuildsDataRestoredIntoThisOnesLiveData) {
  const std::size_t other_index = (GetParam() + 1) % test::codex_builds().size();
  const Build& other = build(other_index);
  ASSERT_TRUE(other.error.empty()) << other.error;
  const RealCodexData& theirs = *other.made;
  fs::remove_all(theirs.codex_home());
  fs::copy(other.root / "pristine", theirs.codex_home(), fs::copy_options::recursive);
  const fs::path archive = back_up(theirs.codex_home());
  ASSERT_FALSE(archive.empty());
  fs::create_directories(backup_dir(codex_home()));
  fs::copy_file(archive, backup_dir(codex_home()) / archive.filename());
  fs::remove_all(theirs.codex_home());  // as on another machine

  auto result = restore(codex_home());
  report("other build's backup", "restore", result.dump());
  expect_databases_intact(codex_home(), "after the restore of the other build's backup");
  const std::string state = test::codex_builds().at(other_index).name + "'s backup in live data";
  expect_threads_back(data().home, state, theirs, false);
  expect_threads_back(data().home, state + " (this build's own)", data(), false);
}

INSTANTIATE_TEST_SUITE_P(Codex,
                         RealCodex,
                         testing::Range<std::size_t>(0, test::codex_builds().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           std::string name = "v" + test::codex_builds().at(info.param).name;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace velmora
