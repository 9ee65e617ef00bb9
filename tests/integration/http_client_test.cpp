// How the shared HTTP client words its failures against real loopback peers, and what the
// user then reads: each failure class lands on its own row of the user-facing wording.
#include "platform/http_client.h"

#include "support/download_server.h"
#include "support/loopback_listener.h"
#include "support/run_task.h"
#include "support/tls_front.h"
#include "util/user_message.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A listener that never accepts: the connection is made by the system, no reply ever comes.
class SilentListener {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  test::LoopbackListener listener_{"silent listener", {.backlog = 8}};
};

TEST(HttpClientFailures, EachClassKeepsItsOwnWording) {
  Runtime runtime{2, 2};
  HttpClient client(runtime, HttpClientOptions{.timeout = 60s, .max_redirects = 10});
  test::DownloadServer server;
  server.route("/cut", {.body_bytes = 1000, .announced_length = 5000});
  server.route("/cut-chunked", {.body_bytes = 200000, .chunked = true, .cut_chunked = true});
  server.route("/loop", {.status = 302, .location = server.base_url() + "/loop"});
  SilentListener silent;
  std::string refused;
  {
    test::DownloadServer gone;
    refused = gone.base_url() + "/";
  }

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    HttpErrorKind kind;
    const char* user_text;
  };
  const Case cases[] = {
      {"body cut off", server.base_url() + "/cut", 60s, HttpErrorKind::Body,
       "操作失败，请稍后重试。"},
      {"chunked body cut off", server.base_url() + "/cut-chunked", 60s, HttpErrorKind::Body,
       "操作失败，请稍后重试。"},
      {"redirect loop", server.base_url() + "/loop", 60s, HttpErrorKind::Redirect,
       "操作失败，请稍后重试。"},
      {"no reply in time", silent.url(), 300ms, HttpErrorKind::Timeout,
       "请求超时，请检查网络后重试。"},
      {"nobody listening", refused, 60s, HttpErrorKind::Connect,
       "无法连接服务器，请检查网络和服务地址。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.timeout = c.timeout;
    auto sent = test::run_task(runtime, client.send(std::move(request)), 120s);
    ASSERT_FALSE(sent.has_value()) << sent->status;
    EXPECT_EQ(sent.error().kind, c.kind) << sent.error().message;
    EXPECT_EQ(format_user_message(sent.error().message), c.user_text) << sent.error().message;
  }
}

// The client trusts a TLS peer through the system's store only, unless it is given a file of
// authorities of its own: the test's self-signed server is refused as a TLS failure by the
// first, answered through the second.
TEST(HttpClientTls, TrustsTheSystemStoreOrTheGivenAuthoritiesOnly) {
  Runtime runtime{2, 2};
  test::DownloadServer server;
  server.route("/hello", {.body_bytes = 5});
  const std::string plain = server.base_url();
  test::TlsFront tls(static_cast<std::uint16_t>(std::stoi(plain.substr(plain.rfind(':') + 1))));
  HttpRequest request;
  request.url = tls.base_url() + "/hello";

  HttpClient system_store(runtime);
  auto refused = system_store.send_blocking(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls) << refused.error().message;

  HttpClient trusting(runtime, HttpClientOptions{.ca_file = tls.ca_file()});
  auto answered = trusting.send_blocking(request);
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body.size(), 5u);
}

}  // namespace
}  // namespace velmora
