// Real-shaped config.toml files run through profile → official → profile in a temporary
// HOME/.codex. Every result is read back by an outside TOML reader (Python's tomllib), must
// hold our values, and must keep the user's lines byte for byte; refused files stay as they
// were, and so does auth.json.
#include "support/files.h"
#include "support/temp_home.h"
#include "vault/codex_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::mode_of;
using test::read_file_if_present;
using test::write_file;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The file as Python's tomllib reads it, as JSON (dates as text); none when it refuses it.
std::optional<json> read_with_tomllib(const fs::path& file) {
  std::string command =
      "python3 -c 'import tomllib,sys,json; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), default=str))' " +
      shell_quote(file.string()) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return json::parse(out);
}

// A file's lines with their own endings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::string without_ending(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

// The lines left after dropping those `is_ours` claims, with blank lines and the final line
// ending at the end of the file dropped (the only place where an edit may change them).
std::string user_part(const std::string& text, auto is_ours) {
  std::string out;
  for (const std::string& line : lines_of(text)) {
    if (!is_ours(without_ending(line)))
      out += line;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out;
}

// The top-level values and the table our writes own; the rest is the user's.
json without_our_values(json doc) {
  for (const char* key :
       {"model_provider", "model", "model_reasoning_effort", "disable_response_storage", "base_url",
        "wire_api", "experimental_bearer_token"}) {
    doc.erase(key);
  }
  if (doc.contains("model_providers")) {
    doc["model_providers"].erase("custom");
    if (doc["model_providers"].empty())
      doc.erase("model_providers");
  }
  return doc;
}

// A fixture line that starts with "@" is ours (an old provider key or the old custom table):
// the "@" is not part of the file, and the line is expected to go.
struct Fixture {
  std::string file;
  std::string user_lines;
};

Fixture make_fixture(const std::string& marked, bool bom) {
  Fixture f;
  for (const std::string& line : lines_of(marked)) {
    if (line.starts_with("@")) {
      f.file += line.substr(1);
    } else {
      f.file += line;
      f.user_lines += line;
    }
  }
  while (!f.user_lines.empty() &&
         (f.user_lines.back() == '\n' || f.user_lines.back() == '\r' || f.user_lines.back() == ' '))
    f.user_lines.pop_back();
  if (bom)
    f.file = "\xEF\xBB\xBF" + f.file;
  return f;
}

struct TableCase {
  const char* name;
  std::string marked;
  bool bom = false;
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

const std::string kProjectsAndServers =
    "# Projects Codex trusts\n"
    "[projects.\"/home/me/src/app\"]\n"
    "trust_level = \"trusted\"\n"
    "\n"
    "[projects.\"/home/me/work/api [v2]\"]\n"
    "trust_level = \"untrusted\" # for now\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\n"
    "  \"-y\",   # from npm\n"
    "  \"docs-mcp\",\n"
    "]\n"
    "[mcp_servers.docs.env]\n"
    "DOCS_TOKEN = \"abc\"\n"
    "\n"
    "[profiles.work]\n"
    "model_provider = \"azure\"\n"
    "model = \"o3\"\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "env_key = \"AZURE_OPENAI_API_KEY\"\n";

std::vector<TableCase> table_cases() {
  return {
      {"NewFile", ""},
      {"ProjectsServersAndProfiles",
       "# my Codex settings\n@model = \"o3\" # the usual one\napproval_policy = "
       "\"on-request\"\n\n" +
           kProjectsAndServers},
      {"InstructionsBeforeTheFirstTable",
       "developer_instructions = \"\"\"\nYou are terse.\n[Rules]\nmodel = \"never\"\n"
       "[model_providers.custom]  \n\"\"\"\n@model_provider = \"openai\"\n\n" +
           kProjectsAndServers},
      {"ByteOrderMark",
       "@model = \"o3\"\n@[model_providers.custom]\n@name = \"old\"\n\n" + kProjectsAndServers,
       true},
      {"OldCustomTableWithSubTables",
       "@model_provider = \"custom\"\n@base_url = \"https://stale.example.com\"\n"
       "@[model_providers.custom]\n@name = \"Old relay\"\n@base_url = "
       "\"https://old.example.com/v1\"\n"
       "@# the old relay wants its header\n@[model_providers.custom.http_headers]\n"
       "@X-Relay-Secret = \"old-secret\"\n\n" +
           kProjectsAndServers},
      {"QuotedCustomHeader",
       "model_provider_notes = \"mine\"\n@[ model_providers . \"custom\" ] # old\n@name = \"q\"\n"
       "@experimental_bearer_token = \"sk-old\"\n" +
           kProjectsAndServers},
      {"CustomAsDottedKeys",
       "[model_providers]\n@custom.name = \"d\"\n@custom.base_url = \"https://d.example.com\"\n"
       "other = { name = \"o\", base_url = \"https://o.example.com\" }\n"},
      {"CustomInline",
       "[model_providers]\n@custom = { name = \"i\", headers = [\n@  \"X-A\",\n@] }\n"
       "[tui]\nnotifications = true\n"},
      {"CarriageReturnLineFeeds",
       crlf("# written on Windows\n@model = \"o3\"\n\n" + kProjectsAndServers)},
      {"NoFinalLineFeed", "approval_policy = \"never\"\n[tui]\nnotifications = true"},
      {"TopLevelArrayOfTables",
       "[[skills]]\nname = \"a\"\n[[skills]]\nname = \"b\"\n@[model_providers.custom]\n@name = "
       "\"x\"\n"},
  };
}

class CodexConfigTable : public testing::TestWithParam<TableCase> {
 protected:
  test::TempHome home;
  fs::path codex = home.path() / ".codex";
  fs::path config = codex / "config.toml";
  fs::path auth = codex / "auth.json";

  static Profile profile() {
    Profile p;
    p.id = "profile-1";
    // Control characters, quotes and backslashes must come out as valid TOML.
    p.name = "GPT \"PLUS\" \\ 1\x01\x1b\t\n\x7f";
    p.endpointUrl = "https://relay.example.com/v1/";
    p.model = "gpt-5.6-sol";
    p.reasoningEffort = "high";
    p.apiKey = "sk-test-123";
    return p;
  }

  // Lines our writes put in: the keys and the table exactly as written.
  static bool is_our_line(const std::string& line) {
    static const std::vector<std::string> ours = {
        "model_provider = \"custom\"",
        "model_provider = \"openai\"",
        "model = \"gpt-5.6-sol\"",
        "model_reasoning_effort = \"high\"",
        "disable_response_storage = true",
        "[model_providers.custom]",
        "name = \"GPT \\\"PLUS\\\" \\\\ 1\\u0001\\u001B\t\\u000A\\u007F\"",
        "base_url = \"https://relay.example.com/v1\"",
        "wire_api = \"responses\"",
        "requires_openai_auth = true",
        "experimental_bearer_token = \"sk-test-123\"",
    };
    return std::find(ours.begin(), ours.end(), line) != ours.end();
  }

  void check_result(const Fixture& fixture, const json& original, bool official) {
    std::string text = read_file_if_present(config).value();
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    std::optional<json> doc = read_with_tomllib(config);
    ASSERT_TRUE(doc.has_value()) << "tomllib refused:\n" << text;
    if (official) {
      EXPECT_EQ((*doc)["model_provider"], "openai") << text;
      EXPECT_FALSE(doc->contains("experimental_bearer_token"));
      EXPECT_FALSE(doc->contains("model_providers") && (*doc)["model_providers"].contains("custom"))
          << text;
    } else {
      EXPECT_EQ((*doc)["model_provider"], "custom") << text;
      EXPECT_EQ((*doc)["model"], "gpt-5.6-sol");
      EXPECT_EQ((*doc)["model_reasoning_effort"], "high");
      EXPECT_EQ((*doc)["disable_response_storage"], true);
      json custom = json::object();
      custom["name"] = profile().name;
      custom["base_url"] = "https://relay.example.com/v1";
      custom["wire_api"] = "responses";
      custom["requires_openai_auth"] = true;
      custom["experimental_bearer_token"] = "sk-test-123";
      EXPECT_EQ((*doc)["model_providers"]["custom"], custom) << text;
    }
    EXPECT_EQ(without_our_values(*doc), without_our_values(original)) << text;
    EXPECT_EQ(user_part(text, is_our_line), fixture.user_lines) << text;
    EXPECT_EQ(mode_of(config), 0600u);
  }
};

TEST_P(CodexConfigTable, ProfileOfficialProfileKeepTheUsersFile) {
  Fixture fixture = make_fixture(GetParam().marked, GetParam().bom);
  std::optional<json> original = json::object();
  if (!fixture.file.empty()) {
    write_file(home.path() / "original.toml",
               GetParam().bom ? fixture.file.substr(3) : fixture.file);
    original = read_with_tomllib(home.path() / "original.toml");
    ASSERT_TRUE(original.has_value()) << "the fixture itself must be valid TOML";
    write_file(config, fixture.file);
  }

  auto first = write_codex_config_for_profile(codex, profile());
  ASSERT_TRUE(first.has_value()) << first.error();
  check_result(fixture, *original, false);
  std::string after_first = read_file_if_present(config).value();
  EXPECT_EQ(read_file_if_present(auth), R"({"OPENAI_API_KEY":"sk-test-123","auth_mode":"apikey"})");
  EXPECT_EQ(mode_of(auth), 0600u);

  VaultState vault = make_default_vault(home.path().string());
  auto official = apply_official_codex_config(vault, codex, true);
  ASSERT_TRUE(official.has_value()) << official.error();
  check_result(fixture, *original, true);

  auto again = write_codex_config_for_profile(codex, profile());
  ASSERT_TRUE(again.has_value()) << again.error();
  check_result(fixture, *original, false);
  EXPECT_EQ(read_file_if_present(config), after_first) << "a second round changes nothing more";
}

INSTANTIATE_TEST_SUITE_P(RealShapedFiles,
                         CodexConfigTable,
                         testing::ValuesIn(table_cases()),
                         [](const auto& info) { return info.param.name; });

// Every way of writing model_providers that Codex loads: the route goes into the file (into an
// inline model_providers too, beside the user's own providers, whose bytes stay), Python's
// tomllib reads each result, the user's providers are as they were, and the official mode
// takes the route's table out again; a second route gives the first one's file.
class ModelProvidersShapes : public CodexConfigTable {};

TEST_F(ModelProvidersShapes, EveryShapeCodexLoadsTakesARoute) {
  const std::string mine = "mine = { name = \"Mine\", base_url = \"https://mine.example.org/v1\" }";
  const struct {
    const char* name;
    std::string file;
    std::string kept;  // a piece of the user's own text that must stay as it is
  } cases[] = {
      {"Tables", "[model_providers.mine]\nname = \"Mine\"\n", "[model_providers.mine]\n"},
      {"TableOfInlineTables", "[model_providers]\n" + mine + "\n", mine},
      {"TableOfDottedKeys", "[model_providers]\nmine.name = \"Mine\"\n", "mine.name = \"Mine\""},
      {"TopLevelDottedKeys", "model_providers.mine.name = \"Mine\"\n[tui]\nx = 1\n",
       "model_providers.mine.name = \"Mine\""},
      {"InlineWithoutCustom", "model_provider = \"mine\"\nmodel_providers = { " + mine + " }\n",
       mine + " }"},
      {"InlineEmpty", "model_providers = {}\n[tui]\nx = 1\n", "[tui]\nx = 1\n"},
      {"InlineWithCustomFirst",
       "model_providers = { custom = { name = \"c\", base_url = \"https://c.example.org\" }, " +
           mine + " }\n",
       mine + " }"},
      {"InlineWithCustomLast",
       "model_providers = { " + mine +
           ", custom = { name = \"c\", http_headers = { A = \"b\" } } }\n",
       "model_providers = { "},
      {"InlineWithCustomOnly", "model_providers = { custom = { name = \"c\" } } # mine\n",
       "} # mine"},
      {"InlineAfterWideCharacters",
       "model_providers = { \"网关\" = { name = \"网关 ü\" }, custom = { name = \"c\" } }\n",
       "\"网关\" = { name = \"网关 ü\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config, c.file);
    std::optional<json> original = read_with_tomllib(config);
    ASSERT_TRUE(original.has_value()) << "the fixture itself must be valid TOML";

    auto first = write_codex_config_for_profile(codex, profile());
    ASSERT_TRUE(first.has_value()) << first.error();
    const std::string routed = read_file_if_present(config).value();
    std::optional<json> doc = read_with_tomllib(config);
    ASSERT_TRUE(doc.has_value()) << "tomllib refused:\n" << routed;
    EXPECT_EQ((*doc)["model_provider"], "custom") << routed;
    EXPECT_EQ((*doc)["model_providers"]["custom"]["experimental_bearer_token"], "sk-test-123");
    EXPECT_EQ((*doc)["model_providers"]["custom"]["name"], profile().name);
    EXPECT_EQ((*doc)["model_providers"]["custom"].size(), 5u) << routed;
    EXPECT_EQ(without_our_values(*doc), without_our_values(*original)) << routed;
    EXPECT_NE(routed.find(c.kept), std::string::npos) << routed;

    VaultState vault = make_default_vault(home.path().string());
    auto official = apply_official_codex_config(vault, codex, true);
    ASSERT_TRUE(official.has_value()) << official.error();
    const std::string back = read_file_if_present(config).value();
    doc = read_with_tomllib(config);
    ASSERT_TRUE(doc.has_value()) << "tomllib refused:\n" << back;
    EXPECT_EQ((*doc)["model_provider"], "openai") << back;
    EXPECT_FALSE(doc->contains("model_providers") && (*doc)["model_providers"].contains("custom"))
        << back;
    EXPECT_EQ(without_our_values(*doc), without_our_values(*original)) << back;
    EXPECT_NE(back.find(c.kept), std::string::npos) << back;

    ASSERT_TRUE(write_codex_config_for_profile(codex, profile()).has_value());
    EXPECT_EQ(read_file_if_present(config), routed) << "a second round changes nothing more";
  }
}

class CodexConfigRefusals : public CodexConfigTable {
 protected:
  static constexpr const char* kOfficial = "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"a\":1}}";
};

TEST_F(CodexConfigRefusals, FilesThatCannotBeUnderstoodAreLeftAsTheyWere) {
  const std::string latin1 =
      "# Caf\xe9 settings\nmodel = \"o3\"\n\n" + kProjectsAndServers;  // one Latin-1 byte
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"NotUtf8", latin1, "UTF-8"},
      {"DuplicateKeyOfTheUsers",
       "approval_policy = \"a\"\nmodel = \"m\"\napproval_policy = \"b\"\n", "第 3 行"},
      // The repair of our own duplicate "model" drops line 2 and still does not parse: the
      // error told is where the user's own file stops parsing, not line 3 of the repaired text.
      {"DuplicateKeyOfTheUsersAfterOurs",
       "model = \"a\"\nmodel = \"b\"\napproval_policy = \"x\"\napproval_policy = \"y\"\n",
       "第 2 行"},
      {"TableDeclaredTwice", "[model_providers.custom]\nname = \"a\"\n[model_providers.custom]\n",
       "TOML"},
      {"UnterminatedString", "developer_instructions = \"\"\"\nnever closed\n", "TOML"},
      {"ProviderIsATable", "[model_provider]\nname = \"x\"\n", "model_provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config, c.bytes);
    write_file(auth, "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"a\":1}}");
    for (bool official : {false, true}) {
      VaultState vault = make_default_vault(home.path().string());
      auto r = official ? apply_official_codex_config(vault, codex, true)
                        : write_codex_config_for_profile(codex, profile());
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find("config.toml"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("未做任何改动"), std::string::npos) << r.error();
      EXPECT_EQ(read_file_if_present(config), c.bytes);
      EXPECT_EQ(read_file_if_present(auth), "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"a\":1}}");
    }
  }

  // A config.toml that cannot be read at all: a folder, and a link that loops.
  fs::remove(config);
  fs::create_directories(config / "keep");
  auto folder = write_codex_config_for_profile(codex, profile());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("无法读取 config.toml"), std::string::npos) << folder.error();
  EXPECT_TRUE(fs::is_directory(config / "keep"));
  fs::remove_all(config);
  fs::create_symlink("config.toml", config);
  auto loop = write_codex_config_for_profile(codex, profile());
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().find("config.toml"), std::string::npos) << loop.error();
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(read_file_if_present(auth), "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"a\":1}}");
}

