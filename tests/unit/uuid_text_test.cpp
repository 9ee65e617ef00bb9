// The UUID form of the program's own scratch names: exactly what new_uuid_text makes.
#include "util/uuid_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(UuidText, OnlyTheFormNewUuidTextMakesIsOne) {
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(is_uuid_text(new_uuid_text()));
  struct Case {
    const char* text;
    bool uuid;
  };
  const Case cases[] = {
      {"0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6b", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0B5E8F9A-3C1D-4E2F-9A7B-1C2D3E4F5A6B", false},   // capitals: not ours
      {"0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6", false},    // one digit short
      {"0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6bc", false},  // one too many
      {"0b5e8f9a3c1d-4e2f-9a7b-1c2d3e4f5a6b-", false},   // a hyphen out of place
      {"0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6g", false},   // no hex digit
      {"0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a-b", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_uuid_text(c.text), c.uuid) << c.text;
}

}  // namespace
}  // namespace velmora
