// Backing up Codex's conversations from a real data folder under a temporary HOME: the data set,
// the archive read back entry by entry, its manifest, the progress messages and the failures.
#include "conversations/backup_archive.h"
#include "conversations/backup_folder.h"

#include "conversations/backup_validation.h"
#include "support/app_fixture.h"
#include "support/codex_data.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <fstream>
#include <set>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;

class ConversationBackup : public testing::Test, protected test::CodexHomeFolders {
 protected:
  test::CodexDataFolder data{codex_home};
  test::HeadlessApp app;

  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& m : app.messages()) {
      if (m["type"] == "progress")
        out.push_back(m);
    }
    return out;
  }
  std::vector<unsigned> percents() {
    std::vector<unsigned> out;
    for (auto& m : progress())
      out.push_back(m["percent"].get<unsigned>());
    return out;
  }
  std::vector<std::string> archives() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(backup_dir, ec))
      out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(ConversationBackup, ArchivesTheDataSetWithAManifestThatMatchesEveryEntry) {
  data.create_state_db({{test::make_thread_id(1)}, {test::make_thread_id(2), 1}});
  data.write(".codex-global-state.json",
             R"({"electron-persisted-atom-state":{"pinned-thread-ids":[]},"project-order":[]})");
  data.write("session_index.jsonl",
             test::session_index_line(test::make_thread_id(1), "Fix flaky test") + "\n");
  std::string nested = data.add_rollout(test::make_thread_id(1));
  std::string archived = data.add_rollout(test::make_thread_id(2), true);
  data.write("sessions/2026/03/empty.jsonl", "");
  // Links inside the sessions folder are never archived; neither are Codex's account files.
  fs::create_symlink(codex_home / "auth.json", codex_home / "sessions" / "link.jsonl");
  fs::create_directories(codex_home / "log");
  data.write("log/codex-tui.log", "log line\n");

  auto result = backup_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();

  const fs::path archive = (*result)["path"].get<std::string>();
  EXPECT_EQ(archive.parent_path(), backup_dir);
  EXPECT_TRUE(
      std::regex_match(archive.filename().string(),
                       std::regex(R"(velmora-conversations-\d{8}T\d{6}Z-[0-9a-f]{8}\.zip)")))
      << archive;
  EXPECT_EQ((*result)["size"].get<std::uint64_t>(), fs::file_size(archive));
  EXPECT_EQ((*result)["fileCount"], 6);
  EXPECT_EQ(result->dump().substr(0, 21), "{\"conversationCount\":");

  auto entries = test::read_zip(archive);
  std::vector<std::string> names;
  for (auto& e : entries)
    names.push_back(e.name);
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"state_5.sqlite", ".codex-global-state.json",
                                      "session_index.jsonl"}));
  EXPECT_EQ(names.back(), "manifest.json");
  // Walk order is the file system's; sessions come before archived_sessions.
  std::vector<std::string> walked(names.begin() + 3, names.end() - 1);
  std::vector<std::string> expected_walk{nested, "sessions/2026/03/empty.jsonl", archived};
  std::sort(walked.begin(), walked.end() - 1);
  std::sort(expected_walk.begin(), expected_walk.end() - 1);
  EXPECT_EQ(walked, expected_walk);

  // Every entry: Deflate, a regular file with 0600 made on Unix, one shared time, no extra
  // fields (no zip64), no encryption.
  auto central = test::read_central_directory(archive);
  ASSERT_EQ(central.size(), entries.size());
  for (const auto& entry : central) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.method, 8);
    EXPECT_EQ(entry.external_attributes, 0100600u << 16);
    EXPECT_EQ(entry.made_by >> 8, 3);
    EXPECT_EQ(entry.flags & 1, 0);
    EXPECT_EQ(entry.extra_length, 0);
    EXPECT_EQ(entry.local_extra_length, 0);
    EXPECT_EQ(entry.dos_time, central.front().dos_time);
    EXPECT_EQ(entry.dos_date, central.front().dos_date);
  }
  EXPECT_GE(central.front().dos_date >> 9, 2024 - 1980);
  EXPECT_EQ(read_file(archive).find(std::string("PK\x06\x06", 4)), std::string::npos);

  // The manifest: pretty-printed in its field order, lengths and digests of the bytes archived,
  // which are the bytes of the live files.
  const std::string manifest_text = entries.back().bytes;
  auto manifest = nlohmann::ordered_json::parse(manifest_text);
  EXPECT_EQ(manifest.dump(2), manifest_text);
  std::vector<std::string> keys;
  for (auto& [key, value] : manifest.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "excludesAuth", "platform",
                                            "createdAtUtc", "files"}));
  EXPECT_EQ(manifest["formatVersion"], 1);
  EXPECT_EQ(manifest["excludesAuth"], true);
  EXPECT_EQ(manifest["platform"], "darwin");
  EXPECT_TRUE(std::regex_match(
      manifest["createdAtUtc"].get<std::string>(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  ASSERT_EQ(manifest["files"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& listed = manifest["files"][i];
    SCOPED_TRACE(names[i]);
    std::vector<std::string> file_keys;
    for (auto& [key, value] : listed.items())
      file_keys.push_back(key);
    EXPECT_EQ(file_keys, (std::vector<std::string>{"path", "length", "sha256"}));
    EXPECT_EQ(listed["path"], names[i]);
    if (names[i] == "state_5.sqlite") {
      // The database is archived as SQLite's own snapshot of it, rows for rows.
      test::write_file(home.path() / "archived.sqlite", entries[i].bytes);
      EXPECT_EQ(test::read_threads(home.path() / "archived.sqlite"),
                test::read_threads(codex_home / "state_5.sqlite"));
    } else {
      EXPECT_EQ(entries[i].bytes, read_file(codex_home / names[i]));
    }
    EXPECT_EQ(listed["length"].get<std::uint64_t>(), entries[i].bytes.size());
    EXPECT_EQ(listed["sha256"], test::sha256_of(entries[i].bytes));
  }
  auto empty = std::find(names.begin(), names.end(), "sessions/2026/03/empty.jsonl");
  ASSERT_NE(empty, names.end());
  const auto& empty_listed = manifest["files"][static_cast<std::size_t>(empty - names.begin())];
  EXPECT_EQ(empty_listed["length"], 0);
  EXPECT_EQ(empty_listed["sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto messages = progress();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(
      messages.front().dump(),
      R"({"done":false,"error":false,"indeterminate":false,"label":"备份本地对话","meta":"正在扫描本地对话…","percent":15,"type":"progress"})");
  // One message as each file is compressed; files are compressed side by side, so their
  // names come in the order they finish.
  std::multiset<std::string> metas;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i)
    metas.insert(messages[i]["meta"].get<std::string>());
  EXPECT_EQ(metas, std::multiset<std::string>(names.begin(), names.end() - 1));
  EXPECT_EQ(messages.back()["meta"], archive.filename().string());
  EXPECT_EQ(percents(), (std::vector<unsigned>{15, 26, 37, 48, 58, 69, 80, 100}));

  // A second backup in the same second gets its own name.
  auto again = backup_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["path"], (*result)["path"]);
  EXPECT_EQ(archives().size(), 2u);
}

TEST_F(ConversationBackup, ProgressPercentsFollowTheFileCount) {
  struct Case {
    std::vector<std::string> files;
    std::vector<unsigned> percents;
  };
  const std::vector<Case> cases{
      {{"session_index.jsonl"}, {15, 80, 100}},
      {{"session_index.jsonl", ".codex-global-state.json", "sessions/2025/01/a.jsonl"},
       {15, 37, 58, 80, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.size());
    test::TempHome case_home;
    fs::path case_codex = case_home.path() / ".codex";
    test::HeadlessApp case_app;
    for (const auto& f : c.files)
      test::write_file(case_codex / f, "{}\n");
    auto result = backup_conversations(case_codex, case_codex / "backups" / "b", case_app.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["fileCount"], c.files.size());
    std::vector<unsigned> seen;
    for (auto& m : case_app.messages())
      seen.push_back(m["percent"].get<unsigned>());
    EXPECT_EQ(seen, c.percents);
    EXPECT_EQ(test::read_zip((*result)["path"].get<std::string>()).size(), c.files.size() + 1);
  }
}

TEST_F(ConversationBackup, NothingToBackUpFailsAndCreatesOnlyTheBackupFolder) {
  // Only files outside the data set, empty session folders and a linked state database.
  fs::create_directories(codex_home / "sessions" / "2026");
  fs::create_directories(codex_home / "archived_sessions");
  data.write("elsewhere.sqlite", "SQLite format 3");
  fs::create_symlink(codex_home / "elsewhere.sqlite", codex_home / "state_5.sqlite");

  auto result = backup_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "没有找到可备份的 Codex 对话数据。");
  EXPECT_TRUE(fs::is_directory(backup_dir));
  EXPECT_TRUE(archives().empty());
  EXPECT_TRUE(app.messages().empty());
}

TEST_F(ConversationBackup, LinkedSessionsFolderIsFollowed) {
  fs::path real = home.path() / "elsewhere";
  test::write_file(real / "2026" / "a.jsonl", "{}\n");
  fs::create_symlink(real, codex_home / "sessions");
  auto files = collect_conversation_files(codex_home);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "sessions/2026/a.jsonl");
  EXPECT_EQ(files[0].path, codex_home / "sessions" / "2026" / "a.jsonl");
}

TEST_F(ConversationBackup, UnreadableFileEndsTheBackupWithoutAnArchive) {
  data.write("session_index.jsonl", "{}\n");
  std::string rollout = data.add_rollout(test::make_thread_id(1));
  ASSERT_EQ(::chmod((codex_home / rollout).c_str(), 0), 0);
  fs::create_directories(backup_dir);
  // Permission bits do not stop root: the backup runs as the user "nobody".
  for (fs::path p = backup_dir; p != home.path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0777);
  // The fixture's run time has threads: a child forked beside them can hang on a lock one of
  // them held, so the child starts afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
          _exit(3);
        auto result = backup_conversations(codex_home, backup_dir, app.reporter);
        bool ok = !result && result.error() == "Permission denied (os error 13)" &&
                  fs::is_empty(backup_dir);
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(archives().empty());
}

// Adds `rows` threads to a WAL database and leaves them in its write-ahead log, the way a Codex
// that was killed leaves its last commits.
void commit_to_log_only(const fs::path& db, int first, int count) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  int off = 0;
  sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
  ASSERT_EQ(sqlite3_exec(handle, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int i = first; i < first + count; ++i) {
    std::string id = test::make_thread_id(i);
    std::string sql =
        "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider,"
        " cwd, title, sandbox_policy, approval_mode) VALUES ('" +
        id + "', 'r', 1, 1, 'cli', 'openai', '/p', 't', 'read-only', 'on-request')";
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(handle);
}

// The names in a folder (the backup folder inside Codex's data folder left out).
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename() != "backups")
      out.insert(e.path().filename().string());
  }
  return out;
}

