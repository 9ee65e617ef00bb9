// The setup hook on a clean machine: what it builds, what it leaves on disk, and its failure
// without a home folder.
#include "shell/setup.h"

#include "core/app.h"

#include "core/app_state.h"
#include "core/keychain_items.h"
#include "shell/app_config.h"
#include "shell/dispatcher.h"
#include "support/app_context.h"
#include "support/app_fixture.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "vault/vault.h"

#include "platform/headless_shell.h"
#include "platform/keychain.h"
#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> tree_of(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SetupApp, FirstRunCreatesOnlyTheConfigFolderAndStartsWithDefaults) {
  test::TempHome home;
  test::HeadlessApp fixture{test::WithoutState{}};
  auto context = test::embedded_app_context();

  ASSERT_TRUE(setup_app(fixture.app, context, home.config_dir()).has_value());

  EXPECT_EQ(tree_of(home.path()),
            (std::vector<fs::path>{".config", ".config/top.halvorin.velmora"}));
  EXPECT_FALSE(fixture.keychain.item("session-v2").has_value());
  EXPECT_FALSE(fixture.keychain.item("token-vault-v2").has_value());

  auto state = fixture.app.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->settings_path, home.config_dir() / "settings.json");
  EXPECT_EQ(state->backup_dir, home.path() / ".codex" / "backups" / "velmora-conversations");
  {
    auto s = velmora::test::lock_now(fixture.runtime, state->app_settings);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->debugPort, kDefaultDebugPort);
    EXPECT_EQ(s->username, "");
    EXPECT_FALSE(s->baseUrl.empty());
  }
  {
    auto a = velmora::test::lock_now(fixture.runtime, state->account_state);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->loggedIn);
  }
  {
    auto v = velmora::test::lock_now(fixture.runtime, state->vault_state);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->schemaVersion, 2u);
    EXPECT_TRUE(v->profiles.empty());
    EXPECT_EQ(v->cc_switch_db_path, (home.path() / ".cc-switch" / "cc-switch.db").string());
  }
  EXPECT_EQ(state->codex_home, (home.path() / ".codex").string());
  EXPECT_FALSE(state->history_busy.load());
  EXPECT_FALSE(state->launcher_busy.load());

  auto tray = fixture.shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Velmora Linux");
  ASSERT_EQ(tray->items.size(), 4u);
  EXPECT_EQ(tray->items[0].id, "open");
  EXPECT_EQ(tray->items[0].text, "打开 Velmora");
  EXPECT_EQ(tray->items[1].id, "start-codex");
  EXPECT_EQ(tray->items[1].text, "打开 Codex");
  EXPECT_EQ(tray->items[2].id, "");
  EXPECT_EQ(tray->items[3].id, "quit");
  EXPECT_EQ(tray->items[3].text, "退出");
  EXPECT_EQ(tray->icon_width, 128);
  EXPECT_EQ(tray->icon_height, 128);
  EXPECT_EQ(tray->icon_rgba.size(), 128u * 128u * 4u);
}

// The profiles are stored but the keychain is locked at start-up: the program works on with an
// empty list, and once the keychain answers again nothing stores that list over the profiles.
TEST(SetupApp, AVaultThatCouldNotBeReadIsNeverStoredOver) {
  test::TempHome home;
  test::HeadlessApp fixture{test::WithoutState{}};
  const std::string stored = R"({"schemaVersion":2,"profiles":[{"id":"p1","name":"Mine",)"
                             R"("endpointUrl":"https://relay.example/v1","apiKey":"sk-mine"}]})";
  ASSERT_EQ(fixture.keychain.add(
                "token-vault-v2",
                std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size())),
            kKeychainSuccess);
  constexpr std::int32_t kLocked = -25308;
  fixture.keychain.fail_with(kLocked);
  ASSERT_TRUE(setup_app(fixture.app, test::embedded_app_context(), home.config_dir()).has_value());
  auto state = fixture.app.state();
  ASSERT_TRUE(state);
  {
    // The records are read in the background: the vault is there once they are in.
    auto vault = velmora::test::lock_now(fixture.runtime, state->vault_state);
    fixture.keychain.fail_with(std::nullopt);  // unlocked behind the program's back
    ASSERT_TRUE(vault);
    EXPECT_TRUE(vault->profiles.empty());
    ASSERT_TRUE(vault->stored_vault_unread.has_value());
    EXPECT_EQ(*vault->stored_vault_unread, keychain_error_text(fixture.keychain, kLocked));
    auto saved = save_vault(fixture.keychain, *vault);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), keychain_error_text(fixture.keychain, kLocked));
  }
  // The page's start runs the vault upkeep, which stores the vault: it is refused too.
  (void)test::run_task(fixture.runtime,
                       dispatch_action(fixture.app, *state, "ui-ready", nlohmann::json::object()));
  auto after = fixture.keychain.item("token-vault-v2");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::string(after->begin(), after->end()), stored);
}

