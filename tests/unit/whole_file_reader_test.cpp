// The one whole-file reader on real files: what it reads, and why it refuses what it cannot
// read (a missing file told apart from the rest). It never waits on a FIFO.
#include "support/files.h"
#include "support/temp_home.h"
#include "util/file_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <string>

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class WholeFileReader : public testing::Test {
 protected:
  test::TempHome home;
  fs::path dir = home.path();
};

TEST_F(WholeFileReader, ReadsEveryByteUpToTheLimit) {
  // Longer than one read, with every byte value (NUL, CR, LF, Ctrl-Z among them).
  std::string bytes;
  for (std::size_t i = 0; i < 200 * 1024 + 7; ++i)
    bytes += static_cast<char>(i * 31 % 256);
  const struct {
    const char* name;
    std::string content;
    std::size_t limit;
  } cases[] = {
      {"binary", bytes, std::numeric_limits<std::size_t>::max()},
      {"empty", "", std::numeric_limits<std::size_t>::max()},
      {"at_the_limit", std::string(kMiB, 'x'), kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / c.name, c.content);
    auto read = read_whole_file(dir / c.name, c.limit);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, c.content);
  }
}

TEST_F(WholeFileReader, SaysWhyItCannotRead) {
  test::write_file(dir / "file", "x");
  test::write_file(dir / "long", std::string(kMiB + 1, 'x'));
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  const struct {
    const char* name;
    fs::path path;
    bool missing;
    int os_error;
    std::string text;
  } cases[] = {
      {"missing", dir / "absent", true, ENOENT, "No such file or directory (os error 2)"},
      {"dangling_link", dir / "dangling", true, ENOENT, "No such file or directory (os error 2)"},
      {"below_a_file", dir / "file" / "child", true, ENOTDIR, "Not a directory (os error 20)"},
      {"folder", dir / "folder", false, 0, std::string(kNotRegularFile)},
      {"fifo", dir / "fifo", false, 0, std::string(kNotRegularFile)},
      {"device", "/dev/null", false, 0, std::string(kNotRegularFile)},
      {"too_long", dir / "long", false, 0, "文件超过 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run aside, so that a reader stuck opening the FIFO fails the test instead of hanging it.
    auto reading = std::async(std::launch::async, [&] { return read_whole_file(c.path, kMiB); });
    if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader waits for a writer";
      // A writer lets the stuck open go on, so that the read ends.
      int writer = ::open(c.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (writer >= 0)
        ::close(writer);
    }
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().missing, c.missing);
    EXPECT_EQ(read.error().os_error, c.os_error);
    EXPECT_EQ(read.error().text, c.text);
  }
}

}  // namespace
}  // namespace velmora
