#include "util/user_message.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
// When ill-formed, `bad` receives the length of its maximal subpart (at least 1), which is
// replaced by one U+FFFD, the practice the Unicode standard recommends.
std::size_t utf8_sequence_length(std::string_view s, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  bad = 1;
  if (c < 0x80)
    return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0)
      lo = 0xA0;  // no overlong forms
    if (c == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0)
      lo = 0x90;  // no overlong forms
    if (c == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (k >= s.size())
      return 0;
    unsigned char b = byte(k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
      return 0;
    bad = k + 1;
  }
  return n;
}

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD. Outside texts (system
// messages, server replies) may carry any bytes; everything after this works on valid UTF-8.
std::string to_valid_utf8(std::string text) {
  std::string_view s = text;
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence_length(s.substr(i), bad);
    if (n == 0)
      break;
    i += n;
  }
  if (i == s.size())
    return text;  // the usual case: nothing to repair

  std::string out(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = utf8_sequence_length(s.substr(i), bad);
    if (n == 0) {
      out += kReplacementCharacter;
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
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

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One compiled pattern, shared by every thread (PCRE2 code is read-only once compiled; each
// search brings its own match data). Unicode-aware: "(?i)" folds Unicode case and "." stops at
// a line feed.
class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, context.get()));
    if (!code_)
      throw std::logic_error("invalid built-in pattern: " + std::string(source));
  }

  // The first match at or after `start` as [begin, end), or false. `text` is valid UTF-8.
  bool find(std::string_view text, std::size_t start, std::size_t& begin, std::size_t& end) const {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data)
      return false;
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                         PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc < 0)
      return false;  // no match, or a match limit hit: treated alike as no match
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    begin = ovector[0];
    end = ovector[1];
    return true;
  }

  bool matches(std::string_view text) const {
    std::size_t begin = 0, end = 0;
    return find(text, 0, begin, end);
  }

  // Replaces every non-overlapping match, left to right, with `replacement`.
  std::string replace_all(const std::string& text, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t start = 0;
    std::size_t begin = 0, end = 0;
    while (start <= text.size() && find(text, start, begin, end)) {
      out.append(text, copied, begin - copied);
      out += replacement;
      copied = end;
      if (end == begin) {
        // An empty match (none of the built-in patterns has one): step over one character.
        if (end == text.size())
          break;
        do {
          ++end;
        } while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
      }
      start = end;
    }
    if (copied == 0)
      return text;
    out.append(text, copied, std::string::npos);
    return out;
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
};

struct Redaction {
  Pattern pattern;
  std::string_view replacement;
};

struct MessageRow {
  Pattern pattern;
  std::string_view message;
};

struct Patterns {
  std::array<Redaction, 3> redactions{{
      {Pattern(R"(sk-[A-Za-z0-9._-]{8,})"), "[已隐藏令牌]"},
      // A path or an address runs up to Unicode white space or one of " ' < >.
      {Pattern(R"((?i)(?:/Users/|[A-Z]:\\Users\\)[^\p{White_Space}"'<>]+)"), "[已隐藏路径]"},
      {Pattern(R"(https?://[^\p{White_Space}"'<>]+)"), "[已隐藏地址]"},
  }};
  std::array<MessageRow, 10> table{{
      {Pattern("(?i)username.*password|password.*incorrect|invalid credentials|login failed"),
       "用户名或密码错误。"},
      {Pattern("(?i)invalid params|invalid parameters|bad request"),
       "请求参数无效，请检查填写内容。"},
      {Pattern("(?i)password login.*disabled|password authentication.*disabled"),
       "当前服务已关闭密码登录。"},
      {Pattern("(?i)too many requests|rate limit|request.*frequent"), "操作过于频繁，请稍后再试。"},
      {Pattern("(?i)unauthorized|not logged in|auth.*expired|token.*expired|session.*expired|"
               "session.*revoked"),
       "登录会话已过期，请重新登录。"},
      {Pattern("(?i)user.*banned|user.*disabled|account.*disabled"),
       "账号已被禁用，请联系管理员。"},
      {Pattern("(?i)timed out|timeout|operation was canceled|task was canceled"),
       "请求超时，请检查网络后重试。"},
      {Pattern("(?i)sending the request|connection.*refused|name.*resolved|network.*unreachable|"
               "ssl|certificate|fetch failed"),
       "无法连接服务器，请检查网络和服务地址。"},
      {Pattern("(?i)internal server error|database error|service unavailable|bad gateway|"
               "gateway timeout"),
       "服务器暂时异常，请稍后重试。"},
      {Pattern("(?i)not found"), "请求的接口不存在，请检查服务版本。"},
  }};
  Pattern chinese{R"([\x{3400}-\x{9fff}])"};
  Pattern english{R"([A-Za-z]{3,})"};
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
