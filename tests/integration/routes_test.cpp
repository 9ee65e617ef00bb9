// Routes and the official mode against a temporary HOME/.codex: what select_route and
// set_official_mode write and store, and the "routes" message sent to the page.
#include "vault/routes.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "vault/codex_config.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

Profile make_profile(std::string id, std::string name, std::string source) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.source = std::move(source);
  p.sourceId = p.name;
  p.endpointUrl = "https://relay.example.com/v1";
  p.apiKey = "sk-" + p.id;
  return p;
}

const std::string kOfficialAuth = R"({"auth_mode":"chatgpt","tokens":{"access_token":"at"}})";

class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    vault = make_default_vault(home.path().string());
    vault.profiles = {make_profile("p-b", "b", "Velmora"), make_profile("p-a", "a", "Velmora"),
                      make_profile("p-z", "z", "CC Switch")};
  }
  std::string stored() {
    auto bytes = keychain.item(kVaultItem);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }
  fs::path codex() { return vault.codex_dir; }

  test::TempHome home;
  MemoryKeychain keychain;
  VaultState vault;
};

TEST_F(RoutesTest, ARouteThatConfigTomlOverridesIsSelectedWithAWarningAndNoWrite) {
  const std::string config = "profile = \"work\"\n[profiles.work]\nmodel_provider = \"azure\"\n";
  fs::create_directories(codex());
  std::ofstream(codex() / "config.toml", std::ios::binary) << config;
  std::string warning;
  ASSERT_TRUE(select_route(keychain, vault, "p-a", &warning).has_value());
  EXPECT_EQ(vault.currentProfileId, "p-a");
  EXPECT_NE(warning.find("“work”"), std::string::npos) << warning;
  EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
  EXPECT_FALSE(fs::exists(codex() / "auth.json"));
  warning.clear();
  ASSERT_TRUE(set_official_mode(keychain, vault, true, &warning).has_value());
  EXPECT_NE(warning.find("“work”"), std::string::npos) << warning;
  EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
}

TEST_F(RoutesTest, SelectRouteWritesTheProfileAndStoresTheVault) {
  vault.officialMode = true;
  vault.retiredProfileNeedsReplacement = true;
  ASSERT_TRUE(select_route(keychain, vault, "p-a").has_value());
  EXPECT_EQ(vault.currentProfileId, "p-a");
  EXPECT_EQ(vault.lastApiProfileId, "p-a");
  EXPECT_FALSE(vault.officialMode);
  EXPECT_FALSE(vault.retiredProfileNeedsReplacement);
  EXPECT_TRUE(is_route_current(vault, "p-a"));
  EXPECT_EQ(test::read_file(codex() / "auth.json"),
            R"({"OPENAI_API_KEY":"sk-p-a","auth_mode":"apikey"})");
  EXPECT_NE(test::read_file(codex() / "config.toml").find("name = \"a\""), std::string::npos);
  EXPECT_EQ(stored(), render_vault_record(vault).value());
}

TEST_F(RoutesTest, FailuresLeaveTheRouteFieldsFilesAndKeychainAlone) {
  vault.currentProfileId = "p-b";
  vault.lastApiProfileId = "p-b";
  auto unknown = select_route(keychain, vault, "p-missing");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), kRouteNotFound);

  vault.profiles[1].endpointUrl = "http://localhost:8080/v1";
  auto local = select_route(keychain, vault, "p-a");
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(vault.currentProfileId, "p-b");
  EXPECT_FALSE(fs::exists(codex() / "config.toml"));
  EXPECT_EQ(stored(), "<none>");

  VaultState empty = make_default_vault(home.path().string());
  EXPECT_EQ(check_api_profile_available(empty, false).error(), kNoApiProfile);
  EXPECT_TRUE(check_api_profile_available(empty, true).has_value());
  EXPECT_EQ(set_official_mode(keychain, empty, false).error(), kNoApiProfile);
}

