// The DevTools client against a peer that misbehaves on purpose (a small RFC 6455 server over a
// real socket): messages that cannot be read are skipped, a close frame ends the session at
// once, our own close and every step of the connect are bounded, and an attach that meets each
// fault in turn still takes the real page (Debian's headless Chromium) as soon as it is there.
#include "core/account_state.h"
#include "devtools/page_enhancement.h"
#include "devtools/page_session.h"
#include "devtools/page_target.h"
#include "platform/http_client.h"
#include "platform/socket_owner.h"
#include "support/app_fixture.h"
#include "support/chromium.h"
#include "support/endpoint_owners.h"
#include "support/eventually.h"
#include "support/hostile_websocket.h"
#include "support/loopback_listener.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::HostileBehaviour;
using test::HostileWebSocketServer;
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
  void SetUp() override { test::sign_in_for_page(fixture); }

  std::expected<CdpSession, std::string> open() {
    return run_task(fixture.runtime,
                    open_page_session(fixture.app, peer.websocket_url(), "app://-"), 120s);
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
  std::optional<CdpSession> published() { return test::published_session(fixture); }
  std::size_t count_status(std::string_view text) { return test::count_status(fixture, text); }

  HostileWebSocketServer peer;
  test::HeadlessApp fixture;
};

TEST_F(HostilePeer, UnreadableBinaryAndLargeMessagesAreSkipped) {
  // kNulAfterJson: a reply whose text goes on after a NUL byte is malformed, not the part before
  // the NUL; the readable reply after it is the one taken.
  for (auto behaviour : {HostileBehaviour::kInvalidUtf8First, HostileBehaviour::kBinaryFrames,
                         HostileBehaviour::kHugeFrames, HostileBehaviour::kNulAfterJson}) {
    peer.set_behaviour(behaviour);
    // The session's set-up commands are answered without the large frames: each command's
    // deadline is the clock's, and on a loaded machine under the sanitizers reading 20 MB before
    // each of the set-up's answers, all sent at once, can outlast it. The rounds below are what
    // is measured.
    peer.hold_huge_frames(true);
    auto session = open();
    peer.hold_huge_frames(false);
    ASSERT_TRUE(session.has_value()) << static_cast<int>(behaviour) << ": " << session.error();
    long before = resident_kib();
    // Eight rounds of 20 MB of frames: were every frame kept, the growth would pass the bound.
    for (int round = 0; round < 8; ++round) {
      auto reply = command(*session);
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(behaviour) << ": " << reply.error();
      EXPECT_EQ(*reply, json::object()) << static_cast<int>(behaviour);
    }
    // The rounds' 160 MB of frames leave nothing behind.
    if (kResidentMemoryTells) {
      EXPECT_LT(resident_kib() - before, 128 * 1024) << static_cast<int>(behaviour);
    }
    run_task(fixture.runtime, close_page_session(*session));
  }
}

// Nothing that reads a parsed value walks it without a bound: a reply, an event and a binding
// call nested 100,000 deep (far inside the message size limit) are refused before they are
// parsed, like any malformed message, and the session goes on with the next, readable reply.
TEST_F(HostilePeer, DeeplyNestedMessagesAreRefusedAndTheProgramLives) {
  peer.set_behaviour(HostileBehaviour::kDeepNesting);
  auto session = open();
  ASSERT_TRUE(session.has_value()) << session.error();
  publish(*session);
  for (int round = 0; round < 3; ++round) {
    auto reply = command(*session);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, json::object());
  }
  EXPECT_EQ(published()->session_id, session->session_id);
  run_task(fixture.runtime, close_page_session(*session));

  // A target list nested as deep is no list of targets.
  peer.set_target_list("[" + std::string(100000, '[') + std::string(100000, ']') + "]");
  auto found =
      run_task(fixture.runtime, discover_page_target(*fixture.state->http_client, peer.port(),
                                                     test::owned_by_this_process()));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().starts_with("error decoding response body")) << found.error();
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

