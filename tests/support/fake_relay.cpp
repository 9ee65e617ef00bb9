#include "support/fake_relay.h"

#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace velmora::test {

namespace {

using nlohmann::json;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

json envelope_error(std::string_view message) {
  json j = json::object();
  j["success"] = false;
  j["message"] = std::string(message);
  return j;
}

json envelope_ok(json data) {
  json j = json::object();
  j["success"] = true;
  j["message"] = "";
  j["data"] = std::move(data);
  return j;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// --- Request and response helpers ------------------------------------------------------------

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name))
      return v;
  }
  return std::nullopt;
}

std::vector<std::string> FakeRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers)
    names.push_back(h.first);
  return names;
}

std::optional<std::string> FakeRequest::cookie(std::string_view name) const {
  auto all = header("Cookie");
  if (!all)
    return std::nullopt;
  std::string_view rest = *all;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view piece = trim(rest.substr(0, semi));
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos)
      break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<std::string> FakeRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos)
      break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeResponse FakeResponse::json(int status, const nlohmann::json& body) {
  FakeResponse r;
  r.status = status;
  r.body = body.dump();
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty())
    r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse& FakeResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// --- The service ---------------------------------------------------------------------------------

struct FakeRelay::Impl {
  FakeRelay* owner = nullptr;
  AuthGeneration generation;
  std::optional<LoopbackListener> listener;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  // How long every reply waits before it is sent, and whether the service is down (every
  // connection is closed as soon as a request has come, with no reply).
  std::atomic<std::int64_t> reply_delay_ms{0};
  std::atomic<bool> down{false};

  mutable std::mutex mutex;  // guards everything below
  std::map<int, FakeAccount> accounts;
  int next_user_id = 1;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<std::tuple<std::string, std::string, Handler>> prefix_routes;
  std::string address = "127.0.0.1";
  std::map<std::int64_t, FakeToken> tokens;  // by id
  std::int64_t next_token_id = 1;
  struct Canned {
    FakeResponse response;
    int times;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Canned>> canned;
  std::vector<FakeRequest> recorded;
  std::chrono::seconds access_ttl{900};
  struct StoredLog {
    std::int64_t id = 0;
    int user_id = 0;
    FakeLogEntry entry;
  };
  std::vector<StoredLog> logs;
  std::int64_t next_log_id = 1;

  struct Session {
    int user_id = 0;
    std::string secret;  // the current refresh secret
    bool revoked = false;
  };
  std::map<std::string, Session> sessions;  // by sid
  struct AccessToken {
    std::string sid;
    int user_id = 0;
    std::int64_t expires_at = 0;
  };
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, int> legacy_sessions;  // cookie value -> user id
  std::mt19937_64 random{std::random_device{}()};

  std::mutex connections_mutex;
  std::set<int> connection_fds;
  std::vector<std::thread> connection_threads;

  std::string random_hex(std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits; ++i)
      out += kHex[random() % 16];
    return out;
  }
  std::string new_sid() {
    return random_hex(8) + "-" + random_hex(4) + "-4" + random_hex(3) + "-a" + random_hex(3) + "-" +
           random_hex(12);
  }

  json self_dto(int id) const {
    const FakeAccount& a = accounts.at(id);
    json user = json::object();
    user["id"] = id;
    user["username"] = a.username;
    user["display_name"] = a.display_name;
    user["role"] = 1;
    user["status"] = a.disabled ? 2 : 1;
    user["email"] = a.email;
    user["group"] = "default";
    user["quota"] = a.quota;
    user["used_quota"] = a.used_quota;
    user["request_count"] = 0;
    user["aff_code"] = "Fk7q";
    return user;
  }

  // A new access token of the session (caller holds the mutex).
  std::pair<std::string, std::int64_t> issue_access_token(const std::string& sid, int user_id) {
    std::string token = "eyJhbGciOiJIUzI1NiJ9." + random_hex(24) + "." + random_hex(16);
    std::int64_t expires = now_seconds() + access_ttl.count();
    access_tokens[token] = AccessToken{sid, user_id, expires};
    return {token, expires};
  }

  json session_view(const std::string& sid) const {
    json s = json::object();
    s["sid"] = sid;
    s["current"] = true;
    s["login_method"] = "password";
    s["ip"] = "127.0.0.1";
    s["user_agent"] = "";
    s["created_at"] = now_seconds();
    s["last_active_at"] = now_seconds();
    s["expires_at"] = now_seconds() + 30 * 24 * 3600;
    return s;
  }

  static std::string refresh_cookie(const std::string& sid, const std::string& secret) {
    return "new_api_refresh=" + sid + "." + secret +
           "; Path=/api/user/auth; Max-Age=2592000; HttpOnly; SameSite=Strict";
  }

  // --- Routes of the service ---

  FakeResponse login(const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body.contains("password") ||
        !body["username"].is_string() || !body["password"].is_string() ||
        body["username"].get<std::string>().empty() ||
        body["password"].get<std::string>().empty()) {
      return FakeResponse::json(200, envelope_error("Invalid parameters"));
    }
    std::string name = body["username"], password = body["password"];
    std::lock_guard lk(mutex);
    auto it = std::ranges::find_if(accounts, [&](const auto& entry) {
      return entry.second.username == name ||
             (!entry.second.email.empty() && entry.second.email == name);
    });
    if (it == accounts.end() || it->second.password != password || it->second.disabled) {
      return FakeResponse::json(
          200, envelope_error("Username or password is incorrect, or user has been banned"));
    }
    int id = it->first;
    const FakeAccount& a = it->second;
    if (a.two_factor) {
      json data = json::object();
      data["require_2fa"] = true;
      if (generation == AuthGeneration::Current) {
        data["flow_token"] = random_hex(32);
        data["expires_at"] = now_seconds() + 300;
      }
      json reply = envelope_ok(std::move(data));
      reply["message"] = "请输入两步验证码";
      return FakeResponse::json(200, reply);
    }
    if (generation == AuthGeneration::Legacy) {
      std::string cookie = random_hex(40);
      legacy_sessions[cookie] = id;
      json data = json::object();
      data["id"] = id;
      data["username"] = a.username;
      data["display_name"] = a.display_name;
      data["role"] = 1;
      data["status"] = 1;
      data["group"] = "default";
      return FakeResponse::json(200, envelope_ok(std::move(data)))
          .set_cookie("session=" + cookie + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
    }
    std::string sid = new_sid();
    sessions[sid] = Session{id, random_hex(32), false};
    auto [token, expires] = issue_access_token(sid, id);
    json data = json::object();
    data["access_token"] = token;
    data["token_type"] = "Bearer";
    data["access_expires_at"] = expires;
    data["session"] = session_view(sid);
    data["user"] = self_dto(id);
    return FakeResponse::json(200, envelope_ok(std::move(data)))
        .header("Cache-Control", "no-store")
        .set_cookie(refresh_cookie(sid, sessions[sid].secret))
        .set_cookie("new_api_has_session=1; Path=/; Max-Age=2592000; SameSite=Strict");
  }

  FakeResponse auth_failure(int status, std::string_view code, std::string_view message) const {
    json j = json::object();
    j["success"] = false;
    j["code"] = std::string(code);
    j["message"] = std::string(message);
    return FakeResponse::json(status, j);
  }

  FakeResponse refresh(const FakeRequest& r) {
    std::lock_guard lk(mutex);
    auto cookie = r.cookie("new_api_refresh");
    std::string sid, secret;
    if (cookie) {
      auto dot = cookie->find('.');
      if (dot != std::string::npos) {
        sid = cookie->substr(0, dot);
        secret = cookie->substr(dot + 1);
      }
    }
    auto it = sessions.find(sid);
    if (it == sessions.end() || it->second.secret != secret) {
      return auth_failure(401, "AUTH_UNAUTHORIZED", "Unauthorized")
          .set_cookie(
              "new_api_refresh=; Path=/api/user/auth; Max-Age=0; HttpOnly; SameSite=Strict");
    }
    if (auto claimed = r.header("X-Auth-Session"); claimed && *claimed != sid) {
      return auth_failure(409, "AUTH_SESSION_MISMATCH", "Conflict");
    }
    if (it->second.revoked)
      return auth_failure(401, "AUTH_SESSION_REVOKED", "Unauthorized");
    it->second.secret = random_hex(32);
    auto [token, expires] = issue_access_token(sid, it->second.user_id);
    json data = json::object();
    data["access_token"] = token;
    data["token_type"] = "Bearer";
    data["access_expires_at"] = expires;
    data["user"] = self_dto(it->second.user_id);
    data["session"] = session_view(sid);
    return FakeResponse::json(200, envelope_ok(std::move(data)))
        .header("Cache-Control", "no-store")
        .set_cookie(refresh_cookie(sid, it->second.secret));
  }

