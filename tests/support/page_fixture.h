// The application state a page-enhancement test starts from.
#pragma once

#include "core/account_state.h"
#include "devtools/page_session.h"
#include "platform/http_client.h"
#include "support/app_fixture.h"
#include "support/run_task.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora::test {

// An HTTP client for the DevTools discovery, and "alice" signed in with a balance of "$8.00",
// which an attach pushes into the page.
inline void sign_in_for_page(HeadlessApp& fixture) {
  fixture.state->http_client = std::make_shared<HttpClient>(fixture.runtime);
  auto account = fixture.state->account_state.try_lock();
  account->loggedIn = true;
  account->username = "alice";
  account->balanceText = "$8.00";
}

// The DevTools session the application has published, if any.
inline std::optional<CdpSession> published_session(HeadlessApp& fixture) {
  return run_task(fixture.runtime, [](AppState& s) -> Task<std::optional<CdpSession>> {
    auto guard = co_await s.cdp_session.lock();
    co_return *guard;
  }(*fixture.state));
}

// How many status lines of exactly `text` the page has been sent.
inline std::size_t count_status(HeadlessApp& fixture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : fixture.messages())
    if (m.value("type", "") == "status" && m.value("text", "") == text)
      ++n;
  return n;
}

}  // namespace velmora::test
