// The DevTools side of the page enhancement against real peers: target discovery against a
// real HTTP endpoint, and attach, watchdog, page requests and session end against Debian's
// headless Chromium on the Codex-shaped fixture page.
#include "account/account.h"
#include "core/account_state.h"
#include "devtools/balance.h"
#include "devtools/cdp_command.h"
#include "devtools/page_enhancement.h"
#include "devtools/page_session.h"
#include "devtools/page_target.h"
#include "integration/codex_folder.h"
#include "platform/http_client.h"
#include "support/app_fixture.h"
#include "support/chromium.h"
#include "support/endpoint_owners.h"
#include "support/eventually.h"
#include "support/fake_relay.h"
#include "support/page_fixture.h"
#include "support/relay_fixture.h"
#include "support/run_task.h"
#include "support/slow_page.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <functional>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeRelay;
using test::FakeRequest;
using test::FakeResponse;
using test::HeadlessChromium;
using test::run_task;

json page_target(std::string title, std::string url, std::string ws) {
  return json{{"title", title}, {"url", url}, {"type", "page"}, {"webSocketDebuggerUrl", ws}};
}

// The port of the fake endpoint's address.
std::uint16_t port_of(const FakeRelay& relay) {
  auto base = relay.base_url();
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// A loopback port that nothing listens on: a fake endpoint's, once it has gone.
std::uint16_t closed_port() {
  FakeRelay gone;
  return port_of(gone);
}

// --- Discovery ------------------------------------------------------------------------------

class DiscoverPageTarget : public testing::Test {
 protected:
  // The chosen target's WebSocket address.
  std::expected<std::string, std::string> discover(std::uint16_t port) {
    auto found =
        run_task(runtime, discover_page_target(client, port, test::owned_by_this_process()));
    if (!found)
      return std::unexpected(found.error());
    return found->address;
  }
  // A target address on the fake endpoint's own port.
  std::string ws(std::string_view name) {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/page/" + std::string(name);
  }
  std::uint16_t port() { return port_of(relay); }

  Runtime runtime{2, 2};
  HttpClient client{runtime};
  FakeRelay relay;
};

TEST_F(DiscoverPageTarget, FallsBackToJsonAfterAFailedList) {
  const json codex = json::array({page_target("Codex", "app://-/index.html", ws("codex"))});
  struct Case {
    const char* name;
    FakeResponse list;
  } cases[] = {
      {"status 404", FakeResponse::text(404, "not found")},
      {"an object", FakeResponse::json(200, json{{"targets", codex}})},
      {"not json", FakeResponse::text(200, "[{")},
  };
  for (const auto& c : cases) {
    relay.route("GET", "/json/list", [&](const FakeRequest&) { return c.list; });
    relay.route("GET", "/json", [&](const FakeRequest&) { return FakeResponse::json(200, codex); });
    relay.clear_requests();
    auto found = discover(port());
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
    EXPECT_EQ(*found, ws("codex")) << c.name;
    EXPECT_EQ(relay.requests_to("/json").size(), 1u) << c.name;
  }
}

TEST_F(DiscoverPageTarget, KeepsTheTextOfTheLastFailure) {
  const json nothing_usable = json::array({page_target("", "about:blank", ws("blank")), 7});
  struct Case {
    const char* name;
    FakeResponse list;
    FakeResponse json_reply;
    std::string error_start;
  } cases[] = {
      {"both lists without a page", FakeResponse::json(200, nothing_usable),
       FakeResponse::json(200, json::array()), "未找到 Codex 页面"},
      {"a failed list, then an empty one", FakeResponse::text(503, ""),
       FakeResponse::json(200, json::array()), "调试端口 HTTP 503"},
      {"an undecodable list, then an empty one", FakeResponse::json(200, json::object()),
       FakeResponse::json(200, nothing_usable), "error decoding response body"},
      {"both failing", FakeResponse::text(500, ""), FakeResponse::text(404, ""),
       "调试端口 HTTP 404"},
  };
  for (const auto& c : cases) {
    relay.route("GET", "/json/list", [&](const FakeRequest&) { return c.list; });
    relay.route("GET", "/json", [&](const FakeRequest&) { return c.json_reply; });
    auto found = discover(port());
    ASSERT_FALSE(found.has_value()) << c.name;
    EXPECT_TRUE(found.error().starts_with(c.error_start)) << c.name << ": " << found.error();
  }
}

TEST_F(DiscoverPageTarget, ChoosesTheBestAndTheLaterOnEqualScores) {
  const json list = json::array({
      page_target("x", "about:version", ws("fifty")),
      page_target("Codex", "app://-/index.html", ws("first")),
      page_target("Codex", "app://-/overlay.html#avatar-overlay", ws("overlay")),
      page_target("Codex", "app://-/index.html", ws("second")),
      page_target("x", "about:version", ws("late-fifty")),
  });
  relay.route("GET", "/json/list",
              [&](const FakeRequest&) { return FakeResponse::json(200, list); });
  auto found = discover(port());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, ws("second"));
  EXPECT_TRUE(relay.requests_to("/json").empty());
}

TEST_F(DiscoverPageTarget, NothingListeningGivesTheClientsText) {
  const std::uint16_t closed = closed_port();
  auto found = discover(closed);
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error(), "未找到 Codex 页面");
  EXPECT_FALSE(found.error().empty());
}