  FakeResponse logout(const FakeRequest& r) {
    std::lock_guard lk(mutex);
    if (generation == AuthGeneration::Legacy) {
      if (auto c = r.cookie("session"))
        legacy_sessions.erase(*c);
      json j = json::object();
      j["success"] = true;
      j["message"] = "";
      return FakeResponse::json(200, j).set_cookie("session=; Path=/; Max-Age=0");
    }
    if (auto c = r.cookie("new_api_refresh")) {
      auto sid = c->substr(0, c->find('.'));
      if (auto it = sessions.find(sid); it != sessions.end())
        it->second.revoked = true;
    }
    json j = json::object();
    j["success"] = true;
    j["message"] = "";
    return FakeResponse::json(200, j)
        .set_cookie("new_api_refresh=; Path=/api/user/auth; Max-Age=0; HttpOnly; SameSite=Strict")
        .set_cookie("new_api_has_session=; Path=/; Max-Age=0");
  }

  FakeResponse self(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    std::lock_guard lk(mutex);
    if (accounts.at(*id).disabled)
      return FakeResponse::json(200, envelope_error("User has been banned"));
    return FakeResponse::json(200, envelope_ok(self_dto(*id)));
  }

  // --- API tokens ---

  std::string new_token_key() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string key;
    for (int i = 0; i < 48; ++i)
      key += kAlphabet[random() % 62];
    return key;
  }

  static json token_view(const FakeToken& t) {
    json j = json::object();
    j["id"] = t.id;
    j["user_id"] = t.user_id;
    j["key"] = t.key.substr(0, 4) + "**********" + t.key.substr(t.key.size() - 4);
    j["status"] = t.status;
    j["name"] = t.name;
    j["created_time"] = 1786900000;
    j["accessed_time"] = 1786990000;
    j["expired_time"] = t.expired_time;
    j["remain_quota"] = t.remain_quota;
    j["unlimited_quota"] = t.unlimited_quota;
    j["model_limits_enabled"] = t.model_limits_enabled;
    j["model_limits"] = t.model_limits;
    j["allow_ips"] = t.allow_ips;
    j["used_quota"] = 0;
    j["group"] = t.group;
    j["cross_group_retry"] = t.cross_group_retry;
    j["auto_groups"] = nullptr;
    return j;
  }

  static void apply_token_fields(FakeToken& t, const json& body) {
    auto text = [&](const char* k, std::string& out) {
      if (body.contains(k) && body[k].is_string())
        out = body[k].get<std::string>();
    };
    auto flag = [&](const char* k, bool& out) {
      if (body.contains(k) && body[k].is_boolean())
        out = body[k].get<bool>();
    };
    auto number = [&](const char* k, std::int64_t& out) {
      if (body.contains(k) && body[k].is_number_integer())
        out = body[k].get<std::int64_t>();
    };
    text("name", t.name);
    text("group", t.group);
    text("model_limits", t.model_limits);
    text("allow_ips", t.allow_ips);
    flag("unlimited_quota", t.unlimited_quota);
    flag("model_limits_enabled", t.model_limits_enabled);
    flag("cross_group_retry", t.cross_group_retry);
    number("expired_time", t.expired_time);
    number("remain_quota", t.remain_quota);
  }

  FakeResponse list_tokens(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    auto read_number = [&](const char* name, int fallback) {
      auto v = r.query_param(name);
      try {
        return v && !v->empty() ? std::stoi(*v) : fallback;
      } catch (...) {
        return fallback;
      }
    };
    int page = std::max(1, read_number("p", 1));
    int size = read_number("page_size", 10);
    if (size <= 0)
      size = 10;
    size = std::min(size, 100);
    std::lock_guard lk(mutex);
    std::vector<const FakeToken*> own;
    for (const auto& [tid, t] : tokens) {
      if (t.user_id == *id)
        own.push_back(&t);
    }
    // Newest first, as the service lists them.
    std::reverse(own.begin(), own.end());
    json items = json::array();
    for (std::size_t i = static_cast<std::size_t>(page - 1) * size;
         i < own.size() && i < static_cast<std::size_t>(page) * size; ++i) {
      items.push_back(token_view(*own[i]));
    }
    json data = json::object();
    data["page"] = page;
    data["page_size"] = size;
    data["total"] = own.size();
    data["items"] = std::move(items);
    return FakeResponse::json(200, envelope_ok(std::move(data)));
  }

  FakeResponse create_token(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return FakeResponse::json(200, envelope_error("Invalid parameters"));
    if (body["name"].get<std::string>().size() > 50)
      return FakeResponse::json(200, envelope_error("令牌名称过长"));
    std::lock_guard lk(mutex);
    FakeToken t;
    t.id = next_token_id++;
    t.user_id = *id;
    t.key = new_token_key();
    apply_token_fields(t, body);
    tokens[t.id] = t;
    json reply = json::object();
    reply["success"] = true;
    reply["message"] = "";
    return FakeResponse::json(200, reply);
  }

  FakeResponse update_token(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("id") || !body["id"].is_number_integer())
      return FakeResponse::json(200, envelope_error("Invalid parameters"));
    std::lock_guard lk(mutex);
    auto it = tokens.find(body["id"].get<std::int64_t>());
    if (it == tokens.end() || it->second.user_id != *id)
      return FakeResponse::json(200, envelope_error("record not found"));
    apply_token_fields(it->second, body);
    return FakeResponse::json(200, envelope_ok(token_view(it->second)));
  }

  FakeResponse batch_keys(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array() ||
        body["ids"].empty()) {
      return FakeResponse::json(200, envelope_error("Invalid parameters"));
    }
    if (body["ids"].size() > 100)
      return FakeResponse::json(200, envelope_error("too many ids, at most 100"));
    std::lock_guard lk(mutex);
    json keys = json::object();
    for (const json& v : body["ids"]) {
      if (!v.is_number_integer())
        return FakeResponse::json(200, envelope_error("Invalid parameters"));
      auto it = tokens.find(v.get<std::int64_t>());
      if (it != tokens.end() && it->second.user_id == *id)
        keys[std::to_string(it->first)] = it->second.key;
    }
    json data = json::object();
    data["keys"] = std::move(keys);
    return FakeResponse::json(200, envelope_ok(std::move(data)))
        .header("Cache-Control", "no-store");
  }

  // POST /api/token/:id/key
  FakeResponse token_key(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/token/").size());
    if (!rest.ends_with("/key"))
      return FakeResponse::text(404, "404 page not found");
    rest.remove_suffix(4);
    std::int64_t token_id = 0;
    try {
      token_id = std::stoll(std::string(rest));
    } catch (...) {
      return FakeResponse::json(200, envelope_error("Invalid parameters"));
    }
    std::lock_guard lk(mutex);
    auto it = tokens.find(token_id);
    if (it == tokens.end() || it->second.user_id != *id)
      return FakeResponse::json(200, envelope_error("record not found"));
    json data = json::object();
    data["key"] = it->second.key;
    return FakeResponse::json(200, envelope_ok(std::move(data)))
        .header("Cache-Control", "no-store");
  }

  // GET /api/log/self: the user's rows, newest id first, filtered by type (0 = all) and the
  // inclusive start/end timestamps, paged by "p" (1-based) and "page_size" (default 10, at
  // most 100). Ids are rewritten to 1-based display indexes as the service does.
  FakeResponse self_logs(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    auto number = [&](std::string_view name, std::int64_t fallback) {
      auto v = r.query_param(name);
      if (!v || v->empty())
        return fallback;
      try {
        return static_cast<std::int64_t>(std::stoll(*v));
      } catch (...) {
        return fallback;
      }
    };
    std::int64_t page = std::max<std::int64_t>(1, number("p", 1));
    std::int64_t page_size = number("page_size", 10);
    if (page_size <= 0)
      page_size = 10;
    page_size = std::min<std::int64_t>(page_size, 100);
    const std::int64_t type = number("type", 0);
    const std::int64_t start = number("start_timestamp", 0);
    const std::int64_t end = number("end_timestamp", 0);
    std::lock_guard lk(mutex);
    std::vector<const StoredLog*> rows;
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
      const FakeLogEntry& e = it->entry;
      if (it->user_id != *id || (type != 0 && e.type != type) ||
          (start != 0 && e.created_at < start) || (end != 0 && e.created_at > end)) {
        continue;
      }
      rows.push_back(&*it);
    }
    json items = json::array();
    const std::int64_t first = (page - 1) * page_size;
    for (std::int64_t i = first;
         i < static_cast<std::int64_t>(rows.size()) && i < first + page_size; ++i) {
      const StoredLog& row = *rows[static_cast<std::size_t>(i)];
      const FakeLogEntry& e = row.entry;
      json item = json::object();
      item["id"] = i + 1;
      item["user_id"] = row.user_id;
      item["created_at"] = e.created_at;
      item["type"] = e.type;
      item["content"] = e.content;
      item["username"] = accounts.at(row.user_id).username;
      item["token_name"] = e.token_name;
      item["model_name"] = e.model_name;
      item["quota"] = e.quota;
      item["prompt_tokens"] = e.prompt_tokens;
      item["completion_tokens"] = e.completion_tokens;
      item["use_time"] = 3;
      item["is_stream"] = true;
      item["channel"] = 1;
      item["channel_name"] = "";
      item["token_id"] = 1;
      item["group"] = "default";
      item["ip"] = "";
      item["request_id"] = "req-" + std::to_string(row.id);
      item["upstream_request_id"] = "";
      item["other"] = "{}";
      items.push_back(std::move(item));
    }
    json data = json::object();
    data["page"] = page;
    data["page_size"] = page_size;
    data["total"] = std::min<std::int64_t>(static_cast<std::int64_t>(rows.size()), 10000);
    data["items"] = std::move(items);
    return FakeResponse::json(200, envelope_ok(std::move(data)));
  }

  // --- Registration and top-up ---
  // Replies of the payment routes carry "message" "success" or "error" and no "success".

  std::map<std::string, std::string> verification_codes;  // by e-mail address
  std::string pay_address = "https://pay.example.com";
  std::int64_t next_trade = 1;

  static std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // The number of characters of a UTF-8 text, as the service's validator counts them.
  static std::size_t rune_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
      n += (c & 0xC0) != 0x80;
    return n;
  }

  static std::string text_member(const json& body, const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // GET /api/verification?email=...: mails a six-digit code (kept for the test to read).
  FakeResponse send_verification(const FakeRequest& r) {
    std::string email = form_decode(r.query_param("email").value_or(""));
    if (email.empty() || email.find('@') == std::string::npos || email.front() == '@')
      return FakeResponse::json(200, envelope_error("无效的参数"));
    std::lock_guard lk(mutex);
    for (const auto& [id, a] : accounts) {
      if (a.email == email)
        return FakeResponse::json(200, envelope_error("邮箱地址已被占用"));
    }
    verification_codes[email] = std::to_string(100000 + random() % 900000);
    return FakeResponse::json(200, json{{"success", true}, {"message", ""}});
  }

  // POST /api/user/register: a new account; no data and no sign-in in the reply.
  FakeResponse register_user(const FakeRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object())
      return FakeResponse::json(200, envelope_error("无效的参数"));
    const std::string username = text_member(body, "username");
    const std::string password = text_member(body, "password");
    const std::string email = text_member(body, "email");
    const std::string code = text_member(body, "verification_code");
    if (username.empty() || rune_count(username) > 20 || rune_count(password) < 8 ||
        rune_count(password) > 20) {
      return FakeResponse::json(200, envelope_error("输入不合法"));
    }
    std::lock_guard lk(mutex);
    if (email.empty() || code.empty())
      return FakeResponse::json(200,
                                envelope_error("管理员开启了邮箱验证，请输入邮箱地址和验证码"));
    auto sent = verification_codes.find(email);
    if (sent == verification_codes.end() || sent->second != code)
      return FakeResponse::json(200, envelope_error("验证码错误或已过期"));
    for (const auto& [id, a] : accounts) {
      if (a.username == username)
        return FakeResponse::json(200, envelope_error("用户名已存在，或已注销"));
    }
    verification_codes.erase(sent);
    accounts[next_user_id++] = FakeAccount{
        .username = username, .password = password, .display_name = username, .email = email};
    return FakeResponse::json(200, json{{"success", true}, {"message", ""}});
  }

  static json pay_methods() {
    json alipay = json::object();
    alipay["name"] = "支付宝";
    alipay["type"] = "alipay";
    alipay["color"] = "#1677ff";
    alipay["min_topup"] = "1";
    json wxpay = json::object();
    wxpay["name"] = "微信";
    wxpay["type"] = "wxpay";
    wxpay["color"] = "#07c160";
    return json::array({alipay, wxpay});
  }

  // GET /api/user/topup/info
  FakeResponse topup_info(const FakeRequest& r) {
    if (!owner->authenticate(r))
      return owner->unauthorized(r);
    json data = json::object();
    data["enable_online_topup"] = true;
    data["enable_stripe_topup"] = false;
    data["enable_creem_topup"] = false;
    data["enable_redemption"] = true;
    data["payment_compliance_confirmed"] = true;
    data["pay_methods"] = pay_methods();
    data["min_topup"] = 1;
    data["stripe_min_topup"] = 1;
    data["amount_options"] = json::array({10, 20, 50, 100, 200, 500});
    data["discount"] = json::object({{"100", 0.95}});
    data["topup_link"] = "";
    data["creem_products"] = "[]";
    return FakeResponse::json(200, envelope_ok(std::move(data)));
  }

  static std::optional<std::int64_t> amount_of(const json& body) {
    auto it = body.is_object() ? body.find("amount") : body.end();
    if (it == body.end() || !it->is_number_integer())
      return std::nullopt;
    return it->get<std::int64_t>();
  }

  // POST /api/user/amount: the price of an amount (7.3 each) as a money text.
  FakeResponse topup_amount(const FakeRequest& r) {
    if (!owner->authenticate(r))
      return owner->unauthorized(r);
    auto amount = amount_of(json::parse(r.body, nullptr, false));
    if (!amount)
      return FakeResponse::json(200, json{{"message", "error"}, {"data", "参数错误"}});
    if (*amount < 1)
      return FakeResponse::json(200, json{{"message", "error"}, {"data", "充值数量不能小于 1"}});
    char money[64];
    std::snprintf(money, sizeof money, "%.2f", static_cast<double>(*amount) * 7.3);
    return FakeResponse::json(200, json{{"message", "success"}, {"data", money}});
  }

  // POST /api/user/pay: an epay order; the client posts "data" as a form to "url".
  FakeResponse topup_pay(const FakeRequest& r) {
    auto id = owner->authenticate(r);
    if (!id)
      return owner->unauthorized(r);
    json body = json::parse(r.body, nullptr, false);
    auto amount = amount_of(body);
    const std::string method = body.is_object() ? text_member(body, "payment_method") : "";
    if (!amount || *amount < 1)
      return FakeResponse::json(200, json{{"message", "error"}, {"data", "充值数量不能小于 1"}});
    bool known = false;
    for (const auto& m : pay_methods())
      known = known || m["type"] == method;
    if (!known)
      return FakeResponse::json(200, json{{"message", "error"}, {"data", "支付方式不存在"}});
    std::lock_guard lk(mutex);
    char money[64];
    std::snprintf(money, sizeof money, "%.2f", static_cast<double>(*amount) * 7.3);
    const std::string trade = "USR" + std::to_string(*id) + "NO" + random_hex(6) +
                              std::to_string(now_seconds() + next_trade++);
    json fields = json::object();
    fields["pid"] = "1001";
    fields["type"] = method;
    fields["out_trade_no"] = trade;
    fields["notify_url"] = "https://relay.example.com/api/user/epay/notify";
    fields["return_url"] = "https://relay.example.com/console/log";
    fields["name"] = "TUC" + std::to_string(*amount);
    fields["money"] = money;
    fields["device"] = "pc";
    fields["sign"] = random_hex(32);
    fields["sign_type"] = "MD5";
    return FakeResponse::json(200, json{{"message", "success"},
                                        {"url", pay_address + "/submit.php"},
                                        {"data", std::move(fields)}});
  }

  void install_routes() {
    routes[{"GET", "/api/log/self"}] = [this](const FakeRequest& r) { return self_logs(r); };
    routes[{"GET", "/api/token/"}] = [this](const FakeRequest& r) { return list_tokens(r); };
    routes[{"POST", "/api/token/"}] = [this](const FakeRequest& r) { return create_token(r); };
    routes[{"PUT", "/api/token/"}] = [this](const FakeRequest& r) { return update_token(r); };
    routes[{"POST", "/api/token/batch/keys"}] = [this](const FakeRequest& r) {
      return batch_keys(r);
    };
    prefix_routes.emplace_back("POST", "/api/token/",
                               [this](const FakeRequest& r) { return token_key(r); });
    routes[{"POST", "/api/user/login"}] = [this](const FakeRequest& r) { return login(r); };
    routes[{"GET", "/api/user/self"}] = [this](const FakeRequest& r) { return self(r); };
    if (generation == AuthGeneration::Current) {
      routes[{"POST", "/api/user/auth/refresh"}] = [this](const FakeRequest& r) {
        return refresh(r);
      };
      routes[{"POST", "/api/user/auth/logout"}] = [this](const FakeRequest& r) {
        return logout(r);
      };
    } else {
      routes[{"GET", "/api/user/logout"}] = [this](const FakeRequest& r) { return logout(r); };
    }
    routes[{"GET", "/api/verification"}] = [this](const FakeRequest& r) {
      return send_verification(r);
    };
    routes[{"POST", "/api/user/register"}] = [this](const FakeRequest& r) {
      return register_user(r);
    };
    routes[{"GET", "/api/user/topup/info"}] = [this](const FakeRequest& r) {
      return topup_info(r);
    };
    routes[{"POST", "/api/user/amount"}] = [this](const FakeRequest& r) { return topup_amount(r); };
    routes[{"POST", "/api/user/pay"}] = [this](const FakeRequest& r) { return topup_pay(r); };
  }

  // --- HTTP/1.1 ---

  FakeResponse handle(const FakeRequest& request) {
    Handler handler;
    {
      std::lock_guard lk(mutex);
      recorded.push_back(request);
      auto key = std::make_pair(request.method, request.path);
      if (auto it = canned.find(key); it != canned.end() && !it->second.empty()) {
        Canned& c = it->second.front();
        FakeResponse response = c.response;
        if (c.times > 0 && --c.times == 0)
          it->second.erase(it->second.begin());
        return response;
      }
      if (auto it = routes.find(key); it != routes.end()) {
        handler = it->second;
      } else {
        for (const auto& [method, prefix, h] : prefix_routes) {
          if (method == request.method && request.path.starts_with(prefix)) {
            handler = h;
            break;
          }
        }
      }
    }
    if (!handler)
      return FakeResponse::text(404, "404 page not found");
    return handler(request);
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    while (!stopping) {
      auto end = buffer.find("\r\n\r\n");
      while (end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        end = buffer.find("\r\n\r\n");
      }
      FakeRequest request;
      std::string_view head(buffer.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1)
        return;
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      auto mark = request.target.find('?');
      request.path = request.target.substr(0, mark);
      if (mark != std::string::npos)
        request.query = request.target.substr(mark + 1);
      std::size_t content_length = 0;
      bool close_after = false;
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
          std::string name(line.substr(0, colon));
          std::string value(trim(line.substr(colon + 1)));
          if (iequals(name, "Content-Length"))
            content_length = std::stoul(value);
          if (iequals(name, "Connection") && iequals(value, "close"))
            close_after = true;
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        if (eol == std::string_view::npos)
          break;
        rest.remove_prefix(eol + 2);
      }
      std::size_t body_start = end + 4;
      while (buffer.size() < body_start + content_length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(body_start, content_length);
      buffer.erase(0, body_start + content_length);
      if (down)
        return;

      FakeResponse response = handle(request);
      if (auto delay = reply_delay_ms.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                        reason_phrase(response.status) + "\r\n";
      for (const auto& [k, v] : response.headers)
        out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      out += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
      out += response.body;
      if (!send_all(fd, out) || close_after)
        return;
    }
  }

  void accept_loop() {
    while (!stopping) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      std::lock_guard lk(connections_mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connection_fds.insert(fd);
      connection_threads.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard lk(connections_mutex);
        if (connection_fds.erase(fd))
          ::close(fd);
      });
    }
  }
};

