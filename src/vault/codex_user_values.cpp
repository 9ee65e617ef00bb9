// The user's own values that a route writes over, kept to be put back: the record of what we
// wrote and what it replaced, and the user's auth.json and custom provider table in the keychain.
#include "vault/codex_config.h"
#include "vault/codex_config_internal.h"

#include "core/keychain_items.h"
#include "util/file_helpers.h"
#include "util/json_value.h"
#include "util/unicode_text.h"

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace velmora::codex_config_detail {

namespace {

std::string unreadable_record_text(const CodexUserKeep& keep, std::string_view why) {
  return "无法读取被替换的原有设置的记录 " + to_utf8_lossy(keep.record_file.native()) + "（" +
         std::string(why) + "）" + std::string(kUnchanged);
}

}  // namespace

std::expected<UserValuesRecord, std::string> load_user_values(const CodexUserKeep& keep) {
  UserValuesRecord record;
  auto bytes = read_whole_file(keep.record_file, kMaxCodexFileBytes);
  if (!bytes) {
    // Only a record that is not there means that nothing of the user's is kept; one that is
    // there but out of reach may say that the keychain holds their key.
    if (bytes.error().missing)
      return record;
    return std::unexpected(unreadable_record_text(keep, file_error_text(bytes.error())));
  }
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (!doc.is_object())
    return std::unexpected(unreadable_record_text(keep, "内容已损坏"));
  return parse_user_values(doc);
}

UserValuesRecord parse_user_values(const nlohmann::json& doc) {
  UserValuesRecord record;
  auto text_of = [](const nlohmann::json& object, const char* name) -> std::optional<std::string> {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
      return std::nullopt;
    return it->get<std::string>();
  };
  record.auth_written = text_of(doc, "authWritten").value_or("");
  if (auto it = doc.find("authKept"); it != doc.end() && it->is_boolean())
    record.auth_kept = it->get<bool>();
  record.provider_written = text_of(doc, "providerWritten").value_or("");
  if (auto it = doc.find("providerKept"); it != doc.end() && it->is_boolean())
    record.provider_kept = it->get<bool>();
  record.provider_line = text_of(doc, "providerLine");
  if (auto values = doc.find("values"); values != doc.end() && values->is_object()) {
    for (auto& [key, value] : values->items()) {
      if (value.is_object())
        record.values[key] = {text_of(value, "written"), text_of(value, "users")};
    }
  }
  return record;
}

std::string render_user_values(const UserValuesRecord& record) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["authWritten"] = record.auth_written;
  doc["authKept"] = record.auth_kept;
  doc["providerWritten"] = record.provider_written;
  doc["providerKept"] = record.provider_kept;
  doc["providerLine"] =
      record.provider_line ? nlohmann::ordered_json(*record.provider_line) : nullptr;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (const auto& [key, value] : record.values) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["written"] = value.written ? nlohmann::ordered_json(*value.written) : nullptr;
    entry["users"] = value.users ? nlohmann::ordered_json(*value.users) : nullptr;
    values[key] = std::move(entry);
  }
  doc["values"] = std::move(values);
  return compact_json(doc);
}

std::expected<void, std::string> save_user_values(const CodexUserKeep& keep,
                                                  const UserValuesRecord& record) {
  auto written = write_private_file_atomically(keep.record_file, render_user_values(record));
  if (!written)
    return std::unexpected("无法保存被替换的原有设置（" + file_error_text(written.error()) + "）" +
                           std::string(kUnchanged));
  return {};
}

std::expected<void, std::string> keep_user_auth(const CodexUserKeep& keep,
                                                UserValuesRecord& record,
                                                std::string_view bytes) {
  auto stored = write_keychain_item(keep.keychain, kUserAuthItem, bytes);
  if (!stored)
    return std::unexpected("无法把原有的 auth.json 保存到钥匙串（" + stored.error() + "）" +
                           std::string(kUnchanged));
  record.auth_kept = true;
  return {};
}

namespace {

std::string unreadable_item_text(const CodexUserKeep& keep,
                                 std::string_view what,
                                 std::int32_t status) {
  return "无法从钥匙串读取原有的 " + std::string(what) + "（" +
         keychain_error_text(keep.keychain, status) + "）" + std::string(kUnchanged);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> kept_user_auth(const CodexUserKeep& keep) {
  auto bytes = read_keychain_item(keep.keychain, kUserAuthItem);
  if (!bytes) {
    if (bytes.error() == kKeychainItemNotFound)
      return std::nullopt;
    return std::unexpected(unreadable_item_text(keep, "auth.json", bytes.error()));
  }
  return std::string(bytes->begin(), bytes->end());
}

std::string keepable_custom_table(const TomlDocument& doc, const std::vector<std::string>& lines) {
  const toml::table& custom = *doc.root["model_providers"]["custom"].as_table();
  std::string text = joined(lines);
  try {
    toml::table alone = toml::parse(text);
    const toml::table* providers = alone["model_providers"].as_table();
    if (alone.size() == 1 && providers && providers->size() == 1 &&
        alone["model_providers"]["custom"].is_table() &&
        *alone["model_providers"]["custom"].as_table() == custom)
      return text;
  } catch (const toml::parse_error&) {
  }
  // Written with headers of their own ([model_providers.custom] and its sub-tables), so that
  // it stands after any table of the file.
  toml::table copy = custom;
  auto with_headers = [](auto& self, toml::table& table) -> void {
    table.is_inline(false);
    for (auto&& [key, child] : table) {
      if (toml::table* sub = child.as_table())
        self(self, *sub);
    }
  };
  with_headers(with_headers, copy);
  toml::table wrapper;
  wrapper.insert("model_providers", toml::table{{"custom", std::move(copy)}});
  std::ostringstream out;
  out << toml::toml_formatter(wrapper);
  return out.str() + "\n";
}

std::expected<std::optional<KeptProvider>, std::string> kept_user_provider(
    const CodexUserKeep& keep) {
  auto bytes = read_keychain_item(keep.keychain, kUserProviderItem);
  if (!bytes) {
    if (bytes.error() == kKeychainItemNotFound)
      return std::nullopt;
    return std::unexpected(unreadable_item_text(keep, "model_providers.custom", bytes.error()));
  }
  std::string text(bytes->begin(), bytes->end());
  try {
    toml::table alone = toml::parse(text);
    const toml::table* custom = alone["model_providers"]["custom"].as_table();
    if (!custom)
      return std::nullopt;
    return KeptProvider{split_toml_lines(text), *custom};
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace velmora::codex_config_detail
