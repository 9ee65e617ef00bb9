#include "vault/ccswitch_import.h"

#include "util/regex.h"
#include "util/sqlite.h"
#include "util/unicode_text.h"
#include "util/url.h"
#include "vault/endpoint.h"
#include "vault/profile_id.h"
#include "vault/vault.h"

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>

namespace velmora {

namespace {

using nlohmann::json;

constexpr const char* kProvidersQuery =
    "SELECT id,name,settings_config,COALESCE(meta,'{}') FROM providers WHERE app_type='codex' "
    "ORDER BY sort_index,name";

// The configuration's TOML is searched line by line, case-insensitively.
constexpr RegexOptions kLineOptions{.caseless = true, .multiline = true};

// A column that holds a text in valid UTF-8.
std::optional<std::string> read_text_column(const SqliteStatement& row, int column) {
  std::optional<std::string> text = row.column_text(column);
  if (!text || !is_valid_utf8(*text))
    return std::nullopt;
  return text;
}

// A column that holds a text, which is then read as JSON: the JSON parser refuses what is not
// UTF-8, so it is not checked twice.
std::optional<std::string> read_json_column(const SqliteStatement& row, int column) {
  return row.column_text(column);
}

// The members of a row's settings (or meta) JSON that the import reads, as the JSON library's
// document of the text would give them: top-level members of an object, of a name given twice
// the last one. The text is read by the library's event interface without building that
// document; the library refuses what is not one JSON text, or not UTF-8 (strings included).
struct RowJson {
  bool has_api_format = false;            // "apiFormat" is there, of whatever kind
  std::optional<std::string> api_format;  // and this when it is a string
  std::string config;                     // "config" when it is a string, else ""
  std::optional<std::string> base_url;    // "base_url" when it is a string
  std::string api_key;                    // auth.OPENAI_API_KEY when a string in an object
};

class RowJsonReader final : public nlohmann::json_sax<json> {
 public:
  explicit RowJsonReader(RowJson& out) : out_(out) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0)
      top_is_object_ = true;
    else if (depth_ == 1 && top_is_object_ && member_ == Member::kAuth)
      in_auth_ = true;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& name) override {
    if (depth_ == 1 && top_is_object_) {
      member_ = member_named(name);
      // A later member of the same name replaces the earlier one.
      switch (member_) {
        case Member::kApiFormat:
          out_.has_api_format = true;
          out_.api_format.reset();
          break;
        case Member::kConfig:
          out_.config.clear();
          break;
        case Member::kBaseUrl:
          out_.base_url.reset();
          break;
        case Member::kAuth:
          out_.api_key.clear();
          break;
        case Member::kOther:
          break;
      }
    } else if (depth_ == 2 && in_auth_) {
      auth_key_ = name == "OPENAI_API_KEY";
      if (auth_key_)
        out_.api_key.clear();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Member { kOther, kApiFormat, kConfig, kBaseUrl, kAuth };

  static Member member_named(std::string_view name) {
    if (name == "apiFormat")
      return Member::kApiFormat;
    if (name == "config")
      return Member::kConfig;
    if (name == "base_url")
      return Member::kBaseUrl;
    if (name == "auth")
      return Member::kAuth;
    return Member::kOther;
  }

  // A value that is not a container; `text` is set for a string.
  bool scalar(string_t* text) {
    if (!text)
      return true;
    if (depth_ == 1 && top_is_object_) {
      switch (member_) {
        case Member::kApiFormat:
          out_.api_format = std::move(*text);
          break;
        case Member::kConfig:
          out_.config = std::move(*text);
          break;
        case Member::kBaseUrl:
          out_.base_url = std::move(*text);
          break;
        case Member::kAuth:
        case Member::kOther:
          break;
      }
    } else if (depth_ == 2 && in_auth_ && auth_key_) {
      out_.api_key = std::move(*text);
    }
    return true;
  }

  bool end() {
    --depth_;
    if (depth_ == 1)
      in_auth_ = false;
    return true;
  }

  RowJson& out_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  Member member_ = Member::kOther;
  bool in_auth_ = false;   // inside the top-level "auth" object
  bool auth_key_ = false;  // its member now read is "OPENAI_API_KEY"
};

// The JSON texts nearly every row has, read without the library's lexer: an object whose
// members are strings or objects of the same kind (a few levels deep), with strings of
// printable ASCII and the short escapes. Every such text is JSON; the scanner passes the
// reader the events the library would pass. A text of any other shape (numbers, arrays,
// literals, "\u" escapes, other bytes; it may still be JSON, or not) stops the scanner, and
// the caller reads the text again with the library.
class PlainJsonScanner {
 public:
  PlainJsonScanner(std::string_view text, RowJsonReader& reader) : text_(text), reader_(reader) {}

  bool scan() {
    skip_blanks();
    if (!object(1))
      return false;
    skip_blanks();
    return at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 8;

  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  // JSON's four blank characters.
  void skip_blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool string(std::string& out) {
    out.clear();
    ++at_;  // the opening quotation mark
    for (;;) {
      std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
          break;
        ++at_;
      }
      out.append(text_.substr(run, at_ - run));
      if (at_ >= text_.size())
        return false;
      char c = text_[at_++];
      if (c == '"')
        return true;
      if (c != '\\' || at_ >= text_.size())
        return false;  // a control character or another byte
      switch (text_[at_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          return false;  // "\u" or no escape at all
      }
    }
  }

  bool object(int depth) {
    if (!peek('{') || depth > kMaxDepth)
      return false;
    ++at_;
    reader_.start_object(static_cast<std::size_t>(-1));
    skip_blanks();
    if (peek('}')) {
      ++at_;
      return reader_.end_object();
    }
    for (;;) {
      if (!peek('"') || !string(buffer_))
        return false;
      reader_.key(buffer_);
      skip_blanks();
      if (!peek(':'))
        return false;
      ++at_;
      skip_blanks();
      if (peek('"')) {
        if (!string(buffer_))
          return false;
        reader_.string(buffer_);
      } else if (!object(depth + 1)) {
        return false;
      }
      skip_blanks();
      if (peek(',')) {
        ++at_;
        skip_blanks();
        continue;
      }
      if (!peek('}'))
        return false;
      ++at_;
      return reader_.end_object();
    }
  }

  std::string_view text_;
  RowJsonReader& reader_;
  std::size_t at_ = 0;
  std::string buffer_;
};

std::optional<RowJson> read_row_json(std::string_view text) {
  RowJson row;
  if (text == "{}")
    return row;  // the meta column's default: most rows
  {
    RowJsonReader reader(row);
    if (PlainJsonScanner(text, reader).scan())
      return row;
  }
  row = RowJson{};
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  RowJsonReader reader(row);
  if (!json::sax_parse(text.begin(), text.end(), &reader))
    return std::nullopt;
  return row;
}

// The first line that sets the key to a quoted value; group 1 is the value with the rest of
// the line, which the TOML parser reads (escapes, the other quotation mark, a comment).
Regex toml_string_pattern(std::string_view key) {
  return Regex(R"(^\s*)" + escape_regex_literal(key) + R"(\s*=\s*(["'][^\r\n]*))", kLineOptions);
}

bool is_printable_ascii(char c) {
  return c >= 0x20 && c <= 0x7e;
}

// The characters of a one-line string of printable ASCII without escapes, followed by blanks
// and at most a comment of printable ASCII: what the TOML parser reads from such a value,
// without running it. Anything else gives nothing and goes to the parser.
std::optional<std::string_view> plain_toml_string(std::string_view text) {
  if (text.empty() || (text[0] != '"' && text[0] != '\''))
    return std::nullopt;
  const char quote = text[0];
  std::size_t end = 1;
  for (; end < text.size() && text[end] != quote; ++end) {
    if (!is_printable_ascii(text[end]) || (quote == '"' && text[end] == '\\'))
      return std::nullopt;
  }
  if (end == text.size())
    return std::nullopt;
  std::size_t rest = end + 1;
  while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t'))
    ++rest;
  if (rest < text.size()) {
    if (text[rest] != '#')
      return std::nullopt;
    for (std::size_t i = rest + 1; i < text.size(); ++i) {
      if (text[i] != '\t' && !is_printable_ascii(text[i]))
        return std::nullopt;
    }
  }
  return text.substr(1, end - 1);
}

// A quoted value with the rest of its line, read as one TOML string, trimmed; "" when it is
// no string.
std::string read_toml_string_value(std::string_view found) {
  std::optional<std::string> value;
  if (std::optional<std::string_view> plain = plain_toml_string(found)) {
    value = std::string(*plain);
  } else {
    std::string value_line = "v = ";
    value_line.append(found);
    try {
      value = toml::parse(value_line)["v"].value<std::string>();
    } catch (const toml::parse_error&) {
      // not one TOML string on that line
    }
  }
  return value ? std::string(trim_white_space(*value)) : std::string();
}

// Calls `on_line` with each line of the text (without its line feed) until it returns false.
template <typename OnLine>
void for_each_line_until(std::string_view text, OnLine&& on_line) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!on_line(line) || end == std::string_view::npos)
      return;
    start = end + 1;
  }
}

// The first line whose value is a non-empty TOML string once read by the parser.
std::string read_toml_string_with(const Regex& pattern, std::string_view text) {
  std::string result;
  for_each_line_until(text, [&](std::string_view line) {
    if (std::optional<std::string_view> found = pattern.first_group(line))
      result = read_toml_string_value(*found);
    return result.empty();
  });
  return result;
}

// The keys that the import reads from a provider's TOML, in the groups of `RowPatterns::keys`.
enum RowKey : std::size_t { kBaseUrl, kBearerToken, kModel, kReasoningEffort, kRowKeyCount };

// The patterns one import applies to every row, compiled once.
struct RowPatterns {
  Regex wire_api{R"(^\s*wire_api\s*=\s*["']responses["'])", kLineOptions};
  // A line that sets one of the row keys to a quoted value: groups 1 to 4 say which key
  // (`RowKey` + 1), group 5 is the value with the rest of the line. Within a line the key
  // patterns of `toml_string_pattern` can only match at its start, and no two of them match
  // the same line: where one matches, this one matches with the same value.
  Regex keys{R"(^\s*(?:(base_url)|(experimental_bearer_token)|(model)|(model_reasoning_effort)))"
             R"(\s*=\s*(["'][^\r\n]*))",
             kLineOptions};
};