FakeRelay::FakeRelay(AuthGeneration generation, std::string bind_address)
    : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->address = std::move(bind_address);
  impl_->generation = generation;
  impl_->install_routes();
  impl_->listener.emplace(
      "fake relay",
      ListenerOptions{.address = impl_->address, .backlog = 64, .reuse_address = true});
  impl_->listen_fd = impl_->listener->fd();
  impl_->port = impl_->listener->port();
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeRelay::~FakeRelay() {
  impl_->stopping = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.join();
  impl_->listener->close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->connections_mutex);
    for (int fd : impl_->connection_fds)
      ::shutdown(fd, SHUT_RDWR);
    threads = std::move(impl_->connection_threads);
  }
  for (auto& t : threads)
    t.join();
}

std::string FakeRelay::base_url() const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port);
}

int FakeRelay::add_account(FakeAccount account) {
  std::lock_guard lk(impl_->mutex);
  int id = impl_->next_user_id++;
  if (account.display_name.empty())
    account.display_name = account.username;
  impl_->accounts[id] = std::move(account);
  return id;
}

FakeAccount FakeRelay::account(int user_id) const {
  std::lock_guard lk(impl_->mutex);
  return impl_->accounts.at(user_id);
}

void FakeRelay::update_account(int user_id, const std::function<void(FakeAccount&)>& change) {
  std::lock_guard lk(impl_->mutex);
  change(impl_->accounts.at(user_id));
}