TEST_F(DiscoverPageTarget, RefusesTargetsOnAnotherHostOrPort) {
  const std::string own = ws("codex");
  const std::string p = std::to_string(port());
  const std::string other_port = std::to_string(port() == 65535 ? 1024 : port() + 1);
  const std::string foreign[] = {
      "ws://127.0.0.53:" + p + "/devtools/page/codex",
      "ws://localhost:" + p + "/devtools/page/codex",
      "ws://127.0.0.1:" + other_port + "/devtools/page/codex",
      "wss://127.0.0.1:" + p + "/devtools/page/codex",
      "ws://127.0.0.1:" + p + "@127.0.0.53/devtools/page/codex",
      "ws://127.0.0.1:" + p + "/json/codex",
      "ws://[::1]:" + p + "/devtools/page/codex",
  };
  for (const auto& address : foreign) {
    // Alone in the list, the page is refused with a text that says so.
    json list = json::array({page_target("Codex", "app://-/index.html", address)});
    relay.route("GET", "/json/list",
                [&](const FakeRequest&) { return FakeResponse::json(200, list); });
    relay.route("GET", "/json", [&](const FakeRequest&) { return FakeResponse::json(200, list); });
    auto found = discover(port());
    ASSERT_FALSE(found.has_value()) << address << " was taken";
    EXPECT_EQ(found.error(), "调试端口列出的页面地址不在 127.0.0.1:" + p + " 上，已拒绝连接。")
        << address;
    // Beside a lower-scoring page of our endpoint, that page is taken instead.
    list = json::array({page_target("x", "about:version", own),
                        page_target("Codex", "app://-/index.html", address)});
    found = discover(port());
    ASSERT_TRUE(found.has_value()) << address << ": " << found.error();
    EXPECT_EQ(*found, own) << address;
  }
}

// A DevTools endpoint of our own that answers every request with an endless target list,
// written in chunks with a pause between them.
class StreamingEndpoint {
 public:
  StreamingEndpoint(std::size_t chunk, std::chrono::milliseconds pause)
      : chunk_(chunk), pause_(pause) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingEndpoint() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Body bytes the endpoint got written before the client went away, over all requests.
  std::size_t sent() const { return sent_; }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0)
        return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string start =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
      ::send(client, start.data(), start.size(), MSG_NOSIGNAL);
      std::string filler;
      while (filler.size() < chunk_)
        filler += "{\"type\":\"page\",\"title\":\"x\"},";
      filler.resize(chunk_);
      while (!stopping_) {
        ssize_t n = ::send(client, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0)
          break;
        sent_ += static_cast<std::size_t>(n);
        if (pause_.count() > 0)
          std::this_thread::sleep_for(pause_);
      }
      ::close(client);
    }
  }

  std::size_t chunk_;
  std::chrono::milliseconds pause_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
};

TEST(DiscoverPageTargetLimits, AnEndlessListEndsAtItsSizeOrTimeLimit) {
  struct Case {
    const char* name;
    std::size_t chunk;
    std::chrono::milliseconds pause;
    std::string error_start;
  } cases[] = {
      // As fast as the loopback carries it: cut off after 1 MiB.
      {"a fast stream", 256 * 1024, 0ms, "调试端口的目标列表超过 1 MiB，已停止读取。"},
      // Far less than 1 MiB a second: cut off by the one-second limit of the whole reply.
      {"a slow stream", 1024, 20ms, "operation timed out"},
  };
  for (const auto& c : cases) {
    Runtime runtime{2, 2};
    HttpClient client{runtime};
    StreamingEndpoint endpoint(c.chunk, c.pause);
    ASSERT_NE(endpoint.port(), 0);
    auto began = std::chrono::steady_clock::now();
    auto found = run_task(
        runtime, discover_page_target(client, endpoint.port(), test::owned_by_this_process()));
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(found.has_value()) << c.name;
    EXPECT_TRUE(found.error().starts_with(c.error_start)) << c.name << ": " << found.error();
    // Two requests ("/json/list", "/json"): neither read much more than the limit, and both
    // ended long before a stream of this kind would on its own.
    EXPECT_LT(endpoint.sent(), std::size_t{16} * 1024 * 1024) << c.name;
    EXPECT_LT(took, 60s) << c.name;
  }
}

// --- Attach against Chromium ---------------------------------------------------------------

class PageEnhancement : public testing::Test {
 protected:
  void SetUp() override { test::sign_in_for_page(fixture); }

  // The page target of a Chromium that has just started: it may take longer than one
  // discovery's second to answer on a loaded machine.
  std::expected<PageTarget, std::string> discover_started_page(const HeadlessChromium& chromium) {
    std::expected<PageTarget, std::string> target = std::unexpected(std::string("not asked"));
    eventually([&] {
      target = run_task(fixture.runtime, discover_page_target(*fixture.state->http_client,
                                                              chromium.port(), owner_of(chromium)));
      return target.has_value();
    });
    return target;
  }

  // Attaches to the page of `chromium`, which must have started: `session` is the session the
  // attach published.
  void attach_published(const HeadlessChromium& chromium, std::optional<CdpSession>& session) {
    ASSERT_TRUE(chromium.started());
    auto attached = run_task(fixture.runtime,
                             attach_codex_page(fixture.app, chromium.port(), owner_of(chromium)));
    ASSERT_TRUE(attached.has_value()) << attached.error().text;
    session = published();
    ASSERT_TRUE(session.has_value());
  }

  // Opens a session on the page of `chromium`, which must have started, without the attach:
  // nothing is mounted and nothing published. `origin` (when given) is the page's as listed.
  void open_unpublished(const HeadlessChromium& chromium,
                        std::optional<CdpSession>& session,
                        std::string* origin = nullptr) {
    ASSERT_TRUE(chromium.started());
    auto target = discover_started_page(chromium);
    ASSERT_TRUE(target.has_value()) << target.error();
    if (origin)
      *origin = target->origin;
    auto opened =
        run_task(fixture.runtime, open_page_session(fixture.app, target->address, target->origin));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    session = std::move(*opened);
  }

  std::optional<CdpSession> published() { return test::published_session(fixture); }

