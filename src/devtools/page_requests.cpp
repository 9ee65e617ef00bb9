#include "devtools/page_requests.h"

#include "account/account.h"
#include "account/relay_client.h"
#include "conversations/session_files.h"
#include "core/account_state.h"
#include "core/app.h"
#include "core/app_state.h"
#include "devtools/balance.h"
#include "platform/blocking.h"
#include "util/json_depth.h"
#include "util/json_value.h"
#include "util/uuid_text.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>

namespace velmora {

using nlohmann::json;

namespace {

constexpr double kOutputDollarsPerMillion = 10.0;
constexpr double kInputDollarsPerMillion = 2.5;
constexpr std::int64_t kLogLookBehindSeconds = 180;
constexpr std::int64_t kLogLookAheadSeconds = 30;

json finite_or_null(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

json error_reply(std::string text) {
  json reply = json::object();
  reply["error"] = std::move(text);
  reply["ok"] = false;
  return reply;
}

std::string thread_id_argument(const json& args) {
  const json* id = json_member(args, "threadId");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

// Codex's thread ids are UUIDs: 8-4-4-4-12 hexadecimal digits (either case). The empty id
// stands for "no thread" and stays allowed; anything else is refused before any lookup.
bool is_thread_id_shape(std::string_view id) {
  return id.empty() || read_uuid_text_any_case(id).has_value();
}

struct LogWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The seconds around the observed time in which the turn's log entry is looked for.
LogWindow usage_log_window(const json& args) {
  double millis = 0;
  if (const json* observed = json_member(args, "observedAt"); observed && observed->is_number()) {
    millis = observed->get<double>();
  } else {
    using namespace std::chrono;
    millis = static_cast<double>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  }
  const std::int64_t t = to_whole_seconds(millis / 1000.0);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  LogWindow window;
  window.start = t > kLogLookBehindSeconds ? t - kLogLookBehindSeconds : 0;
  window.end = t > kMax - kLogLookAheadSeconds ? kMax : t + kLogLookAheadSeconds;
  return window;
}

// The newest log entry of the reply's data: the first element of its "items" (or, when that
// key is missing, of its "data"); nothing for anything else.
std::optional<json> pick_log_entry(const RelayResult& result) {
  if (!result || !result->is_object())
    return std::nullopt;
  const json* list = json_member(*result, "items");
  if (list == nullptr)
    list = json_member(*result, "data");
  if (list == nullptr || !list->is_array() || list->empty())
    return std::nullopt;
  return list->front();
}

// The first present key's value among the entry's keys, then the request's key.
const json* first_source(const json* entry,
                         std::initializer_list<std::string_view> entry_keys,
                         const json& args,
                         std::string_view request_key) {
  if (entry) {
    for (std::string_view key : entry_keys) {
      if (const json* v = json_member(*entry, key))
        return v;
    }
  }
  return json_member(args, request_key);
}

json signed_out_usage_reply() {
  json reply = json::object();
  reply["balanceText"] = "未登录";
  reply["costReady"] = false;
  reply["costText"] = "需登录";
  reply["loggedIn"] = false;
  reply["ok"] = true;
  return reply;
}

json build_usage_resolve_reply(const AccountState& account,
                               const json& args,
                               const std::optional<json>& log_entry) {
  const json* entry = log_entry ? &*log_entry : nullptr;
  const double input =
      read_json_f64(first_source(entry, {"prompt_tokens", "promptTokens"}, args, "inputTokens"));
  const double output = read_json_f64(
      first_source(entry, {"completion_tokens", "completionTokens"}, args, "outputTokens"));

  json cost_quota = -1;
  bool cost_ready = false;
  std::string cost_text;
  const json* quota = entry ? json_member(*entry, "quota") : nullptr;
  const double q = quota ? read_json_f64(quota) : -1;
  if (quota)
    cost_quota = finite_or_null(q);
  if (quota && q >= 0) {
    cost_text = format_balance_text(q / kQuotaPerDollar);
    cost_ready = true;
  } else {
    const double estimate =
        output / 1e6 * kOutputDollarsPerMillion + input / 1e6 * kInputDollarsPerMillion;
    cost_text = estimate > 0 ? "约 " + format_balance_text(estimate) : "结算中…";
  }

  std::string model;
  if (const json* m = first_source(entry, {"model_name", "model"}, args, "model");
      m && m->is_string()) {
    model = m->get<std::string>();
  }

  json reply = json::object();
  reply["balanceText"] = account.balanceText;
  reply["costQuota"] = std::move(cost_quota);
  reply["costReady"] = cost_ready;
  reply["costText"] = std::move(cost_text);
  reply["inputTokens"] = finite_or_null(input);
  reply["logId"] = render_json_value_text(entry ? json_member(*entry, "id") : nullptr);
  reply["loggedIn"] = true;
  reply["model"] = std::move(model);
  reply["ok"] = true;
  reply["outputTokens"] = finite_or_null(output);
  reply["quota"] = finite_or_null(account.quota);
  reply["totalTokens"] = finite_or_null(input + output);
  reply["usedQuota"] = finite_or_null(account.usedQuota);
  reply["usedText"] = account.usedText;
  reply["username"] = account.username;
  return reply;
}

// The cost of the page's last model turn from the relay's usage log, with the balance after
// it. The account record stays locked for both relay requests.
Task<json> resolve_usage(App& app, AppState& state, json args) {
  auto account = co_await state.account_state.lock();
  if (!account->loggedIn)
    co_return signed_out_usage_reply();
  if (!state.http_client)
    co_return error_reply(std::string(kServerFailure));
  HttpClient& client = *state.http_client;

  const LogWindow window = usage_log_window(args);
  std::string path =
      "/api/log/self?type=2&p=1&page_size=50&start_timestamp=" + std::to_string(window.start) +
      "&end_timestamp=" + std::to_string(window.end);
  std::string method = "GET";
  // A failed log request only means that there is no entry: the cost is estimated.
  RelayResult log = co_await send_authed_request(std::move(path), std::move(method), std::nullopt,
                                                 *account, client, app.keychain());
  std::optional<json> entry = pick_log_entry(log);

  auto refreshed = co_await refresh_balance(*account, client, app.keychain());
  if (!refreshed)
    co_return error_reply(std::move(refreshed.error()));
  co_return build_usage_resolve_reply(*account, args, entry);
}

Task<json> answer_context(App& app, std::filesystem::path codex_home, std::string thread_id) {
  auto work = [codex_home = std::move(codex_home), thread_id = std::move(thread_id)] {
    try {
      return read_thread_context(codex_home, thread_id);
    } catch (const std::exception&) {
      json unavailable = json::object();
      unavailable["available"] = false;
      unavailable["ok"] = true;
      return unavailable;
    }
  };
  co_return co_await run_blocking(app.runtime(), std::move(work));
}

Task<json> answer_thread_delete(App& app, std::filesystem::path codex_home, std::string thread_id) {
  auto work = [codex_home = std::move(codex_home), thread_id = std::move(thread_id)] {
    try {
      return convert_page_result_to_json(delete_thread_files(codex_home, thread_id));
    } catch (const std::exception& e) {
      return error_reply(e.what());
    }
  };
  co_return co_await run_blocking(app.runtime(), std::move(work));
}

// The request is owned by the coroutine frame: coroutines of the run time start suspended, so
// a reference parameter could outlive the caller's value.
Task<json> answer_owned_page_request(App& app, AppState& state, json request) {
  std::string id;
  std::string path;
  json args = json::object();
  if (request.is_object()) {
    if (const json* v = json_member(request, "id"); v && v->is_string())
      id = v->get<std::string>();
    if (const json* v = json_member(request, "path"); v && v->is_string())
      path = v->get<std::string>();
    if (const json* v = json_member(request, "payload"))
      args = *v;
  }

  json result;
  if (path == "/balance/get") {
    auto account = co_await state.account_state.lock();
    result = build_page_balance_state(*account);
    result["ok"] = true;
  } else if (path == "/context/get" || path == "/thread/delete") {
    std::string thread_id = thread_id_argument(args);
    std::filesystem::path codex_home = state.codex_home;
    if (!is_thread_id_shape(thread_id))
      result = error_reply(std::string(kThreadInvalid));
    else if (path == "/context/get")
      result = co_await answer_context(app, std::move(codex_home), std::move(thread_id));
    else
      result = co_await answer_thread_delete(app, std::move(codex_home), std::move(thread_id));
  } else if (path == "/usage/resolve") {
    result = co_await resolve_usage(app, state, std::move(args));
  } else {
    result = error_reply(std::string(kUnsupportedPath));
  }

  json reply = json::object();
  reply["id"] = std::move(id);
  reply["result"] = std::move(result);
  co_return reply;
}

}  // namespace

json read_page_request(const json& binding_params) {
  const json* payload = json_member(binding_params, "payload");
  if (payload == nullptr || !payload->is_string())
    return json::object();
  // The payload is text of its own inside the event: its depth is bounded on its own.
  auto request = parse_json_within_depth(payload->get_ref<const std::string&>());
  if (!request)
    return json::object();
  return std::move(*request);
}

json convert_page_result_to_json(std::expected<json, std::string> result) {
  if (!result)
    return error_reply(std::move(result.error()));
  return std::move(*result);
}

std::optional<std::string> build_codex_forget_expression(const json& request, const json& reply) {
  if (!request.is_object())
    return std::nullopt;
  const json* result = json_member(reply, "result");
  if (!result || !result->is_object() || json_member(*result, "error"))
    return std::nullopt;
  const json* path = json_member(request, "path");
  if (!path || !path->is_string() || path->get_ref<const std::string&>() != "/thread/delete")
    return std::nullopt;
  const json* args = json_member(request, "payload");
  std::string thread_id = args ? thread_id_argument(*args) : std::string();
  if (thread_id.empty() || !is_thread_id_shape(thread_id))
    return std::nullopt;
  // Runs in Codex's own script world: its page interface lives there, not in ours. Each message
  // is sent without waiting; a refusal or a missing interface is ignored.
  return "(function (id) {"
         "  try {"
         "    var bridge = window.electronBridge;"
         "    if (!bridge || typeof bridge.sendMessageFromView !== 'function') return false;"
         "    var messages = ["
         "      {type: 'archive-conversation', conversationId: id, hostId: 'local',"
         "       source: 'velmora-delete'},"
         "      {type: 'discard-conversation-from-cache', conversationId: id},"
         "      {type: 'delete-archived-conversation', conversationId: id}"
         "    ];"
         "    for (var i = 0; i < messages.length; i++) {"
         "      try {"
         "        var result = bridge.sendMessageFromView(messages[i]);"
         "        if (result && typeof result.then === 'function') result.then(null, function () "
         "{});"
         "      } catch (e) {}"
         "    }"
         "    return true;"
         "  } catch (e) {"
         "    return false;"
         "  }"
         "})(" +
         json(thread_id).dump() + ")";
}

std::string build_page_resolve_expression(const json& reply) {
  return "window.__corvaneResolve(" + compact_json(json(compact_json(reply))) + ")";
}

Task<json> answer_page_request(App& app, AppState& state, const json& request) {
  return answer_owned_page_request(app, state, request);
}

}  // namespace velmora
