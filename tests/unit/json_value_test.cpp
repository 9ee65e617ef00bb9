// Copying and showing JSON values that outside services returned.
#include "util/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora {
namespace {

using nlohmann::json;

TEST(RenderJsonValueText, ShowsScalarsAndNothingElse) {
  struct Case {
    const char* json_text;  // nullptr: the value is absent
    std::string expected;
  } cases[] = {
      {"12.5", "12.5"},
      {"10", "10"},
      {"-4", "-4"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0.1", "0.1"},
      {"5.0", "5.0"},
      {R"("id-7 \"q\"")", "id-7 \"q\""},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {R"({"a":1})", ""},
      {"[1,2]", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    if (!c.json_text) {
      EXPECT_EQ(render_json_value_text(nullptr), c.expected);
      continue;
    }
    json value = json::parse(c.json_text);
    EXPECT_EQ(render_json_value_text(value), c.expected) << c.json_text;
  }
}

TEST(ConvertJsonValue, CopiesDeeplyWithObjectMembersByName) {
  json source =
      json::parse(R"({"zeta":1,"alpha":{"y":[3,{"b":true,"a":null}],"x":"s"},"mid":-2.5})");
  json copy = convert_json_value(source);
  EXPECT_EQ(copy, source);
  EXPECT_EQ(copy.dump(), R"({"alpha":{"x":"s","y":[3,{"a":null,"b":true}]},"mid":-2.5,"zeta":1})");

  json list = json::parse(R"([3,"two",1,null,[0]])");
  EXPECT_EQ(make_json_array({list.begin(), list.end()}).dump(), list.dump()) << "order kept";
}

TEST(ConvertJsonValue, IntegersKeepTheirSignednessAndFloatsMustBeFinite) {
  json big = convert_json_value(json::parse("18446744073709551615"));
  EXPECT_TRUE(big.is_number_unsigned());
  EXPECT_EQ(big.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());

  json negative = convert_json_value(json(std::int64_t{-4}));
  EXPECT_TRUE(negative.is_number_integer() && !negative.is_number_unsigned());
  EXPECT_EQ(negative.get<std::int64_t>(), -4);

  json small = convert_json_value(json(std::int64_t{7}));  // built signed, copied unsigned
  EXPECT_TRUE(small.is_number_unsigned());
  EXPECT_EQ(small.get<std::uint64_t>(), 7u);

  json floats = json::object();
  floats["nan"] = std::nan("");
  floats["inf"] = std::numeric_limits<double>::infinity();
  floats["list"] = json::array({-std::numeric_limits<double>::infinity(), 1.5});
  EXPECT_EQ(convert_json_value(floats),
            json::parse(R"({"inf":null,"list":[null,1.5],"nan":null})"));
}

TEST(CloneOptionalJson, AbsentStaysAbsent) {
  EXPECT_FALSE(clone_optional_json(nullptr).has_value());
  json value = json::parse(R"({"b":[1],"a":"x"})");
  auto copy = clone_optional_json(&value);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, value);
}

TEST(JsonMember, FindsOnlyMembersOfObjects) {
  json object = json{{"k", 1}};
  ASSERT_NE(json_member(object, "k"), nullptr);
  EXPECT_EQ(*json_member(object, "k"), 1);
  EXPECT_EQ(json_member(object, "K"), nullptr);
  EXPECT_EQ(json_member(json::array({"k"}), "k"), nullptr);
  EXPECT_EQ(json_member(json("k"), "k"), nullptr);
}

}  // namespace
}  // namespace velmora
