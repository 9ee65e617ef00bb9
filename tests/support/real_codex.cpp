#include "support/real_codex.h"

#include "support/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>

namespace velmora::test {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

std::string last_part(const std::string& text, std::size_t limit = 6000) {
  return text.size() <= limit ? text : "…" + text.substr(text.size() - limit);
}

// Starts `codex ARGS…` in the tests' private network, in a process group of its own, with
// HOME=`home`, in `cwd`, and pipes for its standard streams.
std::expected<Spawned, std::string> spawn_codex(const PrivateNetwork& network,
                                                const fs::path& codex,
                                                const std::vector<std::string>& args,
                                                const fs::path& home,
                                                const fs::path& cwd) {
  std::error_code ec;
  fs::create_directories(cwd, ec);
  const std::string program = codex.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  std::vector<std::string> env_text{
      "HOME=" + home.string(),
      "PATH=" + std::string(path ? path : "/usr/local/bin:/usr/bin:/bin"),
      "LANG=C.UTF-8",
      "NO_COLOR=1",
      "TERM=dumb",
  };
  std::vector<char*> argv, envp;
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = cwd.string();

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // A write to an app server that has ended must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  const int netns = network.fd();
  pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only system calls from here to exec: the parent has threads.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    if (::setns(netns, CLONE_NEWNET) != 0) {
      const char text[] = "real codex: cannot enter the private network\n";
      [[maybe_unused]] auto w = ::write(2, text, sizeof text - 1);
      ::_exit(126);
    }
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    const char text[] = "real codex: cannot run the program\n";
    [[maybe_unused]] auto w = ::write(2, text, sizeof text - 1);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return Spawned{pid, in[1], out[0], err[0]};
}

// Reads what is there on `fd` into `into`; false at the end of the stream.
bool read_some(int fd, std::string& into) {
  char chunk[65536];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Waits for the process to end by `until`, reaping it; its wait status, or none.
std::optional<int> wait_until(pid_t pid, Clock::time_point until) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return status;
    if (r < 0)
      return std::nullopt;
    if (Clock::now() >= until)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

const std::vector<CodexBuild>& codex_builds() {
  static const std::vector<CodexBuild> builds = [] {
    const fs::path modules = fs::path(VELMORA_TEST_SOURCE_DIR) / "node_modules";
    return std::vector<CodexBuild>{
        {"0.177.3", modules / "@openai" / "codex" / "bin" / "codex.js"},
        {"0.169.0", modules / "codex-cli-0169" / "bin" / "codex.js"},
    };
  }();
  return builds;
}

fs::path codex_program() {
  return codex_builds().front().program;
}

std::expected<std::string, std::string> codex_program_version(const fs::path& program) {
  if (!fs::exists(program))
    return std::unexpected(program.string() + " is missing: scripts/install-deps.sh installs it");
  auto spawned = spawn_codex(PrivateNetwork::shared(), program, {"--version"}, "/nonexistent", "/");
  if (!spawned)
    return std::unexpected(spawned.error());
  ::close(spawned->in);
  std::string out, err;
  while (read_some(spawned->out, out)) {
  }
  while (read_some(spawned->err, err)) {
  }
  ::close(spawned->out);
  ::close(spawned->err);
  auto status = wait_until(spawned->pid, Clock::now() + std::chrono::seconds(60));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ::kill(-spawned->pid, SIGKILL);
    return std::unexpected("codex --version failed: " + err);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

std::string CodexRun::describe() const {
  std::string command = "codex";
  for (const auto& a : args)
    command += " " + a;
  std::string how = timed_out    ? "was killed after its time-out"
                    : status < 0 ? "did not end normally"
                                 : "exited with status " + std::to_string(status);
  return command + " " + how + "; its standard error:\n" + last_part(err) +
         "\nits standard output:\n" + last_part(out, 2000);
}

CodexPeer::CodexPeer(fs::path program)
    : program_(std::move(program)), network_(PrivateNetwork::shared()), stub_(network_) {}

CodexRun CodexPeer::run(const fs::path& home,
                        const std::vector<std::string>& args,
                        std::chrono::seconds limit) {
  CodexRun run;
  run.args = args;
  auto spawned = spawn_codex(network_, program_, args, home, home / "work");
  if (!spawned) {
    run.err = spawned.error();
    return run;
  }
  ::close(spawned->in);
  const auto until = Clock::now() + limit;
  bool out_open = true, err_open = true;
  std::optional<int> status;
  bool killed = false;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? spawned->out : -1, POLLIN, 0},
                     {err_open ? spawned->err : -1, POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      out_open = read_some(spawned->out, run.out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      err_open = read_some(spawned->err, run.err);
    if (!status) {
      int s = 0;
      if (::waitpid(spawned->pid, &s, WNOHANG) == spawned->pid) {
        status = s;
        // What it left running in its group would hold the pipes open.
        ::kill(-spawned->pid, SIGKILL);
      }
    }
    if (!killed && Clock::now() >= until) {
      killed = true;
      run.timed_out = !status.has_value();
      ::kill(-spawned->pid, SIGKILL);
    }
  }
  ::close(spawned->out);
  ::close(spawned->err);
  if (!status)
    status = wait_until(spawned->pid, Clock::now() + std::chrono::seconds(30));
  if (status && WIFEXITED(*status) && !run.timed_out)
    run.status = WEXITSTATUS(*status);
  return run;
}

std::expected<std::string, CodexRun> CodexPeer::exec(const fs::path& home,
                                                     const std::string& prompt) {
  std::vector<std::string> args{"exec", "--skip-git-repo-check"};
  args.insert(args.end(), kCodexQuietOptions.begin(), kCodexQuietOptions.end());
  args.push_back(prompt);
  CodexRun r = run(home, args);
  static const std::regex session_id(R"(session id: ([0-9a-f-]{36}))");
  std::smatch m;
  if (!r.ok() || !std::regex_search(r.err, m, session_id))
    return std::unexpected(std::move(r));
  return m[1].str();
}

CodexRun CodexPeer::resume(const fs::path& home,
                           const std::string& thread_id,
                           const std::string& prompt) {
  std::vector<std::string> args{"exec", "--skip-git-repo-check"};
  args.insert(args.end(), kCodexQuietOptions.begin(), kCodexQuietOptions.end());
  args.insert(args.end(), {"resume", thread_id, prompt});
  return run(home, args);
}

CodexAppServer::CodexAppServer(CodexPeer& peer, const fs::path& home, std::chrono::seconds limit)
    : limit_(limit) {
  std::vector<std::string> args{"app-server"};
  args.insert(args.end(), kCodexQuietOptions.begin(), kCodexQuietOptions.end());
  auto spawned = spawn_codex(peer.network(), peer.program(), args, home, home / "work");
  if (!spawned) {
    stderr_ = spawned.error();
    ended_ = true;
    return;
  }
  pid_ = spawned->pid;
  in_ = spawned->in;
  out_ = spawned->out;
  err_ = spawned->err;
  stdout_reader_ = std::thread([this] { read_stdout(); });
  stderr_reader_ = std::thread([this] { read_stderr(); });
  json init = {{"clientInfo", {{"name", "velmora_tests"}, {"version", "1.0"}}},
               {"capabilities", {{"experimentalApi", true}}}};
  if (call("initialize", init)) {
    std::string line = json{{"method", "initialized"}}.dump() + "\n";
    [[maybe_unused]] auto w = ::write(in_, line.data(), line.size());
  }
}

CodexAppServer::~CodexAppServer() {
  if (in_ >= 0)
    ::close(in_);
  if (pid_ > 0) {
    auto status = wait_until(pid_, Clock::now() + std::chrono::seconds(20));
    ::kill(-pid_, SIGKILL);
    if (!status)
      wait_until(pid_, Clock::now() + std::chrono::seconds(30));
  }
  if (stdout_reader_.joinable())
    stdout_reader_.join();
  if (stderr_reader_.joinable())
    stderr_reader_.join();
  if (out_ >= 0)
    ::close(out_);
  if (err_ >= 0)
    ::close(err_);
}

void CodexAppServer::read_stdout() {
  std::string buffer;
  while (read_some(out_, buffer)) {
    std::size_t at;
    while ((at = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      json message = json::parse(line, nullptr, false);
      if (message.is_discarded())
        continue;
      std::lock_guard lock(mutex_);
      if (message.contains("id") && !message.contains("method"))
        replies_.push_back(std::move(message));
      else
        notifications_.push_back(std::move(message));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void CodexAppServer::read_stderr() {
  std::string chunk;
  while (read_some(err_, chunk)) {
    std::lock_guard lock(mutex_);
    stderr_ += chunk;
    chunk.clear();
  }
}

std::expected<json, json> CodexAppServer::call(const std::string& method, json params) {
  const long long id = next_id_++;
  auto failure = [&](json error) {
    std::lock_guard lock(mutex_);
    error["method"] = method;
    error["stderr"] = last_part(stderr_);
    return std::unexpected(std::move(error));
  };
  if (in_ < 0)
    return failure({{"message", "the app server did not start"}});
  std::string line =
      json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return failure({{"message", "cannot write to the app server"}});
  std::unique_lock lock(mutex_);
  const auto until = Clock::now() + limit_;
  for (;;) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if ((*it)["id"] == id) {
        json reply = std::move(*it);
        replies_.erase(it);
        lock.unlock();
        if (reply.contains("error"))
          return failure(reply["error"]);
        return reply["result"];
      }
    }
    if (ended_) {
      lock.unlock();
      return failure({{"message", "the app server ended before it answered"}});
    }
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) {
      lock.unlock();
      return failure({{"message", "no answer within the time-out"}});
    }
  }
}

std::vector<json> CodexAppServer::notifications() {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::string CodexAppServer::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

json all_source_kinds() {
  return json::array({"cli", "vscode", "exec", "appServer", "unknown"});
}

void write_stub_provider_config(const fs::path& codex_home, const std::string& base_url) {
  write_file(codex_home / "config.toml",
             "model_provider = \"stub\"\n"
             "model = \"stub-model\"\n"
             "model_reasoning_effort = \"low\"\n"
             "\n"
             "[model_providers.stub]\n"
             "name = \"Stub\"\n"
             "base_url = \"" +
                 base_url +
                 "\"\n"
                 "wire_api = \"responses\"\n"
                 "experimental_bearer_token = \"sk-maker-0001\"\n");
}

std::expected<RealCodexData, std::string> make_real_codex_data(CodexPeer& peer,
                                                               const fs::path& home) {
  RealCodexData data;
  data.home = home;
  write_stub_provider_config(data.codex_home(), peer.stub().base_url());
  std::string* ids[] = {&data.resumed, &data.renamed, &data.archived};
  const char* prompts[] = {"Fix the parser", "Write the changelog", "Tidy the imports"};
  for (int i = 0; i < 3; ++i) {
    auto id = peer.exec(home, prompts[i]);
    if (!id)
      return std::unexpected(id.error().describe());
    *ids[i] = *id;
  }
  auto step = [](const CodexRun& r) -> std::expected<void, std::string> {
    if (!r.ok())
      return std::unexpected(r.describe());
    return {};
  };
  if (auto r = step(peer.resume(home, data.resumed, "And add a test for it")); !r)
    return std::unexpected(r.error());
  std::vector<std::string> archive{"archive"};
  archive.insert(archive.end(), kCodexQuietOptions.begin(), kCodexQuietOptions.end());
  archive.push_back(data.archived);
  if (auto r = step(peer.run(home, archive)); !r)
    return std::unexpected(r.error());
  std::vector<std::string> queue{"queue"};
  queue.insert(queue.end(), kCodexQuietOptions.begin(), kCodexQuietOptions.end());
  queue.insert(queue.end(), {"--thread", data.renamed, "--message", data.queued});
  if (auto r = step(peer.run(home, queue)); !r)
    return std::unexpected(r.error());
  CodexAppServer server(peer, home);
  if (auto r = server.call("thread/name/set", {{"threadId", data.renamed}, {"name", data.name}});
      !r)
    return std::unexpected("thread/name/set: " + r.error().dump());
  // Paused, so that Codex does not start working on it by itself.
  if (auto r = server.call("thread/goal/set", {{"threadId", data.resumed},
                                               {"objective", data.goal},
                                               {"status", "paused"},
                                               {"tokenBudget", 50000},
                                               {"origin", "user"}});
      !r)
    return std::unexpected("thread/goal/set: " + r.error().dump());
  return data;
}

}  // namespace velmora::test
