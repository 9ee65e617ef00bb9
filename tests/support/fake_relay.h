// A relay service for tests: an HTTP/1.1 server on 127.0.0.1 (ephemeral port, its own
// threads) shaped like the New API server: accounts with passwords and optional two-factor
// sign-in, dashboard sessions with short-lived bearer access tokens and an HttpOnly refresh
// cookie (or, in the legacy generation, one session cookie plus the New-Api-User header),
// the JSON envelope, and canned replies injected on demand. Every request is recorded.
//
// Routes are a table of (method, path) to handler; tests and later features add their own
// with route(), and handlers may use authenticate() to find the signed-in user.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;    // without "?"
  FakeHeaders headers;  // in the order received, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first, any case
  std::vector<std::string> header_names() const;
  // A cookie of the Cookie header, or nothing.
  std::optional<std::string> cookie(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  FakeHeaders headers;
  std::string body;

  static FakeResponse json(int status, const nlohmann::json& body);
  static FakeResponse text(int status,
                           std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  FakeResponse& header(std::string name, std::string value);
  FakeResponse& set_cookie(std::string value) { return header("Set-Cookie", std::move(value)); }
};

struct FakeAccount {
  std::string username{};
  std::string password{};
  std::string display_name{};
  std::string email{};
  bool two_factor = false;
  bool disabled = false;
  std::int64_t quota = 0;
  std::int64_t used_quota = 0;
};

// An API token of an account, as the service stores it (the key without "sk-").
struct FakeToken {
  std::int64_t id = 0;
  int user_id = 0;
  std::string name{};
  std::string key{};
  std::string group{};
  int status = 1;
  std::int64_t expired_time = -1;
  std::int64_t remain_quota = 0;
  bool unlimited_quota = false;
  bool model_limits_enabled = false;
  std::string model_limits{};
  std::string allow_ips{};
  bool cross_group_retry = false;
};

// One row of the usage log ("logs" table). The service stores it under its own id and
// answers /api/log/self with the user's rows.
struct FakeLogEntry {
  std::int64_t created_at = 0;  // unix seconds
  int type = 2;                 // 1 topup, 2 consume, 3 manage, 4 system, 5 error, ...
  std::string model_name{};
  std::int64_t quota = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::string token_name = "default";
  std::string content{};
};

enum class AuthGeneration {
  Current,  // bearer access token, refresh cookie "new_api_refresh", session id echoed back
  Legacy,   // cookie "session" and the New-Api-User header; no refresh endpoint
};

class FakeRelay {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Listens on `address`, a loopback address (any of 127.0.0.0/8 works without set-up).
  explicit FakeRelay(AuthGeneration generation = AuthGeneration::Current,
                     std::string address = "127.0.0.1");
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "http://ADDRESS:PORT".
  std::string base_url() const;

  // Adds an account and returns its user id (1, 2, ...).
  int add_account(FakeAccount account);
  FakeAccount account(int user_id) const;
  void update_account(int user_id, const std::function<void(FakeAccount&)>& change);

  // Adds a usage-log row of the user; rows are kept in the order added (ascending id).
  void add_log(int user_id, FakeLogEntry entry);

  // Adds or replaces the handler of one method and path (the path without query).
  void route(std::string method, std::string path, Handler handler);
  // Adds a handler for every path that begins with `prefix`, tried after the exact routes.
  void route_prefix(std::string method, std::string prefix, Handler handler);
  // The next `times` requests to that method and path get `response` instead of their
  // handler (times < 0: every request from now on).
  void reply_next(std::string method, std::string path, FakeResponse response, int times = 1);

  // Every reply from now on is sent `delay` after its request came (a slow service).
  void set_reply_delay(std::chrono::milliseconds delay);
  // A service that is down: every request from now on gets its connection closed, no reply.
  void set_down(bool down);
  // Lifetime of the access tokens issued from now on (15 minutes unless changed).
  void set_access_ttl(std::chrono::seconds ttl);
  // Every access token issued so far counts as expired.
  void expire_access_tokens();
  // Every dashboard session is revoked: refreshes fail and access tokens stop working.
  void revoke_sessions();

  // The signed-in user of a request by the rules of the generation, or nothing.
  std::optional<int> authenticate(const FakeRequest& request) const;
  // The reply the service gives a request that authenticate() refused.
  FakeResponse unauthorized(const FakeRequest& request) const;

  // The account's API tokens (/api/token/ and its key routes), in id order.
  std::int64_t add_token(int user_id, std::string name, std::string group = "default");
  // The status the service lists for a token (1 enabled, 2 disabled, 3 expired, 4 exhausted).
  void set_token_status(std::int64_t token_id, int status);
  std::vector<FakeToken> tokens(int user_id) const;

  // Registration and top-up: the verification code last mailed to the address (as the
  // service decoded it from the query), or nothing.
  std::optional<std::string> verification_code(std::string_view email) const;
  // Where /api/user/pay sends the payer: its reply's "url" is "<address>/submit.php"
  // (https://pay.example.com unless changed).
  void set_pay_address(std::string address);

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
