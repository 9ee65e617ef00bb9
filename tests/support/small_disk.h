// A small file system of its own for the tests of a full disk: a tmpfs, or an ext4 image with
// 1 KiB blocks mounted through a loop device (a page of a mapped file then spans four blocks, so
// a page that was written in part can still need blocks when it is touched). Mounting needs the
// rights to mount; without them `mount` gives the reason and the test skips. Also a routine run
// in a child process, so that a signal that ends it is observed rather than suffered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::test {

enum class SmallDiskKind { tmpfs, ext4_small_blocks };

class SmallDisk {
 public:
  // Mounts a file system of `bytes` at `folder` (made when missing); the image of ext4 lies
  // beside the folder.
  static std::expected<SmallDisk, std::string> mount(SmallDiskKind kind,
                                                     const std::filesystem::path& folder,
                                                     std::uint64_t bytes = 4 * 1024 * 1024);
  SmallDisk(SmallDisk&& other) noexcept;
  SmallDisk& operator=(SmallDisk&&) = delete;
  SmallDisk(const SmallDisk&) = delete;
  ~SmallDisk();  // unmounts

  const std::filesystem::path& root() const { return root_; }
  static std::string name(SmallDiskKind kind);

  // Fills the file system with one file until a write fails, then gives back `left` bytes of
  // it (in whole blocks), so that exactly that much is free.
  void fill_leaving(std::uint64_t left);
  // Removes the filling.
  void unfill();
  std::uint64_t free_bytes() const;

 private:
  SmallDisk() = default;
  std::filesystem::path root_;
  std::filesystem::path image_;
};

// How a routine run in a child process ended: its exit code, or the signal that ended it, and
// the text it handed back.
struct ChildRun {
  bool signaled = false;
  int signal = 0;
  int exit_code = -1;
  std::string text;
  std::string describe() const;
};
// Runs `work` in a forked child; its return value is the child's text, and its exit code is 0
// when `work` says it succeeded.
ChildRun run_in_child(const std::function<bool(std::string& text)>& work);

}  // namespace velmora::test
