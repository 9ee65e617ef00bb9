// The port a sign-in stores.
#include "shell/account_actions.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DebugPortChoice, IntegersInRangeElseTheCurrentPortElse9230) {
  struct Case {
    nlohmann::json member;
    std::uint16_t current;
    std::uint16_t stored;
  };
  const Case cases[] = {{80, 9500, 9230},      {1024, 9500, 1024},
                        {65535, 9500, 65535},  {-1, 9500, 9230},
                        {70000, 9500, 9230},   {"9333", 9500, 9500},
                        {9333.0, 9500, 9500},  {"9333", 80, 9230},
                        {nullptr, 9500, 9500}, {18446744073709551615u, 9500, 9230}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.dump());
    EXPECT_EQ(choose_debug_port(&c.member, c.current), c.stored);
  }
  EXPECT_EQ(choose_debug_port(nullptr, 9500), 9500);
}

}  // namespace
}  // namespace velmora
