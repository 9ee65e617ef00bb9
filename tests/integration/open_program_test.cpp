// Our `open` program and the child-program runner, run for real.
#include "platform/opener.h"
#include "support/codex_bundle.h"
#include "support/desktop_stubs.h"
#include "support/temp_home.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class OpenProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1); }

  // A bundle whose Info.plist is `plist` and whose executable `name` writes "ran" to a file.
  fs::path bundle_with(const std::string& plist, const std::string& name = "Tool") {
    fs::path bundle = home.path() / "Applications" / "Tool.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "Info.plist") << plist;
    fs::path exe = bundle / "Contents" / "MacOS" / name;
    std::ofstream(exe) << "#!/bin/sh\necho \"$0 $*\" > '" << (home.path() / "ran").string()
                       << "'\n";
    ::chmod(exe.c_str(), 0755);
    return bundle;
  }

  std::string ran() {
    for (int i = 0; i < 200 && !fs::exists(home.path() / "ran"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(home.path() / "ran");
    std::string line;
    std::getline(in, line);
    return line;
  }

  test::TempHome home;
};

std::string plist(const std::string& dict) {
  return "<?xml version=\"1.0\"?>\n<!-- a comment <dict> -->\n<plist version=\"1.0\"><dict>" +
         dict + "</dict></plist>";
}

TEST_F(OpenProgramTest, LaunchesTheExecutableNamedByTheBundle) {
  auto bundle = bundle_with(
      plist("<key>CFBundleVersion</key><string>1</string>"
            "<key>Nested</key><dict><key>CFBundleExecutable</key><string>No</string></dict>"
            "<key>CFBundleExecutable</key><string>T&#111;o&amp;l</string>"),
      "Too&l");
  auto result = run_opener({"-a", bundle.string(), "--args", "--one", "two"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success()) << result->standard_error;
  EXPECT_EQ(ran(), (bundle / "Contents" / "MacOS" / "Too&l").string() + " --one two");
}

TEST_F(OpenProgramTest, RefusesWhatItCannotLaunch) {
  struct Case {
    std::string name;
    std::string plist;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"missing key", plist("<key>CFBundleName</key><string>Tool</string>"),
       "executable is missing"},
      {"not a string", plist("<key>CFBundleExecutable</key><integer>3</integer>"),
       "executable is missing"},
      {"path outside", plist("<key>CFBundleExecutable</key><string>../../../../bin/sh</string>"),
       "executable is missing"},
      {"dot dot", plist("<key>CFBundleExecutable</key><string>..</string>"),
       "executable is missing"},
      {"broken xml", "<plist><dict><key>CFBundleExecutable</key><string>Tool</dict>",
       "executable is missing"},
      {"binary plist", "bplist00\x01\x02", "executable is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = bundle_with(c.plist);
    auto result = run_opener({"-a", bundle.string(), "--args", "x"});
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->success());
    EXPECT_NE(result->standard_error.find(c.error_part), std::string::npos)
        << result->standard_error;
  }
  EXPECT_FALSE(fs::exists(home.path() / "ran"));
}

TEST_F(OpenProgramTest, ExitStatusAndMessagesLikeMacOs) {
  test::DesktopStubs stubs;
  fs::path missing = home.path() / "missing.dmg";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-a", "Nowhere.app"}, "Unable to find application named 'Nowhere.app'\n"},
      {{"--", missing.string()}, "The file " + missing.string() + " does not exist.\n"},
      {{"-R", missing.string()}, "The file " + missing.string() + " does not exist.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto result = run_opener(c.args);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(describe_wait_status(result->wait_status), "exit status: 1");
    EXPECT_EQ(result->standard_error, c.error);
  }
  auto usage = run_opener({});
  ASSERT_TRUE(usage.has_value());
  EXPECT_FALSE(usage->success());
  EXPECT_NE(usage->standard_error.find("Usage: open"), std::string::npos);
  EXPECT_TRUE(stubs.calls().empty());

  // An existing file goes to the default handler as its absolute path.
  std::ofstream(home.path() / "notes.txt") << "x";
  auto opened = run_opener({"--", (home.path() / "notes.txt").string()});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->success());
  EXPECT_EQ(stubs.calls(),
            std::vector<std::string>{"gio open " + (home.path() / "notes.txt").string()});
}

TEST(RunProgram, CollectsOutputsAndStatus) {
  auto result = run_program("/bin/sh", {"-c", "printf out; printf 'err\\n' >&2; exit 3"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standard_output, "out");
  EXPECT_EQ(result->standard_error, "err\n");
  EXPECT_EQ(describe_wait_status(result->wait_status), "exit status: 3");
  EXPECT_FALSE(result->success());

  auto killed = run_program("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(describe_wait_status(killed->wait_status), "signal: 9 (SIGKILL)");

  auto missing = run_program("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A program starts with its three standard descriptors only, no signal blocked and SIGPIPE at
// its default, whatever the caller holds open, blocks or ignores.
TEST(RunProgram, TheProgramInheritsNoDescriptorMaskOrIgnoredSignal) {
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_GE(leaked.get(), 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  // Each program reads its own: a lister's descriptors are ours that leaked, if any, beside the
  // standard three and the one it opens to read the list (3).
  auto descriptors = run_program("/bin/ls", {"-1", "/proc/self/fd"});
  auto signals = run_program("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ::signal(SIGPIPE, previous_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(descriptors.has_value()) << descriptors.error();
  EXPECT_EQ(descriptors->standard_output, "0\n1\n2\n3\n");
  ASSERT_TRUE(signals.has_value()) << signals.error();
  std::istringstream lines(signals->standard_output);
  std::string blocked_line, ignored_line;
  std::getline(lines, blocked_line);
  std::getline(lines, ignored_line);
  EXPECT_EQ(blocked_line, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(ignored_line.starts_with("SigIgn:\t")) << signals->standard_output;
  const auto ignored = std::stoull(ignored_line.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << ignored_line;
  EXPECT_EQ(descriptors->standard_error, "");
  EXPECT_EQ(signals->standard_error, "");
}

TEST(DecodeOutputText, ReplacesIllFormedSequences) {
  EXPECT_EQ(to_utf8_lossy("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8_lossy("\xE4\xB8"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora
