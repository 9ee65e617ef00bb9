// The peers of the end-to-end road as one process for the node suite: the fake relay on a
// loopback port with one account, the stand-in Codex.app (headless Chromium on the fixture
// page) under the given HOME, the desktop helpers' stand-ins that record the opener's calls,
// and a clean slate of the program's keychain items in the session's real keyring.
//
//   road_peers [--count-devtools] HOME
//
// --count-devtools puts the stand-in's counting relay in front of its Chromium (the window
// bench's messages at rest; see CodexBundleOptions::count_devtools).
//
// Prints one JSON line: {"relay": URL, "bundle": PATH, "stubs": DIR, "account": {...}}.
// Then answers commands, one per line on standard input, each with one JSON line:
//   requests PATH        the requests the relay received for PATH ({method, target, body})
//   conversations        writes a small Codex conversation data set into HOME/.codex
//   code EMAIL           the verification code the relay mailed to EMAIL ("" when none)
//   grant USERNAME QUOTA sets the quota of a (registered) account
//   pay-address URL      where the relay's payment orders send the payer (URL/submit.php)
//   damage               loses two of its rollout files and a sidebar row, hides a thread
//   threads              the threads table of HOME/.codex/state_5.sqlite: {id: archived}
//   delay MS             every reply of the relay from now on comes MS milliseconds late
//   down 1|0             the relay is down (connections closed, no reply) or up again
//   account NAME PASS    adds an account that can sign in (its id)
//   keys NAME            the API tokens of an account: {token name: "sk-" + key}
// It ends when standard input closes, and removes its keychain items and stand-ins.
#include "core/keychain_items.h"
#include "platform/secret_service_keychain.h"
#include "support/codex_bundle.h"
#include "support/codex_data.h"
#include "support/desktop_stubs.h"
#include "support/fake_relay.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velmora;

namespace {

void clear_keychain() {
  SecretServiceKeychain keychain;
  for (auto name : {kSessionItem, kVaultItem, kSettingsPasswordItem})
    delete_keychain_item(keychain, name);
}

json requests_to(const test::FakeRelay& relay, const std::string& path) {
  json out = json::array();
  for (const auto& r : relay.requests_to(path))
    out.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}});
  return out;
}

// Three conversations: two in sessions/ (one of them archived in the database's eyes) and one
// in archived_sessions/, with their index lines, global state and the threads table.
json write_conversations(const fs::path& codex_home) {
  test::CodexDataFolder data(codex_home);
  json files = json::array();
  std::vector<test::ThreadRow> rows;
  std::string index;
  for (int n = 1; n <= 3; ++n) {
    std::string id = test::make_thread_id(n);
    bool archived = n == 3;
    files.push_back(data.add_rollout(id, archived));
    rows.push_back({.id = id, .archived = archived ? 1 : 0, .title = "对话 " + std::to_string(n)});
    index += test::session_index_line(id, "对话 " + std::to_string(n)) + "\n";
  }
  data.write("session_index.jsonl", index);
  data.write(".codex-global-state.json", R"({"pinned-threads":[]})");
  data.create_state_db(rows);
  json ids = json::array();
  for (const auto& r : rows)
    ids.push_back(r.id);
  return {{"files", files}, {"threads", ids}};
}

// "USERNAME QUOTA": the account's id, or an error when there is no such account.
json grant_quota(test::FakeRelay& relay, const std::string& words) {
  auto blank = words.rfind(' ');
  std::string name = words.substr(0, blank);
  std::int64_t quota = std::stoll(words.substr(blank + 1));
  // Accounts are numbered from 1 in the order they were made.
  for (int id = 1;; ++id) {
    try {
      if (relay.account(id).username == name) {
        relay.update_account(id, [&](test::FakeAccount& a) { a.quota = quota; });
        return id;
      }
    } catch (const std::out_of_range&) {
      return {{"error", "no account " + name}};
    }
  }
}

