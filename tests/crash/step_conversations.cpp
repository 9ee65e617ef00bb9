// The crash steps of the conversation backup and restore: one backup, or one restore of the
// newest backup, of the data folder in the inherited HOME, exactly as the program runs them
// (Codex's data folder ~/.codex, the backup folder inside it). Each prints its outcome: the
// result's JSON on success, the error text on failure.
#include "conversations/backup_archive.h"
#include "conversations/restore.h"
#include "core/codex_paths.h"
#include "core/reporter.h"
#include "crash/crash_step.h"
#include "util/file_helpers.h"

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

// What the operation tells the user, on standard error (it may report from several threads).
class ConversationStepReporter : public Reporter {
 public:
  void progress(const Progress&) override {}
  void log(std::string_view text, std::string_view level) override {
    std::lock_guard lock(mutex_);
    std::cerr << "log " << level << ": " << text << "\n";
  }
  void toast(std::string_view text, ToastKind) override {
    std::lock_guard lock(mutex_);
    std::cerr << "toast: " << text << "\n";
  }
  void status(std::string_view text) override {
    std::lock_guard lock(mutex_);
    std::cerr << "status: " << text << "\n";
  }
  void message(nlohmann::json) override {}

 private:
  std::mutex mutex_;
};

// The data folder and the backup folder as the set-up makes them from HOME.
struct ConversationFolders {
  std::filesystem::path codex_home;
  std::filesystem::path backup_dir;
};
std::expected<ConversationFolders, std::string> conversation_folders() {
  auto home = resolve_home_dir();
  if (!home)
    return std::unexpected(home.error());
  const auto codex_home = codex_data_dir(*home);
  return ConversationFolders{codex_home, codex_home / "backups" / "velmora-conversations"};
}

template <class Operation>
int report_conversation_step(const Operation& run) {
  auto where = conversation_folders();
  if (!where) {
    std::cout << "error: " << where.error() << std::endl;
    return 1;
  }
  ConversationStepReporter reporter;
  auto result = run(where->codex_home, where->backup_dir, reporter);
  if (!result) {
    std::cout << "error: " << result.error() << std::endl;
    return 1;
  }
  std::cout << result->dump() << std::endl;
  return 0;
}

int run_backup_step(const std::vector<std::string>&) {
  return report_conversation_step(backup_conversations);
}

int run_restore_step(const std::vector<std::string>&) {
  return report_conversation_step(restore_conversations);
}

}  // namespace

VELMORA_CRASH_STEP("backup", run_backup_step);
VELMORA_CRASH_STEP("restore", run_restore_step);

}  // namespace velmora
