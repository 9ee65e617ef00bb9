// Quitting Codex against real processes: stand-in bundles under a temporary HOME, started
// through our `open` program and found in the process list read from /proc, which is held
// against /bin/ps's own.
#include "launcher/codex_process.h"
#include "platform/opener.h"
#include "platform/processes.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::run_task;

class CodexProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1); }

  void TearDown() override {
    // Whatever a test left running of its bundles ends here, also a helper that its parent's
    // end took out of the bundle's tree (its command line names the bundle's script).
    auto listing = run_task(app.runtime, list_processes(app.runtime));
    for (auto pid : collect_codex_pids(listing, started))
      ::kill(pid, SIGKILL);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      auto entry = parse_ps_line(line);
      if (entry && entry->command.find(home.path().string()) != std::string::npos)
        ::kill(entry->pid, SIGKILL);
    }
  }

  fs::path bundle(const std::string& name, test::CodexBundleOptions options = {}) {
    return test::make_codex_bundle(home.path() / "Applications" / name, options);
  }

  // Starts the bundle through `open -a` and waits until `count` of its processes show.
  std::vector<std::int32_t> launch(const fs::path& app_bundle,
                                   std::size_t count = 1,
                                   std::vector<std::string> extra = {"--flag=1"}) {
    started.push_back(app_bundle);
    std::vector<std::string> args{"-a", app_bundle.string(), "--args"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = run_opener(args);
    EXPECT_TRUE(result.has_value()) << result.error();
    if (result) {
      EXPECT_TRUE(result->success()) << result->standard_error;
    }
    for (int i = 0; i < 400; ++i) {
      auto listing = run_task(app.runtime, list_processes(app.runtime));
      auto pids = collect_codex_pids(listing, {app_bundle});
      if (pids.size() >= count)
        return pids;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the stand-in Codex did not show in the process list";
    return {};
  }

  std::vector<fs::path> lock_files() {
    std::vector<fs::path> files;
    for (const auto& folder : codex_lock_folders()) {
      for (const char* name : {"SingletonCookie", "SingletonLock", "SingletonSocket"}) {
        files.push_back(folder / name);
      }
    }
    return files;
  }

  void make_lock_files() {
    for (const auto& file : lock_files()) {
      fs::create_directories(file.parent_path());
      if (file.filename() == "SingletonLock") {
        fs::create_symlink("host-4242", file);  // dangling, the way Chromium leaves it
      } else {
        std::ofstream(file) << "x";
      }
    }
  }

  std::size_t lock_files_left() {
    std::size_t left = 0;
    for (const auto& file : lock_files())
      left += fs::symlink_status(file).type() != fs::file_type::not_found;
    return left;
  }

  bool alive(std::int32_t pid) {
    auto listing = run_task(app.runtime, list_processes(app.runtime));
    return listing.find(std::to_string(pid) + " ") != std::string::npos && ::kill(pid, 0) == 0 &&
           !collect_codex_pids(listing, started).empty();
  }

  Task<std::expected<void, std::string>> quit() { return quit_running_codex(app.app, *app.state); }

  std::optional<std::string> remembered() {
    auto slot = app.state->codex_app_path.try_lock();
    return *slot;
  }

  test::TempHome home;
  test::HeadlessApp app;
  std::vector<fs::path> started;
};

TEST_F(CodexProcessTest, FindsBundlesInCandidateOrder) {
  auto chatgpt = bundle("ChatGPT.app");
  auto codex = bundle("Codex.app");
  auto found = find_codex_bundles();
  ASSERT_GE(found.size(), 2u);
  auto at = [&](const fs::path& p) {
    return std::find(found.begin(), found.end(), p) - found.begin();
  };
  EXPECT_LT(at(codex), at(chatgpt));
  EXPECT_EQ(found.end(),
            std::find(found.begin(), found.end(), home.path() / "Applications" / "Other.app"));
}

TEST_F(CodexProcessTest, NoBundleLeavesEverythingAlone) {
  if (!find_codex_bundles().empty())
    GTEST_SKIP() << "a Codex bundle is installed in /Applications";
  // A Codex of another location runs; nothing of it is touched.
  auto elsewhere = test::make_codex_bundle(home.path() / "Other" / "Codex.app");
  auto pids = launch(elsewhere);
  ASSERT_EQ(pids.size(), 1u);
  make_lock_files();
  auto result = run_task(app.runtime, quit());
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(lock_files_left(), 12u);
  EXPECT_TRUE(alive(pids[0]));
  EXPECT_FALSE(remembered().has_value());
}

TEST_F(CodexProcessTest, InstalledButNotRunningRemovesLockFilesOnly) {
  bundle("Codex.app");
  make_lock_files();
  fs::create_directories(codex_lock_folders()[0] / "keep");
  *app.state->codex_app_path.try_lock() = "/earlier/Codex.app";
  auto result = run_task(app.runtime, quit());
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(lock_files_left(), 0u);
  EXPECT_TRUE(fs::exists(codex_lock_folders()[0] / "keep"));
  EXPECT_EQ(remembered(), "/earlier/Codex.app");
}

TEST_F(CodexProcessTest, OpenStartsBundleWithArgumentsAndQuitEndsItWithChildren) {
  auto codex = bundle("Codex.app", {.with_child = true});
  auto pids = launch(codex, 2, {"--remote-debugging-port=9333", "--remote-allow-origins=*", "a b"});
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_GT(pids[0], pids[1]);
  EXPECT_EQ(test::codex_launch_args(codex),
            (std::vector<std::string>{"--remote-debugging-port=9333", "--remote-allow-origins=*",
                                      "a b"}));
  make_lock_files();
  // The list taken for Codex's processes is the whole one while some run, their children among
  // them, and empty for a bundle of which nothing runs.
  const std::vector<fs::path> both{codex, bundle("Other.app")};
  EXPECT_EQ(
      collect_codex_pids(run_task(app.runtime, list_codex_processes(app.runtime, both)), both),
      pids);
  EXPECT_EQ(run_task(app.runtime, list_codex_processes(app.runtime, {both[1]})), "");

  auto result = run_task(app.runtime, quit());
  ASSERT_TRUE(result.has_value()) << result.error();
  auto listing = run_task(app.runtime, list_processes(app.runtime));
  EXPECT_TRUE(collect_codex_pids(listing, {codex}).empty());
  EXPECT_EQ(run_task(app.runtime, list_codex_processes(app.runtime, {codex})), "");
  // Ended processes may linger as zombies until their new parent reaps them; that is all.
  for (auto pid : pids) {
    auto at = listing.find("\n" + std::to_string(pid) + " ");
    if (at == std::string::npos)
      continue;
    auto line = listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("<defunct>"), std::string::npos) << line;
  }
  EXPECT_EQ(remembered(), codex.string());
  EXPECT_EQ(lock_files_left(), 0u);
}

