// A temporary HOME (and XDG_CONFIG_HOME inside it) for one test; restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::test {

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/velmora-home.XXXXXX";
    char* made = ::mkdtemp(pattern);
    path_ = made ? made : "/tmp/velmora-home";
    save("HOME", old_home_);
    save("XDG_CONFIG_HOME", old_config_);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_config_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path config_dir() const { return path_ / ".config" / "top.halvorin.velmora"; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name))
      slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_config_;
};

}  // namespace velmora::test