// Whether the line can start with one of the row keys: after any ASCII blanks a character
// that is neither ASCII nor the first letter of a key (in either case) rules it out. The
// pattern's "\s" matches no other ASCII character than those skipped, and no other character
// folds to these letters.
bool may_start_with_row_key(std::string_view line) {
  std::size_t at = line.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos)
    return false;
  unsigned char c = static_cast<unsigned char>(line[at]);
  if (c >= 0x80)
    return true;
  switch (c | 0x20) {
    case 'b':
    case 'e':
    case 'm':
      return true;
    default:
      return false;
  }
}

// The offset of the first line (after a line feed, or the text's start) that may start with a
// word beginning with the ASCII letter `first` (small), by the rule of may_start_with_row_key;
// none when no line may. A match of a multi-line pattern that begins with "^\s*" and that
// word starts there or later: the blanks that "\s*" crosses before the word all belong to the
// word's own line or to lines before it, and the word's own line passes this test.
std::optional<std::size_t> first_line_that_may_start_with(std::string_view text, char first) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t at = text.find_first_not_of(" \t\v\f\r", start);
    if (at == std::string_view::npos)
      return std::nullopt;
    if (text[at] != '\n') {
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c >= 0x80 || (c | 0x20) == first)
        return start;
    }
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
      return std::nullopt;
    start = end + 1;
  }
  return std::nullopt;
}

