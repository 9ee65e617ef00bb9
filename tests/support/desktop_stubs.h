// Stand-ins for the desktop's helpers (`gio`, `xdg-open`, `gdbus`) found first on PATH, so
// our `open` program hands URLs, folders and reveals to them instead of a real browser or
// file manager. Each call is recorded as one line: the program's name and its arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class DesktopStubs {
 public:
  // `fail`: every helper writes "<name>: no handler available" to standard error and exits 1.
  explicit DesktopStubs(bool fail = false);
  ~DesktopStubs();
  DesktopStubs(const DesktopStubs&) = delete;
  DesktopStubs& operator=(const DesktopStubs&) = delete;

  std::vector<std::string> calls() const;

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
};

}  // namespace velmora::test
