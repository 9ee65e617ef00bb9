// Starting Codex end to end: a temporary HOME, the stand-in Codex.app opened through our
// `open` program and becoming headless Chromium on the fixture page, the page enhancement
// attached over the port it was given, and the launcher and route actions around it.
#include "launcher/start_codex.h"

#include "core/keychain_items.h"
#include "core/settings.h"
#include "core/vault_state.h"
#include "devtools/page_enhancement.h"
#include "devtools/page_session.h"
#include "devtools/page_target.h"
#include "launcher/codex_process.h"
#include "platform/http_client.h"
#include "shell/command.h"
#include "shell/dispatcher.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/loopback_listener.h"
#include "support/page_fixture.h"
#include "support/run_task.h"
#include "support/slow_page.h"
#include "support/temp_home.h"
#include "vault/routes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::run_task;

Profile make_profile(std::string id, std::string endpoint) {
  Profile p;
  p.id = id;
  p.name = id;
  p.source = "Velmora";
  p.sourceId = id;
  p.endpointUrl = std::move(endpoint);
  p.apiKey = "sk-" + id;
  return p;
}

// The options of a listener on 127.0.0.1 held by a test; port 0 lets the system choose. It binds
// with address reuse, as Codex does, so a port left in TIME_WAIT by an earlier test is free.
test::ListenerOptions listener_at(std::uint16_t port) {
  return {.port = port, .backlog = 1, .reuse_address = true};
}

// The status code of a WebSocket opening handshake for `path` on 127.0.0.1:port, sent with an
// Origin header when `origin` is not empty; 0 when no status line came within 20 seconds.
int handshake_status(std::uint16_t port, const std::string& path, const std::string& origin) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (!origin.empty())
      request += "Origin: " + origin + "\r\n";
    request += "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char buffer[1024];
    while (head.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.starts_with("HTTP/1.1 ") && head.size() >= 12)
      status = std::stoi(head.substr(9, 3));
  }
  ::close(fd);
  return status;
}

class StartCodexTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1);
    fixture.state->http_client = std::make_shared<HttpClient>(fixture.runtime);
    fixture.state->settings_path = home.config_dir() / "settings.json";
    fixture.state->codex_home = codex_home();
    fixture.state->config_dir = home.config_dir();
    auto vault = fixture.state->vault_state.try_lock();
    *vault = make_default_vault(home.path().string());
    vault->profiles = {make_profile("p-a", "https://relay-a.example.com/v1"),
                       make_profile("p-b", "https://relay-b.example.com/v1")};
    vault->currentProfileId = "p-a";
    vault->lastApiProfileId = "p-a";
  }

  void TearDown() override {
    run_task(fixture.runtime, disconnect_page_session(fixture.app, *fixture.state));
    auto listing = run_task(fixture.runtime, list_processes(fixture.runtime));
    for (auto pid : collect_codex_pids(listing, {bundle_path()}))
      ::kill(pid, SIGKILL);
    // Chromium may rename itself: its profile folder inside HOME still tells it apart.
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      auto entry = parse_ps_line(line);
      if (entry && entry->command.find(home.path().string()) != std::string::npos)
        ::kill(entry->pid, SIGKILL);
    }
  }

  fs::path bundle_path() { return home.path() / "Applications" / "Codex.app"; }
  fs::path codex_home() { return home.path() / ".codex"; }
  fs::path make_bundle() { return test::make_codex_bundle(bundle_path(), {.chromium = true}); }

  ActionResult start(const json& payload, bool restart = false, bool skip_prepare = false) {
    return run_task(fixture.runtime,
                    start_codex(fixture.app, *fixture.state, payload,
                                {.restart = restart, .skip_prepare = skip_prepare}),
                    std::chrono::seconds(120));
  }
  ActionResult dispatch(std::string name, const json& payload) {
    return run_task(fixture.runtime,
                    dispatch_action(fixture.app, *fixture.state, std::move(name), payload),
                    std::chrono::seconds(120));
  }

  std::vector<std::string> texts(std::string_view type) {
    std::vector<std::string> out;
    for (const auto& m : fixture.messages()) {
      if (m.value("type", "") == type)
        out.push_back(m.value(type == "status" ? "text" : "message", ""));
    }
    return out;
  }
  bool has_text(std::string_view type, std::string_view text) {
    auto all = texts(type);
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  // The port the stand-in Codex was last given, 0 when it was not launched.
  std::uint16_t launched_port() {
    auto args = test::codex_launch_args(bundle_path());
    if (args.size() != 2 || args[1] != "--remote-debugging-address=127.0.0.1" ||
        !args[0].starts_with("--remote-debugging-port="))
      return 0;
    return static_cast<std::uint16_t>(std::stoi(args[0].substr(24)));
  }
  std::optional<int> saved_port() {
    auto text = test::read_file(fixture.state->settings_path);
    auto parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("debugPort"))
      return std::nullopt;
    return parsed["debugPort"].get<int>();
  }
  bool page_mounted() {
    auto slot = test::published_session(fixture);
    if (!slot)
      return false;
    return run_task(fixture.runtime, probe_page_mount(*slot)).has_value();
  }
  void set_vault(const std::function<void(VaultState&)>& change) {
    auto vault = test::lock_now(fixture.runtime, fixture.state->vault_state);
    change(*vault);
  }

  test::TempHome home;
  test::HeadlessApp fixture;
};