TEST_F(RoutesTest, OfficialModeOnAndOffReturnsToTheLastRoute) {
  fs::create_directories(codex());
  std::ofstream(codex() / "auth.json") << kOfficialAuth;
  ASSERT_TRUE(select_route(keychain, vault, "p-a").has_value());
  // select_route captured the sign-in before replacing it with the API key.
  EXPECT_FALSE(vault.officialAuthBase64.empty());

  ASSERT_TRUE(set_official_mode(keychain, vault, true).has_value());
  EXPECT_TRUE(vault.officialMode);
  EXPECT_EQ(vault.currentProfileId, "");
  EXPECT_EQ(vault.lastApiProfileId, "p-a");
  EXPECT_FALSE(is_route_current(vault, "p-a"));
  EXPECT_EQ(test::read_file(codex() / "auth.json"), kOfficialAuth);
  EXPECT_EQ(test::read_file(codex() / "config.toml").find("[model_providers.custom]"),
            std::string::npos);

  ASSERT_TRUE(set_official_mode(keychain, vault, false).has_value());
  EXPECT_FALSE(vault.officialMode);
  EXPECT_EQ(vault.currentProfileId, "p-a");
  EXPECT_EQ(test::read_file(codex() / "auth.json"),
            R"({"OPENAI_API_KEY":"sk-p-a","auth_mode":"apikey"})");
  EXPECT_EQ(stored(), render_vault_record(vault).value());
}

TEST_F(RoutesTest, OfficialModeOffFallsBackToTheFirstProfile) {
  vault.officialMode = true;
  vault.lastApiProfileId = "p-removed";
  ASSERT_TRUE(set_official_mode(keychain, vault, false).has_value());
  EXPECT_EQ(vault.currentProfileId, "p-b");
  EXPECT_EQ(vault.lastApiProfileId, "p-removed");
}

TEST_F(RoutesTest, TheMessageListsProfilesBySourceThenNameAndNothingSecret) {
  vault.profiles.push_back(make_profile("p-a2", "a", "Velmora"));
  vault.currentProfileId = "p-a2";
  nlohmann::json m = build_routes_message(vault);
  EXPECT_EQ(
      m.dump(),
      R"({"ccSwitchImportAvailable":false,"current":"a","currentId":"p-a2",)"
      R"("officialAvailable":false,"officialMode":false,"profiles":[)"
      R"({"id":"p-z","name":"z","source":"CC Switch"},{"id":"p-a","name":"a","source":"Velmora"},)"
      R"({"id":"p-a2","name":"a","source":"Velmora"},{"id":"p-b","name":"b","source":"Velmora"}],)"
      R"("routes":["z","a","a","b"],"type":"routes"})");

  VaultState empty = make_default_vault(home.path().string());
  empty.officialMode = true;
  EXPECT_EQ(
      build_routes_message(empty).dump(),
      R"({"ccSwitchImportAvailable":false,"current":"","currentId":"",)"
      R"("officialAvailable":false,"officialMode":true,"profiles":[],"routes":[],"type":"routes"})");
}

TEST_F(RoutesTest, CcSwitchImportIsAvailableOnlyForARegularFile) {
  fs::path db = vault.cc_switch_db_path;
  fs::create_directories(db);
  EXPECT_FALSE(build_routes_message(vault)["ccSwitchImportAvailable"].get<bool>());
  fs::remove(db);
  std::ofstream(home.path() / "real.db") << "x";
  fs::create_symlink(home.path() / "real.db", db);
  EXPECT_TRUE(build_routes_message(vault)["ccSwitchImportAvailable"].get<bool>());
}

TEST(EmitRoutes, CapturesTheSignInStoresAndSends) {
  test::TempHome home;
  test::HeadlessApp h;
  {
    auto v = h.state->vault_state.try_lock();
    *v = make_default_vault(home.path().string());
    v->profiles = {make_profile("p-1", "one", "Velmora")};
  }
  fs::create_directories(home.path() / ".codex");
  std::ofstream(home.path() / ".codex" / "auth.json") << kOfficialAuth;
  test::run_task(h.runtime, emit_routes(h.app));
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["type"], "routes");
  EXPECT_TRUE(messages[0]["officialAvailable"].get<bool>());
  EXPECT_FALSE(messages[0].dump().contains("sk-p-1"));
  auto stored = h.keychain.item(kVaultItem);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(std::string(stored->begin(), stored->end()).find("officialAuthBase64\":\"ey"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora
