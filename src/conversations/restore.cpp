// The restore's routine, step by step: the newest archive chosen and validated, a safety backup
// of the live files, each listed file written or merged, then the rollout paths and the
// per-thread data of the threads brought back.
#include "conversations/restore.h"

#include "conversations/backup_archive.h"
#include "conversations/backup_folder.h"
#include "conversations/backup_validation.h"
#include "conversations/conversation_text.h"
#include "conversations/restore_internal.h"
#include "core/codex_paths.h"
#include "core/reporter.h"
#include "util/file_helpers.h"
#include "util/json_depth.h"
#include "util/unicode_text.h"
#include "util/uuid_text.h"

#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A path that would leave Codex's data folder: absolute, rooted, or with a ".." component.
bool escapes_data_folder(std::string_view path) {
  if (path.starts_with("/"))
    return true;
  fs::path p{std::string(path)};
  if (p.has_root_path())
    return true;
  for (const auto& component : p) {
    if (component == "..")
      return true;
  }
  return false;
}

// The live file as strict UTF-8 text.
std::expected<std::string, std::string> read_live_text(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error().text));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

constexpr std::string_view kSafetyBackupFailedFrame = "无法创建恢复前的安全备份：";
constexpr std::string_view kDatabaseMergeFailedFrame = "合并 state_5.sqlite 失败：";
constexpr std::string_view kRepointFailedFrame = "更新恢复的对话的会话文件路径失败：";

using detail::FileExtractors;
using detail::restored_rollout_thread;
using detail::write_failed_text;

// The global state's JSON is read by the key merge: too deep a nesting on either side ends the
// restore before anything is touched.
std::expected<void, std::string> check_global_state_depth(
    const fs::path& codex_home,
    const std::map<std::string, std::string>& merged_files) {
  if (auto listed = merged_files.find(std::string(kCodexGlobalState));
      listed != merged_files.end()) {
    if (json_nesting_depth(listed->second) > kMaxJsonDepth)
      return std::unexpected(json_too_deep_text(kCodexGlobalState));
    fs::path live = codex_global_state_file(codex_home);
    if (check_path_exists(live)) {
      auto text = read_whole_file(live);
      if (text && json_nesting_depth(*text) > kMaxJsonDepth)
        return std::unexpected(json_too_deep_text(kCodexGlobalState));
    }
  }
  return {};
}

// The archive of the live conversation files written before anything is touched; its path, or
// none (empty) when there is nothing to back up.
std::expected<std::string, std::string> write_safety_backup(const fs::path& codex_home,
                                                            const fs::path& backup_dir,
                                                            Reporter& reporter) {
  std::string safety_backup;
  auto current = collect_conversation_files(codex_home);
  if (!current.empty()) {
    if (auto made = ensure_backup_folder(backup_dir); !made)
      return std::unexpected(std::string(kSafetyBackupFailedFrame) + made.error());
    // The safety backup is most of a restore's time on a large data set: it moves the bar.
    ProgressWithin safety_progress(
        reporter, kRestoreProgressLabel, 20, 35,
        "正在写入安全备份（" + std::to_string(current.size()) + " 个文件）：");
    auto safety = write_backup_archive(codex_home, backup_dir, kSafetyBackupPrefix, current,
                                       &safety_progress);
    if (!safety)
      return std::unexpected(std::string(kSafetyBackupFailedFrame) + safety.error());
    safety_backup = to_utf8_lossy(safety->path.native());
    for (const auto& note : safety->notes)
      reporter.log(note, "error");
  }
  return safety_backup;
}

// Merges the backup's session index or global state (`path`, its verified bytes in
// `backup_bytes`, released here) into the live file `target`, written again only when it gains
// something; how many lines or keys it gained.
std::expected<std::size_t, std::string> merge_live_text(const std::string& path,
                                                        const fs::path& target,
                                                        std::string& backup_bytes) {
  auto live = read_live_text(target);
  if (!live)
    return std::unexpected("无法读取现有的 " + path + "：" + live.error());
  std::string backup_text = to_utf8_lossy(backup_bytes);
  std::string().swap(backup_bytes);  // the text is all that is merged from here on
  std::string text;
  std::size_t added = 0;
  if (path == kCodexSessionIndex) {
    auto merge = merge_session_index(*live, backup_text);
    text = std::move(merge.text);
    added = merge.added;
  } else {
    auto merge = merge_global_state(*live, backup_text);
    if (!merge)
      return std::unexpected(merge.error());
    text = std::move(merge->text);
    added = merge->added;
  }
  if (added) {
    if (auto written = write_file_atomically(target, text); !written)
      return std::unexpected(write_failed_text(path, written.error().text));
  }
  return added;
}

