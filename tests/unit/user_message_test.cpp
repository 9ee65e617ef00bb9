// The text a user sees for an error: redaction, the 280-character cut, the message table and
// the Chinese/English fallback.
#include "util/user_message.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

constexpr const char* kGeneric = "操作失败，请稍后重试。";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

struct MessageCase {
  const char* label;
  std::string input;
  std::string expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.label;
}

class FormatUserMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(FormatUserMessage, GivesTheExpectedText) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(format_user_message(c.input), c.expected);
  EXPECT_EQ(format_user_message_str(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases,
    FormatUserMessage,
    testing::Values(
        MessageCase{"empty", "", kGeneric},
        // Keys: eight or more key characters after "sk-", the whole run taken.
        MessageCase{"key_of_7_kept", "令牌 sk-abcdefg 无效", "令牌 sk-abcdefg 无效"},
        MessageCase{"key_of_8_hidden", "令牌 sk-abcdefgh 无效", "令牌 [已隐藏令牌] 无效"},
        MessageCase{"key_run_with_dot_underscore_hyphen", "密钥sk-ab.c_d-e1234，请检查",
                    "密钥[已隐藏令牌]，请检查"},
        MessageCase{"key_prefix_is_case_sensitive", "令牌 SK-abcdefghij 无效",
                    "令牌 SK-abcdefghij 无效"},
        MessageCase{"two_keys", "旧 sk-11111111 新 sk-22222222", "旧 [已隐藏令牌] 新 [已隐藏令牌]"},
        // User folders, either spelling, any letter case, up to white space or a quote.
        MessageCase{"users_path_in_chinese_text", "读取 /Users/alice/Library/a.json 失败",
                    "读取 [已隐藏路径] 失败"},
        MessageCase{"lower_case_users_path", "路径 /users/alice/x 不存在",
                    "路径 [已隐藏路径] 不存在"},
        MessageCase{"windows_users_path", "无法打开 C:\\Users\\bob\\a.txt 文件",
                    "无法打开 [已隐藏路径] 文件"},
        MessageCase{"lower_case_windows_path", "无法打开 d:\\users\\bob 文件",
                    "无法打开 [已隐藏路径] 文件"},
        MessageCase{"path_runs_over_chinese_punctuation", "无法打开 /Users/bob/a.txt：拒绝访问",
                    "无法打开 [已隐藏路径]"},
        MessageCase{"path_ends_at_ideographic_space", "文件 /Users/bob\u3000已删除",
                    "文件 [已隐藏路径]\u3000已删除"},
        MessageCase{"path_ends_at_no_break_space", "文件 /Users/bob\u00a0已删除",
                    "文件 [已隐藏路径]\u00a0已删除"},
        MessageCase{"path_ends_at_quote", "文件 '/Users/bob/x' 已删除",
                    "文件 '[已隐藏路径]' 已删除"},
        // Addresses: lower-case scheme only, up to white space, quotes and angle brackets.
        MessageCase{"address_followed_by_space", "打开 https://relay.example/v1?x=1 后重试",
                    "打开 [已隐藏地址] 后重试"},
        MessageCase{"address_in_quotes_and_brackets", "地址 \"http://a.b/c\" 和 <https://d.e> 无效",
                    "地址 \"[已隐藏地址]\" 和 <[已隐藏地址]> 无效"},
        MessageCase{"upper_case_scheme_kept", "请访问 HTTPS://relay.example/a 页面",
                    "请访问 HTTPS://relay.example/a 页面"},
        // The cut counts Unicode scalar values, never bytes, and adds no ellipsis.
        MessageCase{"300_chinese_cut_to_280", repeat("汉", 300), repeat("汉", 280)},
        MessageCase{"300_emoji_cut_to_280", repeat("\U0001F600", 300), repeat("\U0001F600", 280)},
        MessageCase{"280_chinese_kept_whole", repeat("汉", 280), repeat("汉", 280)},
        // Redaction runs before the cut: the key is gone even where the cut falls inside it,
        // and only the replacement text itself is cut.
        MessageCase{"cut_inside_a_hidden_key", repeat("汉", 275) + " sk-" + repeat("x", 40),
                    repeat("汉", 275) + " [已隐藏"},
        // The cut runs before the table: a phrase beyond the 280th character is not seen.
        MessageCase{"phrase_beyond_the_cut", repeat("汉", 280) + " not found", repeat("汉", 280)},
        // The message table, one text per row, and its order.
        MessageCase{"row1_login_failed", "Login failed", "用户名或密码错误。"},
        MessageCase{"row1_username_then_password", "Username or password wrong",
                    "用户名或密码错误。"},
        MessageCase{"row2_bad_request", "400 Bad Request", "请求参数无效，请检查填写内容。"},
        MessageCase{"row3_password_login_disabled", "Password login is disabled",
                    "当前服务已关闭密码登录。"},
        MessageCase{"row4_too_many_requests", "429 Too Many Requests",
                    "操作过于频繁，请稍后再试。"},
        MessageCase{"row5_unauthorized", "401 Unauthorized", "登录会话已过期，请重新登录。"},
        MessageCase{"row6_user_banned", "this user has been banned",
                    "账号已被禁用，请联系管理员。"},
        MessageCase{"row7_timed_out", "operation timed out", "请求超时，请检查网络后重试。"},
        MessageCase{"row8_sending_the_request", "error sending the request for url",
                    "无法连接服务器，请检查网络和服务地址。"},
        MessageCase{"row9_bad_gateway", "502 Bad Gateway", "服务器暂时异常，请稍后重试。"},
        MessageCase{"row7_before_row9_gateway_timeout", "504 Gateway Timeout",
                    "请求超时，请检查网络后重试。"},
        MessageCase{"row10_not_found", "404 Not Found", "请求的接口不存在，请检查服务版本。"},
        MessageCase{"row2_before_row5", "Unauthorized: bad request",
                    "请求参数无效，请检查填写内容。"},
        MessageCase{"rows_are_case_insensitive", "LOGIN FAILED", "用户名或密码错误。"},
        MessageCase{"table_before_chinese", "登录失败：invalid credentials", "用户名或密码错误。"},
        MessageCase{"address_hidden_before_table",
                    "error sending the request for url (https://x.y/a)",
                    "无法连接服务器，请检查网络和服务地址。"},
        // ".*" does not cross a line break.
        MessageCase{"dot_star_within_a_line", "用户 username 已输入 password",
                    "用户名或密码错误。"},
        MessageCase{"dot_star_not_across_a_line_break", "用户 username\n已输入 password",
                    "用户 username\n已输入 password"},
        MessageCase{"session_expired_across_lines", "会话 session\nexpired",
                    "会话 session\nexpired"},
        // Fallbacks.
        MessageCase{"english_without_row", "HTTP 418", kGeneric},
        MessageCase{"digits_and_punctuation_unchanged", "502 - 12.5%", "502 - 12.5%"},
        MessageCase{"two_letters_are_not_english", "OK 200", "OK 200"},
        MessageCase{"chinese_kept", "令牌已切换", "令牌已切换"},
        MessageCase{"cjk_extension_a_is_chinese", "\u3400 failed", "\u3400 failed"},
        // Bytes that are not UTF-8 are replaced by U+FFFD, one per ill-formed sequence.
        MessageCase{"invalid_byte_replaced", "打开\xff失败", "打开\uFFFD失败"},
        MessageCase{"truncated_sequence_replaced_once", "打开\xe6\xb1失败", "打开\uFFFD失败"},
        MessageCase{"overlong_and_surrogate_replaced", "a\xc0\x80\xed\xa0\x80z",
                    "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDz"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora
