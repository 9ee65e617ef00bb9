// The one application state, built by the setup hook and registered with the shell.
#pragma once

#include "core/account_state.h"
#include "core/settings.h"
#include "core/cdp_session.h"
#include "platform/async.h"
#include "core/vault_state.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class HttpClient;

struct AppState {
  std::shared_ptr<HttpClient> http_client;
  AsyncMutex<Settings> app_settings;
  std::filesystem::path settings_path;
  AsyncMutex<AccountState> account_state;
  AsyncMutex<VaultState> vault_state;  // holds Codex's data folder too (codex_dir)
  std::filesystem::path backup_dir;
  AsyncMutex<std::optional<CdpSession>> cdp_session;
  AsyncMutex<std::optional<std::string>> codex_app_path;
  AsyncMutex<std::optional<std::string>> latest_version;
  std::atomic<bool> history_busy{false};
  std::atomic<bool> launcher_busy{false};
};

// Codex's data folder, as the vault holds it (the vault's lock is taken and released).
Task<std::filesystem::path> read_codex_dir(AppState& state);

}  // namespace velmora
