#include "support/desktop_stubs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace velmora::test {

namespace fs = std::filesystem;

DesktopStubs::DesktopStubs(bool fail) {
  char pattern[] = "/tmp/velmora-stubs.XXXXXX";
  char* made = ::mkdtemp(pattern);
  dir_ = made ? made : "/tmp/velmora-stubs";
  for (const char* name : {"gio", "xdg-open", "gdbus"}) {
    fs::path script = dir_ / name;
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s' \"" << name << "\" >> '" << (dir_ / "calls").string() << "'\n"
        << "for a in \"$@\"; do printf ' %s' \"$a\"; done >> '" << (dir_ / "calls").string()
        << "'\n"
        << "echo >> '" << (dir_ / "calls").string() << "'\n";
    if (fail)
      out << "echo '" << name << ": no handler available' >&2\nexit 1\n";
    out.close();
    ::chmod(script.c_str(), 0755);
  }
  if (const char* p = std::getenv("PATH"))
    old_path_ = p;
  ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
}

DesktopStubs::~DesktopStubs() {
  if (old_path_) {
    ::setenv("PATH", old_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> DesktopStubs::calls() const {
  std::ifstream in(dir_ / "calls");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace velmora::test
