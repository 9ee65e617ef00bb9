// The DevTools client against a peer that misbehaves on purpose (a small RFC 6455 server over a
// real socket): messages that cannot be read are skipped, a close frame ends the session at
// once, our own close and every step of the connect are bounded, and an attach that meets each
// fault in turn still takes the real page (Debian's headless Chromium) as soon as it is there.
#include "core/account_state.h"
#include "devtools/page_enhancement.h"
#include "devtools/page_session.h"
#include "devtools/page_target.h"
#include "platform/http_client.h"
#include "support/eventually.h"
#include "support/app_fixture.h"
#include "support/chromium.h"
#include "support/hostile_websocket.h"
#include "support/run_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HostileBehaviour;
using test::HostileWebSocketServer;
using test::eventually;
using test::run_task;

// AddressSanitizer keeps freed blocks in quarantine, so resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

// The resident memory of this process in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return 0;
}

class HostilePeer : public testing::Test {
 protected:
  void SetUp() override {
    fixture.state->http_client = std::make_shared<HttpClient>(fixture.runtime);
    auto account = fixture.state->account_state.try_lock();
    account->loggedIn = true;
    account->username = "alice";
    account->balanceText = "$8.00";
  }

  std::expected<CdpSession, std::string> open() {
    return run_task(fixture.runtime, open_page_session(fixture.app, peer.websocket_url()), 120s);
  }
  std::expected<json, std::string> command(const CdpSession& session) {
    return run_task(fixture.runtime, send_cdp_command(session, "Runtime.enable", json::object()));
  }
  void publish(const CdpSession& session) {
    run_task(fixture.runtime, [](AppState& s, CdpSession c) -> Task<void> {
      auto guard = co_await s.cdp_session.lock();
      *guard = c;
    }(*fixture.state, session));
  }
  std::optional<CdpSession> published() {
    return run_task(fixture.runtime, [](AppState& s) -> Task<std::optional<CdpSession>> {
      auto guard = co_await s.cdp_session.lock();
      co_return *guard;
    }(*fixture.state));
  }
  std::size_t count_status(std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : fixture.messages())
      if (m.value("type", "") == "status" && m.value("text", "") == text)
        ++n;
    return n;
  }

  HostileWebSocketServer peer;
  test::HeadlessApp fixture;
};

TEST_F(HostilePeer, UnreadableBinaryAndLargeMessagesAreSkipped) {
  for (auto behaviour : {HostileBehaviour::kInvalidUtf8First, HostileBehaviour::kBinaryFrames,
                         HostileBehaviour::kHugeFrames}) {
    peer.set_behaviour(behaviour);
    auto session = open();
    ASSERT_TRUE(session.has_value()) << static_cast<int>(behaviour) << ": " << session.error();
    long before = resident_kib();
    for (int round = 0; round < 5; ++round) {
      auto reply = command(*session);
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(behaviour) << ": " << reply.error();
      EXPECT_EQ(*reply, json::object()) << static_cast<int>(behaviour);
    }
    // Five rounds of 20 MB of frames leave nothing behind.
    if (kResidentMemoryTells) {
      EXPECT_LT(resident_kib() - before, 128 * 1024) << static_cast<int>(behaviour);
    }
    run_task(fixture.runtime, close_page_session(*session));
  }
}

TEST_F(HostilePeer, ACloseFrameEndsTheSessionAtOnce) {
  for (auto behaviour : {HostileBehaviour::kCloseKeepOpen, HostileBehaviour::kOversized}) {
    fixture.shell.clear_events();
    int closed_before = peer.closed_by_client();
    peer.set_behaviour(behaviour);
    auto session = open();
    ASSERT_TRUE(session.has_value()) << session.error();
    publish(*session);
    // The command in flight learns that the connection closed, rather than waiting out its
    // deadline; the session is taken out of the slot and the socket is dropped.
    auto reply = command(*session);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "连接已关闭") << static_cast<int>(behaviour);
    EXPECT_TRUE(eventually([&] { return !published().has_value(); }));
    EXPECT_TRUE(eventually([&] { return count_status("Codex 页面增强连接已断开") == 1; }));
    EXPECT_TRUE(eventually([&] { return peer.closed_by_client() == closed_before + 1; }));
    EXPECT_EQ(command(*session).error(), "CDP 连接已关闭。");
  }
}

