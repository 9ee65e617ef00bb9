// Money texts, number reading, the stored session form, cookie merging and reply decoding.
#include "account/account.h"
#include "account/relay_client.h"
#include "util/unicode_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

using nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FormatBalanceText, DecimalsRoundingAndTrimming) {
  const std::pair<double, const char*> cases[] = {
      {0, "$0"},
      {12.5, "$12.5"},
      {150, "$150"},
      {100, "$100"},
      {15, "$15"},
      {1234.5678, "$1234.57"},
      {-3.2, "$-3.2"},
      {-150.255, "$-150.255"},  // negative amounts always get four decimals, not 2
      {kNaN, "$0"},
      {kInf, "$0"},
      {-kInf, "$0"},
      {1.03125, "$1.0312"},  // exact tie at the fourth decimal: to the even digit
      {1.09375, "$1.0938"},  // exact tie, rounds up to the even digit
      {100.125, "$100.12"},  // exact tie at the second decimal
      {100.375, "$100.38"},
      {0.000002, "$0"},    // one quota unit
      {99.99999, "$100"},  // four decimals below 100, so it rounds to 100.0000
      {1e20, "$100000000000000000000"},
      {0.5, "$0.5"},
  };
  for (const auto& [amount, text] : cases) {
    EXPECT_EQ(format_balance_text(amount), text) << amount;
  }
}

TEST(UpdateBalanceTexts, QuotaUnitsToDollars) {
  AccountState a;
  a.quota = 15 * 500000.0;
  a.usedQuota = 1;
  update_balance_texts(a);
  EXPECT_EQ(a.balanceText, "$15");
  EXPECT_EQ(a.usedText, "$0");
  a.quota = 100 * 500000.0;
  a.usedQuota = kNaN;
  update_balance_texts(a);
  EXPECT_EQ(a.balanceText, "$100");
  EXPECT_EQ(a.usedText, "$0");
}

TEST(ReadJsonF64, NumbersAndDecimalTexts) {
  struct Case {
    json value;
    double expected;  // NaN: expect NaN
  };
  const Case cases[] = {
      {json(42), 42},
      {json(-7), -7},
      {json(18446744073709551615ull), 18446744073709551615.0},
      {json(1.7e9), 1.7e9},
      {json("1700000000"), 1.7e9},
      {json("1.7e9"), 1.7e9},
      {json("-2.5"), -2.5},
      {json("+3"), 3},
      {json(".5"), 0.5},
      {json("5."), 5},
      {json("1e400"), kInf},
      {json("-1e400"), -kInf},
      {json("1e-400"), 0},
      {json("inf"), kInf},
      {json("-Infinity"), -kInf},
      {json("NaN"), kNaN},
      {json(" 5"), 0},
      {json("5 "), 0},
      {json("0x10"), 0},
      {json("1,5"), 0},
      {json(""), 0},
      {json("e5"), 0},
      {json("abc"), 0},
      {json(true), 0},
      {json(nullptr), 0},
      {json::array({1}), 0},
      {json::object({{"a", 1}}), 0},
  };
  for (const auto& c : cases) {
    double got = read_json_f64(&c.value);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.value.dump();
    } else {
      EXPECT_EQ(got, c.expected) << c.value.dump();
    }
  }
  EXPECT_EQ(read_json_f64(nullptr), 0);
}

