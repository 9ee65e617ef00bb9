#include "shell/conversation_actions.h"

#include "conversations/backup_archive.h"
#include "conversations/restore.h"
#include "conversations/sidebar_repair.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/codex_paths.h"
#include "core/host_messages.h"
#include "launcher/codex_process.h"
#include "platform/blocking.h"
#include "platform/opener.h"
#include "platform/shell.h"
#include "util/file_helpers.h"
#include "util/unicode_text.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using RoutineResult = std::expected<json, std::string>;
// The work on Codex's data folder, which it is given.
using Routine = std::function<RoutineResult(const fs::path& codex_home)>;
using SuccessMessages = void (*)(App& app, const json& result);

constexpr std::string_view kConversationWorkRunning = "对话备份/恢复正在进行，请等待完成。";

void emit_history_operation(App& app, bool busy) {
  json message = json::object();
  message["type"] = "history-operation";
  message["busy"] = busy;
  emit_host_message(app, std::move(message));
}

// The frame every conversation branch shares: the busy flag and its messages around quitting
// Codex and running the routine. The flag is taken by exchange, so of two conversation actions
// that passed the command's check together only the first runs; the other is refused the way
// the command refuses work while a conversation action runs.
// `closed_status` is the status line once a Codex that was running (or enhanced) has been quit
// for the work, so that the page no longer shows it as started.
// The status once conversation work that closed Codex has ended.
constexpr std::string_view kCodexClosedStatus = "Codex 已关闭";

Task<ActionResult> run_conversation_frame(App& app,
                                          AppState& state,
                                          Routine routine,
                                          SuccessMessages on_success,
                                          std::string_view closed_status) {
  if (state.history_busy.exchange(true)) {
    emit_toast(app, kConversationWorkRunning, ToastKind::error);
    co_return ActionResult{};
  }
  emit_history_operation(app, /*busy=*/true);

  ActionResult outcome;
  try {
    bool was_running = false;
    {
      auto session = co_await state.cdp_session.lock();
      was_running = session->has_value();
    }
    if (!was_running) {
      auto bundles = find_codex_bundles();
      was_running =
          !bundles.empty() &&
          !collect_codex_pids(co_await list_codex_processes(app.runtime(), bundles), bundles)
               .empty();
    }
    auto quit = co_await quit_running_codex(app, state);
    if (!quit) {
      outcome = std::unexpected(std::move(quit.error()));
    } else {
      if (was_running)
        emit_status(app, closed_status);
      // The routine's file and database work blocks; it runs on the blocking pool while this
      // task waits for it.
      auto work = [routine = std::move(routine), codex_home = state.codex_home] {
        return routine(codex_home);
      };
      auto result = co_await run_blocking(app.runtime(), std::move(work));
      if (result)
        on_success(app, *result);
      else
        outcome = std::unexpected(std::move(result.error()));
      // The work has ended, one way or the other: the status no longer says it is under way.
      if (was_running)
        emit_status(app, kCodexClosedStatus);
    }
  } catch (...) {
    state.history_busy.exchange(false);
    emit_history_operation(app, /*busy=*/false);
    throw;
  }
  state.history_busy.exchange(false);
  emit_history_operation(app, /*busy=*/false);
  co_return outcome;
}

void backup_succeeded(App& app, const json& result) {
  emit_progress(app, {.label = "对话备份完成",
                      .percent = 100,
                      .meta = read_result_file_name(result),
                      .done = true});
  // Conversations are counted as the user sees them in Codex; the files (rollouts, databases,
  // the session index) follow in brackets.
  emit_toast(app,
             "已备份 " + std::to_string(read_result_count(result, "conversationCount")) +
                 " 个对话（共 " + std::to_string(read_result_count(result, "fileCount")) +
                 " 个对话文件）",
             ToastKind::info);
  emit_log(app, "本地对话已完成隐私范围备份（不包含账号和 API 令牌）。", "ok");
}

void restore_succeeded(App& app, const json& result) {
  emit_progress(app,
                {.label = "对话恢复完成",
                 .percent = 100,
                 .meta = "恢复 " + std::to_string(read_result_count(result, "restored")) + " 项",
                 .done = true});
  emit_toast(app, "本地对话恢复完成", ToastKind::info);
  emit_log(app, "本地对话已恢复，并保留了恢复前安全备份。", "ok");
  // What the restore could not merge is said, not left behind an OK.
  if (auto notes = result.find("notes"); notes != result.end() && notes->is_array()) {
    for (const auto& note : *notes) {
      if (note.is_string())
        emit_log(app, note.get<std::string>(), "error");
    }
  }
}