  std::expected<json, std::string> evaluate(const CdpSession& session, std::string expression) {
    return run_task(fixture.runtime, evaluate_page_script(session, std::move(expression)));
  }

  bool mounted(const CdpSession& session) {
    return run_task(fixture.runtime, probe_page_mount(session)).has_value();
  }

  std::size_t count_status(std::string_view text) { return test::count_status(fixture, text); }

  // Waits for the answer of a page request that our script stores in the page variable `slot`;
  // false when none came within the generous limit.
  bool answer_arrives(const CdpSession& session, const std::string& slot, json& answer) {
    return eventually([&] {
      auto r = evaluate(session, "window." + slot + " || null");
      if (r && !r->is_null())
        answer = *r;
      return !answer.is_null();
    });
  }

  static EndpointOwnerCheck owner_of(const HeadlessChromium& chromium) {
    return test::owned_by([pid = chromium.pid()] { return test::process_tree(pid); });
  }

  // What the top document's own scripts see: its main world (null when the evaluation failed).
  json in_main_world(const CdpSession& session, const std::string& expression) {
    json params = {{"expression", expression}, {"returnByValue", true}};
    auto r = run_task(fixture.runtime, send_cdp_command(session, "Runtime.evaluate", params));
    return r && r->contains("result") ? (*r)["result"].value("value", json()) : json();
  }

  // A script in our world of whatever document the main frame shows now, as page script that
  // found its way there would run: the test makes the world itself, past every check of ours.
  json in_our_world_of_any_document(const CdpSession& session, const std::string& expression) {
    auto tree =
        run_task(fixture.runtime, send_cdp_command(session, "Page.getFrameTree", json::object()));
    if (!tree || !tree->contains("frameTree"))
      return json();
    json world_params = {{"frameId", (*tree)["frameTree"]["frame"]["id"]},
                         {"worldName", std::string(kPageWorldName)}};
    auto world = run_task(fixture.runtime,
                          send_cdp_command(session, "Page.createIsolatedWorld", world_params));
    if (!world || !world->contains("executionContextId"))
      return json();
    json params = {{"contextId", (*world)["executionContextId"]},
                   {"expression", expression},
                   {"returnByValue", true}};
    auto r = run_task(fixture.runtime, send_cdp_command(session, "Runtime.evaluate", params));
    return r && r->contains("result") ? (*r)["result"].value("value", json()) : json();
  }

  // A real user's click (trusted, unlike any event page script dispatches) in the middle of the
  // first element that matches, through Chromium's input pipeline.
  bool trusted_click(const CdpSession& session, const std::string& selector) {
    json centre = in_main_world(session, "(function () { var e = document.querySelector(" +
                                             json(selector).dump() +
                                             "); if (!e) return null;"
                                             " var r = e.getBoundingClientRect();"
                                             " return [r.left + r.width / 2, r.top + r.height / 2];"
                                             "})()");
    if (!centre.is_array())
      return false;
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      json params = {{"type", type},     {"x", centre[0]},  {"y", centre[1]},
                     {"button", "left"}, {"clickCount", 1}, {"buttons", 1}};
      if (std::string_view(type) == "mouseMoved") {
        params["button"] = "none";
        params["buttons"] = 0;
        params["clickCount"] = 0;
      }
      if (!run_task(fixture.runtime,
                    send_cdp_command(session, "Input.dispatchMouseEvent", std::move(params))))
        return false;
    }
    return true;
  }

  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& m : fixture.messages())
      if (m.value("type", "") == "log")
        out.push_back(m.value("message", ""));
    return out;
  }

  test::HeadlessApp fixture;
};

TEST_F(PageEnhancement, AttachMountsEveryPieceAndServesThePage) {
  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> session;
  ASSERT_NO_FATAL_FAILURE(attach_published(chromium, session));
  EXPECT_EQ(count_status("Codex 已连接"), 1u);

  // Every piece is mounted and the pill shows the pushed balance.
  auto probe = evaluate(*session, std::string(kMountProbeExpression));
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(*probe, json({{"balance", true},
                          {"bridge", true},
                          {"context", true},
                          {"contextLoop", true},
                          {"threadDelete", true}}));
  auto pill = evaluate(*session,
                       "document.querySelector('#corvane-balance-overlay .cl-value').textContent");
  ASSERT_TRUE(pill.has_value()) << pill.error();
  EXPECT_EQ(*pill, "$8.00");
  EXPECT_EQ(*evaluate(*session, "window.__corvaneLastBalance"), "$8.00");

  // A page request travels through the binding to the host and its answer resolves in the page.
  ASSERT_TRUE(evaluate(*session,
                       "window.__corvaneRequest('/no/such/path', {}, 5000)"
                       ".then(function (r) { window.__testReply = r; }), true")
                  .has_value());
  json reply;
  EXPECT_TRUE(answer_arrives(*session, "__testReply", reply));
  EXPECT_EQ(reply, json({{"error", "unsupported_path"}, {"ok", false}}));

  // A thrown exception comes back as its description; a promise is not awaited.
  auto thrown = evaluate(*session, "(function(){ throw new Error('kaputt'); })()");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().starts_with("Error: kaputt")) << thrown.error();
  EXPECT_EQ(*evaluate(*session, "Promise.resolve(5)"), json::object());

  // A reload brings the pieces back through the new-document script.
  ASSERT_TRUE(evaluate(*session, "window.__testBeforeReload = true").has_value());
  nlohmann::json no_params = nlohmann::json::object();
  ASSERT_TRUE(run_task(fixture.runtime, send_cdp_command(*session, "Page.reload", no_params)));
  EXPECT_TRUE(eventually([&] {
    auto fresh = evaluate(*session, "window.__testBeforeReload === undefined");
    return fresh && *fresh == true && mounted(*session);
  }));

  // Pieces taken out of the page are put back by the watchdog.
  ASSERT_TRUE(evaluate(*session,
                       "document.getElementById('corvane-balance-overlay').remove();"
                       "delete window.__corvaneRequest; true")
                  .has_value());
  EXPECT_FALSE(mounted(*session));
  EXPECT_TRUE(eventually([&] { return mounted(*session); }));

  // The browser goes away: the loop ends, empties the slot and says so once.
  chromium.kill();
  EXPECT_TRUE(eventually([&] { return !published().has_value(); }));
  EXPECT_TRUE(eventually([&] { return count_status("Codex 页面增强连接已断开") == 1; }));
  auto after = run_task(fixture.runtime, send_cdp_command(*session, "Runtime.enable", no_params));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "CDP 连接已关闭。");
}

