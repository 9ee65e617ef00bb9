#include "launcher/codex_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

struct PsLineCase {
  std::string line;
  std::optional<PsEntry> expected;
};

TEST(ParsePsLine, ReadsIdsAndCommand) {
  const std::vector<PsLineCase> cases = {
      {"  123     1 /Applications/Codex.app/Contents/MacOS/Codex --flag",
       PsEntry{123, 1, "/Applications/Codex.app/Contents/MacOS/Codex --flag"}},
      // runs of white space, Unicode spaces included, collapse to one blank
      {"7\t8  a   b\xE3\x80\x80"
       "c",
       PsEntry{7, 8, "a b c"}},
      {"+5 -1 x", PsEntry{5, -1, "x"}},
      {"9 10", PsEntry{9, 10, ""}},
      {"1 2 C:\\Apps\\Codex.app\\Contents", PsEntry{1, 2, "C:/Apps/Codex.app/Contents"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12", std::nullopt},
      {"abc 1 x", std::nullopt},
      {"1 x y", std::nullopt},
      {"2147483648 1 x", std::nullopt},
      {"+-3 1 x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_ps_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got)
      continue;
    EXPECT_EQ(got->pid, c.expected->pid);
    EXPECT_EQ(got->ppid, c.expected->ppid);
    EXPECT_EQ(got->command, c.expected->command);
  }
}

struct CollectCase {
  std::string name;
  std::vector<std::filesystem::path> bundles;
  std::vector<std::int32_t> expected;
};

TEST(CollectCodexPids, MatchesBundlesAndDescendants) {
  const std::string listing =
      "    1     0 /sbin/init\n"
      "  100     1 /Applications/Codex.app/Contents/MacOS/Codex --remote-debugging-port=9333\n"
      "  150   100 /Applications/Codex.app/Contents/Frameworks/Codex Helper --type=renderer\n"
      "  160   150 node server.js\n"
      "  170   160 python3 deep-child.py\n"
      "  200     1 \"/Applications/ChatGPT.app/Contents/MacOS/ChatGPT\"\n"
      "  300     1 /Applications/Codex.app.old/Contents/MacOS/Codex\n"
      "  310     1 /Applications/Codex.apps/Contents/MacOS/Codex\n"
      "  320     1 /Applications/Codex.app/Resources/not-below-contents\n"
      "  330     1 tail -f /Applications/Codex.app/Contents/log\n"
      "garbage line\n"
      "  400     1 /Users/u/Applications/Codex.app/Contents/MacOS/Codex\n";
  const std::vector<CollectCase> cases = {
      {"codex tree at every depth, highest id first",
       {"/Applications/Codex.app"},
       {170, 160, 150, 100}},
      {"trailing slashes of the bundle path", {"/Applications/Codex.app//"}, {170, 160, 150, 100}},
      {"quoted command line", {"/Applications/ChatGPT.app"}, {200}},
      {"both bundles",
       {"/Applications/ChatGPT.app", "/Applications/Codex.app"},
       {200, 170, 160, 150, 100}},
      {"home bundle", {"/Users/u/Applications/Codex.app"}, {400}},
      {"no bundle", {}, {}},
      {"bundle with no process", {"/Applications/Other.app"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_codex_pids(listing, c.bundles), c.expected);
  }
  EXPECT_TRUE(collect_codex_pids("", {"/Applications/Codex.app"}).empty());
}

TEST(CollectCodexPids, BackslashesInCommandAndBundleCompareAsSlashes) {
  const std::string listing = "5 1 C:\\Apps\\Codex.app\\Contents\\Codex.exe\n6 5 child\n";
  EXPECT_EQ(collect_codex_pids(listing, {"C:\\Apps\\Codex.app"}),
            (std::vector<std::int32_t>{6, 5}));
}

}  // namespace
}  // namespace velmora
