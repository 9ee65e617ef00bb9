#include "platform/http_client.h"
#include "util/unicode_text.h"

#include "platform/blocking.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace velmora {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  const HttpClient::ResponseHeadHandler* on_head = nullptr;
  HttpResponse response;
  bool following = false;  // libcurl follows redirects itself
  bool aborted = false;
  bool head_reported = false;
};

// Hands the final response's head to the caller's handler once; false when it stops the
// transfer.
bool report_head(Transfer* t) {
  if (t->head_reported || !t->request->on_body)
    return true;
  t->head_reported = true;
  if (!t->on_head || !*t->on_head)
    return true;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t->on_head)(status, t->response.headers)) {
    t->aborted = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): only the last one's headers count.
    t->response.headers.clear();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head. An interim 1xx and a redirect that is about to be followed are not
    // the final response; any other head is reported now, before its body arrives.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    bool hop = t->following && status >= 300 && status <= 399 &&
               t->response.header("Location").has_value();
    if (status >= 200 && !hop && !report_head(t))
      return 0;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return line.size();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  };
  t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (t->request->on_body) {
    if (!report_head(t))
      return 0;
    if (!t->request->on_body(chunk)) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->response.body.append(chunk);
  }
  return chunk.size();
}

bool has_control_character(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The display text says what failed, so that the user-facing wording picks the matching row:
// a time-out reads as a time-out, a failure to reach the server as one; a reply cut off after
// the server answered, a redirect loop and anything else are worded without the address (which
// the user-facing wording would only hide) and without the phrases of those two rows.
HttpError make_error(CURLcode code,
                     const char* detail,
                     const std::string& url,
                     bool answered,
                     bool redirected,
                     bool secure_start) {
  HttpError e;
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = HttpErrorKind::Timeout;
      // libcurl's words for the low-speed limit.
      if (text.starts_with("Operation too slow")) {
        e.message = "transfer stalled (" + url + "): " + text;
        return e;
      }
      e.message = "operation timed out (" + url + "): " + text;
      return e;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (answered) {
        e.kind = HttpErrorKind::Body;
        e.message = "error decoding response body: " + text;
        return e;
      }
      e.kind = HttpErrorKind::Connect;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
      e.kind = HttpErrorKind::Connect;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      e.kind = HttpErrorKind::Body;
      e.message = "error decoding response body: " + text;
      return e;
    case CURLE_TOO_MANY_REDIRECTS:
      e.kind = HttpErrorKind::Redirect;
      e.message = "error following redirect: " + text;
      return e;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      e.kind = HttpErrorKind::Tls;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (redirected) {
        e.kind = HttpErrorKind::Redirect;
        e.message = secure_start ? "error following redirect: a redirect from https to another "
                                   "scheme is refused"
                                 : "error following redirect: a redirect to a scheme other than "
                                   "http or https is refused";
        return e;
      }
      e.kind = HttpErrorKind::InvalidRequest;
      e.message = "builder error for url (" + url + "): " + text;
      return e;
    default:
      e.kind = HttpErrorKind::Other;
      e.message = "request failed: " + text;
      return e;
  }
  e.message = "error sending the request for url (" + url + "): " + text;
  return e;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name))
      return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name))
      out.push_back(v);
  }
  return out;
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    static CurlGlobal global;
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Shared*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<Shared*>(user)->locks[data].unlock();
        });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
};

HttpClient::HttpClient(Runtime& runtime, HttpClientOptions options)
    : runtime_(runtime), options_(options), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send_blocking(const HttpRequest& request) {
  return send_blocking(request, ResponseHeadHandler());
}

std::expected<HttpResponse, HttpError> HttpClient::send_blocking(
    const HttpRequest& request,
    const ResponseHeadHandler& on_head) {
  for (const auto& [k, v] : request.headers) {
    if (k.empty() || has_control_character(k) || has_control_character(v) ||
        k.find(':') != std::string::npos) {
      return std::unexpected(
          HttpError{HttpErrorKind::InvalidRequest, "builder error: failed to parse header value"});
    }
  }
  CURL* curl = curl_easy_init();
  if (!curl)
    return std::unexpected(HttpError{HttpErrorKind::Other, "failed to start an HTTP transfer"});
  Transfer t;
  t.request = &request;
  t.curl = curl;
  t.on_head = &on_head;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  curl_slist* header_list = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // libcurl adds headers of its own unless told not to; the caller's list is the whole set.
  header_list = curl_slist_append(header_list, "Expect:");
  bool has_accept = std::ranges::any_of(request.headers,
                                        [](auto& h) { return ascii_iequals(h.first, "Accept"); });
  if (!has_accept)
    header_list = curl_slist_append(header_list, "Accept:");

  curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  // Once on https, a redirect may not step down to plain http.
  bool secure_start = request.url.size() >= 8 &&
                      ascii_iequals(std::string_view(request.url).substr(0, 8), "https://");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure_start ? "https" : "http,https");
  t.following = request.follow_redirects && options_.max_redirects > 0;
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, t.following ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  auto timeout = request.timeout.value_or(options_.timeout);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options_.low_speed_bytes_per_second > 0 && options_.low_speed_time.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options_.low_speed_time.count()));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  if (request.accept_compressed)
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  // Redirects answered by 301/302/303 keep the method the caller chose only for 307/308.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);

  CURLcode code = curl_easy_perform(curl);
  std::expected<HttpResponse, HttpError> result;
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective)
      t.response.effective_url = effective;
    char* redirect = nullptr;
    if (!t.following && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
        redirect) {
      t.response.redirect_url = redirect;
    }
    result = std::move(t.response);
  } else if (t.aborted) {
    result = std::unexpected(HttpError{HttpErrorKind::Aborted, "the transfer was stopped"});
  } else {
    long answered = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answered);
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    char* followed = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &followed);
    bool redirected = redirects > 0 || (answered >= 300 && answered <= 399 && followed);
    result = std::unexpected(
        make_error(code, error_buffer.data(), request.url, answered > 0, redirected, secure_start));
  }
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return result;
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  // The request stays in this frame while the exchange runs. The callable handed to the
  // blocking pool captures only pointers: GCC 12 copies a closure with non-trivial captures
  // into a coroutine frame bitwise and then frees the strings of the copy.
  const HttpRequest* pending = &request;
  co_return co_await run_blocking(runtime_, [this, pending] { return send_blocking(*pending); });
}

}  // namespace velmora
