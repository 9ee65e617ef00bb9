// The release check against a loopback code host, and opening addresses through our `open`
// program with a recording default handler.
#include "shell/release_check.h"
#include "platform/http_client.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/desktop_stubs.h"
#include "support/download_server.h"
#include "support/fake_relay.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeResponse;

constexpr const char* kReleasePath = "/repos/Halvorin/Velmora/releases/latest";

class ReleaseCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state->http_client = std::make_shared<HttpClient>(app.runtime);
    ::setenv("VELMORA_RELEASE_API_URL", (host.base_url() + kReleasePath).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELMORA_RELEASE_API_URL"); }

  std::vector<json> check(FakeResponse reply, bool manual) {
    host.route("GET", kReleasePath, [reply](const test::FakeRequest&) { return reply; });
    app.shell.clear_events();
    test::run_task(app.runtime, check_for_update(app.app, *app.state, manual));
    return app.messages();
  }

  std::optional<std::string> stored() { return *app.state->latest_version.try_lock(); }

  test::FakeRelay host;
  test::HeadlessApp app;
};

TEST_F(ReleaseCheckTest, NewerReleaseIsStoredAndAnnounced) {
  auto messages =
      check(FakeResponse::json(200, {{"tag_name", "v1.0.31"}, {"body", "修复若干问题"}}), false);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], json({{"type", "update-available"},
                               {"latestVersion", "1.0.31"},
                               {"currentVersion", "1.0.30"},
                               {"notes", "修复若干问题"}}));
  EXPECT_EQ(stored(), "1.0.31");
  auto requests = host.requests_to(kReleasePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Velmora/1.0.30");

  // Every leading v and V goes; notes fall back when the body is missing or no string.
  messages = check(FakeResponse::json(200, {{"tag_name", "vV2"}, {"body", 5}}), true);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["latestVersion"], "2");
  EXPECT_EQ(messages[0]["notes"], "新版已经发布，建议下载更新。");
  EXPECT_EQ(stored(), "2");
  messages = check(FakeResponse::json(200, {{"tag_name", "1.1"}, {"body", ""}}), true);
  EXPECT_EQ(messages.at(0)["notes"], "");
}

TEST_F(ReleaseCheckTest, NothingNewerToastsOnlyOnRequest) {
  *app.state->latest_version.try_lock() = "1.0.35";
  const std::vector<json> documents = {{{"tag_name", "v1.0.30"}},
                                       {{"tag_name", "1.0.9"}},
                                       {{"tag_name", 131}},
                                       {{"name", "x"}},
                                       json::array()};
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.dump());
    EXPECT_TRUE(check(FakeResponse::json(200, doc), false).empty());
    auto messages = check(FakeResponse::json(200, doc), true);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              json({{"type", "toast"}, {"message", "当前已是最新版本"}, {"error", false}}));
  }
  EXPECT_EQ(stored(), "1.0.35");
}

TEST_F(ReleaseCheckTest, FailuresToastOnlyOnRequest) {
  const std::vector<FakeResponse> replies = {
      FakeResponse::json(403, {{"message", "API rate limit exceeded"}}),
      FakeResponse::json(404, {{"message", "Not Found"}}),
      FakeResponse::text(200, "<html>not json</html>"),
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.status);
    EXPECT_TRUE(check(reply, false).empty());
    auto messages = check(reply, true);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["type"], "toast");
    EXPECT_TRUE(messages[0]["error"].get<bool>());
    EXPECT_TRUE(messages[0]["message"].get<std::string>().starts_with("检查更新失败："))
        << messages[0];
  }
  EXPECT_FALSE(stored().has_value());
}

TEST_F(ReleaseCheckTest, UnreachableHostToastsTheConnectionText) {
  ::setenv("VELMORA_RELEASE_API_URL", "http://127.0.0.1:1/repos/Halvorin/Velmora/releases/latest",
           1);
  test::run_task(app.runtime, check_for_update(app.app, *app.state, /*manual=*/true));
  auto messages = app.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["message"], "检查更新失败：无法连接服务器，请检查网络和服务地址。");
}

// The peak resident memory of this process in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(ReleaseCheckTest, AnOversizedReplyIsNotReadToTheEnd) {
  // 300 MiB where a release document of a few kilobytes belongs, with and without a length.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    test::DownloadServer huge;
    huge.route(kReleasePath, {.body_bytes = 300ull * 1024 * 1024, .chunked = chunked});
    ::setenv("VELMORA_RELEASE_API_URL", (huge.base_url() + kReleasePath).c_str(), 1);
    app.shell.clear_events();
    long before = peak_kib();
    test::run_task(app.runtime, check_for_update(app.app, *app.state, /*manual=*/true));
    EXPECT_LT(peak_kib() - before, 64 * 1024);
    auto messages = app.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["message"], "检查更新失败：操作失败，请稍后重试。");
    EXPECT_TRUE(messages[0]["error"].get<bool>());
    EXPECT_FALSE(stored().has_value());
  }
}

class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1); }
  std::expected<void, std::string> open(std::string address) {
    return test::run_task(runtime, open_url_in_browser(runtime, std::move(address)));
  }
  Runtime runtime{2, 2};
};

TEST_F(OpenUrlTest, HandsNormalisedWebAddressesToTheDefaultHandler) {
  test::DesktopStubs stubs;
  ASSERT_TRUE(open("HTTPS://Halvorin.TOP:443/download?x=1").has_value());
  ASSERT_TRUE(open("http://127.0.0.1:8080").has_value());
  EXPECT_EQ(stubs.calls(), (std::vector<std::string>{"gio open https://halvorin.top/download?x=1",
                                                     "gio open http://127.0.0.1:8080/"}));
}

TEST_F(OpenUrlTest, RefusesOtherSchemesAndStartsNothing) {
  test::DesktopStubs stubs;
  for (const char* address :
       {"ftp://halvorin.top/file", "not a url", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    SCOPED_TRACE(address);
    auto result = open(address);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kOnlyHttpAddresses);
  }
  EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(OpenUrlTest, HandlerFailureIsTheError) {
  test::DesktopStubs stubs(/*fail=*/true);
  auto result = open("https://halvorin.top");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "gio: no handler available");
}

}  // namespace
}  // namespace velmora
