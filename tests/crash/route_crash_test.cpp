// A route switch and the official mode under faults, with the keyring of the test session (the
// real Secret Service, its bus calls failed too): the user is in the official mode with a
// ChatGPT sign-in that Codex refreshed since the vault kept it, and a config.toml of their own
// that selects a provider of theirs and holds a [model_providers.custom] of theirs. After each
// fault, and once the start has settled what was cut short, config.toml and auth.json are both
// the old ones or both the new ones, each readable, and the stored vault says the route they
// are; the fresh sign-in and the user's own provider are kept where they can be given back; a
// failure was said. A start's write of Codex's files stands under the same faults. The switch run
// again then does what a clean run does, leaves nothing of ours behind, and the official mode (on a
// sample of the points) gives back the user's own.
#include "core/codex_paths.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "crash/fault_points.h"
#include "platform/secret_service_keychain.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/real_codex.h"
#include "support/temp_home.h"
#include "util/base64.h"
#include "vault/codex_config.h"
#include "vault/routes.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

std::string url_safe(std::string text) {
  while (!text.empty() && text.back() == '=')
    text.pop_back();
  for (char& c : text)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A ChatGPT sign-in as Codex writes it, with an id_token Codex parses.
std::string chatgpt_sign_in(const std::string& access_token) {
  nlohmann::json claims = {{"email", "dev@example.com"},
                           {"https://api.openai.com/auth",
                            {{"chatgpt_plan_type", "plus"},
                             {"chatgpt_user_id", "user-0001"},
                             {"chatgpt_account_id", "acct-0001"}}}};
  std::string id_token = url_safe(base64_encode(R"({"alg":"none","typ":"JWT"})")) + "." +
                         url_safe(base64_encode(claims.dump())) + "." +
                         url_safe(base64_encode("signature"));
  return "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\n"
         "    \"id_token\": \"" +
         id_token + "\",\n    \"access_token\": \"" + access_token +
         "\",\n    \"refresh_token\": \"rt-0001\",\n    \"account_id\": \"acct-0001\"\n  },\n"
         "  \"last_refresh\": \"2026-12-17T09:00:00.123456Z\"\n}";
}

const std::string kKeptSignIn = chatgpt_sign_in("at-kept-yesterday");
const std::string kFreshSignIn = chatgpt_sign_in("at-refreshed-today");

const std::string kUsersConfig =
    "# my settings\n"
    "model = \"o3\"\n"
    "model_provider = \"stub\"\n"
    "\n"
    "[model_providers.stub]\n"
    "name = \"Stub\"\n"
    "base_url = \"https://stub.example.org/v1\"\n"
    "wire_api = \"responses\"\n"
    "\n"
    "[model_providers.custom]\n"
    "name = \"My gateway\"\n"
    "base_url = \"https://gw.example.org/v1\"\n"
    "experimental_bearer_token = \"sk-gw-own\"\n"
    "\n"
    "[tui]\n"
    "notifications = true\n";

const char* const kItems[] = {"token-vault-v2", "codex-user-auth-v1", "codex-user-provider-v1"};

Profile relay_profile(std::string id, std::string name) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.source = "Velmora";
  p.sourceId = p.name;
  p.endpointUrl = "https://relay.example.com/v1";
  p.model = "gpt-5.6-sol";
  p.reasoningEffort = "high";
  p.apiKey = "sk-relay-" + p.id;
  return p;
}

// What the user's data is at one moment: the keyring's items, Codex's folder and ours.
struct DataState {
  std::map<std::string, std::optional<std::string>> items;
  std::map<fs::path, std::string> files;
};

struct PairState {
  std::optional<std::string> config;
  std::optional<std::string> auth;
  CodexUserKeep::RouteFields stored;
  bool operator==(const PairState&) const = default;
};

std::string describe(const PairState& p) {
  return "config.toml:\n" + p.config.value_or("<none>") +
         "\nauth.json: " + p.auth.value_or("<none>").substr(0, 60) + "\nstored: official " +
         (p.stored.officialMode ? "on" : "off") + ", current " + p.stored.currentProfileId;
}

class RouteCrash : public testing::Test {
 protected:
  RouteCrash() : keychain(keychain_options()) {}
  ~RouteCrash() override {
    for (const char* item : kItems)
      (void)keychain.remove(item);
  }

  SecretServiceKeychain::Options keychain_options() {
    SecretServiceKeychain::Options options;
    options.service = service;
    options.unlock_prompt = false;
    return options;
  }

  std::optional<std::string> item(std::string_view name) {
    auto bytes = read_keychain_item(keychain, name);
    if (!bytes)
      return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  DataState take() {
    DataState state;
    for (const char* name : kItems)
      state.items[name] = item(name);
    for (const fs::path& folder : {codex, home.config_dir()}) {
      if (!fs::exists(folder))
        continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
          state.files[entry.path()] = read_file(entry.path());
      }
    }
    return state;
  }

