// The payload-reading rules every dispatcher branch uses.
#include "core/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velmora {
namespace {

using nlohmann::json;

struct CountCase {
  const char* label;
  json member;  // discarded: the member is absent
  std::int64_t expected;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << c.label;
}

class ParseJsonI64 : public testing::TestWithParam<CountCase> {};

TEST_P(ParseJsonI64, ReadsLeniently) {
  const CountCase& c = GetParam();
  // The member as the page sends it: parsed from JSON text, inside an object.
  json payload = json::parse(R"({"amount":)" + c.member.dump() + "}");
  EXPECT_EQ(parse_json_i64(&payload["amount"]), c.expected) << payload.dump();
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Table,
    ParseJsonI64,
    testing::Values(CountCase{"integer", json(12), 12},
                    CountCase{"negative_integer", json(-12), -12},
                    CountCase{"digits", json("12"), 12},
                    CountCase{"plus_digits", json("+12"), 12},
                    CountCase{"minus_digits", json("-12"), -12},
                    CountCase{"leading_zeros", json("007"), 7},
                    CountCase{"leading_blank", json(" 12"), 0},
                    CountCase{"trailing_blank", json("12 "), 0},
                    CountCase{"decimal_point", json("1.0"), 0},
                    CountCase{"exponent", json("1e3"), 0},
                    CountCase{"sign_alone", json("+"), 0},
                    CountCase{"minus_alone", json("-"), 0},
                    CountCase{"two_signs", json("+-1"), 0},
                    CountCase{"empty_text", json(""), 0},
                    CountCase{"float_without_fraction", json(5.0), 0},
                    CountCase{"float", json(12.7), 0},
                    CountCase{"true", json(true), 0},
                    CountCase{"null", json(nullptr), 0},
                    CountCase{"array", json::array({1}), 0},
                    CountCase{"object", json{{"n", 1}}, 0},
                    CountCase{"max_integer", json(kMax), kMax},
                    CountCase{"above_signed_range", json(18446744073709551615ull), 0},
                    CountCase{"one_above_signed_range", json(9223372036854775808ull), 0},
                    CountCase{"min_integer", json(kMin), kMin},
                    CountCase{"max_text", json("9223372036854775807"), kMax},
                    CountCase{"text_one_above", json("9223372036854775808"), 0},
                    CountCase{"min_text", json("-9223372036854775808"), kMin},
                    CountCase{"text_one_below", json("-9223372036854775809"), 0},
                    CountCase{"text_beyond_unsigned", json("99999999999999999999999"), 0}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.label); });

TEST(ParseJsonI64Extra, AbsentMemberIsZeroAndHugeIntegersToo) {
  EXPECT_EQ(parse_json_i64(nullptr), 0);
  // Integers built in memory are held signed; they read the same.
  json signed_twelve = std::int64_t{12};
  EXPECT_EQ(parse_json_i64(&signed_twelve), 12);
  // The integer above both 64-bit ranges is read as a float by the JSON parser: also 0.
  json huge = json::parse("18446744073709551616");
  EXPECT_EQ(parse_json_i64(&huge), 0);
}

TEST(ReadPayloadString, OnlyAStringMemberOfAnObjectCounts) {
  struct Case {
    json payload;
    std::string expected;
  } cases[] = {
      {json{{"profileId", "p-1"}}, "p-1"},
      {json{{"profileId", "  spaced  "}}, "  spaced  "},  // exactly as sent
      {json{{"profileId", ""}}, ""},                      // the empty string is a value
      {json{{"profileId", nullptr}}, "fallback"},
      {json{{"profileId", 5}}, "fallback"},
      {json{{"profileId", true}}, "fallback"},
      {json{{"profileId", json::array({"p-1"})}}, "fallback"},
      {json{{"profileId", json{{"id", "p-1"}}}}, "fallback"},
      {json{{"other", "p-1"}}, "fallback"},
      {json("profileId"), "fallback"},
      {json::array({"profileId", "p-1"}), "fallback"},
      {json(nullptr), "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_payload_string(c.payload, "profileId", "fallback"), c.expected) << c.payload;
  }
}

TEST(ReadPayloadBool, OnlyAJsonBooleanCounts) {
  struct Case {
    json payload;
    bool expected;
  } cases[] = {
      {json{{"enabled", true}}, true},
      {json{{"enabled", false}}, false},
      {json{{"enabled", "true"}}, false},
      {json{{"enabled", 1}}, false},
      {json{{"enabled", nullptr}}, false},
      {json::object(), false},
      {json(true), false},
      {json::array({true}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_payload_bool(c.payload, "enabled"), c.expected) << c.payload;
}

}  // namespace
}  // namespace velmora
