// The line-level editing of config.toml: every routine keeps the lines it does not own
// byte for byte and writes line feeds only, ending in exactly one.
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
  EXPECT_EQ(set_top_level_toml_key(GetParam().input, "model", "\"gpt-5\""), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    SetTopLevelKey,
    testing::Values(EditCase{"Empty", "", "model = \"gpt-5\"\n"},
                    EditCase{"ReplacedInPlaceKeepingComments",
                             "# mine\nmodel = \"old\" # note\napproval = \"x\"\n",
                             "# mine\nmodel = \"gpt-5\"\napproval = \"x\"\n"},
                    EditCase{"LaterDuplicatesDropped", "model = \"a\"\nx = 1\n  model=\"b\"\n",
                             "model = \"gpt-5\"\nx = 1\n"},
                    EditCase{"LongerKeyIsNotThisKey", "model_provider = \"openai\"\n",
                             "model = \"gpt-5\"\nmodel_provider = \"openai\"\n"},
                    EditCase{"MissingKeyGoesBeforeTheFirstHeader",
                             "a = 1\n\n[profiles.work]\nmodel = \"inside\"\n",
                             "a = 1\n\nmodel = \"gpt-5\"\n[profiles.work]\nmodel = \"inside\"\n"},
                    EditCase{"CarriageReturnsBecomeLineFeeds", "model = \"a\"\r\nb = 2\r\n\r\n",
                             "model = \"gpt-5\"\nb = 2\n"}),
    [](const auto& info) { return info.param.name; });

TEST(TomlLines, SplitAndHeaders) {
  EXPECT_EQ(split_toml_lines(""), std::vector<std::string>{""});
  EXPECT_EQ(split_toml_lines("a\r\nb\n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(is_toml_table_header("  [x] # c"));
  EXPECT_TRUE(is_toml_table_header("[[arr]]"));
  EXPECT_FALSE(is_toml_table_header("a = [1]"));
}

TEST(RemoveTopLevelKey, KeepsTheKeyInsideTables) {
  EXPECT_EQ(
      remove_top_level_toml_key("base_url = \"x\"\nk = 1\n[t]\nbase_url = \"y\"\n", "base_url"),
      "k = 1\n[t]\nbase_url = \"y\"\n");
}

TEST(StripStaleProviderKeys, DropsBaseUrlWireApiAndOnlyTheDefaultServiceTier) {
  const EditCase cases[] = {
      {"default", "base_url = \"x\"\nwire_api = \"chat\"\nservice_tier = \"Default\"\nm = 1\n",
       "m = 1\n"},
      {"flex", "service_tier = \"flex\"\n[t]\nwire_api = \"responses\"\n",
       "service_tier = \"flex\"\n[t]\nwire_api = \"responses\"\n"},
      // The value is read trimmed, so blanks inside the quotes do not keep it.
      {"blank", "service_tier = ' DEFAULT'\nm = 1\n", "m = 1\n"},
      {"defaults", "service_tier = \"defaults\"\n", "service_tier = \"defaults\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_stale_provider_keys(c.input), c.expected) << c.name;
}

TEST(ReplaceCustomProviderTable, MovesTheTableToTheEnd) {
  const std::vector<std::string> table = {"[model_providers.custom]", "name = \"n\""};
  const EditCase cases[] = {
      {"appendedAfterOneBlankLine", "a = 1\n\n\n",
       "a = 1\n\n[model_providers.custom]\nname = \"n\"\n"},
      {"emptyFile", "", "[model_providers.custom]\nname = \"n\"\n"},
      {"oldTableRemovedOthersKept",
       "a = 1\n[ model_providers.custom ] # old\nname = \"old\"\nbase_url = \"u\"\n\n"
       "[profiles.work]\n# keep me\nmodel = \"m\"\n",
       "a = 1\n[profiles.work]\n# keep me\nmodel = \"m\"\n\n[model_providers.custom]\nname = "
       "\"n\"\n"},
      // An array of tables is a table of its own: it ends the custom table and stays.
      {"arrayOfTablesEndsTheTable", "[model_providers.custom]\nname = \"old\"\n[[mcp]]\nx = 1\n",
       "[[mcp]]\nx = 1\n\n[model_providers.custom]\nname = \"n\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replace_custom_provider_table(c.input, table), c.expected) << c.name;
  EXPECT_EQ(replace_custom_provider_table("a = 1\n[model_providers.custom]\nname = \"x\"\n", {}),
            "a = 1\n");
}

TEST(EscapeTomlString, BackslashesFirstThenQuotes) {
  EXPECT_EQ(escape_toml_string(R"(a\"b)"), R"(a\\\"b)");
  EXPECT_EQ(escape_toml_string("名前\t'x'"), "名前\t'x'");
}

TEST(ReadTopLevelString, StopsAtTheFirstHeader) {
  EXPECT_EQ(read_top_level_toml_string("model_provider = ' openai '\n", "model_provider"),
            "openai");
  EXPECT_EQ(read_top_level_toml_string("[t]\nmodel_provider = \"x\"\n", "model_provider"), "");
}

}  // namespace
}  // namespace velmora