// --- Before the launch ------------------------------------------------------------------------

TEST_F(StartCodexTest, WritesTheConfigurationOfTheModeThenNeedsABundle) {
  struct Case {
    const char* name;
    bool official;
    const char* config_has;
    const char* auth_has;  // null: no auth.json
  };
  const Case cases[] = {
      {"api profile", false, "https://relay-a.example.com/v1", "sk-p-a"},
      {"official", true, "model_provider = \"openai\"", nullptr},
  };
  for (const auto& c : cases) {
    fs::remove_all(codex_home());
    set_vault([&](VaultState& v) { v.officialMode = c.official; });
    auto result = start(json::object());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text, kNoCodexBundle) << c.name;
    EXPECT_NE(test::read_file(codex_home() / "config.toml").find(c.config_has), std::string::npos)
        << c.name << ": " << test::read_file(codex_home() / "config.toml");
    if (c.auth_has) {
      EXPECT_NE(test::read_file(codex_home() / "auth.json").find(c.auth_has), std::string::npos)
          << c.name;
    } else {
      EXPECT_FALSE(fs::exists(codex_home() / "auth.json")) << c.name;
    }
  }
}

TEST_F(StartCodexTest, RetiredLineWithoutProfileRefusesAndWritesNothing) {
  make_bundle();
  set_vault([](VaultState& v) {
    v.currentProfileId = "";
    v.retiredProfileNeedsReplacement = true;
  });
  auto result = start(json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kRetiredLineRemoved);
  EXPECT_FALSE(fs::exists(codex_home() / "config.toml"));
  EXPECT_EQ(launched_port(), 0);
}

// --- Launch and attach ----------------------------------------------------------------------

TEST_F(StartCodexTest, OpensCodexWithThePortAttachesAndSavesIt) {
  make_bundle();
  struct Case {
    const char* name;
    bool busy;  // another program holds the requested port
  };
  for (const Case c : {Case{"free port", false}, Case{"busy port", true}}) {
    test::LoopbackListener holder("port holder", listener_at(0));
    std::uint16_t requested = c.busy ? holder.port() : test::free_loopback_port();
    if (!c.busy)
      holder.close();
    fixture.shell.clear_events();
    auto result = start(json{{"debugPort", requested}}, /*restart=*/true);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
    auto port = launched_port();
    ASSERT_NE(port, 0) << c.name;
    EXPECT_EQ(port == requested, !c.busy) << c.name;
    EXPECT_EQ(has_text("log", "默认连接通道不可用，已自动选择可用通道。"), c.busy) << c.name;
    EXPECT_EQ(saved_port(), port) << c.name;
    EXPECT_TRUE(page_mounted()) << c.name;
    EXPECT_EQ(texts("status").front(), "正在重启 Codex…") << c.name;
    EXPECT_TRUE(has_text("status", "正在启动 Codex…")) << c.name;
    EXPECT_EQ(texts("status").back(), "Codex 已启动") << c.name;
    EXPECT_TRUE(has_text("log", "已启动 Codex，正在连接页面增强功能。")) << c.name;
  }
}

// A Codex whose page never answers: while the attach waits the status line says so, and once it
// gives up the status says that Codex is open without its enhancement,
// which the start action's failure does not overwrite (Codex is running, it did not fail to
// start).
TEST_F(StartCodexTest, AnAttachThatGivesUpLeavesCodexOpenInTheStatus) {
  test::make_codex_bundle(bundle_path());
  // A port of the system's choosing rather than the default one, which other tests running
  // beside this one start their Codex on: a listener there is not this Codex's.
  const json start_codex = {{"action", "start-codex"}, {"debugPort", test::free_loopback_port()}};
  auto result = run_task(fixture.runtime, handle_action(fixture.app, *fixture.state, start_codex),
                         std::chrono::seconds(240));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Codex 已打开，但页面增强功能连接失败："))
      << result.error();
  ASSERT_NE(launched_port(), 0);
  // A Codex that never opens its port is waited for, which the status says once: no attempt
  // reached its page and failed, so none is called a retry.
  std::vector<std::string> expected = {"正在启动 Codex…", "正在启动 Codex…",
                                       "正在等待 Codex 打开页面…",
                                       "Codex 已打开（增强功能未连接）"};
  EXPECT_EQ(texts("status"), expected);
  EXPECT_FALSE(saved_port().has_value());
}

