#include "devtools/page_target.h"

#include "platform/http_client.h"
#include "util/json_depth.h"
#include "util/unicode_text.h"

#include <chrono>
#include <string_view>

namespace velmora {

namespace {

constexpr std::int32_t kAcceptedScore = 50;
constexpr std::size_t kTargetListLimit = 1024 * 1024;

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

std::string page_address_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return {};
    scheme += c;
  }
  if (scheme == "file")
    return "file://";
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//"))
    return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string host(authority);
  std::string port;
  // The port follows the last colon, unless that colon is inside an IPv6 literal.
  if (auto last = host.rfind(':');
      last != std::string::npos && host.find(']', last) == std::string::npos) {
    port = host.substr(last + 1);
    host.resize(last);
  }
  if (host.empty())
    return {};
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  const bool default_port = port.empty() ||
                            ((scheme == "http" || scheme == "ws") && port == "80") ||
                            ((scheme == "https" || scheme == "wss") && port == "443");
  return scheme + "://" + host + (default_port ? std::string() : ":" + port);
}

bool is_own_target_address(std::string_view address, std::uint16_t port) {
  // The authority ends at the first "/", so nothing after this prefix can name another host.
  const std::string prefix = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/";
  return address.starts_with(prefix);
}

Task<std::expected<PageTarget, std::string>> discover_page_target(
    HttpClient& client,
    std::uint16_t port,
    const EndpointOwnerCheck& check_owner) {
  std::string error = "未找到 Codex 页面";
  for (std::string_view path : {std::string_view("/json/list"), std::string_view("/json")}) {
    auto owned = co_await check_owner(port);
    if (!owned)
      co_return std::unexpected(std::move(owned.error().text));
    HttpRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    // One limit for the whole exchange, body included; the body is collected here so that a
    // peer streaming without end is cut off at the size limit.
    request.timeout = std::chrono::milliseconds(1000);
    std::string body;
    bool too_large = false;
    request.on_body = [&body, &too_large](std::string_view chunk) {
      if (body.size() + chunk.size() > kTargetListLimit) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto sent = co_await client.send(std::move(request));
    if (too_large) {
      error = "调试端口的目标列表超过 1 MiB，已停止读取。";
      continue;
    }
    if (!sent) {
      error = sent.error().message;
      continue;
    }
    if (sent->status < 200 || sent->status > 299) {
      error = "调试端口 HTTP " + std::to_string(sent->status);
      continue;
    }
    nlohmann::json list;
    if (json_nesting_depth(body) > kMaxJsonDepth) {
      error = "error decoding response body: JSON nested deeper than " +
              std::to_string(kMaxJsonDepth) + " levels";
      continue;
    }
    try {
      list = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      error = std::string("error decoding response body: ") + e.what();
      continue;
    }
    if (!list.is_array()) {
      error = "error decoding response body: expected a JSON array of targets";
      continue;
    }
    std::optional<std::pair<std::int32_t, std::string>> best;
    std::string best_url;
    bool foreign = false;
    for (const auto& element : list) {
      auto scored = score_debug_target(element);
      if (!scored || scored->first < kAcceptedScore)
        continue;
      // Our scripts go only to the endpoint whose owner was checked.
      if (!is_own_target_address(scored->second, port)) {
        foreign = true;
        continue;
      }
      if (!best || scored->first >= best->first) {
        best = std::move(scored);
        best_url = string_member(element, "url");
      }
    }
    if (best)
      co_return PageTarget{std::move(best->second), page_address_origin(best_url)};
    if (foreign) {
      error = "调试端口列出的页面地址不在 127.0.0.1:" + std::to_string(port) + " 上，已拒绝连接。";
    }
  }
  co_return std::unexpected(std::move(error));
}

}  // namespace velmora
