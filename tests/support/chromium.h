// Debian's headless Chromium standing in for Codex: started on the Codex-shaped fixture page
// with a remote-debugging port of its own choosing, read back from DevToolsActivePort.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::test {

class HeadlessChromium {
 public:
  // Starts Chromium on `page_url` and waits until its DevTools port is known.
  explicit HeadlessChromium(const std::string& page_url);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Kills the browser with SIGKILL and reaps it.
  void kill();

  // The fixture page's address (file://).
  static std::string fixture_page_url();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path profile_dir_;
};

}  // namespace velmora::test