TEST_F(StartCodexTest, DevToolsRefusesWebPagesAndStillServesUs) {
  make_bundle();
  ASSERT_TRUE(start(json{{"debugPort", test::free_loopback_port()}}).has_value());
  for (const auto& arg : test::codex_launch_args(bundle_path()))
    EXPECT_FALSE(arg.starts_with("--remote-allow-origins")) << arg;
  std::uint16_t port = launched_port();
  ASSERT_NE(port, 0);
  // Each look at the target list has one second, which the stand-in's Chromium may need for
  // its first answer on a loaded machine: look again until it answers.
  std::expected<PageTarget, std::string> target = std::unexpected(std::string("not asked"));
  ASSERT_TRUE(eventually([&] {
    target = run_task(fixture.runtime,
                      discover_page_target(*fixture.state->http_client, port,
                                           codex_endpoint_owner(fixture.runtime, bundle_path())));
    return target.has_value();
  })) << target.error();
  const std::string* address = &target->address;
  std::string prefix = "ws://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(address->starts_with(prefix)) << *address;
  std::string path = address->substr(prefix.size());
  // A page on the web that reaches for the port is turned away; a client without an Origin,
  // like ours, is let in, and our session stays mounted.
  EXPECT_EQ(handshake_status(port, path, "https://evil.example"), 403);
  EXPECT_EQ(handshake_status(port, path, ""), 101);
  EXPECT_TRUE(page_mounted());
}

TEST_F(StartCodexTest, RestartsKeepThePort) {
  make_bundle();
  std::uint16_t requested = test::free_loopback_port();
  ASSERT_TRUE(start(json{{"debugPort", requested}}).has_value());
  ASSERT_EQ(launched_port(), requested);
  // Each restart quits a Codex whose connections were just closed (they linger in TIME_WAIT
  // on its port); the saved port is asked for again and taken.
  for (int round = 1; round <= 2; ++round) {
    fixture.shell.clear_events();
    auto result = start(json::object(), /*restart=*/true);
    ASSERT_TRUE(result.has_value()) << "restart " << round << ": " << result.error().text;
    EXPECT_EQ(launched_port(), requested) << "restart " << round;
    EXPECT_EQ(saved_port(), requested) << "restart " << round;
    EXPECT_FALSE(has_text("log", "默认连接通道不可用，已自动选择可用通道。"))
        << "restart " << round;
    EXPECT_TRUE(page_mounted()) << "restart " << round;
  }
}

TEST_F(StartCodexTest, ASlowPageIsAttachedOnlyOnceItsOwnDocumentIsThere) {
  // The page's document arrives 3 seconds after Codex opened; until then its window shows the
  // empty start document.
  test::SlowPageServer server(std::chrono::seconds(3));
  test::make_codex_bundle(bundle_path(), {.chromium = true, .page_url = server.page_url()});
  ASSERT_TRUE(start(json{{"debugPort", test::free_loopback_port()}}).has_value());
  auto session = run_task(fixture.runtime, [](AppState& s) -> Task<std::optional<CdpSession>> {
    auto guard = co_await s.cdp_session.lock();
    co_return *guard;
  }(*fixture.state));
  ASSERT_TRUE(session.has_value());
  auto location = run_task(fixture.runtime, evaluate_page_script(*session, "location.href"));
  ASSERT_TRUE(location.has_value()) << location.error();
  ASSERT_TRUE(location->is_string()) << *location;
  // The page itself (it may add a route after "#"), not the empty start document.
  EXPECT_TRUE(location->get<std::string>().starts_with(server.page_url())) << *location;
  EXPECT_GE(server.answered(), 1);
  EXPECT_TRUE(page_mounted());
}

TEST_F(StartCodexTest, PortBelowTheRangeAsksForTheDefault) {
  {
    auto probe = test::LoopbackListener::open("port probe", listener_at(kDefaultDebugPort));
    if (!probe)
      GTEST_SKIP() << "the default port " << kDefaultDebugPort << " is in use on this machine";
  }
  make_bundle();
  auto result = start(json{{"debugPort", 80}});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(launched_port(), kDefaultDebugPort);
  EXPECT_EQ(saved_port(), kDefaultDebugPort);
}

