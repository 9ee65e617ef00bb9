// The debugging port that the sign-in stores and the port a start asks for. The two read the
// payload's "debugPort" alike but for an integer beyond the signed 64-bit range, which the
// sign-in takes as out of range and the start does not read.
#include "core/payload.h"
#include "core/settings.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr std::uint16_t kDefault = kDefaultDebugPort;

TEST(DebugPortChoice, IntegersInRangeElseTheDefaultOtherKindsKeepTheCurrentPort) {
  struct Case {
    const char* payload;  // as the page sends it: JSON text
    std::uint16_t current;
    std::uint16_t chosen;
  };
  const Case cases[] = {
      {R"({"debugPort": 9333})", kDefault, 9333},
      {R"({"debugPort": 1024})", 9500, 1024},
      {R"({"debugPort": 65535})", 9500, 65535},
      {R"({"debugPort": 80})", 9500, kDefault},
      {R"({"debugPort": 0})", 9500, kDefault},
      {R"({"debugPort": -1})", 9500, kDefault},
      {R"({"debugPort": -9223372036854775808})", 9500, kDefault},
      {R"({"debugPort": 65536})", 9500, kDefault},
      {R"({"debugPort": 70000})", 9500, kDefault},
      // Unsigned integers beyond the signed 64-bit range are integers out of range too.
      {R"({"debugPort": 9223372036854775808})", 9500, kDefault},
      {R"({"debugPort": 18446744073709551615})", 9500, kDefault},
      // Anything but an integer keeps the current port.
      {R"({"debugPort": "9333"})", 9500, 9500},
      {R"({"debugPort": "abc"})", 9500, 9500},
      {R"({"debugPort": 9333.0})", 9500, 9500},  // a float, however round
      {R"({"debugPort": 9333.5})", 9500, 9500},
      {R"({"debugPort": null})", 9500, 9500},
      {R"({"debugPort": true})", 9500, 9500},
      {R"({"debugPort": [9333]})", 9500, 9500},
      {R"({"other": 1})", 9500, 9500},
      {R"([9333])", 9500, 9500},  // no object
      {R"("9333")", 9500, 9500},
      // The current port goes through the same rule.
      {R"({"debugPort": "9333"})", 80, kDefault},
      {R"({})", 80, kDefault},
      {R"({})", 0, kDefault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_payload_debug_port(nlohmann::json::parse(c.payload), c.current), c.chosen)
        << c.payload << " with " << c.current;
  }
}

TEST(StartDebugPort, SignedIntegerElseTheSettingThenTheRange) {
  struct Case {
    const char* payload;
    std::uint16_t setting;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {R"({"debugPort": 9333})", kDefault, 9333},
      {R"({"debugPort": "9333"})", 9444, 9444},  // a text: the setting
      {R"({"debugPort": 9333.5})", 9444, 9444},  // a fraction: the setting
      {R"({"debugPort": 9333.0})", 9444, 9444},  // a float, however round
      // Beyond the signed range: the setting, where the sign-in would take the default.
      {R"({"debugPort": 18446744073709551615})", 9444, 9444},
      {R"({"debugPort": 9223372036854775808})", 9444, 9444},
      {R"({"debugPort": 9223372036854775807})", 9444, kDefault},  // the largest signed one
      {R"({"debugPort": -9223372036854775808})", 9444, kDefault},
      {R"({"other": 1})", 9444, 9444},
      {R"([9333])", 9444, 9444},  // no object
      {R"({"debugPort": 80})", 9444, kDefault},
      {R"({"debugPort": 70000})", 9444, kDefault},
      {R"({"debugPort": -1})", 9444, kDefault},
      {R"({"debugPort": 1024})", 9444, 1024},
      {R"({"debugPort": 65535})", 9444, 65535},
      {R"({"debugPort": 65536})", 9444, kDefault},
      {R"({})", 80, kDefault},  // a setting below 1024 is replaced too
      {R"({"debugPort": 18446744073709551615})", 80, kDefault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_start_debug_port(nlohmann::json::parse(c.payload), c.setting), c.expected)
        << c.payload << " with " << c.setting;
  }
}

}  // namespace
}  // namespace velmora
