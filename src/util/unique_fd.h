// An open file descriptor with one owner: closed when the owner goes, moved but never copied.
#pragma once

#include <utility>

namespace velmora {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes `fd` over; a negative value holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the guard then holds nothing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (unless it is `fd` itself) and takes `fd` over; errno is left
  // as it was, so `reset(::open(…))` may still read why the open failed.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velmora