TEST_F(ConversationBackup, RowsCommittedOnlyToTheWriteAheadLogAreArchived) {
  std::vector<test::ThreadRow> rows;
  for (int i = 1; i <= 5; ++i)
    rows.push_back({test::make_thread_id(i)});
  data.create_state_db(rows);
  commit_to_log_only(codex_home / "state_5.sqlite", 6, 40);
  ASSERT_TRUE(fs::exists(codex_home / "state_5.sqlite-wal"));
  // The main file alone holds the first five.
  fs::copy_file(codex_home / "state_5.sqlite", home.path() / "main-only.sqlite");
  ASSERT_EQ(test::read_threads(home.path() / "main-only.sqlite").size(), 5u);
  const auto live_files = names_in(codex_home);
  const std::string main_bytes = read_file(codex_home / "state_5.sqlite");
  const std::string log_bytes = read_file(codex_home / "state_5.sqlite-wal");

  auto result = backup_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  const fs::path archive = (*result)["path"].get<std::string>();
  auto entries = test::read_zip(archive);
  ASSERT_FALSE(entries.empty());
  ASSERT_EQ(entries[0].name, "state_5.sqlite");
  test::write_file(home.path() / "archived.sqlite", entries[0].bytes);
  EXPECT_EQ(test::read_threads(home.path() / "archived.sqlite").size(), 45u);
  EXPECT_TRUE(validate_backup_archive(archive).has_value());

  // Codex's files are as they were; nothing of ours is left beside them or in the backups.
  EXPECT_EQ(names_in(codex_home), live_files);
  EXPECT_EQ(read_file(codex_home / "state_5.sqlite"), main_bytes);
  EXPECT_EQ(read_file(codex_home / "state_5.sqlite-wal"), log_bytes);
  EXPECT_EQ(names_in(backup_dir), std::set<std::string>{archive.filename().string()});

  // A database closed cleanly has no log. Reading it changes nothing of it; the side files that
  // SQLite opens for the reading connection are SQLite's, and stay for it to manage (a writer
  // may have opened them meanwhile).
  fs::remove(codex_home / "state_5.sqlite");
  fs::remove(codex_home / "state_5.sqlite-wal");
  fs::remove(codex_home / "state_5.sqlite-shm");
  data.create_state_db(rows);
  const auto clean_files = names_in(codex_home);
  const std::string clean_bytes = read_file(codex_home / "state_5.sqlite");
  ASSERT_FALSE(clean_files.contains("state_5.sqlite-wal"));
  ASSERT_TRUE(backup_conversations(codex_home, backup_dir, app.reporter));
  auto after = names_in(codex_home);
  after.erase("state_5.sqlite-wal");
  after.erase("state_5.sqlite-shm");
  EXPECT_EQ(after, clean_files);
  EXPECT_EQ(read_file(codex_home / "state_5.sqlite"), clean_bytes);
  EXPECT_EQ(names_in(backup_dir).size(), 2u);
}