TEST_F(CodexConfigRefusals, ASelectedProfileWithItsOwnProviderKeepsBothFiles) {
  const std::string text = "profile = \"work\"\n\n" + kProjectsAndServers;
  write_file(config, text);
  write_file(auth, "{\"OPENAI_API_KEY\":\"sk-mine\",\"auth_mode\":\"apikey\"}");
  for (bool official : {false, true}) {
    CodexWriteNotes notes;
    VaultState vault = make_default_vault(home.path().string());
    auto r = official ? apply_official_codex_config(vault, codex, true, &notes)
                      : write_codex_config_for_profile(codex, profile(), &notes);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(notes.not_applied.find("“work”"), std::string::npos) << notes.not_applied;
    EXPECT_NE(notes.not_applied.find("config.toml"), std::string::npos) << notes.not_applied;
    EXPECT_EQ(read_file_if_present(config), text);
    EXPECT_EQ(read_file_if_present(auth),
              "{\"OPENAI_API_KEY\":\"sk-mine\",\"auth_mode\":\"apikey\"}");
  }
  // A profile that names our provider itself, or sets only its own model: the route is written,
  // with a warning that today's Codex refuses the top-level line, and how to mend it.
  for (const char* tables : {"[profiles.relay]\nmodel_provider = \"custom\"\n",
                             "[profiles.relay]\nmodel = \"o4-mini\"\n", "[tui]\nx = 1\n"}) {
    write_file(config, "profile = \"relay\"\n" + std::string(tables));
    CodexWriteNotes notes;
    ASSERT_TRUE(write_codex_config_for_profile(codex, profile(), &notes).has_value());
    EXPECT_EQ(notes.not_applied, "");
    EXPECT_NE(notes.warning.find("“relay”"), std::string::npos) << notes.warning;
    EXPECT_NE(notes.warning.find("无法启动"), std::string::npos) << notes.warning;
    EXPECT_NE(notes.warning.find("删除 ~/.codex/config.toml 顶层的 profile 行"), std::string::npos)
        << notes.warning;
    EXPECT_EQ(notes.warning.find("o4-mini"), std::string::npos) << notes.warning;
  }
  EXPECT_EQ((*read_with_tomllib(config))["model_providers"]["custom"]["base_url"],
            "https://relay.example.com/v1");
}

