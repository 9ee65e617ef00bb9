// The CC Switch import against a real SQLite database laid out like CC Switch's own.
#include "vault/ccswitch_import.h"
#include "core/keychain_items.h"
#include "platform/keychain.h"
#include "support/files.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"
#include "vault/profile_id.h"
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSchema = R"(
CREATE TABLE providers (
  id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL,
  website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT,
  icon TEXT, icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}',
  is_current BOOLEAN NOT NULL DEFAULT 0, in_failover_queue BOOLEAN NOT NULL DEFAULT 0,
  PRIMARY KEY (id, app_type));
CREATE TABLE provider_endpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT NOT NULL,
  app_type TEXT NOT NULL, url TEXT NOT NULL, added_at INTEGER);
PRAGMA user_version = 17;
)";

std::string codex_config(const std::string& base_url, const std::string& extra = "") {
  return "model_provider = \"custom\"\nmodel = \"gpt-5-codex\"\nmodel_reasoning_effort = "
         "\"medium\"\n"
         "disable_response_storage = true\n\n[model_providers.custom]\nname = \"x\"\nbase_url = "
         "\"" +
         base_url + "\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n" + extra;
}

std::string settings(const std::string& key, const std::string& config) {
  json s = json::object();
  s["auth"] = json::object();
  s["auth"]["OPENAI_API_KEY"] = key;
  s["config"] = config;
  return s.dump();
}

struct Row {
  std::string id;
  std::string app_type;
  std::string name;
  std::optional<std::string> settings_config;  // nothing: a BLOB instead of text
  std::string meta = "{}";
  int sort_index = 0;
};

class CcSwitchImportTest : public testing::Test {
 protected:
  void SetUp() override {
    vault = make_default_vault(home.path().string());
    db_path = vault.cc_switch_db_path;
    fs::create_directories(db_path.parent_path());
  }

  void make_database(const std::vector<Row>& rows, const char* schema = kSchema) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO providers (id, app_type, name, settings_config, meta, "
                           "sort_index, created_at) VALUES (?, ?, ?, ?, ?, ?, 1787000000000)",
                           -1, &insert, nullptr) == SQLITE_OK) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const Row& r : rows) {
        sqlite3_bind_text(insert, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, r.app_type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, r.name.c_str(), -1, SQLITE_TRANSIENT);
        if (r.settings_config) {
          sqlite3_bind_text(insert, 4, r.settings_config->c_str(), -1, SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_blob(insert, 4, "\xff\xfe", 2, SQLITE_TRANSIENT);
        }
        sqlite3_bind_text(insert, 5, r.meta.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 6, r.sort_index);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }

  std::string file_bytes() { return test::read_file(db_path); }

  test::TempHome home;
  MemoryKeychain keychain;
  VaultState vault;
  fs::path db_path;
};

