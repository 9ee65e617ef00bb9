// The first archives a process opens, opened by many threads at once: each is writable. Every
// round is a child process of its own, forked before this process has touched the zip library,
// so that in each the library sets itself up while the threads race.
#include "util/zip_archive.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(ZipArchiveFirstOpens, ArchivesOpenedForWritingAtOnceByManyThreadsAreWritable) {
  test::TempHome home;
  // Without the guard, one to two rounds in a hundred saw an open refused as "Read-only
  // archive" (7 of 400 here).
  constexpr int kRounds = 400;
  constexpr int kThreads = 8;
  int failed_rounds = 0;
  std::string first_error;
  for (int round = 0; round < kRounds; ++round) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      std::atomic<bool> go{false};
      std::atomic<int> refused{0};
      std::string error;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          while (!go.load())
            std::this_thread::yield();
          fs::path path = home.path() / ("r" + std::to_string(round) + "-" + std::to_string(t));
          auto opened = ZipArchive::open(path, ZIP_CREATE | ZIP_TRUNCATE);
          if (!opened && refused.fetch_add(1) == 0)
            error = opened.error();
        });
      }
      go = true;
      for (auto& thread : threads)
        thread.join();
      if (refused > 0)
        (void)!::write(report[1], error.data(), error.size());
      ::_exit(refused > 0 ? 1 : 0);
    }
    ::close(report[1]);
    char text[256];
    ssize_t n = ::read(report[0], text, sizeof text);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " ended by a signal";
    if (WEXITSTATUS(status) != 0) {
      ++failed_rounds;
      if (first_error.empty() && n > 0)
        first_error.assign(text, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(failed_rounds, 0) << "first refusal: " << first_error;
}

}  // namespace
}  // namespace velmora