// What one provider's TOML gives the import, read in one pass over its lines: per key the
// value of the first line where it is a non-empty TOML string, as `read_toml_string` reads it.
struct RowToml {
  std::string values[kRowKeyCount];
};

// --- the patterns above, matched by hand on ASCII text ------------------------------------
//
// On a text of ASCII characters only, the patterns' "\s" is exactly the six characters below
// and their caseless letters match only the two ASCII cases, so these few lines find the same
// matches as the patterns without running them. Texts with other characters go to PCRE2.

bool is_ascii_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_pattern_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t skip_pattern_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && is_pattern_space(text[at]))
    ++at;
  return at;
}

// Whether `word` (small letters, digits and "_") is at `at`, letters in either case; the
// offset after it.
std::optional<std::size_t> skip_word(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size())
    return std::nullopt;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i])
      return std::nullopt;
  }
  return at + word.size();
}

// `^\s*wire_api\s*=\s*["']responses["']` (caseless, multi-line) on an ASCII text.
bool ascii_sets_wire_api_responses(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::optional<std::size_t> at = skip_word(text, skip_pattern_spaces(text, start), "wire_api");
    if (at) {
      std::size_t i = skip_pattern_spaces(text, *at);
      if (i < text.size() && text[i] == '=') {
        i = skip_pattern_spaces(text, i + 1);
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
          std::optional<std::size_t> end = skip_word(text, i + 1, "responses");
          if (end && *end < text.size() && (text[*end] == '"' || text[*end] == '\''))
            return true;
        }
      }
    }
    std::size_t next = text.find('\n', start);
    if (next == std::string_view::npos)
      break;
    start = next + 1;
  }
  return false;
}

