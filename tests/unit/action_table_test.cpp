// The action table against the page: every name the main page sends is a row of the host's
// table, and the page's list of launcher actions (the buttons it disables while one runs) is
// exactly the host's launcher class.
#include "shell/dispatcher.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace velmora {
namespace {

// The main page as the build joined it from frontend/main-page/.
std::string main_page() {
  return test::read_file(VELMORA_TEST_MAIN_PAGE);
}

// Every first capture of `pattern` in `text`.
std::set<std::string> captures(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    found.insert((*it)[1].str());
  return found;
}

// The quoted strings of the page's `var NAME = [ … ];` or the keys of `var NAME = { … };`.
std::set<std::string> page_list(const std::string& page, const std::string& name, bool keys) {
  std::smatch m;
  std::regex list("var " + name + " = [\\[{]([^\\]}]*)[\\]}];");
  if (!std::regex_search(page, m, list))
    ADD_FAILURE() << "the page has no list " << name;
  return captures(m[1].str(), keys ? "'([^']*)'\\s*:" : "'([^']*)'");
}

std::set<std::string> host_names(bool launcher_only) {
  std::set<std::string> names;
  for (const auto& row : action_table_traits()) {
    if (!launcher_only || row.busy == ActionBusy::launcher)
      names.insert(std::string(row.name));
  }
  return names;
}

TEST(ActionTableAgainstPage, PageLauncherListIsTheHostsLauncherClass) {
  auto page = main_page();
  auto host = host_names(/*launcher_only=*/true);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(page_list(page, "launcherActions", /*keys=*/false), host);
}

TEST(ActionTableAgainstPage, EveryNameThePageSendsIsARowOfTheHost) {
  auto page = main_page();
  auto page_only = page_list(page, "pageOnlyModals", /*keys=*/true);
  EXPECT_FALSE(page_only.empty());

  std::set<std::string> sent;
  for (const auto& name : captures(page, "data-action=\"([^\"]*)\"")) {
    if (!page_only.contains(name))
      sent.insert(name);
  }
  for (const auto& name : captures(page, "setAttribute\\('data-action', '([^']*)'\\)")) {
    if (!page_only.contains(name))
      sent.insert(name);
  }
  sent.merge(captures(page, "send\\('([^']*)'[,)]"));
  for (const auto& control : captures(page, "data-window=\"([^\"]*)\""))
    sent.insert("window-" + control);
  // The page's buttons and calls: a dozen names at the least.
  EXPECT_GT(sent.size(), 20u);

  auto host = host_names(/*launcher_only=*/false);
  for (const auto& name : sent)
    EXPECT_TRUE(host.contains(name)) << "the page sends \"" << name << "\", the host has no row";
}

TEST(ActionTable, EachLauncherRowSaysWhatFailedAndNoOtherDoes) {
  std::set<std::string_view> seen;
  for (const auto& row : action_table_traits()) {
    EXPECT_TRUE(seen.insert(row.name).second) << "two rows named \"" << row.name << '"';
    if (row.busy == ActionBusy::launcher)
      EXPECT_FALSE(row.failure_status.empty()) << row.name;
    else
      EXPECT_TRUE(row.failure_status.empty()) << row.name;
  }
}

TEST(ActionTable, UnknownNameIsAnOrdinaryActionAndNamesMatchByteForByte) {
  for (std::string_view name : {"no-such-action", "Start-codex", " start-codex", "start-codex "}) {
    auto traits = find_action_traits(name);
    EXPECT_EQ(traits.busy, ActionBusy::none) << name;
    EXPECT_TRUE(traits.failure_status.empty()) << name;
  }
  EXPECT_EQ(find_action_traits("start-codex").busy, ActionBusy::launcher);
  EXPECT_EQ(find_action_traits("restore-conversations").busy, ActionBusy::conversation);
  EXPECT_EQ(find_action_traits("window-close").busy, ActionBusy::during_conversation_work);
}

}  // namespace
}  // namespace velmora
