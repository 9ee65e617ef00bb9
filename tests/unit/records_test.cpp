// Reading back settings.json, "session-v2" and "token-vault-v2": the two record forms, unknown,
// duplicate, null and wrong-kind members, the number kinds, and what may follow a record; and
// every record written and read back unchanged.
#include "core/records.h"

#include "vault/vault.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace velmora {
namespace {

using nlohmann::json;

json describe(const Settings& s) {
  return json{{"baseUrl", s.baseUrl}, {"username", s.username}, {"debugPort", s.debugPort}};
}

json describe(const AccountState& a) {
  json j = json::object();
  j["loggedIn"] = a.loggedIn;
  j["baseUrl"] = a.baseUrl;
  j["username"] = a.username;
  j["displayName"] = a.displayName;
  j["userId"] = a.userId;
  j["cookieHeader"] = a.cookieHeader;
  j["accessToken"] = a.accessToken;
  j["accessExpiresAt"] = a.accessExpiresAt;
  j["authSessionId"] = a.authSessionId;
  j["quota"] = a.quota;
  j["usedQuota"] = a.usedQuota;
  j["balanceText"] = a.balanceText;
  j["usedText"] = a.usedText;
  j["refreshedAt"] = a.refreshedAt;
  return j;
}

json describe(const VaultState& v) {
  return json::parse(render_vault_record(v).value());
}

enum class Record { kSettings, kAccount, kVault };

struct ReadCase {
  const char* name;
  Record record;
  std::string text;
  // The fields that differ from the record's defaults (a merge patch over the default record),
  // or nothing when the read must fail.
  std::optional<json> changed;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

std::string ten_profiles_one_malformed() {
  std::string profiles;
  for (int i = 0; i < 10; ++i) {
    if (i)
      profiles += ",";
    profiles += i == 6 ? R"({"id":"p6","apiKey":6})"
                       : R"({"id":"p)" + std::to_string(i) + R"(","name":"n","apiKey":"k"})";
  }
  return R"({"schemaVersion":2,"profiles":[)" + profiles + R"(],"currentProfileId":"p1"})";
}

const Record S = Record::kSettings;
const Record A = Record::kAccount;
const Record V = Record::kVault;
const std::nullopt_t kFails = std::nullopt;

const ReadCase kReadCases[] = {
    // Object and array forms.
    {"SettingsWithOnlyPort80", S, R"({"debugPort":80})", json{{"debugPort", 80}}},
    {"EmptyObjectIsTheDefault", S, "{}", json::object()},
    {"EmptyArrayIsTheDefault", S, "[]", json::object()},
    {"ArrayOfTwoTexts", S, R"(["https://relay.example","alice"])",
     json{{"baseUrl", "https://relay.example"}, {"username", "alice"}}},
    {"ArrayOfAllThree", S, R"(["https://r.example","bob",9300])",
     json{{"baseUrl", "https://r.example"}, {"username", "bob"}, {"debugPort", 9300}}},
    {"LongerArrayFails", S, R"(["https://r.example","bob",9300,"x"])", kFails},
    {"ArrayElementOfTheWrongKindFails", S, R"([9333])", kFails},
    {"NamesAreCaseSensitive", S, R"({"Username":"alice"})", json::object()},
    // Wrong kinds lose the whole record, the valid base address with it.
    {"PortAsTextFails", S, R"({"baseUrl":"https://relay.example","debugPort":"9333"})", kFails},
    {"PortWithFractionFails", S, R"({"baseUrl":"https://relay.example","debugPort":9333.0})",
     kFails},
    {"PortWithExponentFails", S, R"({"debugPort":9e3})", kFails},
    {"NegativePortFails", S, R"({"debugPort":-1})", kFails},
    {"PortAbove65535Fails", S, R"({"debugPort":65536})", kFails},
    {"Port65535Reads", S, R"({"debugPort":65535})", json{{"debugPort", 65535}}},
    {"NullUsernameFails", S, R"({"baseUrl":"https://relay.example","username":null})", kFails},
    {"UsernameAsNumberFails", S, R"({"username":5})", kFails},
    {"TextThatIsNotUtf8Fails", S, "{\"username\":\"\xff\"}", kFails},
    {"TextWithAnEncodedSurrogateFails", S, "{\"username\":\"\xed\xa0\x80\"}", kFails},
    {"TextWithAnOverlongFormFails", S, "{\"username\":\"\xc0\xaf\"}", kFails},
    {"TextWithALoneEscapedSurrogateFails", S, R"({"username":"\ud800"})", kFails},
    {"EscapesAreDecoded", S, R"({"username":"a\"b\\c\u5f20"})",
     json{{"username", "a\"b\\c\xe5\xbc\xa0"}}},
    // Duplicates and unknown members.
    {"DuplicateUsernameFails", S, R"({"username":"a","username":"b"})", kFails},
    {"DuplicateUnknownMemberIsSkipped", S, R"({"x":1,"x":"two","username":"a"})",
     json{{"username", "a"}}},
    {"UnknownMemberWithNestedValueIsSkipped", S,
     R"({"extra":{"a":[1,{"b":null,"username":5}],"c":"d"},"username":"a","more":[[],{}]})",
     json{{"username", "a"}}},
    {"DeeplyNestedUnknownValueIsSkipped", S, R"({"deep":)" + nested_arrays(200) + "}",
     json::object()},
    {"NestingBeyondTheLimitFails", S, R"({"deep":)" + nested_arrays(100000) + "}", kFails},
    // What surrounds the record.
    {"LeadingAndTrailingWhiteSpaceIsAllowed", S, " \t\r\n{\"username\":\"a\"} \n\t\r ",
     json{{"username", "a"}}},
    {"ByteOrderMarkFails", S, "\xEF\xBB\xBF{\"username\":\"a\"}", kFails},
    {"SecondValueFails", S, R"({"username":"a"} {})", kFails},
    {"TrailingCharacterFails", S, R"({"username":"a"}x)", kFails},
    {"TrailingNulFails", S, std::string("{}\0", 3), kFails},
    {"EmptyTextFails", S, "", kFails},
    {"WhiteSpaceOnlyFails", S, "  \n", kFails},
    {"NullFails", S, "null", kFails},
    {"NumberFails", S, "9333", kFails},
    {"StringFails", S, R"("https://relay.example")", kFails},
    {"FlagFails", S, "true", kFails},
    {"UnfinishedObjectFails", S, R"({"username":"a")", kFails},
    // Account: amounts take any number, time stamps only integer literals.
    {"QuotaWithFraction", A, R"({"loggedIn":true,"quota":12.5})",
     json{{"loggedIn", true}, {"quota", 12.5}}},
    {"QuotaAsIntegerAndNegative", A, R"({"quota":3,"usedQuota":-2})",
     json{{"quota", 3.0}, {"usedQuota", -2.0}}},
    {"QuotaAsTextFails", A, R"({"quota":"12.5"})", kFails},
    {"QuotaTooLargeFails", A, R"({"quota":1e400})", kFails},
    {"ExpiryWithExponentFails", A, R"({"loggedIn":true,"accessExpiresAt":1.7e9})", kFails},
    {"ExpiryAsInteger", A, R"({"accessExpiresAt":1700000000})",
     json{{"accessExpiresAt", 1700000000}}},
    {"ExpiryAtTheSignedLimits", A, R"([false,"","","","","","",-9223372036854775808])",
     json{{"accessExpiresAt", INT64_MIN}}},
    {"ExpiryAboveTheSignedRangeFails", A, R"({"accessExpiresAt":9223372036854775808})", kFails},
    {"LoggedInAsNumberFails", A, R"({"loggedIn":1})", kFails},
    {"AccountArrayForm", A, R"([true,"https://r.example","u","D","7"])",
     json{{"loggedIn", true},
          {"baseUrl", "https://r.example"},
          {"username", "u"},
          {"displayName", "D"},
          {"userId", "7"}}},
    // Vault and its profiles.
    {"VaultWithProfilesInBothForms", V,
     R"({"schemaVersion":3,"profiles":[{"id":"p1","name":"A","apiKey":"k1"},["p2","B","CC Switch"]],)"
     R"("currentProfileId":"p1","officialMode":true,"future":{"x":[1]}})",
     json{{"schemaVersion", 3},
          {"profiles", json::array({json{{"id", "p1"},
                                         {"name", "A"},
                                         {"source", ""},
                                         {"sourceId", ""},
                                         {"endpointUrl", ""},
                                         {"model", "gpt-5.6-sol"},
                                         {"reasoningEffort", "high"},
                                         {"apiKey", "k1"}},
                                    json{{"id", "p2"},
                                         {"name", "B"},
                                         {"source", "CC Switch"},
                                         {"sourceId", ""},
                                         {"endpointUrl", ""},
                                         {"model", "gpt-5.6-sol"},
                                         {"reasoningEffort", "high"},
                                         {"apiKey", ""}}})},
          {"currentProfileId", "p1"},
          {"officialMode", true}}},
    {"VaultArrayFormWithAProfileInArrayForm", V, R"([7,[["p1","A","Velmora","t","u","m"]],"p1"])",
     json{{"schemaVersion", 7},
          {"profiles", json::array({json{{"id", "p1"},
                                         {"name", "A"},
                                         {"source", "Velmora"},
                                         {"sourceId", "t"},
                                         {"endpointUrl", "u"},
                                         {"model", "m"},
                                         {"reasoningEffort", "high"},
                                         {"apiKey", ""}}})},
          {"currentProfileId", "p1"}}},
    {"OneMalformedProfileAmongTenFails", V, ten_profiles_one_malformed(), kFails},
    {"DuplicateFieldInAProfileFails", V, R"({"profiles":[{"id":"a","id":"b"}]})", kFails},
    {"LongerProfileArrayFails", V, R"({"profiles":[["1","2","3","4","5","6","7","8","9"]]})",
     kFails},
    {"ProfileThatIsNoRecordFails", V, R"({"profiles":["p1"]})", kFails},
    {"ProfilesAsNullFails", V, R"({"profiles":null})", kFails},
    {"ProfilesAsObjectFails", V, R"({"profiles":{}})", kFails},
    {"SchemaVersionAtTheLimit", V, R"({"schemaVersion":4294967295})",
     json{{"schemaVersion", 4294967295u}}},
    {"SchemaVersionAboveTheLimitFails", V, R"({"schemaVersion":4294967296})", kFails},
    {"SchemaVersionWithFractionFails", V, R"({"schemaVersion":2.0})", kFails},
};

class ReadStoredRecord : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadStoredRecord, ReadsOrFailsAsAWhole) {
  const ReadCase& c = GetParam();
  std::optional<json> read;
  json expected;
  switch (c.record) {
    case Record::kSettings:
      if (auto r = parse_settings_record(c.text))
        read = describe(*r);
      expected = describe(Settings{});
      break;
    case Record::kAccount:
      if (auto r = parse_account_state_record(c.text))
        read = describe(*r);
      expected = describe(make_default_account_state());
      break;
    case Record::kVault:
      if (auto r = parse_vault_state_record(c.text))
        read = describe(*r);
      expected = describe(VaultState{});
      break;
  }
  if (!c.changed) {
    EXPECT_FALSE(read.has_value()) << read->dump();
    return;
  }
  ASSERT_TRUE(read.has_value());
  expected.merge_patch(*c.changed);
  EXPECT_EQ(*read, expected);
}

INSTANTIATE_TEST_SUITE_P(Records,
                         ReadStoredRecord,
                         testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return std::string(info.param.name);
                         });

// What is written reads back as the same record: every field of every record, at its defaults,
// at the ends of its range and with texts that need escaping.
TEST(RecordRoundTrip, EveryRecordReadsBackAsWritten) {
  AccountState signed_in;
  signed_in.loggedIn = true;
  signed_in.baseUrl = "https://relay.example";
  signed_in.username = "张三";
  signed_in.displayName = "Zhang \"Z\"\n";
  signed_in.userId = "42";
  signed_in.cookieHeader = "session=abc; other=\\x";
  signed_in.accessToken = "at";
  signed_in.accessExpiresAt = std::numeric_limits<std::int64_t>::min();
  signed_in.authSessionId = "sid";
  signed_in.quota = 6250000.25;
  signed_in.usedQuota = -1e-300;
  signed_in.balanceText = "$12.5";
  signed_in.usedText = "$0.0001";
  signed_in.refreshedAt = "2026/01/02 03:04:05";
  AccountState late = signed_in;
  late.accessExpiresAt = std::numeric_limits<std::int64_t>::max();
  late.quota = 1.7976931348623157e308;

  VaultState full;
  full.schemaVersion = std::numeric_limits<std::uint32_t>::max();
  full.profiles = {
      {"profile-1", "GPT-PLUS-1", "Velmora", "GPT-PLUS-1", "https://relay.example/v1",
       "gpt-5.6-sol", "high", "sk-1"},
      {"profile-2", "线路\t2", "CC Switch", "cc-7", "", "", "", ""},
  };
  full.currentProfileId = "profile-2";
  full.lastApiProfileId = "profile-1";
  full.officialMode = true;
  full.officialAuthBase64 = "eyJ0b2tlbnMiOnt9fQ==";
  full.migrationCompleted = true;
  full.retiredProfileNeedsReplacement = true;

  using AnyRecord = std::variant<Settings, AccountState, VaultState>;
  const std::pair<const char*, AnyRecord> cases[] = {
      {"default settings", Settings{}},
      {"settings at the ends of the port range", Settings{"http://127.0.0.1:1", "", 0}},
      {"settings with texts to escape", Settings{"https://r.example/\"x\"", "名\u0001", 65535}},
      {"default account", make_default_account_state()},
      {"signed-in account", signed_in},
      {"account at the ends of its numbers", late},
      {"default vault", VaultState{}},
      {"vault with every field set", full},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    std::visit(
        [](const auto& original) {
          using R = std::decay_t<decltype(original)>;
          std::optional<R> back;
          if constexpr (std::is_same_v<R, Settings>) {
            auto text = render_settings_record(original);
            ASSERT_TRUE(text.has_value()) << text.error();
            back = parse_settings_record(*text);
          } else if constexpr (std::is_same_v<R, AccountState>) {
            back = parse_account_state_record(serialize_account_session(original));
          } else {
            auto text = render_vault_record(original);
            ASSERT_TRUE(text.has_value()) << text.error();
            back = parse_vault_state_record(*text);
          }
          ASSERT_TRUE(back.has_value());
          EXPECT_TRUE(*back == original);
        },
        record);
  }
}

}  // namespace
}  // namespace velmora
