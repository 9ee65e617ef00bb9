// The conversation and folder actions through the command, with a stand-in Codex running from
// HOME/Applications, a real data folder and the desktop's opener recorded by stand-ins.
#include "shell/conversation_actions.h"
#include "launcher/codex_process.h"
#include "platform/opener.h"
#include "shell/command.h"
#include "shell/dispatcher.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/codex_data.h"
#include "support/desktop_stubs.h"
#include "support/frozen_process.h"
#include "support/run_task.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConversationActions : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1);
    app.state->codex_home = codex_home;
    app.state->backup_dir = backup_dir;
  }

  void TearDown() override {
    if (keeper > 0) {
      // Sent while it is frozen, the signal reaches it once it is thawed.
      ::kill(keeper, SIGKILL);
      if (frozen)
        frozen->release();
      ::waitpid(keeper, nullptr, 0);
    }
    // Processes the supervisor forked just before it ended may still become Codex.
    for (int round = 0; round < 20; ++round) {
      auto listing = test::run_task(app.runtime, list_processes(app.runtime));
      auto pids = collect_codex_pids(listing, {bundle});
      if (pids.empty())
        break;
      for (auto pid : pids)
        ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Starts the stand-in Codex through `open -a` and waits until it shows in the process list.
  void start_codex() {
    auto started = run_opener({"-a", bundle.string(), "--args", "--flag=1"});
    ASSERT_TRUE(started && started->success());
    ASSERT_TRUE(wait_for_codex(true));
  }

  // A Codex that will not quit: a stand-in Codex process held by the cgroup freezer, which
  // keeps every signal from it (SIGKILL included) until the test lets it go. Without the freezer
  // the test skips.
  void start_codex_that_will_not_quit() {
    std::string exe = (bundle / "Contents" / "MacOS" / "Codex").string();
    std::string command = "exec -a '" + exe + "' sleep 600";
    const char* argv[] = {"/bin/bash", "-c", command.c_str(), nullptr};
    ASSERT_EQ(
        ::posix_spawn(&keeper, "/bin/bash", nullptr, nullptr, const_cast<char**>(argv), environ),
        0);
    ASSERT_TRUE(wait_for_codex(true));
    auto held = test::FrozenProcess::hold(keeper);
    if (!held)
      GTEST_SKIP() << held.error();
    frozen.emplace(std::move(*held));
  }

  bool codex_running() {
    auto listing = test::run_task(app.runtime, list_processes(app.runtime));
    return !collect_codex_pids(listing, {bundle}).empty();
  }

  bool wait_for_codex(bool running) {
    for (int i = 0; i < 600; ++i) {
      if (codex_running() == running)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::expected<void, std::string> act(const std::string& name) {
    app.shell.clear_events();
    return test::run_task(app.runtime, handle_action(app.app, *app.state, {{"action", name}}),
                          std::chrono::seconds(120));
  }

  // The messages of the last action, each shortened to what the test compares.
  std::vector<std::string> outline() {
    std::vector<std::string> out;
    for (auto& m : app.messages()) {
      std::string type = m["type"];
      if (type == "history-operation")
        out.push_back("busy " + std::string(m["busy"].get<bool>() ? "true" : "false"));
      else if (type == "toast")
        out.push_back(std::string(m["error"].get<bool>() ? "error " : "toast ") +
                      m["message"].get<std::string>());
      else if (type == "log")
        out.push_back("log " + m["level"].get<std::string>() + " " +
                      m["message"].get<std::string>());
      else if (type == "progress" && m["done"].get<bool>())
        out.push_back("done " + m["label"].get<std::string>() + " " +
                      std::to_string(m["percent"].get<int>()) + " " + m["meta"].get<std::string>());
    }
    return out;
  }

  test::TempHome home;
  fs::path codex_home = home.path() / ".codex";
  fs::path backup_dir = codex_home / "backups" / "velmora-conversations";
  fs::path bundle = test::make_codex_bundle(home.path() / "Applications" / "Codex.app");
  test::HeadlessApp app;
  pid_t keeper = -1;
  std::optional<test::FrozenProcess> frozen;
};

TEST_F(ConversationActions, CancelledRestoreSendsNothingAndLeavesCodexRunning) {
  test::CodexDataFolder data(codex_home);
  data.write("session_index.jsonl", "{}\n");
  start_codex();
  app.shell.answer_dialogs(false);

  auto result = act("restore-conversations");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(app.shell.host_messages().empty());
  auto dialogs = app.shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "恢复本地对话");
  EXPECT_EQ(dialogs[0].message,
            "将从最新的 Velmora 备份合并恢复缺失对话。继续前会自动创建安全备份。");
  EXPECT_FALSE(app.state->history_busy.load());
  EXPECT_TRUE(codex_running());
  EXPECT_FALSE(fs::exists(backup_dir));
}

TEST_F(ConversationActions, BackupWhileCodexWillNotQuitReportsAfterTheFlagIsCleared) {
  test::CodexDataFolder data(codex_home);
  data.write("session_index.jsonl", "{}\n");
  start_codex_that_will_not_quit();
  if (IsSkipped() || HasFatalFailure())
    return;

  auto result = act("backup-conversations");
  ASSERT_FALSE(result);
  auto seen = outline();
  ASSERT_EQ(seen.size(), 4u) << testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "busy true");
  EXPECT_EQ(seen[1], "busy false");
  EXPECT_EQ(seen[2], "error " + result.error());
  EXPECT_EQ(seen[3], "log error 操作失败：" + result.error());
  EXPECT_FALSE(app.state->history_busy.load());
  EXPECT_FALSE(fs::exists(backup_dir));  // the routine never ran
}

TEST_F(ConversationActions, BackupDamageRestoreRepairGivesEverythingBack) {
  test::CodexDataFolder data(codex_home);
  std::vector<test::ThreadRow> rows;
  std::vector<std::string> rollouts;
  for (int i = 1; i <= 6; ++i) {
    rows.push_back({test::make_thread_id(i), i % 2});
    rollouts.push_back(data.add_rollout(test::make_thread_id(i), i == 6));
  }
  data.create_state_db(rows);
  std::string index;
  for (int i = 1; i <= 6; ++i)
    index +=
        test::session_index_line(test::make_thread_id(i), "thread " + std::to_string(i)) + "\n";
  data.write("session_index.jsonl", index);
  data.write(".codex-global-state.json", R"({"pinned-thread-ids":["a"],"project-order":[]})");
  const auto threads_before = test::read_threads(codex_home / "state_5.sqlite");
  std::map<std::string, std::string> files_before;
  for (const auto& r : rollouts)
    files_before[r] = data.read(r);

  start_codex();
  auto backed_up = act("backup-conversations");
  ASSERT_TRUE(backed_up) << backed_up.error();
  EXPECT_FALSE(codex_running());
  auto archives = std::vector<fs::path>(fs::directory_iterator(backup_dir), {});
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(outline(),
            (std::vector<std::string>{
                "busy true", "done 对话备份完成 100 " + archives[0].filename().string(),
                "toast 已备份 6 个对话（共 9 个对话文件）",
                "log ok 本地对话已完成隐私范围备份（不包含账号和 API 令牌）。", "busy false"}));

  // Damage: two rollouts and three thread rows are lost, the index and state lose entries.
  fs::remove(codex_home / rollouts[0]);
  fs::remove(codex_home / rollouts[5]);
  test::run_sql(codex_home / "state_5.sqlite", "DELETE FROM threads WHERE id IN ('" + rows[0].id +
                                                   "','" + rows[1].id + "','" + rows[2].id + "')");
  data.write("session_index.jsonl", test::session_index_line(rows[3].id, "thread 4") + "\n");
  data.write(".codex-global-state.json", R"({"project-order":[]})");

  start_codex();
  auto restored = act("restore-conversations");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(codex_running());
  // 2 files + 3 rows + 5 index lines + 1 key.
  auto seen = outline();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "busy true", "done 对话恢复完成 100 恢复 11 项", "toast 本地对话恢复完成",
                      "log ok 本地对话已恢复，并保留了恢复前安全备份。", "busy false"}));
  EXPECT_EQ(test::read_threads(codex_home / "state_5.sqlite"), threads_before);
  for (const auto& [path, bytes] : files_before)
    EXPECT_EQ(data.read(path), bytes) << path;
  EXPECT_EQ(data.read(".codex-global-state.json"),
            R"({"pinned-thread-ids":["a"],"project-order":[]})"
            "\n");

  start_codex();
  auto repaired = act("repair-conversation-sidebar");
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_FALSE(codex_running());
  EXPECT_EQ(outline(), (std::vector<std::string>{"busy true", "toast 侧边栏修复完成，更新 3 条记录",
                                                 "log ok Codex 对话侧边栏已修复。", "busy false"}));
  for (const auto& [id, archived] : test::read_threads(codex_home / "state_5.sqlite"))
    EXPECT_EQ(archived, 0) << id;
}

