// repair CODEX_HOME: the sidebar repair of Codex's data folder, as the page's action runs it
// after Codex has quit. delete-thread CODEX_HOME THREAD_ID: the delete of one thread's files
// that Codex's page asks for. Each prints the result, or the failure's text.
#include "conversations/session_files.h"
#include "conversations/sidebar_repair.h"
#include "crash/crash_step.h"

#include <cstdio>

namespace velmora::test {

namespace {

int report_outcome(const std::expected<nlohmann::json, std::string>& outcome) {
  if (!outcome) {
    std::fprintf(stdout, "%s\n", outcome.error().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", outcome->dump().c_str());
  return 0;
}

int run_sidebar_repair(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "repair CODEX_HOME\n");
    return 2;
  }
  return report_outcome(repair_conversation_sidebar(args[0]));
}

int run_thread_delete(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "delete-thread CODEX_HOME THREAD_ID\n");
    return 2;
  }
  auto outcome = delete_thread_files(args[0], args[1]);
  // A refusal ({"error", "ok": false}) is a failure to delete as well.
  if (outcome && outcome->contains("error")) {
    std::fprintf(stdout, "%s\n", outcome->dump().c_str());
    return 1;
  }
  return report_outcome(outcome);
}

}  // namespace

VELMORA_CRASH_STEP("repair", run_sidebar_repair);
VELMORA_CRASH_STEP("delete-thread", run_thread_delete);

}  // namespace velmora::test
