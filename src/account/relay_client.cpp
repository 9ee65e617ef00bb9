#include "account/relay_client.h"

#include "account/account.h"
#include "core/account_state.h"
#include "util/json_value.h"
#include "util/unicode_text.h"
#include "util/url.h"
#include "util/user_message.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace velmora {

namespace {

using nlohmann::json;

bool is_success_status(long status) {
  return status >= 200 && status <= 299;
}

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The first of the keys that the object holds, or null.
}  // namespace

// --- Request under construction -------------------------------------------------------------

PendingHttpRequest new_http_request(HttpClient& client,
                                    std::string_view method,
                                    std::string_view url) {
  PendingHttpRequest pending;
  pending.client_ = &client;
  pending.request_.method = std::string(method);
  auto parsed = parse_url(url);
  if (!parsed) {
    pending.error_ = "builder error for url (" + std::string(url) + "): " + parsed.error();
  } else if (parsed->scheme != "http" && parsed->scheme != "https") {
    pending.error_ = "builder error for url (" + std::string(url) + "): URL scheme is not allowed";
  } else {
    parsed->fragment.reset();
    pending.request_.url = parsed->href();
  }
  return pending;
}

PendingHttpRequest& PendingHttpRequest::header(std::string_view name, std::string_view value) {
  request_.headers.emplace_back(std::string(name), std::string(value));
  return *this;
}

PendingHttpRequest& PendingHttpRequest::body(std::string bytes) {
  request_.body = std::move(bytes);
  return *this;
}