// What a crash or a careless clean-up leaves: the rollouts of the first and the archived
// thread gone, the second thread's row gone from the sidebar table, the first one archived.
json damage_conversations(const fs::path& codex_home, const json& seeded) {
  json removed = json::array();
  for (int i : {0, 2}) {
    std::string file = seeded["files"][i];
    fs::remove(codex_home / file);
    removed.push_back(file);
  }
  fs::path db = codex_home / "state_5.sqlite";
  std::string first = seeded["threads"][0], second = seeded["threads"][1];
  test::run_sql(db, "DELETE FROM threads WHERE id = '" + second + "'");
  test::run_sql(db, "UPDATE threads SET archived = 1 WHERE id = '" + first + "'");
  return {{"removed", removed}, {"rowRemoved", second}, {"archived", first}};
}

// The id of the account named `name`, or 0.
int account_id(const test::FakeRelay& relay, const std::string& name) {
  for (int id = 1;; ++id) {
    try {
      if (relay.account(id).username == name)
        return id;
    } catch (const std::out_of_range&) {
      return 0;
    }
  }
}

json token_keys(const test::FakeRelay& relay, const std::string& name) {
  json out = json::object();
  if (int id = account_id(relay, name))
    for (const auto& token : relay.tokens(id))
      out[token.name] = "sk-" + token.key;
  return out;
}

json thread_marks(const fs::path& codex_home) {
  json out = json::object();
  for (const auto& [id, archived] : test::read_threads(codex_home / "state_5.sqlite"))
    out[id] = archived;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool count_devtools = argc == 3 && std::string_view(argv[1]) == "--count-devtools";
  if (argc != 2 && !count_devtools) {
    std::cerr << "usage: road_peers [--count-devtools] HOME\n";
    return 2;
  }
  fs::path home = argv[argc - 1];
  clear_keychain();
  // 127.0.0.2: the endpoint check refuses 127.0.0.1 for imported routes.
  test::FakeRelay relay(test::AuthGeneration::Current, "127.0.0.2");
  test::FakeAccount account{.username = "alice",
                            .password = "correct horse",
                            .display_name = "Alice",
                            .email = "alice@example.com",
                            .quota = 2500000,
                            .used_quota = 120000};
  relay.add_account(account);
  fs::path bundle = test::make_codex_bundle(home / "Applications" / "Codex.app",
                                            {.chromium = true, .count_devtools = count_devtools});
  test::DesktopStubs stubs;
  // DesktopStubs put the stand-ins first on this process's PATH; the suite hands the folder on.
  std::string path = std::getenv("PATH");
  std::string stubs_dir = path.substr(0, path.find(':'));

  json hello = {{"relay", relay.base_url()},
                {"bundle", bundle.string()},
                {"stubs", stubs_dir},
                {"account",
                 {{"username", account.username},
                  {"password", account.password},
                  {"email", account.email},
                  {"quota", account.quota}}}};
  std::cout << hello.dump() << std::endl;

  json seeded;
  for (std::string line; std::getline(std::cin, line);) {
    json answer;
    if (line.starts_with("requests ")) {
      answer = requests_to(relay, line.substr(9));
    } else if (line == "conversations") {
      answer = seeded = write_conversations(home / ".codex");
    } else if (line.starts_with("code ")) {
      answer = relay.verification_code(line.substr(5)).value_or("");
    } else if (line.starts_with("grant ")) {
      answer = grant_quota(relay, line.substr(6));
    } else if (line.starts_with("pay-address ")) {
      relay.set_pay_address(line.substr(12));
      answer = true;
    } else if (line == "damage" && seeded.is_object()) {
      answer = damage_conversations(home / ".codex", seeded);
    } else if (line == "threads") {
      answer = thread_marks(home / ".codex");
    } else if (line.starts_with("delay ")) {
      relay.set_reply_delay(std::chrono::milliseconds(std::stoll(line.substr(6))));
      answer = true;
    } else if (line.starts_with("down ")) {
      relay.set_down(line.substr(5) == "1");
      answer = true;
    } else if (line.starts_with("account ")) {
      std::string words = line.substr(8);
      auto blank = words.find(' ');
      std::string name = words.substr(0, blank);
      answer = relay.add_account({.username = name,
                                  .password = words.substr(blank + 1),
                                  .display_name = name,
                                  .email = name + "@example.com",
                                  .quota = 1000000});
    } else if (line.starts_with("keys ")) {
      answer = token_keys(relay, line.substr(5));
    } else {
      answer = {{"error", "unknown command: " + line}};
    }
    std::cout << answer.dump() << std::endl;
  }
  clear_keychain();
  return 0;
}