struct KeyMatch {
  RowKey key;
  std::string_view value;  // from the opening quotation mark to the end of the line
};

// `RowPatterns::keys` on one ASCII line (no line feed in it).
std::optional<KeyMatch> ascii_row_key(std::string_view line) {
  static constexpr std::string_view kNames[kRowKeyCount] = {"base_url", "experimental_bearer_token",
                                                            "model", "model_reasoning_effort"};
  const std::size_t begin = skip_pattern_spaces(line, 0);
  for (std::size_t key = 0; key < kRowKeyCount; ++key) {
    std::optional<std::size_t> at = skip_word(line, begin, kNames[key]);
    if (!at)
      continue;
    std::size_t i = skip_pattern_spaces(line, *at);
    if (i >= line.size() || line[i] != '=')
      continue;
    i = skip_pattern_spaces(line, i + 1);
    if (i >= line.size() || (line[i] != '"' && line[i] != '\''))
      continue;
    std::size_t end = line.find('\r', i);
    return KeyMatch{static_cast<RowKey>(key),
                    line.substr(i, end == std::string_view::npos ? line.npos : end - i)};
  }
  return std::nullopt;
}

RowToml read_row_toml(const RowPatterns& patterns, std::string_view text) {
  RowToml row;
  bool found[kRowKeyCount] = {};
  std::size_t open = kRowKeyCount;
  const bool ascii = is_ascii_text(text);
  for_each_line_until(text, [&](std::string_view line) {
    if (!may_start_with_row_key(line))
      return true;
    std::optional<KeyMatch> match;
    if (ascii) {
      match = ascii_row_key(line);
    } else if (std::optional<RegexMatch> found_match = patterns.keys.find(line)) {
      for (std::size_t key = 0; key < kRowKeyCount; ++key) {
        if (found_match->group(key + 1)) {
          match = KeyMatch{static_cast<RowKey>(key), *found_match->group(kRowKeyCount + 1)};
          break;
        }
      }
    }
    if (!match || found[match->key])
      return true;
    row.values[match->key] = read_toml_string_value(match->value);
    found[match->key] = !row.values[match->key].empty();
    if (found[match->key])
      --open;
    return open > 0;
  });
  return row;
}

bool sets_wire_api_responses(const RowPatterns& patterns, std::string_view config) {
  if (is_ascii_text(config))
    return ascii_sets_wire_api_responses(config);
  std::optional<std::size_t> from = first_line_that_may_start_with(config, 'w');
  return from && patterns.wire_api.find(config, *from).has_value();
}

