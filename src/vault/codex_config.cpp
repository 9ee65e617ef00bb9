// Pointing Codex at a profile or back at OpenAI's own sign-in: config.toml read for editing,
// the edit checked before it is written, the user's own values kept and put back, and the
// official sign-in recognised and kept in the vault.
#include "vault/codex_config.h"
#include "vault/codex_config_internal.h"

#include "core/keychain_items.h"
#include "util/base64.h"
#include "util/file_helpers.h"
#include "util/hex.h"
#include "util/json_value.h"
#include "util/unicode_text.h"
#include "util/url.h"
#include "vault/endpoint.h"

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace velmora {

namespace fs = std::filesystem;

using namespace codex_config_detail;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// --- what a written config.toml must hold ---------------------------------------------------

toml::table without_our_values(toml::table root) {
  for (std::string_view key : kOwnTopLevelKeys)
    root.erase(key);
  if (toml::table* providers = root["model_providers"].as_table()) {
    providers->erase("custom");
    if (providers->empty())
      root.erase("model_providers");
  }
  return root;
}

std::string check_failed(std::string_view what) {
  return "改写后的 config.toml 未通过校验（" + std::string(what) + "）" + std::string(kUnchanged);
}

// Where a parse error of the edited text lies: a line of the user's file, or one of ours.
std::string edited_parse_error(const toml::parse_error& error, const EditedText& edited) {
  const toml::source_position& at = error.source().begin;
  std::size_t line = at.line > 0 ? at.line - 1 : 0;
  if (line < edited.origin.size() && edited.origin[line]) {
    return "改写后的 config.toml 无法解析（原文件第 " + std::to_string(*edited.origin[line] + 1) +
           " 行第 " + std::to_string(at.column) + " 列）" + std::string(kUnchanged);
  }
  return "改写后的 config.toml 无法解析（Velmora 写入的内容有误）" + std::string(kUnchanged);
}

// The edited text parses, keeps every value of the user's as the original had it, and holds
// the provider we meant (with the profile's table, the user's own one put back, or without any
// custom table).
std::expected<void, std::string> check_edited_config(toml::table before,
                                                     const EditedText& edited,
                                                     std::string_view provider,
                                                     const Profile* profile,
                                                     const toml::table* users_custom = nullptr) {
  toml::table root;
  try {
    root = toml::parse(edited.text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(edited_parse_error(error, edited));
  }
  if (root["model_provider"].value<std::string>() != std::string(provider))
    return std::unexpected(check_failed("model_provider"));
  toml::node_view custom = root["model_providers"]["custom"];
  if (profile) {
    if (root["model"].value<std::string>() != profile->model ||
        root["model_reasoning_effort"].value<std::string>() != profile->reasoningEffort ||
        root["disable_response_storage"].value<bool>() != true) {
      return std::unexpected(check_failed("model"));
    }
    if (!custom.is_table() || custom["name"].value<std::string>() != profile->name ||
        custom["base_url"].value<std::string>() != without_trailing_slashes(profile->endpointUrl) ||
        custom["wire_api"].value<std::string>() != "responses" ||
        custom["requires_openai_auth"].value<bool>() != true ||
        custom["experimental_bearer_token"].value<std::string>() != profile->apiKey ||
        custom.as_table()->size() != 5) {
      return std::unexpected(check_failed("model_providers.custom"));
    }
  } else if (root.contains("experimental_bearer_token") ||
             (users_custom ? !custom.is_table() || *custom.as_table() != *users_custom
                           : static_cast<bool>(custom))) {
    return std::unexpected(check_failed("model_providers.custom"));
  }
  if (without_our_values(std::move(before)) != without_our_values(std::move(root)))
    return std::unexpected(check_failed("原有内容有变"));
  return {};
}

// A top-level `profile = "x"`: today's Codex refuses it (its command line does not start,
// its app server drops the whole file for its defaults). When that profile names a model
// provider other than `provider`, nothing is written; otherwise the files are written and the
// warning says what the line does to Codex.
void check_selected_profile(const toml::table& root,
                            std::string_view provider,
                            CodexWriteNotes& notes) {
  std::optional<std::string> name = root["profile"].value<std::string>();
  if (!name)
    return;
  const std::string refused = "config.toml 顶层选用了配置档“" + *name +
                              "”（profile 一行），当前的 Codex 已不再支持这一行：带着它，Codex "
                              "命令行无法启动，Codex 应用会忽略整个 config.toml。";
  const std::string remedy = "请删除 ~/.codex/config.toml 顶层的 profile 行";
  std::optional<std::string> chosen =
      root["profiles"][*name]["model_provider"].value<std::string>();
  if (chosen && *chosen != provider) {
    notes.not_applied = refused + "config.toml 和 auth.json 均保持原样；" + remedy + "后重试。";
    return;
  }
  notes.warning = refused + remedy + "。";
}

// config.toml read for editing, parsed once: a missing file is the empty text; one that
// cannot be read, is not UTF-8 or does not parse is refused. A byte-order mark is dropped
// (Codex reads the file either way; other TOML readers do not accept one).
std::expected<TomlDocument, std::string> read_config_for_edit(const fs::path& config_path) {
  auto target = resolve_link_target(config_path);
  if (!target)
    return std::unexpected("无法读取 config.toml（" + file_error_text(target.error()) + "）" +
                           std::string(kUnchanged));
  FileBefore before = read_file_before(*target);
  if (before.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 config.toml（" + file_error_text(before.error) + "）" +
                           std::string(kUnchanged));
  std::string text = std::move(before.bytes);
  if (!is_valid_utf8(text))
    return std::unexpected("config.toml 不是 UTF-8 文本" + std::string(kUnchanged));
  if (text.starts_with(kUtf8Bom))
    text.erase(0, kUtf8Bom.size());
  auto doc = read_toml_document(text);
  if (doc)
    return doc;
  if (auto collapsed = collapse_own_duplicate_keys(text)) {
    if (auto repaired = read_toml_document(*collapsed))
      return repaired;
  }
  return std::unexpected(std::move(doc.error()));  // where the user's own file is wrong
}

std::vector<std::string> custom_provider_lines(const Profile& profile) {
  return {
      "[model_providers.custom]",
      "name = " + toml_string(profile.name),
      "base_url = " + toml_string(without_trailing_slashes(profile.endpointUrl)),
      "wire_api = \"responses\"",
      "requires_openai_auth = true",
      "experimental_bearer_token = " + toml_string(profile.apiKey),
  };
}

// --- what a route replaced of the user's own ------------------------------------------------

// The keys a route sets whose user values official mode puts back.
constexpr std::string_view kUserValueKeys[] = {"model", "model_reasoning_effort",
                                               "disable_response_storage"};
// The keys whose user lines a route records: those, and the model_provider line.
constexpr std::string_view kRecordedKeys[] = {"model", "model_reasoning_effort",
                                              "disable_response_storage", "model_provider"};

// The provider a model_provider line (as key_lines gives it) selects; "" when it selects none.
std::string selected_provider_of(const std::optional<std::string>& line) {
  if (!line)
    return "";
  try {
    return toml::parse(*line)["model_provider"].value<std::string>().value_or("");
  } catch (const toml::parse_error&) {
    return "";
  }
}

// What every write of Codex's files starts with: Codex's folder made, a change of the two files
// cut short settled first (when the user's values are kept), config.toml read for editing and
// checked for a selected profile that `provider` would not reach. `notes` gets what the check
// found; none when Codex would not follow, and nothing is to be written.
std::expected<std::optional<TomlDocument>, std::string> open_config_for_write(
    const fs::path& codex_home,
    std::string_view provider,
    CodexWriteNotes* notes,
    const CodexUserKeep* keep) {
  if (auto made = ensure_dir_all(codex_home); !made)
    return std::unexpected(folder_error_text(codex_home, made.error()));
  if (keep) {
    if (auto settled = settle_codex_change(*keep); !settled)
      return std::unexpected(std::move(settled.error()));
  }
  auto doc = read_config_for_edit(codex_config_file(codex_home));
  if (!doc)
    return std::unexpected(std::move(doc.error()));
  CodexWriteNotes found;
  check_selected_profile(doc->root, provider, found);
  if (notes)
    *notes = found;
  if (!found.not_applied.empty())
    return std::nullopt;
  return std::optional<TomlDocument>(std::move(*doc));
}

}  // namespace

std::string read_codex_config_text(const fs::path& codex_home) {
  auto bytes = read_whole_file(codex_config_file(codex_home), kMaxCodexFileBytes);
  if (!bytes || !is_valid_utf8(*bytes))
    return "";
  return std::move(*bytes);
}

std::expected<void, std::string> write_codex_config_for_profile(const fs::path& codex_home,
                                                                const Profile& profile,
                                                                CodexWriteNotes* notes,
                                                                const CodexUserKeep* keep) {
  if (auto valid = validate_endpoint_url(profile.endpointUrl); !valid)
    return std::unexpected(std::move(valid.error()));
  auto opened = open_config_for_write(codex_home, "custom", notes, keep);
  if (!opened)
    return std::unexpected(std::move(opened.error()));
  if (!*opened)
    return {};
  std::optional<TomlDocument>& doc = *opened;

  ConfigEdit edit;
  add_stale_key_edits(doc->root, edit);
  edit.keys.push_back({"model_provider", "model_provider = \"custom\""});
  edit.keys.push_back({"model", "model = " + toml_string(profile.model)});
  edit.keys.push_back({"model_reasoning_effort",
                       "model_reasoning_effort = " + toml_string(profile.reasoningEffort)});
  edit.keys.push_back({"disable_response_storage", "disable_response_storage = true"});
  edit.replace_custom = true;
  edit.custom_lines = custom_provider_lines(profile);
  auto edited = apply_config_edit(*doc, edit);
  if (!edited)
    return std::unexpected(std::move(edited.error()));

  nlohmann::json auth = nlohmann::json::object();
  auth["OPENAI_API_KEY"] = profile.apiKey;
  auth["auth_mode"] = "apikey";
  std::string auth_bytes = compact_json(auth);

  // Before anything is written over: the user's own values and auth.json are kept, the first
  // time a value or file that we did not write goes.
  UserValuesRecord record;
  std::string record_before;
  if (keep) {
    auto loaded = load_user_values(*keep);
    if (!loaded)
      return std::unexpected(std::move(loaded.error()));
    record = std::move(*loaded);
    record_before = render_user_values(record);
    for (std::string_view key : kRecordedKeys) {
      std::optional<std::string> now = key_lines(*doc, key);
      auto& value = record.values[std::string(key)];
      if (now != value.written)
        value.users = now;
      for (const KeyEdit& key_edit : edit.keys) {
        if (key_edit.key == key)
          value.written = key_edit.line;
      }
    }
  }
  // The user's own custom table (one we did not write) and the model_provider line that
  // selects it, before ours replaces them.
  std::optional<std::string> users_provider;
  if (keep) {
    auto table = custom_table_lines(*doc);
    if (table && !is_our_custom_table(*doc, *table, record.provider_written)) {
      users_provider = keepable_custom_table(*doc, *table);
      record.provider_line.reset();
      if (doc->root["model_provider"].value<std::string>() == "custom")
        record.provider_line = key_lines(*doc, "model_provider");
    }
    record.provider_written = sha256_hex(joined(edit.custom_lines));
  }
  if (auto checked = check_edited_config(std::move(doc->root), *edited, "custom", &profile);
      !checked)
    return checked;
  if (keep) {
    if (users_provider) {
      auto stored = write_keychain_item(keep->keychain, kUserProviderItem, *users_provider);
      if (!stored)
        return std::unexpected("无法把原有的 model_providers.custom 保存到钥匙串（" +
                               stored.error() + "）" + std::string(kUnchanged));
      record.provider_kept = true;
    }
    auto old_auth = read_auth_before(codex_auth_file(codex_home));
    if (!old_auth)
      return std::unexpected(std::move(old_auth.error()));
    if (old_auth->state == FileBefore::State::read && !is_official_auth_json(old_auth->bytes) &&
        sha256_hex(old_auth->bytes) != record.auth_written) {
      if (auto kept = keep_user_auth(*keep, record, old_auth->bytes); !kept)
        return kept;
    }
    record.auth_written = sha256_hex(auth_bytes);
    // A start that finds both files as this write would leave them, and the record as it would
    // be saved, has nothing to write. A switch always records its change.
    if (!keep->target && !users_provider && render_user_values(record) == record_before &&
        codex_files_hold(codex_auth_file(codex_home), auth_bytes, codex_config_file(codex_home),
                         edited->text)) {
      return {};
    }
    // The record goes in the change's own record, made durable before either file is touched:
    // it is saved once both files hold, or by the settle after a cut.
    ChangeAfterwards afterwards;
    afterwards.record = std::move(record);
    return write_codex_files_as_one_change(*keep, codex_auth_file(codex_home), auth_bytes,
                                           codex_config_file(codex_home), edited->text, afterwards);
  }
  return write_codex_files(codex_auth_file(codex_home), auth_bytes, codex_config_file(codex_home),
                           edited->text);
}

std::expected<void, std::string> apply_official_codex_config(const VaultState& vault,
                                                             const fs::path& codex_home,
                                                             bool restore,
                                                             CodexWriteNotes* notes,
                                                             const CodexUserKeep* keep) {
  auto opened = open_config_for_write(codex_home, "openai", notes, keep);
  if (!opened)
    return std::unexpected(std::move(opened.error()));
  if (!*opened)
    return {};
  std::optional<TomlDocument>& doc = *opened;

  UserValuesRecord record;
  if (keep) {
    auto loaded = load_user_values(*keep);
    if (!loaded)
      return std::unexpected(std::move(loaded.error()));
    record = std::move(*loaded);
  }

  // A custom table that is not the one we wrote is the user's: it stays. Ours goes, and the
  // user's own that a route replaced comes back in its place.
  auto table = custom_table_lines(*doc);
  const bool table_ours =
      table && (!keep || is_our_custom_table(*doc, *table, record.provider_written));
  const bool table_users = table && !table_ours;
  std::optional<KeptProvider> users_provider;
  if (keep && record.provider_kept && !table_users) {
    auto kept = kept_user_provider(*keep);
    if (!kept)
      return std::unexpected(std::move(kept.error()));
    users_provider = std::move(*kept);
  }
  const bool custom_remains = table_users || users_provider.has_value();
  std::optional<toml::table> expected_custom;
  if (table_users)
    expected_custom = *doc->root["model_providers"]["custom"].as_table();
  else if (users_provider)
    expected_custom = users_provider->table;

  // The model_provider line: one we wrote goes back to the user's own (or to "openai" when they
  // had none); one of the user's stays. Either way it never names a custom table that is gone.
  const std::optional<std::string> current_line = key_lines(*doc, "model_provider");
  std::optional<std::string> users_line;
  std::optional<std::string> written_line;
  if (auto it = record.values.find("model_provider"); it != record.values.end()) {
    users_line = it->second.users;
    written_line = it->second.written;
  } else if (users_provider) {
    users_line = record.provider_line;  // a record of an older version
  }
  const bool line_ours = !keep || !current_line || current_line == written_line ||
                         (selected_provider_of(current_line) == "custom" && table_ours);
  const std::string kOpenAiLine = "model_provider = \"openai\"";
  std::optional<std::string> new_line = current_line;
  if (line_ours)
    new_line = users_line ? users_line : std::optional<std::string>(kOpenAiLine);
  if (selected_provider_of(new_line) == "custom" && !custom_remains)
    new_line = kOpenAiLine;
  if (selected_provider_of(new_line).empty())
    new_line = kOpenAiLine;

  ConfigEdit edit;
  add_stale_key_edits(doc->root, edit);
  if (new_line != current_line)
    edit.keys.push_back({"model_provider", new_line});
  edit.keys.push_back({"experimental_bearer_token", std::nullopt});
  // The keys a route set go back to the user's own lines (or away, when the user had none),
  // unless the user changed them since.
  for (std::string_view key : kUserValueKeys) {
    auto it = record.values.find(key);
    if (it == record.values.end() || !it->second.written)
      continue;
    if (key_lines(*doc, key) == it->second.written)
      edit.keys.push_back({std::string(key), it->second.users});
  }
  edit.replace_custom = !table_users;
  if (users_provider)
    edit.custom_lines = users_provider->lines;
  auto edited = apply_config_edit(*doc, edit);
  if (!edited)
    return std::unexpected(std::move(edited.error()));
  if (auto checked =
          check_edited_config(std::move(doc->root), *edited, selected_provider_of(new_line),
                              nullptr, expected_custom ? &*expected_custom : nullptr);
      !checked)
    return checked;

  auto current = read_auth_before(codex_auth_file(codex_home));
  if (!current)
    return std::unexpected(std::move(current.error()));
  std::optional<std::string> auth;
  bool put_back_users = false;
  if (current->state == FileBefore::State::read && is_official_auth_json(current->bytes)) {
    auth = std::move(current->bytes);
  } else {
    // An auth.json of the user's own that is about to be replaced or removed is kept first.
    if (keep && current->state == FileBefore::State::read &&
        sha256_hex(current->bytes) != record.auth_written) {
      if (auto kept = keep_user_auth(*keep, record, current->bytes); !kept)
        return kept;
      if (auto saved = save_user_values(*keep, record); !saved)
        return saved;
    }
    if (restore && !vault.officialAuthBase64.empty()) {
      auth = base64_decode(vault.officialAuthBase64);
      if (auth && !is_official_auth_json(*auth))
        auth.reset();
    }
    if (!auth && keep && record.auth_kept) {
      auto kept = kept_user_auth(*keep);
      if (!kept)
        return std::unexpected(std::move(kept.error()));
      auth = std::move(*kept);
      put_back_users = auth.has_value();
    }
  }
  if (!keep)
    return write_codex_files(codex_auth_file(codex_home), auth, codex_config_file(codex_home),
                             edited->text);
  // Once the files hold: the file is the user's again, what we wrote is gone, and so is our
  // copy of theirs.
  ChangeAfterwards afterwards;
  if (put_back_users) {
    afterwards.delete_user_auth = true;
    record.auth_kept = false;
  }
  if (users_provider) {
    afterwards.delete_user_provider = true;
    record.provider_kept = false;
    record.provider_line.reset();
  }
  record.auth_written.clear();
  record.provider_written.clear();
  record.values.clear();
  afterwards.record = std::move(record);
  return write_codex_files_as_one_change(*keep, codex_auth_file(codex_home), auth,
                                         codex_config_file(codex_home), edited->text, afterwards);
}

bool codex_config_detail::is_our_custom_table(const TomlDocument& doc,
                                              const std::vector<std::string>& lines,
                                              std::string_view written) {
  if (written.empty())
    return false;
  if (sha256_hex(joined(lines)) == written)
    return true;
  // Ours written in another form (inside an inline model_providers): the same table as the
  // lines we write for it.
  const toml::table* custom = doc.root["model_providers"]["custom"].as_table();
  if (!custom || custom->size() != 5)
    return false;
  auto name = (*custom)["name"].value<std::string>();
  auto base_url = (*custom)["base_url"].value<std::string>();
  auto key = (*custom)["experimental_bearer_token"].value<std::string>();
  if (!name || !base_url || !key || (*custom)["wire_api"].value<std::string>() != "responses" ||
      (*custom)["requires_openai_auth"].value<bool>() != true)
    return false;
  const std::vector<std::string> canonical = {
      "[model_providers.custom]",
      "name = " + toml_string(*name),
      "base_url = " + toml_string(*base_url),
      "wire_api = \"responses\"",
      "requires_openai_auth = true",
      "experimental_bearer_token = " + toml_string(*key),
  };
  return sha256_hex(joined(canonical)) == written;
}

bool is_official_auth_json(std::string_view bytes) {
  // The library takes a NUL byte for the end of the text; in JSON it can only be an error.
  if (bytes.find('\0') != std::string_view::npos)
    return false;
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return false;
  if (auto it = doc.find("auth_mode");
      it != doc.end() && it->is_string() &&
      ascii_iequals(it->get_ref<const std::string&>(), "chatgpt")) {
    return true;
  }
  if (auto it = doc.find("tokens"); it != doc.end() && it->is_object() && !it->empty())
    return true;
  return false;
}

bool capture_official_auth(VaultState& vault, const fs::path& codex_home) {
  auto bytes = read_whole_file(codex_auth_file(codex_home), kMaxCodexFileBytes);
  if (!bytes || !is_official_auth_json(*bytes))
    return false;
  std::string encoded = base64_encode(*bytes);
  bool changed = encoded != vault.officialAuthBase64;
  vault.officialAuthBase64 = std::move(encoded);
  return changed;
}

std::expected<bool, std::string> capture_official_auth_strictly(VaultState& vault,
                                                                const fs::path& codex_home) {
  auto current = read_auth_before(codex_auth_file(codex_home));
  if (!current)
    return std::unexpected(std::move(current.error()));
  if (current->state != FileBefore::State::read || !is_official_auth_json(current->bytes))
    return false;
  vault.officialAuthBase64 = base64_encode(current->bytes);
  return true;
}

std::string codex_selected_profile_conflict(const fs::path& codex_home, std::string_view provider) {
  auto doc = read_config_for_edit(codex_config_file(codex_home));
  if (!doc)
    return "";
  CodexWriteNotes notes;
  check_selected_profile(doc->root, provider, notes);
  return notes.not_applied;
}

}  // namespace velmora
