// The sidebar repair and the thread delete under faults, on conversation data made by the real
// Codex (a resumed thread, a renamed one and archived ones). Every sampled system call of the
// step is failed with ENOSPC or EIO, or the step is killed at it; then the step runs again, as
// the user clicks again. After both: every database passes its integrity check, every thread's
// row leads to its whole rollout, a step that said it was done is done and one that failed said
// so, and after the run again nothing of ours is left. On a seeded part of the points the real
// Codex is asked too: each thread it listed before is listed once and opens with its turns.
#include "crash/fault_points.h"
#include "support/codex_data.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/real_codex.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace velmora::test::repair_crash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What Codex shows of the threads: how often each is listed (active or archived) and the turns
// thread/read gives it, or its error.
struct CodexView {
  std::map<std::string, int> listed;
  std::map<std::string, std::string> read;  // id → "N turns" or "error …"
};

CodexView ask_codex(CodexPeer& peer, const fs::path& home, const std::vector<std::string>& ids) {
  CodexView view;
  CodexAppServer server(peer, home);
  for (bool archived : {false, true}) {
    auto r =
        server.call("thread/list",
                    {{"sourceKinds", all_source_kinds()}, {"archived", archived}, {"limit", 100}});
    if (!r)
      continue;
    for (const auto& t : (*r)["data"])
      ++view.listed[t["id"].get<std::string>()];
  }
  for (const auto& id : ids) {
    auto r = server.call("thread/read", {{"threadId", id}, {"includeTurns", true}});
    view.read[id] = r ? std::to_string((*r)["thread"]["turns"].size()) + " turns"
                      : "error " + r.error().value("message", r.error().dump());
  }
  return view;
}

void expect_codex_opens(const CodexView& view,
                        const std::map<std::string, std::string>& turns,
                        const std::string& when) {
  for (const auto& [id, expected] : turns) {
    EXPECT_EQ(view.listed.contains(id) ? view.listed.at(id) : 0, 1)
        << id << " listed by Codex " << when;
    EXPECT_EQ(view.read.at(id), expected) << id << " read by Codex " << when;
  }
}