TEST_F(CcSwitchImportTest, ImportsResponsesProvidersAndSkipsTheRest) {
  const std::string url = "https://relay.example.com/v1";
  make_database({
      // Accepted, in sort_index order.
      {"p-plain", "codex", "  Plain  ", settings("sk-plain", codex_config(url)), "{}", 2},
      {"p-format", "codex", "Format",
       R"({"apiFormat":"OpenAI_Responses","base_url":"https://f.example.com/v1/","auth":{"OPENAI_API_KEY":" sk-f "}})",
       "{}", 1},
      {"p-bearer", "codex", "Bearer",
       json{{"config",
             codex_config("https://b.example.com/v1", "experimental_bearer_token = 'sk-bearer'\n")}}
           .dump(),
       "{}", 3},
      {"p-meta", "codex", "Meta",
       json{{"config", "WIRE_API = 'Responses'\n"}, {"auth", {{"OPENAI_API_KEY", "sk-m"}}}}.dump(),
       R"({"base_url":"https://m.example.com"})", 4},
      // Skipped.
      {"c-claude", "claude", "Claude", settings("sk-c", codex_config(url)), "{}", 0},
      {"p-chat-format", "codex", "ChatFormat", settings("sk-1", codex_config(url)),
       R"({"apiFormat":"openai_chat"})", 5},
      {"p-chat-wire", "codex", "ChatWire",
       settings("sk-2", "base_url = \"https://c.example.com\"\nwire_api = \"chat\"\n"), "{}", 6},
      {"p-nokey", "codex", "NoKey", json{{"config", codex_config(url)}}.dump(), "{}", 7},
      {"p-local", "codex", "Local", settings("sk-3", codex_config("http://127.0.0.1:15721/v1")),
       "{}", 8},
      {"p-localhost", "codex", "LocalHost", settings("sk-4", codex_config("https://localhost/v1")),
       "{}", 9},
      {"p-badjson", "codex", "BadJson", "{\"auth\":", "{}", 10},
      {"p-blob", "codex", "Blob", std::nullopt, "{}", 11},
      {"p-array", "codex", "Array", "[1,2]", "{}", 12},
      {"p-noname", "codex", "   ", settings("sk-5", codex_config("https://n.example.com")), "{}",
       13},
      {"p-badmeta", "codex", "BadMeta", settings("sk-6", codex_config("https://q.example.com")),
       "not json", 14},
      // Same address (with a trailing "/") and key as p-plain: a duplicate.
      {"p-dup", "codex", "Other name", settings("sk-plain", codex_config(url + "/")), "{}", 15},
  });
  std::string before = file_bytes();

  auto counts = import_ccswitch_profiles(keychain, vault);
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(counts->imported, 4u);
  EXPECT_EQ(counts->skipped, 11u);
  ASSERT_EQ(vault.profiles.size(), 4u);
  const Profile& format = vault.profiles[0];
  EXPECT_EQ(format.id, make_profile_id("cc-switch", "p-format"));
  EXPECT_EQ(format.endpointUrl, "https://f.example.com/v1");
  EXPECT_EQ(format.apiKey, "sk-f");
  EXPECT_EQ(format.model, "gpt-5.6-sol");
  EXPECT_EQ(format.reasoningEffort, "high");
  const Profile& plain = vault.profiles[1];
  EXPECT_EQ(plain.name, "Plain");
  EXPECT_EQ(plain.source, "CC Switch");
  EXPECT_EQ(plain.sourceId, "p-plain");
  EXPECT_EQ(plain.model, "gpt-5-codex");
  EXPECT_EQ(plain.reasoningEffort, "medium");
  EXPECT_EQ(vault.profiles[2].apiKey, "sk-bearer");
  EXPECT_EQ(vault.profiles[3].endpointUrl, "https://m.example.com");
  EXPECT_EQ(vault.currentProfileId, "");
  auto stored = keychain.item(kVaultItem);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), render_vault_record(vault).value());

  // A second run finds every provider already there.
  auto again = import_ccswitch_profiles(keychain, vault);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->skipped, 15u);
  EXPECT_EQ(vault.profiles.size(), 4u);
  EXPECT_EQ(file_bytes(), before) << "the database is only read";
}

TEST_F(CcSwitchImportTest, NoDatabaseFileImportsNothingAndStoresNothing) {
  auto counts = import_ccswitch_profiles(keychain, vault);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->imported + counts->skipped, 0u);
  fs::create_directories(db_path);
  ASSERT_TRUE(import_ccswitch_profiles(keychain, vault).has_value());
  EXPECT_FALSE(keychain.item(kVaultItem).has_value());
}