TEST_F(StartCodexTest, PortBeyondTheSignedRangeAsksForTheSavedPort) {
  make_bundle();
  std::uint16_t saved = test::free_loopback_port();
  ASSERT_TRUE(start(json{{"debugPort", saved}}).has_value());
  ASSERT_EQ(saved_port(), saved);
  fixture.shell.clear_events();
  auto result = start(json::parse(R"({"debugPort": 18446744073709551615})"), /*restart=*/true);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(launched_port(), saved);
  EXPECT_EQ(saved_port(), saved);
}

// --- Route actions --------------------------------------------------------------------------

TEST_F(StartCodexTest, RouteActionsQuitAndRestartWithTheNewConfiguration) {
  make_bundle();
  // A port of its own: the default one may be held by another program on this machine, and
  // then the attach rightly refuses it.
  auto started = start(json{{"debugPort", test::free_loopback_port()}});
  ASSERT_TRUE(started.has_value()) << started.error().text;

  // The current route: nothing happens.
  fixture.shell.clear_events();
  ASSERT_TRUE(dispatch("select-route", json{{"profileId", "p-a"}}).has_value());
  EXPECT_TRUE(fixture.messages().empty());
  EXPECT_EQ(dispatch("select-route", json{{"profileId", ""}}).error().text, "未指定令牌。");
  EXPECT_EQ(dispatch("select-route", json{{"profileId", "nope"}}).error().text,
            "目标令牌不存在，请重新导入。");

  std::uint16_t wanted = test::free_loopback_port();
  ASSERT_TRUE(dispatch("select-route", json{{"profileId", "p-b"}, {"debugPort", wanted}}));
  EXPECT_NE(test::read_file(codex_home() / "config.toml").find("https://relay-b.example.com/v1"),
            std::string::npos);
  EXPECT_NE(test::read_file(codex_home() / "auth.json").find("sk-p-b"), std::string::npos);
  EXPECT_TRUE(has_text("status", "正在切换令牌…"));
  EXPECT_TRUE(has_text("toast", "令牌已切换，正在重新打开 Codex"));
  EXPECT_EQ(texts("status").back(), "Codex 已启动");
  EXPECT_EQ(launched_port(), wanted);
  EXPECT_TRUE(page_mounted());
  {
    auto vault = test::lock_now(fixture.runtime, fixture.state->vault_state);
    EXPECT_EQ(vault->currentProfileId, "p-b");
  }

  // The official mode: the port comes from the settings that the last start saved.
  fixture.shell.clear_events();
  ASSERT_TRUE(dispatch("set-official-mode", json{{"enabled", true}, {"debugPort", 1}}));
  auto config = test::read_file(codex_home() / "config.toml");
  EXPECT_NE(config.find("model_provider = \"openai\""), std::string::npos) << config;
  EXPECT_EQ(config.find("relay-b.example.com"), std::string::npos) << config;
  EXPECT_TRUE(has_text("status", "正在切换官方渠道…"));
  EXPECT_TRUE(has_text("toast", "已打开官方账号登录"));
  bool routes_sent = false;
  for (const auto& m : fixture.messages())
    routes_sent |= m.value("type", "") == "routes";
  EXPECT_TRUE(routes_sent);
  // The payload's port 1 is not read: the saved one is asked for (the stand-in from before may
  // still hold it, then a free port is taken and saved).
  EXPECT_NE(launched_port(), 0);
  EXPECT_NE(launched_port(), kDefaultDebugPort);
  EXPECT_EQ(saved_port(), launched_port());
  EXPECT_TRUE(page_mounted());

  // Already official: no message.
  fixture.shell.clear_events();
  ASSERT_TRUE(dispatch("set-official-mode", json{{"enabled", true}}));
  EXPECT_TRUE(fixture.messages().empty());
}

// --- Import ---------------------------------------------------------------------------------

TEST_F(StartCodexTest, CcSwitchImportSendsRoutesAndTheCounts) {
  fixture.shell.clear_events();
  ASSERT_TRUE(dispatch("import-ccswitch-profiles", json::object()));
  auto messages = fixture.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().value("type", ""), "routes");
  EXPECT_TRUE(has_text("toast", "第三方 API 导入完成：导入 0 条，跳过 0 条。"));
  bool logged_ok = false;
  for (const auto& m : messages)
    logged_ok |= m.value("type", "") == "log" && m.value("level", "") == "ok" &&
                 m.value("message", "") == "第三方 API 导入完成：导入 0 条，跳过 0 条。";
  EXPECT_TRUE(logged_ok);
}

}  // namespace
}  // namespace velmora
