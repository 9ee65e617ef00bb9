// The shared file helpers on real files: the atomic write under faults that really fail (as
// root too), permissions, folders, the home folder, existence and the newest-first order.
#include "util/file_helpers.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;

void put_file(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Leftover temporary files of a write to `name`: ".{name}.velmora-…".
std::vector<std::string> leftovers(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : entries(dir)) {
    if (e.starts_with("." + name + ".velmora-"))
      out.push_back(e);
  }
  return out;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

class FileHelpers : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-files.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Searchable by others, for the tests that drop to another user.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::others_read);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Child processes report through their exit status and standard error.
[[noreturn]] void child_result(bool ok, const std::string& detail) {
  std::fputs(detail.c_str(), stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST_F(FileHelpers, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "settings.json";
  put_file(target, std::string(5000, 'o'));
  ASSERT_TRUE(write_file_atomically(target, "{\"new\":true}").has_value());
  EXPECT_EQ(read_file(target), "{\"new\":true}");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(write_file_atomically(dir_ / "fresh.bin", std::string("\0\xff\n", 3)).has_value());
  EXPECT_EQ(read_file(dir_ / "fresh.bin"), std::string("\0\xff\n", 3));
  EXPECT_TRUE(leftovers(dir_, "fresh.bin").empty());
}

TEST_F(FileHelpers, NewFileHasCreationPermissionsNotThoseOfTheFileItReplaces) {
  struct Case {
    mode_t umask;
    mode_t old_mode;  // 0: no file before
  } cases[] = {{022, 0}, {022, 0600}, {022, 0777}, {077, 0644}, {002, 0400}, {0, 0700}};
  for (const auto& c : cases) {
    UmaskScope mask(c.umask);
    fs::path target = dir_ / "auth.json";
    fs::remove(target);
    if (c.old_mode)
      put_file(target, "old", c.old_mode);
    ASSERT_TRUE(write_file_atomically(target, "new").has_value());
    EXPECT_EQ(mode_of(target), 0666 & ~c.umask)
        << std::oct << "umask " << c.umask << " old " << c.old_mode;
    EXPECT_EQ(read_file(target), "new");
  }
}

TEST_F(FileHelpers, CreatesMissingParentFolders) {
  UmaskScope mask(027);
  fs::path target = dir_ / "a" / "b" / "c" / "config.toml";
  ASSERT_TRUE(write_file_atomically(target, "model = \"x\"\n").has_value());
  EXPECT_EQ(read_file(target), "model = \"x\"\n");
  for (auto p : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(p), 0750u) << p;
  }
}

TEST_F(FileHelpers, ZeroLengthWritesAnEmptyFile) {
  fs::path target = dir_ / "session_index.jsonl";
  put_file(target, "line\n");
  ASSERT_TRUE(write_file_atomically(target, "").has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  fs::path config = dir_ / ".codex" / "config.toml";
  ASSERT_TRUE(create_empty_file_atomically(config).has_value());
  EXPECT_TRUE(fs::is_regular_file(config));
  EXPECT_EQ(fs::file_size(config), 0u);
  EXPECT_EQ(entries(dir_ / ".codex"), std::vector<std::string>{"config.toml"});
}

TEST_F(FileHelpers, BareFileNameIsWrittenInTheCurrentFolder) {
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto result = write_file_atomically("plain.json", "{}");
  fs::current_path(before);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(read_file(dir_ / "plain.json"), "{}");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"plain.json"});
}

TEST_F(FileHelpers, FailuresLeaveTheTargetAndNoTemporaryFile) {
  put_file(dir_ / "blocker", "i am a file");
  fs::create_directories(dir_ / "occupied" / "inside");
  struct Case {
    const char* label;
    fs::path target;
    int os_error;
    std::string error;
  } cases[] = {
      // The parent is an ordinary file: the folder cannot be made.
      {"parent_is_a_file", dir_ / "blocker" / "x.json", EEXIST, "File exists (os error 17)"},
      {"grandparent_is_a_file", dir_ / "blocker" / "sub" / "x.json", ENOTDIR,
       "Not a directory (os error 20)"},
      // The rename fails: the target is a folder that is not empty.
      {"rename_over_a_folder", dir_ / "occupied", EISDIR, "Is a directory (os error 21)"},
      {"empty_path", fs::path(), 0, "文件路径无效。"},
      {"root_alone", fs::path("/"), 0, "文件路径无效。"},
  };
  auto before = entries(dir_);
  for (const auto& c : cases) {
    auto result = write_file_atomically(c.target, "new content");
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().os_error, c.os_error) << c.label;
    EXPECT_EQ(result.error().text, c.error) << c.label;
    EXPECT_EQ(entries(dir_), before) << c.label;
  }
  EXPECT_EQ(read_file(dir_ / "blocker"), "i am a file");
  EXPECT_EQ(entries(dir_ / "occupied"), std::vector<std::string>{"inside"});
  EXPECT_FALSE(create_empty_file_atomically(dir_ / "occupied").has_value());
  EXPECT_EQ(entries(dir_), before);
}

