// crash_step NAME [ARGS…]: runs the named step once. Exit status 0: the step reported success;
// 1: it reported a failure; 2: no such step.
#include "crash/crash_step.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace velmora::test {

namespace {

std::map<std::string, CrashStep>& steps() {
  static std::map<std::string, CrashStep> table;
  return table;
}

}  // namespace

bool register_crash_step(const char* name, CrashStep step) {
  steps()[name] = step;
  return true;
}

}  // namespace velmora::test

int main(int argc, char** argv) {
  using velmora::test::steps;
  if (argc < 2 || !steps().contains(argv[1])) {
    std::fprintf(stderr, "usage: crash_step STEP [ARGS…]; steps:");
    for (const auto& [name, step] : steps())
      std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // The marker the fault injection counts from: everything before it is the program's start.
  int marker = ::open("/velmora-crash-step-begins", O_RDONLY | O_CLOEXEC);
  if (marker >= 0)
    ::close(marker);
  int status = steps().at(argv[1])(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
