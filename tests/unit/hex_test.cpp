#include "util/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velmora {
namespace {

// The nibble edges, where a swapped shift or mask shows.
TEST(Hex, DigitsOfEachNibbleEdgeInBothCases) {
  const std::array<unsigned char, 6> bytes{0x00, 0x0f, 0xf0, 0xff, 0x5a, 0xa5};
  std::string lower = "x";
  append_hex(lower, bytes);
  EXPECT_EQ(lower, "x000ff0ff5aa5");
  std::string escaped;
  for (unsigned char b : bytes)
    append_percent_escape(escaped, b);
  EXPECT_EQ(escaped, "%00%0F%F0%FF%5A%A5");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace velmora
