#include "devtools/page_target.h"

#include "platform/http_client.h"
#include "util/unicode_text.h"

#include <chrono>
#include <string_view>

namespace velmora {

namespace {

constexpr std::int32_t kAcceptedScore = 50;

std::string string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool equals_ascii_case_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i])
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::int32_t, std::string>> score_debug_target(
    const nlohmann::json& target) {
  if (!target.is_object())
    return std::nullopt;
  auto ws = target.find("webSocketDebuggerUrl");
  if (ws == target.end() || !ws->is_string())
    return std::nullopt;
  const auto& address = ws->get_ref<const std::string&>();
  if (address.size() < 5 || !(address.starts_with("ws://") || address.starts_with("wss://")))
    return std::nullopt;

  std::string type = to_lower_full(string_member(target, "type"));
  std::string url = string_member(target, "url");
  std::string title = string_member(target, "title");
  if (!type.empty() && type != "page" && type != "webview" && type != "other")
    return std::nullopt;
  if (url.starts_with("devtools://"))
    return std::nullopt;
  std::string lower_url = to_lower_full(url);
  if (lower_url.starts_with("data:text/html"))
    return std::nullopt;

  std::string lower_title = to_lower_full(title);
  std::string haystack = to_lower_full(title + " " + url);
  bool marked = contains(haystack, "codex") || contains(haystack, "chatgpt") ||
                contains(haystack, "index.html");
  if (!marked && !(url.starts_with("app:") || url.starts_with("file:") || type != "other"))
    return std::nullopt;

  bool overlay = contains(haystack, "avatar-overlay");
  std::int32_t score = overlay ? -450 : 50;
  if (contains(haystack, "failed to start") || contains(haystack, "something went wrong") ||
      contains(haystack, "err_failed"))
    score -= 500;
  if (url.empty() || equals_ascii_case_folded(url, "about:blank") || url.ends_with("://"))
    score -= 200;
  if (contains(lower_title, "codex"))
    score += 120;
  if (contains(lower_url, "codex"))
    score += 80;
  if (contains(haystack, "chatgpt"))
    score += 40;
  if (contains(lower_url, "index.html") && !overlay)
    score += 180;
  if (url.starts_with("app:") || url.starts_with("file:"))
    score += 60;
  else if (url.starts_with("http:") || url.starts_with("https:"))
    score += 10;
  return std::pair{score, address};
}

Task<std::expected<std::string, std::string>> discover_page_target(HttpClient& client,
                                                                   std::uint16_t port) {
  std::string error = "未找到 Codex 页面";
  for (std::string_view path : {std::string_view("/json/list"), std::string_view("/json")}) {
    HttpRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    request.timeout = std::chrono::milliseconds(1000);
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      error = sent.error().message;
      continue;
    }
    if (sent->status < 200 || sent->status > 299) {
      error = "调试端口 HTTP " + std::to_string(sent->status);
      continue;
    }
    nlohmann::json list;
    try {
      list = nlohmann::json::parse(sent->body);
    } catch (const nlohmann::json::exception& e) {
      error = std::string("error decoding response body: ") + e.what();
      continue;
    }
    if (!list.is_array()) {
      error = "error decoding response body: expected a JSON array of targets";
      continue;
    }
    std::optional<std::pair<std::int32_t, std::string>> best;
    for (const auto& element : list) {
      auto scored = score_debug_target(element);
      if (!scored || scored->first < kAcceptedScore)
        continue;
      if (!best || scored->first >= best->first)
        best = std::move(scored);
    }
    if (best)
      co_return std::move(best->second);
  }
  co_return std::unexpected(std::move(error));
}

}  // namespace velmora
