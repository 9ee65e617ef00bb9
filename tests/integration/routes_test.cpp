// Routes and the official mode against a temporary HOME/.codex: what select_route and
// set_official_mode write and store, and the "routes" message sent to the page.
#include "vault/routes.h"
#include "core/codex_paths.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "shell/command.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/not_local_address.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "util/base64.h"
#include "vault/codex_config.h"
#include "vault/endpoint.h"
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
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
  fs::path codex() { return codex_data_dir(home.path()); }
  fs::path config_dir() { return home.config_dir(); }

  test::TempHome home;
  MemoryKeychain keychain;
  VaultState vault;
};

TEST_F(RoutesTest, ARouteThatConfigTomlOverridesIsNotAppliedAndChangesNothing) {
  const std::string config = "profile = \"work\"\n[profiles.work]\nmodel_provider = \"azure\"\n";
  fs::create_directories(codex());
  std::ofstream(codex() / "config.toml", std::ios::binary) << config;
  vault.currentProfileId = "p-b";
  vault.lastApiProfileId = "p-b";
  EXPECT_NE(route_not_applied_reason(codex(), &vault.profiles[0]).find("“work”"),
            std::string::npos);
  EXPECT_NE(route_not_applied_reason(codex(), nullptr).find("“work”"), std::string::npos);
  CodexWriteNotes notes;
  ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-a", &notes).has_value());
  EXPECT_NE(notes.not_applied.find("“work”"), std::string::npos) << notes.not_applied;
  EXPECT_EQ(vault.currentProfileId, "p-b");
  EXPECT_EQ(vault.lastApiProfileId, "p-b");
  EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
  EXPECT_FALSE(fs::exists(codex() / "auth.json"));
  EXPECT_EQ(stored(), "<none>");
  notes = {};
  ASSERT_TRUE(set_official_mode(keychain, vault, codex(), config_dir(), true, &notes).has_value());
  EXPECT_NE(notes.not_applied.find("“work”"), std::string::npos) << notes.not_applied;
  EXPECT_FALSE(vault.officialMode);
  EXPECT_EQ(vault.currentProfileId, "p-b");
  EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
  EXPECT_EQ(stored(), "<none>");
}