TEST_F(CcSwitchImportTest, DatabaseErrorsAreReturnedAndTheVaultIsLeftUnstored) {
  make_database({},
                "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, "
                "settings_config TEXT);");
  auto no_meta = import_ccswitch_profiles(keychain, vault);
  ASSERT_FALSE(no_meta.has_value());
  EXPECT_EQ(no_meta.error(),
            "无法读取 CC Switch 数据库 cc-switch.db：缺少数据列 meta，CC Switch "
            "的数据库版本可能不受支持。"
            "未导入任何配置。");

  fs::remove(db_path);
  std::ofstream(db_path) << std::string(4096, 'x');
  auto not_db = import_ccswitch_profiles(keychain, vault);
  ASSERT_FALSE(not_db.has_value());
  EXPECT_EQ(not_db.error(),
            "无法读取 CC Switch 数据库 cc-switch.db：它不是 SQLite 数据库文件。未导入任何配置。");
  EXPECT_FALSE(keychain.item(kVaultItem).has_value());
  EXPECT_TRUE(vault.profiles.empty());
}

// Ten thousand providers: all imported the first time and all found again the second time,
// in well under a second each on an ordinary machine (printed, never a condition).
TEST_F(CcSwitchImportTest, TenThousandRowsImportAndAreAllFoundAgain) {
  std::vector<Row> rows;
  for (int i = 0; i < 10000; ++i) {
    std::string n = std::to_string(i);
    rows.push_back({"p" + n, "codex", "Relay " + n,
                    settings("sk-key-" + n, codex_config("https://relay" + n + ".example.com/v1")),
                    "{}", i});
  }
  make_database(rows);
  for (int round = 0; round < 2; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto counts = import_ccswitch_profiles(keychain, vault);
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("[ figure ] CC Switch import of 10000 rows, round %d: %.1f ms\n", round + 1,
                took.count());
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(counts->imported, round == 0 ? 10000u : 0u);
    EXPECT_EQ(counts->skipped, round == 0 ? 0u : 10000u);
    EXPECT_EQ(vault.profiles.size(), 10000u);
  }
  EXPECT_EQ(vault.profiles.front().name, "Relay 0");
  EXPECT_EQ(vault.profiles.back().apiKey, "sk-key-9999");
}