TEST_F(ConversationBackup, ArchivesAndTheBackupFolderAreOwnerOnly) {
  data.write("session_index.jsonl", "{}\n");
  fs::create_directories(backup_dir);
  ::chmod(backup_dir.c_str(), 0755);
  const mode_t old_mask = ::umask(022);
  auto result = backup_conversations(codex_home, backup_dir, app.reporter);
  ::umask(old_mask);
  ASSERT_TRUE(result) << result.error();
  struct stat st {};
  ASSERT_EQ(::stat((*result)["path"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(backup_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ConversationBackup, LeftoverTemporaryFilesAreNotPartOfTheDataSet) {
  std::string rollout = data.add_rollout(test::make_thread_id(1));
  const fs::path folder = (codex_home / rollout).parent_path();
  const std::string leftover = "." + fs::path(rollout).filename().string() +
                               ".velmora-0b4f6a52-6c0e-4a8e-9f0e-2d3c4b5a6978.tmp";
  test::write_file(folder / leftover, "half a rollout");
  // Names that only look alike are Codex's own files.
  test::write_file(folder / ".notes.velmora-tmp", "kept");
  auto files = collect_conversation_files(codex_home);
  std::set<std::string> names;
  for (const auto& f : files)
    names.insert(f.name);
  EXPECT_EQ(names, (std::set<std::string>{
                       rollout, fs::path(rollout).parent_path().string() + "/.notes.velmora-tmp"}));
}

// A writer process beside the backup, as a Codex that opens the database while the snapshot is
// taken: it starts committing rows (one transaction each, reported through a pipe once
// committed) as soon as the backup puts its first file in the backup folder, and goes on after
// the backup until it is killed. Every row it reported is in the database afterwards. Forked
// before any run time's threads exist.
TEST(ConversationBackupBesideAWriter, RowsCommittedBesideTheBackupSurviveTheWritersKill) {
  test::TempHome home;
  const fs::path codex_home = home.path() / ".codex";
  const fs::path backup_dir = codex_home / "backups" / "velmora-conversations";
  test::CodexDataFolder data{codex_home};
  data.create_state_db({{test::make_thread_id(1)}});
  // Enough pages that the snapshot takes a while; closed cleanly, so no log exists yet.
  test::run_sql(codex_home / "state_5.sqlite",
                "CREATE TABLE filler (b BLOB);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
                " INSERT INTO filler SELECT randomblob(4000) FROM n;");
  ASSERT_FALSE(fs::exists(codex_home / "state_5.sqlite-wal"));
  ASSERT_TRUE(ensure_backup_folder(backup_dir));
  const auto files = collect_conversation_files(codex_home);

  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, backup_dir.c_str(), IN_CREATE), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(reports[0]);
    alignas(inotify_event) char event[4096];
    if (::read(watch, event, sizeof event) <= 0)
      _exit(2);
    sqlite3* db = nullptr;
    if (sqlite3_open((codex_home / "state_5.sqlite").c_str(), &db) != SQLITE_OK)
      _exit(3);
    sqlite3_busy_timeout(db, 5000);
    for (std::int32_t i = 2;; ++i) {
      std::string sql =
          "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider,"
          " cwd, title, sandbox_policy, approval_mode) VALUES ('" +
          test::make_thread_id(i) + "', 'r', 1, 1, 'cli', 'openai', '/p', 't', 'read-only', 'x')";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(4);
      if (::write(reports[1], &i, sizeof i) != sizeof i)
        _exit(5);
    }
  }
  ::close(reports[1]);
  ::close(watch);

  auto written = write_backup_archive(codex_home, backup_dir, kBackupPrefix, files, nullptr);
  std::vector<std::int32_t> committed;
  auto read_report = [&] {
    std::int32_t i = 0;
    if (::read(reports[0], &i, sizeof i) != sizeof i)
      return false;
    committed.push_back(i);
    return true;
  };
  // The writer goes on after the backup for a while, then is killed as Codex may be.
  const std::size_t during = [&] {
    while (committed.empty() && read_report()) {
    }
    return committed.size();
  }();
  while (committed.size() < during + 100 && read_report()) {
  }
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  while (read_report()) {
  }
  ::close(reports[0]);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;
  ASSERT_GE(committed.size(), 100u);

  const auto threads = test::read_threads(codex_home / "state_5.sqlite");
  std::size_t missing = 0;
  for (std::int32_t i : committed)
    missing += !threads.contains(test::make_thread_id(i));
  EXPECT_EQ(missing, 0u) << "of " << committed.size() << " committed rows";
  EXPECT_EQ(test::query_rows(codex_home / "state_5.sqlite", "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
}

// Scratch files that killed runs left in the backup folder go at the start of the next backup;
// the ones a backup makes are owner-only from the moment they exist, whatever the umask.
TEST_F(ConversationBackup, ScratchFilesAreOwnerOnlyAndLeftoversOfKilledRunsAreRemoved) {
  data.create_state_db({{test::make_thread_id(1)}});
  data.add_rollout(test::make_thread_id(1));
  data.add_rollout(test::make_thread_id(2));
  ASSERT_TRUE(ensure_backup_folder(backup_dir));
  const std::string uuid = "0b4f6a52-6c0e-4a8e-9f0e-2d3c4b5a6978";
  const std::vector<std::string> leftovers{
      ".velmora-snapshot-" + uuid + ".sqlite", ".velmora-snapshot-" + uuid + ".sqlite-journal",
      ".velmora-part-" + uuid + ".zip",        ".velmora-part-" + uuid + ".zip.Ab3dE9",
      ".velmora-archive-" + uuid + ".zip",     ".velmora-archive-" + uuid + ".zip.x1Y2z3"};
  const std::vector<std::string> others{"velmora-conversations-20260302T091504Z-0a1b2c3d.zip",
                                        ".velmora-part-notes.zip",
                                        ".velmora-part-" + uuid + ".zip.bak", "notes.txt"};
  for (const auto& name : leftovers)
    test::write_file(backup_dir / name, std::string(1000, 'x'));
  for (const auto& name : others)
    test::write_file(backup_dir / name, "kept");

  // Every file that appears in the backup folder while the backup runs, with its mode then.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, backup_dir.c_str(),
                                IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB),
            0);
  std::atomic<bool> done = false;
  std::map<std::string, std::set<unsigned>> modes;
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[16384];
    while (!done.load()) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0)
        continue;
      ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0)
          continue;
        struct stat st {};
        if (::stat((backup_dir / event->name).c_str(), &st) == 0)
          modes[event->name].insert(st.st_mode & 07777);
      }
    }
  });
  const mode_t old_mask = ::umask(022);
  auto result = backup_conversations(codex_home, backup_dir, app.reporter);
  ::umask(old_mask);
  done = true;
  watcher.join();
  ::close(watch);
  ASSERT_TRUE(result) << result.error();

  std::set<std::string> expected(others.begin(), others.end());
  expected.insert(fs::path((*result)["path"].get<std::string>()).filename().string());
  EXPECT_EQ(names_in(backup_dir), expected);
  std::size_t scratch_seen = 0;
  for (const auto& [name, seen] : modes) {
    if (std::ranges::find(others, name) != others.end())
      continue;
    scratch_seen += name.starts_with(".velmora-");
    EXPECT_EQ(seen, std::set<unsigned>{0600}) << name;
  }
  EXPECT_GE(scratch_seen, 2u);  // the snapshot and at least one part
}