void FakeRelay::add_log(int user_id, FakeLogEntry entry) {
  std::lock_guard lk(impl_->mutex);
  impl_->logs.push_back({impl_->next_log_id++, user_id, std::move(entry)});
}

void FakeRelay::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeRelay::set_reply_delay(std::chrono::milliseconds delay) {
  impl_->reply_delay_ms = delay.count();
}

void FakeRelay::set_down(bool down) {
  impl_->down = down;
}

void FakeRelay::reply_next(std::string method, std::string path, FakeResponse response, int times) {
  std::lock_guard lk(impl_->mutex);
  impl_->canned[{std::move(method), std::move(path)}].push_back({std::move(response), times});
}

void FakeRelay::set_access_ttl(std::chrono::seconds ttl) {
  std::lock_guard lk(impl_->mutex);
  impl_->access_ttl = ttl;
}

void FakeRelay::expire_access_tokens() {
  std::lock_guard lk(impl_->mutex);
  for (auto& [token, info] : impl_->access_tokens)
    info.expires_at = now_seconds() - 1;
}

void FakeRelay::revoke_sessions() {
  std::lock_guard lk(impl_->mutex);
  for (auto& [sid, session] : impl_->sessions)
    session.revoked = true;
  impl_->legacy_sessions.clear();
}

