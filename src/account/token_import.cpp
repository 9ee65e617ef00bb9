#include "account/token_import.h"

#include "account/account.h"
#include "account/relay_client.h"
#include "core/app_state.h"
#include "core/reporter.h"
#include "platform/platform_texts.h"
#include "util/json_value.h"
#include "util/unicode_text.h"
#include "util/user_message.h"
#include "vault/endpoint.h"
#include "vault/profile_id.h"
#include "vault/routes.h"
#include "vault/vault.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

namespace velmora {

namespace {

using nlohmann::json;

// The listing reads until it ends; these stop a relay that never ends it (both record locks
// are held meanwhile). 1000 pages of 100 are far beyond any real account.
constexpr std::uint32_t kMaxTokenPages = 1000;
constexpr std::chrono::seconds kMaxListingTime{60};
constexpr std::size_t kTokenPageSize = 100;
constexpr std::string_view kListingUnfinished = "令牌列表没有读完整，未创建或修改任何令牌。";

json make_step_message(std::string_view state) {
  json m = json::object();
  m["type"] = "step";
  m["id"] = "import-api";
  m["state"] = std::string(state);
  return m;
}

json make_info_log(const std::string& label) {
  json m = json::object();
  m["type"] = "log";
  m["level"] = "info";
  m["message"] = label;
  return m;
}

json make_ids_body(const std::vector<std::int64_t>& ids) {
  json body = json::object();
  body["ids"] = make_json_id_array(ids);
  return body;
}

// The items of one listing page.
std::vector<json> page_items(const json& data) {
  if (data.is_array())
    return std::vector<json>(data.begin(), data.end());
  if (data.is_object()) {
    for (const char* name : {"items", "data", "value"}) {
      auto it = data.find(name);
      if (it == data.end())
        continue;
      if (it->is_array())
        return std::vector<json>(it->begin(), it->end());
      return {};
    }
  }
  return {};
}

std::uint64_t page_total(const json& data) {
  if (!data.is_object())
    return 0;
  double total = read_json_f64(json_member(data, "total"));
  if (std::isnan(total) || total <= 0)
    return 0;
  if (total >= 18446744073709551615.0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

// The first listed token of that name with a usable id; those without one are skipped, each
// with a warning naming it.
const json* find_token_by_name(const std::vector<json>& tokens,
                               std::string_view name,
                               std::vector<std::string>& warnings) {
  for (const json& token : tokens) {
    if (!token.is_object())
      continue;
    auto it = token.find("name");
    if (it == token.end() || !it->is_string() || it->get_ref<const std::string&>() != name)
      continue;
    if (read_listed_token_id(token))
      return &token;
    const json* id = json_member(token, "id");
    std::string warning = "令牌 " + std::string(name) + " 的 id（" +
                          (id ? compact_json(*id) : std::string("缺失")) +
                          "）不是有效的整数，已跳过它。";
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end())
      warnings.push_back(std::move(warning));
  }
  return nullptr;
}

bool is_integer_equal(const json* value, std::int64_t id) {
  if (!value || !value->is_number_integer())
    return false;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    return id >= 0 && u == static_cast<std::uint64_t>(id);
  }
  return value->get<std::int64_t>() == id;
}

// A member "key", or "token" when "key" is absent.
const json* key_or_token(const json& object) {
  if (const json* key = json_member(object, "key"))
    return key;
  return json_member(object, "token");
}

// Statuses of a relay token: 1 enabled, 2 disabled, 3 expired, 4 exhausted.
constexpr std::int64_t kTokenDisabled = 2;
constexpr std::int64_t kTokenExpired = 3;

std::string_view trailing_slashes_removed(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::int64_t> read_listed_token_id(const json& token) {
  const json* id = json_member(token, "id");
  if (!id || !id->is_number_integer())
    return std::nullopt;
  if (id->is_number_unsigned() &&
      id->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return read_token_id(token);
}

std::int64_t read_token_id(const json& token) {
  const json* id = json_member(token, "id");
  if (!id || !id->is_number_integer())
    return 0;
  if (id->is_number_unsigned()) {
    auto u = id->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(u);
  }
  return id->get<std::int64_t>();
}

std::optional<std::string> token_status_warning(const json& token, std::string_view name) {
  const json* status = json_member(token, "status");
  if (!status || !status->is_number_integer())
    return std::nullopt;
  std::int64_t value = status->get<std::int64_t>();
  if (value == kTokenDisabled)
    return "令牌 " + std::string(name) + " 在中转服务上已被禁用，它的 API 密钥会被拒绝。";
  if (value == kTokenExpired)
    return "令牌 " + std::string(name) + " 在中转服务上已过期，它的 API 密钥会被拒绝。";
  return std::nullopt;
}

json make_token_settings(const ExpectedToken& row, std::optional<std::int64_t> id) {
  json body = json::object();
  body["name"] = std::string(row.name);
  body["expired_time"] = -1;
  body["remain_quota"] = 0;
  body["unlimited_quota"] = true;
  body["model_limits_enabled"] = false;
  body["model_limits"] = "";
  body["allow_ips"] = "";
  body["group"] = std::string(row.group);
  body["cross_group_retry"] = false;
  if (id)
    body["id"] = *id;
  return body;
}

json make_json_id_array(const std::vector<std::int64_t>& ids) {
  json array = json::array();
  for (std::int64_t id : ids)
    array.push_back(id);
  return array;
}

std::string format_token_id(std::int64_t id) {
  return std::to_string(id);
}

std::optional<std::string> normalize_token_key(std::string_view key) {
  key = trim_white_space(key);
  if (key.empty() || key == "sk-" || key == "sk")
    return std::nullopt;
  if (key.starts_with("sk-"))
    return std::string(key);
  while (key.starts_with("sk"))
    key.remove_prefix(2);
  while (key.starts_with('-'))
    key.remove_prefix(1);
  // Nothing but the prefix left ("sksk", "sk--") is no key either.
  if (key.empty())
    return std::nullopt;
  return "sk-" + std::string(key);
}

std::optional<std::string> find_token_key(const json& container,
                                          std::int64_t id,
                                          std::string_view name) {
  std::string raw;
  if (container.is_object()) {
    const json* entry = json_member(container, format_token_id(id));
    if (!entry)
      entry = json_member(container, name);
    if (!entry)
      return std::nullopt;
    if (entry->is_string()) {
      raw = entry->get<std::string>();
    } else if (entry->is_object()) {
      raw = render_json_value_text(key_or_token(*entry));
    }
  } else if (container.is_array()) {
    const json* found = nullptr;
    for (const json& element : container) {
      if (!element.is_object())
        continue;
      const json* element_id = json_member(element, "id");
      if (!element_id)
        element_id = json_member(element, "token_id");
      const json* element_name = json_member(element, "name");
      if (is_integer_equal(element_id, id) ||
          (element_name && element_name->is_string() &&
           element_name->get_ref<const std::string&>() == name)) {
        found = &element;
        break;
      }
    }
    if (!found)
      return std::nullopt;
    raw = render_json_value_text(key_or_token(*found));
  } else {
    return std::nullopt;
  }
  return normalize_token_key(raw);
}

Task<std::expected<std::vector<json>, std::string>> list_account_tokens(
    AccountState& account,
    HttpClient& client,
    Keychain& keychain,
    std::function<void(std::uint32_t)> on_page) {
  std::vector<json> tokens;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t page = 1;; ++page) {
    if (page > kMaxTokenPages) {
      co_return std::unexpected("令牌列表读了 " + std::to_string(kMaxTokenPages) +
                                " 页仍未结束，已停止读取，未创建或修改任何令牌。");
    }
    if (std::chrono::steady_clock::now() - started > kMaxListingTime) {
      co_return std::unexpected("令牌列表读了 " + std::to_string(kMaxListingTime.count()) +
                                " 秒（" + std::to_string(page - 1) +
                                " 页）仍未结束，已停止读取，未创建或修改任何令牌。");
    }
    if (on_page)
      on_page(page);
    std::string path = "/api/token/?p=" + std::to_string(page) + "&page_size=100";
    std::string method = "GET";
    std::optional<json> no_body;
    auto reply = co_await send_authed_request(std::move(path), std::move(method),
                                              std::move(no_body), account, client, keychain);
    if (!reply)
      co_return std::unexpected(std::move(reply.error()));
    std::vector<json> items = page_items(*reply);
    std::size_t count = items.size();
    std::move(items.begin(), items.end(), std::back_inserter(tokens));
    std::uint64_t total = page_total(*reply);
    // The list ends with a short page, or when the reported total is reached. A relay that
    // reports a total gets asked until it is reached (a short page before it means smaller
    // pages), and an empty page short of it leaves the listing unfinished.
    if (total > 0) {
      if (tokens.size() >= total)
        co_return tokens;
      if (count == 0)
        co_return std::unexpected(std::string(kListingUnfinished));
    } else if (count < kTokenPageSize) {
      co_return tokens;
    }
  }
}

std::optional<Profile> next_account_profile(const TokenKeyPair& pair, const std::string& endpoint) {
  std::string name(trim_white_space(pair.first));
  std::string key(trim_white_space(pair.second));
  if (name.empty() || key.empty() || has_retired_line_marker(name))
    return std::nullopt;
  Profile profile;
  profile.id = make_profile_id("account", name);
  profile.name = name;
  profile.source = "Velmora";
  profile.sourceId = name;
  profile.endpointUrl = endpoint;
  profile.apiKey = std::move(key);
  return profile;
}

std::expected<void, std::string> merge_account_profiles(Keychain& keychain,
                                                        VaultState& vault,
                                                        const std::vector<TokenKeyPair>& pairs,
                                                        std::string_view endpoint,
                                                        bool rebuild) {
  auto normalized = validate_endpoint_url(endpoint);
  if (!normalized)
    return std::unexpected(std::move(normalized.error()));
  if (auto elsewhere = check_endpoint_host_resolves_elsewhere(*normalized); !elsewhere)
    return elsewhere;
  // A key is taken in only within a profile's bounds: none of a relay's making weighs on the
  // keyring or the page.
  for (const TokenKeyPair& pair : pairs) {
    if (pair.first.size() > kMaxProfileFieldBytes || pair.second.size() > kMaxProfileKeyBytes)
      return std::unexpected(std::string(kTokenKeyTooLong));
  }
  std::vector<Profile> built;
  for (const TokenKeyPair& pair : pairs) {
    if (auto profile = next_account_profile(pair, *normalized))
      built.push_back(std::move(*profile));
  }
  if (built.size() != kExpectedTokenTable.size())
    return std::unexpected(std::string(kIncompleteKeys));

  // The vault in memory changes only with the stored one.
  VaultState before = vault;
  if (rebuild) {
    vault.profiles = built;
  } else {
    for (const Profile& profile : built) {
      auto same = std::find_if(vault.profiles.begin(), vault.profiles.end(),
                               [&](const Profile& p) { return p.id == profile.id; });
      if (same != vault.profiles.end()) {
        *same = profile;
      } else {
        vault.profiles.push_back(profile);
      }
    }
  }

  std::string target = built.front().id;
  if (find_profile_by_id(vault.profiles, vault.currentProfileId))
    target = vault.currentProfileId;
  if (!vault.officialMode)
    vault.currentProfileId = target;
  vault.lastApiProfileId = target;
  vault.retiredProfileNeedsReplacement = false;
  auto saved = save_vault(keychain, vault);
  if (!saved)
    vault = std::move(before);
  return saved;
}

namespace {

// What the import tells while it runs: the step's words and the percent it has reached.
using ImportStep = std::function<void(std::string meta, int percent)>;

// The keys container: the batch reply, or the keys fetched one by one when it fails.
Task<std::expected<json, std::string>> fetch_token_keys(AccountState& account,
                                                        HttpClient& client,
                                                        Keychain& keychain,
                                                        const std::vector<std::int64_t>& ids,
                                                        std::vector<std::string>& labels,
                                                        const ImportStep& on_step) {
  json container;
  std::string batch_path = "/api/token/batch/keys";
  std::string batch_method = "POST";
  std::optional<json> batch_body = make_ids_body(ids);
  auto batch = co_await send_authed_request(std::move(batch_path), std::move(batch_method),
                                            std::move(batch_body), account, client, keychain);
  if (batch) {
    const json& data = *batch;
    if (data.is_object()) {
      if (const json* keys = json_member(data, "keys")) {
        container = *keys;
      } else if (const json* value = json_member(data, "value")) {
        container = *value;
      } else {
        container = data;
      }
    } else {
      container = data;
    }
  } else {
    labels.push_back("batch-keys-fallback:" + format_user_message(std::move(batch.error())));
    container = json::object();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::int64_t id = ids[i];
      on_step("逐个读取令牌密钥：" + std::string(kExpectedTokenTable[i].name) + "（" +
                  std::to_string(i + 1) + "/" + std::to_string(ids.size()) + "）…",
              70 + static_cast<int>(i * 20 / ids.size()));
      std::string path = "/api/token/" + format_token_id(id) + "/key";
      std::string method = "POST";
      std::optional<json> no_body;
      auto single = co_await send_authed_request(std::move(path), std::move(method),
                                                 std::move(no_body), account, client, keychain);
      if (!single)
        co_return std::unexpected(std::move(single.error()));
      if (single->is_object()) {
        if (const json* key = key_or_token(*single); key && key->is_string())
          container[format_token_id(id)] = *key;
      }
    }
  }

  co_return container;
}

// Steps under both locks: everything from the sign-in check to the merge.
Task<std::expected<void, std::string>> run_locked_import(AccountState& account,
                                                         VaultState& vault,
                                                         HttpClient& client,
                                                         Keychain& keychain,
                                                         bool rebuild,
                                                         std::vector<std::string>& labels,
                                                         std::vector<std::string>& warnings,
                                                         const ImportStep& on_step) {
  if (auto signed_in = require_logged_in(account.loggedIn); !signed_in)
    co_return std::unexpected(std::move(signed_in.error()));
  std::string endpoint = std::string(trailing_slashes_removed(account.baseUrl)) + "/v1";

  // Page 1 is what the starting progress already says; from page 2 on the count shows.
  auto first = co_await list_account_tokens(account, client, keychain, [&](std::uint32_t page) {
    if (page >= 2)
      on_step("读取账号令牌…（第 " + std::to_string(page) + " 页）", 10);
  });
  if (!first)
    co_return std::unexpected(std::move(first.error()));

  const std::size_t count = kExpectedTokenTable.size();
  for (std::size_t i = 0; i < count; ++i) {
    const ExpectedToken& row = kExpectedTokenTable[i];
    const json* existing = find_token_by_name(*first, row.name, warnings);
    on_step(std::string(existing ? "更新令牌 " : "创建令牌 ") + std::string(row.name) + "（" +
                std::to_string(i + 1) + "/" + std::to_string(count) + "）…",
            15 + static_cast<int>(i * 45 / count));
    std::optional<std::int64_t> id;
    if (existing)
      id = read_token_id(*existing);
    std::optional<json> body = make_token_settings(row, id);
    std::string path = "/api/token/";
    std::string method = existing ? "PUT" : "POST";
    auto written = co_await send_authed_request(std::move(path), std::move(method), std::move(body),
                                                account, client, keychain);
    if (!written)
      co_return std::unexpected(std::move(written.error()));
    labels.push_back(std::string(row.name) + (existing ? ":updated" : ":created"));
  }

  auto second = co_await list_account_tokens(account, client, keychain, [&](std::uint32_t page) {
    on_step("核对已写入的令牌…（第 " + std::to_string(page) + " 页）", 62);
  });
  if (!second)
    co_return std::unexpected(std::move(second.error()));
  std::vector<std::int64_t> ids;
  for (const ExpectedToken& row : kExpectedTokenTable) {
    const json* token = find_token_by_name(*second, row.name, warnings);
    if (!token)
      co_return std::unexpected("创建后未找到令牌：" + std::string(row.name));
    ids.push_back(read_token_id(*token));
    if (auto warning = token_status_warning(*token, row.name))
      warnings.push_back(std::move(*warning));
  }

  on_step("读取 " + std::to_string(count) + " 个令牌的密钥…", 68);
  auto fetched = co_await fetch_token_keys(account, client, keychain, ids, labels, on_step);
  if (!fetched)
    co_return std::unexpected(std::move(fetched.error()));
  const json& container = *fetched;

  std::vector<TokenKeyPair> pairs;
  for (std::size_t i = 0; i < kExpectedTokenTable.size(); ++i) {
    std::string_view name = kExpectedTokenTable[i].name;
    auto key = find_token_key(container, ids[i], name);
    if (!key)
      co_return std::unexpected(std::string(kIncompleteKeys));
    pairs.emplace_back(std::string(name), std::move(*key));
  }

  on_step("保存 API 令牌到系统钥匙串…", 92);
  co_return merge_account_profiles(keychain, vault, pairs, endpoint, rebuild);
}

// Codex's files were written for the route that was current before the import. When the
// import removed that route (a rebuild) or changed its address or key (the tokens of another
// account), the files are written again for the route that is current now, so that the route
// the page names is the one Codex's files select. Called under the vault's lock.
void write_codex_files_for_new_current(Keychain& keychain,
                                       VaultState& vault,
                                       const std::optional<Profile>& before,
                                       const std::filesystem::path& codex_home,
                                       const std::filesystem::path& config_dir,
                                       Reporter& reporter) {
  if (vault.officialMode || !before)
    return;
  const Profile* now = find_profile_by_id(vault.profiles, vault.currentProfileId);
  if (!now || *now == *before)
    return;
  CodexWriteNotes notes;
  const CodexUserKeep keep = codex_user_keep(keychain, config_dir);
  std::expected<void, std::string> written = keep_current_sign_in(keychain, vault, codex_home);
  if (written)
    written = write_codex_config_for_profile(codex_home, *now, &notes, &keep);
  if (!written || !notes.not_applied.empty()) {
    std::string reason = written ? notes.not_applied : format_user_message(written.error());
    std::string text = "Codex 的配置未改为当前线路 " + now->name + "：" + reason;
    reporter.log(text, "error");
    reporter.toast(text, ToastKind::error);
    return;
  }
  if (!notes.warning.empty())
    reporter.log(notes.warning, "error");
  reporter.log((now->id == before->id ? "线路 " + now->name + " 的地址或密钥已更新"
                                      : "原线路 " + before->name + " 已移除") +
                   "，Codex 的配置已改为当前线路 " + now->name +
                   "（正在运行的 Codex 重启后生效）。",
               "info");
}

void report_import_start(Reporter& reporter, bool rebuild) {
  reporter.message(make_step_message("running"));
  reporter.progress({.label = rebuild ? "重建 API" : "导入 API",
                     .percent = 10,
                     .meta = "读取账号令牌…",
                     .indeterminate = true});
  reporter.status(rebuild ? "正在重建 API…" : "正在导入 API…");
}

void report_import_failure(Reporter& reporter, bool rebuild, const std::string& reason) {
  reporter.progress({.label = rebuild ? "API 重建失败" : "导入 API 失败",
                     .percent = 100,
                     .meta = format_user_message(reason),
                     .done = true,
                     .error = true});
  reporter.message(make_step_message("error"));
}

void report_import_labels(Reporter& reporter, const std::vector<std::string>& labels) {
  for (const std::string& label : labels)
    reporter.message(make_info_log(label));
}

void report_import_success(Reporter& reporter, bool rebuild) {
  reporter.progress(
      {.label = rebuild ? "API 重建完成" : "导入 API 完成", .percent = 100, .done = true});
  reporter.message(make_step_message("success"));
  reporter.status(rebuild ? "重建完成" : "导入完成");
  reporter.toast(rebuild ? "已重新导入 8 条 API" : platform_texts::kProfilesSavedToast,
                 ToastKind::info);
}

}  // namespace

Task<std::expected<void, std::string>> import_account_tokens(AppState& state,
                                                             Keychain& keychain,
                                                             Reporter& reporter,
                                                             bool rebuild) {
  if (!state.http_client)
    co_return std::unexpected(std::string(kNotLoggedIn));

  report_import_start(reporter, rebuild);
  std::vector<std::string> labels;
  std::vector<std::string> warnings;
  std::expected<void, std::string> result;
  {
    auto account = co_await state.account_state.lock();
    auto vault = co_await state.vault_state.lock();
    // Each request to the relay says what it does: on a slow relay the bar moves with them.
    auto on_step = [&reporter, rebuild](std::string meta, int percent) {
      reporter.progress({.label = rebuild ? "重建 API" : "导入 API",
                         .percent = static_cast<std::uint32_t>(percent),
                         .meta = meta});
    };
    std::optional<Profile> before;
    if (const Profile* current = find_profile_by_id(vault->profiles, vault->currentProfileId))
      before = *current;
    result = co_await run_locked_import(*account, *vault, *state.http_client, keychain, rebuild,
                                        labels, warnings, on_step);
    if (result)
      write_codex_files_for_new_current(keychain, *vault, before, state.codex_home,
                                        state.config_dir, reporter);
    vault.release();
    account.release();
  }
  if (!result) {
    for (const std::string& warning : warnings)
      reporter.log(warning, "error");
    report_import_failure(reporter, rebuild, result.error());
    co_return result;
  }
  report_import_labels(reporter, labels);
  for (const std::string& warning : warnings)
    reporter.log(warning, "error");
  co_await emit_routes(state, keychain, reporter);
  report_import_success(reporter, rebuild);
  co_return result;
}

}  // namespace velmora
