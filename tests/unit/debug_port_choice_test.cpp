// The debugging port that the sign-in stores and a start asks for: one rule for the payload's
// "debugPort", whoever reads it.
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

}  // namespace
}  // namespace velmora