// The user's own auth.json and model keys that a route writes over come back with the
// official mode; what the user never had goes away again, and what they changed meanwhile stays.
TEST_F(RoutesTest, TheUsersOwnKeyAndModelComeBackInOfficialMode) {
  const std::string own_auth = "{\n  \"OPENAI_API_KEY\": \"sk-proj-mine-0123456789\"\n}\n";
  const struct {
    const char* name;
    std::optional<std::string> auth;
    std::string config;
    std::optional<std::string> edit_between;  // the user's own edit while on the route
    std::string expected;                     // config.toml after official mode
  } cases[] = {
      {"OwnKeyModelAndComments", own_auth,
       "# mine\nmodel = \"o3\" # the usual one\nmodel_reasoning_effort = \"low\"\n[tui]\nx = 1\n",
       std::nullopt,
       "# mine\nmodel = \"o3\" # the usual one\nmodel_reasoning_effort = \"low\"\n"
       "model_provider = \"openai\"\n[tui]\nx = 1\n"},
      {"NothingOfTheirOwn", std::nullopt, "[tui]\nx = 1\n", std::nullopt,
       "model_provider = \"openai\"\n[tui]\nx = 1\n"},
      {"ChangedWhileOnTheRoute", own_auth, "model = \"o3\"\n", std::string("o4-mini"),
       "model_provider = \"openai\"\nmodel = \"o4-mini\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(codex());
    fs::remove_all(home.path() / ".config");
    fs::create_directories(codex());
    std::ofstream(codex() / "config.toml", std::ios::binary) << c.config;
    if (c.auth)
      std::ofstream(codex() / "auth.json", std::ios::binary) << *c.auth;
    vault.officialMode = false;
    vault.officialAuthBase64.clear();

    ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-a").has_value());
    ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-b")
                    .has_value());  // one route over another
    EXPECT_EQ(test::read_file(codex() / "auth.json"),
              R"({"OPENAI_API_KEY":"sk-p-b","auth_mode":"apikey"})");
    EXPECT_EQ(keychain.item("codex-user-auth-v1").has_value(), c.auth.has_value());
    if (c.edit_between) {
      std::string text = test::read_file(codex() / "config.toml");
      std::string ours = "model = \"gpt-5.6-sol\"";
      text.replace(text.find(ours), ours.size(), "model = \"" + *c.edit_between + "\"");
      std::ofstream(codex() / "config.toml", std::ios::binary | std::ios::trunc) << text;
    }

    ASSERT_TRUE(set_official_mode(keychain, vault, codex(), config_dir(), true).has_value());
    EXPECT_EQ(test::read_file(codex() / "config.toml"), c.expected);
    if (c.auth) {
      EXPECT_EQ(test::read_file(codex() / "auth.json"), *c.auth);
    } else {
      EXPECT_FALSE(fs::exists(codex() / "auth.json"));
    }
    EXPECT_FALSE(keychain.item("codex-user-auth-v1").has_value());
    struct stat st {};
    ASSERT_EQ(
        ::stat(
            (home.path() / ".config" / "top.halvorin.velmora" / "codex-user-values.json").c_str(),
            &st),
        0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The user's own [model_providers.custom] (sub-tables, comments and all) and the model_provider
// line that selects it are kept the first time a route replaces them, not overwritten with
// ours by the next route, and come back with the official mode; a provider table of another
// name is never touched, and the line that selected it comes back too.
TEST_F(RoutesTest, TheUsersOwnCustomProviderComesBackInOfficialMode) {
  const std::string another =
      "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example.org/v1\"\n"
      "[model_providers.mine.http_headers]\nX-Team = \"red\"\n";
  const struct {
    const char* name;
    std::string config;
    bool byte_for_byte;  // else the same TOML, with the custom table moved to the end
    std::string kept;    // what the keychain holds of the user's table ("" for nothing)
  } cases[] = {
      {"SelectedCustomTableAtTheEnd",
       "model_provider = \"custom\"\nmodel = \"gw-model\"\n\n[tui]\nx = 1\n\n"
       "[model_providers.custom]\nname = \"My gateway\"\n"
       "base_url = \"https://gw.example.org/v1\"\n# my team's header\nwire_api = \"responses\"\n"
       "experimental_bearer_token = \"sk-gw-own\"\n\n[model_providers.custom.http_headers]\n"
       "X-Team = \"blue\"\n",
       true,
       "[model_providers.custom]\nname = \"My gateway\"\nbase_url = \"https://gw.example.org/v1\"\n"
       "# my team's header\nwire_api = \"responses\"\nexperimental_bearer_token = \"sk-gw-own\"\n"
       "\n[model_providers.custom.http_headers]\nX-Team = \"blue\"\n"},
      {"UnselectedCustomTableBeforeAnother",
       "model_provider = \"openai\"\n\n[model_providers.custom]\nname = \"Spare\"\n"
       "base_url = \"https://spare.example.org/v1\"\n\n[profiles.x]\nmodel = \"o3\"\n",
       false,
       "[model_providers.custom]\nname = \"Spare\"\nbase_url = \"https://spare.example.org/v1\"\n"},
      {"CustomAsAnInlineTable",
       "model_provider = \"custom\"\n[model_providers]\ncustom = { name = \"In line\", base_url = "
       "\"https://inline.example.org/v1\", http_headers = { X-Team = \"green\" } }\n[tui]\nx = 1\n",
       false, ""},
      {"AnotherNameOnly", "model_provider = \"mine\"\n\n" + another, false, ""},
      {"CustomInsideAnInlineModelProviders",
       "model_provider = \"custom\"\nmodel_providers = { custom = { name = \"In line\", base_url = "
       "\"https://inline.example.org/v1\" }, mine = { name = \"Mine\" } }\n[tui]\nx = 1\n",
       false, ""},
  };
  auto user_provider = [&]() -> std::string {
    auto bytes = keychain.item("codex-user-provider-v1");
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(codex());
    fs::remove_all(home.path() / ".config");
    fs::create_directories(codex());
    std::ofstream(codex() / "config.toml", std::ios::binary) << c.config;
    vault.officialMode = false;
    vault.officialAuthBase64.clear();

    ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-a").has_value());
    const std::string first = user_provider();
    if (!c.kept.empty()) {
      EXPECT_EQ(first, c.kept);
    } else if (std::string_view(c.name) == "AnotherNameOnly") {
      EXPECT_EQ(first, "");
    } else {
      EXPECT_NE(first, "");  // the table written out afresh
    }
    ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-b").has_value());
    EXPECT_EQ(user_provider(), first) << "the second route kept its own table over the user's";
    const std::string route = test::read_file(codex() / "config.toml");
    EXPECT_NE(route.find("experimental_bearer_token = \"sk-p-b\""), std::string::npos) << route;
    EXPECT_NE(route.find("model_provider = \"custom\""), std::string::npos) << route;
    if (c.config.find(another) != std::string::npos) {
      EXPECT_NE(route.find(another), std::string::npos) << route;
    }

    auto official = set_official_mode(keychain, vault, codex(), config_dir(), true);
    ASSERT_TRUE(official.has_value()) << official.error() << "\n" << user_provider();
    const std::string after = test::read_file(codex() / "config.toml");
    if (c.byte_for_byte) {
      EXPECT_EQ(after, c.config);
    } else if (std::string_view(c.name) == "AnotherNameOnly") {
      // Their own provider of another name is selected again, as it was.
      EXPECT_EQ(after, c.config);
    } else {
      EXPECT_EQ(toml::parse(after), toml::parse(c.config)) << after;
      if (!c.kept.empty()) {
        EXPECT_TRUE(after.ends_with("\n\n" + c.kept)) << after;
      }
    }
    EXPECT_EQ(user_provider(), "") << "the kept copy is given back, not left behind";
  }
}

// A keychain of items in memory whose state can be copied and put back (what a process killed
// at some moment leaves in the real keyring), and whose writes of one item can be refused or
// watched.
class ScriptedKeychain final : public Keychain {
 public:
  using Items = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;
  std::int32_t add(std::string_view name, std::span<const std::uint8_t> value) override {
    if (items.contains(name))
      return kKeychainDuplicateItem;
    return write(name, value);
  }
  std::int32_t update(std::string_view name, std::span<const std::uint8_t> value) override {
    if (!items.contains(name))
      return kKeychainItemNotFound;
    return write(name, value);
  }
  std::int32_t copy_matching(std::string_view name, std::vector<std::uint8_t>& out) override {
    auto it = items.find(name);
    if (it == items.end())
      return kKeychainItemNotFound;
    out = it->second;
    return kKeychainSuccess;
  }
  std::int32_t remove(std::string_view name) override {
    auto it = items.find(name);
    if (it == items.end())
      return kKeychainItemNotFound;
    items.erase(it);
    return kKeychainSuccess;
  }
  std::optional<std::string> error_message(std::int32_t) override { return "钥匙串拒绝了写入"; }

  std::string text(std::string_view name) const {
    auto it = items.find(name);
    return it == items.end() ? "<none>" : std::string(it->second.begin(), it->second.end());
  }

  Items items;
  std::string refuse;  // an item whose writes fail
  // Called before each write of an item, with its name.
  std::function<void(std::string_view)> before_write;

 private:
  std::int32_t write(std::string_view name, std::span<const std::uint8_t> value) {
    if (before_write)
      before_write(name);
    if (name == refuse)
      return -25293;
    items[std::string(name)].assign(value.begin(), value.end());
    return kKeychainSuccess;
  }
};

// What a process killed at one moment leaves: the keyring's items, Codex's folder and our own
// configuration folder.
struct Snapshot {
  ScriptedKeychain::Items items;
  std::map<fs::path, std::string> files;
};

class RoutesInterruptedTest : public RoutesTest {
 protected:
  fs::path change_file() { return config_dir() / "codex-files-change.json"; }

  Snapshot take() {
    Snapshot shot{scripted.items, {}};
    for (const fs::path& folder : {codex(), config_dir()}) {
      if (!fs::exists(folder))
        continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
          shot.files[entry.path()] = test::read_file(entry.path());
      }
    }
    return shot;
  }
  void put_back(const Snapshot& shot) {
    scripted.items = shot.items;
    fs::remove_all(codex());
    fs::remove_all(config_dir());
    for (const auto& [path, bytes] : shot.files)
      test::write_file(path, bytes);
  }
  // The state at the moment the vault with the switch's route fields is about to be stored.
  std::optional<Snapshot> at_store;
  void watch_vault_stores() {
    scripted.before_write = [this](std::string_view name) {
      if (name == kVaultItem)
        at_store = take();
    };
  }
  VaultState stored_vault() {
    auto parsed = parse_vault_state_record(scripted.text(kVaultItem));
    return parsed ? *parsed : VaultState{};
  }

  ScriptedKeychain scripted;
};

// A ChatGPT sign-in that Codex refreshed since the vault kept one is in the stored vault
// before auth.json is written over; a keyring that refuses the store stops the switch with
// auth.json untouched.
TEST_F(RoutesInterruptedTest, AFreshSignInIsStoredBeforeARouteWritesOverIt) {
  const std::string old_sign_in = R"({"auth_mode":"chatgpt","tokens":{"access_token":"at-old"}})";
  const std::string fresh = R"({"auth_mode":"chatgpt","tokens":{"access_token":"at-fresh"}})";
  fs::create_directories(codex());
  test::write_file(codex() / "auth.json", old_sign_in);
  vault.officialMode = true;
  ASSERT_TRUE(set_official_mode(scripted, vault, codex(), config_dir(), true).has_value());
  test::write_file(codex() / "auth.json", fresh);  // Codex refreshed its tokens

  scripted.refuse = std::string(kVaultItem);
  auto refused = select_route(scripted, vault, codex(), config_dir(), "p-a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("钥匙串拒绝了写入"), std::string::npos) << refused.error();
  EXPECT_EQ(test::read_file(codex() / "auth.json"), fresh);
  EXPECT_TRUE(vault.officialMode);

  // Killed at the store of the switch: the fresh sign-in is stored already.
  scripted.refuse.clear();
  watch_vault_stores();
  ASSERT_TRUE(select_route(scripted, vault, codex(), config_dir(), "p-a").has_value());
  ASSERT_TRUE(at_store.has_value());
  put_back(*at_store);
  EXPECT_NE(test::read_file(codex() / "auth.json"), fresh);
  EXPECT_EQ(base64_decode(stored_vault().officialAuthBase64), fresh);
}

// The vault store of a switch fails after Codex's files were written: the files go back, the
// route fields in memory too, and the failure says that nothing changed.
TEST_F(RoutesInterruptedTest, AFailedVaultStorePutsTheFilesBack) {
  vault.currentProfileId = "p-b";
  vault.lastApiProfileId = "p-b";
  ASSERT_TRUE(select_route(scripted, vault, codex(), config_dir(), "p-b").has_value());
  const std::string config = test::read_file(codex() / "config.toml");
  const std::string auth = test::read_file(codex() / "auth.json");
  const std::string stored = scripted.text(kVaultItem);
  scripted.refuse = std::string(kVaultItem);
  for (bool official : {false, true}) {
    SCOPED_TRACE(official ? "official" : "route");
    auto r = official ? set_official_mode(scripted, vault, codex(), config_dir(), true)
                      : select_route(scripted, vault, codex(), config_dir(), "p-a");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("未做任何改动"), std::string::npos) << r.error();
    EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
    EXPECT_EQ(test::read_file(codex() / "auth.json"), auth);
    EXPECT_EQ(scripted.text(kVaultItem), stored);
    EXPECT_EQ(vault.currentProfileId, "p-b");
    EXPECT_FALSE(vault.officialMode);
    EXPECT_FALSE(fs::exists(change_file()));
  }
}

// Killed after Codex's files were written (one of them, or both) and before the vault was
// stored: the next start puts both back as the stored vault has them; killed after the store,
// it finishes the switch.
TEST_F(RoutesInterruptedTest, ASwitchCutShortIsSettledAsTheStoredVaultSays) {
  vault.currentProfileId = "p-b";
  vault.lastApiProfileId = "p-b";
  ASSERT_TRUE(select_route(scripted, vault, codex(), config_dir(), "p-b").has_value());
  const std::string old_config = test::read_file(codex() / "config.toml");
  const std::string old_auth = test::read_file(codex() / "auth.json");
  watch_vault_stores();
  ASSERT_TRUE(select_route(scripted, vault, codex(), config_dir(), "p-a").has_value());
  scripted.before_write = nullptr;
  const std::string new_config = test::read_file(codex() / "config.toml");
  const std::string new_auth = test::read_file(codex() / "auth.json");
  const Snapshot after = take();
  ASSERT_TRUE(at_store.has_value());
  ASSERT_TRUE(at_store->files.contains(change_file()))
      << "the change is recorded until the vault is stored";
  EXPECT_FALSE(fs::exists(change_file())) << "and no longer once it is";

  const CodexUserKeep keep = codex_user_keep(scripted, config_dir());
  const struct {
    const char* name;
    bool stored;
    bool mixed;  // config.toml still the old one, auth.json the new one
    std::string config, auth;
  } cases[] = {
      {"BothWrittenNotStored", false, false, old_config, old_auth},
      {"OneWrittenNotStored", false, true, old_config, old_auth},
      {"Stored", true, false, new_config, new_auth},
      {"StoredOneWritten", true, true, new_config, new_auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_back(*at_store);
    if (c.stored)
      scripted.items[std::string(kVaultItem)] = after.items.at(std::string(kVaultItem));
    if (c.mixed)
      test::write_file(codex() / "config.toml", old_config);
    ASSERT_TRUE(settle_codex_change(keep).has_value());
    EXPECT_EQ(test::read_file(codex() / "config.toml"), c.config);
    EXPECT_EQ(test::read_file(codex() / "auth.json"), c.auth);
    EXPECT_FALSE(fs::exists(change_file()));
    EXPECT_TRUE(settle_codex_change(keep).has_value()) << "nothing left to do";
  }
}

// Official mode killed after Codex's files were written and before the vault was stored, then
// clicked again: the user's own provider table and their model_provider line still come back.
TEST_F(RoutesInterruptedTest, TheUsersOwnProviderSurvivesAnOfficialSwitchCutShort) {
  const std::string config =
      "model_provider = \"custom\"\nmodel = \"gw-model\"\n\n[model_providers.custom]\n"
      "name = \"My gateway\"\nbase_url = \"https://gw.example.org/v1\"\n"
      "experimental_bearer_token = \"sk-gw-own\"\n";
  fs::create_directories(codex());
  test::write_file(codex() / "config.toml", config);
  ASSERT_TRUE(select_route(scripted, vault, codex(), config_dir(), "p-a").has_value());
  VaultState on_route = vault;
  watch_vault_stores();
  ASSERT_TRUE(set_official_mode(scripted, vault, codex(), config_dir(), true).has_value());
  scripted.before_write = nullptr;
  EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
  ASSERT_TRUE(at_store.has_value());

  for (bool start_first : {false, true}) {
    SCOPED_TRACE(start_first ? "the program started again first" : "clicked again");
    put_back(*at_store);
    vault = on_route;
    if (start_first) {
      ASSERT_TRUE(settle_codex_change(codex_user_keep(scripted, config_dir())).has_value());
      EXPECT_NE(test::read_file(codex() / "config.toml").find("sk-p-a"), std::string::npos)
          << "the stored vault still names the route";
    }
    auto again = set_official_mode(scripted, vault, codex(), config_dir(), true);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
    EXPECT_TRUE(stored_vault().officialMode);
    EXPECT_EQ(scripted.text("codex-user-provider-v1"), "<none>") << "given back, not kept twice";
  }
}

// The record of the user's values that cannot be read stops the switch: official mode never
// takes it for "nothing kept" and never writes over the keychain copy of the user's own key.
TEST_F(RoutesInterruptedTest, AnUnreadableRecordStopsTheSwitch) {
  const std::string own_auth = R"({"OPENAI_API_KEY":"sk-proj-mine","auth_mode":"apikey"})";
  fs::create_directories(codex());
  test::write_file(codex() / "auth.json", own_auth);
  ASSERT_TRUE(select_route(scripted, vault, codex(), config_dir(), "p-a").has_value());
  ASSERT_EQ(scripted.text("codex-user-auth-v1"), own_auth);
  const fs::path record = config_dir() / "codex-user-values.json";
  const std::string config = test::read_file(codex() / "config.toml");
  const std::string auth = test::read_file(codex() / "auth.json");
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* why;
  } cases[] = {
      {"NotAFile",
       [&] {
         fs::remove(record);
         fs::create_directories(record / "inside");
       },
       "不是普通文件"},
      {"Damaged",
       [&] {
         fs::remove_all(record);
         test::write_file(record, "{\"authKept\":tr");
       },
       "内容已损坏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    for (bool official : {true, false}) {
      auto r = official ? set_official_mode(scripted, vault, codex(), config_dir(), true)
                        : select_route(scripted, vault, codex(), config_dir(), "p-b");
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find("codex-user-values.json"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
      EXPECT_EQ(scripted.text("codex-user-auth-v1"), own_auth);
      EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
      EXPECT_EQ(test::read_file(codex() / "auth.json"), auth);
      EXPECT_EQ(vault.currentProfileId, "p-a");
    }
  }
}

TEST_F(RoutesTest, SelectRouteWritesTheProfileAndStoresTheVault) {
  vault.officialMode = true;
  vault.retiredProfileNeedsReplacement = true;
  ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-a").has_value());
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

// A start writes Codex's files for the current route again; when they and the record of the
// user's values already are what the write would leave, nothing is written, else it all is.
TEST_F(RoutesTest, AStartWritesOnlyWhatIsNotInPlace) {
  const struct {
    const char* name;
    std::function<void(const fs::path& codex, const fs::path& record)> before;
    bool written;
  } cases[] = {
      {"everything in place", [](const fs::path&, const fs::path&) {}, false},
      {"auth.json readable by others",
       [](const fs::path& codex, const fs::path&) { ::chmod((codex / "auth.json").c_str(), 0644); },
       true},
      {"another key in auth.json",
       [](const fs::path& codex, const fs::path&) {
         test::write_file(codex / "auth.json", R"({"OPENAI_API_KEY":"sk-other"})");
         ::chmod((codex / "auth.json").c_str(), 0600);
       },
       true},
      {"the user's own model",
       [](const fs::path& codex, const fs::path&) {
         std::string config = test::read_file(codex / "config.toml");
         config.replace(config.find("model = "), 0, "model = \"mine\"\n#");
         test::write_file(codex / "config.toml", config);
         ::chmod((codex / "config.toml").c_str(), 0600);
       },
       true},
      {"the record gone", [](const fs::path&, const fs::path& record) { fs::remove(record); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(codex());
    fs::remove_all(config_dir());
    fs::create_directories(config_dir());
    ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-a").has_value());
    const CodexUserKeep keep = codex_user_keep(keychain, config_dir());
    const fs::path record = keep.record_file;
    c.before(codex(), record);
    auto identity = [](const fs::path& path) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0)
        return std::pair<ino_t, std::int64_t>{0, 0};
      return std::pair<ino_t, std::int64_t>{info.st_ino, info.st_mtim.tv_nsec};
    };
    const auto files = {codex() / "auth.json", codex() / "config.toml", record};
    std::vector<std::pair<ino_t, std::int64_t>> ids;
    for (const auto& f : files)
      ids.push_back(identity(f));

    ASSERT_TRUE(write_codex_config_for_profile(codex(), vault.profiles[1], nullptr, &keep));

    std::size_t i = 0;
    for (const auto& f : files) {
      SCOPED_TRACE(f.filename().string());
      if (c.written)
        EXPECT_NE(identity(f).first, ids[i].first);
      else
        EXPECT_EQ(identity(f), ids[i]);
      ++i;
    }
    EXPECT_EQ(test::read_file(codex() / "auth.json"),
              R"({"OPENAI_API_KEY":"sk-p-a","auth_mode":"apikey"})");
    struct stat auth {};
    ASSERT_EQ(::stat((codex() / "auth.json").c_str(), &auth), 0);
    EXPECT_EQ(auth.st_mode & 0777, 0600u);
    const std::string config = test::read_file(codex() / "config.toml");
    EXPECT_NE(config.find("model = \"gpt-5.6-sol\""), std::string::npos) << config;
    EXPECT_EQ(config.find("model = \"mine\""), std::string::npos) << config;
  }
}

TEST_F(RoutesTest, FailuresLeaveTheRouteFieldsFilesAndKeychainAlone) {
  vault.currentProfileId = "p-b";
  vault.lastApiProfileId = "p-b";
  auto unknown = select_route(keychain, vault, codex(), config_dir(), "p-missing");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), kRouteNotFound);

  vault.profiles[1].endpointUrl = "http://localhost:8080/v1";
  auto local = select_route(keychain, vault, codex(), config_dir(), "p-a");
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(vault.currentProfileId, "p-b");
  EXPECT_FALSE(fs::exists(codex() / "config.toml"));
  EXPECT_EQ(stored(), "<none>");

  // This machine in other spellings, and a name that the resolver maps to it, are refused by
  // the address when Codex would be pointed at them, by a switch or by official mode's end.
  std::vector<std::string> this_machine = {"http://[::ffff:127.0.0.1]:8080/v1",
                                           "http://127.0.0.2/v1", "http://[::]/v1",
                                           "http://api.localhost/v1"};
  if (auto name = test::name_resolving_to_loopback())
    this_machine.push_back("http://" + *name + ":8080/v1");
  for (const std::string& endpoint : this_machine) {
    SCOPED_TRACE(endpoint);
    vault.profiles[1].endpointUrl = endpoint;
    auto refused = select_route(keychain, vault, codex(), config_dir(), "p-a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kEndpointLocal);
    vault.officialMode = true;
    vault.lastApiProfileId = "p-a";
    auto back = set_official_mode(keychain, vault, codex(), config_dir(), false);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error(), kEndpointLocal);
    vault.officialMode = false;
    vault.lastApiProfileId = "p-b";
    EXPECT_EQ(vault.currentProfileId, "p-b");
    EXPECT_FALSE(fs::exists(codex() / "config.toml"));
    EXPECT_EQ(stored(), "<none>");
  }

  VaultState empty = make_default_vault(home.path().string());
  EXPECT_EQ(check_api_profile_available(empty, false).error(), kNoApiProfile);
  EXPECT_TRUE(check_api_profile_available(empty, true).has_value());
  EXPECT_EQ(set_official_mode(keychain, empty, codex(), config_dir(), false).error(),
            kNoApiProfile);
}

TEST_F(RoutesTest, OfficialModeOnAndOffReturnsToTheLastRoute) {
  fs::create_directories(codex());
  std::ofstream(codex() / "auth.json") << kOfficialAuth;
  ASSERT_TRUE(select_route(keychain, vault, codex(), config_dir(), "p-a").has_value());
  // select_route captured the sign-in before replacing it with the API key.
  EXPECT_FALSE(vault.officialAuthBase64.empty());

  ASSERT_TRUE(set_official_mode(keychain, vault, codex(), config_dir(), true).has_value());
  EXPECT_TRUE(vault.officialMode);
  EXPECT_EQ(vault.currentProfileId, "");
  EXPECT_EQ(vault.lastApiProfileId, "p-a");
  EXPECT_FALSE(is_route_current(vault, "p-a"));
  EXPECT_EQ(test::read_file(codex() / "auth.json"), kOfficialAuth);
  EXPECT_EQ(test::read_file(codex() / "config.toml").find("[model_providers.custom]"),
            std::string::npos);

  ASSERT_TRUE(set_official_mode(keychain, vault, codex(), config_dir(), false).has_value());
  EXPECT_FALSE(vault.officialMode);
  EXPECT_EQ(vault.currentProfileId, "p-a");
  EXPECT_EQ(test::read_file(codex() / "auth.json"),
            R"({"OPENAI_API_KEY":"sk-p-a","auth_mode":"apikey"})");
  EXPECT_EQ(stored(), render_vault_record(vault).value());
}

TEST_F(RoutesTest, OfficialModeOffFallsBackToTheFirstProfile) {
  vault.officialMode = true;
  vault.lastApiProfileId = "p-removed";
  ASSERT_TRUE(set_official_mode(keychain, vault, codex(), config_dir(), false).has_value());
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
  h.state->codex_home = codex_data_dir(home.path());
  h.state->config_dir = home.config_dir();
  fs::create_directories(home.path() / ".codex");
  std::ofstream(home.path() / ".codex" / "auth.json") << kOfficialAuth;
  test::run_task(h.runtime, emit_routes(*h.state, h.keychain, h.reporter));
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

// Through the page's command: a route (or the official mode) that config.toml's selected
// profile overrides with a provider of its own is told in the toast, naming the profile; the
// current route, the files and the vault stay as they were and Codex is neither quit nor
// started again.
class RoutesActionTest : public testing::Test {
 protected:
  void SetUp() override {
    VaultState v = make_default_vault(home.path().string());
    v.profiles = {make_profile("p-b", "b", "Velmora"), make_profile("p-a", "a", "Velmora")};
    v.currentProfileId = "p-b";
    v.lastApiProfileId = "p-b";
    *app.state->vault_state.try_lock() = v;
    app.state->codex_home = codex();
    app.state->config_dir = home.config_dir();
  }
  fs::path codex() { return home.path() / ".codex"; }

  test::TempHome home;
  test::HeadlessApp app;
};

TEST_F(RoutesActionTest, ARouteThatAProfileOverridesIsNotSwitchedAndCodexIsLeftAlone) {
  const std::string config =
      "profile = \"w\"\nmodel = \"o3\"\n\n[profiles.w]\nmodel_provider = \"azure\"\n";
  const struct {
    const char* name;
    nlohmann::json payload;
    std::string toast_start;
  } cases[] = {
      {"selectRoute", {{"action", "select-route"}, {"profileId", "p-a"}}, "线路未切换："},
      {"officialMode", {{"action", "set-official-mode"}, {"enabled", true}}, "未切换到官方渠道："},
  };
  fs::create_directories(codex());
  std::ofstream(codex() / "config.toml", std::ios::binary) << config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.shell.clear_events();
    auto result = test::run_task(app.runtime, handle_action(app.app, *app.state, c.payload));
    ASSERT_TRUE(result.has_value()) << result.error();

    std::vector<std::string> toasts, types;
    for (const auto& m : app.messages()) {
      std::string type = m.value("type", "");
      types.push_back(type);
      if (type == "toast") {
        EXPECT_EQ(m["error"], true);
        toasts.push_back(m["message"]);
      }
    }
    ASSERT_EQ(toasts.size(), 1u) << testing::PrintToString(types);
    EXPECT_TRUE(toasts[0].starts_with(c.toast_start)) << toasts[0];
    EXPECT_NE(toasts[0].find("“w”"), std::string::npos) << toasts[0];
    // No "正在切换…" or "Codex 已启动" status, no new routes: the switch never began.
    EXPECT_EQ(std::count(types.begin(), types.end(), "status"), 0) << testing::PrintToString(types);
    EXPECT_EQ(std::count(types.begin(), types.end(), "routes"), 0) << testing::PrintToString(types);

    auto vault = test::lock_now(app.runtime, app.state->vault_state);
    EXPECT_EQ(vault->currentProfileId, "p-b");
    EXPECT_EQ(vault->lastApiProfileId, "p-b");
    EXPECT_FALSE(vault->officialMode);
    EXPECT_EQ(test::read_file(codex() / "config.toml"), config);
    EXPECT_FALSE(fs::exists(codex() / "auth.json"));
    EXPECT_FALSE(app.keychain.item(kVaultItem).has_value());
  }
}

}  // namespace
}  // namespace velmora