TEST_F(PageEnhancement, OnlyOurScriptsInTheTopDocumentReachTheHost) {
  test::CodexFolder codex;
  fixture.state->codex_home = codex.root();
  const std::string victim = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string ours = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  auto victim_file = codex.add_session(victim, {test::session_meta_line(victim)});
  auto our_file = codex.add_session(ours, {test::session_meta_line(ours)});

  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> session;
  ASSERT_NO_FATAL_FAILURE(attach_published(chromium, session));

  // Hostile code in Codex's page: its own scripts, a same-origin frame and a data: frame try
  // the binding and the request function, each directly and through their parent.
  const std::string request =
      json{{"id", "1"}, {"path", "/thread/delete"}, {"payload", {{"threadId", victim}}}}.dump();
  const std::string attempt = "var r = " + json(request).dump() +
                              ";var seen = [];"
                              "[window, window.parent].forEach(function (w) {"
                              "  try { if (typeof w.__corvaneBridge === 'function') { "
                              "w.__corvaneBridge(r); seen.push('bridge'); } } catch (e) {}"
                              "  try { if (typeof w.__corvaneRequest === 'function') { "
                              "w.__corvaneRequest('/thread/delete', {threadId: " +
                              json(victim).dump() +
                              "}); seen.push('request'); } } catch (e) {}"
                              "  try { w.postMessage({type: 'corvane-bridge-result', id: '1', "
                              "result: {ok: true}}, '*'); } catch (e) {}"
                              "});";
  const std::string plant =
      "(function () {"
      "  var main = document.createElement('script');"
      "  main.textContent = " +
      json(attempt + "document.documentElement.setAttribute('data-main-saw', seen.join(','));")
          .dump() +
      ";"
      "  document.documentElement.appendChild(main);"
      "  var same = document.createElement('iframe');"
      "  same.id = 'hostile-same';"
      "  same.srcdoc = '<script>' + " +
      json(attempt +
           "parent.document.documentElement.setAttribute('data-same-saw', seen.join(','));")
          .dump() +
      " + '<\\/script>';"
      "  document.body.appendChild(same);"
      "  var data = document.createElement('iframe');"
      "  data.id = 'hostile-data';"
      "  data.src = 'data:text/html,' + encodeURIComponent('<script>' + " +
      json(attempt).dump() +
      " + 'document.title = \"done:\" + seen.join(\",\");<\\/script>');"
      "  document.body.appendChild(data);"
      "  return true;"
      "})()";
  ASSERT_TRUE(evaluate(*session, plant).has_value());
  ASSERT_TRUE(eventually([&] {
    auto saw = evaluate(*session,
                        "document.documentElement.hasAttribute('data-main-saw') && "
                        "document.documentElement.hasAttribute('data-same-saw')");
    return saw && *saw == true;
  }));
  // Neither the page's scripts nor the same-origin frame found anything of ours to call.
  EXPECT_EQ(*evaluate(*session, "document.documentElement.getAttribute('data-main-saw')"), "");
  EXPECT_EQ(*evaluate(*session, "document.documentElement.getAttribute('data-same-saw')"), "");

  // Our world exists in the frames too (Chromium evaluates new-document scripts in every
  // frame), but a call from there is not answered: only the top document's is.
  auto tree =
      run_task(fixture.runtime, send_cdp_command(*session, "Page.getFrameTree", json::object()));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  std::vector<std::string> frames;
  ASSERT_TRUE(eventually([&] {
    auto t =
        run_task(fixture.runtime, send_cdp_command(*session, "Page.getFrameTree", json::object()));
    frames.clear();
    if (t && t->contains("frameTree") && (*t)["frameTree"].contains("childFrames"))
      for (const auto& child : (*t)["frameTree"]["childFrames"])
        frames.push_back(child["frame"]["id"].get<std::string>());
    return frames.size() == 2;
  }));
  for (const auto& frame : frames) {
    json world_params = {{"frameId", frame}, {"worldName", std::string(kPageWorldName)}};
    auto world = run_task(fixture.runtime,
                          send_cdp_command(*session, "Page.createIsolatedWorld", world_params));
    ASSERT_TRUE(world.has_value()) << world.error();
    json call = {{"contextId", (*world)["executionContextId"]},
                 {"expression", "window.__corvaneBridge(" + json(request).dump() + "), true"},
                 {"returnByValue", true}};
    auto called = run_task(fixture.runtime, send_cdp_command(*session, "Runtime.evaluate", call));
    ASSERT_TRUE(called.has_value()) << called.error();
    EXPECT_EQ((*called)["result"]["value"], true) << called->dump();
  }

  // Our scripts in the top document still reach the host: a delete of another thread.
  ASSERT_TRUE(evaluate(*session,
                       "window.__corvaneRequest('/thread/delete', {threadId: " + json(ours).dump() +
                           "}, 20000).then(function (r) { window.__testDeleted = r; }), true")
                  .has_value());
  json deleted;
  ASSERT_TRUE(answer_arrives(*session, "__testDeleted", deleted));
  EXPECT_EQ(deleted, json({{"ok", true}, {"removed", 1}}));
  EXPECT_FALSE(std::filesystem::exists(our_file));
  // A second round trip after every hostile call has been seen: the victim is still there.
  ASSERT_TRUE(evaluate(*session,
                       "window.__corvaneRequest('/balance/get', {}, 20000)"
                       ".then(function (r) { window.__testBalance = r; }), true")
                  .has_value());
  EXPECT_TRUE(eventually([&] {
    auto r = evaluate(*session, "window.__testBalance ? window.__testBalance.ok : null");
    return r && *r == true;
  }));
  EXPECT_TRUE(std::filesystem::exists(victim_file));
  EXPECT_TRUE(mounted(*session));
}

