// The conversation backup and restore failed at every kind of system call in every phase: each
// sampled point (ENOSPC, EIO, a kill) in a fresh copy of data that Codex's own command-line
// program made (goals, a queued follow-up, a resumed, a renamed and an archived thread), then
// the same step again without the fault, as the user clicks again. After both: every database
// passes SQLite's check, nothing that was there is lost, a reported success is what one clean
// run gives, a failure is reported with a text, and after the retry no scratch file of ours is
// left. On a seeded subset the real Codex is asked what it reads of the threads.
#include "conversations/backup_archive.h"
#include "conversations/backup_folder.h"
#include "conversations/backup_validation.h"
#include "crash/fault_points.h"
#include "support/codex_data.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/real_codex.h"
#include "support/temp_home.h"
#include "util/file_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace conversation_crash {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FaultPoint;
using test::StepOutcome;

// The rows of the threads' data that a restore merges, by database, as comparable text.
std::map<std::string, std::vector<std::string>> database_rows(const fs::path& codex_home) {
  const std::map<std::string, std::pair<std::string, std::string>> queries{
      {"threads", {"state_5.sqlite", "SELECT id, archived, rollout_path, title FROM threads"}},
      {"goals", {"goals_1.sqlite", "SELECT thread_id, objective, status FROM thread_goals"}},
      {"queue", {"queue_1.sqlite", "SELECT id, thread_id, payload_json FROM queued_items"}},
      {"turns", {"thread_history_1.sqlite", "SELECT thread_id, turn_id FROM thread_turns"}},
      {"items",
       {"thread_history_1.sqlite", "SELECT thread_id, turn_id, item_id FROM thread_items"}},
      {"turn details",
       {"turn_metadata_1.sqlite",
        "SELECT t.rollout, t.turn_id, t.position, (SELECT count(*) FROM facts WHERE turn = t.id)"
        " FROM turns AS t"}},
  };
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [what, query] : queries) {
    const fs::path db = codex_home / query.first;
    if (!fs::exists(db))
      continue;
    auto rows = test::query_rows(db, query.second);
    std::sort(rows.begin(), rows.end());
    out[what] = std::move(rows);
  }
  return out;
}

// Every rollout with its bytes' digest, and the session index's lines.
std::map<std::string, std::string> conversation_files(const fs::path& codex_home) {
  std::map<std::string, std::string> out;
  for (const char* folder : {"sessions", "archived_sessions"}) {
    if (!fs::exists(codex_home / folder))
      continue;
    for (const auto& e : fs::recursive_directory_iterator(codex_home / folder)) {
      if (e.is_regular_file())
        out[fs::relative(e.path(), codex_home).string()] =
            test::sha256_of(test::read_file(e.path()));
    }
  }
  if (fs::exists(codex_home / "session_index.jsonl")) {
    std::vector<std::string> lines;
    std::string text = test::read_file(codex_home / "session_index.jsonl");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos)
        end = text.size();
      if (end > at)
        lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const auto& line : lines)
      joined += line + "\n";
    out["session_index.jsonl lines"] = joined;
  }
  return out;
}

struct Fingerprint {
  std::map<std::string, std::vector<std::string>> rows;
  std::map<std::string, std::string> files;
  bool operator==(const Fingerprint&) const = default;
};
Fingerprint fingerprint(const fs::path& codex_home) {
  return {database_rows(codex_home), conversation_files(codex_home)};
}

// What `after` lacks of `before`: rows and files that were there and are gone.
std::vector<std::string> lost(const Fingerprint& before, const Fingerprint& after) {
  std::vector<std::string> out;
  for (const auto& [what, rows] : before.rows) {
    auto now = after.rows.find(what);
    for (const auto& row : rows) {
      if (now == after.rows.end() ||
          !std::binary_search(now->second.begin(), now->second.end(), row))
        out.push_back(what + ": " + row);
    }
  }
  for (const auto& [file, digest] : before.files) {
    auto now = after.files.find(file);
    if (file == "session_index.jsonl lines") {
      // Lines may be added, never lost.
      std::size_t at = 0;
      while (at < digest.size()) {
        std::size_t end = digest.find('\n', at);
        const std::string line = digest.substr(at, end - at);
        if (now == after.files.end() || now->second.find(line + "\n") == std::string::npos)
          out.push_back("session index line: " + line);
        at = end + 1;
      }
    } else if (now == after.files.end() || now->second != digest) {
      out.push_back("file: " + file);
    }
  }
  return out;
}

