// The debugging port that a start asks for, from the payload or the setting.
#include "launcher/start_codex.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(RequestedDebugPort, PayloadIntegerElseSettingThenRange) {
  struct Case {
    const char* payload;
    std::uint16_t setting;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {R"({"debugPort": 9333})", 9230, 9333},
      {R"({"debugPort": "9333"})", 9444, 9444},   // a text: the setting
      {R"({"debugPort": 9333.5})", 9444, 9444},   // a fraction: the setting
      {R"({"debugPort": 9333.0})", 9444, 9444},   // a float, however round
      {R"({"debugPort": 18446744073709551615})", 9444, 9444},  // beyond the signed range
      {R"({"other": 1})", 9444, 9444},
      {R"([9333])", 9444, 9444},                  // no object
      {R"({"debugPort": 80})", 9444, 9230},
      {R"({"debugPort": 70000})", 9444, 9230},
      {R"({"debugPort": -1})", 9444, 9230},
      {R"({"debugPort": 1024})", 9444, 1024},
      {R"({"debugPort": 65535})", 9444, 65535},
      {R"({"debugPort": 65536})", 9444, 9230},
      {R"({})", 80, 9230},                        // a setting below 1024 is replaced too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requested_debug_port(nlohmann::json::parse(c.payload), c.setting), c.expected)
        << c.payload;
  }
}

}  // namespace
}  // namespace velmora