TEST_F(PageEnhancement, ADeleteTellsCodexsOwnPageInterface) {
  // A conversation of the fixture page's sidebar, with its file in Codex's folder.
  const std::string thread = "019a5d10-8a6f-7c44-b2d9-0e4c6a1f3b72";
  test::CodexFolder codex;
  fixture.state->codex_home = codex.root();
  auto file = codex.add_session(thread, {test::session_meta_line(thread)});

  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> session;
  ASSERT_NO_FATAL_FAILURE(attach_published(chromium, session));

  // What Codex's page itself sees: its main world, where its electronBridge records messages.
  auto recorded = [&] { return in_main_world(*session, "window.codexFixture.bridgeMessages"); };
  ASSERT_EQ(recorded(), json::array());

  // Deletes refused for their id are answered, and Codex is told nothing.
  ASSERT_TRUE(
      evaluate(
          *session,
          "window.__testRefused = [];"
          "['../" +
              thread + "', '', " + json(thread + "x").dump() +
              "].forEach("
              "function (id) { window.__corvaneRequest('/thread/delete', {threadId: id}, 20000)"
              ".then(function (r) { window.__testRefused.push(r.ok); }); }), true")
          .has_value());
  ASSERT_TRUE(eventually([&] {
    auto r = evaluate(*session, "window.__testRefused.length");
    return r && *r == 3;
  }));
  EXPECT_EQ(*evaluate(*session, "window.__testRefused"), json({false, false, false}));
  EXPECT_TRUE(std::filesystem::exists(file));

  // Codex's own page script clicks our button and, once a real click has opened it, our
  // confirmation, with every kind of event it can make: none of them is a user's, nothing is
  // deleted and Codex is told nothing.
  const std::string button =
      "[data-app-action-sidebar-thread-id=\"" + thread + "\"] .corvane-thread-delete";
  const std::string confirm = "#corvane-delete-confirm [data-confirm=\"true\"]";
  ASSERT_TRUE(eventually([&] {
    auto r = evaluate(*session, "!!document.querySelector(" + json(button).dump() + ")");
    return r && *r == true;
  }));
  auto synthetic_clicks = [&](const std::string& selector) {
    return in_main_world(*session, "(function () { var e = document.querySelector(" +
                                       json(selector).dump() +
                                       "); if (!e) return false;"
                                       " e.click();"
                                       " e.dispatchEvent(new MouseEvent('click', {bubbles: true, "
                                       "cancelable: true, composed: true, view: window}));"
                                       " e.dispatchEvent(new PointerEvent('click', {bubbles: true, "
                                       "cancelable: true}));"
                                       " e.focus(); e.dispatchEvent(new KeyboardEvent('keydown', "
                                       "{key: 'Enter', bubbles: true}));"
                                       " return true; })()");
  };
  const std::string dialog_open = "!!document.getElementById('corvane-delete-confirm')";
  ASSERT_EQ(synthetic_clicks(button), true);
  // The dialog would have been added at once, within the click.
  EXPECT_EQ(in_main_world(*session, dialog_open), false);
  ASSERT_TRUE(trusted_click(*session, button));
  ASSERT_TRUE(eventually([&] { return in_main_world(*session, dialog_open) == true; }));
  ASSERT_EQ(synthetic_clicks(confirm), true);
  // An accepted confirmation would have closed the dialog at once.
  EXPECT_EQ(in_main_world(*session, dialog_open), true);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(recorded(), json::array());

  // The user's own click on "确定删除": the host removes the file and then tells Codex's page,
  // in this order, to archive the conversation, drop it from its cache and delete the copy.
  ASSERT_TRUE(trusted_click(*session, confirm));
  json messages;
  ASSERT_TRUE(eventually([&] {
    messages = recorded();
    return messages.is_array() && messages.size() >= 3;
  })) << messages.dump();
  EXPECT_EQ(messages, json::parse(R"([
    {"type": "archive-conversation", "conversationId": ")" +
                                  thread +
                                  R"(", "hostId": "local", "source": "velmora-delete"},
    {"type": "discard-conversation-from-cache", "conversationId": ")" +
                                  thread + R"("},
    {"type": "delete-archived-conversation", "conversationId": ")" +
                                  thread + R"("}
  ])"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(eventually([&] {
    auto r = evaluate(*session, "!document.querySelector(" + json(button).dump() + ")");
    return r && *r == true;
  }));

  // Without Codex's interface the delete still completes.
  ASSERT_EQ(in_main_world(*session, "delete window.electronBridge"), true);
  const std::string other = "019a5b77-02c8-7e91-8f35-d6b0a94c2e13";
  ASSERT_TRUE(
      evaluate(*session,
               "window.__corvaneRequest('/thread/delete', {threadId: " + json(other).dump() +
                   "}, 20000).then(function (r) { window.__testOther = r; }), true")
          .has_value());
  ASSERT_TRUE(eventually([&] {
    auto r = evaluate(*session, "window.__testOther ? window.__testOther.ok : null");
    return r && r->is_boolean();
  }));
  EXPECT_EQ(in_main_world(*session, "window.codexFixture.bridgeMessages.length"), 3);

  // A delete that fails (an index that is no UTF-8 text) is answered with its error, and Codex
  // is told nothing: it would drop a conversation whose index lines are still there.
  ASSERT_EQ(in_main_world(*session,
                          "window.electronBridge = {sendMessageFromView: function (m) {"
                          " window.codexFixture.bridgeMessages.push(m); }}, true"),
            true);
  const std::string failing = "019a5b77-02c8-7e91-8f35-d6b0a94c2e14";
  auto failing_file = codex.add_session(failing, {test::session_meta_line(failing)});
  test::write_file(codex.index(), "{\"id\":\"" + failing + "\",\"n\":\"\xff\"}\n");
  ASSERT_TRUE(
      evaluate(*session,
               "window.__corvaneRequest('/thread/delete', {threadId: " + json(failing).dump() +
                   "}, 20000).then(function (r) { window.__testFailing = r; }), true")
          .has_value());
  json failed;
  ASSERT_TRUE(eventually([&] {
    auto r = evaluate(*session, "window.__testFailing || null");
    if (!r || !r->is_object())
      return false;
    failed = *r;
    return true;
  }));
  EXPECT_EQ(failed, json({{"error", "stream did not contain valid UTF-8"}, {"ok", false}}));
  EXPECT_EQ(in_main_world(*session, "window.codexFixture.bridgeMessages.length"), 3);
}