// A database that breaks while its rows are read is an error, not an import of the rows that
// came before: nothing is appended and nothing stored.
TEST_F(CcSwitchImportTest, ADatabaseThatFailsPartWayIsAnError) {
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    rows.push_back({"p" + n, "codex", "Relay " + n,
                    settings("sk-key-" + n, codex_config("https://relay" + n + ".example.com/v1")),
                    "{}", i});
  }
  make_database(rows);
  {
    // Overwrite pages in the middle of the table with garbage; the schema page stays intact.
    std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    ASSERT_GT(size, 4096 * 20);
    file.seekp(size / 2);
    std::string garbage(4096 * 8, '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Profile mine;
  mine.id = "mine";
  mine.name = "mine";
  mine.endpointUrl = "https://mine.example.com/v1";
  mine.apiKey = "sk-mine";
  vault.profiles.push_back(mine);
  auto counts = import_ccswitch_profiles(keychain, vault);
  ASSERT_FALSE(counts.has_value()) << counts->imported << " imported";
  EXPECT_NE(counts.error().find("CC Switch"), std::string::npos) << counts.error();
  ASSERT_EQ(vault.profiles.size(), 1u);
  EXPECT_EQ(vault.profiles.front().id, "mine");
  EXPECT_FALSE(keychain.item(kVaultItem).has_value());
}

// What each row gives, read from its settings and meta JSON as the JSON document of the text
// gives it (of a member named twice the later one) and from its TOML by the patterns, whether
// the text is ASCII or not.
TEST_F(CcSwitchImportTest, EachRowIsReadAsItsJsonDocumentAndItsTomlPatternsSay) {
  struct Case {
    const char* id;
    std::string settings;
    std::string meta;
    // Expected: nothing when the row is skipped, else the key and the model.
    std::optional<std::pair<std::string, std::string>> gives;
  };
  auto toml = [](const std::string& id, const std::string& extra = "") {
    return "base_url = \"https://" + id + ".example.com/v1\"\nwire_api = \"responses\"\n" + extra;
  };
  auto cfg = [&](const std::string& id, const std::string& extra = "") {
    return json(toml(id, extra)).dump();
  };
  const std::string fallback_model = Profile{}.model;
  const Case cases[] = {
      {"dup-auth",
       R"({"auth":{"OPENAI_API_KEY":"sk-1"},"auth":{"OPENAI_API_KEY":"sk-2"},"config":)" +
           cfg("dup-auth") + "}",
       "{}", std::pair{"sk-2", fallback_model}},
      {"auth-replaced",
       R"({"auth":{"OPENAI_API_KEY":"sk-1"},"auth":"x","config":)" +
           cfg("auth-replaced", "experimental_bearer_token = 'sk-toml'\n") + "}",
       "{}", std::pair{"sk-toml", fallback_model}},
      {"key-not-text", R"({"auth":{"OPENAI_API_KEY":5},"config":)" + cfg("key-not-text") + "}",
       "{}", std::nullopt},
      {"key-nested",
       R"({"auth":{"x":{"OPENAI_API_KEY":"sk-1"}},"config":)" + cfg("key-nested") + "}", "{}",
       std::nullopt},
      {"key-twice",
       R"({"auth":{"OPENAI_API_KEY":"sk-1","OPENAI_API_KEY":null},"config":)" + cfg("key-twice") +
           "}",
       "{}", std::nullopt},
      // A format given as null is no format, and the meta's is not asked.
      {"format-null",
       R"({"apiFormat":null,"auth":{"OPENAI_API_KEY":"sk-1"},"config":)" +
           json("base_url = 'https://format-null.example.com'\nwire_api = 'chat'\n").dump() + "}",
       R"({"apiFormat":"openai_responses"})", std::nullopt},
      {"format-in-meta", R"({"auth":{"OPENAI_API_KEY":"sk-1"},"config":"model = 'm'"})",
       R"({"apiFormat":"OpenAI_Responses","base_url":"https://format-in-meta.example.com"})",
       std::pair{"sk-1", "m"}},
      {"config-twice",
       R"({"config":"wire_api = 'chat'","auth":{"OPENAI_API_KEY":"sk-1"},"config":)" +
           cfg("config-twice") + "}",
       "{}", std::pair{"sk-1", fallback_model}},
      {"top-array", "[" + settings("sk-1", toml("top-array")) + "]", "{}", std::nullopt},
      {"meta-base-not-text", R"({"apiFormat":"openai_responses","auth":{"OPENAI_API_KEY":"sk-1"}})",
       R"({"base_url":7})", std::nullopt},
      // Line ends: the value stops before a carriage return, in ASCII and in other text.
      {"crlf", settings("sk-1", "model = 'm1'\r\n" + toml("crlf")), "{}", std::pair{"sk-1", "m1"}},
      {"crlf-cjk", settings("sk-1", "# 线路\r\nmodel = 'm2'\r\n" + toml("crlf-cjk")), "{}",
       std::pair{"sk-1", "m2"}},
      // "\s" crosses line ends and takes the ideographic space; the caseless "k" takes the
      // Kelvin sign.
      {"wire-lines",
       settings("sk-1",
                "base_url = 'https://wire-lines.example.com'\n WIRE_API\n=\n"
                "'Responses'\n"),
       "{}", std::pair{"sk-1", fallback_model}},
      {"wire-cjk-space",
       settings("sk-1",
                "base_url = 'https://wire-cjk-space.example.com'\n\u3000wire_api\u3000= "
                "'responses'\n"),
       "{}", std::pair{"sk-1", fallback_model}},
      {"wire-mid-line",
       settings("sk-1",
                "base_url = 'https://wire-mid-line.example.com'\nx = 1 wire_api = "
                "'responses'\n"),
       "{}", std::nullopt},
      {"kelvin",
       json{{"config", toml("kelvin", "experimental_bearer_to\u212Aen = 'sk-kelvin'\n")}}.dump(),
       "{}", std::pair{"sk-kelvin", fallback_model}},
      {"model-cjk", settings("sk-1", toml("model-cjk", "\tMODEL = \"m-\u00fc\" # 模型\n")), "{}",
       std::pair{"sk-1", "m-\u00fc"}},
      {"effort-not-model",
       settings("sk-1", toml("effort-not-model", "model_reasoning_effort = 'low'\n")), "{}",
       std::pair{"sk-1", fallback_model}},
  };
  // JSON as JSON is: escapes read, and a text that is not JSON skipped, whatever its shape.
  auto with_key = [&](const std::string& id, const std::string& key_json,
                      const std::string& after = "}") {
    return R"({"auth":{"OPENAI_API_KEY":)" + key_json + R"(},"config":)" + cfg(id) + after;
  };
  const Case json_cases[] = {
      {"json-escapes", with_key("json-escapes", R"("sk-\/\"x\\\t")"), "{}",
       std::pair{"sk-/\"x\\", fallback_model}},
      {"json-unicode-escape", with_key("json-unicode-escape", R"("sk-\u0041\ud83d\ude00")"), "{}",
       std::pair{"sk-A\U0001F600", fallback_model}},
      {"json-number", with_key("json-number", R"("sk-1","n":-1.5e3,"t":true,"a":[])"), "{}",
       std::pair{"sk-1", fallback_model}},
      {"json-blanks", " \r\n\t" + with_key("json-blanks", "\n\"sk-1\"\t", "\r\n}\n"), "{}",
       std::pair{"sk-1", fallback_model}},
      {"json-trailing-comma", with_key("json-trailing-comma", R"("sk-1")", ",}"), "{}",
       std::nullopt},
      {"json-control", with_key("json-control", "\"sk-\x01\""), "{}", std::nullopt},
      {"json-bad-escape", with_key("json-bad-escape", R"("sk-\q")"), "{}", std::nullopt},
      {"json-lone-surrogate", with_key("json-lone-surrogate", R"("sk-\udc00")"), "{}",
       std::nullopt},
      {"json-after-end", with_key("json-after-end", R"("sk-1")", "} {}"), "{}", std::nullopt},
      {"json-unclosed", with_key("json-unclosed", R"("sk-1")", ""), "{}", std::nullopt},
      {"json-single-quotes",
       "{'auth':{'OPENAI_API_KEY':'sk-1'},'config':" + cfg("json-single-quotes") + "}", "{}",
       std::nullopt},
      {"json-bad-meta", settings("sk-1", toml("json-bad-meta")), "{\"a\":\"b\"", std::nullopt},
      {"json-overflow", with_key("json-overflow", R"("sk-1","n":1e400)"), "{}", std::nullopt},
  };
  std::vector<Row> rows;
  int sort_index = 0;
  for (const Case& c : json_cases)
    rows.push_back({c.id, "codex", c.id, c.settings, c.meta, sort_index++});
  for (const Case& c : cases)
    rows.push_back({c.id, "codex", c.id, c.settings, c.meta, sort_index++});
  make_database(rows);

  auto counts = import_ccswitch_profiles(keychain, vault);
  ASSERT_TRUE(counts.has_value()) << counts.error();
  std::vector<const Case*> all;
  for (const Case& c : json_cases)
    all.push_back(&c);
  for (const Case& c : cases)
    all.push_back(&c);
  for (const Case* each : all) {
    const Case& c = *each;
    SCOPED_TRACE(c.id);
    auto found = std::find_if(vault.profiles.begin(), vault.profiles.end(),
                              [&](const Profile& p) { return p.sourceId == c.id; });
    if (!c.gives) {
      EXPECT_EQ(found, vault.profiles.end());
      continue;
    }
    ASSERT_NE(found, vault.profiles.end());
    EXPECT_EQ(found->apiKey, c.gives->first);
    EXPECT_EQ(found->model, c.gives->second);
    EXPECT_EQ(found->endpointUrl.find("https://" + std::string(c.id) + ".example.com"), 0u)
        << found->endpointUrl;
  }
}

TEST(ReadTomlString, FindsTheKeyOnAnyLineInAnyCase) {
  const struct {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"[t]\nmodel = \"gpt-5\"\n", "model", "gpt-5"},
      {"MODEL = 'x'", "model", "x"},
      {"model_provider = \"custom\"\n", "model", ""},
      {"model = gpt\n", "model", ""},
      {"model = ''\nmodel = ' y '\n", "model", "y"},
      {"a.b = \"dotted\"\n", "a.b", "dotted"},
      {"axb = \"no\"\n", "a.b", ""},
      // The value is read as TOML: escapes, the other quotation mark, a comment after it.
      {"model = \"a\\\"b\"\n", "model", "a\"b"},
      {"model = \"it's\" # mine\n", "model", "it's"},
      {"base_url = 'C:\\path'\n", "base_url", "C:\\path"},
      {"model = \"caf\\u00e9\"\r\n", "model", "caf\u00e9"},
      {"model = \"unterminated\nmodel = \"next\"\n", "model", "next"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_toml_string(c.text, c.key), c.value) << c.text;
}

// A store that fails leaves the vault in memory as it was: no profile that was not stored
// reaches the routes list.
TEST_F(CcSwitchImportTest, AFailedStoreKeepsNoNewProfileInMemory) {
  make_database(
      {{"p", "codex", "Fine", settings("sk-fine", codex_config("https://fine.example.com/v1"))}});
  keychain.fail_with(-25302);
  auto counts = import_ccswitch_profiles(keychain, vault);
  ASSERT_FALSE(counts.has_value());
  EXPECT_TRUE(vault.profiles.empty());
  keychain.fail_with(std::nullopt);
  EXPECT_FALSE(keychain.item(kVaultItem).has_value());
  ASSERT_TRUE(import_ccswitch_profiles(keychain, vault).has_value());
  EXPECT_EQ(vault.profiles.size(), 1u);
}

// Databases made to hold the import's memory and time: each is refused with a text that says
// which bound it met, within a few hundred MB of memory and a bounded time, with nothing
// appended to the vault and nothing stored.
TEST_F(CcSwitchImportTest, HostileDatabasesAreRefusedWithinTheirBounds) {
  const std::string fine = settings("sk-fine", codex_config("https://fine.example.com/v1"));
  auto sql = [&](const std::string& text) {
    return [this, text] {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
      sqlite3_close(db);
    };
  };
  auto rows = [&](std::vector<Row> list) { return [this, list] { make_database(list); }; };
  const std::string too_big =
      "无法读取 CC Switch 数据库 cc-switch.db：其中有超过 1 MB 的单项内容，远超任何真实配置，"
      "已停止读取。未导入任何配置。";
  const std::string too_long =
      "无法读取 CC Switch 数据库 cc-switch.db：某个提供方的名称、地址或密钥过长，远超任何真实配置，"
      "已停止读取。未导入任何配置。";
  const std::string not_a_table =
      "无法读取 CC Switch 数据库 cc-switch.db：其中的 providers 不是普通数据表（而是视图、虚拟表或"
      "含计算列的表），这不是 CC Switch 写下的数据库。未导入任何配置。";
  const std::string provider_view_head =
      "CREATE VIEW providers AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) ";
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string error;
    CcSwitchReadLimits limits{};
  };
  const Case cases[] = {
      {"a 40 MB settings row",
       sql(std::string(kSchema) +
           "INSERT INTO providers (id, app_type, name, settings_config, sort_index) VALUES "
           "('p', 'codex', 'Big', '{\"config\":\"' || hex(zeroblob(20000000)) || '\"}', 0);"),
       too_big},
      {"a name of 2 MB", rows({{"p", "codex", std::string(2 << 20, 'n'), fine}}), too_big},
      {"a name of 5 KB", rows({{"p", "codex", std::string(5000, 'n'), fine}}), too_long},
      {"a key of 20 KB",
       rows({{"p", "codex", "Long key",
              settings(std::string(20000, 'k'), codex_config("https://k.example.com/v1"))}}),
       too_long},
      {"an address of 5 KB",
       rows({{"p", "codex", "Long address",
              settings("sk-a", codex_config("https://a.example.com/" + std::string(5000, 'a')))}}),
       too_long},
      {"a 525 MB file",
       [&] {
         make_database({{"p", "codex", "Fine", fine}});
         fs::resize_file(db_path, 525'000'000);  // sparse: no 525 MB are written
       },
       "无法读取 CC Switch 数据库 cc-switch.db：文件大小超过 64 MB，远超 CC Switch "
       "数据库应有的大小，未打开它。未导入任何配置。"},
      {"a 4 KB file whose providers view computes a 500 MB text",
       sql("CREATE VIEW providers AS SELECT 'p' AS id, 'codex' AS app_type, 'n' AS name, "
           "hex(zeroblob(250000000)) AS settings_config, '{}' AS meta, 0 AS sort_index;"),
       not_a_table},
      {"a view with an endless recursive query",
       sql(provider_view_head +
           "SELECT 'p' || n AS id, 'codex' AS app_type, 'n' AS name, '{}' AS settings_config, "
           "'{}' AS meta, n AS sort_index FROM r ORDER BY n DESC;"),
       not_a_table},
      {"a table whose generated column computes a 500 MB text",
       sql("CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, meta TEXT, sort_index "
           "INTEGER, settings_config TEXT GENERATED ALWAYS AS (hex(zeroblob(250000000))) "
           "VIRTUAL); INSERT INTO providers (id, app_type, name, meta, sort_index) VALUES "
           "('p', 'codex', 'n', '{}', 0);"),
       not_a_table},
      {"a virtual table",
       sql("CREATE VIRTUAL TABLE providers USING fts5(id, app_type, name, settings_config, meta, "
           "sort_index);"),
       not_a_table},
      // Rows enough to outlast a short deadline on any machine: the read ends at the deadline.
      {"300,000 rows read past the deadline",
       sql(std::string(kSchema) +
           "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT 300000) "
           "INSERT INTO providers (id, app_type, name, settings_config, sort_index) SELECT "
           "'p' || n, 'codex', 'Relay ' || n, '{\"auth\":{\"OPENAI_API_KEY\":\"sk\"}}', n "
           "FROM r;"),
       "无法读取 CC Switch 数据库 cc-switch.db：读取超过 0 "
       "秒仍未完成，已停止读取。未导入任何配置。",
       {.deadline = std::chrono::milliseconds(50)}},
  };

  Profile mine;
  mine.id = "mine";
  mine.name = "mine";
  mine.endpointUrl = "https://mine.example.com/v1";
  mine.apiKey = "sk-mine";
  vault.profiles = {mine};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(db_path);
    fs::remove(db_path.string() + "-wal");
    c.make();
    if (HasFatalFailure())
      return;
    test::reset_peak_memory();
    const std::size_t before = test::resident_memory();
    auto start = std::chrono::steady_clock::now();
    auto counts = import_ccswitch_profiles(keychain, vault, c.limits);
    auto took = std::chrono::steady_clock::now() - start;
    const std::size_t grown = test::peak_memory() - before;
    std::printf("[ figure ] %s: %.0f ms, peak grew %zu MB\n", c.label,
                std::chrono::duration<double, std::milli>(took).count(), grown >> 20);
    ASSERT_FALSE(counts.has_value()) << counts->imported << " imported";
    EXPECT_EQ(counts.error(), c.error);
    EXPECT_LT(grown, std::size_t{300} << 20);
    EXPECT_EQ(vault.profiles, std::vector<Profile>{mine});
    EXPECT_FALSE(keychain.item(kVaultItem).has_value());
  }
}

}  // namespace
}  // namespace velmora
