// Every exchange with the relay service: fixed and session headers, the upkeep of the signed-in
// session (token refresh before it runs out and once after a 401), the cookie merge, the reply
// envelope and ready-to-show failure texts. The caller holds the lock of the account record
// for the whole exchange.
#pragma once

#include "platform/async.h"
#include "platform/http_client.h"
#include "util/json_depth.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class Keychain;
struct AccountState;

inline constexpr std::string_view kRelayUserAgent = "Velmora/1.0.30 Shell macOS";
inline constexpr std::string_view kRelayAcceptLanguage = "zh-CN,zh;q=0.9";
inline constexpr std::string_view kNotLoggedIn = "请先登录。";
inline constexpr std::string_view kSessionExpired = "登录会话已过期，请重新登录。";
inline constexpr std::string_view kTooManyRequests = "操作过于频繁，请稍后再试。";
inline constexpr std::string_view kServerFailure = "服务器暂时异常，请稍后重试。";
inline constexpr std::string_view kReplyMalformed = "服务器响应格式异常，请稍后重试。";
inline constexpr std::string_view kSessionRefreshFailed = "刷新登录会话失败，请重新登录。";
// A redirect that leaves the relay's own origin (scheme, host and port) is not followed: its
// next hop would get the session headers, the cookies or the request body.
inline constexpr std::string_view kRedirectLeavesRelay =
    "服务器把请求重定向到了其他地址，为保护登录信息已停止。请确认服务地址是否正确。";

// Replies are read whole into memory, up to this size; a larger one fails to read.
inline constexpr std::size_t kMaxRelayReplyBytes = 16 * 1024 * 1024;
// Replies nested deeper than this do not count as JSON.
inline constexpr std::size_t kMaxRelayReplyDepth = kMaxJsonDepth;

// A request under construction. A URL that cannot be parsed is kept as the request's error
// and reported when it is sent.
class PendingHttpRequest {
 public:
  PendingHttpRequest& header(std::string_view name, std::string_view value);
  PendingHttpRequest& body(std::string bytes);
  // Sends the request and reads the whole body (at most kMaxRelayReplyBytes). Redirects are
  // followed here, up to the client's limit, only while they stay on the origin of the
  // request's address or upgrade it from http to https on the same host (after which that
  // https origin is the one to stay on); any other hop, a step down from https to http
  // included, is the error kRedirectLeavesRelay. The error is the HTTP client's text, not yet
  // made fit for the user.
  [[nodiscard]] Task<std::expected<HttpResponse, std::string>> send();

 private:
  friend PendingHttpRequest new_http_request(HttpClient& client,
                                             std::string_view method,
                                             std::string_view url);
  HttpClient* client_ = nullptr;
  HttpRequest request_;
  std::optional<std::string> error_;
};

PendingHttpRequest new_http_request(HttpClient& client,
                                    std::string_view method,
                                    std::string_view url);

using RelayResult = std::expected<nlohmann::json, std::string>;

// One exchange. `path` begins with "/" and may carry a query. With `authenticated` the
// session headers are sent, the session is refreshed when due and stored after a success.
// The result is the whole reply, or a ready-to-show text.
[[nodiscard]] Task<RelayResult> send_relay_request(std::string base_url,
                                                   std::string path,
                                                   std::string method,
                                                   std::optional<nlohmann::json> body,
                                                   bool authenticated,
                                                   AccountState& account,
                                                   HttpClient& client,
                                                   Keychain& keychain);

// An authenticated exchange with the account's own base address. The result is the reply's
// "data" when it has that key (whatever its value), else the whole reply.
[[nodiscard]] Task<RelayResult> send_authed_request(std::string path,
                                                    std::string method,
                                                    std::optional<nlohmann::json> body,
                                                    AccountState& account,
                                                    HttpClient& client,
                                                    Keychain& keychain);

[[nodiscard]] std::expected<void, std::string> require_logged_in(bool logged_in);

// Renews the access token when it runs out within a minute, or always with `force`; does
// nothing without a token and a session id.
[[nodiscard]] Task<std::expected<void, std::string>> refresh_session(AccountState& account,
                                                                     HttpClient& client,
                                                                     Keychain& keychain,
                                                                     bool force);

// Whether `url` lies on the origin (scheme, host and port) of `origin_url`.
bool is_same_origin(std::string_view origin_url, std::string_view url);
// Whether `url` is the https form of the http origin `origin_url`: the same host, on any port
// (the server there must hold that host's certificate).
bool is_https_upgrade(std::string_view origin_url, std::string_view url);

// Folds the reply's Set-Cookie values into the account's cookie header. A cookie whose
// Domain attribute names neither the host that answered (the reply's effective address) nor
// a domain that host lies in is left out.
void merge_response_cookies(AccountState& account, const HttpResponse& reply);

// The text for a reply that failed with that status.
std::string describe_http_failure(const nlohmann::json& reply, long status);

// The text as JSON; nothing when it is not JSON or nests deeper than kMaxRelayReplyDepth.
std::optional<nlohmann::json> parse_reply_json(std::string_view text);

// A number of seconds as a whole number: fractions cut towards zero, NaN as 0, values beyond
// the signed 64-bit range clamped to its ends.
std::int64_t to_whole_seconds(double value);

}  // namespace velmora