TEST_F(FileHelpers, WriteErrorAfterAPartialWriteKeepsTheOldContent) {
  // A file-size limit of 4 bytes: the first write is cut short, the next one fails. This stops
  // root as well, unlike permission bits.
  fs::path target = dir_ / "settings.json";
  put_file(target, "old");
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = 4;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
          child_result(false, "setrlimit");
        auto result = write_file_atomically(target, std::string(100, 'n'));
        ::setrlimit(RLIMIT_FSIZE, &saved);  // the death test's own report is a file too
        bool ok = !result && result.error().os_error == EFBIG &&
                  result.error().text == "File too large (os error 27)" &&
                  read_file(target) == "old" && leftovers(dir_, "settings.json").empty();
        child_result(ok, result ? "written" : result.error().text);
      },
      testing::ExitedWithCode(0), "File too large \\(os error 27\\)");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(FileHelpers, ReadOnlyFolderRefusesAnotherUser) {
  // Permission bits do not stop root, so the write runs as the user "nobody".
  fs::path folder = dir_ / "readonly";
  fs::create_directory(folder);
  put_file(folder / "settings.json", "old");
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
          child_result(false, "setuid");
        auto result = write_file_atomically(folder / "settings.json", "new");
        bool ok = !result && result.error().os_error == EACCES &&
                  result.error().text == "Permission denied (os error 13)" &&
                  read_file(folder / "settings.json") == "old" &&
                  entries(folder) == std::vector<std::string>{"settings.json"};
        child_result(ok, result ? "written" : result.error().text);
      },
      testing::ExitedWithCode(0), "Permission denied \\(os error 13\\)");
}

// The names created in a folder while `write` runs, seen through inotify.
std::vector<std::string> names_created_during(const fs::path& dir,
                                              const std::function<void()>& write) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0)
    return {"inotify unavailable"};
  ::inotify_add_watch(fd, dir.c_str(), IN_CREATE);
  write();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len)
        names.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return names;
}

TEST_F(FileHelpers, TemporaryFileIsNamedAfterTheTargetBesideIt) {
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    std::string name;
    std::string temp_pattern;
  } cases[] = {
      {"settings.json", "\\.settings\\.json\\.velmora-" + uuid + "\\.tmp"},
      {"\xff\xfe.json", "\\.data\\.velmora-" + uuid + "\\.tmp"},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto created = names_created_during(
        dir_, [&] { ASSERT_TRUE(write_file_atomically(dir_ / c.name, "x").has_value()); });
    ASSERT_EQ(created.size(), 1u) << c.temp_pattern;
    EXPECT_TRUE(std::regex_match(created[0], std::regex(c.temp_pattern))) << created[0];
    EXPECT_FALSE(fs::exists(dir_ / created[0]));
    EXPECT_EQ(read_file(dir_ / c.name), "x");
  }
}

