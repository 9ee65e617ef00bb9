// The shared HTTP client (libcurl): one connection cache for every request, a whole-request
// time-out, a bounded redirect policy (an https address is never followed to plain http) and
// every response header. Requests run on the run time's blocking pool and are awaited.
#pragma once

#include "platform/async.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class Runtime;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order
  std::optional<std::string> body;
  // Replaces the client's whole-request time-out for this request (0 = none).
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the body is handed over in chunks instead of being collected; returning false
  // aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
  // False: no compressed reply is asked for, and the body arrives as the server sent it.
  bool accept_compressed = true;
  // False: a redirect is not followed but returned as the response, with its target in
  // `HttpResponse::redirect_url`, so that the caller decides what the next hop gets.
  bool follow_redirects = true;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the final response, in the order received
  std::string body;
  std::string effective_url;
  // Of a redirect that was not followed: the absolute address it points to.
  std::string redirect_url;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string> headers_named(std::string_view name) const;
};

// Connect: the server was not reached or took no request; Body: a reply began and was cut off
// or could not be decoded; Redirect: too many redirects, or one to a scheme not allowed.
enum class HttpErrorKind { InvalidRequest, Connect, Timeout, Redirect, Tls, Body, Aborted, Other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // the display text
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{0};  // 0 = only the whole-request time-out
  long max_redirects = 10;
  // A transfer slower than this many bytes a second for `low_speed_time` ends as stalled (a
  // Timeout whose message starts with "transfer stalled"). 0: no such limit.
  long low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_time{0};
  // A PEM file of the certificate authorities that TLS peers are checked against instead of
  // the system's. Empty (the program's only setting): the system's store. Tests set it to
  // trust a loopback server's certificate of their own.
  std::string ca_file{};
};

class HttpClient {
 public:
  HttpClient(Runtime& runtime, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request);
  // The same exchange on the calling thread.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send_blocking(const HttpRequest& request);
  // With the request's on_body: `on_head` sees the final response's status and headers once,
  // as soon as its head has arrived (before any body, also when none follows); returning
  // false aborts the transfer there.
  using ResponseHeadHandler = std::function<bool(long status, const HeaderList& headers)>;
  [[nodiscard]] std::expected<HttpResponse, HttpError> send_blocking(
      const HttpRequest& request,
      const ResponseHeadHandler& on_head);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  Runtime& runtime_;
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace velmora