TEST_F(HostilePeer, OurCloseDropsASocketThePeerKeepsOpen) {
  peer.set_behaviour(HostileBehaviour::kIgnoreClose);
  auto session = open();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(command(*session).has_value());
  run_task(fixture.runtime, close_page_session(*session));
  // The peer never answers our close frame: the connection is dropped all the same.
  EXPECT_TRUE(eventually([&] { return peer.closed_by_client() == 1; }));
  EXPECT_EQ(command(*session).error(), "CDP 连接已关闭。");
}

TEST_F(HostilePeer, AnUpgradeThatNeverAnswersFails) {
  peer.set_behaviour(HostileBehaviour::kNoHandshake);
  auto session = open();
  ASSERT_FALSE(session.has_value());
  EXPECT_FALSE(session.error().empty());
  EXPECT_TRUE(eventually([&] { return peer.closed_by_client() == 1; }));
}

TEST_F(HostilePeer, AttachOutlastsEveryFaultAndTakesTheRealPageOnceItIsThere) {
  test::HeadlessChromium chromium(test::HeadlessChromium::fixture_page_url());
  ASSERT_TRUE(chromium.started());
  auto real =
      run_task(fixture.runtime, discover_page_target(*fixture.state->http_client, chromium.port()));
  ASSERT_TRUE(real.has_value()) << real.error();

  peer.set_behaviour(HostileBehaviour::kNoHandshake);
  // The attach's own 30 attempts last about ten seconds against the quick faults; on a loaded
  // machine this test takes longer than that to go through them, so the attach is given
  // attempts to outlast every wait below, and the real page ends it.
  constexpr int kAttemptsBeyondTheWaits = 1'000'000;
  auto attach = asio::co_spawn(fixture.runtime.executor(),
                               attach_codex_page(fixture.app, peer.port(), kAttemptsBeyondTheWaits),
                               asio::use_future);
  for (auto behaviour : {HostileBehaviour::kNoHandshake, HostileBehaviour::kSilent,
                         HostileBehaviour::kCloseKeepOpen, HostileBehaviour::kOversized,
                         HostileBehaviour::kInvalidUtf8First, HostileBehaviour::kHugeFrames,
                         HostileBehaviour::kBinaryFrames, HostileBehaviour::kIgnoreClose}) {
    peer.set_behaviour(behaviour);
    // The attach keeps trying: a connection with this fault arrives.
    ASSERT_TRUE(eventually([&] { return peer.upgrades_with(behaviour) > 0; }, 120s))
        << static_cast<int>(behaviour);
    ASSERT_NE(attach.wait_for(0s), std::future_status::ready) << static_cast<int>(behaviour);
  }

  // A real page appears in the list.
  peer.set_target_list(json::array({{{"type", "page"},
                                     {"title", "Codex"},
                                     {"url", test::HeadlessChromium::fixture_page_url()},
                                     {"webSocketDebuggerUrl", *real}}})
                           .dump());
  ASSERT_EQ(attach.wait_for(120s), std::future_status::ready);
  auto attached = attach.get();
  ASSERT_TRUE(attached.has_value()) << attached.error();
  auto session = published();
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(run_task(fixture.runtime, probe_page_mount(*session)).has_value());
  auto location = run_task(fixture.runtime, evaluate_page_script(*session, "location.href"));
  ASSERT_TRUE(location.has_value() && location->is_string());
  EXPECT_TRUE(location->get<std::string>().starts_with(test::HeadlessChromium::fixture_page_url()))
      << *location;
  // Every connection to the hostile peer was let go again.
  EXPECT_TRUE(eventually([&] { return peer.closed_by_client() >= peer.upgrades(); }))
      << peer.closed_by_client() << " of " << peer.upgrades();
}

}  // namespace
}  // namespace velmora
