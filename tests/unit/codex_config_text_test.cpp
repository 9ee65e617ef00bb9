// The editing of config.toml: the parser finds the keys and tables, the text is edited line
// by line, and every line a routine does not own keeps its bytes and its line ending.
#include "vault/codex_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

struct EditCase {
  const char* name;
  std::string input;
  std::string expected;
};

class SetTopLevelKey : public testing::TestWithParam<EditCase> {};

TEST_P(SetTopLevelKey, EditsOnlyTheTopLevelRegion) {
  auto edited = set_top_level_toml_key(GetParam().input, "model", "\"gpt-5\"");
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(*edited, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    SetTopLevelKey,
    testing::Values(EditCase{"Empty", "", "model = \"gpt-5\"\n"},
                    EditCase{"ReplacedInPlaceKeepingComments",
                             "# mine\nmodel = \"old\" # note\napproval = \"x\"\n",
                             "# mine\nmodel = \"gpt-5\"\napproval = \"x\"\n"},
                    EditCase{"QuotedKeyAndMultiLineValueReplacedWhole",
                             "\"model\" = '''\nfirst\n[not a table]\n'''\nx = 1\n",
                             "model = \"gpt-5\"\nx = 1\n"},
                    EditCase{"BracketsInsideAStringAreNoHeader",
                             "developer_instructions = \"\"\"\n[Rules]\nbe brief\n\"\"\"\n\n[t]\n",
                             "developer_instructions = \"\"\"\n[Rules]\nbe brief\n\"\"\"\n\n"
                             "model = \"gpt-5\"\n[t]\n"},
                    EditCase{"LongerKeyIsNotThisKey", "model_provider = \"openai\"\n",
                             "model = \"gpt-5\"\nmodel_provider = \"openai\"\n"},
                    EditCase{"MissingKeyGoesBeforeTheFirstHeader",
                             "a = 1\n\n[profiles.work]\nmodel = \"inside\"\n",
                             "a = 1\n\nmodel = \"gpt-5\"\n[profiles.work]\nmodel = \"inside\"\n"},
                    EditCase{"LineEndingsStayAsTheyAre", "model = \"a\"\r\nb = 2\r\n\r\n[t]\r\n",
                             "model = \"gpt-5\"\r\nb = 2\r\n\r\n[t]\r\n"},
                    EditCase{"NewLinesTakeTheFilesLineEnding", "b = 2\r\n[t]",
                             "b = 2\r\nmodel = \"gpt-5\"\r\n[t]"},
                    EditCase{"NoFinalLineFeedStaysSo", "model = \"a\"", "model = \"gpt-5\""}),
    [](const auto& info) { return info.param.name; });

TEST(TomlLines, SplitAndHeaders) {
  EXPECT_EQ(split_toml_lines(""), std::vector<std::string>{""});
  EXPECT_EQ(split_toml_lines("a\r\nb\n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(is_toml_table_header("  [x] # c"));
  EXPECT_TRUE(is_toml_table_header("[[arr]]"));
  EXPECT_FALSE(is_toml_table_header("a = [1]"));
}

TEST(SetTopLevelKey, RefusesWhatDoesNotParseOrIsATable) {
  const char* inputs[] = {"model = \"a\"\nx = 1\n  model=\"b\"\n", "model.x = 1\n",
                          "[model]\nx = 1\n", "a = \"unterminated\n"};
  for (const char* input : inputs) {
    auto edited = set_top_level_toml_key(input, "model", "\"gpt-5\"");
    ASSERT_FALSE(edited.has_value()) << input;
    EXPECT_NE(edited.error().find("config.toml"), std::string::npos) << edited.error();
    EXPECT_NE(edited.error().find("未做任何改动"), std::string::npos) << edited.error();
  }
}

TEST(RemoveTopLevelKey, KeepsTheKeyInsideTables) {
  EXPECT_EQ(
      remove_top_level_toml_key("base_url = \"x\"\nk = 1\n[t]\nbase_url = \"y\"\n", "base_url"),
      "k = 1\n[t]\nbase_url = \"y\"\n");
  EXPECT_EQ(remove_top_level_toml_key("a = 1\nbase_url = [\n  \"x\",\n]\nb = 2\n", "base_url"),
            "a = 1\nb = 2\n");
}

TEST(StripStaleProviderKeys, DropsBaseUrlWireApiAndOnlyTheDefaultServiceTier) {
  const EditCase cases[] = {
      {"default", "base_url = \"x\"\nwire_api = \"chat\"\nservice_tier = \"Default\"\nm = 1\n",
       "m = 1\n"},
      {"flex", "service_tier = \"flex\"\n[t]\nwire_api = \"responses\"\n",
       "service_tier = \"flex\"\n[t]\nwire_api = \"responses\"\n"},
      // Blanks inside the quotes make it a value of the user's, not one that was written for
      // the default: it stays.
      {"blank", "service_tier = ' DEFAULT'\nm = 1\n", "service_tier = ' DEFAULT'\nm = 1\n"},
      {"upperCase", "service_tier = 'DEFAULT'\nm = 1\n", "m = 1\n"},
      {"defaults", "service_tier = \"defaults\"\n", "service_tier = \"defaults\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_stale_provider_keys(c.input).value(), c.expected) << c.name;
}

TEST(ReplaceCustomProviderTable, MovesTheTableToTheEnd) {
  const std::vector<std::string> table = {"[model_providers.custom]", "name = \"n\""};
  const EditCase cases[] = {
      {"appendedAfterOneBlankLine", "a = 1\n\n\n",
       "a = 1\n\n[model_providers.custom]\nname = \"n\"\n"},
      {"emptyFile", "", "[model_providers.custom]\nname = \"n\"\n"},
      // The blank line after the old table separated it from the next one: it stays.
      {"oldTableRemovedOthersKept",
       "a = 1\n[ model_providers.custom ] # old\nname = \"old\"\nbase_url = \"u\"\n\n"
       "[profiles.work]\n# keep me\nmodel = \"m\"\n",
       "a = 1\n\n[profiles.work]\n# keep me\nmodel = \"m\"\n\n[model_providers.custom]\nname = "
       "\"n\"\n"},
      {"quotedHeaderWithSubTables",
       "[model_providers.\"custom\"]\nname = \"old\"\n# about the header\n"
       "[model_providers.custom.http_headers]\nX-Secret = \"s\"\n[model_providers.azure]\n"
       "name = \"az\"\n",
       "[model_providers.azure]\nname = \"az\"\n\n[model_providers.custom]\nname = \"n\"\n"},
      {"dottedKeysInTheParentTable",
       "[model_providers]\ncustom.name = \"old\"\nother = { name = \"o\" }\n"
       "custom.http_headers.X = \"s\"\n",
       "[model_providers]\nother = { name = \"o\" }\n\n[model_providers.custom]\nname = \"n\"\n"},
      {"inlineTable", "[model_providers]\ncustom = { name = \"old\", h = [\n  \"u\",\n] }\nx = 1\n",
       "[model_providers]\nx = 1\n\n[model_providers.custom]\nname = \"n\"\n"},
      {"noFinalLineFeed", "a = 1", "a = 1\n\n[model_providers.custom]\nname = \"n\"\n"},
      {"crlf", "a = 1\r\n", "a = 1\r\n\r\n[model_providers.custom]\r\nname = \"n\"\r\n"},
      // An array of tables is a table of its own: it ends the custom table and stays.
      {"arrayOfTablesEndsTheTable", "[model_providers.custom]\nname = \"old\"\n[[mcp]]\nx = 1\n",
       "[[mcp]]\nx = 1\n\n[model_providers.custom]\nname = \"n\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replace_custom_provider_table(c.input, table).value(), c.expected) << c.name;
  EXPECT_EQ(
      replace_custom_provider_table("a = 1\n[model_providers.custom]\nname = \"x\"\n", {}).value(),
      "a = 1\n");
  // Inside an inline model_providers the entry is taken out, and the new one goes in first;
  // the user's entries keep their bytes.
  const std::string inline_providers =
      "model_providers = { mine = { name='m' }, custom = { name = \"x\" } } # mine\n";
  EXPECT_EQ(replace_custom_provider_table(inline_providers, table).value(),
            "model_providers = { custom = { name = \"n\" }, mine = { name='m' } } # mine\n");
  EXPECT_EQ(replace_custom_provider_table(inline_providers, {}).value(),
            "model_providers = { mine = { name='m' } } # mine\n");
}

TEST(EscapeTomlString, BackslashesFirstThenQuotes) {
  EXPECT_EQ(escape_toml_string(R"(a\"b)"), R"(a\\\"b)");
  EXPECT_EQ(escape_toml_string("名前\t'x'"), "名前\t'x'");
  EXPECT_EQ(escape_toml_string(std::string("a\x01\nb\x7f\x00", 6)),
            "a\\u0001\\u000Ab\\u007F\\u0000");
}

TEST(ReadTopLevelString, StopsAtTheFirstHeader) {
  EXPECT_EQ(read_top_level_toml_string("model_provider = ' openai '\n", "model_provider"),
            "openai");
  EXPECT_EQ(read_top_level_toml_string("[t]\nmodel_provider = \"x\"\n", "model_provider"), "");
}

}  // namespace
}  // namespace velmora
