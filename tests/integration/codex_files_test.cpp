// Codex's config.toml and auth.json written in a temporary HOME/.codex: for an API profile,
// for the official mode, and put back as they were when a write fails.
#include "support/files.h"
#include "support/temp_home.h"
#include "vault/codex_config.h"
#include "vault/endpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file_if_present;
using test::write_file;

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6)
      out += kAlphabet[(n >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A ChatGPT sign-in as Codex writes it (pretty-printed).
const std::string kOfficialAuth =
    "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\n    "
    "\"id_token\": \"eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImFAYi5jIn0.c2ln\",\n    \"access_token\": "
    "\"at-test\",\n    \"refresh_token\": \"rt-test\",\n    \"account_id\": \"acct-test\"\n  },\n"
    "  \"last_refresh\": \"2026-03-02T09:00:00.123456Z\"\n}";
const std::string kApiKeyAuth = R"({"OPENAI_API_KEY":"sk-old","auth_mode":"apikey"})";

class CodexFilesTest : public testing::Test {
 protected:
  test::TempHome home;
  fs::path codex = home.path() / ".codex";
  fs::path config = codex / "config.toml";
  fs::path auth = codex / "auth.json";

  Profile profile() {
    Profile p;
    p.id = "profile-1";
    p.name = "GPT-PLUS-1";
    p.source = "Velmora";
    p.sourceId = "GPT-PLUS-1";
    p.endpointUrl = "https://relay.example.com/v1";
    p.model = "gpt-5.6-sol";
    p.reasoningEffort = "high";
    p.apiKey = "sk-test-123";
    return p;
  }
  VaultState vault() {
    VaultState v = make_default_vault(home.path().string());
    return v;
  }
};

TEST_F(CodexFilesTest, AMissingConfigGetsTheKeysAndTheTableAndAnApiKeyAuthFile) {
  ASSERT_TRUE(write_codex_config_for_profile(codex, profile()).has_value());
  EXPECT_EQ(read_file_if_present(config),
            "disable_response_storage = true\nmodel_reasoning_effort = \"high\"\n"
            "model = \"gpt-5.6-sol\"\nmodel_provider = \"custom\"\n\n"
            "[model_providers.custom]\nname = \"GPT-PLUS-1\"\n"
            "base_url = \"https://relay.example.com/v1\"\nwire_api = \"responses\"\n"
            "requires_openai_auth = true\nexperimental_bearer_token = \"sk-test-123\"\n");
  EXPECT_EQ(read_file_if_present(auth), R"({"OPENAI_API_KEY":"sk-test-123","auth_mode":"apikey"})");
  // Both files carry the key: owner-only.
  EXPECT_EQ(mode_of(auth), 0600u);
  EXPECT_EQ(mode_of(config), 0600u);
}

TEST_F(CodexFilesTest, AnExistingConfigKeepsEverythingElse) {
  write_file(config,
             "model_provider = \"openai\"\r\n# my comment\r\nbase_url = \"stale\"\r\n"
             "service_tier = \"flex\"\r\n\r\n[model_providers.custom]\r\nname = \"old\"\r\n"
             "experimental_bearer_token = \"sk-old\"\r\n\r\n[profiles.work]\r\n"
             "model = \"o3\" # inside a table\r\nbase_url = \"kept\"\r\n");
  Profile p = profile();
  p.model = "gpt-\"5\"";
  p.endpointUrl = "https://relay.example.com/v1//";
  ASSERT_TRUE(write_codex_config_for_profile(codex, p).has_value());
  // The file's own line endings stay, and our new lines take them too.
  EXPECT_EQ(read_file_if_present(config),
            "model_provider = \"custom\"\r\n# my comment\r\nservice_tier = \"flex\"\r\n\r\n"
            "model = \"gpt-\\\"5\\\"\"\r\nmodel_reasoning_effort = \"high\"\r\n"
            "disable_response_storage = true\r\n\r\n"
            "[profiles.work]\r\nmodel = \"o3\" # inside a table\r\nbase_url = \"kept\"\r\n\r\n"
            "[model_providers.custom]\r\nname = \"GPT-PLUS-1\"\r\n"
            "base_url = \"https://relay.example.com/v1\"\r\nwire_api = \"responses\"\r\n"
            "requires_openai_auth = true\r\nexperimental_bearer_token = \"sk-test-123\"\r\n");
}

TEST_F(CodexFilesTest, LocalOrInvalidEndpointsWriteNothing) {
  write_file(config, "model = \"mine\"\n");
  write_file(auth, kOfficialAuth);
  const struct {
    const char* url;
    std::string_view error;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", kEndpointLocal},
      {"https://LOCALHOST/v1", kEndpointLocal},
      {"http://[::1]:3000", kEndpointLocal},
      {"ftp://relay.example.com", ""},
  };
  for (const auto& c : cases) {
    Profile p = profile();
    p.endpointUrl = c.url;
    auto r = write_codex_config_for_profile(codex, p);
    ASSERT_FALSE(r.has_value()) << c.url;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
    EXPECT_EQ(read_file_if_present(config), "model = \"mine\"\n") << c.url;
    EXPECT_EQ(read_file_if_present(auth), kOfficialAuth) << c.url;
  }
}

TEST_F(CodexFilesTest, OfficialModeChoosesAuthJsonAndRemovesTheCustomProvider) {
  const struct {
    const char* name;
    std::optional<std::string> before;
    bool restore;
    std::string saved;
    std::optional<std::string> after;
  } cases[] = {
      {"officialKeptByteForByte", kOfficialAuth, false, "", kOfficialAuth},
      {"apiKeyReplacedBySaved", kApiKeyAuth, true, base64(kOfficialAuth), kOfficialAuth},
      {"apiKeyRemovedWithoutRestore", kApiKeyAuth, false, base64(kOfficialAuth), std::nullopt},
      {"apiKeyRemovedWhenNothingSaved", kApiKeyAuth, true, "", std::nullopt},
      {"savedNotBase64", kApiKeyAuth, true, "***", std::nullopt},
      {"savedNotOfficial", std::nullopt, true, base64(kApiKeyAuth), std::nullopt},
      {"missingRestored", std::nullopt, true, base64(kOfficialAuth), kOfficialAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(codex);
    ASSERT_TRUE(write_codex_config_for_profile(codex, profile()).has_value());
    if (c.before) {
      write_file(auth, *c.before);
    } else {
      fs::remove(auth);
    }
    VaultState v = vault();
    v.officialAuthBase64 = c.saved;
    ASSERT_TRUE(apply_official_codex_config(v, codex, c.restore).has_value());
    EXPECT_EQ(read_file_if_present(auth), c.after);
    EXPECT_EQ(read_file_if_present(config),
              "disable_response_storage = true\nmodel_reasoning_effort = \"high\"\n"
              "model = \"gpt-5.6-sol\"\nmodel_provider = \"openai\"\n");
  }
}

TEST_F(CodexFilesTest, OfficialModeDropsTopLevelBearerTokenAndStaleKeys) {
  write_file(config,
             "experimental_bearer_token = \"sk-x\"\nwire_api = \"responses\"\nmodel = \"m\"\n"
             "[mcp_servers.docs]\nbase_url = \"keep\"\n");
  ASSERT_TRUE(apply_official_codex_config(vault(), codex, true).has_value());
  EXPECT_EQ(
      read_file_if_present(config),
      "model = \"m\"\nmodel_provider = \"openai\"\n[mcp_servers.docs]\nbase_url = \"keep\"\n");
}

TEST_F(CodexFilesTest, AFailedConfigWritePutsAuthJsonBack) {
  // config.toml links to a file below a plain file: nothing is there to read, and nothing can
  // be written there.
  write_file(home.path() / "blocker", "a file");
  fs::create_directories(codex);
  fs::create_symlink(home.path() / "blocker" / "config.toml", config);
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {{"previous", kOfficialAuth}, {"none", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      write_file(auth, *c.before);
    } else {
      fs::remove(auth);
    }
    auto r = write_codex_config_for_profile(codex, profile());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
    EXPECT_EQ(read_file_if_present(auth), c.before);
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(read_file_if_present(home.path() / "blocker"), "a file");
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(codex))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(CodexFilesTest, AnUncreatableDataFolderIsReported) {
  write_file(home.path() / "blocker", "a file");
  auto r = write_codex_config_for_profile(home.path() / "blocker" / ".codex", profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
}

TEST_F(CodexFilesTest, OfficialSignInIsRecognisedAndCaptured) {
  EXPECT_TRUE(is_official_auth_json(R"({"auth_mode":"ChatGPT"})"));
  EXPECT_FALSE(is_official_auth_json(R"({"tokens":{}})"));
  EXPECT_FALSE(is_official_auth_json(kApiKeyAuth));
  VaultState v = vault();
  write_file(auth, kOfficialAuth);
  EXPECT_TRUE(capture_official_auth(v, codex));
  EXPECT_EQ(v.officialAuthBase64, base64(kOfficialAuth));
  EXPECT_FALSE(capture_official_auth(v, codex));
}

}  // namespace
}  // namespace velmora