void repair_succeeded(App& app, const json& result) {
  emit_toast(
      app,
      "侧边栏修复完成，更新 " + std::to_string(read_result_count(result, "changed")) + " 条记录",
      ToastKind::info);
  emit_log(app, "Codex 对话侧边栏已修复。", "ok");
}

// Hands the path to the desktop's default handler through `open -- PATH` and waits for it.
Task<ActionResult> open_path(App& app, fs::path path) {
  auto work = [path = std::move(path)]() -> ActionResult {
    return opener_result(run_opener({"--", path.string()}));
  };
  co_return co_await run_blocking(app.runtime(), std::move(work));
}

// Codex's data folder, created when missing.
Task<std::expected<fs::path, std::string>> ensure_codex_folder(AppState& state) {
  fs::path folder = state.codex_home;
  if (auto made = ensure_dir_all(folder); !made)
    co_return std::unexpected(std::move(made.error().text));
  co_return folder;
}

}  // namespace

std::uint64_t read_result_count(const json& result, std::string_view key) {
  if (!result.is_object())
    return 0;
  auto found = result.find(std::string(key));
  if (found == result.end())
    return 0;
  if (found->is_number_unsigned())
    return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return 0;
}

std::string read_result_file_name(const json& result) {
  if (!result.is_object())
    return {};
  auto found = result.find("path");
  if (found == result.end() || !found->is_string())
    return {};
  std::string name = fs::path(found->get<std::string>()).filename().string();
  return is_valid_utf8(name) ? name : std::string();
}

Task<ActionResult> backup_conversations_action(App& app,
                                               AppState& state,
                                               std::string_view,
                                               const json&) {
  Routine routine = [&app, &state](const fs::path& codex_home) -> RoutineResult {
    AppReporter reporter(app);
    return backup_conversations(codex_home, state.backup_dir, reporter);
  };
  co_return co_await run_conversation_frame(app, state, std::move(routine), backup_succeeded,
                                            "Codex 已关闭，正在备份本地对话");
}

Task<ActionResult> restore_conversations_action(App& app,
                                                AppState& state,
                                                std::string_view,
                                                const json&) {
  // The modal dialog blocks until the user answers; only OK consents.
  auto ask = [&app] {
    return app.shell().confirm(kRestoreConfirmTitle, kRestoreConfirmDescription);
  };
  if (!co_await run_blocking(app.runtime(), std::move(ask)))
    co_return ActionResult{};
  Routine routine = [&app, &state](const fs::path& codex_home) -> RoutineResult {
    AppReporter reporter(app);
    return restore_conversations(codex_home, state.backup_dir, reporter);
  };
  co_return co_await run_conversation_frame(app, state, std::move(routine), restore_succeeded,
                                            "Codex 已关闭，正在恢复本地对话");
}

Task<ActionResult> repair_conversation_sidebar_action(App& app,
                                                      AppState& state,
                                                      std::string_view,
                                                      const json&) {
  Routine routine = [](const fs::path& codex_home) -> RoutineResult {
    return repair_conversation_sidebar(codex_home);
  };
  co_return co_await run_conversation_frame(app, state, std::move(routine), repair_succeeded,
                                            "Codex 已关闭，正在修复对话侧边栏");
}

Task<ActionResult> open_codex_root_action(App& app,
                                          AppState& state,
                                          std::string_view,
                                          const json&) {
  auto folder = co_await ensure_codex_folder(state);
  if (!folder)
    co_return std::unexpected(std::move(folder.error()));
  co_return co_await open_path(app, std::move(*folder));
}

Task<ActionResult> open_codex_config_action(App& app,
                                            AppState& state,
                                            std::string_view,
                                            const json&) {
  auto folder = co_await ensure_codex_folder(state);
  if (!folder)
    co_return std::unexpected(std::move(folder.error()));
  fs::path file = codex_config_file(*folder);
  if (!check_path_exists(file)) {
    if (auto made = create_empty_file_atomically(file); !made)
      co_return std::unexpected(std::move(made.error().text));
  }
  co_return co_await open_path(app, std::move(file));
}

Task<ActionResult> open_backup_folder_action(App& app,
                                             AppState& state,
                                             std::string_view,
                                             const json&) {
  if (auto made = ensure_dir_all(state.backup_dir); !made)
    co_return std::unexpected(std::move(made.error().text));
  co_return co_await open_path(app, state.backup_dir);
}

}  // namespace velmora
