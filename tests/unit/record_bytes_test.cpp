// The exact bytes of the three stored records. Files and keychain items written by earlier
// versions are read back by later ones and compared by users' own tools, so the stored form
// (member order, spacing, number forms, the final line feed of settings.json) stays as it is.
#include "account/account.h"
#include "account/settings_store.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace velmora {
namespace {

TEST(RecordBytes, SettingsFileKeepsItsTwoSpaceFormAndFinalLineFeed) {
  struct Case {
    Settings settings;
    std::string bytes;
  };
  const Case cases[] = {
      {Settings{"https://relay.example/api", "", 9333},
       "{\n  \"baseUrl\": \"https://relay.example/api\",\n  \"username\": \"\",\n"
       "  \"debugPort\": 9333\n}\n"},
      {Settings{"http://127.0.0.1:8080", "用户 \"a\"\\\x01", 65535},
       "{\n  \"baseUrl\": \"http://127.0.0.1:8080\","
       "\n  \"username\": \"用户 \\\"a\\\"\\\\\\u0001\",\n"
       "  \"debugPort\": 65535\n}\n"},
  };
  test::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto path = home.path() / "settings.json";
    ASSERT_TRUE(save_settings(c.settings, path).has_value());
    EXPECT_EQ(test::read_file(path), c.bytes);
  }
  // A text that is not UTF-8 fails the write and leaves the file as it was.
  EXPECT_FALSE(save_settings(Settings{"\xff", "", 9333}, home.path() / "settings.json"));
  EXPECT_EQ(test::read_file(home.path() / "settings.json"), cases[1].bytes);
}

TEST(RecordBytes, SessionItemIsCompactWithNullForNonFiniteAmounts) {
  AccountState a;
  a.loggedIn = true;
  a.baseUrl = "https://relay.example";
  a.username = "dev";
  a.displayName = "名\xff";  // not UTF-8: the stray byte becomes U+FFFD
  a.userId = "42";
  a.cookieHeader = "session=abc";
  a.accessToken = "tok";
  a.accessExpiresAt = -5;
  a.authSessionId = "sid";
  a.quota = 1234.5;
  a.usedQuota = std::numeric_limits<double>::quiet_NaN();
  a.balanceText = "$0.0025";
  a.usedText = "$--";
  a.refreshedAt = "2026/03/02 09:15:04";
  EXPECT_EQ(serialize_account_session(a),
            "{\"loggedIn\":true,\"baseUrl\":\"https://relay.example\",\"username\":\"dev\","
            "\"displayName\":\"名\xEF\xBF\xBD\",\"userId\":\"42\",\"cookieHeader\":\"session=abc\","
            "\"accessToken\":\"tok\",\"accessExpiresAt\":-5,\"authSessionId\":\"sid\","
            "\"quota\":1234.5,\"usedQuota\":null,\"balanceText\":\"$0.0025\",\"usedText\":\"$--\","
            "\"refreshedAt\":\"2026/03/02 09:15:04\"}");
  EXPECT_EQ(serialize_account_session(make_default_account_state()),
            "{\"loggedIn\":false,\"baseUrl\":\"\",\"username\":\"\",\"displayName\":\"\","
            "\"userId\":\"\",\"cookieHeader\":\"\",\"accessToken\":\"\",\"accessExpiresAt\":0,"
            "\"authSessionId\":\"\",\"quota\":0.0,\"usedQuota\":0.0,\"balanceText\":\"$--\","
            "\"usedText\":\"$--\",\"refreshedAt\":\"\"}");
}

