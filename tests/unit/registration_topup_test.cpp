// The pure routines of registration and top-up: the urlencoded address, the character count
// of the password, the provider-address check and the order's JSON text.
#include "account/registration.h"
#include "account/topup.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(FormUrlencode, EncodesAsTheUrlencodedSerializerDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice@example.com", "alice%40example.com"},
      {"a b+c", "a+b%2Bc"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()&=%/?#", "%7E%21%27%28%29%26%3D%25%2F%3F%23"},
      {"é例", "%C3%A9%E4%BE%8B"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(form_urlencode(input), expected) << input;
}

TEST(RegistrationForm, PasswordLengthIsCountedInCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"八个中文字符正好", true},   {"七个中文字符呀", false},
      {std::string(20, 'a'), true}, {std::string(21, 'a'), false},
      {"1234567", false},           {"12345678", true},
      {"😀😀😀😀😀😀😀😀", true},  // four bytes each
  };
  for (const auto& [password, passes] : cases) {
    RegistrationForm form{.username = "u",
                          .password = password,
                          .email = "e",
                          .verification_code = "c",
                          .aff_code = ""};
    auto checked = check_registration_form(form);
    EXPECT_EQ(checked.has_value(), passes) << password;
    if (!passes) {
      EXPECT_EQ(checked.error(), "密码长度需为 8-20 位。");
    }
  }
}

TEST(PaymentOrder, IsCompactWithMembersInAscendingOrderAtEveryLevel) {
  PaymentOrder order;
  order.url = "https://pay.example.com/submit.php";
  order.fields =
      nlohmann::json::parse(R"({"sign":"s","b":{"y":1,"x":[2,{"d":0,"c":null}]},"a":"</script>"})");
  EXPECT_EQ(serialize_payment_order(order),
            R"({"fields":{"a":"</script>","b":{"x":[2,{"c":null,"d":0}],"y":1},"sign":"s"},)"
            R"("url":"https://pay.example.com/submit.php"})");
}

}  // namespace
}  // namespace velmora
