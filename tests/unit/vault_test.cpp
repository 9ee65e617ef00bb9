// The vault: its stored bytes, profile ids, the retired built-in line and the upkeep
// migrate_vault against a temporary Codex data folder.
#include "vault/vault.h"

#include "core/codex_paths.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "platform/keychain.h"
#include "vault/codex_config.h"
#include "vault/profile_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string item_text(MemoryKeychain& keychain, std::string_view name) {
  auto bytes = keychain.item(name);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

TEST(SaveVault, ANewVaultStoresEveryFieldInOrder) {
  MemoryKeychain keychain;
  ASSERT_TRUE(save_vault(keychain, make_default_vault("/home/someone")).has_value());
  EXPECT_EQ(item_text(keychain, kVaultItem),
            R"({"schemaVersion":2,"profiles":[],"currentProfileId":"","lastApiProfileId":"",)"
            R"("officialMode":false,"officialAuthBase64":"","migrationCompleted":false,)"
            R"("retiredProfileNeedsReplacement":false})");
}

TEST(SaveVault, ProfilesKeepTheirKeyOrderAndReadBackUnchanged) {
  MemoryKeychain keychain;
  VaultState v = make_default_vault("/home/someone");
  v.profiles.push_back({"profile-1", "名字 \"x\"", "Velmora", "tok", "https://e.example/v1",
                        "gpt-5.6-sol", "high", "sk-\\1"});
  v.currentProfileId = "profile-1";
  v.officialMode = true;
  ASSERT_TRUE(save_vault(keychain, v).has_value());
  ASSERT_TRUE(save_vault(keychain, v).has_value()) << "the second save updates the item";
  std::string stored = item_text(keychain, kVaultItem);
  EXPECT_EQ(stored, R"({"schemaVersion":2,"profiles":[{"id":"profile-1","name":"名字 \"x\"",)"
                    R"("source":"Velmora","sourceId":"tok","endpointUrl":"https://e.example/v1",)"
                    R"("model":"gpt-5.6-sol","reasoningEffort":"high","apiKey":"sk-\\1"}],)"
                    R"("currentProfileId":"profile-1","lastApiProfileId":"","officialMode":true,)"
                    R"("officialAuthBase64":"","migrationCompleted":false,)"
                    R"("retiredProfileNeedsReplacement":false})");
  auto back = parse_vault_state_record(stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(render_vault_record(*back).value(), stored);
}

