// Reading the relay's token ids and keys, whatever container form the key reply has.
#include "account/token_import.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

TEST(NormalizeTokenKey, PutsOnePrefixInFront) {
  const struct {
    const char* key;
    std::optional<std::string> normalized;
  } cases[] = {
      {"abc", "sk-abc"},
      {"sk-abc", "sk-abc"},
      {"sk_abc", "sk-_abc"},
      {"sksk-abc", "sk-abc"},
      {"--abc", "sk-abc"},
      {"", std::nullopt},
      {"sk-", std::nullopt},
      {"sk", std::nullopt},
      {"sksk", std::nullopt},
      // White space around a key is not part of it: trimmed before the prefix goes on.
      {" sk-sp ", "sk-sp"},
      {"\tabc\n", "sk-abc"},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_token_key(c.key), c.normalized) << c.key;
}

TEST(FindTokenKey, ReadsObjectsArraysAndNestedEntries) {
  const struct {
    const char* name;
    json container;
    std::optional<std::string> key;
  } cases[] = {
      {"byId", json::parse(R"({"17":"abc"})"), "sk-abc"},
      {"byName", json::parse(R"({"GPT-PLUS-1":"sk-n"})"), "sk-n"},
      {"nestedToken", json::parse(R"({"17":{"token":"t"}})"), "sk-t"},
      {"nestedKeyWins", json::parse(R"({"17":{"key":"k","token":"t"}})"), "sk-k"},
      {"numberKey", json::parse(R"({"17":12345})"), std::nullopt},
      {"missing", json::parse(R"({"18":"x"})"), std::nullopt},
      {"arrayTokenId", json::parse(R"([{"token_id":17,"token":"sk-already"}])"), "sk-already"},
      {"arrayIdAsText", json::parse(R"([{"id":"17","key":"x"}])"), std::nullopt},
      {"arrayByName", json::parse(R"([1,{"name":"GPT-PLUS-1","key":"y"}])"), "sk-y"},
      {"arrayNumberKey", json::parse(R"([{"id":17,"key":99}])"), "sk-99"},
      {"notAContainer", json("abc"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_token_key(c.container, 17, "GPT-PLUS-1"), c.key) << c.name;
}

TEST(ReadTokenId, TakesSignedSixtyFourBitIntegersOnly) {
  const struct {
    const char* token;
    std::int64_t id;
  } cases[] = {
      {R"({"id":7})", 7},
      {R"({"id":-3})", -3},
      {R"({"id":9223372036854775807})", 9223372036854775807},
      {R"({"id":9223372036854775808})", 0},
      {R"({"id":7.5})", 0},
      {R"({"id":"7"})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_token_id(json::parse(c.token)), c.id) << c.token;
  // The listing's reading: a token without a usable id is skipped, not taken as id 0.
  const struct {
    const char* token;
    std::optional<std::int64_t> id;
  } listed[] = {
      {R"({"id":7})", 7},
      {R"({"id":-3})", -3},
      {R"({"id":0})", 0},
      {R"({"id":9223372036854775807})", 9223372036854775807},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":7.5})", std::nullopt},
      {R"({"id":"7"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : listed)
    EXPECT_EQ(read_listed_token_id(json::parse(c.token)), c.id) << c.token;
  EXPECT_EQ(format_token_id(-12), "-12");
  EXPECT_EQ(make_json_id_array({1, -2}).dump(), "[1,-2]");
}

TEST(MakeTokenSettings, SortedKeysAndTheIdOnlyForAnUpdate) {
  EXPECT_EQ(make_token_settings(kExpectedTokenTable[4], std::nullopt).dump(),
            R"({"allow_ips":"","cross_group_retry":false,"expired_time":-1,"group":"B丨GPT-Pro-1",)"
            R"("model_limits":"","model_limits_enabled":false,"name":"GPT-PRO-1",)"
            R"("remain_quota":0,"unlimited_quota":true})");
  EXPECT_EQ(make_token_settings(kExpectedTokenTable[0], 5)["id"], 5);
}

}  // namespace
}  // namespace velmora
