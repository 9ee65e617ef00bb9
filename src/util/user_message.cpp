#include "util/user_message.h"
#include "util/regex.h"
#include "util/unicode_text.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora {

namespace {

constexpr std::string_view kGenericText = "操作失败，请稍后重试。";
constexpr std::size_t kMaxCharacters = 280;

// --- UTF-8 -------------------------------------------------------------------------------

// Outside texts (system messages, server replies) may carry any bytes; everything after this
// works on valid UTF-8.
std::string to_valid_utf8(std::string text) {
  if (is_valid_utf8(text))
    return text;  // the usual case: nothing to repair
  return to_utf8_lossy(text);
}

// Keeps the first `max` Unicode scalar values of a valid UTF-8 text.
void truncate_characters(std::string& text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue;  // continuation byte
    if (count == max) {
      text.resize(i);
      return;
    }
    ++count;
  }
}

// --- Patterns ------------------------------------------------------------------------------

// A built-in pattern: "(?i)" folds Unicode case and "." stops at a line feed. One that does not
// compile is a fault of the program.
Regex builtin_pattern(std::string_view source) {
  Regex pattern(source, RegexOptions{.newline_lf = true});
  if (!pattern.valid())
    throw std::logic_error("invalid built-in pattern: " + std::string(source));
  return pattern;
}

struct Redaction {
  Regex pattern;
  std::string_view replacement;
};

struct MessageRow {
  Regex pattern;
  std::string_view message;
};

struct Patterns {
  std::array<Redaction, 3> redactions{{
      {builtin_pattern(R"(sk-[A-Za-z0-9._-]{8,})"), "[已隐藏令牌]"},
      // A path or an address runs up to Unicode white space or one of " ' < >.
      {builtin_pattern(R"((?i)(?:/Users/|[A-Z]:\\Users\\)[^\p{White_Space}"'<>]+)"),
       "[已隐藏路径]"},
      {builtin_pattern(R"(https?://[^\p{White_Space}"'<>]+)"), "[已隐藏地址]"},
  }};
  std::array<MessageRow, 10> table{{
      {builtin_pattern(
           "(?i)username.*password|password.*incorrect|invalid credentials|login failed"),
       "用户名或密码错误。"},
      {builtin_pattern("(?i)invalid params|invalid parameters|bad request"),
       "请求参数无效，请检查填写内容。"},
      {builtin_pattern("(?i)password login.*disabled|password authentication.*disabled"),
       "当前服务已关闭密码登录。"},
      {builtin_pattern("(?i)too many requests|rate limit|request.*frequent"),
       "操作过于频繁，请稍后再试。"},
      {builtin_pattern(
           "(?i)unauthorized|not logged in|auth.*expired|token.*expired|session.*expired|"
           "session.*revoked"),
       "登录会话已过期，请重新登录。"},
      {builtin_pattern("(?i)user.*banned|user.*disabled|account.*disabled"),
       "账号已被禁用，请联系管理员。"},
      {builtin_pattern("(?i)timed out|timeout|operation was canceled|task was canceled"),
       "请求超时，请检查网络后重试。"},
      {builtin_pattern(
           "(?i)sending the request|connection.*refused|name.*resolved|network.*unreachable|"
           "ssl|certificate|fetch failed"),
       "无法连接服务器，请检查网络和服务地址。"},
      {builtin_pattern("(?i)internal server error|database error|service unavailable|bad gateway|"
                       "gateway timeout"),
       "服务器暂时异常，请稍后重试。"},
      {builtin_pattern("(?i)not found"), "请求的接口不存在，请检查服务版本。"},
  }};
  Regex chinese = builtin_pattern(R"([\x{3400}-\x{9fff}])");
  Regex english = builtin_pattern(R"([A-Za-z]{3,})");
};

const Patterns& patterns() {
  static const Patterns compiled;  // compiled once, on first use, thread-safely
  return compiled;
}

}  // namespace

std::string format_user_message(std::string text) {
  const Patterns& p = patterns();
  text = to_valid_utf8(std::move(text));
  for (const auto& rule : p.redactions)
    text = rule.pattern.replace_all(text, rule.replacement);
  truncate_characters(text, kMaxCharacters);
  if (text.empty())
    return std::string(kGenericText);
  for (const auto& row : p.table) {
    if (row.pattern.matches(text))
      return std::string(row.message);
  }
  if (p.chinese.matches(text) || !p.english.matches(text))
    return text;
  return std::string(kGenericText);
}

std::string format_user_message_str(std::string_view text) {
  return format_user_message(std::string(text));
}

}  // namespace velmora