TEST(SaveVault, AKeychainRefusalIsReturnedAsItsText) {
  MemoryKeychain keychain;
  keychain.fail_with(-25308);
  auto result = save_vault(keychain, make_default_vault("/h"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "error code -25308");
}

struct IdCase {
  const char* prefix;
  const char* key;
  const char* id;
};

TEST(MakeProfileId, TrimsUnicodeWhiteSpaceAndLowerCasesByTheFullRules) {
  const IdCase cases[] = {
      {"account", "GPT-PLUS-1", "profile-b67bd746e35ee19010f1b4f9"},
      {"account", " \tgpt-plus-1\n ", "profile-b67bd746e35ee19010f1b4f9"},
      // Ideographic space and no-break space are white space too.
      {"account", "\u3000GPT-PLUS-1\u00a0", "profile-b67bd746e35ee19010f1b4f9"},
      {"ACCOUNT", "gpt-plus-1", "profile-b67bd746e35ee19010f1b4f9"},
      // Full lower-casing: dotted capital I becomes i with a combining dot, a final capital
      // sigma becomes the final small sigma.
      {"cc-switch", "\u0130", "profile-58da179fe1ac4301d0ebcb48"},
      {"account", "\u0391\u03a3", "profile-726ee89a67b7cba085d77556"},
      {"account", "STRAßE", "profile-7c305c175eab6f3d5984b5fa"},
  };
  for (const auto& c : cases) {
    std::string id = make_profile_id(c.prefix, c.key);
    EXPECT_EQ(id, c.id) << c.prefix << "|" << c.key;
    EXPECT_EQ(id.size(), 32u);
  }
  EXPECT_NE(make_profile_id("account", "a"), make_profile_id("cc-switch", "a"));
}

TEST(RetiredLine, MarkerNeedsQuenlarExactlyAndGptInAnyAsciiCase) {
  EXPECT_TRUE(has_retired_line_marker("QuenlarGPT"));
  EXPECT_TRUE(has_retired_line_marker("Quenlar-gpt line"));
  EXPECT_TRUE(has_retired_line_marker("gPt Quenlar"));
  EXPECT_FALSE(has_retired_line_marker("quenlarGPT"));
  EXPECT_FALSE(has_retired_line_marker("Quenlar Plus"));
  EXPECT_FALSE(has_retired_line_marker(""));
  EXPECT_TRUE(is_retired_profile({"i", "x", "vElMoRa", "QuenlarGPT-2", "", "", "", ""}));
  EXPECT_FALSE(is_retired_profile({"i", "QuenlarGPT", "CC Switch", "", "", "", "", ""}));
}

// --- migrate_vault ------------------------------------------------------------------------

struct ProfileSpec {
  ProfileSpec(std::string n, std::string s = "Velmora", std::string id = "")
      : name(std::move(n)), source(std::move(s)), source_id(std::move(id)) {}
  std::string name;
  std::string source;
  std::string source_id;
};

std::string id_of(const std::string& name) {
  return name.empty() ? "" : "id-" + name;
}

struct MigrateCase {
  explicit MigrateCase(const char* n) : name(n) {}
  const char* name;
  std::vector<ProfileSpec> profiles;
  std::string current;  // profile names; ids are "id-" + name
  std::string last;
  bool official_mode = false;
  bool migration_completed = true;
  bool needs_replacement = false;
  std::string saved_auth;                  // officialAuthBase64 before
  std::optional<std::string> config_toml;  // config.toml in the data folder
  std::optional<std::string> auth_json;    // auth.json in the data folder
  // After the upkeep.
  std::vector<std::string> remaining;
  std::string current_after;
  std::string last_after;
  bool needs_replacement_after = false;
  bool official_after = false;
  bool stored = false;
  std::string auth_after;
};

void PrintTo(const MigrateCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kOfficialAuth = R"({"auth_mode":"chatgpt","tokens":{"id_token":"x"}})";
// Standard base64 of kOfficialAuth.
const std::string kOfficialAuthBase64 =
    "eyJhdXRoX21vZGUiOiJjaGF0Z3B0IiwidG9rZW5zIjp7ImlkX3Rva2VuIjoieCJ9fQ==";

std::vector<MigrateCase> migrate_cases() {
  std::vector<MigrateCase> cases;
  auto add = [&](MigrateCase c) { cases.push_back(std::move(c)); };
  {
    MigrateCase c("DoneAndNothingRetiredStoresNothing");
    c.profiles = {{"A"}, {"B"}};
    c.current = c.current_after = "A";
    c.remaining = {"A", "B"};
    add(c);
  }
  {
    MigrateCase c("RetiredCurrentGoesToGptPlus1IgnoringCase");
    c.profiles = {{"QuenlarGPT"}, {"A"}, {"gpt-plus-1"}, {"B"}};
    c.current = "QuenlarGPT";
    c.remaining = {"A", "gpt-plus-1", "B"};
    c.current_after = "gpt-plus-1";
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("RetiredCurrentWithoutGptPlus1GoesToTheFirst");
    c.profiles = {{"QuenlarGPT"}, {"A"}, {"B"}};
    c.current = "QuenlarGPT";
    c.remaining = {"A", "B"};
    c.current_after = "A";
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("OnlyProfileRetiredNeedsReplacement");
    c.profiles = {{"QuenlarGPT"}};
    c.current = c.last = "QuenlarGPT";
    c.needs_replacement_after = true;
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("OnlyProfileRetiredInOfficialModeNeedsNoReplacement");
    c.profiles = {{"QuenlarGPT"}};
    c.current = "QuenlarGPT";
    c.official_mode = c.official_after = true;
    c.needs_replacement = true;
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("RetiredLastIsRepointedCurrentAndFlagUntouched");
    c.profiles = {{"A"}, {"Quenlar gpt", "velmora"}, {"B"}};
    c.current = c.current_after = "B";
    c.last = "Quenlar gpt";
    c.needs_replacement = c.needs_replacement_after = true;
    c.remaining = {"A", "B"};
    c.last_after = "A";
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("RemovalOfAnotherProfileKeepsIdsAndFlag");
    c.profiles = {{"A"}, {"x", "Velmora", "QuenlarGPT-token"}};
    c.current = c.current_after = "A";
    c.last = c.last_after = "A";
    c.remaining = {"A"};
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("MarkerFromCcSwitchOrWithoutGptIsKept");
    c.profiles = {{"QuenlarGPT", "CC Switch"}, {"Quenlar Plus"}, {"quenlarGPT"}};
    c.current = c.current_after = "QuenlarGPT";
    c.remaining = {"QuenlarGPT", "Quenlar Plus", "quenlarGPT"};
    add(c);
  }
  // The first upkeep decides the official mode once from config.toml.
  {
    MigrateCase c("FirstUpkeepWithOpenAiTurnsOfficialOn");
    c.migration_completed = false;
    c.config_toml = "model = \"m\"\nmodel_provider = \"openai\"\n\n[model_providers.custom]\n";
    c.official_after = true;
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("FirstUpkeepWithOpenAiChatGptAndCrLfAndBlanks");
    c.migration_completed = false;
    c.config_toml = "  model_provider\t=  ' openai-chatgpt '  # mine\r\n";
    c.official_after = true;
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("FirstUpkeepWithCustomTurnsOfficialOff");
    c.migration_completed = false;
    c.official_mode = true;
    c.config_toml = "model_provider = \"custom\"\n";
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("FirstUpkeepProviderNamesAreCaseSensitive");
    c.migration_completed = false;
    c.config_toml = "model_provider = \"OpenAI\"\n";
    c.saved_auth = c.auth_after = "c2F2ZWQ=";
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("FirstUpkeepWithoutKeyFollowsASavedSignIn");
    c.migration_completed = false;
    c.saved_auth = c.auth_after = "c2F2ZWQ=";
    c.official_after = true;
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("FirstUpkeepWithoutKeyOrSignInIsNotOfficial");
    c.migration_completed = false;
    c.official_mode = true;
    c.config_toml = "[profiles.work]\nmodel_provider = \"openai\"\n";
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("FirstUpkeepCapturesTheSignInAndFollowsIt");
    c.migration_completed = false;
    c.auth_json = kOfficialAuth;
    c.auth_after = kOfficialAuthBase64;
    c.official_after = true;
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("LaterUpkeepStoresANewSignInButLeavesTheMode");
    c.config_toml = "model_provider = \"custom\"\n";
    c.auth_json = kOfficialAuth;
    c.auth_after = kOfficialAuthBase64;
    c.official_mode = c.official_after = true;
    c.stored = true;
    add(c);
  }
  {
    MigrateCase c("LaterUpkeepWithTheSameSignInStoresNothing");
    c.auth_json = kOfficialAuth;
    c.saved_auth = c.auth_after = kOfficialAuthBase64;
    add(c);
  }
  {
    MigrateCase c("ApiKeyAuthIsNotCaptured");
    c.auth_json = R"({"OPENAI_API_KEY":"sk","auth_mode":"apikey"})";
    c.saved_auth = c.auth_after = "c2F2ZWQ=";
    add(c);
  }
  return cases;
}

class MigrateVault : public testing::TestWithParam<MigrateCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-vault.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    fs::create_directories(home_ / ".codex");
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path home_;
};

TEST_P(MigrateVault, Upkeep) {
  const MigrateCase& c = GetParam();
  if (c.config_toml)
    std::ofstream(home_ / ".codex" / "config.toml") << *c.config_toml;
  if (c.auth_json)
    std::ofstream(home_ / ".codex" / "auth.json") << *c.auth_json;

  VaultState v = make_default_vault(home_.string());
  for (const auto& p : c.profiles) {
    v.profiles.push_back(
        {id_of(p.name), p.name, p.source, p.source_id, "https://e.example", "m", "high", "k"});
  }
  v.currentProfileId = id_of(c.current);
  v.lastApiProfileId = id_of(c.last);
  v.officialMode = c.official_mode;
  v.migrationCompleted = c.migration_completed;
  v.retiredProfileNeedsReplacement = c.needs_replacement;
  v.officialAuthBase64 = c.saved_auth;

  MemoryKeychain keychain;
  ASSERT_TRUE(migrate_vault(keychain, v, home_ / ".codex").has_value());

  std::vector<std::string> remaining;
  for (const auto& p : v.profiles)
    remaining.push_back(p.name);
  EXPECT_EQ(remaining, c.remaining);
  EXPECT_EQ(v.currentProfileId, id_of(c.current_after));
  EXPECT_EQ(v.lastApiProfileId, id_of(c.last_after));
  EXPECT_EQ(v.retiredProfileNeedsReplacement, c.needs_replacement_after);
  EXPECT_EQ(v.officialMode, c.official_after);
  EXPECT_TRUE(v.migrationCompleted);
  EXPECT_EQ(v.officialAuthBase64, c.auth_after);
  if (c.stored) {
    EXPECT_EQ(item_text(keychain, kVaultItem), render_vault_record(v).value());
  } else {
    EXPECT_FALSE(keychain.item(kVaultItem).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         MigrateVault,
                         testing::ValuesIn(migrate_cases()),
                         [](const testing::TestParamInfo<MigrateCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(MigrateVaultSave, AFailedSaveIsTheResultAndTheChangesStayInMemory) {
  MemoryKeychain keychain;
  keychain.fail_with(-61);
  VaultState v = make_default_vault("/nonexistent-home");
  v.profiles.push_back({"id-q", "QuenlarGPT", "Velmora", "", "", "", "", ""});
  v.currentProfileId = "id-q";
  auto result = migrate_vault(keychain, v, codex_data_dir("/nonexistent-home"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "error code -61");
  EXPECT_TRUE(v.profiles.empty());
  EXPECT_TRUE(v.retiredProfileNeedsReplacement);
  EXPECT_TRUE(v.migrationCompleted);
}

// --- the pieces of Codex's files that the upkeep reads ----------------------------------

TEST(TomlText, LinesAndTopLevelStrings) {
  EXPECT_EQ(split_toml_lines(""), std::vector<std::string>{""});
  EXPECT_EQ(split_toml_lines("a\r\nb\r\r\n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_toml_lines("a\rb\n\nc"), (std::vector<std::string>{"a\rb", "", "c"}));
  EXPECT_TRUE(is_toml_table_header("  [x] "));
  EXPECT_TRUE(is_toml_table_header("[[arr]]"));
  EXPECT_TRUE(is_toml_table_header("[x]# c"));
  EXPECT_FALSE(is_toml_table_header("[x"));
  EXPECT_FALSE(is_toml_table_header("k = [1]"));

  struct Case {
    const char* text;
    const char* value;
  } cases[] = {
      {"model_provider = \"openai\"\n", "openai"},
      {"model_provider='custom'", "custom"},
      {"model_provider = \"mixed'", "mixed"},
      {"\u00a0model_provider\u3000= \"wide\"", "wide"},
      {"model_provider_x = \"no\"\nmodel_provider = \"yes\"", "yes"},
      {"model_provider = \"first\"\nmodel_provider = \"second\"", "first"},
      {"model_provider = 5\n", ""},
      {"# model_provider = \"commented\"\n", ""},
      {"[t]\nmodel_provider = \"in a table\"\n", ""},
      {"x = 1\n  [t]  \nmodel_provider = \"after header\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_top_level_toml_string(c.text, "model_provider"), c.value) << c.text;
  }
  // The key is a literal, never a pattern.
  EXPECT_EQ(read_top_level_toml_string("aXb = \"v\"\na.b = \"w\"", "a.b"), "w");
}

TEST(TomlText, AConfigThatIsNotUtf8ReadsAsEmpty) {
  char pattern[] = "/tmp/velmora-codex.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  EXPECT_EQ(read_codex_config_text(dir), "");
  std::ofstream(dir / "config.toml") << "model_provider = \"openai\"\n# \xc0\xaf\n";
  EXPECT_EQ(read_codex_config_text(dir), "");
  std::ofstream(dir / "config.toml") << "model_provider = \"openai\"\n";
  EXPECT_EQ(read_codex_config_text(dir), "model_provider = \"openai\"\n");
  fs::remove_all(dir);
}

TEST(OfficialAuth, RecognisesOnlyAnOfficialSignIn) {
  EXPECT_TRUE(is_official_auth_json(R"({"auth_mode":"ChatGPT"})"));
  EXPECT_TRUE(is_official_auth_json(R"({"tokens":{"access_token":"a"}})"));
  EXPECT_FALSE(is_official_auth_json(R"({"tokens":{}})"));
  EXPECT_FALSE(is_official_auth_json(R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk"})"));
  EXPECT_FALSE(is_official_auth_json(R"({"auth_mode":["chatgpt"]})"));
  EXPECT_FALSE(is_official_auth_json(R"([{"auth_mode":"chatgpt"}])"));
  EXPECT_FALSE(is_official_auth_json("not json"));
  EXPECT_FALSE(is_official_auth_json(""));
  EXPECT_FALSE(is_official_auth_json(std::string(R"({"auth_mode":"chatgpt"})") + '\0' + "x"));
}

}  // namespace
}  // namespace velmora