// Once a conversation action has quit a running Codex, the status line says so (the page shows
// the status as Codex's state); with no Codex running there is nothing to say.
TEST_F(ConversationActions, StatusSaysCodexWasClosedForTheConversationWork) {
  test::CodexDataFolder data(codex_home);
  data.create_state_db({{test::make_thread_id(1)}});
  app.shell.answer_dialogs(true);
  struct Case {
    std::string action;
    std::string status;
  };
  const std::vector<Case> cases{
      {"backup-conversations", "Codex 已关闭，正在备份本地对话"},
      {"restore-conversations", "Codex 已关闭，正在恢复本地对话"},
      {"repair-conversation-sidebar", "Codex 已关闭，正在修复对话侧边栏"},
  };
  auto statuses = [&] {
    std::vector<std::string> out;
    for (auto& m : app.messages()) {
      if (m["type"] == "status")
        out.push_back("status " + m["text"].get<std::string>());
      else if (m["type"] == "history-operation")
        out.push_back(m["busy"].get<bool>() ? "busy true" : "busy false");
      else if (m["type"] == "progress" || m["type"] == "toast")
        out.push_back(m["type"].get<std::string>());
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    start_codex();
    auto result = act(c.action);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(codex_running());
    auto seen = statuses();
    ASSERT_GE(seen.size(), 3u) << testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "busy true");
    EXPECT_EQ(seen[1], "status " + c.status);
    EXPECT_EQ(std::ranges::count(seen, "status " + c.status), 1);
    // Once the work has ended, the status says no more that it is under way.
    const auto last_status = std::find_if(seen.rbegin(), seen.rend(), [](const std::string& line) {
      return line.starts_with("status ");
    });
    ASSERT_NE(last_status, seen.rend());
    EXPECT_EQ(*last_status, "status Codex 已关闭");

    // Again, with Codex already quit: no status line.
    ASSERT_TRUE(act(c.action));
    for (const auto& line : statuses())
      EXPECT_FALSE(line.starts_with("status ")) << line;
  }
}