// The record of a restore under way, in the backup folder: what it brings back, written before
// the first of Codex's files is touched and removed once the restore has ended. A run cut short
// (killed, a full disk, a failed read) leaves it, and the next run of the same archive brings
// back what the first one meant to, so that the two give what one clean run gives.
constexpr std::string_view kRestoreRecordName = ".velmora-restore-in-progress.json";

struct RestoreRecord {
  // The threads whose rows of the per-thread databases come back with them.
  std::set<std::string> threads;
  // The threads whose state rows come back (their rollout paths follow the restored files).
  std::set<std::string> threads_brought_in;
  // The history database was written whole: every thread's history is checked.
  bool history_written_whole = false;
};

// The archive a record belongs to: its file name and the time its manifest was made.
std::string record_owner(const fs::path& archive, const Manifest& manifest) {
  return to_utf8_lossy(archive.filename().native()) + " " + manifest.created_at_utc;
}

// The record a run of this archive left, if any; a record of another archive is none. A record
// that cannot be read is an error; one that is not ours to read is none.
std::expected<std::optional<RestoreRecord>, std::string> read_restore_record(
    const fs::path& backup_dir,
    const std::string& owner) {
  auto text = read_whole_file(backup_dir / kRestoreRecordName);
  if (!text) {
    if (text.error().missing)
      return std::optional<RestoreRecord>();
    return std::unexpected("无法读取未完成的恢复记录：" + text.error().text);
  }
  auto value = json::parse(*text, nullptr, false);
  if (!value.is_object() || value.value("archive", "") != owner)
    return std::optional<RestoreRecord>();
  RestoreRecord record;
  auto ids = [&](const char* key, std::set<std::string>& into) {
    if (auto list = value.find(key); list != value.end() && list->is_array()) {
      for (const auto& id : *list) {
        if (id.is_string())
          into.insert(id.get<std::string>());
      }
    }
  };
  ids("threads", record.threads);
  ids("threadsBroughtIn", record.threads_brought_in);
  record.history_written_whole = value.value("historyWrittenWhole", false);
  return std::optional<RestoreRecord>(std::move(record));
}

std::expected<void, std::string> write_restore_record(const fs::path& backup_dir,
                                                      const std::string& owner,
                                                      const RestoreRecord& record) {
  json value = {{"archive", owner},
                {"threads", record.threads},
                {"threadsBroughtIn", record.threads_brought_in},
                {"historyWrittenWhole", record.history_written_whole}};
  if (auto written =
          write_file_atomically(backup_dir / kRestoreRecordName, value.dump(), kOwnerOnlyFileMode);
      !written)
    return std::unexpected("无法写入恢复记录：" + written.error().text);
  return {};
}

