// Codex's data folder and the files in it that this program reads or writes, each named once.
//
// The folder is "~/.codex" (Codex calls it its home, CODEX_HOME); everywhere else it is called
// `codex_home`. The names below are Codex's own: a file name that is spelt anywhere else would
// drift from Codex's layout unseen. Entries of a backup archive carry the same names, relative
// to the folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

// The settings and the sign-in, written together by the two-file write.
inline constexpr std::string_view kCodexConfigFile = "config.toml";
inline constexpr std::string_view kCodexAuthFile = "auth.json";

// The conversations: the state database, the sidebar's index and the desktop app's state.
inline constexpr std::string_view kCodexStateDatabase = "state_5.sqlite";
inline constexpr std::string_view kCodexSessionIndex = "session_index.jsonl";
inline constexpr std::string_view kCodexGlobalState = ".codex-global-state.json";

// The per-thread databases beside the state database. The turns' own details (newer Codex
// builds) are kept by thread as well: its "turns" table names the thread in "rollout", and its
// "facts" belong to a turn.
inline constexpr std::string_view kCodexThreadHistoryDatabase = "thread_history_1.sqlite";
inline constexpr std::string_view kCodexGoalsDatabase = "goals_1.sqlite";
inline constexpr std::string_view kCodexQueueDatabase = "queue_1.sqlite";
inline constexpr std::string_view kCodexTurnMetadataDatabase = "turn_metadata_1.sqlite";
inline constexpr std::string_view kCodexThreadDatabases[] = {
    kCodexThreadHistoryDatabase, kCodexGoalsDatabase, kCodexQueueDatabase,
    kCodexTurnMetadataDatabase};

// The folders of rollout files: live conversations and archived ones.
inline constexpr std::string_view kCodexSessionsFolder = "sessions";
inline constexpr std::string_view kCodexArchivedSessionsFolder = "archived_sessions";
inline constexpr std::string_view kCodexSessionFolders[] = {kCodexSessionsFolder,
                                                            kCodexArchivedSessionsFolder};

// A rollout's file name, as Codex makes it: "rollout-{YYYY-MM-DDThh-mm-ss}-{thread id}.jsonl",
// the time being the one the thread began at and the id a UUID in small letters (is_uuid_text
// of util/uuid_text.h). The rollout lies under sessions/YYYY/MM/DD of that date.
inline constexpr std::string_view kCodexRolloutPrefix = "rollout-";
inline constexpr std::size_t kCodexRolloutTimeLength = 19;  // "YYYY-MM-DDThh-mm-ss"
inline constexpr std::string_view kCodexRolloutExtension = ".jsonl";

// The parts of a rollout's file name, each a view of the name it was read from.
struct RolloutName {
  // The date the thread began: four, two and two digits.
  std::string_view year;
  std::string_view month;
  std::string_view day;
  // The thread, when the name carries its id after the time: "-{uuid}.jsonl…".
  std::optional<std::string_view> thread_id;
};

// The parts of `name`; none for a name without the prefix and a date (its month 1..12, its day
// 1..31, then "T"). The time of day is not read; a name whose id is missing or misspelt has
// its date all the same.
std::optional<RolloutName> parse_rollout_file_name(std::string_view name);

// Whether an entry path relative to the folder lies in one of the rollout folders.
constexpr bool is_in_codex_session_folder(std::string_view entry) {
  for (std::string_view folder : kCodexSessionFolders) {
    if (entry.size() > folder.size() && entry.starts_with(folder) && entry[folder.size()] == '/')
      return true;
  }
  return false;
}

// Codex's data folder in the home folder `home`.
inline std::filesystem::path codex_data_dir(const std::filesystem::path& home) {
  return home / ".codex";
}

inline std::filesystem::path codex_config_file(const std::filesystem::path& codex_home) {
  return codex_home / kCodexConfigFile;
}
inline std::filesystem::path codex_auth_file(const std::filesystem::path& codex_home) {
  return codex_home / kCodexAuthFile;
}
inline std::filesystem::path codex_state_database(const std::filesystem::path& codex_home) {
  return codex_home / kCodexStateDatabase;
}
inline std::filesystem::path codex_session_index(const std::filesystem::path& codex_home) {
  return codex_home / kCodexSessionIndex;
}
inline std::filesystem::path codex_global_state_file(const std::filesystem::path& codex_home) {
  return codex_home / kCodexGlobalState;
}
inline std::filesystem::path codex_sessions_folder(const std::filesystem::path& codex_home) {
  return codex_home / kCodexSessionsFolder;
}
inline std::filesystem::path codex_archived_sessions_folder(
    const std::filesystem::path& codex_home) {
  return codex_home / kCodexArchivedSessionsFolder;
}

}  // namespace velmora