  void put_back(const DataState& state) {
    for (const auto& [name, bytes] : state.items) {
      if (bytes)
        ASSERT_TRUE(write_keychain_item(keychain, name, *bytes).has_value()) << name;
      else
        delete_keychain_item(keychain, name);
    }
    fs::remove_all(codex);
    fs::remove_all(home.config_dir());
    for (const auto& [path, bytes] : state.files)
      write_file(path, bytes);
  }

  // The user in the official mode, with a sign-in Codex refreshed since the vault kept one.
  void make_users_data() {
    VaultState vault = make_default_vault(home.path().string());
    vault.profiles = {relay_profile("p-a", "Relay A"), relay_profile("p-b", "Relay B")};
    vault.officialMode = true;
    vault.lastApiProfileId = "p-b";
    vault.migrationCompleted = true;
    vault.officialAuthBase64 = base64_encode(kKeptSignIn);
    auto text = render_vault_record(vault);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(write_keychain_item(keychain, kVaultItem, *text).has_value());
    write_file(codex / "config.toml", kUsersConfig);
    write_file(codex / "auth.json", kFreshSignIn);
  }

  CodexUserKeep::RouteFields stored_fields() {
    auto bytes = item(kVaultItem);
    if (!bytes)
      return {};
    auto vault = parse_vault_state_record(*bytes);
    if (!vault)
      return {true, "<unreadable>", "<unreadable>"};
    return {vault->officialMode, vault->currentProfileId, vault->lastApiProfileId};
  }

  std::string stored_sign_in() {
    auto bytes = item(kVaultItem);
    auto vault = bytes ? parse_vault_state_record(*bytes) : std::nullopt;
    return vault ? base64_decode(vault->officialAuthBase64).value_or("") : "";
  }

  PairState pair() {
    return {read_file_if_present(codex / "config.toml"), read_file_if_present(codex / "auth.json"),
            stored_fields()};
  }

  // What the program's start does first with Codex's files.
  void settle_as_the_start_does() {
    auto settled = settle_codex_change(codex_user_keep(keychain, home.config_dir()));
    ASSERT_TRUE(settled.has_value()) << settled.error();
  }

  static const toml::table& users_custom() {
    static const toml::table table =
        *toml::parse(kUsersConfig)["model_providers"]["custom"].as_table();
    return table;
  }

  // Both files whole: config.toml parses, auth.json (when there is one) is JSON.
  void expect_readable() {
    auto config = read_file_if_present(codex / "config.toml");
    ASSERT_TRUE(config.has_value());
    try {
      (void)toml::parse(*config);
    } catch (const toml::parse_error& error) {
      FAIL() << "config.toml does not parse: " << error.description() << "\n" << *config;
    }
    if (auto auth = read_file_if_present(codex / "auth.json")) {
      EXPECT_FALSE(nlohmann::json::parse(*auth, nullptr, false).is_discarded()) << *auth;
    }
  }

  // The fresh sign-in and the user's own provider line and table are where they can be given
  // back from.
  void expect_users_own_kept() {
    EXPECT_TRUE(read_file_if_present(codex / "auth.json") == kFreshSignIn ||
                stored_sign_in() == kFreshSignIn)
        << "the refreshed sign-in is gone";
    toml::table config = toml::parse(read_file(codex / "config.toml"));
    bool table_in_file = config["model_providers"]["custom"].as_table() &&
                         *config["model_providers"]["custom"].as_table() == users_custom();
    bool table_kept = false;
    if (auto kept = item("codex-user-provider-v1")) {
      try {
        toml::table t = toml::parse(*kept);
        table_kept = t["model_providers"]["custom"].as_table() &&
                     *t["model_providers"]["custom"].as_table() == users_custom();
      } catch (const toml::parse_error&) {
      }
    }
    EXPECT_TRUE(table_in_file || table_kept) << "the user's own custom table is gone";
    bool line_in_file = config["model_provider"].value<std::string>() == "stub";
    auto record = read_file_if_present(home.config_dir() / "codex-user-values.json");
    bool line_kept = record && record->find("model_provider = \\\"stub\\\"") != std::string::npos;
    EXPECT_TRUE(line_in_file || line_kept) << "the user's model_provider line is gone";
  }

  // The official mode gives back what the user had: their provider, their table, the sign-in.
  void expect_official_gives_back() {
    toml::table config = toml::parse(read_file(codex / "config.toml"));
    EXPECT_EQ(config["model_provider"].value<std::string>(), "stub");
    ASSERT_TRUE(config["model_providers"]["custom"].as_table());
    EXPECT_EQ(*config["model_providers"]["custom"].as_table(), users_custom());
    EXPECT_EQ(config, toml::parse(kUsersConfig));
    EXPECT_EQ(read_file_if_present(codex / "auth.json"), kFreshSignIn);
  }

  void expect_nothing_of_ours_left() {
    EXPECT_EQ(leftover_temp_files(home.path().string()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home.config_dir() / "codex-files-change.json"));
  }

