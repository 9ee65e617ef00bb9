#include "shell/release_check.h"

#include "core/build_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora {
namespace {

TEST(IsNewerVersion, ComparesDottedNumbers) {
  struct Case {
    const char* release;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.31", "1.0.30", true},
      {"1.0.30", "1.0.30", false},
      {"2", "1.0.30", true},
      {"1.0.9", "1.0.30", false},
      {"1.1", "1.0.30", true},
      {"1.0.30.0", "1.0.30", false},
      {"1.0.30.1", "1.0.30", true},
      {"1.0.31-beta", "1.0.30", false},
      {"", "1.0.30", false},
      {"1..31", "1.0.30", true},
      {"+1.0.31", "1.0.30", true},
      {"-1.0.31", "1.0.30", false},
      {"1.0.99999999999999999999", "1.0.30", false},  // out of range reads as 0
      {"0.9.99", "1.0.30", false},
      {"1.0.30", "1.0.31", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " vs " + c.current);
    EXPECT_EQ(is_newer_version(c.release, c.current), c.newer);
  }
}

TEST(BuildSiteDownloadUrl, OnlyTheSitesHttpsRoot) {
  ::unsetenv("VELMORA_SITE_URL");
  auto built = build_site_download_url();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*built, build_settings::kSiteUrl);
  for (const char* other :
       {"http://halvorin.top", "https://evil.example", "not a url", "ftp://halvorin.top"}) {
    SCOPED_TRACE(other);
    ::setenv("VELMORA_SITE_URL", other, 1);
    auto result = build_site_download_url();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kSiteUrlInvalid);
  }
  ::unsetenv("VELMORA_SITE_URL");
}

}  // namespace
}  // namespace velmora