// The parent and the helper among `pids`, told apart by the listing: the helper's parent is the
// other one.
std::pair<std::int32_t, std::int32_t> parent_and_helper(const std::string& listing,
                                                        const std::vector<std::int32_t>& pids) {
  std::int32_t parent = 0, helper = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto entry = parse_ps_line(line);
    if (entry && std::ranges::count(pids, entry->pid))
      (std::ranges::count(pids, entry->ppid) ? helper : parent) = entry->pid;
  }
  return {parent, helper};
}

// A process of Codex's that was told to end is waited for until it has, even after its parent's
// end took it out of Codex's tree: it may still be writing Codex's files. One that ignores TERM
// is killed.
TEST_F(CodexProcessTest, TheQuitWaitsForEveryProcessItToldToEnd) {
  const struct {
    const char* name;
    const char* trap;
  } cases[] = {
      {"a helper that takes a moment to end", "trap 'sleep 0.1; exit 0' TERM"},
      {"a helper that ignores TERM", "trap '' TERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto codex = bundle("Codex.app");
    // The helper, below a parent that ends at once.
    test::write_file(codex / "Contents" / "MacOS" / "Codex",
                     std::string("#!/bin/bash\n( ") + c.trap +
                         "; while :; do sleep 0.05; done ) &\n"
                         "exec -a \"$0\" sleep 600\n");
    auto pids = launch(codex, 2);
    ASSERT_GE(pids.size(), 2u);
    std::int32_t helper = 0;
    const std::string listing = run_task(app.runtime, list_processes(app.runtime));
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      auto entry = parse_ps_line(line);
      if (entry && std::ranges::count(pids, entry->pid) && entry->command.starts_with("/bin/bash"))
        helper = entry->pid;
    }
    ASSERT_GT(helper, 0) << listing;

    auto result = run_task(app.runtime, quit());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(process_has_ended(helper)) << "the quit ended before the helper had";
  }
}