TEST(ToWholeSeconds, CutsClampsAndZeroesNaN) {
  EXPECT_EQ(to_whole_seconds(1.9), 1);
  EXPECT_EQ(to_whole_seconds(-1.9), -1);
  EXPECT_EQ(to_whole_seconds(kNaN), 0);
  EXPECT_EQ(to_whole_seconds(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(to_whole_seconds(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(to_whole_seconds(kInf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(to_whole_seconds(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
}

TEST(SerializeAccountSession, FieldOrderAndNumberForms) {
  EXPECT_EQ(
      serialize_account_session(make_default_account_state()),
      R"({"loggedIn":false,"baseUrl":"","username":"","displayName":"","userId":"",)"
      R"("cookieHeader":"","accessToken":"","accessExpiresAt":0,"authSessionId":"",)"
      R"("quota":0.0,"usedQuota":0.0,"balanceText":"$--","usedText":"$--","refreshedAt":""})");

  AccountState a;
  a.loggedIn = true;
  a.baseUrl = "https://relay.example.com";
  a.username = "alice";
  a.displayName = "爱丽丝 \"A\"";
  a.userId = "42";
  a.cookieHeader = "a=1; b=2";
  a.accessToken = "tok";
  a.accessExpiresAt = -5;
  a.authSessionId = "sid";
  a.quota = 12;
  a.usedQuota = 0.1;
  a.balanceText = "$0";
  a.usedText = "$0";
  a.refreshedAt = "2026/01/02 03:04:05";
  EXPECT_EQ(serialize_account_session(a),
            R"({"loggedIn":true,"baseUrl":"https://relay.example.com","username":"alice",)"
            R"("displayName":"爱丽丝 \"A\"","userId":"42","cookieHeader":"a=1; b=2",)"
            R"("accessToken":"tok","accessExpiresAt":-5,"authSessionId":"sid","quota":12.0,)"
            R"("usedQuota":0.1,"balanceText":"$0","usedText":"$0",)"
            R"("refreshedAt":"2026/01/02 03:04:05"})");

  a.quota = kNaN;
  a.usedQuota = -kInf;
  auto stored = json::parse(serialize_account_session(a));
  EXPECT_TRUE(stored["quota"].is_null());
  EXPECT_TRUE(stored["usedQuota"].is_null());
  a.quota = 2500000;
  a.usedQuota = 1.5e300;
  stored = json::parse(serialize_account_session(a));
  EXPECT_EQ(stored["quota"].get<double>(), 2500000.0);
  EXPECT_EQ(stored["usedQuota"].get<double>(), 1.5e300);
}

TEST(MergeResponseCookies, Table) {
  struct Case {
    const char* old_header;
    std::vector<const char*> set_cookies;
    const char* expected;
  };
  const Case cases[] = {
      {"b=2; a=1", {"a=9; Path=/"}, "a=9; b=2"},
      {"b=2; a=1", {"nothing-here; Path=/"}, "a=1; b=2"},
      {"garbage", {}, "garbage"},
      {"garbage", {"x=1"}, "x=1"},
      {"", {}, ""},
      {"",
       {"new_api_refresh=sid.secret; Path=/api/user/auth; HttpOnly",
        "new_api_has_session=1; Path=/"},
       "new_api_has_session=1; new_api_refresh=sid.secret"},
      {"  a=1 ;; b = 2 ;c=", {}, "a=1; b = 2; c="},
      {"a=1", {"a=2", "a=3"}, "a=3"},
      {"a=1", {"a=; Max-Age=0"}, "a="},
      {"a=1", {"b=x=y"}, "a=1; b=x=y"},
      {"a=1", {"b=caf\xc3\xa9"}, "a=1"},  // not visible ASCII: skipped
      {"a=1", {"b=\x01x"}, "a=1"},
      {"a=1", {"b=\tx"}, "a=1; b=\tx"},
      {"a=1", {" c = 5 "}, " c = 5 ; a=1"},  // no trimming of reply values
      {"Z=1; a=2", {}, "Z=1; a=2"},          // byte-wise name order
  };
  for (const auto& c : cases) {
    AccountState account;
    account.cookieHeader = c.old_header;
    HttpResponse reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "application/json");
    for (const char* v : c.set_cookies)
      reply.headers.emplace_back("set-cookie", v);
    merge_response_cookies(account, reply);
    EXPECT_EQ(account.cookieHeader, c.expected) << "old: " << c.old_header;
  }
}

TEST(DecodeUtf8Lossy, ReplacesMaximalInvalidSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 文字", "plain 文字"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},  // cut short
      {"\xe2\x82x", "\xEF\xBF\xBDx"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(to_utf8_lossy(in), out);
}

TEST(ParseReplyJson, RefusesTextsThatAreNotJsonOrNestTooDeep) {
  EXPECT_EQ(parse_reply_json(R"({"a":[1,{"b":null}]})"), json::parse(R"({"a":[1,{"b":null}]})"));
  EXPECT_EQ(parse_reply_json(R"("x")"), json("x"));
  EXPECT_FALSE(parse_reply_json(""));
  EXPECT_FALSE(parse_reply_json("<html></html>"));
  EXPECT_FALSE(parse_reply_json(R"({"a":1} trailing)"));
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_FALSE(parse_reply_json(deep));
  std::string fits = std::string(kMaxRelayReplyDepth, '[') + std::string(kMaxRelayReplyDepth, ']');
  EXPECT_TRUE(parse_reply_json(fits));
  // Brackets inside strings do not count.
  std::string quoted = "\"" + std::string(1000, '[') + "\\\"" + "\"";
  EXPECT_TRUE(parse_reply_json(quoted));
}

TEST(DescribeHttpFailure, StatusesAndFields) {
  struct Case {
    json reply;
    long status;
    std::string expected;
  };
  const Case cases[] = {
      {json::object({{"message", "慢点"}}), 429, std::string(kTooManyRequests)},
      {json::object({{"message", "x"}}), 401, std::string(kSessionExpired)},
      {json::object({{"error", "只有错误"}}), 400, "只有错误"},
      {json::object({{"message", nullptr}, {"error", "错误"}}), 400, "请求失败（HTTP 400）。"},
      {json::object({{"message", 5}}), 403, "请求失败（HTTP 403）。"},
      {json::array({"message"}), 404, "请求失败（HTTP 404）。"},
      {json::object(), 200, "请求失败（HTTP 200）。"},
      {json::object({{"error", "只有错误"}}), 503, std::string(kServerFailure)},
      {json::object({{"message", ""}}), 500, std::string(kServerFailure)},
      {json::object({{"message", "维护中"}}), 502, "维护中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_http_failure(c.reply, c.status), c.expected)
        << c.reply.dump() << " " << c.status;
  }
}

}  // namespace
}  // namespace velmora
