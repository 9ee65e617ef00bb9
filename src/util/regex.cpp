#include "util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>

namespace velmora {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, RegexOptions options) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless)
    flags |= PCRE2_CASELESS;
  if (options.multiline)
    flags |= PCRE2_MULTILINE;
  if (options.dollar_end_only)
    flags |= PCRE2_DOLLAR_ENDONLY;
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (context && options.newline_lf)
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error, &offset, context.get());
  if (!code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(error, buffer, sizeof buffer);
    error_ = (n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n))
                    : std::string("invalid pattern")) +
             " at offset " + std::to_string(offset);
    return;
  }
  code_ = std::make_unique<Code>();
  code_->code = code;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

MatchData match_data_for(const pcre2_code* code) {
  return MatchData(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
}

// One search from `start`. `checked_utf` says the subject is known to be valid UTF-8 and
// `start` to be at a character boundary: PCRE2 then skips its own check, which otherwise reads
// the subject from `start` to its end on every call.
std::optional<RegexMatch> match_once(const pcre2_code* code,
                                     pcre2_match_data* data,
                                     std::string_view subject,
                                     std::size_t start,
                                     bool checked_utf) {
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       checked_utf ? PCRE2_NO_UTF_CHECK : 0, data, nullptr);
  if (rc < 0)
    return std::nullopt;  // no match, invalid UTF-8 or a limit hit: all alike no match
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::uint32_t pairs = pcre2_get_ovector_count(data);
  RegexMatch match;
  match.begin = ovector[0];
  match.end = ovector[1];
  std::uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  match.groups.resize(std::min<std::uint32_t>(capture_count + 1, pairs));
  for (std::size_t i = 0; i < match.groups.size(); ++i) {
    if (i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET)
      match.groups[i] = subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
  }
  return match;
}

}  // namespace

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  if (!code_ || start > subject.size())
    return std::nullopt;
  MatchData data = match_data_for(code_->code);
  if (!data)
    return std::nullopt;
  return match_once(code_->code, data.get(), subject, start, false);
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  if (!code_)
    return std::string(subject);
  MatchData data = match_data_for(code_->code);
  if (!data)
    return std::string(subject);
  std::size_t copied = 0;
  std::size_t start = 0;
  while (start <= subject.size()) {
    // The first search checks the whole subject (it starts at 0); every later one starts at a
    // character boundary of that checked text. Checking again on each would make a text with
    // many matches cost its length times their number.
    std::optional<RegexMatch> m = match_once(code_->code, data.get(), subject, start, start > 0);
    if (!m)
      break;
    out.append(subject, copied, m->begin - copied);
    out += replacement;
    copied = m->end;
    std::size_t next = m->end;
    if (m->end == m->begin) {
      // An empty match: step over one whole character so the search moves on.
      if (next == subject.size())
        break;
      do {
        ++next;
      } while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80);
      out.append(subject, copied, next - copied);
      copied = next;
    }
    start = next;
  }
  out.append(subject, copied, std::string_view::npos);
  return out;
}

std::string escape_regex_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '_')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace velmora