// The record's own leftovers: the atomic writer's temporary files of it.
void remove_stale_record_files(const fs::path& backup_dir) {
  const std::string start = "." + std::string(kRestoreRecordName) + ".velmora-";
  std::error_code ec;
  fs::directory_iterator it(backup_dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code status_error;
    if (name.starts_with(start) && is_atomic_write_temp_name(name) &&
        it->symlink_status(status_error).type() == fs::file_type::regular) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// What this run brings back, decided from the live data before anything is written: the
// threads whose rollout or state row is missing, and whether the history database is.
RestoreRecord plan_restore(const fs::path& codex_home,
                           const Manifest& manifest,
                           const detail::PreparedMerges& prepared) {
  RestoreRecord plan;
  plan.threads_brought_in.insert(prepared.threads_brought_in.begin(),
                                 prepared.threads_brought_in.end());
  plan.threads = plan.threads_brought_in;
  for (const ManifestFile& file : manifest.files) {
    if (auto thread = restored_rollout_thread(file.path);
        thread && !check_path_exists(codex_home / file.path))
      plan.threads.insert(*thread);
    if (file.path == kCodexThreadHistoryDatabase && !check_path_exists(codex_home / file.path))
      plan.history_written_whole = true;
  }
  return plan;
}

// What the restore does with one listed file that passed its checks.
enum class EntryAction {
  kMergeStateDatabase,   // the state database, merged from its prepared copy
  kDeferThreadDatabase,  // a per-thread database whose live file exists, merged at the end
  kWriteHeldText,        // a merged text the live folder lacks, written from memory
  kExtract,              // any other file the live folder lacks, streamed from the archive
  kMergeText,            // a merged text the live folder has, merged with it
  kSkip,                 // a file the live folder has and that is not merged
};

// `exists`: whether the target is there or already on its way; `state_prepared`: whether a
// live state database was prepared for the merge; `thread_database_prepared`: whether `path` is
// a per-thread database prepared for it.
EntryAction entry_action(std::string_view path,
                         bool exists,
                         bool state_prepared,
                         bool thread_database_prepared) {
  if (path == kCodexStateDatabase && state_prepared)
    return EntryAction::kMergeStateDatabase;
  if (thread_database_prepared)
    return EntryAction::kDeferThreadDatabase;
  if (!exists)
    return is_held_backup_entry(path) ? EntryAction::kWriteHeldText : EntryAction::kExtract;
  if (is_held_backup_entry(path))
    return EntryAction::kMergeText;
  return EntryAction::kSkip;
}

}  // namespace

// "state_5.backup-{uuid}.sqlite" (or the same of a per-thread database): the merge's copy of
// the backup's database.
bool is_database_copy_name(std::string_view name) {
  constexpr std::string_view kEnd = ".sqlite";
  std::string_view start;
  auto consider = [&](std::string_view database) {
    const std::string_view stem = database.substr(0, database.size() - kEnd.size());
    if (name.starts_with(stem) && name.substr(stem.size()).starts_with(".backup-"))
      start = name.substr(0, stem.size() + std::string_view(".backup-").size());
  };
  consider(kCodexStateDatabase);
  for (std::string_view database : kCodexThreadDatabases)
    consider(database);
  if (start.empty() || name.size() != start.size() + 36 + kEnd.size() || !name.ends_with(kEnd))
    return false;
  return is_uuid_text(name.substr(start.size(), 36));
}

void remove_stale_temporary_files(const fs::path& codex_home) {
  for (std::string_view folder : kCodexSessionFolders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(codex_home / folder, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code status_error;
      if (it->symlink_status(status_error).type() == fs::file_type::regular &&
          is_atomic_write_temp_name(it->path().filename().native())) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
  // The database copies beside the live database, and the atomic writer's temporary files of
  // such a copy (".state_5.backup-{uuid}.sqlite.velmora-{uuid}.tmp").
  std::error_code ec;
  fs::directory_iterator it(codex_home, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() != fs::file_type::regular)
      continue;
    std::string name = it->path().filename().native();
    // A copy, or a side file SQLite made beside one ("-wal", "-shm", "-journal").
    std::string_view copy = name;
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
      if (copy.ends_with(suffix))
        copy.remove_suffix(suffix.size());
    }
    bool ours = is_database_copy_name(copy);
    if (!ours && is_atomic_write_temp_name(name)) {
      // ".{copy name}.velmora-{uuid}.tmp"
      constexpr std::size_t kTail = std::string_view(".velmora-").size() + 36 + 4;
      ours = is_database_copy_name(std::string_view(name).substr(1, name.size() - 1 - kTail));
    }
    if (ours) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// What the merge could not do, in the restore's result: "databaseLeftAlone", "notMerged" (rows
// by table) and "notes" (the texts for the user), each only when there is something to say.
static void add_database_merge(RestoreResult& result, const DatabaseMerge& merge) {
  if (merge.left_alone)
    result["databaseLeftAlone"] = true;
  if (!merge.refused.empty()) {
    json rows = json::object();
    for (const auto& [table, count] : merge.refused)
      rows[table] = count;
    result["notMerged"] = std::move(rows);
  }
  if (auto notes = describe_database_merge(merge); !notes.empty())
    result["notes"] = notes;
}

std::expected<RestoreResult, std::string> restore_conversations(const fs::path& codex_home,
                                                                const fs::path& backup_dir,
                                                                Reporter& reporter) {
  remove_stale_backup_scratch(backup_dir);
  auto archive = choose_backup_archive(backup_dir);
  if (!archive)
    return std::unexpected(archive.error());
  reporter.progress({.label = kRestoreProgressLabel, .percent = 5, .meta = "正在验证备份…"});
  std::uint32_t validation_shown = 5;
  auto validated = validate_backup_archive(*archive, [&](std::size_t checked, std::size_t total) {
    std::uint32_t percent = progress_percent(5, checked, total, 15.0);
    if (percent <= validation_shown)
      return;
    validation_shown = percent;
    std::string meta = "正在验证备份：已校验 " + std::to_string(checked) + " / " +
                       std::to_string(total) + " 个文件…";
    reporter.progress({.label = kRestoreProgressLabel, .percent = percent, .meta = meta});
  });
  if (!validated)
    return std::unexpected(validated.error());

  auto& merged_files = validated->merged_files;
  if (auto deep = check_global_state_depth(codex_home, merged_files); !deep)
    return std::unexpected(deep.error());

  auto safety_backup = write_safety_backup(codex_home, backup_dir, reporter);
  if (!safety_backup)
    return std::unexpected(safety_backup.error());

  remove_stale_temporary_files(codex_home);
  remove_stale_record_files(backup_dir);

  // Before anything of Codex's is written: the backup's databases copied out and checked with
  // the live ones, what this run brings back, joined with what a run of the same archive that
  // was cut short meant to, recorded.
  const auto& files = validated->manifest.files;
  detail::DatabaseCopies copies;
  auto prepared =
      detail::prepare_database_merges(codex_home, *archive, validated->manifest, copies);
  if (!prepared)
    return std::unexpected(prepared.error());
  const std::string owner = record_owner(*archive, validated->manifest);
  auto record = read_restore_record(backup_dir, owner);
  if (!record)
    return std::unexpected(record.error());
  RestoreRecord plan = plan_restore(codex_home, validated->manifest, *prepared);
  if (*record) {
    plan.threads.insert((*record)->threads.begin(), (*record)->threads.end());
    plan.threads_brought_in.insert((*record)->threads_brought_in.begin(),
                                   (*record)->threads_brought_in.end());
    plan.history_written_whole = plan.history_written_whole || (*record)->history_written_whole;
  }
  if (auto written = write_restore_record(backup_dir, owner, plan); !written)
    return std::unexpected(written.error());

  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  DatabaseMerge database_merge;
  FileExtractors extractors(*archive, FileExtractors::workers_for(files.size()));
  std::unordered_set<std::string> queued;  // targets whose restore is under way
  std::set<std::string> prepared_thread_databases;
  for (const auto& database : prepared->thread_databases)
    prepared_thread_databases.insert(database.file->path);
  // The rollouts the backup lists, by thread.
  std::map<std::string, std::vector<fs::path>> listed_rollouts;
  auto fail = [&](std::string text) -> std::expected<RestoreResult, std::string> {
    // Files under way come before this one: let them end, then report.
    if (auto earlier = extractors.drain())
      return std::unexpected(std::move(*earlier));
    return std::unexpected(std::move(text));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (extractors.failed())
      return fail({});
    const std::string& path = files[i].path;
    // The two held texts are merged from the validation's memory; the state database, whatever
    // its size, is read from the archive again as a stream.
    auto held = merged_files.find(path);
    if (is_held_backup_entry(path) && held == merged_files.end())
      return fail(std::string(kBackupFileMissingPrefix) + path);
    if (!is_allowed_backup_entry(path))
      return fail(std::string(kRestorePathNotAllowed));
    if (escapes_data_folder(path))
      return fail(std::string(kRestorePathEscapes));
    fs::path target = codex_home / path;
    if (auto thread = restored_rollout_thread(path))
      listed_rollouts[*thread].push_back(target);
    if (auto made = ensure_dir_all(target.parent_path()); !made)
      return fail(write_failed_text(path, made.error().text));
    if (is_merged_backup_entry(path)) {
      if (auto earlier = extractors.drain())
        return std::unexpected(std::move(*earlier));
    }
    const bool exists = queued.contains(target.native()) || check_path_exists(target);
    switch (entry_action(path, exists, prepared->state.has_value(),
                         prepared_thread_databases.contains(path))) {
      case EntryAction::kMergeStateDatabase:
        if (prepared->state->left_alone) {
          database_merge.left_alone = prepared->state->left_alone;
        } else {
          auto merged = detail::merge_prepared_state_database(*prepared->state);
          if (!merged)
            return fail(std::string(kDatabaseMergeFailedFrame) + merged.error());
          restored += static_cast<std::uint64_t>(merged->inserted);
          database_merge = std::move(*merged);
        }
        break;
      case EntryAction::kDeferThreadDatabase:
        break;  // merged once every file is in place
      case EntryAction::kWriteHeldText:
        if (auto written = write_file_atomically(target, held->second); !written)
          return fail(write_failed_text(path, written.error().text));
        ++restored;
        break;
      case EntryAction::kExtract:
        queued.insert(target.native());
        extractors.extract(i, files[i], std::move(target));
        ++restored;
        break;
      case EntryAction::kMergeText: {
        auto added = merge_live_text(path, target, held->second);
        if (!added)
          return fail(added.error());
        restored += *added;
        break;
      }
      case EntryAction::kSkip:
        ++skipped;
        break;
    }
    reporter.progress({.label = kRestoreProgressLabel,
                       .percent = progress_percent(35, i + 1, files.size(), 60.0),
                       .meta = path});
  }
  if (auto failed = extractors.drain())
    return std::unexpected(std::move(*failed));

  // Every file is in place now: the threads brought in are pointed at their rollouts here.
  std::size_t repointed = 0;
  if (!plan.threads_brought_in.empty()) {
    auto changed = repoint_rollout_paths(
        codex_home,
        std::vector<std::string>(plan.threads_brought_in.begin(), plan.threads_brought_in.end()));
    if (!changed)
      return std::unexpected(std::string(kRepointFailedFrame) + changed.error());
    repointed = *changed;
    if (repointed)
      reporter.log("已将 " + std::to_string(repointed) +
                       " 个恢复的对话的会话文件路径改为当前 Codex 数据目录中的位置。",
                   "info");
  }

  auto thread_data =
      detail::restore_thread_data(codex_home, plan.threads, listed_rollouts,
                                  prepared->thread_databases, plan.history_written_whole);
  if (!thread_data)
    return std::unexpected(thread_data.error());
  restored += thread_data->inserted;
  const auto& history_reset = thread_data->history_reset;
  if (!history_reset.empty())
    reporter.log("有 " + std::to_string(history_reset.size()) +
                     " 个恢复的对话的历史记录与其会话文件不符，已清除，Codex 将按会话文件重建。",
                 "info");
  // Done: nothing is left for a later run to finish.
  {
    std::error_code ec;
    fs::remove(backup_dir / kRestoreRecordName, ec);
    if (ec)
      return std::unexpected("无法删除恢复记录：" + io_error_text(ec));
  }
  reporter.progress({.label = kRestoreProgressLabel, .percent = 100, .meta = "恢复完成"});

  RestoreResult result = RestoreResult::object();
  result["backup"] = to_utf8_lossy(archive->native());
  result["restored"] = restored;
  result["safetyBackup"] = *safety_backup;
  result["skipped"] = skipped;
  add_database_merge(result, database_merge);
  if (repointed)
    result["rolloutPathsRewritten"] = repointed;
  if (!history_reset.empty())
    result["historyReset"] = history_reset.size();
  if (!thread_data->notes.empty()) {
    json& notes = result["notes"];
    if (!notes.is_array())
      notes = json::array();
    for (auto& note : thread_data->notes)
      notes.push_back(std::move(note));
  }
  return result;
}

}  // namespace velmora