// The configuration folder is the user's alone: made 0700, and an older, wider one (0755 from
// an earlier version) is made 0700 at the next start.
TEST(SetupApp, TheConfigFolderIsOwnerOnly) {
  for (std::optional<mode_t> before : {std::optional<mode_t>(), std::optional<mode_t>(0755)}) {
    SCOPED_TRACE(before ? "existing 0755" : "new");
    test::TempHome home;
    test::HeadlessApp fixture{test::WithoutState{}};
    if (before) {
      fs::create_directories(home.config_dir());
      ASSERT_EQ(::chmod(home.config_dir().c_str(), *before), 0);
    }
    ASSERT_TRUE(
        setup_app(fixture.app, test::embedded_app_context(), home.config_dir()).has_value());
    // The records are read in the background: the test ends once they are in.
    EXPECT_TRUE(velmora::test::lock_now(fixture.runtime, fixture.app.state()->vault_state));
    struct stat st {};
    ASSERT_EQ(::stat(home.config_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(SetupApp, ASecondRegistrationKeepsTheFirstState) {
  test::TempHome home;
  test::HeadlessApp fixture{test::WithoutState{}};
  auto context = test::embedded_app_context();
  ASSERT_TRUE(setup_app(fixture.app, context, home.config_dir()).has_value());
  auto first = fixture.app.state();
  ASSERT_TRUE(setup_app(fixture.app, context, home.config_dir()).has_value());
  EXPECT_EQ(fixture.app.state(), first);
  // The records are read in the background: the test ends once they are in.
  EXPECT_TRUE(velmora::test::lock_now(fixture.runtime, first->vault_state));
}

TEST(SetupApp, ConfigFolderThatCannotBeCreatedFailsWithTheSystemText) {
  test::TempHome home;
  test::HeadlessApp fixture{test::WithoutState{}};
  auto blocker = home.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto result = setup_app(fixture.app, test::embedded_app_context(), blocker / "config");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("(os error 20)"), std::string::npos) << result.error();
  EXPECT_FALSE(fixture.app.state());
}

// The start removes the temporary files our cut-short writes left beside settings.json and
// Codex's two files (one may hold a key), and nothing that only looks like them.
TEST(SetupApp, LeftoversOfCutShortWritesAreRemovedAndNothingElse) {
  test::TempHome home;
  const fs::path codex = home.path() / ".codex";
  fs::create_directories(codex);
  fs::create_directories(home.config_dir());
  const std::vector<fs::path> ours = {
      codex / ".auth.json.velmora-0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6b.tmp",
      codex / ".config.toml.velmora-7f3e2d1c-0b9a-4876-a5b4-c3d2e1f0a9b8.tmp",
      home.config_dir() / ".settings.json.velmora-11111111-2222-4333-8444-555555555555.tmp"};
  const std::vector<fs::path> not_ours = {
      codex / ".auth.json.velmora-not-a-uuid.tmp",
      codex / "auth.json.velmora-0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6b.tmp",
      codex / ".auth.json.velmora-0B5E8F9A-3C1D-4E2F-9A7B-1C2D3E4F5A6B.tmp",
      codex / ".auth.json.0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6b.tmp", codex / "auth.json",
      // Names as short as our marks or shorter.
      codex / ".tmp", codex / "..tmp", codex / ".velmora-0b5e8f9a-3c1d-4e2f-9a7b-1c2d3e4f5a6b.tmp"};
  for (const auto& file : ours)
    std::ofstream(file) << "sk-left-behind";
  for (const auto& file : not_ours)
    std::ofstream(file) << "user data";
  // A folder that carries one of our names is not a file of ours.
  fs::create_directories(codex / ".config.toml.velmora-99999999-8888-4777-a666-555555555555.tmp");
  test::HeadlessApp fixture{test::WithoutState{}};
  auto context = test::embedded_app_context();

  ASSERT_TRUE(setup_app(fixture.app, context, home.config_dir()).has_value());
  EXPECT_TRUE(velmora::test::lock_now(fixture.runtime, fixture.app.state()->vault_state));

  for (const auto& file : ours)
    EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : not_ours)
    EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(
      fs::is_directory(codex / ".config.toml.velmora-99999999-8888-4777-a666-555555555555.tmp"));
}

TEST(SetupAppDeathTest, WithoutHomeAndUserRecordEndsWithTheHomeText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs to switch to a uid without a user record";
  test::TempHome home;
  // The configuration folder itself can be made by anyone; only the home folder is missing.
  auto config = home.path() / "shared-config";
  fs::create_directories(config);
  fs::permissions(home.path(), fs::perms::all);
  fs::permissions(config, fs::perms::all);
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        if (::setgid(54321) != 0 || ::setuid(54321) != 0)
          std::_Exit(3);
        test::HeadlessApp fixture{test::WithoutState{}};
        auto result = setup_app(fixture.app, test::embedded_app_context(), config);
        std::fputs(result ? "ok" : result.error().c_str(), stderr);
        std::_Exit(result ? 0 : 1);
      },
      testing::ExitedWithCode(1), "无法确定用户目录。");
}

}  // namespace
}  // namespace velmora
