#include "shell/setup.h"

#include "account/account.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/codex_paths.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "devtools/balance.h"
#include "devtools/page_session.h"
#include "launcher/start_codex.h"
#include "platform/blocking.h"
#include "platform/http_client.h"
#include "platform/keychain.h"
#include "platform/platform_texts.h"
#include "platform/shell.h"
#include "shell/app_config.h"
#include "shell/command.h"
#include "util/file_helpers.h"
#include "util/url.h"
#include "vault/routes.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_item_bytes(Keychain& keychain, std::string_view name) {
  auto bytes = read_keychain_item(keychain, name);
  if (!bytes)
    return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// What the start reads from the keychain: the stored session and the vault.
struct KeychainRecords {
  AccountState account = make_default_account_state();
  VaultState vault;
};

KeychainRecords read_keychain_records(Keychain& keychain) {
  KeychainRecords records;
  if (auto bytes = read_item_bytes(keychain, kSessionItem)) {
    if (auto parsed = parse_account_state_record(*bytes))
      records.account = std::move(*parsed);
  }
  update_balance_texts(records.account);
  if (auto bytes = read_keychain_item(keychain, kVaultItem)) {
    if (auto parsed = parse_vault_state_record(std::string(bytes->begin(), bytes->end())))
      records.vault = std::move(*parsed);
  } else if (bytes.error() != kKeychainItemNotFound) {
    // The profiles are there but out of reach: work on without them, and never store the
    // empty list in their place once the keychain answers again.
    records.vault.stored_vault_unread = keychain_error_text(keychain, bytes.error());
  }
  return records;
}

// Reads the keychain's records off the main thread: a locked keyring's unlock prompt may wait
// minutes for the user while the window shows. Until they are in, the state's load locks hold
// the account and the vault, so that whatever needs them waits for them. The task keeps only a
// weak hold of the state: a program that ends during the read drops the frame and nothing else.
Task<void> load_keychain_records(App& app, std::weak_ptr<AppState> weak_state, fs::path home) {
  Keychain& keychain = app.keychain();
  auto read = [&keychain] { return read_keychain_records(keychain); };
  KeychainRecords records = co_await run_blocking(app.runtime(), std::move(read));
  const std::shared_ptr<AppState> state = weak_state.lock();
  if (!state || !state->keychain_load_locks)
    co_return;
  set_vault_paths(records.vault, home);
  // What the page shows of the account at once, even while the first refresh runs.
  remember_shown_balance(*state, build_page_balance_state(records.account));
  AppState::KeychainLoadLocks locks = std::move(*state->keychain_load_locks);
  state->keychain_load_locks.reset();
  *locks.account = std::move(records.account);
  *locks.vault = std::move(records.vault);
  locks.account.release();
  locks.vault.release();
  state->keychain_loading.store(false);
}

void show_and_focus_main(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window("main"))
    return;
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

}  // namespace

std::expected<void, std::string> setup_app(App& app,
                                           const AppContext& context,
                                           const fs::path& config_dir) {
  if (auto r = ensure_private_dir(config_dir); !r)
    return std::unexpected(std::move(r.error().text));
  auto state = std::make_shared<AppState>();
  state->config_dir = config_dir;
  state->settings_path = config_dir / "settings.json";
  state->http_client = std::make_shared<HttpClient>(app.runtime());

  Settings settings;
  if (auto text = read_whole_file(state->settings_path)) {
    if (auto parsed = parse_settings_record(*text))
      settings = std::move(*parsed);
  }
  // An address with a user name or password, left by an older version, is not taken: it would
  // be sent and stored again. The default address stands in its place until the next sign-in.
  if (has_url_user_info(settings.baseUrl))
    settings.baseUrl = default_relay_base_url();
  auto home = resolve_home_dir();
  if (!home)
    return std::unexpected(home.error());
  state->codex_home = codex_data_dir(*home);
  // A change of Codex's two files that was cut short is finished or undone before anything
  // reads them; when that fails, the next write of them tries again first.
  (void)settle_codex_change(codex_user_keep(app.keychain(), config_dir));
  state->backup_dir = state->codex_home / "backups" / "velmora-conversations";
  // A write of ours cut short (a kill, a power cut) leaves its hidden temporary file, which may
  // hold a key: the ones beside our settings and Codex's two files go now. The start goes on
  // when a folder cannot be read; the next write of each file sweeps again.
  (void)remove_stale_temp_files(config_dir);
  (void)remove_stale_temp_files(state->codex_home);

  *state->app_settings.try_lock() = std::move(settings);
  // Nothing else holds them yet: they are taken before anything can ask.
  state->keychain_load_locks.emplace(
      AppState::KeychainLoadLocks{state->account_state.try_lock(), state->vault_state.try_lock()});
  state->keychain_loading.store(true);
  // A second registration keeps the first state: this one is dropped, and nothing loads it.
  if (app.manage(state))
    app.spawn(load_keychain_records(app, state, *home));
  app.spawn(run_balance_refresh_loop(app));

  TraySpec tray;
  tray.tooltip = std::string(platform_texts::kWindowTitle);
  tray.items = {
      {"open", "打开 Velmora"}, {"start-codex", "打开 Codex"}, {"", ""}, {"quit", "退出"}};
  if (!context.icon_rgba.empty()) {
    tray.icon_rgba.assign(context.icon_rgba.begin(), context.icon_rgba.end());
    tray.icon_width = static_cast<int>(context.icon_width);
    tray.icon_height = static_cast<int>(context.icon_height);
  }
  if (auto r = app.shell().create_tray(tray); !r)
    return std::unexpected(r.error());
  return {};
}

void handle_tray_menu_event(App& app, std::string_view id) {
  if (id == "open") {
    show_and_focus_main(app);
  } else if (id == "start-codex") {
    spawn_start_codex_task(app);
  } else if (id == "quit") {
    spawn_quit_task(app);
  }
}

bool handle_window_event_close_requested(App& app, std::string_view label) {
  if (label != "main")
    return false;
  (void)app.shell().hide_window("main");
  return true;
}

void show_main_window_on_second_launch(App& app,
                                       const std::vector<std::string>&,
                                       const std::string&) {
  show_and_focus_main(app);
}

void spawn_start_codex_task(App& app) {
  app.spawn([](App& app) -> Task<void> {
    auto state = app.state();
    if (!state)
      co_return;
    // The tray's start has no payload: the port is the setting's.
    const nlohmann::json no_payload = nlohmann::json::object();
    auto started = co_await run_action_frame(
        app, *state, "start-codex", [&] { return start_codex(app, *state, no_payload, {}); });
    // The menu has no place to show a failure, and the window may be hidden: it comes to the
    // front, where the status line and the toast say what failed.
    if (!started)
      show_and_focus_main(app);
  }(app));
}

void spawn_quit_task(App& app) {
  app.spawn([](App& app) -> Task<void> {
    if (auto state = app.state())
      co_await disconnect_page_session(app, *state);
    app.shell().exit(0);
  }(app));
}

}  // namespace velmora
