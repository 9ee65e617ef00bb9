// Child programs: our `open` program (installed beside the binary) and the system programs
// that the launcher runs by absolute path. Programs are started with an argument vector,
// never through a shell, and awaited to their end.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ProgramOutput {
  int wait_status = 0;  // as waitpid gives it
  std::string standard_output;
  std::string standard_error;

  bool success() const;
};

// Runs `program` (an absolute path) with `arguments`, standard input from /dev/null, and
// collects both outputs. The error is the system's text when it could not be started.
// Blocking: call it on the blocking pool.
[[nodiscard]] std::expected<ProgramOutput, std::string> run_program(
    const std::filesystem::path& program,
    const std::vector<std::string>& arguments);

// The `open` program: VELMORA_OPEN_BIN when set, else "open" beside the running binary.
std::filesystem::path opener_program_path();
// run_program with the `open` program.
[[nodiscard]] std::expected<ProgramOutput, std::string> run_opener(
    const std::vector<std::string>& arguments);

// A run of the `open` program as an action's outcome: success when it exited with status 0;
// else the error of a program that could not be started, or its standard error (decoded,
// white space trimmed), or when that is empty "open " and the exit status in words. The error
// is never empty.
[[nodiscard]] std::expected<void, std::string> opener_result(
    const std::expected<ProgramOutput, std::string>& output);

// An exit status in words: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int wait_status);

}  // namespace velmora
