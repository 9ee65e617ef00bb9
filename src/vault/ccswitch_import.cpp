#include "vault/ccswitch_import.h"

#include "util/unicode_text.h"
#include "vault/endpoint.h"
#include "vault/profile_id.h"
#include "vault/vault.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmora {

namespace {

using nlohmann::json;

constexpr const char* kProvidersQuery =
    "SELECT id,name,settings_config,COALESCE(meta,'{}') FROM providers WHERE app_type='codex' "
    "ORDER BY sort_index,name";

// A compiled multi-line, case-insensitive pattern with its match data.
class LinePattern {
 public:
  explicit LinePattern(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MULTILINE, &error, &offset,
                          nullptr);
    if (code_)
      match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~LinePattern() {
    if (match_)
      pcre2_match_data_free(match_);
    if (code_)
      pcre2_code_free(code_);
  }
  LinePattern(const LinePattern&) = delete;
  LinePattern& operator=(const LinePattern&) = delete;

  // The first match anywhere in `subject`: its first group ("" without one), or nothing.
  std::optional<std::string_view> search(std::string_view subject) {
    if (!code_ || !match_)
      return std::nullopt;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         match_, nullptr);
    if (rc < 0)
      return std::nullopt;
    if (rc < 2)
      return std::string_view();
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_);
    return subject.substr(ovector[2], ovector[3] - ovector[2]);
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* match_ = nullptr;
};

std::string escape_pattern_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '_')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}


std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// The database, opened read-only; closed with the object.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const std::string& path) {
    // As a URI, so that the file name can hold any character.
    std::string uri = "file:";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : path) {
      auto u = static_cast<unsigned char>(c);
      if (c == '%' || c == '?' || c == '#' || u < 0x20 || u == 0x7f) {
        uri.push_back('%');
        uri.push_back(kHex[u >> 4]);
        uri.push_back(kHex[u & 15]);
      } else {
        uri.push_back(c);
      }
    }
    uri += "?mode=ro";
    int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~ReadOnlyDatabase() { sqlite3_close_v2(db_); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::optional<std::string> error_;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      error_ = sqlite3_errmsg(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<std::string> error_;
};

// A column that holds a text in valid UTF-8.
std::optional<std::string> read_text_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT)
    return std::nullopt;
  const unsigned char* data = sqlite3_column_text(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  std::string text(reinterpret_cast<const char*>(data), data ? static_cast<std::size_t>(size) : 0);
  if (!is_valid_utf8(text))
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

// The profile of one provider row, or nothing when the row cannot give one.
std::optional<Profile> profile_from_row(sqlite3_stmt* stmt) {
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
    LinePattern wire_api(R"(^\s*wire_api\s*=\s*["']responses["'])");
    responses = wire_api.search(config).has_value();
  }
  if (!responses)
    return std::nullopt;

  std::string base = text_member(*settings, "base_url");
  if (base.empty())
    base = read_toml_string(config, "base_url");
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
    key = read_toml_string(config, "experimental_bearer_token");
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
  if (std::string model = read_toml_string(config, "model"); !model.empty())
    profile.model = std::move(model);
  if (std::string effort = read_toml_string(config, "model_reasoning_effort"); !effort.empty())
    profile.reasoningEffort = std::move(effort);
  profile.apiKey = std::move(key);
  return profile;
}

bool is_duplicate(const Profile& existing, const Profile& candidate) {
  if (existing.id == candidate.id)
    return true;
  if (!ascii_iequals(without_trailing_slashes(existing.endpointUrl),
                     without_trailing_slashes(candidate.endpointUrl))) {
    return false;
  }
  return existing.apiKey == candidate.apiKey || ascii_iequals(existing.name, candidate.name);
}

}  // namespace

std::string read_toml_string(std::string_view text, std::string_view key) {
  LinePattern value(R"(^\s*)" + escape_pattern_literal(key) + R"(\s*=\s*["']([^"']+)["'])");
  auto found = value.search(text);
  return found ? std::string(trim_white_space(*found)) : std::string();
}

std::expected<CcSwitchImportCounts, std::string> import_ccswitch_profiles(Keychain& keychain,
                                                                          VaultState& vault) {
  struct stat st {};
  if (::stat(vault.cc_switch_db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return CcSwitchImportCounts{};

  CcSwitchImportCounts counts;
  {
    ReadOnlyDatabase db(vault.cc_switch_db_path);
    if (db.error())
      return std::unexpected(*db.error());
    Statement query(db.handle(), kProvidersQuery);
    if (query.error())
      return std::unexpected(*query.error());
    for (;;) {
      int rc = sqlite3_step(query.handle());
      if (rc == SQLITE_DONE)
        break;
      if (rc != SQLITE_ROW) {
        // A row that cannot be read ends the reading; it counts as skipped.
        ++counts.skipped;
        break;
      }
      auto profile = profile_from_row(query.handle());
      bool duplicate =
          !profile || std::any_of(vault.profiles.begin(), vault.profiles.end(),
                                  [&](const Profile& p) { return is_duplicate(p, *profile); });
      if (duplicate) {
        ++counts.skipped;
        continue;
      }
      vault.profiles.push_back(std::move(*profile));
      ++counts.imported;
    }
  }
  if (auto saved = save_vault(keychain, vault); !saved)
    return std::unexpected(std::move(saved.error()));
  return counts;
}

}  // namespace velmora
