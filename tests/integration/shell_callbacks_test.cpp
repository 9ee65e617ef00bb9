// The setup hook, the tray, close and second-launch callbacks and the window actions, on the
// headless shell with a real temporary HOME.
#include "core/app.h"
#include "core/app_state.h"
#include "platform/headless_shell.h"
#include "platform/keychain.h"
#include "platform/runtime.h"
#include "shell/app_config.h"
#include "shell/command.h"
#include "shell/setup.h"

#include "support/app_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HeadlessApp;
using test::run_task;

std::vector<fs::path> tree(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(entry.path(), root));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// HOME pointed at a fresh folder for one test.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "velmora-it-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    home_ = root_ / "home";
    fs::create_directories(home_);
    if (const char* old = std::getenv("HOME"))
      old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }

 private:
  fs::path root_;
  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST(SetupApp, FirstRunCreatesOnlyTheConfigurationFolderAndBuildsTheTray) {
  TempHome home;
  Runtime runtime{2, 2};
  HeadlessShell shell;
  MemoryKeychain keychain;
  App app{shell, runtime, keychain};
  velmora::test::RuntimeStopper stop_runtime(runtime);
  auto context = run_context_thread();
  ASSERT_TRUE(context.has_value()) << context.error();
  const fs::path config_dir = home.root() / "config" / "top.halvorin.velmora";

  auto result = setup_app(app, *context, config_dir);
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_TRUE(fs::is_directory(config_dir));
  EXPECT_TRUE(tree(config_dir).empty()) << "no settings.json is written at start";
  EXPECT_TRUE(tree(home.home()).empty()) << "nothing is created in the home folder";
  std::vector<std::uint8_t> ignored;
  for (const char* item : {"session-v2", "token-vault-v2", "settings-password-v2"}) {
    EXPECT_NE(keychain.copy_matching(item, ignored), 0) << item << " was not written";
  }

  auto state = app.state();
  ASSERT_NE(state, nullptr);
  // The records are read in the background: the test ends once they are in.
  EXPECT_TRUE(velmora::test::lock_now(runtime, state->vault_state));
  EXPECT_EQ(state->settings_path, config_dir / "settings.json");
  EXPECT_EQ(state->codex_home, home.home() / ".codex");
  EXPECT_EQ(state->backup_dir, home.home() / ".codex" / "backups" / "velmora-conversations");
  EXPECT_FALSE(state->history_busy.load());
  EXPECT_FALSE(state->launcher_busy.load());

  auto tray = shell.tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->tooltip, "Velmora Linux");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : tray->items)
    items.emplace_back(item.id, item.text);
  EXPECT_EQ(
      items,
      (std::vector<std::pair<std::string, std::string>>{
          {"open", "打开 Velmora"}, {"start-codex", "打开 Codex"}, {"", ""}, {"quit", "退出"}}));
  EXPECT_EQ(tray->icon_width, 128);
  EXPECT_EQ(tray->icon_height, 128);
  ASSERT_EQ(tray->icon_rgba.size(), 65536u);
  EXPECT_TRUE(std::equal(tray->icon_rgba.begin(), tray->icon_rgba.end(), context->icon_rgba.begin(),
                         context->icon_rgba.end()));

  // A second registration is dropped; the first state stays.
  EXPECT_FALSE(app.manage(std::make_shared<AppState>()));
  EXPECT_EQ(app.state(), state);
  runtime.stop();
}

// --- tray, close and second launch -------------------------------------------------------

enum class MainWindow { Shown, Hidden, Missing, Failing };

struct BringBackCase {
  const char* name;
  MainWindow main;
  bool via_second_launch;
  std::vector<std::string> operations;
  bool visible_after;
};

void PrintTo(const BringBackCase& c, std::ostream* os) {
  *os << c.name;
}

class BringBack : public testing::TestWithParam<BringBackCase> {};