// A frame of a reserved control opcode (0xB) fails the connection; the unfinished message
// before it (which holds the awaited answer) is not handed over as if it were whole.
TEST_F(HostilePeer, AReservedControlOpcodeFailsTheConnection) {
  peer.set_behaviour(HostileBehaviour::kReservedControl);
  auto session = open();
  ASSERT_TRUE(session.has_value()) << session.error();
  publish(*session);
  auto reply = command(*session);
  ASSERT_FALSE(reply.has_value()) << reply->dump();
  EXPECT_TRUE(eventually([&] { return !published().has_value(); }));
  EXPECT_TRUE(eventually([&] { return peer.closed_by_client() == 1; }));
  EXPECT_EQ(command(*session).error(), "CDP 连接已关闭。");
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

// tests/fixtures/recording_listener.py on a port, optionally as the user "nobody" (65534):
// a local program that takes the debugging port and records every byte it is sent.
class RecordingListener {
 public:
  RecordingListener(std::uint16_t port, bool other_user) : port_(port) {
    char pattern[] = "/tmp/velmora-listener.XXXXXX";
    if (char* made = ::mkdtemp(pattern))
      dir_ = made;
    ::chmod(dir_.c_str(), 0777);
    record_ = dir_ / "received";
    std::string script = (std::filesystem::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" /
                          "recording_listener.py")
                             .string();
    std::vector<std::string> args;
    if (other_user)
      args = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    for (std::string a :
         {std::string("/usr/bin/python3"), script, std::to_string(port), record_.string()})
      args.push_back(a);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~RecordingListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool listening() const { return !find_loopback_listeners(port_).empty(); }
  std::string received() const {
    std::ifstream in(record_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sends `bytes` from this test, to show that the recording works.
  void send_probe(std::string_view bytes) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::filesystem::path record_;
};

// A bound check lists the owners' processes once for a socket it found held by them; a socket
// opened on the port since is checked in full, and refused when they do not hold it.
TEST(EndpointOwnerCheck, ASocketFoundHeldIsTrustedAndANewOneOnThePortIsCheckedAgain) {
  test::HeadlessApp h;
  int listings = 0;
  // Our process holds the first socket; from the second listing on, nobody is Codex.
  auto check = test::owned_by([&listings] {
    return ++listings == 1 ? std::vector<std::int32_t>{static_cast<std::int32_t>(::getpid())}
                           : std::vector<std::int32_t>{};
  });
  test::LoopbackListener first("the first listener", {.reuse_address = true});
  const std::uint16_t port = first.port();
  for (int round = 0; round < 3; ++round) {
    auto owned = run_task(h.runtime, check(port));
    ASSERT_TRUE(owned.has_value()) << round << ": " << owned.error().text;
  }
  EXPECT_EQ(listings, 1);

  first.close();
  test::LoopbackListener second("the second listener", {.port = port, .reuse_address = true});
  auto owned = run_task(h.runtime, check(port));
  ASSERT_FALSE(owned.has_value());
  EXPECT_TRUE(owned.error().refused);
  EXPECT_EQ(owned.error().text, "调试端口 127.0.0.1:" + std::to_string(port) +
                                    " 不属于本程序启动的 Codex，已拒绝连接。");
  EXPECT_EQ(listings, 2);

  // Nobody listens: not refused, the port is not open yet.
  second.close();
  owned = run_task(h.runtime, check(port));
  ASSERT_FALSE(owned.has_value());
  EXPECT_FALSE(owned.error().refused);
}

TEST_F(HostilePeer, AListenerThatIsNotOurCodexIsSentNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "starting a listener as another user needs root";
  struct Case {
    const char* name;
    bool other_user;
    std::string reason;  // after "调试端口 127.0.0.1:PORT "
  } cases[] = {
      // Even when it runs below us, a process of another user is never Codex.
      {"another user's listener", true, "被其他用户（uid 65534）的程序占用，已拒绝连接。"},
      // Ours, but not a process of the Codex we started.
      {"a listener of our user outside Codex", false, "不属于本程序启动的 Codex，已拒绝连接。"},
  };
  for (const auto& c : cases) {
    fixture.shell.clear_events();
    std::uint16_t port = test::free_loopback_port();
    RecordingListener listener(port, c.other_user);
    ASSERT_TRUE(eventually([&] { return listener.listening(); }, 60s)) << c.name;
    auto check = c.other_user ? test::owned_by([] { return test::process_tree(::getpid()); })
                              : test::owned_by([] { return std::vector<std::int32_t>{}; });
    auto attached = run_task(fixture.runtime, attach_codex_page(fixture.app, port, check), 120s);
    const std::string reason = "调试端口 127.0.0.1:" + std::to_string(port) + " " + c.reason;
    ASSERT_FALSE(attached.has_value()) << c.name;
    EXPECT_EQ(attached.error().text, "Codex 已打开，但页面增强功能连接失败：" + reason) << c.name;
    EXPECT_EQ(attached.error().kind, ActionFailureKind::status_said) << c.name;
    EXPECT_EQ(count_status("Codex 已打开（调试端口不属于 Codex，增强功能未连接）"), 1u) << c.name;
    bool logged = false;
    for (const auto& m : fixture.messages())
      logged |= m.value("type", "") == "log" && m.value("level", "") == "error" &&
                m.value("message", "") == reason;
    EXPECT_TRUE(logged) << c.name;
    EXPECT_FALSE(published().has_value()) << c.name;
    // The listener records what reaches it: our own probe arrives, and it is all there is.
    listener.send_probe("probe");
    ASSERT_TRUE(eventually([&] { return !listener.received().empty(); })) << c.name;
    EXPECT_EQ(listener.received(), "probe") << c.name;
  }
}

TEST_F(HostilePeer, AttachOutlastsEveryFaultAndRefusesAPageOnAnotherPort) {
  test::HeadlessChromium chromium(test::HeadlessChromium::fixture_page_url());
  ASSERT_TRUE(chromium.started());
  // The real page's address. Each look at the target list has one second, which a loaded
  // machine's Chromium may need for its first answer: look again until it answers.
  std::expected<PageTarget, std::string> real = std::unexpected(std::string("not asked"));
  ASSERT_TRUE(eventually(
      [&] {
        real = run_task(fixture.runtime,
                        discover_page_target(*fixture.state->http_client, chromium.port(),
                                             test::owned_by([pid = chromium.pid()] {
                                               return test::process_tree(pid);
                                             })));
        return real.has_value();
      },
      120s))
      << real.error();

  peer.set_behaviour(HostileBehaviour::kNoHandshake);
  // The attach's own 30 attempts last about ten seconds against the quick faults; on a loaded
  // machine this test takes longer than that to go through them. The attach is given attempts
  // (at least 300 ms apart) that outlast the faults below, yet end well inside the test's limit
  // once every attempt is refused quickly.
  constexpr int kAttemptsBeyondTheFaults = 60;
  auto attach =
      asio::co_spawn(fixture.runtime.executor(),
                     attach_codex_page(fixture.app, peer.port(), test::owned_by_this_process(),
                                       kAttemptsBeyondTheFaults),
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

  // A real page appears in the list, but on another port than the one whose owner was
  // checked: it is refused, and the attach ends with the text that says so.
  peer.set_target_list(json::array({{{"type", "page"},
                                     {"title", "Codex"},
                                     {"url", test::HeadlessChromium::fixture_page_url()},
                                     {"webSocketDebuggerUrl", real->address}}})
                           .dump());
  ASSERT_EQ(attach.wait_for(120s), std::future_status::ready);
  auto attached = attach.get();
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().text,
            "Codex 已打开，但页面增强功能连接失败：调试端口列出的页面地址不在 127.0.0.1:" +
                std::to_string(peer.port()) + " 上，已拒绝连接。");
  EXPECT_FALSE(published().has_value());
  // Every connection to the hostile peer was let go again.
  EXPECT_TRUE(eventually([&] { return peer.closed_by_client() >= peer.upgrades(); }))
      << peer.closed_by_client() << " of " << peer.upgrades();
}

}  // namespace
}  // namespace velmora