TEST_F(FileHelpers, ConcurrentWritersEachLeaveOneWholeVersion) {
  fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomically(target, std::string(65536, 'a')).has_value());
  std::atomic<int> writers_done = 0;
  std::atomic<int> torn = 0;
  auto writer = [&](char fill) {
    for (int i = 0; i < 40; ++i) {
      if (!write_file_atomically(target, std::string(65536, fill)))
        ++torn;
    }
    ++writers_done;
  };
  std::thread w1(writer, 'b'), w2(writer, 'c');
  while (writers_done < 2) {
    std::string seen = read_file(target);
    if (seen.size() != 65536 || seen.find_first_not_of(seen.front()) != std::string::npos)
      ++torn;
  }
  w1.join();
  w2.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FileHelpers, EnsureDirAllCreatesTreesAndReportsTheSystemText) {
  put_file(dir_ / "file", "x");
  EXPECT_TRUE(ensure_dir_all(dir_ / "x" / "y" / "z").has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y" / "z"));
  EXPECT_TRUE(ensure_dir_all(dir_ / "x" / "y").has_value()) << "an existing folder is success";
  EXPECT_TRUE(ensure_dir_all(dir_ / "x" / "y" / "").has_value()) << "a trailing separator too";
  auto over_a_file = ensure_dir_all(dir_ / "file");
  ASSERT_FALSE(over_a_file);
  EXPECT_EQ(over_a_file.error().os_error, EEXIST);
  EXPECT_EQ(over_a_file.error().text, "File exists (os error 17)");
  auto below_a_file = ensure_dir_all(dir_ / "file" / "sub");
  ASSERT_FALSE(below_a_file);
  EXPECT_EQ(below_a_file.error().os_error, ENOTDIR);
  EXPECT_EQ(below_a_file.error().text, "Not a directory (os error 20)");
}

TEST(ResolveHomeDir, HomeThenTheUserDatabaseThenTheFixedText) {
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  ::setenv("HOME", "/srv/some home", 1);
  EXPECT_EQ(resolve_home_dir().value(), fs::path("/srv/some home"));

  ::setenv("HOME", "", 1);
  const passwd* record = ::getpwuid(::getuid());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(resolve_home_dir().value(), fs::path(record->pw_dir));
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  // A user id with no account record: no home folder at all, with HOME unset or empty.
  for (bool empty_home : {false, true}) {
    EXPECT_EXIT(
        {
          if (empty_home) {
            ::setenv("HOME", "", 1);
          } else {
            ::unsetenv("HOME");
          }
          if (::getpwuid(54321) != nullptr)
            child_result(false, "uid 54321 has a record");
          if (::setgid(54321) != 0 || ::setuid(54321) != 0)
            child_result(false, "setuid");
          auto home = resolve_home_dir();
          child_result(!home && home.error() == "无法确定用户目录。",
                       home ? home->string() : home.error());
        },
        testing::ExitedWithCode(0), "无法确定用户目录。");
  }
}

TEST_F(FileHelpers, CheckPathExistsFollowsLinks) {
  put_file(dir_ / "file", "x");
  fs::create_symlink(dir_ / "file", dir_ / "good-link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling-link");
  EXPECT_TRUE(check_path_exists(dir_ / "file"));
  EXPECT_TRUE(check_path_exists(dir_));
  EXPECT_TRUE(check_path_exists(dir_ / "good-link"));
  EXPECT_FALSE(check_path_exists(dir_ / "dangling-link"));
  EXPECT_FALSE(check_path_exists(dir_ / "missing"));
  EXPECT_FALSE(check_path_exists(dir_ / "file" / "under-a-file"));
  EXPECT_FALSE(check_path_exists(fs::path()));
}

TEST_F(FileHelpers, NewestFirstWithNanosecondsAndUnreadableTimesLastInListingOrder) {
  auto touch = [&](const char* name, time_t sec, long nsec) {
    put_file(dir_ / name, name);
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  };
  touch("a", 1000, 500);
  touch("b", 1000, 700);
  touch("c", 999, 999999999);
  touch("d", 1000, 500);                               // the same time as a
  fs::create_symlink(dir_ / "b", dir_ / "link-to-b");  // its own time is now; b's counts
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  std::vector<fs::path> listed;
  for (const char* n : {"gone-1", "a", "dangling", "b", "link-to-b", "c", "gone-2", "d"}) {
    listed.push_back(dir_ / n);
  }
  std::stable_sort(listed.begin(), listed.end(), is_newer_by_mtime);
  std::vector<std::string> order;
  for (const auto& p : listed)
    order.push_back(p.filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "link-to-b", "a", "d", "c", "gone-1", "dangling",
                                             "gone-2"}));
  EXPECT_FALSE(is_newer_by_mtime(dir_ / "a", dir_ / "d"));
  EXPECT_FALSE(is_newer_by_mtime(dir_ / "d", dir_ / "a"));
  EXPECT_FALSE(is_newer_by_mtime(dir_ / "gone-1", dir_ / "gone-2"));
}

TEST(IoErrorText, DescriptionThenTheErrorNumber) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(9999), "Unknown error 9999 (os error 9999)");
  EXPECT_TRUE(map_io_error_text(std::nullopt).has_value());
  EXPECT_EQ(map_io_error_text(std::error_code(ENOENT, std::system_category())).error().text,
            "No such file or directory (os error 2)");
  EXPECT_EQ(map_io_error_text(std::make_error_code(std::errc::permission_denied)).error().text,
            "Permission denied (os error 13)");
}

TEST(IoError, CarriesTheErrorNumberOfTheSystemsCodesOnly) {
  const struct {
    const char* name;
    std::error_code code;
    int os_error;
    std::string text;
  } cases[] = {
      {"system", std::error_code(ENOSPC, std::system_category()), ENOSPC,
       "No space left on device (os error 28)"},
      {"generic", std::make_error_code(std::errc::read_only_file_system), EROFS,
       "Read-only file system (os error 30)"},
      {"other_category", std::make_error_code(std::io_errc::stream), 0,
       std::make_error_code(std::io_errc::stream).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileError error = io_error(c.code);
    EXPECT_EQ(error.os_error, c.os_error);
    EXPECT_EQ(error.text, c.text);
    EXPECT_EQ(error.text, io_error_text(c.code));
  }
  EXPECT_EQ(io_error(EDQUOT).os_error, EDQUOT);
  EXPECT_EQ(io_error(EDQUOT).text, io_error_text(EDQUOT));
}

}  // namespace
}  // namespace velmora
