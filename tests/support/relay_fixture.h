// A relay client against the fake relay service over real HTTP: a run time, the shared HTTP
// client, an in-memory keychain, the account record and one account "alice" on the service.
#pragma once

#include "account/account.h"
#include "account/relay_client.h"
#include "core/keychain_items.h"
#include "platform/http_client.h"
#include "platform/keychain.h"
#include "platform/runtime.h"
#include "support/fake_relay.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::test {

class RelayTest : public testing::Test {
 protected:
  explicit RelayTest(AuthGeneration generation = AuthGeneration::Current) : relay(generation) {}

  void SetUp() override {
    alice = relay.add_account({.username = "alice",
                               .password = "correct horse",
                               .display_name = "Alice",
                               .email = "alice@example.com",
                               .quota = 2500000,
                               .used_quota = 120000});
  }

  // Signs "alice" in and forgets the requests that took.
  void sign_in() {
    auto r = run_task(runtime, login_relay_account(account, client, keychain, relay.base_url(),
                                                   "alice", "correct horse"));
    ASSERT_TRUE(r.has_value()) << r.error();
    relay.clear_requests();
  }

  // The stored session, when there is one.
  std::optional<std::string> stored_session() {
    auto bytes = keychain.item(kSessionItem);
    if (!bytes)
      return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  RelayResult send(std::string path,
                   std::string method = "GET",
                   std::optional<nlohmann::json> body = std::nullopt,
                   bool authenticated = true) {
    return run_task(runtime, send_relay_request(authenticated ? account.baseUrl : relay.base_url(),
                                                std::move(path), std::move(method), std::move(body),
                                                authenticated, account, client, keychain));
  }

  RelayResult send_authed(std::string path, std::string method = "GET") {
    return run_task(runtime, send_authed_request(std::move(path), std::move(method), std::nullopt,
                                                 account, client, keychain));
  }

  Runtime runtime{2, 2};
  HttpClient client{runtime};
  MemoryKeychain keychain;
  FakeRelay relay;
  AccountState account = make_default_account_state();
  int alice = 0;
};

}  // namespace velmora::test