void expect_databases_intact(const fs::path& codex_home, const std::string& when) {
  for (const auto& e : fs::directory_iterator(codex_home)) {
    if (e.path().extension() != ".sqlite")
      continue;
    EXPECT_EQ(query_rows(e.path(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"})
        << e.path().filename() << " " << when;
  }
}

// Every link under the sessions folder: a repair's, while its file has not taken its place.
std::vector<std::string> links_under(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec)
      break;
    if (it->is_symlink())
      found.push_back(it->path().string());
  }
  return found;
}

// " openat 12, rename 2, …": how many of each call the step made.
std::string describe_calls(const StepTrace& trace) {
  std::string text;
  for (const auto& [name, last] : trace.calls)
    text += " " + name + " " + std::to_string(last - trace.first.at(name) + 1);
  return text;
}

// A row's rollout path and archive mark.
struct Row {
  std::string path;
  std::string archived;
};
std::optional<Row> thread_row(const fs::path& db, const std::string& id) {
  auto rows = query_rows(db, "SELECT rollout_path, archived FROM threads WHERE id='" + id + "'");
  if (rows.size() != 1)
    return std::nullopt;
  const auto bar = rows[0].rfind('|');
  return Row{rows[0].substr(0, bar), rows[0].substr(bar + 1)};
}

// The data Codex made, once per test program, kept as it left it.
class ConversationFilesCrash : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto version = codex_program_version();
    if (!version) {
      setup_error_ = version.error();
      return;
    }
    peer_ = new CodexPeer;
    char pattern[] = "/tmp/velmora-crash-codex.XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "home");
    auto made = make_real_codex_data(*peer_, root_ / "home");
    if (!made) {
      setup_error_ = "Codex could not make the conversation data: " + made.error();
      return;
    }
    made_ = new RealCodexData(*made);
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
    delete peer_;
    peer_ = nullptr;
    std::error_code ec;
    if (!root_.empty())
      fs::remove_all(root_, ec);
  }
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static CodexPeer& peer() { return *peer_; }
  static const RealCodexData& data() { return *made_; }
  static fs::path codex_home() { return made_->codex_home(); }
  // The data folder as it was at `snapshot`, at the path Codex made it at (its rows name it).
  static void put_back(const fs::path& snapshot) {
    fs::remove_all(codex_home());
    fs::copy(snapshot, codex_home(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  static fs::path take_snapshot(const std::string& name) {
    const fs::path snapshot = root_ / name;
    fs::remove_all(snapshot);
    fs::copy(codex_home(), snapshot, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return snapshot;
  }
  // A seeded choice of `count` of the points at which Codex is asked as well: mostly kills,
  // which stop the step between its changes.
  static std::set<std::size_t> codex_points(const std::vector<FaultPoint>& points,
                                            std::size_t count,
                                            std::uint32_t seed) {
    std::vector<std::size_t> kills, others;
    for (std::size_t i = 0; i < points.size(); ++i)
      (points[i].kind == FaultKind::kill ? kills : others).push_back(i);
    std::mt19937 random(seed);
    std::shuffle(kills.begin(), kills.end(), random);
    std::shuffle(others.begin(), others.end(), random);
    std::set<std::size_t> chosen;
    for (std::size_t i = 0; i < kills.size() && chosen.size() < count - count / 4; ++i)
      chosen.insert(kills[i]);
    for (std::size_t i = 0; i < others.size() && chosen.size() < count; ++i)
      chosen.insert(others[i]);
    return chosen;
  }

  // What each sampled point is checked for beyond what every point is: `after_fault` after the
  // run cut at point `i`, `after_again` after the clean run that follows it.
  static inline CodexPeer* peer_ = nullptr;
  static inline RealCodexData* made_ = nullptr;
  static inline fs::path root_;
  static inline std::string setup_error_;
};

TEST_F(ConversationFilesCrash, SidebarRepair) {
  const RealCodexData& d = data();
  // A second archived thread: the renamed one, with its queued follow-up.
  std::vector<std::string> archive{"archive"};
  archive.insert(archive.end(), kCodexQuietOptions.begin(), kCodexQuietOptions.end());
  archive.push_back(d.renamed);
  auto archived = peer().run(d.home, archive);
  ASSERT_TRUE(archived.ok()) << archived.describe();
  const fs::path db = codex_home() / "state_5.sqlite";
  std::map<std::string, std::string> rollouts;  // id → its rollout's bytes
  for (const auto& id : d.threads()) {
    auto row = thread_row(db, id);
    ASSERT_TRUE(row) << id;
    rollouts[id] = read_file(row->path);
    ASSERT_FALSE(rollouts[id].empty()) << row->path;
  }
  ASSERT_EQ(thread_row(db, d.archived)->archived, "1");
  ASSERT_EQ(thread_row(db, d.renamed)->archived, "1");
  const std::map<std::string, std::string> turns{
      {d.resumed, "2 turns"}, {d.renamed, "1 turns"}, {d.archived, "1 turns"}};
  const fs::path pristine = take_snapshot("repair-pristine");
  expect_codex_opens(ask_codex(peer(), d.home, d.threads()), turns, "before the repair");
  put_back(pristine);

  const std::vector<std::string> step{"repair", codex_home().string()};
  // Besides the calls that change files: the link at a rollout's new place, and the looks at
  // where each rollout is.
  std::vector<std::string> calls = fault_syscalls();
  calls.insert(calls.end(), {"symlink", "symlinkat", "newfstatat"});
  const StepTrace trace = trace_step(step, calls);
  ASSERT_TRUE(trace.outcome.succeeded()) << trace.outcome.describe();
  for (const char* call : {"openat", "pread64", "pwrite64", "mkdir", "symlink", "rename"})
    EXPECT_TRUE(trace.calls.contains(call)) << call;

  // What every state the step may leave holds: the databases whole, each thread's row leading
  // to its whole rollout.
  auto expect_threads_whole = [&](const std::string& when) {
    expect_databases_intact(codex_home(), when);
    for (const auto& [id, bytes] : rollouts) {
      auto row = thread_row(db, id);
      ASSERT_TRUE(row) << id << " " << when;
      const auto found = read_file_if_present(row->path);
      EXPECT_TRUE(found == bytes) << id << ": its row names " << row->path << ", which "
                                  << (found ? "holds other bytes" : "cannot be read") << " "
                                  << when;
    }
  };
  // What a repair that said it was done leaves: every thread active, its rollout a file of its
  // own under sessions/, none in archived_sessions, no link or temporary file of ours.
  auto expect_repaired = [&](const std::string& when) {
    for (const auto& [id, bytes] : rollouts) {
      auto row = thread_row(db, id);
      ASSERT_TRUE(row) << id << " " << when;
      EXPECT_EQ(row->archived, "0") << id << " " << when;
      EXPECT_TRUE(row->path.starts_with((codex_home() / "sessions").string())) << row->path;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(row->path))) << row->path;
    }
    for (const auto& e : fs::directory_iterator(codex_home() / "archived_sessions"))
      ADD_FAILURE() << e.path() << " left in archived_sessions " << when;
    EXPECT_EQ(links_under(codex_home() / "sessions"), std::vector<std::string>{}) << when;
    EXPECT_EQ(leftover_temp_files(codex_home().string()), std::vector<std::string>{}) << when;
  };
  put_back(pristine);

  const auto points = sample_fault_points(trace, 5, 20261217);
  const auto asked = codex_points(points, 6, 31);
  PointChecks checks;
  checks.prepare = [&] { put_back(pristine); };
  checks.after_fault = [&](const StepOutcome& faulted, std::size_t i) {
    expect_threads_whole("after the fault");
    if (faulted.succeeded())
      expect_repaired("after a run that said it was done");
    if (asked.contains(i))
      expect_codex_opens(ask_codex(peer(), d.home, d.threads()), turns, "after the fault");
  };
  checks.after_again = [&](const StepOutcome&, std::size_t i) {
    expect_threads_whole("after the run again");
    expect_repaired("after the run again");
    if (asked.contains(i))
      expect_codex_opens(ask_codex(peer(), d.home, d.threads()), turns, "after the run again");
  };
  const PointRuns runs = run_at_each_point(step, points, checks);
  if (HasFatalFailure())
    return;
  EXPECT_GT(runs.reported, 0u);
  std::cout << "sidebar repair: " << runs.tried << " failure points tried, " << asked.size()
            << " of them asked of Codex; calls:" << describe_calls(trace) << "\n";
}

// The index without the thread's lines, as the delete writes it.
std::string index_without(const std::string& index, const std::string& id) {
  std::string kept;
  std::size_t at = 0;
  while (at < index.size()) {
    std::size_t feed = index.find('\n', at);
    std::string line = index.substr(at, feed == std::string::npos ? std::string::npos : feed - at);
    if (line.find(id) == std::string::npos)
      kept += line + "\n";
    if (feed == std::string::npos)
      break;
    at = feed + 1;
  }
  return kept.empty() ? "\n" : kept;
}

TEST_F(ConversationFilesCrash, ThreadDelete) {
  const RealCodexData& d = data();
  const fs::path db = codex_home() / "state_5.sqlite";
  const fs::path index = codex_home() / "session_index.jsonl";
  std::map<std::string, fs::path> rollout_of;
  std::map<std::string, std::string> rollouts;
  for (const auto& id : d.threads()) {
    auto row = thread_row(db, id);
    ASSERT_TRUE(row) << id;
    rollout_of[id] = row->path;
    rollouts[id] = read_file(row->path);
  }
  const std::string old_index = read_file(index);
  ASSERT_NE(old_index.find(d.renamed), std::string::npos) << "the renamed thread's index line";
  const std::string new_index = index_without(old_index, d.renamed);
  const fs::path pristine = take_snapshot("delete-pristine");
  // The threads that stay, as Codex opens them.
  const std::map<std::string, std::string> kept_turns{{d.resumed, "2 turns"},
                                                      {d.archived, "1 turns"}};

  const std::vector<std::string> step{"delete-thread", codex_home().string(), d.renamed};
  // Besides the calls that change files: the listing of each folder and the look at the index.
  std::vector<std::string> calls = fault_syscalls();
  calls.insert(calls.end(), {"getdents64", "newfstatat"});
  const StepTrace trace = trace_step(step, calls);
  ASSERT_TRUE(trace.outcome.succeeded()) << trace.outcome.describe();
  EXPECT_FALSE(fs::exists(rollout_of[d.renamed]));
  EXPECT_EQ(read_file(index), new_index);
  for (const char* call : {"openat", "getdents64", "read", "write", "fsync", "rename", "unlink"})
    EXPECT_TRUE(trace.calls.contains(call)) << call;

  auto expect_others_untouched = [&](const std::string& when) {
    expect_databases_intact(codex_home(), when);
    for (const auto& id : {d.resumed, d.archived})
      EXPECT_TRUE(read_file(rollout_of[id]) == rollouts[id]) << id << " changed " << when;
    const std::string now = read_file(index);
    EXPECT_TRUE(now == old_index || now == new_index) << "the index " << when << ":\n" << now;
    if (fs::exists(rollout_of[d.renamed])) {
      EXPECT_TRUE(read_file(rollout_of[d.renamed]) == rollouts[d.renamed]) << "cut " << when;
    }
  };
  auto expect_deleted = [&](const std::string& when) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(rollout_of[d.renamed]))) << when;
    EXPECT_EQ(read_file(index), new_index) << when;
  };

  const auto points = sample_fault_points(trace, 16, 20261218);
  const auto asked = codex_points(points, 4, 32);
  PointChecks checks;
  checks.prepare = [&] { put_back(pristine); };
  checks.after_fault = [&](const StepOutcome& faulted, std::size_t) {
    expect_others_untouched("after the fault");
    // A delete that answered success removed the rollout and the index lines.
    if (faulted.succeeded())
      expect_deleted("after a delete that said it was done");
  };
  checks.after_again = [&](const StepOutcome&, std::size_t i) {
    expect_others_untouched("after the run again");
    expect_deleted("after the run again");
    EXPECT_EQ(leftover_temp_files(codex_home().string()), std::vector<std::string>{});
    if (asked.contains(i))
      expect_codex_opens(ask_codex(peer(), d.home, {d.resumed, d.archived}), kept_turns,
                         "after the run again");
  };
  const PointRuns runs = run_at_each_point(step, points, checks);
  if (HasFatalFailure())
    return;
  EXPECT_GT(runs.reported, 0u);
  std::cout << "thread delete: " << runs.tried << " failure points tried, " << asked.size()
            << " of them asked of Codex; calls:" << describe_calls(trace) << "\n";
}

}  // namespace
}  // namespace velmora::test::repair_crash