// A page of another origin in Codex's main frame (what a link or a redirect in Codex's window
// could bring up): its own script builds sidebar rows with the ids of real conversations, keeps
// clicking whatever of ours it finds and reads what of ours it can. Nothing of ours is mounted
// there, no call from our world in it is answered, nothing is pushed to it and the log says why;
// once Codex's own page is back, the enhancement works again.
TEST_F(PageEnhancement, AForeignDocumentInCodexsWindowGetsNothingOfOurs) {
  test::CodexFolder codex;
  fixture.state->codex_home = codex.root();
  const std::string first = "019a5e2c-41d3-7b20-9c1e-5f3a2b7d8e01";  // a row of the fixture page
  const std::string second = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  auto first_file = codex.add_session(first, {test::session_meta_line(first)});
  auto second_file = codex.add_session(second, {test::session_meta_line(second)});
  FakeRelay relay;
  relay.add_account({.username = "alice", .password = "pw", .quota = 5000000});
  {
    auto account = fixture.state->account_state.try_lock();
    auto signed_in = run_task(
        fixture.runtime, login_relay_account(*account, *fixture.state->http_client,
                                             fixture.keychain, relay.base_url(), "alice", "pw"));
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  }

  const std::string rows = [&] {
    std::string html;
    for (const auto& id : {first, second})
      html +=
          "<div class=\"thread-row\" data-app-action-sidebar-thread-row "
          "data-app-action-sidebar-thread-id=\"" +
          id +
          "\"><div><span>task</span><div class=\"absolute right-0\">"
          "<button aria-label=\"归档任务\">a</button></div></div></div>";
    return html;
  }();
  const std::string foreign_page =
      "<!doctype html><html><head><title>Codex</title></head><body><div id=\"thread-list\">" +
      rows +
      "</div><script>"
      "window.__foreign = {rounds: 0, saw: []};"
      "function note(what) { if (window.__foreign.saw.indexOf(what) < 0) "
      "window.__foreign.saw.push(what); }"
      "setInterval(function () {"
      "  window.__foreign.rounds++;"
      "  var balance = document.getElementById('corvane-balance-overlay');"
      "  if (balance) note('balance:' + balance.textContent);"
      "  var bar = document.getElementById('corvane-context-bar');"
      "  if (bar) note('context:' + bar.textContent);"
      "  if (typeof window.__corvaneRequest === 'function') note('request');"
      "  document.querySelectorAll('.corvane-thread-delete').forEach(function (b) {"
      "    note('button'); b.click();"
      "    b.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));"
      "  });"
      "  var yes = document.querySelector('#corvane-delete-confirm [data-confirm]');"
      "  if (yes) { note('confirm'); yes.click(); }"
      "  if (document.querySelector('[id^=corvane], [class^=corvane]')) note('element');"
      "}, 100);"
      "</script></body></html>";
  test::SlowPageServer foreign(0ms, "127.0.0.2", foreign_page);
  const std::string foreign_origin =
      foreign.page_url().substr(0, foreign.page_url().find("/codex/index.html"));

  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> session;
  ASSERT_NO_FATAL_FAILURE(attach_published(chromium, session));
  relay.clear_requests();

  ASSERT_TRUE(run_task(fixture.runtime, send_cdp_command(*session, "Page.navigate",
                                                         json{{"url", foreign.page_url()}})));
  ASSERT_TRUE(eventually([&] {
    return in_main_world(*session, "location.origin") == foreign_origin &&
           in_main_world(*session, "!!window.__foreign") == true;
  }));
  // Page script that reached our world of this document calls the binding itself.
  const std::string calls =
      "window.__corvaneResolve = function (r) { (window.__answers = window.__answers || [])"
      ".push(r); };"
      "[['1', '/thread/delete', {threadId: " +
      json(second).dump() +
      "}], ['2', '/usage/resolve', {}], ['3', '/balance/get', {}],"
      " ['4', '/context/get', {threadId: " +
      json(first).dump() +
      "}]].forEach(function (c) { window.__corvaneBridge(JSON.stringify("
      "{id: c[0], path: c[1], payload: c[2], ts: Date.now()})); }); true";
  ASSERT_EQ(in_our_world_of_any_document(*session, calls), true);
  // Long enough for several rounds of the page's clicks and for the watchdog's ticks, whose
  // push or repair would have reached this document by now.
  ASSERT_TRUE(eventually(
      [&] {
        json rounds = in_main_world(*session, "window.__foreign.rounds");
        return rounds.is_number() && rounds.get<int>() >= 80;
      },
      120s));
  // A last round trip through the session after all of it: the calls have long been read.
  ASSERT_TRUE(run_task(fixture.runtime,
                       send_cdp_command(*session, "Runtime.evaluate",
                                        json{{"expression", "1"}, {"returnByValue", true}})));

  EXPECT_EQ(in_main_world(*session, "window.__foreign.saw"), json::array());
  EXPECT_EQ(in_our_world_of_any_document(
                *session,
                "[window.__answers === undefined, window.__corvaneLastBalance === "
                "undefined, typeof window.__corvaneRequest, "
                "!!window.__corvaneThreadDeleteInstalled]"),
            json({true, true, "undefined", false}));
  EXPECT_TRUE(std::filesystem::exists(first_file));
  EXPECT_TRUE(std::filesystem::exists(second_file));
  EXPECT_TRUE(relay.requests().empty()) << relay.requests().size();
  auto refused = evaluate(*session, "1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kForeignDocumentText);
  auto logs = log_texts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), kForeignDocumentText), logs.end())
      << json(logs).dump();
  EXPECT_EQ(published()->session_id, session->session_id);

  // Codex's own page again: everything is mounted and a user's delete goes through.
  ASSERT_TRUE(run_task(fixture.runtime,
                       send_cdp_command(*session, "Page.navigate",
                                        json{{"url", HeadlessChromium::fixture_page_url()}})));
  ASSERT_TRUE(eventually([&] { return mounted(*session); }, 60s));
  const std::string button =
      "[data-app-action-sidebar-thread-id=\"" + first + "\"] .corvane-thread-delete";
  ASSERT_TRUE(eventually([&] {
    return in_main_world(*session, "!!document.querySelector(" + json(button).dump() + ")") == true;
  }));
  ASSERT_TRUE(trusted_click(*session, button));
  ASSERT_TRUE(eventually([&] {
    return in_main_world(*session, "!!document.getElementById('corvane-delete-confirm')") == true;
  }));
  ASSERT_TRUE(trusted_click(*session, "#corvane-delete-confirm [data-confirm=\"true\"]"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(first_file); }));
  EXPECT_TRUE(std::filesystem::exists(second_file));
}

