// settings-write PATH BASE_URL USERNAME PORT: stores the settings record in PATH, as the
// program does after a sign-in or a start of Codex.
#include "account/settings_store.h"
#include "crash/crash_step.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::test {

namespace {

int run_settings_write(const std::vector<std::string>& args) {
  if (args.size() != 4) {
    std::fprintf(stderr, "settings-write PATH BASE_URL USERNAME PORT\n");
    return 2;
  }
  Settings settings;
  settings.baseUrl = args[1];
  settings.username = args[2];
  settings.debugPort = static_cast<std::uint16_t>(std::atoi(args[3].c_str()));
  if (auto saved = save_settings(settings, args[0]); !saved) {
    std::fprintf(stdout, "%s\n", saved.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

VELMORA_CRASH_STEP("settings-write", run_settings_write);

}  // namespace velmora::test