// A helper that outlives its parent, never told to end, is no longer Codex's once the wait's time
// is up: the wait does not fail on it.
TEST_F(CodexProcessTest, AHelperThatOutlivesItsParentDoesNotFailTheWait) {
  auto codex = bundle("Codex.app", {.with_child = true});
  auto pids = launch(codex, 2);
  ASSERT_EQ(pids.size(), 2u);
  auto [parent, helper] =
      parent_and_helper(run_task(app.runtime, list_processes(app.runtime)), pids);
  ASSERT_GT(parent, 0);
  ASSERT_GT(helper, 0);
  ::kill(parent, SIGTERM);
  EXPECT_TRUE(run_task(app.runtime,
                       wait_for_codex_exit(app.runtime, {codex}, std::chrono::milliseconds(500))));
  EXPECT_EQ(::kill(helper, 0), 0) << "the helper was meant to live on";
  ::kill(helper, SIGKILL);
}

TEST_F(CodexProcessTest, ProcessIgnoringTermIsKilled) {
  auto codex = bundle("Codex.app", {.ignore_term = true});
  auto pids = launch(codex);
  ASSERT_EQ(pids.size(), 1u);
  // TERM alone does not end it.
  run_task(app.runtime, signal_processes(app.runtime, pids, "TERM"));
  EXPECT_FALSE(run_task(app.runtime,
                        wait_for_codex_exit(app.runtime, {codex}, std::chrono::milliseconds(300))));

  auto result = run_task(app.runtime, quit());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(run_task(app.runtime,
                       wait_for_codex_exit(app.runtime, {codex}, std::chrono::milliseconds(0))));
}

TEST_F(CodexProcessTest, RemembersTheBundleThatRuns) {
  bundle("Codex.app");
  auto chatgpt = bundle("ChatGPT.app");
  launch(chatgpt);
  auto result = run_task(app.runtime, quit());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(remembered(), chatgpt.string());
}

// The list read from /proc gives the parser what /bin/ps gives it, for a live process whose
// arguments hold runs of blanks, a tab and a newline (which ps shows as a blank), for its child
// that has ended unreaped, and for every other process that shows in both lists unchanged.
TEST_F(CodexProcessTest, TheProcessListReadsAsPsListsIt) {
  // A shell that waits for its command, with arguments of every awkward kind.
  pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30; :", "name", "--a  b", "tab\there", "new\nline",
            "", "end ", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A child that ends at once and stays unreaped while its parent sleeps.
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0)
      ::_exit(0);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  auto entries = [](const std::string& text) {
    std::map<std::int32_t, PsEntry> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos)
        end = text.size();
      if (auto entry = parse_ps_line(std::string_view(text).substr(start, end - start)))
        out.emplace(entry->pid, *entry);
      start = end + 1;
    }
    return out;
  };
  std::map<std::int32_t, PsEntry> ours, theirs;
  std::int32_t zombie = 0;
  for (int i = 0; i < 400 && !zombie; ++i) {
    ours = entries(read_process_listing());
    for (const auto& [pid, entry] : ours) {
      if (entry.ppid == parent && entry.command.ends_with("<defunct>"))
        zombie = pid;
    }
    if (!zombie)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto ps = run_program("/bin/ps", {"-ww", "-axo", "pid=,ppid=,command="});
  ASSERT_TRUE(ps.has_value()) << ps.error();
  theirs = entries(ps->standard_output);
  auto again = entries(read_process_listing());
  for (pid_t pid : {shell, parent}) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  ASSERT_NE(zombie, 0) << "the ended child did not show";
  for (std::int32_t pid :
       {static_cast<std::int32_t>(shell), static_cast<std::int32_t>(parent), zombie}) {
    SCOPED_TRACE(pid);
    ASSERT_TRUE(ours.contains(pid));
    ASSERT_TRUE(theirs.contains(pid));
    EXPECT_EQ(ours[pid].ppid, theirs[pid].ppid);
    EXPECT_EQ(ours[pid].command, theirs[pid].command);
  }
  EXPECT_EQ(ours[shell].command, "/bin/sh -c sleep 30; : name --a b tab?here new line end");
  EXPECT_TRUE(ours[zombie].command.starts_with("[") &&
              ours[zombie].command.ends_with("] <defunct>"))
      << ours[zombie].command;
  std::size_t compared = 0;
  for (const auto& [pid, entry] : theirs) {
    // Processes that started, ended or changed between the three lists are left out (a new
    // command line, or a new parent when theirs ended), and so are the kernel's workers, which
    // rename themselves as they take up work.
    auto before = ours.find(pid);
    auto after = again.find(pid);
    if (before == ours.end() || after == again.end() ||
        before->second.command != after->second.command ||
        before->second.ppid != after->second.ppid || entry.command.starts_with("[kworker"))
      continue;
    SCOPED_TRACE(entry.command);
    EXPECT_EQ(before->second.ppid, entry.ppid);
    EXPECT_EQ(before->second.command, entry.command);
    ++compared;
  }
  EXPECT_GE(compared, 3u);
}

