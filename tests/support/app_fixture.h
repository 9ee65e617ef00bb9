// An application on the headless shell with an in-memory keychain and a registered AppState
// (or none, for the tests of the setup hook, which registers its own), and the reporter that
// sends to its page, for the subsystems that report through one.
#pragma once

#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "platform/headless_shell.h"
#include "platform/keychain.h"
#include "platform/runtime.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace velmora::test {

struct WithoutState {};

// On the keychain type `K`: the in-memory one, or the real keyring daemon's.
template <class K>
struct HeadlessAppOn {
  Runtime runtime{2, 2};
  HeadlessShell shell;
  K keychain;
  App app{shell, runtime, keychain};
  AppReporter reporter{app};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  HeadlessAppOn() { app.manage(state); }
  // No state registered; the arguments are the keychain's.
  template <class... KeychainArgs>
  explicit HeadlessAppOn(WithoutState, KeychainArgs&&... keychain_args)
      : keychain(std::forward<KeychainArgs>(keychain_args)...), state(nullptr) {}
  ~HeadlessAppOn() { runtime.stop(); }

  // Every host message so far, parsed.
  std::vector<nlohmann::json> messages() {
    std::vector<nlohmann::json> out;
    for (const auto& text : shell.host_messages())
      out.push_back(nlohmann::json::parse(text));
    return out;
  }
};

using HeadlessApp = HeadlessAppOn<MemoryKeychain>;

}  // namespace velmora::test