namespace {

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Task<std::expected<HttpResponse, std::string>> PendingHttpRequest::send() {
  if (error_)
    co_return std::unexpected(*error_);
  // The body is collected here so that an oversized reply stops the transfer early.
  auto collected = std::make_shared<std::string>();
  auto too_large = std::make_shared<bool>(false);
  request_.on_body = [collected, too_large](std::string_view chunk) {
    if (collected->size() + chunk.size() > kMaxRelayReplyBytes) {
      *too_large = true;
      return false;
    }
    collected->append(chunk);
    return true;
  };
  // Each hop is looked at before it is taken: libcurl itself would carry every header but
  // its own Authorization and Cookie, and the body of a 307 or 308, to any other host.
  request_.follow_redirects = false;
  std::string origin = request_.url;
  const long max_redirects = client_->options().max_redirects;
  for (long hops = 0;; ++hops) {
    collected->clear();
    auto sent = co_await client_->send(request_);
    if (*too_large) {
      co_return std::unexpected("error decoding response body: the reply is larger than " +
                                std::to_string(kMaxRelayReplyBytes / (1024 * 1024)) + " MiB");
    }
    if (!sent)
      co_return std::unexpected(std::move(sent.error().message));
    if (max_redirects <= 0 || !is_followed_redirect(sent->status) || sent->redirect_url.empty()) {
      sent->body = std::move(*collected);
      co_return std::move(*sent);
    }
    if (hops >= max_redirects) {
      co_return std::unexpected("error following redirect: Maximum (" +
                                std::to_string(max_redirects) + ") redirects followed");
    }
    if (is_https_upgrade(origin, sent->redirect_url)) {
      // The relay moving its own address to https: the session goes on there, and never
      // back to plain http.
      origin = sent->redirect_url;
    } else if (!is_same_origin(origin, sent->redirect_url)) {
      co_return std::unexpected(std::string(kRedirectLeavesRelay));
    }
    // The method and body as browsers carry them on: 303 asks for a GET, and so do 301 and
    // 302 after a POST; 307 and 308 repeat the request as it was.
    bool to_get = (sent->status == 303 && request_.method != "HEAD") ||
                  ((sent->status == 301 || sent->status == 302) && request_.method == "POST");
    if (to_get) {
      request_.method = "GET";
      request_.body.reset();
      std::erase_if(request_.headers,
                    [](const auto& h) { return ascii_iequals(h.first, "Content-Type"); });
    }
    request_.url = std::move(sent->redirect_url);
  }
}

bool is_same_origin(std::string_view origin_url, std::string_view url) {
  auto a = parse_url(origin_url);
  auto b = parse_url(url);
  return a && b && a->special && b->special && a->scheme == b->scheme && a->host == b->host &&
         a->port == b->port;
}

bool is_https_upgrade(std::string_view origin_url, std::string_view url) {
  auto a = parse_url(origin_url);
  auto b = parse_url(url);
  return a && b && a->scheme == "http" && b->scheme == "https" && a->host == b->host;
}

// --- Reply decoding ---------------------------------------------------------------------------

std::optional<json> parse_reply_json(std::string_view text) {
  return parse_json_within_depth(text, kMaxRelayReplyDepth);
}

std::int64_t to_whole_seconds(double value) {
  if (std::isnan(value))
    return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (value >= kTop)
    return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTop)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

// --- Envelope and failures ---------------------------------------------------------------------

std::string describe_http_failure(const json& reply, long status) {
  if (status == 429)
    return std::string(kTooManyRequests);
  if (status == 401)
    return std::string(kSessionExpired);
  if (status < 500) {
    if (reply.is_object()) {
      const json* text = first_json_member(reply, {"message", "error"});
      if (text && text->is_string())
        return format_user_message(text->get<std::string>());
    }
    return format_user_message("请求失败（HTTP " + std::to_string(status) + "）。");
  }
  if (const json* message = json_member(reply, "message");
      message && message->is_string() && !message->get_ref<const std::string&>().empty()) {
    return format_user_message(message->get<std::string>());
  }
  return std::string(kServerFailure);
}

std::expected<void, std::string> require_logged_in(bool logged_in) {
  if (!logged_in)
    return std::unexpected(std::string(kNotLoggedIn));
  return {};
}

namespace {

bool is_ip_address(std::string_view host) {
  return host.starts_with('[') || (!host.empty() && std::ranges::all_of(host, [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         }));
}

// Whether the cookie may come back to `host`: it names no domain, or the host itself, or a
// domain that the host (a name, not an address) lies in.
bool cookie_fits_host(std::string_view set_cookie, std::string_view host) {
  std::optional<std::string> domain;
  std::string_view rest = set_cookie;
  auto semi = rest.find(';');
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  while (!rest.empty()) {
    semi = rest.find(';');
    std::string_view attribute = trim_white_space(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    auto eq = attribute.find('=');
    if (!ascii_iequals(trim_white_space(attribute.substr(0, eq)), "domain") ||
        eq == std::string_view::npos)
      continue;
    std::string_view value = trim_white_space(attribute.substr(eq + 1));
    if (value.starts_with('.'))
      value.remove_prefix(1);
    if (value.empty())
      continue;  // an empty Domain counts as none
    domain = ascii_lower(value);
  }
  if (!domain)
    return true;
  if (host.empty())
    return false;
  if (*domain == host)
    return true;
  return !is_ip_address(host) && host.size() > domain->size() && host.ends_with(*domain) &&
         host[host.size() - domain->size() - 1] == '.';
}

}  // namespace

void merge_response_cookies(AccountState& account, const HttpResponse& reply) {
  std::string host;
  if (auto answered = parse_url(reply.effective_url))
    host = answered->host;
  std::map<std::string, std::string> cookies;
  std::string_view current = account.cookieHeader;
  while (true) {
    auto semi = current.find(';');
    std::string_view piece = trim_white_space(current.substr(0, semi));
    if (auto eq = piece.find('='); !piece.empty() && eq != std::string_view::npos) {
      cookies[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos)
      break;
    current.remove_prefix(semi + 1);
  }
  for (const auto& value : reply.headers_named("set-cookie")) {
    bool visible = std::all_of(value.begin(), value.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
    if (!visible || !cookie_fits_host(value, host))
      continue;
    std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      continue;
    cookies[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
  }
  if (cookies.empty())
    return;
  std::string header;
  for (const auto& [name, value] : cookies) {
    if (!header.empty())
      header += "; ";
    header += name + "=" + value;
  }
  account.cookieHeader = std::move(header);
}

// --- Session upkeep -----------------------------------------------------------------------------

Task<std::expected<void, std::string>> refresh_session(AccountState& account,
                                                       HttpClient& client,
                                                       Keychain& keychain,
                                                       bool force) {
  if (account.accessToken.empty() || account.authSessionId.empty())
    co_return std::expected<void, std::string>{};
  if (!force) {
    bool due = account.accessExpiresAt >= 1 && now_unix_seconds() + 60 >= account.accessExpiresAt;
    if (!due)
      co_return std::expected<void, std::string>{};
  }
  auto base = normalize_base_url(account.baseUrl);
  if (!base)
    co_return std::unexpected(base.error());

  auto request = new_http_request(client, "POST", *base + "/api/user/auth/refresh");
  request.header("Accept", "application/json")
      .header("Accept-Language", kRelayAcceptLanguage)
      .header("Content-Type", "application/json")
      .header("User-Agent", kRelayUserAgent)
      .header("Origin", *base)
      .header("Referer", *base + "/")
      .header("Cache-Control", "no-cache, no-store")
      .header("Pragma", "no-cache");
  if (!account.cookieHeader.empty())
    request.header("Cookie", account.cookieHeader);
  if (!account.authSessionId.empty())
    request.header("X-Auth-Session", account.authSessionId);
  request.body("{}");

  auto sent = co_await request.send();
  if (!sent)
    co_return std::unexpected(format_user_message(std::move(sent.error())));
  merge_response_cookies(account, *sent);

  auto parsed = parse_reply_json(to_utf8_lossy(sent->body));
  if (!parsed) {
    if (is_success_status(sent->status))
      co_return std::unexpected(std::string(kReplyMalformed));
    co_return std::unexpected(describe_http_failure(json::object(), sent->status));
  }
  const json& reply = *parsed;
  const json* success = json_member(reply, "success");
  bool accepted = success && success->is_boolean() && success->get<bool>();
  if (!is_success_status(sent->status) || !accepted) {
    co_return std::unexpected(describe_http_failure(reply, sent->status));
  }
  static const json kEmptyObject = json::object();
  const json* data_member = json_member(reply, "data");
  const json& data = data_member ? *data_member : kEmptyObject;
  std::string token =
      render_json_value_text(first_json_member(data, {"access_token", "accessToken"}));
  if (!data.is_object() || token.empty())
    co_return std::unexpected(std::string(kSessionRefreshFailed));

  account.accessToken = std::move(token);
  account.accessExpiresAt = to_whole_seconds(
      read_json_f64(first_json_member(data, {"access_expires_at", "accessExpiresAt"})));
  if (const json* session = json_member(data, "session"); session && session->is_object()) {
    std::string sid = render_json_value_text(first_json_member(*session, {"sid", "id"}));
    if (!sid.empty())
      account.authSessionId = std::move(sid);
  }
  if (const json* user = json_member(data, "user"); user && user->is_object()) {
    std::string id = render_json_value_text(first_json_member(*user, {"id", "user_id", "userId"}));
    if (!id.empty())
      account.userId = std::move(id);
  }
  co_return save_account_session(keychain, account);
}

// --- One exchange
// ---------------------------------------------------------------------------------

// GCC 12 takes the frame of this coroutine, allocated by Asio's own operator new, for one freed
// by a mismatched operator delete: a false positive of its inlining, in Asio, not here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<RelayResult> send_relay_request(std::string base_url,
                                     std::string path,
                                     std::string method,
                                     std::optional<json> body,
                                     bool authenticated,
                                     AccountState& account,
                                     HttpClient& client,
                                     Keychain& keychain) {
  // A signed-out record has no base address; it is told to sign in, not that its (empty)
  // address is invalid.
  if (authenticated) {
    if (auto r = require_logged_in(account.loggedIn); !r)
      co_return std::unexpected(r.error());
  }
  auto base = normalize_base_url(base_url);
  if (!base)
    co_return std::unexpected(base.error());
  if (authenticated) {
    if (auto r = co_await refresh_session(account, client, keychain, false); !r) {
      co_return std::unexpected(r.error());
    }
  }
  std::optional<std::string> body_text;
  if (body)
    body_text = compact_json(*body);

  constexpr int kAttemptLimit = 2;
  int attempts = 0;
  bool after_401 = false;
  while (true) {
    if (attempts >= kAttemptLimit)
      co_return std::unexpected(std::string(kSessionExpired));
    int attempt = attempts++;
    if (attempt == 1 && after_401 && authenticated) {
      if (auto r = co_await refresh_session(account, client, keychain, true); !r) {
        // The refresh itself was turned away as unauthorised: the session has ended.
        if (r.error() == kSessionExpired)
          logout_relay_account(account, keychain);
        co_return std::unexpected(r.error());
      }
    }

    auto request = new_http_request(client, method, *base + path);
    request.header("Accept", "application/json")
        .header("Accept-Language", kRelayAcceptLanguage)
        .header("User-Agent", kRelayUserAgent);
    if (authenticated && method == "GET") {
      request.header("Cache-Control", "no-cache, no-store").header("Pragma", "no-cache");
    }
    if (authenticated)
      request.header("Origin", *base).header("Referer", *base + "/");
    if (body_text)
      request.header("Content-Type", "application/json");
    if (authenticated) {
      if (!account.cookieHeader.empty())
        request.header("Cookie", account.cookieHeader);
      if (!account.userId.empty())
        request.header("New-Api-User", account.userId);
      if (!account.accessToken.empty()) {
        request.header("Authorization", "Bearer " + account.accessToken);
      }
      if (!account.authSessionId.empty())
        request.header("X-Auth-Session", account.authSessionId);
    }
    if (body_text)
      request.body(*body_text);

    auto sent = co_await request.send();
    if (!sent)
      co_return std::unexpected(format_user_message(std::move(sent.error())));
    merge_response_cookies(account, *sent);

    std::string text = to_utf8_lossy(sent->body);
    std::string_view trimmed = trim_white_space(text);
    json reply = json::object();
    if (!trimmed.empty()) {
      auto parsed = parse_reply_json(trimmed);
      if (!parsed) {
        if (is_success_status(sent->status))
          co_return std::unexpected(std::string(kReplyMalformed));
        co_return std::unexpected(describe_http_failure(json::object(), sent->status));
      }
      reply = std::move(*parsed);
    }

    if (sent->status == 401 && authenticated && attempt == 0 && !account.accessToken.empty() &&
        !account.authSessionId.empty()) {
      after_401 = true;
      continue;
    }
    // A second 401, after the forced refresh, is the service's last word: the session is
    // cleared as the sign-out clears it.
    if (sent->status == 401 && authenticated && after_401) {
      logout_relay_account(account, keychain);
      co_return std::unexpected(std::string(kSessionExpired));
    }
    if (is_success_status(sent->status)) {
      if (const json* success = json_member(reply, "success");
          success && success->is_boolean() && !success->get<bool>()) {
        co_return std::unexpected(describe_http_failure(reply, sent->status));
      }
      if (authenticated) {
        if (auto saved = save_account_session(keychain, account); !saved) {
          co_return std::unexpected(saved.error());
        }
      }
      co_return reply;
    }
    co_return std::unexpected(describe_http_failure(reply, sent->status));
  }
}
#pragma GCC diagnostic pop

Task<RelayResult> send_authed_request(std::string path,
                                      std::string method,
                                      std::optional<json> body,
                                      AccountState& account,
                                      HttpClient& client,
                                      Keychain& keychain) {
  std::string base = account.baseUrl;
  auto reply = co_await send_relay_request(std::move(base), std::move(path), std::move(method),
                                           std::move(body), true, account, client, keychain);
  if (!reply)
    co_return reply;
  if (reply->is_object()) {
    if (auto it = reply->find("data"); it != reply->end())
      co_return json(std::move(*it));
  }
  co_return reply;
}

}  // namespace velmora
