// The application handle: the shell, the run time, the keychain and the state registry.
// Every command and task receives it and fetches AppState from it.
#pragma once

#include "platform/async.h"

#include <functional>
#include <memory>
#include <mutex>

namespace velmora {

class Shell;
class Runtime;
class Keychain;
struct AppState;

class App {
 public:
  App(Shell& shell, Runtime& runtime, Keychain& keychain)
      : shell_(shell), runtime_(runtime), keychain_(keychain) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() const { return shell_; }
  Runtime& runtime() const { return runtime_; }
  Keychain& keychain() const { return keychain_; }

  // The state registry holds one AppState. The first registration wins; a later one is
  // dropped and false is returned.
  bool manage(std::shared_ptr<AppState> state);
  // The registered state; null before set-up registered it.
  std::shared_ptr<AppState> state() const;

  // Starts a detached task on the run time.
  void spawn(Task<void> task);

 private:
  Shell& shell_;
  Runtime& runtime_;
  Keychain& keychain_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
};

}  // namespace velmora