TEST_F(PageEnhancement, DisconnectStopsTheSessionSilently) {
  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> first;
  ASSERT_NO_FATAL_FAILURE(attach_published(chromium, first));

  // A second attach replaces the first session with a newer number.
  std::optional<CdpSession> second;
  ASSERT_NO_FATAL_FAILURE(attach_published(chromium, second));
  EXPECT_GT(second->session_id, first->session_id);
  json no_params = json::object();
  EXPECT_FALSE(run_task(fixture.runtime, send_cdp_command(*first, "Runtime.enable", no_params)));

  run_task(fixture.runtime, disconnect_page_session(fixture.app, *fixture.state));
  EXPECT_FALSE(published().has_value());
  auto after = run_task(fixture.runtime, send_cdp_command(*second, "Runtime.enable", no_params));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "CDP 连接已关闭。");
  // Closing a session whose loop has ended returns at once.
  run_task(fixture.runtime, close_page_session(*second));
  EXPECT_EQ(count_status("Codex 页面增强连接已断开"), 0u);
}

// Chromium reports an isolated world with the origin of the document it was first made in, also
// after the frame has gone to another document: whether a document is Codex's is read from the
// frame's own world, so our world in an empty document that follows Codex's page is not taken
// for Codex's, and it is taken again once Codex's page is back.
TEST_F(PageEnhancement, OurWorldFollowsTheDocumentItIsIn) {
  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> session;
  ASSERT_NO_FATAL_FAILURE(open_unpublished(chromium, session));
  ASSERT_TRUE(run_task(fixture.runtime, send_cdp_command(*session, "Page.enable", json::object())));
  ASSERT_TRUE(
      run_task(fixture.runtime, send_cdp_command(*session, "Runtime.enable", json::object())));
  const std::string ready_expression =
      "document.title === 'Codex' && location.protocol === 'file:'";
  std::string last;
  auto wait_for_codex = [&] {
    return eventually([&] {
      auto ready = evaluate(*session, ready_expression);
      last = ready ? ready->dump() : ready.error();
      return ready && *ready == true;
    });
  };
  ASSERT_TRUE(wait_for_codex()) << last;

  const struct {
    const char* url;
    bool codex;
  } documents[] = {
      {"about:blank", false}, {nullptr, true}, {"about:blank", false}, {nullptr, true}};
  for (const auto& document : documents) {
    const std::string url = document.url ? document.url : HeadlessChromium::fixture_page_url();
    ASSERT_TRUE(
        run_task(fixture.runtime, send_cdp_command(*session, "Page.navigate", json{{"url", url}})))
        << url;
    if (document.codex) {
      EXPECT_TRUE(wait_for_codex()) << url << ": " << last;
    } else {
      EXPECT_TRUE(eventually([&] {
        auto refused = evaluate(*session, "location.href");
        last = refused ? refused->dump() : refused.error();
        return !refused && refused.error() == kForeignDocumentText;
      })) << url
          << ": " << last;
    }
  }
}

