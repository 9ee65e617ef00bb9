// One compiled PCRE2 pattern: UTF and Unicode properties on, so "\s", "\d", "\w" and "(?i)" are
// Unicode-aware. Compiled once; a compiled pattern is read-only and may be shared by threads
// (every search brings its own match data).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;        // "^" and "$" at every line
  bool dollar_end_only = false;  // "$" only at the very end, not before a final line feed
  bool newline_lf = false;       // only a line feed ends a line ("." stops there)
};

// One match: the whole match and each group, by offset into the subject; an unset group is
// std::nullopt.
struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::optional<std::string_view>> groups;  // groups[0] is the whole match

  // Group `n`, or std::nullopt when the pattern has no such group or it did not take part.
  std::optional<std::string_view> group(std::size_t n) const {
    return n < groups.size() ? groups[n] : std::nullopt;
  }
};

class Regex {
 public:
  // A pattern that does not compile gives a Regex that matches nothing (valid() is false).
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool valid() const { return code_ != nullptr; }
  // Why the pattern did not compile, empty when it did.
  const std::string& error() const { return error_; }

  // The first match at or after byte `start`. A subject that is not valid UTF-8, a match limit
  // and an invalid pattern all give no match.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  bool matches(std::string_view subject) const { return find(subject).has_value(); }
  // The first group of the first match, when there is a match and the group took part.
  std::optional<std::string_view> first_group(std::string_view subject) const {
    std::optional<RegexMatch> m = find(subject);
    return m ? m->group(1) : std::nullopt;
  }

  // Every non-overlapping match, left to right, replaced by `replacement` taken literally.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
  std::string error_;
};

// `text` with every ASCII character other than a letter, a digit or "_" escaped, so that it
// matches itself inside a pattern.
std::string escape_regex_literal(std::string_view text);

}  // namespace velmora