TEST_F(ConversationActions, ConversationActionRefusedWhileAnotherHoldsTheFlag) {
  // Both passed the command's check together; the one that finds the flag taken does nothing.
  app.state->history_busy = true;
  for (const char* name :
       {"backup-conversations", "restore-conversations", "repair-conversation-sidebar"}) {
    SCOPED_TRACE(name);
    app.shell.clear_events();
    auto result =
        test::run_task(app.runtime, dispatch_action(app.app, *app.state, name, json::object()));
    ASSERT_TRUE(result);
    EXPECT_EQ(outline(), std::vector<std::string>{"error 对话备份/恢复正在进行，请等待完成。"});
    EXPECT_TRUE(app.state->history_busy.load());
  }
  EXPECT_FALSE(fs::exists(backup_dir));
}

TEST_F(ConversationActions, FolderActionsCreateWhatIsMissingAndOpenIt) {
  test::DesktopStubs stubs;
  ASSERT_FALSE(fs::exists(codex_home));

  ASSERT_TRUE(act("open-codex-config"));
  EXPECT_TRUE(fs::is_regular_file(codex_home / "config.toml"));
  EXPECT_EQ(fs::file_size(codex_home / "config.toml"), 0u);
  test::write_file(codex_home / "config.toml", "model = \"gpt-5.1-codex\"\n");
  ASSERT_TRUE(act("open-codex-config"));
  EXPECT_EQ(test::read_file(codex_home / "config.toml"), "model = \"gpt-5.1-codex\"\n");

  fs::remove_all(codex_home);
  ASSERT_TRUE(act("open-codex-root"));
  EXPECT_TRUE(fs::is_directory(codex_home));
  ASSERT_TRUE(act("open-backup-folder"));
  EXPECT_TRUE(fs::is_directory(backup_dir));
  EXPECT_TRUE(app.shell.host_messages().empty());

  EXPECT_EQ(stubs.calls(),
            (std::vector<std::string>{"gio open " + (codex_home / "config.toml").string(),
                                      "gio open " + (codex_home / "config.toml").string(),
                                      "gio open " + codex_home.string(),
                                      "gio open " + backup_dir.string()}));
}

TEST_F(ConversationActions, FolderActionFailuresAreTheActionsError) {
  {
    test::DesktopStubs failing(/*fail=*/true);
    auto result = act("open-codex-root");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(failing.calls().size(), 1u);
    EXPECT_EQ(outline(), (std::vector<std::string>{"error " + result.error(),
                                                   "log error 操作失败：" + result.error()}));
  }
  // A file where the backup folder should be.
  test::write_file(codex_home / "backups", "x");
  test::DesktopStubs stubs;
  auto result = act("open-backup-folder");
  ASSERT_FALSE(result);
  EXPECT_TRUE(stubs.calls().empty());
}

TEST(ConversationResultReading, CountsAndFileName) {
  struct Case {
    json result;
    std::uint64_t count;
    std::string name;
  };
  const std::vector<Case> cases{
      {{{"fileCount", 3}, {"path", "/b/velmora-conversations-x.zip"}},
       3,
       "velmora-conversations-x.zip"},
      {{{"fileCount", -1}, {"path", 7}}, 0, ""},
      {{{"fileCount", 2.0}}, 0, ""},
      {{{"fileCount", "4"}, {"path", "/b/\xff.zip"}}, 0, ""},
      {json::array(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(read_result_count(c.result, "fileCount"), c.count);
    EXPECT_EQ(read_result_file_name(c.result), c.name);
  }
}

}  // namespace
}  // namespace velmora