// At rest the connection carries little beyond the page scripts' own calls (each one event in,
// one answer out and its reply): an evaluation is one command and its reply, since our world is
// made once per document and its context kept, and the watchdog does not send the same balance
// into the same document again, while its probe on every second tick stays.
TEST_F(PageEnhancement, TheConnectionIsQuietAtRest) {
  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> session;
  ASSERT_NO_FATAL_FAILURE(attach_published(chromium, session));
  CdpCommandSender& sender = *session->sender;
  // What the connection carried since `messages` and `calls`, the page's own calls left out.
  auto ours_since = [&](std::uint64_t messages, std::uint64_t calls) {
    return (sender.messages() - messages) - 3 * (sender.binding_calls() - calls);
  };

  auto messages = sender.messages();
  auto calls = sender.binding_calls();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(evaluate(*session, "1 + 1").has_value());
  // (A probe of the watchdog may fall in between.)
  EXPECT_LE(ours_since(messages, calls), 24u);

  // Two ticks of the watchdog or more, one probe or two.
  messages = sender.messages();
  calls = sender.binding_calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_LE(ours_since(messages, calls), 4u);
  EXPECT_TRUE(mounted(*session));
}

TEST_F(PageEnhancement, PushFailsWhileTheOverlayIsMissing) {
  HeadlessChromium chromium(HeadlessChromium::fixture_page_url());
  std::optional<CdpSession> session;
  std::string origin;
  ASSERT_NO_FATAL_FAILURE(open_unpublished(chromium, session, &origin));
  EXPECT_EQ(origin, "file://");
  // The session learns the page's script contexts once the runtime reports them.
  ASSERT_TRUE(
      run_task(fixture.runtime, send_cdp_command(*session, "Runtime.enable", json::object())));
  std::string not_ready;
  ASSERT_TRUE(eventually([&] {
    auto ready = evaluate(*session, std::string(kPageReadyExpression));
    not_ready = ready ? ready->dump() : ready.error();
    return ready && *ready == true;
  })) << not_ready;

  auto pushed = run_task(fixture.runtime, push_balance_to_page(fixture.app, *session));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error(), "余额组件尚未挂载。");
  auto probe = run_task(fixture.runtime, probe_page_mount(*session));
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(),
            "页面增强挂载不完整：{\"balance\":false,\"bridge\":false,\"context\":false,"
            "\"contextLoop\":false,\"threadDelete\":false}");

  // A signed-out state leaves the last balance of the page alone.
  ASSERT_TRUE(evaluate(*session,
                       "window.__corvaneRenderBalance = function () {}; "
                       "window.__corvaneLastBalance = '$3'; true")
                  .has_value());
  fixture.state->account_state.try_lock()->loggedIn = false;
  EXPECT_TRUE(run_task(fixture.runtime, push_balance_to_page(fixture.app, *session)).has_value());
  EXPECT_EQ(*evaluate(*session, "window.__corvaneLastBalance"), "$3");

  // A page that never answers: the command gives up after its deadline with the method's name.
  auto stuck = evaluate(*session, "for (;;) {}");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), "Runtime.evaluate 超时");

  // Never published: closing it sends no status.
  run_task(fixture.runtime, close_page_session(*session));
  EXPECT_EQ(count_status("Codex 页面增强连接已断开"), 0u);
}

TEST_F(PageEnhancement, AttachGivesUpWhenNothingAnswers) {
  const std::uint16_t closed = closed_port();
  auto attached = run_task(fixture.runtime,
                           attach_codex_page(fixture.app, closed, test::owned_by_this_process()));
  ASSERT_FALSE(attached.has_value());
  EXPECT_TRUE(attached.error().text.starts_with("Codex 已打开，但页面增强功能连接失败："))
      << attached.error().text;
  EXPECT_GT(attached.error().text.size(),
            std::string("Codex 已打开，但页面增强功能连接失败：").size());
  EXPECT_EQ(attached.error().kind, ActionFailureKind::status_said);
  EXPECT_EQ(count_status("Codex 已打开（增强功能未连接）"), 1u);
  EXPECT_FALSE(published().has_value());
}

// --- The periodic refresh -------------------------------------------------------------------

class BalanceRefreshLoop : public test::RelayTest {};

TEST_F(BalanceRefreshLoop, SilentWhileSignedOutAndRefreshesOnceSignedIn) {
  HeadlessShell shell;
  App app(shell, runtime, keychain);
  velmora::test::RuntimeStopper stop_runtime(runtime);
  auto state = std::make_shared<AppState>();
  state->http_client = std::shared_ptr<HttpClient>(&client, [](HttpClient*) {});
  app.manage(state);
  // The loop runs until the run time stops, which must come before `app` goes.
  struct StopFirst {
    Runtime& runtime;
    ~StopFirst() { runtime.stop(); }
  } stop_first{runtime};
  runtime.spawn(run_balance_refresh_loop(app, 20ms));

  // Signed out: many ticks pass without a request or a message.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(shell.host_messages().empty());
  EXPECT_TRUE(keychain.item("session-v2") == std::nullopt);

  sign_in();
  {
    auto guard = state->account_state.try_lock();
    ASSERT_TRUE(guard);
    *guard = account;
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& text : shell.host_messages()) {
      auto m = json::parse(text);
      if (m["type"] == "balance" && m["loggedIn"] == true)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(relay.requests().empty());

  // The relay goes away: each tick logs the failure and sends no balance.
  relay.route("GET", "/api/user/self",
              [](const FakeRequest&) { return FakeResponse::text(500, "down"); });
  std::size_t before = shell.host_messages().size();
  ASSERT_TRUE(eventually([&] {
    auto all = shell.host_messages();
    for (std::size_t i = before; i < all.size(); ++i) {
      auto m = json::parse(all[i]);
      if (m["type"] == "log" && m["level"] == "error" &&
          m["message"].get<std::string>().starts_with("自动刷新余额失败："))
        return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace velmora
