#include "vault/ccswitch_import.h"

#include "util/regex.h"
#include "util/sqlite.h"
#include "util/unicode_text.h"
#include "vault/endpoint.h"
#include "vault/profile_id.h"
#include "vault/vault.h"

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

// The profile of one provider row, or nothing when the row cannot give one.
std::optional<Profile> profile_from_row(const SqliteStatement& stmt) {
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
    Regex wire_api(R"(^\s*wire_api\s*=\s*["']responses["'])", kLineOptions);
    responses = wire_api.matches(config);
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
  Regex value(R"(^\s*)" + escape_regex_literal(key) + R"(\s*=\s*["']([^"']+)["'])", kLineOptions);
  std::optional<std::string_view> found = value.first_group(text);
  return found ? std::string(trim_white_space(*found)) : std::string();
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
      return std::unexpected(db.error());
    auto query = db->prepare(kProvidersQuery);
    if (!query)
      return std::unexpected(query.error());
    for (;;) {
      auto row = query->step();
      if (!row) {
        // A row that cannot be read ends the reading; it counts as skipped.
        ++counts.skipped;
        break;
      }
      if (!*row)
        break;
      auto profile = profile_from_row(*query);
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
