// The one application state, built by the setup hook and registered with the shell.
#pragma once

#include "core/account_state.h"
#include "core/cdp_session.h"
#include "core/codex_paths.h"
#include "core/settings.h"
#include "core/vault_state.h"
#include "platform/async.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class HttpClient;

struct AppState {
  std::shared_ptr<HttpClient> http_client;
  AsyncMutex<Settings> app_settings;
  // The program's configuration folder (settings.json, the record of the user's values a route
  // writes over), set once by the set-up as codex_home is and read without a lock.
  std::filesystem::path config_dir;
  std::filesystem::path settings_path;
  AsyncMutex<AccountState> account_state;
  // Codex's data folder ("~/.codex"), the one place the program keeps it: set once by the
  // set-up before any task runs and never changed after, so it is read without a lock.
  std::filesystem::path codex_home = codex_data_dir(".");
  AsyncMutex<VaultState> vault_state;
  std::filesystem::path backup_dir;
  AsyncMutex<std::optional<CdpSession>> cdp_session;
  AsyncMutex<std::optional<std::string>> codex_app_path;
  AsyncMutex<std::optional<std::string>> latest_version;
  // The balance state last read for the page (its JSON text): what the page is shown at once
  // while a balance refresh holds the account, marked as being read.
  std::mutex shown_balance_mutex;
  std::string shown_balance;
  // True from the start until the keychain's records (session, vault) have been read: a
  // locked keyring's unlock prompt may take minutes.
  std::atomic<bool> keychain_loading{false};
  std::atomic<bool> history_busy{false};
  std::atomic<bool> launcher_busy{false};
  // The account and the vault, held from the start until the keychain's records are in, so
  // that whatever needs them waits for them. The state holds the locks, not the loading task:
  // a task destroyed unfinished (the run time ends during a read) lets nothing go, and a state
  // that goes first lets them go while both records still exist (members go in reverse order).
  struct KeychainLoadLocks {
    AsyncMutex<AccountState>::Guard account;
    AsyncMutex<VaultState>::Guard vault;
  };
  std::optional<KeychainLoadLocks> keychain_load_locks;
};

}  // namespace velmora