// The profile of one provider row, or nothing when the row cannot give one.
std::optional<Profile> profile_from_row(const SqliteStatement& stmt, const RowPatterns& patterns) {
  auto id = read_text_column(stmt, 0);
  auto name = read_text_column(stmt, 1);
  auto settings_text = read_json_column(stmt, 2);
  auto meta_text = read_json_column(stmt, 3);
  if (!id || !name || !settings_text || !meta_text)
    return std::nullopt;
  auto settings = read_row_json(*settings_text);
  auto meta = read_row_json(*meta_text);
  if (!settings || !meta)
    return std::nullopt;

  const RowJson& format_source = settings->has_api_format ? *settings : *meta;
  std::string api_format =
      format_source.api_format ? to_lower_full(*format_source.api_format) : std::string();
  const std::string& config = settings->config;

  bool responses = api_format == "openai_responses";
  if (!responses && api_format != "anthropic" && api_format != "openai_chat") {
    responses = sets_wire_api_responses(patterns, config);
  }
  if (!responses)
    return std::nullopt;
  RowToml toml = read_row_toml(patterns, config);

  std::string base = settings->base_url.value_or(std::string());
  if (base.empty())
    base = std::move(toml.values[kBaseUrl]);
  if (base.empty()) {
    if (!meta->base_url)
      return std::nullopt;
    base = std::move(*meta->base_url);
  }

  std::string key = std::move(settings->api_key);
  if (key.empty())
    key = std::move(toml.values[kBearerToken]);
  key = std::string(trim_white_space(key));
  if (key.empty())
    return std::nullopt;

  std::string trimmed_name(trim_white_space(*name));
  if (trimmed_name.empty())
    return std::nullopt;

  auto endpoint = validate_endpoint_url(base);
  if (!endpoint)
    return std::nullopt;

  Profile profile;
  profile.id = make_profile_id("cc-switch", *id);
  profile.name = std::move(trimmed_name);
  profile.source = "CC Switch";
  profile.sourceId = *id;
  profile.endpointUrl = std::move(*endpoint);
  if (!toml.values[kModel].empty())
    profile.model = std::move(toml.values[kModel]);
  if (!toml.values[kReasoningEffort].empty())
    profile.reasoningEffort = std::move(toml.values[kReasoningEffort]);
  profile.apiKey = std::move(key);
  return profile;
}

// Whether every field of a profile read from a row is within its bound.
bool within_field_bounds(const Profile& profile) {
  for (const std::string* field : {&profile.sourceId, &profile.name, &profile.endpointUrl,
                                   &profile.model, &profile.reasoningEffort}) {
    if (field->size() > kMaxProfileFieldBytes)
      return false;
  }
  return profile.apiKey.size() <= kMaxProfileKeyBytes;
}

std::string ccswitch_refusal(std::string_view detail) {
  return "无法读取 CC Switch 数据库 cc-switch.db：" + std::string(detail) + "。未导入任何配置。";
}

std::string megabytes_text(std::uint64_t bytes) {
  return std::to_string((bytes + 1048575) / 1048576) + " MB";
}

// The file with its write-ahead log, both of which SQLite reads: their size in all.
std::uint64_t database_bytes(const std::string& path, const struct stat& main) {
  std::uint64_t total = static_cast<std::uint64_t>(main.st_size);
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0 && S_ISREG(wal.st_mode))
    total += static_cast<std::uint64_t>(wal.st_size);
  return total;
}

// Whether "providers" of the main schema is an ordinary table of stored columns, as CC Switch
// makes it: not a view nor a virtual table, whose query or module would run on our time, nor
// a table with generated columns, whose values no size of the file bounds.
SqliteResult<bool> providers_is_a_plain_table(SqliteConnection& db) {
  auto query = db.prepare(
      "SELECT type, sql FROM main.sqlite_schema WHERE name = 'providers' COLLATE NOCASE");
  if (!query)
    return std::unexpected(query.error());
  bool table = false;
  bool found = false;
  auto walked = for_each_row(*query, [&](const SqliteStatement& row) {
    found = true;
    std::optional<std::string> type = row.column_text(0);
    std::optional<std::string> sql = row.column_text(1);
    if (type == "table" && sql) {
      std::string_view text = trim_white_space(*sql);
      table = text.size() >= 12 && ascii_iequals(text.substr(0, 12), "CREATE TABLE");
    }
  });
  if (!walked)
    return std::unexpected(walked.error());
  // No such object: the query's own "no such table" says so.
  if (!found)
    return true;
  if (!table)
    return false;
  // table_xinfo's "hidden" is 2 or 3 for a generated column.
  auto columns = db.prepare(
      "SELECT count(*) FROM pragma_table_xinfo('providers', 'main') "
      "WHERE hidden IN (2, 3)");
  if (!columns)
    return std::unexpected(columns.error());
  auto row = columns->step();
  if (!row)
    return std::unexpected(row.error());
  return *row && columns->column_int64(0) == 0;
}