std::optional<int> FakeRelay::authenticate(const FakeRequest& request) const {
  std::lock_guard lk(impl_->mutex);
  if (impl_->generation == AuthGeneration::Legacy) {
    auto cookie = request.cookie("session");
    if (!cookie)
      return std::nullopt;
    auto it = impl_->legacy_sessions.find(*cookie);
    if (it == impl_->legacy_sessions.end())
      return std::nullopt;
    auto claimed = request.header("New-Api-User");
    if (!claimed || *claimed != std::to_string(it->second))
      return std::nullopt;
    return it->second;
  }
  auto auth = request.header("Authorization");
  if (!auth || !auth->starts_with("Bearer "))
    return std::nullopt;
  auto it = impl_->access_tokens.find(auth->substr(7));
  if (it == impl_->access_tokens.end() || it->second.expires_at <= now_seconds())
    return std::nullopt;
  auto session = impl_->sessions.find(it->second.sid);
  if (session == impl_->sessions.end() || session->second.revoked)
    return std::nullopt;
  return it->second.user_id;
}

FakeResponse FakeRelay::unauthorized(const FakeRequest& request) const {
  if (impl_->generation == AuthGeneration::Legacy) {
    if (!request.header("New-Api-User")) {
      return FakeResponse::json(401,
                                envelope_error("Unauthorized, New-Api-User header not provided"));
    }
    return FakeResponse::json(
        401, envelope_error("Unauthorized, not logged in and no access token provided"));
  }
  bool expired = false;
  if (auto auth = request.header("Authorization"); auth && auth->starts_with("Bearer ")) {
    std::lock_guard lk(impl_->mutex);
    expired = impl_->access_tokens.contains(auth->substr(7));
  }
  return impl_->auth_failure(401, expired ? "AUTH_TOKEN_EXPIRED" : "AUTH_UNAUTHORIZED",
                             "Unauthorized, not logged in and no access token provided");
}