TEST_P(BringBack, ShowsThenFocusesMain) {
  const auto& c = GetParam();
  HeadlessApp h;
  if (c.main == MainWindow::Hidden || c.main == MainWindow::Failing) {
    ASSERT_TRUE(h.shell.hide_window("main"));
  }
  if (c.main == MainWindow::Missing)
    h.shell.remove_window("main");
  if (c.main == MainWindow::Failing)
    h.shell.fail_window_operations("the window is gone");
  auto before = h.shell.operations().size();

  if (c.via_second_launch) {
    show_main_window_on_second_launch(h.app, {"velmora", "--flag"}, "/somewhere");
  } else {
    handle_tray_menu_event(h.app, "open");
  }

  auto ops = h.shell.operations();
  EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end()),
            c.operations);
  if (c.main != MainWindow::Missing) {
    auto main = h.shell.window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->visible, c.visible_after);
    EXPECT_EQ(main->focused, c.visible_after);
  }
  EXPECT_TRUE(h.shell.events().empty()) << "nothing is reported to the page";
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    BringBack,
    testing::Values(
        BringBackCase{"open_hidden", MainWindow::Hidden, false, {"show main", "focus main"}, true},
        BringBackCase{"open_shown", MainWindow::Shown, false, {"show main", "focus main"}, true},
        BringBackCase{"open_missing", MainWindow::Missing, false, {}, false},
        // A failed show does not keep the focus step from running.
        BringBackCase{"open_failing",
                      MainWindow::Failing,
                      false,
                      {"show main", "focus main"},
                      false},
        BringBackCase{"launch_hidden", MainWindow::Hidden, true, {"show main", "focus main"}, true},
        BringBackCase{"launch_missing", MainWindow::Missing, true, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayMenu, UnknownIdsDoNothing) {
  HeadlessApp h;
  ASSERT_TRUE(h.shell.hide_window("main"));
  auto before = h.shell.operations().size();
  for (const char* id : {"Open", " open", "", "quit ", "start_codex"}) {
    handle_tray_menu_event(h.app, id);
  }
  EXPECT_EQ(h.shell.operations().size(), before);
  EXPECT_FALSE(h.shell.wait_for_exit(std::chrono::milliseconds(200)));
  EXPECT_TRUE(h.shell.events().empty());
}

TEST(TrayMenu, QuitExitsWithZero) {
  HeadlessApp h;
  handle_tray_menu_event(h.app, "quit");
  ASSERT_TRUE(h.shell.wait_for_exit(std::chrono::seconds(10)));
  EXPECT_EQ(h.shell.exit_code(), 0);
  EXPECT_TRUE(h.shell.window("main").has_value()) << "quitting leaves the windows to the shell";
}

TEST(TrayMenu, StartCodexWhileALauncherActionRunsOnlySaysSo) {
  HeadlessApp h;
  h.state->launcher_busy = true;
  handle_tray_menu_event(h.app, "start-codex");
  ASSERT_TRUE(h.shell.wait_for_host_messages(1, std::chrono::seconds(10)));
  EXPECT_EQ(h.messages(),
            (std::vector<json>{
                {{"type", "toast"}, {"message", "正在处理，请稍候。"}, {"error", false}}}));
  EXPECT_TRUE(h.state->launcher_busy.load()) << "the running action keeps the flag";
}

TEST(WindowClose, MainHidesAndStaysOtherWindowsClose) {
  HeadlessApp h;
  WindowSpec payment{"payment", "payment.html", "Velmora 安全支付", 820, 760, "window.x = 1;"};
  ASSERT_TRUE(h.shell.create_window(payment));

  EXPECT_TRUE(handle_window_event_close_requested(h.app, "main")) << "the close is prevented";
  auto main = h.shell.window("main");
  ASSERT_TRUE(main.has_value()) << "main is hidden, not destroyed";
  EXPECT_FALSE(main->visible);

  EXPECT_FALSE(handle_window_event_close_requested(h.app, "payment"))
      << "the payment window closes for good";
  EXPECT_FALSE(handle_window_event_close_requested(h.app, "Main"));
  auto ops = h.shell.operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "hide main"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "hide payment"), 0);
  EXPECT_TRUE(h.shell.window("payment")->visible);
  EXPECT_FALSE(h.shell.exit_code().has_value()) << "closing never ends the program";
}

