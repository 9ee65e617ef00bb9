#include "vault/ccswitch_import.h"

#include "util/regex.h"
#include "util/sqlite.h"
#include "util/unicode_text.h"
#include "vault/endpoint.h"
#include "vault/profile_id.h"
#include "vault/vault.h"

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cctype>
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

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// A column that holds a text in valid UTF-8.
std::optional<std::string> read_text_column(const SqliteStatement& row, int column) {
  std::optional<std::string> text = row.column_text(column);
  if (!text || !is_valid_utf8(*text))
    return std::nullopt;
  return text;
}

std::optional<json> parse_json_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded())
    return std::nullopt;
  return doc;
}

const json* member(const json& object, const char* name) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const json& object, const char* name) {
  const json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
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
void for_each_line(std::string_view text, OnLine&& on_line) {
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
  for_each_line(text, [&](std::string_view line) {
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

// What one provider's TOML gives the import, read in one pass over its lines: per key the
// value of the first line where it is a non-empty TOML string, as `read_toml_string` reads it.
struct RowToml {
  std::string values[kRowKeyCount];
};

RowToml read_row_toml(const RowPatterns& patterns, std::string_view text) {
  RowToml row;
  bool found[kRowKeyCount] = {};
  std::size_t open = kRowKeyCount;
  for_each_line(text, [&](std::string_view line) {
    if (!may_start_with_row_key(line))
      return true;
    std::optional<RegexMatch> match = patterns.keys.find(line);
    if (!match)
      return true;
    for (std::size_t key = 0; key < kRowKeyCount; ++key) {
      if (!match->group(key + 1) || found[key])
        continue;
      row.values[key] = read_toml_string_value(*match->group(kRowKeyCount + 1));
      found[key] = !row.values[key].empty();
      if (found[key])
        --open;
    }
    return open > 0;
  });
  return row;
}

// The profile of one provider row, or nothing when the row cannot give one.
std::optional<Profile> profile_from_row(const SqliteStatement& stmt, const RowPatterns& patterns) {
  auto id = read_text_column(stmt, 0);
  auto name = read_text_column(stmt, 1);
  auto settings_text = read_text_column(stmt, 2);
  auto meta_text = read_text_column(stmt, 3);
  if (!id || !name || !settings_text || !meta_text)
    return std::nullopt;
  auto settings = parse_json_text(*settings_text);
  auto meta = parse_json_text(*meta_text);
  if (!settings || !meta)
    return std::nullopt;

  const json* format_value = member(*settings, "apiFormat");
  if (!format_value)
    format_value = member(*meta, "apiFormat");
  std::string api_format = format_value && format_value->is_string()
                               ? to_lower_full(format_value->get<std::string>())
                               : std::string();
  std::string config = text_member(*settings, "config");

  bool responses = api_format == "openai_responses";
  if (!responses && api_format != "anthropic" && api_format != "openai_chat") {
    responses = patterns.wire_api.matches(config);
  }
  if (!responses)
    return std::nullopt;
  const RowToml toml = read_row_toml(patterns, config);

  std::string base = text_member(*settings, "base_url");
  if (base.empty())
    base = toml.values[kBaseUrl];
  if (base.empty()) {
    const json* value = member(*meta, "base_url");
    if (!value || !value->is_string())
      return std::nullopt;
    base = value->get<std::string>();
  }

  std::string key;
  if (const json* auth = member(*settings, "auth"); auth && auth->is_object())
    key = text_member(*auth, "OPENAI_API_KEY");
  if (key.empty())
    key = toml.values[kBearerToken];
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
    profile.model = toml.values[kModel];
  if (!toml.values[kReasoningEffort].empty())
    profile.reasoningEffort = toml.values[kReasoningEffort];
  profile.apiKey = std::move(key);
  return profile;
}

// SQLite's own words for the failures a CC Switch database meets, said in Chinese inside a
// frame that names the database.
std::string ccswitch_db_error(std::string_view raw) {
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
  return std::to_string(a.size()) + ':' + std::string(a) + std::string(b);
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

  bool contains(const Profile& profile) const {
    std::string endpoint = ascii_lower(without_trailing_slashes(profile.endpointUrl));
    return ids_.contains(profile.id) ||
           endpoint_keys_.contains(pair_key(endpoint, profile.apiKey)) ||
           endpoint_names_.contains(pair_key(endpoint, ascii_lower(profile.name)));
  }

  void add(const Profile& profile) {
    std::string endpoint = ascii_lower(without_trailing_slashes(profile.endpointUrl));
    ids_.insert(profile.id);
    endpoint_keys_.insert(pair_key(endpoint, profile.apiKey));
    endpoint_names_.insert(pair_key(endpoint, ascii_lower(profile.name)));
  }

 private:
  std::unordered_set<std::string> ids_;
  std::unordered_set<std::string> endpoint_keys_;
  std::unordered_set<std::string> endpoint_names_;
};

}  // namespace

std::string read_toml_string(std::string_view text, std::string_view key) {
  return read_toml_string_with(toml_string_pattern(key), text);
}

std::expected<CcSwitchImportCounts, std::string> import_ccswitch_profiles(Keychain& keychain,
                                                                          VaultState& vault) {
  struct stat st {};
  if (::stat(vault.cc_switch_db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return CcSwitchImportCounts{};

  CcSwitchImportCounts counts;
  {
    auto db = SqliteConnection::open(vault.cc_switch_db_path, SqliteConnection::kReadOnlyFlags);
    if (!db)
      return std::unexpected(ccswitch_db_error(db.error()));
    auto query = db->prepare(kProvidersQuery);
    if (!query)
      return std::unexpected(ccswitch_db_error(query.error()));
    const RowPatterns patterns;
    KnownProfiles known(vault.profiles);
    std::vector<Profile> added;
    for (;;) {
      auto row = query->step();
      // A database that fails part-way was not read whole: an error, and the vault unchanged.
      if (!row)
        return std::unexpected(ccswitch_db_error(row.error()));
      if (!*row)
        break;
      auto profile = profile_from_row(*query, patterns);
      if (!profile || known.contains(*profile)) {
        ++counts.skipped;
        continue;
      }
      known.add(*profile);
      added.push_back(std::move(*profile));
    }
    counts.imported = added.size();
    vault.profiles.insert(vault.profiles.end(), std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
  }
  if (auto saved = save_vault(keychain, vault); !saved)
    return std::unexpected(std::move(saved.error()));
  return counts;
}

}  // namespace velmora