// Bounds the connection's work: no text or blob longer than the field bound is built, a
// LIKE pattern stays short, and every statement ends at the deadline. The schema of a file
// we did not write is not trusted with functions that have side effects.
void bound_connection(SqliteConnection& db,
                      const CcSwitchReadLimits& limits,
                      std::chrono::steady_clock::time_point* deadline) {
  sqlite3* handle = db.handle();
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, limits.max_field_bytes);
  sqlite3_limit(handle, SQLITE_LIMIT_SQL_LENGTH, 100000);
  sqlite3_limit(handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 100);
  sqlite3_limit(handle, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(handle, SQLITE_LIMIT_COMPOUND_SELECT, 10);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_progress_handler(
      handle, 1000,
      [](void* at) -> int {
        auto* until = static_cast<std::chrono::steady_clock::time_point*>(at);
        return std::chrono::steady_clock::now() > *until ? 1 : 0;
      },
      deadline);
}

// SQLite's own words for the failures a CC Switch database meets, said in Chinese inside a
// frame that names the database.
std::string ccswitch_db_error(std::string_view raw, const CcSwitchReadLimits& limits = {}) {
  // A bound of ours that SQLite met: said with the bound.
  if (raw.find("string or blob too big") != std::string_view::npos)
    return ccswitch_refusal("其中有超过 " + megabytes_text(limits.max_field_bytes) +
                            " 的单项内容，远超任何真实配置，已停止读取");
  if (raw.find("interrupted") != std::string_view::npos)
    return ccswitch_refusal("读取超过 " + std::to_string(limits.deadline.count() / 1000) +
                            " 秒仍未完成，已停止读取");
  static constexpr struct {
    std::string_view english;
    std::string_view chinese;
  } kKnown[] = {
      {"file is not a database", "它不是 SQLite 数据库文件"},
      {"database disk image is malformed", "数据库文件已损坏"},
      {"database is locked", "数据库正被占用（CC Switch 可能正在写入），请稍后重试"},
      {"database is busy", "数据库正被占用（CC Switch 可能正在写入），请稍后重试"},
      {"unable to open database file", "无法打开数据库文件"},
      {"no such table", "缺少数据表"},
      {"no such column", "缺少数据列"},
      {"disk I/O error", "读取磁盘出错"},
      {"authorization denied", "没有读取权限"},
      {"access permission denied", "没有读取权限"},
  };
  std::string detail(raw);
  for (const auto& known : kKnown) {
    std::size_t at = raw.find(known.english);
    if (at == std::string_view::npos)
      continue;
    detail = std::string(known.chinese);
    // "no such column: meta": the name says which part of the layout is missing.
    std::string_view rest = raw.substr(at + known.english.size());
    if (rest.starts_with(": ")) {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of(" \n(");
      detail += " " + std::string(rest.substr(0, end));
      detail += "，CC Switch 的数据库版本可能不受支持";
    }
    break;
  }
  return "无法读取 CC Switch 数据库 cc-switch.db：" + detail + "。未导入任何配置。";
}

// Two texts as one key that no other pair gives: the first one's length in front.
std::string pair_key(std::string_view a, std::string_view b) {
  std::string length = std::to_string(a.size());
  std::string key;
  key.reserve(length.size() + 1 + a.size() + b.size());
  key.append(length).append(1, ':').append(a).append(b);
  return key;
}

// The duplicate test of the import in hash sets: a profile is a duplicate of one in the set
// when it has the same id, or the same endpoint (without trailing "/", ASCII case ignored)
// and either the same key or the same name (ASCII case ignored).
class KnownProfiles {
 public:
  explicit KnownProfiles(const std::vector<Profile>& profiles) {
    for (const Profile& profile : profiles)
      add(profile);
  }

