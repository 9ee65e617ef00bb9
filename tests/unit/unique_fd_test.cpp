// The descriptor guard: it closes what it owns exactly once, and nothing it has handed on.
#include "util/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace velmora {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Both ends of a new pipe, each in a guard.
std::pair<UniqueFd, UniqueFd> new_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoes) {
  int raw = -1;
  {
    auto [read_end, write_end] = new_pipe();
    raw = read_end.get();
    ASSERT_TRUE(is_open(raw));
    EXPECT_TRUE(read_end);
  }
  EXPECT_FALSE(is_open(raw));
  EXPECT_FALSE(UniqueFd()) << "an empty guard holds nothing";
  EXPECT_FALSE(UniqueFd(-1));
}

TEST(UniqueFd, MovingHandsTheDescriptorOnAndTheSourceClosesNothing) {
  auto [read_end, write_end] = new_pipe();
  const int raw = read_end.get();
  UniqueFd moved(std::move(read_end));
  EXPECT_EQ(moved.get(), raw);
  EXPECT_EQ(read_end.get(), -1);
  read_end = UniqueFd();  // the moved-from guard ends: the descriptor stays open
  EXPECT_TRUE(is_open(raw));

  // Assigning over a guard closes what it held before.
  const int other = write_end.get();
  write_end = std::move(moved);
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(write_end.get(), raw);
  EXPECT_TRUE(is_open(raw));

  // Moving a guard onto itself keeps the descriptor.
  UniqueFd& same = write_end;
  write_end = std::move(same);
  EXPECT_EQ(write_end.get(), raw);
  EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosingAndResetClosesWhatWasHeld) {
  auto [read_end, write_end] = new_pipe();
  const int raw = read_end.get();
  int released = read_end.release();
  EXPECT_EQ(released, raw);
  EXPECT_FALSE(read_end);
  EXPECT_TRUE(is_open(raw));
  read_end.reset(released);

  read_end.reset(raw);  // the same descriptor again: still owned, still open
  EXPECT_TRUE(is_open(raw));

  read_end.reset(::open("/nonexistent-velmora-path", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(read_end);
  EXPECT_FALSE(is_open(raw));
}

}  // namespace
}  // namespace velmora
