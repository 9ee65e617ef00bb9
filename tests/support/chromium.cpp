#include "support/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace velmora::test {

HeadlessChromium::HeadlessChromium(const std::string& page_url) {
  char pattern[] = "/tmp/velmora-chromium.XXXXXX";
  if (char* made = ::mkdtemp(pattern))
    profile_dir_ = made;
  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--no-sandbox",
                                   "--headless=new",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--remote-debugging-port=0",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--user-data-dir=" + profile_dir_.string(),
                                   page_url};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  auto port_file = profile_dir_ / "DevToolsActivePort";
  for (int i = 0; i < 600 && pid_ > 0; ++i) {
    std::ifstream in(port_file);
    unsigned port = 0;
    if (in >> port && port > 0 && port < 65536) {
      port_ = static_cast<std::uint16_t>(port);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

HeadlessChromium::~HeadlessChromium() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(profile_dir_, ec);
}

void HeadlessChromium::kill() {
  if (pid_ <= 0)
    return;
  ::kill(-pid_, SIGKILL);  // the whole group: browser, zygote and renderers
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string HeadlessChromium::fixture_page_url() {
  return "file://" + (std::filesystem::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" /
                      "codex-page" / "index.html")
                         .string();
}

}  // namespace velmora::test
