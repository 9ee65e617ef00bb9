// Random input against the user-facing text and the payload readers: arbitrary bytes (invalid
// UTF-8 included), long texts and odd JSON never crash them, and their promises hold. Seeded
// and bounded, so every run sees the same inputs.
#include "core/payload.h"
#include "util/user_message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace velmora {
namespace {

using nlohmann::json;

// Strict UTF-8 check, written independently of the code under test.
bool valid_utf8(std::string_view s, std::size_t* scalars = nullptr) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    } else {
      return false;
    }
    if (i + n > s.size())
      return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  if (scalars)
    *scalars = count;
  return true;
}

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// True when "sk-" followed by eight or more key characters occurs anywhere.
bool holds_key(std::string_view s) {
  for (std::size_t at = s.find("sk-"); at != std::string_view::npos; at = s.find("sk-", at + 1)) {
    std::size_t run = 0;
    while (at + 3 + run < s.size() && is_key_char(s[at + 3 + run]))
      ++run;
    if (run >= 8)
      return true;
  }
  return false;
}

constexpr std::array<std::string_view, 30> kFragments = {
    "sk-",      "SK-",          "abcdefgh",    "12345678",    ".",         "_",        "-",
    "/Users/",  "C:\\Users\\",  "c:\\users\\", "http://",     "https://",  " ",        "\n",
    "\t",       "\u3000",       "汉字",        "\U0001F600",  "\"",        "'",        "<",
    ">",        "login failed", "timeout",     "Bad Gateway", "not found", "password", "\xff",
    "\xe6\xb1", "\xed\xa0\x80"};

std::string random_text(std::mt19937_64& rng, std::size_t pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (rng() % 4) {
      case 0:
        out.push_back(static_cast<char>(rng() % 256));  // any byte
        break;
      case 1:
        out.push_back(static_cast<char>('a' + rng() % 26));
        break;
      default:
        out += kFragments[rng() % kFragments.size()];
    }
  }
  return out;
}

void expect_user_text_promises(const std::string& input) {
  std::string out = format_user_message(input);
  std::size_t scalars = 0;
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(valid_utf8(out, &scalars)) << testing::PrintToString(input);
  EXPECT_LE(scalars, 280u) << testing::PrintToString(input);
  EXPECT_FALSE(holds_key(out)) << testing::PrintToString(input) << " -> " << out;
}

TEST(BadInput, UserTextKeepsItsPromisesForRandomBytes) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 4000; ++i) {
    expect_user_text_promises(random_text(rng, rng() % 80));
    if (testing::Test::HasFatalFailure())
      return;
  }
}

TEST(BadInput, UserTextHandlesLongTexts) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4; ++i) {
    std::string text = random_text(rng, 200000);
    expect_user_text_promises(text);
  }
  // A key, a path and an address of a megabyte each are hidden whole.
  const std::string mega(1 << 20, 'a');
  EXPECT_EQ(format_user_message("令牌 sk-" + mega + " 无效"), "令牌 [已隐藏令牌] 无效");
  EXPECT_EQ(format_user_message("路径 /Users/" + mega + " 无效"), "路径 [已隐藏路径] 无效");
  EXPECT_EQ(format_user_message("地址 https://" + mega + " 无效"), "地址 [已隐藏地址] 无效");
  // Short near-keys before a real one: each is kept, the real one is hidden.
  std::string near_keys = "令牌";
  for (int i = 0; i < 30; ++i)
    near_keys += "sk-abc ";
  EXPECT_EQ(format_user_message(near_keys + "sk-0123456789"), near_keys + "[已隐藏令牌]");
}

// Random JSON of every kind, nested a little.
json random_json(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 0 ? 9 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<std::int64_t>(rng());
    case 3:
      return static_cast<std::uint64_t>(rng());
    case 4:
      return std::uniform_real_distribution<double>(-1e20, 1e20)(rng);
    case 5:
    case 6:
      return random_text(rng, rng() % 6);
    case 7: {
      json a = json::array();
      for (std::size_t n = rng() % 4; n > 0; --n)
        a.push_back(random_json(rng, depth - 1));
      return a;
    }
    default: {
      json o = json::object();
      for (std::size_t n = rng() % 4; n > 0; --n) {
        o[rng() % 2 ? "m" : random_text(rng, 2)] = random_json(rng, depth - 1);
      }
      return o;
    }
  }
}

TEST(BadInput, PayloadReadersFollowTheirRulesForRandomJson) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 3000; ++i) {
    // Mostly objects, with or without the member "m"; sometimes any other value.
    json payload = rng() % 4 ? json::object() : random_json(rng, 2);
    if (payload.is_object() && rng() % 4)
      payload["m"] = random_json(rng, 2);
    if (payload.is_object() && rng() % 2)
      payload[random_text(rng, 2)] = random_json(rng, 1);
    const json* member = payload.is_object() && payload.contains("m") ? &payload["m"] : nullptr;

    std::string text = read_payload_string(payload, "m", "default");
    if (member && member->is_string()) {
      EXPECT_EQ(text, member->get<std::string>());
    } else {
      EXPECT_EQ(text, "default") << payload;
    }
    EXPECT_EQ(read_payload_bool(payload, "m"), member && *member == json(true)) << payload;
    std::int64_t count = parse_json_i64(member);
    if (!member || member->is_null() || member->is_boolean() || member->is_number_float() ||
        member->is_array() || member->is_object()) {
      EXPECT_EQ(count, 0) << payload;
    } else if (member->is_number_integer() && !member->is_number_unsigned()) {
      EXPECT_EQ(count, member->get<std::int64_t>());
    } else if (member->is_number_unsigned()) {
      auto n = member->get<std::uint64_t>();
      EXPECT_EQ(count, n > std::uint64_t{std::numeric_limits<std::int64_t>::max()}
                           ? 0
                           : static_cast<std::int64_t>(n));
    }
  }
}

TEST(BadInput, DecimalTextsParseOnlyInTheirExactForm) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<std::int64_t> any(std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max());
  const std::string_view intruders = " .eE,x+-\t\n\xff";
  for (int i = 0; i < 3000; ++i) {
    std::int64_t v = any(rng) >> (rng() % 64);  // every magnitude
    std::string digits = std::to_string(v);
    json text(digits);
    EXPECT_EQ(parse_json_i64(&text), v) << text;
    if (v >= 0) {
      json plus("+" + digits);
      EXPECT_EQ(parse_json_i64(&plus), v) << plus;
    }
    // One foreign character anywhere after the sign position spoils the text.
    std::string spoiled = digits;
    std::size_t at = 1 + rng() % digits.size();
    spoiled.insert(spoiled.begin() + static_cast<std::ptrdiff_t>(at),
                   intruders[rng() % intruders.size()]);
    json bad(spoiled);
    EXPECT_EQ(parse_json_i64(&bad), 0) << testing::PrintToString(spoiled);
  }
}

}  // namespace
}  // namespace velmora