TEST_F(CodexConfigRefusals, LinkedFilesAreWrittenThroughAndTheLinksStay) {
  fs::path dotfiles = home.path() / "dotfiles" / "codex";
  write_file(dotfiles / "config.toml", "# kept in git\napproval_policy = \"never\"\n");
  write_file(dotfiles / "auth.json", "{\"OPENAI_API_KEY\":\"sk-old\",\"auth_mode\":\"apikey\"}");
  fs::create_directories(codex);
  fs::create_symlink("../dotfiles/codex/config.toml", config);  // relative, as dotfile tools do
  fs::create_symlink(dotfiles / "auth.json", auth);

  ASSERT_TRUE(write_codex_config_for_profile(codex, profile()).has_value());
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_TRUE(fs::is_symlink(auth));
  std::string written = read_file_if_present(dotfiles / "config.toml").value();
  EXPECT_NE(written.find("# kept in git\napproval_policy = \"never\"\n"), std::string::npos)
      << written;
  EXPECT_EQ((*read_with_tomllib(dotfiles / "config.toml"))["model_provider"], "custom");
  EXPECT_EQ(read_file_if_present(dotfiles / "auth.json"),
            R"({"OPENAI_API_KEY":"sk-test-123","auth_mode":"apikey"})");
  EXPECT_EQ(mode_of(dotfiles / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(dotfiles / "auth.json"), 0600u);
  // The temporary files lived beside the targets and are gone.
  for (const fs::path& folder : {codex, dotfiles}) {
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }

  // The official mode without a sign-in removes the target of auth.json; the link stays.
  VaultState vault = make_default_vault(home.path().string());
  ASSERT_TRUE(apply_official_codex_config(vault, codex, false).has_value());
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_TRUE(fs::is_symlink(auth));
  EXPECT_FALSE(fs::exists(dotfiles / "auth.json"));
  EXPECT_EQ((*read_with_tomllib(dotfiles / "config.toml"))["model_provider"], "openai");
}

TEST_F(CodexConfigRefusals, AnAuthFileThatCannotBeReadIsNeverReplacedOrRemoved) {
  write_file(config, "model = \"o3\"\n");
  fs::create_directories(auth / "inside");  // exists, but no file we could put back
  auto r = write_codex_files(auth, std::string("{}"), config, "model = \"x\"\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("无法读取 auth.json"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(auth / "inside"));
  EXPECT_EQ(read_file_if_present(config), "model = \"o3\"\n");
  VaultState vault = make_default_vault(home.path().string());
  EXPECT_FALSE(apply_official_codex_config(vault, codex, false).has_value());
  EXPECT_TRUE(fs::is_directory(auth / "inside"));
  EXPECT_EQ(read_file_if_present(config), "model = \"o3\"\n");
}

// A FIFO or a link into a folder that does not exist, as either file: refused at once (a
// FIFO opened for reading would wait for a writer), nothing written, no folder created.
TEST_F(CodexConfigRefusals, StrangeFilesAreRefusedWithoutWaiting) {
  const struct {
    const char* name;
    bool is_config;
    bool fifo;
  } cases[] = {
      {"FifoAsConfig", true, true},
      {"FifoAsAuth", false, true},
      {"DanglingConfigLink", true, false},
      {"DanglingAuthLink", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(codex);
    fs::remove_all(home.path() / "gone");
    fs::create_directories(codex);
    fs::path odd = c.is_config ? config : auth;
    fs::path other = c.is_config ? auth : config;
    write_file(other, c.is_config ? kOfficial : "model = \"o3\"\n");
    const std::string other_bytes = read_file_if_present(other).value();
    if (c.fifo)
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    else
      fs::create_symlink(home.path() / "gone" / "deeper" / odd.filename(), odd);
    for (bool official : {false, true}) {
      VaultState vault = make_default_vault(home.path().string());
      auto r = official ? apply_official_codex_config(vault, codex, true)
                        : write_codex_config_for_profile(codex, profile());
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find(odd.filename().string()), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("未做任何改动"), std::string::npos) << r.error();
      EXPECT_EQ(read_file_if_present(other), other_bytes);
      EXPECT_FALSE(fs::exists(home.path() / "gone"));
    }
    if (c.fifo) {
      VaultState vault = make_default_vault(home.path().string());
      EXPECT_EQ(read_codex_config_text(codex), c.is_config ? "" : "model = \"o3\"\n");
      EXPECT_EQ(capture_official_auth(vault, codex), !c.is_config ? false : true);
      EXPECT_EQ(fs::status(odd).type(), fs::file_type::fifo);
    }
  }
}

// Later top-level lines of our own keys collapse into the first, as each edit of ours would
// do; the file is then parsed and checked as any other.
TEST_F(CodexConfigRefusals, DuplicatesOfOurKeysAreCollapsedIntoTheFirst) {
  const struct {
    const char* name;
    std::string file;
    std::string kept;  // a user's line that must survive
  } cases[] = {
      {"Model", "model = \"a\" # first\napproval_policy = \"never\"\nmodel = \"b\"\n[tui]\nx = 1\n",
       "approval_policy = \"never\"\n"},
      {"ProviderAndEffort",
       "model_provider = \"x\"\nmodel_reasoning_effort = \"low\"\nmodel_provider = \"y\"\n"
       "model_reasoning_effort = \"high\"\n# mine\n",
       "# mine\n"},
      {"StaleBaseUrl", "base_url = \"a\"\nbase_url = \"b\"\nnotify = [\"x\"]\n",
       "notify = [\"x\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config, c.file);
    auto r = write_codex_config_for_profile(codex, profile());
    ASSERT_TRUE(r.has_value()) << r.error();
    std::string text = read_file_if_present(config).value();
    std::optional<json> doc = read_with_tomllib(config);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ((*doc)["model"], "gpt-5.6-sol");
    EXPECT_EQ((*doc)["model_provider"], "custom");
    EXPECT_FALSE(doc->contains("base_url"));
    EXPECT_NE(text.find(c.kept), std::string::npos) << text;
    VaultState vault = make_default_vault(home.path().string());
    ASSERT_TRUE(apply_official_codex_config(vault, codex, true).has_value());
    EXPECT_EQ((*read_with_tomllib(config))["model_provider"], "openai");
  }
}

// Runs `work` in a child process, so that a mount namespace or another user stays there, and
// gives back the text it returned ("child failed: …" when the child could not run it).
std::string in_child_process(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0)
    return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = work();
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// The system's common failures are said in Chinese, not as "… (os error N)", and the files are
// left as they were: a full disk and a read-only one (a small file system of the test's own,
// mounted in a mount namespace of a child process), a folder the user may not write (the
// child runs as "nobody"), and a name too long for the system.
TEST_F(CodexConfigRefusals, CommonFailuresAreSaidInChinese) {
  const std::string config_bytes = "model = \"o3\"\n";
  const std::string auth_bytes = kOfficial;
  // What the write said, then whether both files are as they were.
  auto attempt = [&] {
    auto r = write_codex_config_for_profile(codex, profile());
    std::string said = r ? std::string("written") : r.error();
    bool same =
        read_file_if_present(config) == config_bytes && read_file_if_present(auth) == auth_bytes;
    return said + (same ? "\n[files unchanged]" : "\n[files changed]");
  };
  auto put_files = [&] {
    write_file(config, config_bytes);
    write_file(auth, auth_bytes);
  };
  // A small file system of its own at the Codex folder, in a private mount namespace.
  auto own_file_system = [&]() -> bool {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", codex.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
  };
  fs::create_directories(codex);

  const struct {
    const char* name;
    std::function<std::string()> run;
    const char* text;
  } cases[] = {
      {"DiskFull",
       [&] {
         return in_child_process([&]() -> std::string {
           if (!own_file_system())
             return "child failed: mount";
           put_files();
           // Fill the rest of it.
           int fd = ::open((codex / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
           char block[4096] = {};
           while (::write(fd, block, sizeof block) > 0) {
           }
           ::close(fd);
           return attempt();
         });
       },
       "磁盘空间已满"},
      {"ReadOnly",
       [&] {
         return in_child_process([&]() -> std::string {
           if (!own_file_system())
             return "child failed: mount";
           put_files();
           if (::mount(nullptr, codex.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
             return "child failed: remount";
           return attempt();
         });
       },
       "文件系统是只读的"},
      {"NoPermission",
       [&] {
         put_files();
         fs::permissions(home.path(), fs::perms(0755));
         fs::permissions(codex, fs::perms(0755));
         fs::permissions(config, fs::perms(0644));
         fs::permissions(auth, fs::perms(0644));
         return in_child_process([&]() -> std::string {
           if (::setgid(65534) != 0 || ::setuid(65534) != 0)
             return "child failed: setuid";
           return attempt();
         });
       },
       "没有权限"},
      {"NameTooLong",
       [&] {
         put_files();
         fs::remove(config);
         fs::create_symlink(codex / std::string(300, 'n'), config);
         std::string said = attempt();
         fs::remove(config);
         return said;
       },
       "文件名太长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said = c.run();
    ASSERT_EQ(said.find("child failed"), std::string::npos) << said;
    EXPECT_NE(said.find(c.text), std::string::npos) << said;
    EXPECT_NE(said.find("未做任何改动"), std::string::npos) << said;
    EXPECT_EQ(said.find("os error"), std::string::npos) << said;
    if (std::string_view(c.name) != "NameTooLong") {
      EXPECT_NE(said.find("[files unchanged]"), std::string::npos) << said;
    }
  }
}

// Codex's folder that cannot be made: the message names the folder and the reason, and says
// that nothing was changed; both writers say so, and no folder appears. The home folder is one
// the child process (running as "nobody") may not write, or a small file system of the test's
// own mounted read-only.
TEST_F(CodexConfigRefusals, AFolderThatCannotBeMadeIsNamed) {
  fs::permissions(home.path(), fs::perms(0755));
  ASSERT_FALSE(fs::exists(codex));
  const std::function<std::string()> writers[] = {
      [&] {
        auto r = write_codex_config_for_profile(codex, profile());
        return r ? std::string("written") : r.error();
      },
      [&] {
        VaultState vault;
        vault.officialMode = true;
        auto r = apply_official_codex_config(vault, codex, /*restore=*/false);
        return r ? std::string("written") : r.error();
      },
  };
  const struct {
    const char* name;
    std::function<bool()> prepare;  // in the child; false when it could not
    const char* reason;
  } cases[] = {
      {"NoPermission", [] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, "没有权限"},
      {"ReadOnly",
       [&] {
         return ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", home.path().c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
       },
       "文件系统是只读的"},
  };
  for (const auto& c : cases) {
    for (const auto& write : writers) {
      SCOPED_TRACE(c.name);
      std::string said = in_child_process([&]() -> std::string {
        if (!c.prepare())
          return "child failed";
        return write();
      });
      EXPECT_EQ(said,
                "无法创建 Codex 文件夹 " + codex.string() + "（" + c.reason + "），未做任何改动。");
      EXPECT_FALSE(fs::exists(codex));
    }
  }
}

}  // namespace
}  // namespace velmora