// The wait ends on the process itself: at once for one that has ended (reaped or not), at the
// deadline for one that runs on, and when it ends during the wait.
TEST_F(CodexProcessTest, TheWaitForAnEndWatchesTheProcesses) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0)
    ::_exit(0);
  // Not reaped: it has ended all the same.
  EXPECT_TRUE(wait_for_process_end({ended}, far));
  ::waitpid(ended, nullptr, 0);
  EXPECT_TRUE(wait_for_process_end({ended}, far)) << "a process that is gone";

  pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_FALSE(wait_for_process_end(
      {running}, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(wait_for_process_end({}, far));
  std::thread killer([running] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(running, SIGTERM);
  });
  EXPECT_TRUE(wait_for_process_end({static_cast<std::int32_t>(::getpid()), running}, far));
  killer.join();
  ::waitpid(running, nullptr, 0);

  // Waiting for every end: one process's end does not end the wait, the last one's does; the
  // first end is enough for a wait for any.
  auto sleeper = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return static_cast<std::int32_t>(pid);
  };
  const std::int32_t first = sleeper(), second = sleeper();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ::kill(first, SIGTERM);
  const auto soon = [] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  };
  EXPECT_FALSE(wait_for_process_end({first, second}, soon(), WaitFor::every_end));
  EXPECT_TRUE(wait_for_process_end({first, second}, far));
  std::thread last([second] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(second, SIGTERM);
  });
  EXPECT_TRUE(wait_for_process_end({first, second}, far, WaitFor::every_end));
  last.join();
  ::waitpid(first, nullptr, 0);
  ::waitpid(second, nullptr, 0);

  // Held processes are waited for on the descriptors taken with them, until the last one ends.
  const std::int32_t third = sleeper(), fourth = sleeper();
  ASSERT_GT(third, 0);
  ASSERT_GT(fourth, 0);
  const HeldProcesses held({third, fourth});
  ::kill(third, SIGTERM);
  EXPECT_FALSE(held.wait_for_end(soon()));
  EXPECT_EQ(held.running(), std::vector<std::int32_t>{fourth});
  std::thread end_fourth([fourth] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(fourth, SIGTERM);
  });
  EXPECT_TRUE(held.wait_for_end(far));
  end_fourth.join();
  EXPECT_TRUE(held.running().empty());
  ::waitpid(third, nullptr, 0);
  ::waitpid(fourth, nullptr, 0);

  // Signals go by the names `kill` takes, to the ids given and no others.
  EXPECT_EQ(signal_number("TERM"), SIGTERM);
  EXPECT_EQ(signal_number("KILL"), SIGKILL);
  EXPECT_EQ(signal_number("SIGHUP"), SIGHUP);
  EXPECT_EQ(signal_number("NOPE"), std::nullopt);
  EXPECT_EQ(signal_number(""), std::nullopt);
}

}  // namespace
}  // namespace velmora
