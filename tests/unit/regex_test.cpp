// The PCRE2 wrapper's replacement walk: every match replaced once, empty matches stepped over
// whole characters, and a subject that is not UTF-8 left as it is.
#include "util/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(RegexReplaceAll, EveryMatchOnceAndEmptyMatchesStepOverWholeCharacters) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::string expected;
  };
  const Case cases[] = {
      {"sk-[a-z]+", "", ""},
      {"sk-[a-z]+", "no key here", "no key here"},
      {"sk-[a-z]+", "sk-a 汉字 sk-b,sk-c", "K 汉字 K,K"},
      {"[a-z]+", "汉a字bb\u3000ccc", "汉K字K\u3000K"},
      // An empty pattern matches before every character and at the end; a multibyte character
      // is stepped over whole.
      {"", "a汉", "KaK汉K"},
      {"x*", "汉x字", "K汉KK字K"},
      // A subject that is not UTF-8 matches nothing, wherever the bad byte stands.
      {"sk-[a-z]+", "sk-a \xff sk-b", "sk-a \xff sk-b"},
      {"sk-[a-z]+", "\xe6\xb1 sk-a", "\xe6\xb1 sk-a"},
  };
  for (const Case& c : cases) {
    Regex pattern(c.pattern);
    ASSERT_TRUE(pattern.valid()) << c.pattern;
    EXPECT_EQ(pattern.replace_all(c.subject, "K"), c.expected)
        << c.pattern << " on " << testing::PrintToString(c.subject);
  }
}

TEST(RegexReplaceAll, ALongTextWithThousandsOfMatchesIsReplacedThroughout) {
  std::string subject;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    subject += "汉 https://a.example/" + std::to_string(i) + " ";
    expected += "汉 [地址] ";
  }
  Regex address(R"(https?://[^\p{White_Space}]+)");
  EXPECT_EQ(address.replace_all(subject, "[地址]"), expected);
  // A bad byte at the very end still makes the whole subject no match.
  subject += "\xff";
  EXPECT_EQ(address.replace_all(subject, "[地址]"), subject);
}

TEST(RegexReplaceAll, AnInvalidPatternReplacesNothing) {
  Regex broken("(unclosed");
  EXPECT_FALSE(broken.valid());
  EXPECT_FALSE(broken.error().empty());
  EXPECT_EQ(broken.replace_all("(unclosed text", "K"), "(unclosed text");
}

}  // namespace
}  // namespace velmora