  // Adds the profile unless it is a duplicate of one in the set; true when it was added.
  bool add_if_new(const Profile& profile) {
    std::string endpoint = ascii_lower(without_trailing_slashes(profile.endpointUrl));
    std::string endpoint_key = pair_key(endpoint, profile.apiKey);
    std::string endpoint_name = pair_key(endpoint, ascii_lower(profile.name));
    if (ids_.contains(profile.id) || endpoint_keys_.contains(endpoint_key) ||
        endpoint_names_.contains(endpoint_name))
      return false;
    ids_.insert(profile.id);
    endpoint_keys_.insert(std::move(endpoint_key));
    endpoint_names_.insert(std::move(endpoint_name));
    return true;
  }

 private:
  void add(const Profile& profile) {
    std::string endpoint = ascii_lower(without_trailing_slashes(profile.endpointUrl));
    ids_.insert(profile.id);
    endpoint_keys_.insert(pair_key(endpoint, profile.apiKey));
    endpoint_names_.insert(pair_key(endpoint, ascii_lower(profile.name)));
  }

  std::unordered_set<std::string> ids_;
  std::unordered_set<std::string> endpoint_keys_;
  std::unordered_set<std::string> endpoint_names_;
};

}  // namespace

std::string read_toml_string(std::string_view text, std::string_view key) {
  return read_toml_string_with(toml_string_pattern(key), text);
}

std::expected<CcSwitchImportCounts, std::string>
import_ccswitch_profiles(Keychain& keychain, VaultState& vault, const CcSwitchReadLimits& limits) {
  struct stat st {};
  if (::stat(vault.cc_switch_db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return CcSwitchImportCounts{};
  // The database is another program's file: its size, its reads and its time are bounded
  // before anything in it is believed.
  if (database_bytes(vault.cc_switch_db_path, st) > limits.max_database_bytes)
    return std::unexpected(ccswitch_refusal("文件大小超过 " +
                                            megabytes_text(limits.max_database_bytes) +
                                            "，远超 CC Switch 数据库应有的大小，未打开它"));

  CcSwitchImportCounts counts;
  std::vector<Profile> added;
  {
    auto db = SqliteConnection::open(vault.cc_switch_db_path, SqliteConnection::kReadOnlyFlags);
    if (!db)
      return std::unexpected(ccswitch_db_error(db.error(), limits));
    auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    bound_connection(*db, limits, &deadline);
    auto table = providers_is_a_plain_table(*db);
    if (!table)
      return std::unexpected(ccswitch_db_error(table.error(), limits));
    if (!*table)
      return std::unexpected(
          ccswitch_refusal("其中的 providers 不是普通数据表（而是视图、虚拟表或含计算列的表），"
                           "这不是 CC Switch 写下的数据库"));
    auto query = db->prepare(kProvidersQuery);
    if (!query)
      return std::unexpected(ccswitch_db_error(query.error(), limits));
    const RowPatterns patterns;
    KnownProfiles known(vault.profiles);
    for (;;) {
      auto row = query->step();
      // A database that fails part-way was not read whole: an error, and the vault unchanged.
      if (!row)
        return std::unexpected(ccswitch_db_error(row.error(), limits));
      if (!*row)
        break;
      // Reading the row's texts and matching them are bounded by the field bound; the
      // deadline covers the rows' work between steps too.
      if (std::chrono::steady_clock::now() > deadline)
        return std::unexpected(ccswitch_db_error("interrupted", limits));
      auto profile = profile_from_row(*query, patterns);
      if (profile && !within_field_bounds(*profile))
        return std::unexpected(
            ccswitch_refusal("某个提供方的名称、地址或密钥过长，远超任何真实配置，已停止读取"));
      if (!profile || !known.add_if_new(*profile)) {
        ++counts.skipped;
        continue;
      }
      added.push_back(std::move(*profile));
    }
  }
  counts.imported = added.size();
  // The vault in memory takes the new profiles only once they are stored with it.
  const std::size_t before = vault.profiles.size();
  vault.profiles.insert(vault.profiles.end(), std::make_move_iterator(added.begin()),
                        std::make_move_iterator(added.end()));
  if (auto saved = save_vault(keychain, vault); !saved) {
    vault.profiles.resize(before);
    return std::unexpected(std::move(saved.error()));
  }
  return counts;
}

}  // namespace velmora
