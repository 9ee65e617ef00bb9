// Writing settings.json: its exact layout and escaping, the folder it creates, who may read
// it, and its error.
#include "account/settings_store.h"

#include "core/records.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Whatever the umask and whatever an older version left there, the folder ends up 0700 and
// settings.json 0600 after a save.
TEST_F(SaveSettings, TheFolderIsOwnerOnlyAndTheFileReadableByItsOwnerOnly) {
  struct Case {
    const char* label;
    mode_t umask;
    std::optional<mode_t> folder_before;  // none: the folder does not exist yet
    std::optional<mode_t> file_before;    // none: no settings.json yet
  };
  const Case cases[] = {
      {"new folder, umask 022", 022, std::nullopt, std::nullopt},
      {"new folder, umask 0", 0, std::nullopt, std::nullopt},
      {"new folder, umask 077", 077, std::nullopt, std::nullopt},
      {"existing 0755 folder, no file", 022, 0755, std::nullopt},
      {"existing 0755 folder and 0644 file", 022, 0755, 0644},
      {"existing 0777 folder and 0666 file, umask 0", 0, 0777, 0666},
      {"existing 0700 folder and 0600 file", 022, 0700, 0600},
      {"existing 0500 folder is opened up for its owner", 022, 0500, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto folder = dir_ / ("case" + std::to_string(n++)) / "top.halvorin.velmora";
    auto path = folder / "settings.json";
    fs::create_directories(folder.parent_path());
    if (c.folder_before) {
      fs::create_directory(folder);
      if (c.file_before) {
        std::ofstream(path) << "{}\n";
        ASSERT_EQ(::chmod(path.c_str(), *c.file_before), 0);
      }
      ASSERT_EQ(::chmod(folder.c_str(), *c.folder_before), 0);
    }
    mode_t old_mask = ::umask(c.umask);
    auto saved = save_settings(Settings{}, path);
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(folder.parent_path()) & 0700, 0700u) << "a parent stays as it was made";
  }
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
