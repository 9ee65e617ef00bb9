// An application on the headless shell with an in-memory keychain and a registered AppState.
#pragma once

#include "core/app.h"
#include "core/app_state.h"
#include "platform/headless_shell.h"
#include "platform/keychain.h"
#include "platform/runtime.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace velmora::test {

struct HeadlessApp {
  Runtime runtime{2, 2};
  HeadlessShell shell;
  MemoryKeychain keychain;
  App app{shell, runtime, keychain};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  HeadlessApp() { app.manage(state); }
  ~HeadlessApp() { runtime.stop(); }

  // Every host message so far, parsed.
  std::vector<nlohmann::json> messages() {
    std::vector<nlohmann::json> out;
    for (const auto& text : shell.host_messages()) out.push_back(nlohmann::json::parse(text));
    return out;
  }
};

}  // namespace velmora::test