void FakeRelay::route_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lk(impl_->mutex);
  impl_->prefix_routes.emplace(impl_->prefix_routes.begin(), std::move(method), std::move(prefix),
                               std::move(handler));
}

std::int64_t FakeRelay::add_token(int user_id, std::string name, std::string group) {
  std::lock_guard lk(impl_->mutex);
  FakeToken t;
  t.id = impl_->next_token_id++;
  t.user_id = user_id;
  t.name = std::move(name);
  t.group = std::move(group);
  t.key = impl_->new_token_key();
  impl_->tokens[t.id] = t;
  return t.id;
}

void FakeRelay::set_token_status(std::int64_t token_id, int status) {
  std::lock_guard lk(impl_->mutex);
  if (auto it = impl_->tokens.find(token_id); it != impl_->tokens.end())
    it->second.status = status;
}

std::vector<FakeToken> FakeRelay::tokens(int user_id) const {
  std::lock_guard lk(impl_->mutex);
  std::vector<FakeToken> out;
  for (const auto& [id, t] : impl_->tokens) {
    if (t.user_id == user_id)
      out.push_back(t);
  }
  return out;
}

std::optional<std::string> FakeRelay::verification_code(std::string_view email) const {
  std::lock_guard lk(impl_->mutex);
  auto it = impl_->verification_codes.find(std::string(email));
  if (it == impl_->verification_codes.end())
    return std::nullopt;
  return it->second;
}

void FakeRelay::set_pay_address(std::string address) {
  std::lock_guard lk(impl_->mutex);
  impl_->pay_address = std::move(address);
}

std::vector<FakeRequest> FakeRelay::requests() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->recorded;
}

std::vector<FakeRequest> FakeRelay::requests_to(std::string_view path) const {
  std::lock_guard lk(impl_->mutex);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path)
      out.push_back(r);
  }
  return out;
}

void FakeRelay::clear_requests() {
  std::lock_guard lk(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace velmora::test