// Every SQLite database of the data folder that does not pass SQLite's check.
std::vector<std::string> damaged_databases(const fs::path& codex_home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(codex_home)) {
    if (e.path().extension() != ".sqlite")
      continue;
    auto rows = test::query_rows(e.path(), "PRAGMA integrity_check");
    if (rows != std::vector<std::string>{"ok"})
      out.push_back(e.path().filename().string() + ": " + (rows.empty() ? "?" : rows[0]));
  }
  return out;
}

// The scratch files of ours in the data folder and the backup folder: atomic-write temporaries,
// the merge's database copies and their side files, the backup's scratch, the restore's record.
std::vector<std::string> our_leftovers(const fs::path& codex_home, const fs::path& backup_dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(codex_home)) {
    const std::string name = e.path().filename().string();
    const bool ours = is_atomic_write_temp_name(name) || is_backup_scratch_name(name) ||
                      name == ".velmora-restore-in-progress.json" ||
                      name.find(".backup-") != std::string::npos;
    if (ours)
      out.push_back(fs::relative(e.path(), codex_home).string());
  }
  (void)backup_dir;  // inside the data folder
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += "\n  " + line;
  return out;
}

class ConversationCrash : public testing::Test {
 protected:
  // The data Codex made, once for the program: `made` as Codex left it, its backup archive, and
  // `live`: the same after Codex deleted the resumed thread (with its goal) and the renamed one
  // (with its queued follow-up). Kept outside the test's HOME and copied in for every point.
  static void SetUpTestSuite() {
    auto version = test::codex_program_version();
    if (!version) {
      setup_error_ = version.error();
      return;
    }
    peer_ = new test::CodexPeer;
    home_ = new test::TempHome;
    auto made = test::make_real_codex_data(*peer_, home_->path());
    if (!made) {
      setup_error_ = "Codex could not make the conversation data: " + made.error();
      return;
    }
    data_ = new test::RealCodexData(*made);
    store_ = home_->path().parent_path() / (home_->path().filename().string() + "-store");
    fs::create_directories(store_);
    fs::copy(codex_home(), store_ / "made", fs::copy_options::recursive);
    // The backup the restore takes, made as the program makes it (through the crash step).
    auto backed_up = test::run_step({"backup"});
    if (!backed_up.succeeded()) {
      setup_error_ = "the backup failed: " + backed_up.describe();
      return;
    }
    for (const std::string& id : {data_->resumed, data_->renamed}) {
      std::vector<std::string> del{"delete", "--force"};
      del.insert(del.end(), test::kCodexQuietOptions.begin(), test::kCodexQuietOptions.end());
      del.push_back(id);
      auto run = peer_->run(home_->path(), del);
      if (!run.ok()) {
        setup_error_ = run.describe();
        return;
      }
    }
    fs::copy(codex_home(), store_ / "live", fs::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!store_.empty())
      fs::remove_all(store_, ec);
    delete data_;
    delete home_;
    delete peer_;
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static fs::path codex_home() { return home_->path() / ".codex"; }
  static fs::path backup_dir() { return codex_home() / "backups" / "velmora-conversations"; }
  // The data folder as `which` ("made" or "live") holds it, the archive of "made" inside.
  static void fresh_copy(const std::string& which) {
    fs::remove_all(codex_home());
    fs::copy(store_ / which, codex_home(), fs::copy_options::recursive);
  }
  static std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    if (!fs::exists(backup_dir()))
      return out;
    for (const auto& e : fs::directory_iterator(backup_dir())) {
      if (e.path().filename().string().starts_with("velmora-conversations-"))
        out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the real Codex reads of the three threads: turns without a resume, the goal, the
  // queue, the listing.
  static std::string ask_codex() {
    test::CodexAppServer server(*peer_, home_->path());
    std::string answer;
    for (const std::string& id : data_->threads()) {
      auto read = server.call("thread/read", {{"threadId", id}, {"includeTurns", true}});
      answer +=
          read ? std::to_string((*read)["thread"]["turns"].size()) + " turns; " : "read error; ";
    }
    auto goal = server.call("thread/goal/get", {{"threadId", data_->resumed}});
    answer += "goal " +
              (goal && (*goal)["goal"].is_object() ? (*goal)["goal"].value("objective", "")
                                                   : std::string("none")) +
              "; ";
    auto queue = server.call("thread/queue/list", {{"threadId", data_->renamed}});
    answer += "queue";
    if (queue) {
      for (const auto& q : (*queue)["data"])
        for (const auto& input : q["input"])
          answer += " " + input.value("text", "");
    }
    return answer;
  }

  static inline test::CodexPeer* peer_ = nullptr;
  static inline test::TempHome* home_ = nullptr;
  static inline test::RealCodexData* data_ = nullptr;
  static inline fs::path store_;
  static inline std::string setup_error_;
};

// Points asked of the real Codex: a few, seeded, over the whole sample.
std::set<std::size_t> codex_subset(std::size_t points, std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::set<std::size_t> out;
  while (points && out.size() < std::min(points, count))
    out.insert(std::uniform_int_distribution<std::size_t>(0, points - 1)(random));
  return out;
}

TEST_F(ConversationCrash, RestoreCutShortAtAnyPointAndRunAgain) {
  // One clean restore: what every success must give.
  fresh_copy("live");
  const Fingerprint live = fingerprint(codex_home());
  auto trace = test::trace_step({"restore"});
  ASSERT_TRUE(trace.outcome.succeeded()) << trace.outcome.describe();
  const Fingerprint clean = fingerprint(codex_home());
  ASSERT_TRUE(lost(live, clean).empty()) << joined(lost(live, clean));
  ASSERT_NE(clean, live) << "the restore brought nothing back";
  std::cout << "[crash] restore: one clean run brings back";
  for (const auto& [what, rows] : clean.rows)
    std::cout << " " << what << " " << (live.rows.contains(what) ? live.rows.at(what).size() : 0)
              << " -> " << rows.size() << ";";
  std::cout << std::endl;
  const std::string clean_answer = ask_codex();
  std::cout << "[crash] restore: the real Codex after one clean run: " << clean_answer << std::endl;
  ASSERT_EQ(clean_answer,
            "2 turns; 1 turns; 1 turns; goal " + data_->goal + "; queue " + data_->queued);

  // The first and the last of each call, and the database reads halfway through the run (the
  // merges), where a failed read must never pass for a damaged database.
  auto points = test::sample_fault_points(trace, 2, 20261217);
  if (trace.calls.contains("pread64")) {
    const int middle = (trace.first.at("pread64") + trace.calls.at("pread64")) / 2;
    for (auto kind : {test::FaultKind::io_error, test::FaultKind::no_space, test::FaultKind::kill})
      points.push_back({"pread64", middle, kind});
  }
  const auto asked = codex_subset(points.size(), 2, 31);
  test::PointChecks checks;
  checks.prepare = [&] { fresh_copy("live"); };
  checks.after_fault = [&](const StepOutcome& faulted, std::size_t) {
    EXPECT_TRUE(damaged_databases(codex_home()).empty()) << joined(damaged_databases(codex_home()));
    const Fingerprint after_fault = fingerprint(codex_home());
    EXPECT_TRUE(lost(live, after_fault).empty()) << joined(lost(live, after_fault));
    if (faulted.succeeded()) {
      EXPECT_EQ(after_fault, clean)
          << "a success that is not what one clean run gives: " << faulted.describe();
    } else if (!faulted.killed) {
      EXPECT_NE(faulted.out.find("error: "), std::string::npos) << faulted.describe();
    }
  };
  checks.after_again = [&](const StepOutcome&, std::size_t k) {
    EXPECT_TRUE(damaged_databases(codex_home()).empty()) << joined(damaged_databases(codex_home()));
    EXPECT_EQ(fingerprint(codex_home()), clean);
    EXPECT_TRUE(our_leftovers(codex_home(), backup_dir()).empty())
        << joined(our_leftovers(codex_home(), backup_dir()));
    if (asked.contains(k)) {
      const std::string answer = ask_codex();
      std::cout << "[crash] restore: " << points[k].describe() << ", then again: " << answer
                << std::endl;
      EXPECT_EQ(answer, clean_answer);
    }
  };
  const test::PointRuns runs = test::run_at_each_point({"restore"}, points, checks);
  std::cout << "[crash] restore: " << runs.tried << " failure points tried (" << runs.reported
            << " reported as failures)" << std::endl;
  EXPECT_GT(runs.tried, 0u);
}

TEST_F(ConversationCrash, BackupCutShortAtAnyPointAndRunAgain) {
  fresh_copy("made");
  const Fingerprint made = fingerprint(codex_home());
  const auto before = archives();
  auto trace = test::trace_step({"backup"});
  ASSERT_TRUE(trace.outcome.succeeded()) << trace.outcome.describe();
  const auto points = test::sample_fault_points(trace, 2, 20261218);
  const auto asked = codex_subset(points.size(), 2, 33);
  test::PointChecks checks;
  checks.prepare = [&] { fresh_copy("made"); };
  checks.after_fault = [&](const StepOutcome& faulted, std::size_t) {
    // Codex's files are never touched; an archive is there whole or not at all.
    EXPECT_TRUE(damaged_databases(codex_home()).empty()) << joined(damaged_databases(codex_home()));
    EXPECT_EQ(fingerprint(codex_home()), made);
    auto written = archives();
    std::erase_if(written, [&](const fs::path& p) {
      return std::find(before.begin(), before.end(), p) != before.end();
    });
    for (const auto& archive : written) {
      auto valid = validate_backup_archive(archive);
      EXPECT_TRUE(valid) << archive << ": " << valid.error();
    }
    if (faulted.succeeded()) {
      EXPECT_EQ(written.size(), 1u) << faulted.describe();
    } else if (!faulted.killed) {
      EXPECT_NE(faulted.out.find("error: "), std::string::npos) << faulted.describe();
      EXPECT_TRUE(written.empty()) << "a failed backup left an archive: " << faulted.describe();
    }
  };
  checks.after_again = [&](const StepOutcome& again, std::size_t k) {
    const fs::path archive = json::parse(again.out)["path"].get<std::string>();
    auto valid = validate_backup_archive(archive);
    ASSERT_TRUE(valid) << valid.error();
    std::set<std::string> listed;
    for (const auto& file : valid->manifest.files)
      listed.insert(file.path);
    for (const auto& file : collect_conversation_files(codex_home()))
      EXPECT_TRUE(listed.contains(file.name)) << file.name << " is not in the archive";
    EXPECT_TRUE(our_leftovers(codex_home(), backup_dir()).empty())
        << joined(our_leftovers(codex_home(), backup_dir()));
    if (asked.contains(k)) {
      // The archive of the retry, restored where nothing is left: Codex reads it all.
      fs::copy_file(archive, store_ / archive.filename());
      fresh_copy("made");
      for (const auto& e : fs::directory_iterator(codex_home())) {
        const auto name = e.path().filename().string();
        if (name != "config.toml" && name != "auth.json")
          fs::remove_all(e.path());
      }
      fs::create_directories(backup_dir());
      fs::rename(store_ / archive.filename(), backup_dir() / archive.filename());
      const StepOutcome restored = test::run_step({"restore"});
      ASSERT_TRUE(restored.succeeded()) << restored.describe();
      const std::string answer = ask_codex();
      std::cout << "[crash] backup: " << points[k].describe()
                << ", then again, restored: " << answer << std::endl;
      EXPECT_EQ(answer,
                "2 turns; 1 turns; 1 turns; goal " + data_->goal + "; queue " + data_->queued);
    }
  };
  const test::PointRuns runs = test::run_at_each_point({"backup"}, points, checks);
  std::cout << "[crash] backup: " << runs.tried << " failure points tried (" << runs.reported
            << " reported as failures)" << std::endl;
  EXPECT_GT(runs.tried, 0u);
}

}  // namespace conversation_crash
}  // namespace velmora
