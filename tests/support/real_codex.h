// Codex's command-line program (npm @openai/codex, as scripts/install-deps.sh installs it) as a
// test peer: every run has a scratch HOME, a time-out and the private network of the tests,
// where the only thing it can reach is the Responses stub. What it makes of a data folder is
// read back the way Codex reads it: `codex exec resume`, and `codex app-server`'s JSON-RPC
// over stdio (thread/list, thread/read, thread/resume, thread/goal/get, thread/queue/list).
#pragma once

#include "support/private_network.h"
#include "support/responses_stub.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// The Codex builds the tests run against, as package.json pins them: the newest first
// ("@openai/codex"), then the one before it (the alias "codex-cli-0169").
struct CodexBuild {
  std::string name;               // "0.177.3", for test names and messages
  std::filesystem::path program;  // its bin/codex.js in the source tree's node_modules
};
const std::vector<CodexBuild>& codex_builds();
// The newest installed program.
std::filesystem::path codex_program();
// The version a program reports ("codex-cli 0.177.3"), or why it could not be run.
std::expected<std::string, std::string> codex_program_version(
    const std::filesystem::path& program = codex_program());

struct CodexRun {
  std::vector<std::string> args;
  int status = -1;  // exit status; -1 when it was killed or did not end
  bool timed_out = false;
  std::string out;
  std::string err;

  bool ok() const { return status == 0 && !timed_out; }
  // The command, how it ended and what it wrote to standard error, for failure messages.
  std::string describe() const;
};

// Options that every run gets: no analytics export, which would wait for a name server that
// the private network does not have.
inline const std::vector<std::string> kCodexQuietOptions = {"-c", "analytics.enabled=false"};

class CodexPeer {
 public:
  explicit CodexPeer(std::filesystem::path program = codex_program());
  ResponsesStub& stub() { return stub_; }
  const PrivateNetwork& network() const { return network_; }
  const std::filesystem::path& program() const { return program_; }

  // Runs `codex ARGS…` with HOME=`home` in the folder `home`/work (made when missing).
  CodexRun run(const std::filesystem::path& home,
               const std::vector<std::string>& args,
               std::chrono::seconds limit = std::chrono::seconds(120));
  // `codex exec` of one prompt in a new thread; the thread's id, or the run that failed.
  std::expected<std::string, CodexRun> exec(const std::filesystem::path& home,
                                            const std::string& prompt);
  // `codex exec resume ID PROMPT`.
  CodexRun resume(const std::filesystem::path& home,
                  const std::string& thread_id,
                  const std::string& prompt);

 private:
  std::filesystem::path program_;
  const PrivateNetwork& network_;
  ResponsesStub stub_;
};

// `codex app-server` in a scratch HOME; JSON-RPC requests one at a time, with a time-out each.
class CodexAppServer {
 public:
  CodexAppServer(CodexPeer& peer,
                 const std::filesystem::path& home,
                 std::chrono::seconds limit = std::chrono::seconds(120));
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  // The request's result, or its error object (a JSON-RPC error, or {"message": …} when the
  // server ended or did not answer in time) with the server's standard error under "stderr".
  std::expected<nlohmann::json, nlohmann::json> call(
      const std::string& method,
      nlohmann::json params = nlohmann::json::object());
  // Every notification so far.
  std::vector<nlohmann::json> notifications();
  std::string stderr_text();

 private:
  void read_stdout();
  void read_stderr();

  std::chrono::seconds limit_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  long long next_id_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<nlohmann::json> replies_;
  std::vector<nlohmann::json> notifications_;
  std::string stderr_;
  bool ended_ = false;
  std::thread stdout_reader_, stderr_reader_;
};

// Every source kind that Codex records, for thread/list (which lists only interactive threads
// when none is given).
nlohmann::json all_source_kinds();

// Conversation data made by Codex itself, in HOME/.codex: three `codex exec` threads against the
// stub; the first resumed (two turns) and given a goal, the second renamed and given a queued
// follow-up, the third archived with `codex archive`.
struct RealCodexData {
  std::filesystem::path home;
  std::string resumed;   // two turns, a goal
  std::string renamed;   // one turn, a name, a queued follow-up
  std::string archived;  // one turn, archived
  std::string name = "Renamed by Codex";
  std::string goal = "Ship the parser fix";
  std::string queued = "Then run the whole suite";

  std::filesystem::path codex_home() const { return home / ".codex"; }
  std::vector<std::string> threads() const { return {resumed, renamed, archived}; }
};
// config.toml and auth.json of a user whose own provider table points at the stub.
void write_stub_provider_config(const std::filesystem::path& codex_home,
                                const std::string& base_url);
// Makes the data; the reason (with Codex's standard error) when a step failed.
std::expected<RealCodexData, std::string> make_real_codex_data(CodexPeer& peer,
                                                               const std::filesystem::path& home);

}  // namespace velmora::test
