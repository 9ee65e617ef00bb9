// Starting Codex and switching its route, against the stand-in Codex.app (headless Chromium on
// the Codex-shaped fixture page) under a scratch HOME, each beside its floor in the same run,
// in alternating pairs:
//   start, no Codex running:   start_codex until its balance pill is in Codex's page, against
//                              the same bundle opened with the same arguments until its page's
//                              DOMContentLoaded is seen over DevTools
//   start, Codex running:      the same with Codex running, against TERM, the wait until it has
//                              gone, then the floor above
//   route switch, no Codex:    the route action's quit and write until both files are in place,
//                              against `cp` of the two files and `sync`
//   route switch, Codex runs:  the same with Codex running, against TERM, the wait, cp + sync
//   reload:                    Codex's page reloads until the pill (with the balance), the context
//                              bar and every delete button are back (goal: 0.5 s)
//   at rest:                   DevTools messages a minute with the page enhanced, beside the
//                              page scripts' own binding calls and their answers (goal: 120)
//   churn:                     the program's resident memory over many reloads, in KB per 1,000
//                              documents (goal: under 500)
// Rounds: VELMORA_BENCH_ROUNDS (5), reloads of the churn: VELMORA_BENCH_RELOADS (300), seconds
// at rest: VELMORA_BENCH_REST (30); a churn of a given length instead:
// VELMORA_BENCH_CHURN_SECONDS.
#include "core/account_state.h"
#include "core/vault_state.h"
#include "devtools/cdp_command.h"
#include "devtools/page_session.h"
#include "devtools/page_target.h"
#include "launcher/codex_process.h"
#include "launcher/start_codex.h"
#include "platform/http_client.h"
#include "platform/opener.h"
#include "platform/processes.h"
#include "platform/socket_owner.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/loopback_listener.h"
#include "support/page_fixture.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "timing.h"
#include "vault/routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Profile make_profile(const std::string& id) {
  Profile p;
  p.id = id;
  p.name = id;
  p.source = "Velmora";
  p.sourceId = id;
  p.endpointUrl = "https://" + id + ".example.com/v1";
  p.apiKey = "sk-" + id;
  return p;
}

// What the page scripts put into the page, read in our world: all there, with the balance.
constexpr const char* kEnhanced =
    "(function(){var b=document.querySelector('#corvane-balance-overlay .cl-value');"
    "var rows=document.querySelectorAll('[data-app-action-sidebar-thread-row]').length;"
    "return !!b&&b.textContent==='$8.00'&&!!document.getElementById('corvane-context-bar')&&"
    "rows>0&&document.querySelectorAll('.corvane-thread-delete').length===rows;})()";

long resident_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:"))
      return std::atol(line.c_str() + 6);
  }
  return 0;
}