TEST(RecordBytes, VaultItemIsCompactWithoutTheInMemoryPaths) {
  VaultState v = make_default_vault("/home/someone");
  EXPECT_EQ(render_vault_record(v).value(),
            "{\"schemaVersion\":2,\"profiles\":[],\"currentProfileId\":\"\","
            "\"lastApiProfileId\":\"\","
            "\"officialMode\":false,\"officialAuthBase64\":\"\",\"migrationCompleted\":false,"
            "\"retiredProfileNeedsReplacement\":false}");

  v.schemaVersion = 4294967295u;
  v.profiles.push_back(Profile{"p1", "GPT-PLUS-1", "CC Switch", "cc-1", "https://api.example/v1",
                               "gpt-5.6-sol", "high", "sk-1"});
  v.profiles.push_back(Profile{"p2", "线路 2", "Velmora", "", "", "m", "low", ""});
  v.currentProfileId = "p1";
  v.lastApiProfileId = "p2";
  v.officialMode = true;
  v.officialAuthBase64 = "e30=";
  v.migrationCompleted = true;
  v.retiredProfileNeedsReplacement = true;
  EXPECT_EQ(render_vault_record(v).value(),
            "{\"schemaVersion\":4294967295,\"profiles\":[{\"id\":\"p1\",\"name\":\"GPT-PLUS-1\","
            "\"source\":\"CC Switch\",\"sourceId\":\"cc-1\","
            "\"endpointUrl\":\"https://api.example/v1\","
            "\"model\":\"gpt-5.6-sol\",\"reasoningEffort\":\"high\",\"apiKey\":\"sk-1\"},"
            "{\"id\":\"p2\",\"name\":\"线路 2\",\"source\":\"Velmora\",\"sourceId\":\"\","
            "\"endpointUrl\":\"\",\"model\":\"m\",\"reasoningEffort\":\"low\",\"apiKey\":\"\"}],"
            "\"currentProfileId\":\"p1\",\"lastApiProfileId\":\"p2\",\"officialMode\":true,"
            "\"officialAuthBase64\":\"e30=\",\"migrationCompleted\":true,"
            "\"retiredProfileNeedsReplacement\":true}");

  // A text that is not UTF-8 fails the write instead of storing altered bytes.
  v.profiles[0].apiKey = "\xff";
  EXPECT_FALSE(render_vault_record(v).has_value());
}

// Every text of a vault is written as the JSON library writes it: the same escapes for each
// ASCII control, quote and backslash, the other bytes as they are; a text that is not UTF-8
// fails with the library's own message.
TEST(RecordBytes, VaultTextsAreEscapedAsTheJsonLibraryEscapesThem) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c)
    every_ascii.push_back(static_cast<char>(c));
  const std::string texts[] = {
      every_ascii,
      "\\\"\\",
      "\xC2\x80 \xC3\xBF \xE2\x80\xA8 \xED\x9F\xBF \xEF\xBF\xBE \xF0\x9F\x98\x80 "
      "\xF4\x8F\xBF\xBF",
      "线路 \"主\"\t/备\n",
      "",
  };
  const std::string not_utf8[] = {"\xC0\x80",  "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                  "a\xE4\xB8", "\x80",         "ok\xFF"};
  using ordered_json = nlohmann::ordered_json;
  auto library_bytes = [](const VaultState& v) {
    ordered_json profiles = ordered_json::array();
    for (const Profile& p : v.profiles) {
      profiles.push_back({{"id", p.id},
                          {"name", p.name},
                          {"source", p.source},
                          {"sourceId", p.sourceId},
                          {"endpointUrl", p.endpointUrl},
                          {"model", p.model},
                          {"reasoningEffort", p.reasoningEffort},
                          {"apiKey", p.apiKey}});
    }
    return ordered_json{{"schemaVersion", v.schemaVersion},
                        {"profiles", profiles},
                        {"currentProfileId", v.currentProfileId},
                        {"lastApiProfileId", v.lastApiProfileId},
                        {"officialMode", v.officialMode},
                        {"officialAuthBase64", v.officialAuthBase64},
                        {"migrationCompleted", v.migrationCompleted},
                        {"retiredProfileNeedsReplacement", v.retiredProfileNeedsReplacement}}
        .dump();
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    VaultState v;
    v.profiles.push_back(Profile{text, "n", "s", text, "e", text, "r", text});
    v.profiles.push_back(Profile{"p2", text, text, "", text, "m", text, "k"});
    v.currentProfileId = text;
    v.officialAuthBase64 = text;
    EXPECT_EQ(render_vault_record(v).value(), library_bytes(v));
  }
  for (const std::string& text : not_utf8) {
    SCOPED_TRACE(testing::PrintToString(text));
    VaultState v;
    v.profiles.push_back(Profile{"p1", "n", "s", "", "e", "m", "r", "k"});
    v.profiles.push_back(Profile{"p2", "n", "s", "", "e", "m", "r", text});
    auto rendered = render_vault_record(v);
    ASSERT_FALSE(rendered.has_value());
    std::string library_error;
    try {
      library_bytes(v);
    } catch (const nlohmann::json::exception& e) {
      library_error = e.what();
    }
    EXPECT_FALSE(library_error.empty());
    EXPECT_EQ(rendered.error(), library_error);
  }
}

}  // namespace
}  // namespace velmora
