// Writing settings.json: its exact layout and escaping, the folder it creates, and its error.
#include "account/settings_store.h"

#include "core/records.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class SaveSettings : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-settings.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) { return test::read_file(p); }

  fs::path dir_;
};

TEST_F(SaveSettings, WritesFiveLinesInFieldOrderWithEscapesAndOneFinalLineFeed) {
  Settings s;
  s.baseUrl = "https://relay.example";
  s.username = "张三 \"q\" \\ \x01\t/";
  s.debugPort = 9231;
  auto path = dir_ / "settings.json";
  ASSERT_TRUE(save_settings(s, path).has_value());
  EXPECT_EQ(read(path),
            "{\n"
            "  \"baseUrl\": \"https://relay.example\",\n"
            "  \"username\": \"张三 \\\"q\\\" \\\\ \\u0001\\t/\",\n"
            "  \"debugPort\": 9231\n"
            "}\n");
  auto back = parse_settings_record(read(path));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->baseUrl, s.baseUrl);
  EXPECT_EQ(back->username, s.username);
  EXPECT_EQ(back->debugPort, 9231);
}

TEST_F(SaveSettings, CreatesAMissingFolderAndReplacesTheWholeFile) {
  auto path = dir_ / "config" / "top.halvorin.velmora" / "settings.json";
  Settings s;
  s.username = "a much longer name than the next one";
  ASSERT_TRUE(save_settings(s, path).has_value());
  s.username = "b";
  ASSERT_TRUE(save_settings(s, path).has_value());
  EXPECT_EQ(parse_settings_record(read(path))->username, "b");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";
}

TEST_F(SaveSettings, AFolderThatCannotBeMadeGivesTheSystemTextAndKeepsNothing) {
  auto blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  auto result = save_settings(Settings{}, blocker / "settings.json");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(" (os error "), std::string::npos) << result.error();
  EXPECT_EQ(read(blocker), "x");
}

}  // namespace
}  // namespace velmora