class Bench {
 public:
  Bench() {
    ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1);
    bundle_ =
        test::make_codex_bundle(home_.path() / "Applications" / "Codex.app", {.chromium = true});
    app_.state->http_client = std::make_shared<HttpClient>(app_.runtime);
    app_.state->settings_path = home_.config_dir() / "settings.json";
    app_.state->codex_home = home_.path() / ".codex";
    app_.state->config_dir = home_.config_dir();
    fs::create_directories(app_.state->codex_home);
    auto vault = app_.state->vault_state.try_lock();
    *vault = make_default_vault(home_.path().string());
    vault->profiles = {make_profile("p-a"), make_profile("p-b")};
    vault->currentProfileId = "p-a";
    vault->lastApiProfileId = "p-a";
    auto account = app_.state->account_state.try_lock();
    account->loggedIn = true;
    account->username = "alice";
    account->balanceText = "$8.00";
  }

  ~Bench() { quit(); }

  void quit() {
    auto quit = test::run_task(app_.runtime, quit_running_codex(app_.app, *app_.state));
    if (!quit)
      std::fprintf(stderr, "quit: %s\n", quit.error().c_str());
  }

  // The program's start, from the click to the pill in Codex's page.
  double ours_start() {
    json payload = {{"debugPort", test::free_loopback_port()}};
    auto start = Clock::now();
    auto started = test::run_task(app_.runtime, start_codex(app_.app, *app_.state, payload, {}),
                                  std::chrono::seconds(120));
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!started) {
      std::fprintf(stderr, "start_codex: %s\n", started.error().text.c_str());
      std::exit(1);
    }
    return s;
  }

  // The bundle opened directly with the same arguments, until DevTools shows its page's
  // DOMContentLoaded.
  double floor_start() {
    const std::uint16_t port = test::free_loopback_port();
    auto start = Clock::now();
    auto opened = run_opener({"-a", bundle_.string(), "--args",
                              "--remote-debugging-port=" + std::to_string(port),
                              "--remote-debugging-address=127.0.0.1"});
    if (!opened || !opened->success()) {
      std::fprintf(stderr, "open failed\n");
      std::exit(1);
    }
    std::optional<CdpSession> session;
    while (!session) {
      if (Clock::now() - start > std::chrono::seconds(60)) {
        std::fprintf(stderr, "the floor's page never showed on port %u\n", port);
        std::exit(1);
      }
      if (!loopback_port_accepts(port)) {
        sleep_ms(2);
        continue;
      }
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
      request.timeout = std::chrono::milliseconds(1000);
      auto listed = test::run_task(app_.runtime, app_.state->http_client->send(request));
      std::string address;
      if (listed && listed->status == 200) {
        auto list = json::parse(listed->body, nullptr, false);
        for (const auto& target : list.is_array() ? list : json::array()) {
          if (target.value("type", "") == "page" && target.contains("webSocketDebuggerUrl"))
            address = target["webSocketDebuggerUrl"];
        }
      }
      if (address.empty()) {
        sleep_ms(2);
        continue;
      }
      auto opened_session =
          test::run_task(app_.runtime, open_page_session(app_.app, address, "file://"));
      if (opened_session)
        session = *opened_session;
    }
    for (;;) {
      json params = {
          {"expression", "location.protocol === 'file:' && document.readyState !== 'loading'"},
          {"returnByValue", true}};
      auto ready = test::run_task(
          app_.runtime, send_cdp_command(*session, "Runtime.evaluate", std::move(params)));
      const auto value = json::json_pointer("/result/value");
      if (ready && ready->contains(value) && ready->at(value) == true)
        break;
      sleep_ms(2);
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    test::run_task(app_.runtime, close_page_session(*session));
    return s;
  }

  std::vector<std::int32_t> codex_pids() {
    auto listing = test::run_task(app_.runtime, list_processes(app_.runtime));
    return collect_codex_pids(listing, {bundle_});
  }

  // TERM to Codex and the wait until it has gone, as quickly as the system tells.
  double floor_term() {
    auto start = Clock::now();
    auto pids = codex_pids();
    send_signal(pids, SIGTERM);
    while (!codex_pids().empty())
      (void)wait_for_process_end(codex_pids(), Clock::now() + std::chrono::seconds(10));
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // The route action up to both files in place: its quit of Codex and the write.
  double ours_route() {
    auto start = Clock::now();
    auto quit = test::run_task(app_.runtime, quit_running_codex(app_.app, *app_.state));
    if (!quit)
      std::fprintf(stderr, "quit: %s\n", quit.error().c_str());
    {
      auto vault = app_.state->vault_state.try_lock();
      route_ = route_ == "p-a" ? "p-b" : "p-a";
      auto selected = select_route(app_.keychain, *vault, app_.state->codex_home,
                                   app_.state->config_dir, route_, nullptr);
      if (!selected)
        std::fprintf(stderr, "select_route: %s\n", selected.error().c_str());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  double floor_copy() {
    const fs::path codex = app_.state->codex_home;
    const fs::path scratch = home_.path() / "copies";
    fs::create_directories(scratch);
    std::string command = "cp '" + (codex / "config.toml").string() + "' '" +
                          (codex / "auth.json").string() + "' '" + scratch.string() + "/' && sync";
    return bench::seconds_of([&] { bench::run_or_die(command); });
  }

  // The page session the program has published, read under its lock as the program's tasks
  // read it (a try that meets the watchdog holding it gets nothing); the bench ends when the
  // program has none.
  CdpSession published() {
    auto session = test::published_session(app_);
    if (!session) {
      std::fprintf(stderr, "the program has no page session\n");
      std::exit(1);
    }
    return *session;
  }

  bool enhanced(const CdpSession& session) {
    auto value = test::run_task(app_.runtime, evaluate_page_script(session, kEnhanced));
    return value && *value == true;
  }

  // One reload of Codex's page, until every piece is back.
  double reload() {
    CdpSession session = published();
    (void)test::run_task(app_.runtime, evaluate_page_script(session, "window.__benchOld = 1"));
    auto start = Clock::now();
    (void)test::run_task(app_.runtime, send_cdp_command(session, "Page.reload", json::object()));
    // The old document may still answer for a moment: its end is waited for first.
    while (Clock::now() - start < std::chrono::seconds(30)) {
      auto fresh = test::run_task(app_.runtime,
                                  evaluate_page_script(session, "window.__benchOld === undefined"));
      if (fresh && *fresh == true && enhanced(session))
        break;
      sleep_ms(5);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  test::TempHome home_;
  test::HeadlessApp app_;
  fs::path bundle_;
  std::string route_ = "p-a";
};

void print(const char* what, const bench::Figures& f, const char* unit = "ms", double scale = 1e3) {
  std::printf("%-44s median %8.1f %s  (min %.1f, max %.1f)\n", what, f.median() * scale, unit,
              f.min() * scale, f.max() * scale);
}

}  // namespace

int main() {
  const int rounds = env_int("VELMORA_BENCH_ROUNDS", 5);
  const int reloads = env_int("VELMORA_BENCH_RELOADS", 300);
  const int rest = env_int("VELMORA_BENCH_REST", 30);
  Bench b;

  // One start of each first: the files Chromium and the program read are in the cache.
  b.floor_start();
  b.quit();
  b.ours_start();
  b.quit();

  bench::Figures cold_ours, cold_floor, warm_ours, warm_floor;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "start round %d\n", round + 1);
    // No Codex running.
    if (round % 2 == 0) {
      cold_floor.add(b.floor_start());
      b.quit();
      cold_ours.add(b.ours_start());
    } else {
      cold_ours.add(b.ours_start());
      b.quit();
      cold_floor.add(b.floor_start());
    }
    // Codex running (the one just started).
    if (round % 2 == 0) {
      warm_floor.add(b.floor_term() + b.floor_start());
      warm_ours.add(b.ours_start());
    } else {
      warm_ours.add(b.ours_start());
      warm_floor.add(b.floor_term() + b.floor_start());
    }
    b.quit();
  }

  bench::Figures route_ours, route_floor, route_warm_ours, route_warm_floor;
  for (int round = 0; round < rounds * 2; ++round) {
    if (round % 2 == 0) {
      route_floor.add(b.floor_copy());
      route_ours.add(b.ours_route());
    } else {
      route_ours.add(b.ours_route());
      route_floor.add(b.floor_copy());
    }
  }
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "route round %d\n", round + 1);
    b.floor_start();
    if (round % 2 == 0) {
      route_warm_floor.add(b.floor_term() + b.floor_copy());
      b.floor_start();
      route_warm_ours.add(b.ours_route());
    } else {
      route_warm_ours.add(b.ours_route());
      b.floor_start();
      route_warm_floor.add(b.floor_term() + b.floor_copy());
    }
  }
  b.quit();

  // The page enhanced: reloads, the connection at rest, and the churn.
  b.ours_start();
  bench::Figures reload;
  for (int i = 0; i < rounds * 2; ++i)
    reload.add(b.reload());

  CdpSession session = b.published();
  sleep_ms(4000);  // the watchdog's first ticks after the last reload
  const auto messages_before = session.sender->messages();
  const auto calls_before = session.sender->binding_calls();
  sleep_ms(rest * 1000);
  const double per_minute =
      static_cast<double>(session.sender->messages() - messages_before) * 60.0 / rest;
  // Each binding call is one event in, one answer out and its reply in.
  const double page_own =
      static_cast<double>(session.sender->binding_calls() - calls_before) * 3 * 60.0 / rest;

  std::fprintf(stderr, "churn\n");
  for (int i = 0; i < 50; ++i)
    b.reload();
  // A long churn (VELMORA_BENCH_CHURN_SECONDS) reloads until that time has passed, whatever
  // VELMORA_BENCH_RELOADS says, and prints the resident memory every 1,000 documents.
  const int churn_seconds = env_int("VELMORA_BENCH_CHURN_SECONDS", 0);
  const auto churn_end = Clock::now() + std::chrono::seconds(churn_seconds);
  const auto churn_start = Clock::now();
  const long rss_before = resident_kb();
  int documents = 0;
  while (churn_seconds > 0 ? Clock::now() < churn_end : documents < reloads) {
    b.reload();
    if (++documents % 1000 == 0) {
      std::fprintf(stderr, "churn: %d documents, %.0f s, resident %ld KB\n", documents,
                   std::chrono::duration<double>(Clock::now() - churn_start).count(),
                   resident_kb());
    }
  }
  const long rss_after = resident_kb();
  const double kb_per_1000 = static_cast<double>(rss_after - rss_before) * 1000.0 / documents;

  print("start, no Codex running", cold_ours);
  print("  floor: open + DOMContentLoaded", cold_floor);
  print("start, Codex running", warm_ours);
  print("  floor: TERM, gone, open + DOMContentLoaded", warm_floor);
  print("route switch, no Codex running", route_ours);
  print("  floor: cp of the two files + sync", route_floor);
  print("route switch, Codex running", route_warm_ours);
  print("  floor: TERM, gone, cp + sync", route_warm_floor);
  print("full enhancement after a reload (goal 500)", reload);
  std::printf("%-44s %8.1f a minute (page scripts' own: %.1f; goal 120)\n",
              "DevTools messages at rest", per_minute, page_own);
  std::printf("%-44s %8.1f a minute (goal 40: 120 beside Codex's own 80)\n",
              "  beyond the page scripts' own", per_minute - page_own);
  std::printf("%-44s %8ld KB over %d reloads: %.1f KB per 1,000 documents (goal < 500)\n",
              "resident memory growth in the churn", rss_after - rss_before, documents,
              kb_per_1000);

  std::printf("ratio.start_cold=%.3f\n", cold_ours.median() / cold_floor.median());
  std::printf("ratio.start_warm=%.3f\n", warm_ours.median() / warm_floor.median());
  std::printf("ratio.route_cold=%.3f\n", route_ours.median() / route_floor.median());
  std::printf("ratio.route_warm=%.3f\n", route_warm_ours.median() / route_warm_floor.median());
  std::printf("ratio.reload_vs_goal=%.3f\n", reload.median() / 0.5);
  std::printf("ratio.rest_messages_vs_goal=%.3f\n", per_minute / 120.0);
  // The stand-in page's own scripts call more often than Codex's page (about 80 a minute there):
  // what the program adds of its own is held against the 40 a minute the goal leaves it.
  std::printf("ratio.rest_messages_beyond_page_vs_goal=%.3f\n",
              std::max(0.0, per_minute - page_own) / 40.0);
  std::printf("ratio.churn_memory_vs_goal=%.3f\n", kb_per_1000 / 500.0);
  std::printf("ratio=%.3f\n", cold_ours.median() / cold_floor.median());
  return 0;
}
