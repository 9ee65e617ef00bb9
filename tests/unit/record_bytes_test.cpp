// The exact bytes of the three stored records. Files and keychain items written by earlier
// versions are read back by later ones and compared by users' own tools, so the stored form
// (member order, spacing, number forms, the final line feed of settings.json) stays as it is.
#include "account/account.h"
#include "account/settings_store.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