// --- window actions ----------------------------------------------------------------------

std::expected<void, std::string> act(HeadlessApp& h, const char* action) {
  return run_task(h.app.runtime(), handle_action(h.app, *h.state, json{{"action", action}}));
}

TEST(WindowActions, MaximizeTwiceRestores) {
  HeadlessApp h;
  ASSERT_TRUE(act(h, "window-maximize").has_value());
  EXPECT_TRUE(h.shell.window("main")->maximized);
  ASSERT_TRUE(act(h, "window-maximize").has_value());
  EXPECT_FALSE(h.shell.window("main")->maximized);
  EXPECT_EQ(h.shell.operations(),
            (std::vector<std::string>{"is-maximized main", "maximize main", "is-maximized main",
                                      "unmaximize main"}));
  EXPECT_TRUE(h.messages().empty()) << "no message on success";
}

struct ActionCase {
  const char* action;
  std::vector<std::string> operations;
};

void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.action;
}

class WindowAction : public testing::TestWithParam<ActionCase> {};

TEST_P(WindowAction, AppliesToMain) {
  HeadlessApp h;
  ASSERT_TRUE(act(h, GetParam().action).has_value());
  EXPECT_EQ(h.shell.operations(), GetParam().operations);
  auto main = h.shell.window("main");
  ASSERT_TRUE(main.has_value()) << "no action destroys the window";
  EXPECT_TRUE(h.messages().empty());
  EXPECT_FALSE(h.shell.exit_code().has_value());
}

TEST_P(WindowAction, SucceedsWithoutMain) {
  HeadlessApp h;
  h.shell.remove_window("main");
  EXPECT_TRUE(act(h, GetParam().action).has_value());
  EXPECT_TRUE(h.shell.operations().empty());
  EXPECT_TRUE(h.messages().empty());
}

TEST_P(WindowAction, ShellErrorFailsTheActionWithItsText) {
  HeadlessApp h;
  h.shell.fail_window_operations("窗口不可用");
  auto result = act(h, GetParam().action);
  ASSERT_FALSE(result.has_value());
  // A failed maximised query ends the action before any other operation.
  EXPECT_EQ(h.shell.operations(), std::vector<std::string>{GetParam().operations.front()});
  EXPECT_EQ(result.error(), "窗口不可用");
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (json{{"type", "toast"}, {"message", "窗口不可用"}, {"error", true}}));
  EXPECT_EQ(messages[1],
            (json{{"type", "log"}, {"message", "操作失败：窗口不可用"}, {"level", "error"}}));
}

INSTANTIATE_TEST_SUITE_P(Table,
                         WindowAction,
                         testing::Values(ActionCase{"window-minimize", {"minimize main"}},
                                         ActionCase{"window-maximize",
                                                    {"is-maximized main", "maximize main"}},
                                         ActionCase{"window-close", {"hide main"}},
                                         ActionCase{"drag-window", {"drag main"}}),
                         [](const auto& info) {
                           std::string name = info.param.action;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(WindowActions, CloseHidesMainAndASecondLaunchBringsItBack) {
  HeadlessApp h;
  ASSERT_TRUE(act(h, "window-close").has_value());
  EXPECT_FALSE(h.shell.window("main")->visible);
  show_main_window_on_second_launch(h.app, {}, "");
  EXPECT_TRUE(h.shell.window("main")->visible);
  EXPECT_TRUE(h.shell.window("main")->focused);
}

}  // namespace
}  // namespace velmora