// Memory stays a few buffers whatever the data set: a backup of 128 MB of files, measured in a
// child process of its own (forked while no run time's threads exist).
TEST(ConversationBackupMemory, StreamsFilesWithoutHoldingThem) {
  test::TempHome home;
  const fs::path codex_home = home.path() / ".codex";
  const fs::path backup_dir = codex_home / "backups" / "velmora-conversations";
  constexpr std::size_t kFiles = 8;
  constexpr off_t kFileBytes = 16 << 20;
  for (std::size_t i = 0; i < kFiles; ++i) {
    fs::path file =
        codex_home / "sessions" / "2026" / "03" / ("big-" + std::to_string(i) + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    fs::resize_file(file, static_cast<std::uintmax_t>(kFileBytes));
  }
  auto files = collect_conversation_files(codex_home);
  ASSERT_EQ(files.size(), kFiles);
  EXPECT_EXIT(
      {
        test::reset_peak_memory();
        const std::size_t before = test::resident_memory();
        auto written =
            write_backup_archive(codex_home, backup_dir, "velmora-conversations", files, nullptr);
        const std::size_t grown = test::peak_memory() - before;
        std::fprintf(stderr, "grown %zu\n", grown);
        _exit(written && written->file_count == kFiles && grown < (40u << 20) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
