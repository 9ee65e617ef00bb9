// The route switch and the official mode as the page's actions run them, against the HOME and
// the keyring (the real Secret Service of the test session) the step inherits; the vault is read
// from the keyring as the program's start reads it. The first argument names the keyring
// service, so that crash tests running side by side keep their items apart.
//   select-route SERVICE PROFILE_ID
//   official SERVICE on|off
//   start-write SERVICE          (what a start writes before it opens Codex)
#include "core/codex_paths.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "crash/crash_step.h"
#include "platform/paths.h"
#include "platform/secret_service_keychain.h"
#include "util/file_helpers.h"
#include "vault/routes.h"

#include <chrono>
#include <cstdio>
#include <optional>

namespace velmora::test {

namespace {

SecretServiceKeychain::Options route_step_keychain(const std::string& service) {
  SecretServiceKeychain::Options options;
  options.service = service;
  options.unlock_prompt = false;
  // A bus call whose answer a fault swallowed ends the step soon.
  options.timeout = std::chrono::seconds(4);
  return options;
}

// The vault as the start reads it; an unreadable one is told and ends the step.
std::optional<VaultState> route_step_vault(Keychain& keychain, const std::filesystem::path& home) {
  VaultState vault;
  auto bytes = read_keychain_item(keychain, kVaultItem);
  if (bytes) {
    auto parsed = parse_vault_state_record(std::string(bytes->begin(), bytes->end()));
    if (!parsed) {
      std::fprintf(stdout, "令牌库无法读取\n");
      return std::nullopt;
    }
    vault = std::move(*parsed);
  } else if (bytes.error() != kKeychainItemNotFound) {
    std::fprintf(stdout, "%s\n", keychain_error_text(keychain, bytes.error()).c_str());
    return std::nullopt;
  }
  set_vault_paths(vault, home);
  return vault;
}

int route_step_report(const std::expected<void, std::string>& result,
                      const CodexWriteNotes& notes) {
  if (!result) {
    std::fprintf(stdout, "%s\n", result.error().c_str());
    return 1;
  }
  if (!notes.not_applied.empty()) {
    std::fprintf(stdout, "%s\n", notes.not_applied.c_str());
    return 1;
  }
  return 0;
}

enum class RouteStep { select_route, official, start_write };

int run_route_step(const std::vector<std::string>& args, RouteStep step) {
  if (args.size() != (step == RouteStep::start_write ? 1u : 2u)) {
    std::fprintf(stderr, step == RouteStep::select_route ? "select-route SERVICE PROFILE_ID\n"
                         : step == RouteStep::official   ? "official SERVICE on|off\n"
                                                         : "start-write SERVICE\n");
    return 2;
  }
  SecretServiceKeychain keychain(route_step_keychain(args[0]));
  auto home = resolve_home_dir();
  if (!home) {
    std::fprintf(stdout, "%s\n", home.error().c_str());
    return 1;
  }
  auto vault = route_step_vault(keychain, *home);
  if (!vault)
    return 1;
  const std::filesystem::path codex_home = codex_data_dir(*home);
  auto config_dir = app_config_dir();
  if (!config_dir) {
    std::fprintf(stdout, "%s\n", config_dir.error().c_str());
    return 1;
  }
  CodexWriteNotes notes;
  switch (step) {
    case RouteStep::select_route:
      return route_step_report(
          select_route(keychain, *vault, codex_home, *config_dir, args[1], &notes), notes);
    case RouteStep::official:
      return route_step_report(
          set_official_mode(keychain, *vault, codex_home, *config_dir, args[1] == "on", &notes),
          notes);
    case RouteStep::start_write:
      break;
  }
  // A start shows a warning and still opens Codex; the step reports it as a failure, so that
  // the test sees it.
  std::string warning;
  auto written = write_codex_files_for_start(*vault, codex_home, *config_dir, keychain, warning);
  notes.not_applied = warning;
  return route_step_report(written, notes);
}

int run_select_route(const std::vector<std::string>& args) {
  return run_route_step(args, RouteStep::select_route);
}

int run_official(const std::vector<std::string>& args) {
  return run_route_step(args, RouteStep::official);
}

int run_start_write(const std::vector<std::string>& args) {
  return run_route_step(args, RouteStep::start_write);
}

}  // namespace

VELMORA_CRASH_STEP("select-route", run_select_route);
VELMORA_CRASH_STEP("official", run_official);
VELMORA_CRASH_STEP("start-write", run_start_write);

}  // namespace velmora::test