  // What `codex login status` of the real command-line program says of auth.json.
  std::string codex_login_status() {
    const fs::path program = codex_program();
    if (!fs::exists(program))
      return "no codex";
    std::string command = "HOME='" + home.path().string() + "' '" + program.string() +
                          "' login status -c analytics.enabled=false 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }

  // Runs `step` from `before` at each sampled failure point, and checks the invariants after
  // the fault and after the run again. `old_pair` and `new_pair` are the files and the stored
  // route before and after a clean run.
  void run_points(const std::vector<std::string>& step,
                  const DataState& before,
                  bool official_after_retry,
                  std::size_t per_syscall,
                  std::uint32_t seed) {
    put_back(before);
    const PairState old_pair = pair();
    std::vector<std::string> traced = fault_syscalls();
    for (const char* call : {"sendmsg", "recvmsg", "writev", "poll"})
      traced.push_back(call);
    const StepTrace trace = trace_step(step, traced);
    ASSERT_TRUE(trace.outcome.succeeded()) << trace.outcome.describe();
    const PairState new_pair = pair();
    ASSERT_NE(old_pair, new_pair);
    for (const char* call : {"openat", "read", "write", "fsync", "rename", "sendmsg"})
      EXPECT_TRUE(trace.calls.contains(call)) << call;

    const auto points = sample_fault_points(trace, per_syscall, seed);
    std::size_t index = 0;  // of the points that cut the step
    PointChecks checks;
    checks.prepare = [&] { put_back(before); };
    checks.after_fault = [&](const StepOutcome& faulted, std::size_t) {
      expect_readable();
      settle_as_the_start_does();
      const PairState now = pair();
      EXPECT_TRUE(now == old_pair || now == new_pair) << faulted.describe() << "\n"
                                                      << describe(now);
      if (faulted.succeeded()) {
        EXPECT_EQ(now, new_pair) << "said done, but is not";
      }
      if (faulted.reported_failure() && now != old_pair) {
        EXPECT_NE(faulted.out.find("无法确认"), std::string::npos)
            << "said failed, but changed: " << faulted.describe();
      }
      expect_readable();
      expect_users_own_kept();
    };
    checks.after_again = [&](const StepOutcome&, std::size_t) {
      EXPECT_EQ(pair(), new_pair) << describe(pair());
      expect_nothing_of_ours_left();
      expect_users_own_kept();
      if (official_after_retry && index % 6 == 0) {
        const StepOutcome official = run_step({"official", service, "on"});
        ASSERT_TRUE(official.succeeded()) << official.describe();
        expect_official_gives_back();
      } else if (!official_after_retry) {
        expect_official_gives_back();
      }
      if (index % 40 == 0) {
        std::string said = codex_login_status();
        if (said != "no codex") {
          EXPECT_NE(said.find(official_after_retry && index % 6 != 0 ? "API key" : "ChatGPT"),
                    std::string::npos)
              << said;
        }
      }
      ++index;
    };
    const PointRuns runs = run_at_each_point(step, points, checks);
    EXPECT_GT(runs.reported, 0u);
    EXPECT_LT(runs.before_the_step, points.size() / 10);
    std::cout << step[0] << ": " << runs.tried << " failure points tried (" << runs.before_the_step
              << " more fell into the program's loading)\n";
  }

  TempHome home;
  const std::string service = "top.halvorin.velmora.crash-routes-" + std::to_string(::getpid());
  SecretServiceKeychain keychain;
  const fs::path codex = home.path() / ".codex";
};

TEST_F(RouteCrash, SelectRouteFromTheOfficialModeKeepsTheSignInAndTheUsersProvider) {
  make_users_data();
  const DataState before = take();
  run_points({"select-route", service, "p-a"}, before, /*official_after_retry=*/true, 3, 20261217);
}

TEST_F(RouteCrash, OfficialModeAfterARouteGivesBackTheUsersOwn) {
  make_users_data();
  const StepOutcome routed = run_step({"select-route", service, "p-a"});
  ASSERT_TRUE(routed.succeeded()) << routed.describe();
  const DataState before = take();
  run_points({"official", service, "on"}, before, /*official_after_retry=*/false, 3, 20261218);
}

// The first start after the user set up Codex themselves: the vault is on a route it has
// never written, and Codex's files are the user's own (a sign-in and their own provider).
TEST_F(RouteCrash, AStartKeepsTheSignInAndTheUsersProviderItWritesOver) {
  make_users_data();
  VaultState vault = make_default_vault(home.path().string());
  vault.profiles = {relay_profile("p-a", "Relay A"), relay_profile("p-b", "Relay B")};
  vault.currentProfileId = "p-a";
  vault.lastApiProfileId = "p-a";
  vault.migrationCompleted = true;
  auto text = render_vault_record(vault);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(write_keychain_item(keychain, kVaultItem, *text).has_value());
  const DataState before = take();
  run_points({"start-write", service}, before, /*official_after_retry=*/true, 3, 20261219);
}

}  // namespace
}  // namespace velmora::test
