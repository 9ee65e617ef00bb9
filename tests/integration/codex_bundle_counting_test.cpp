// The stand-in Codex.app with its counting relay (CodexBundleOptions::count_devtools) against
// real Chromium: the relay holds the port it was given for Codex's process tree, lists Chromium's
// targets on that port, and counts each WebSocket message once however its frames are cut and
// written, and the page's Runtime.bindingCalled events, as a client of its own counts them.
#include "devtools/endpoint_owner.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/endpoint_owners.h"
#include "support/eventually.h"
#include "support/loopback_listener.h"
#include "support/run_task.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A plain TCP client on 127.0.0.1 whose reads give up after 30 s (a relay that holds bytes back
// fails the test instead of hanging it).
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // Writes `bytes` in pieces of `piece` bytes, each its own system call.
  void write(const std::string& bytes, std::size_t piece = SIZE_MAX) {
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t n = std::min(piece, bytes.size() - at);
      ssize_t written = ::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL);
      if (written <= 0)
        throw std::runtime_error("send failed");
      at += static_cast<std::size_t>(written);
    }
  }

  // Exactly `n` bytes (fewer only when the peer closed or the read timed out).
  std::string read(std::size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }

  // Up to and including `end`.
  std::string read_until(const std::string& end) {
    std::size_t at;
    while ((at = buffer_.find(end)) == std::string::npos && fill()) {
    }
    if (at == std::string::npos)
      return {};
    std::string out = buffer_.substr(0, at + end.size());
    buffer_.erase(0, out.size());
    return out;
  }

  // Whether a byte is waiting, without blocking.
  bool readable() {
    if (!buffer_.empty())
      return true;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

struct HttpAnswer {
  std::string head;
  std::string body;
};

HttpAnswer http_get(Connection& c, std::uint16_t port, const std::string& target) {
  c.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  HttpAnswer answer{c.read_until("\r\n\r\n"), {}};
  std::string lower = answer.head;
  for (auto& ch : lower)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto at = lower.find("content-length:");
  if (at != std::string::npos)
    answer.body = c.read(std::stoul(answer.head.substr(at + 15)));
  return answer;
}

// One client frame, masked as a client's must be; the length in 7, 16 or 64 bits as it needs.
std::string client_frame(int opcode, bool fin, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift : {8, 0})
      frame += static_cast<char>((n >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((n >> shift) & 0xff);
  }
  static std::mt19937 random(7);
  char key[4];
  for (auto& k : key)
    k = static_cast<char>(random());
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

// The WebSocket client of the test: sends messages cut as asked, reads whole messages.
class DevToolsClient {
 public:
  DevToolsClient(std::uint16_t port, const std::string& path) : c_(port) {
    c_.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    upgraded_ = c_.read_until("\r\n\r\n").starts_with("HTTP/1.1 101");
  }

  bool upgraded() const { return upgraded_; }

  // A message in `pieces` data frames (a ping between each two), written `write_piece` bytes
  // per system call.
  void send(const std::string& text, int pieces, std::size_t write_piece) {
    std::string bytes;
    const std::size_t step = text.size() / pieces;
    for (int i = 0; i < pieces; ++i) {
      std::size_t from = i * step;
      std::size_t to = i == pieces - 1 ? text.size() : from + step;
      bytes += client_frame(i == 0 ? 1 : 0, i == pieces - 1, text.substr(from, to - from));
      if (i != pieces - 1)
        bytes += client_frame(9, true, "ping");
    }
    c_.write(bytes, write_piece);
    ++sent_;
  }

  // The next whole message from Chromium (control frames are skipped); nullopt when none came.
  std::optional<std::string> next() {
    std::string message;
    for (;;) {
      std::string head = c_.read(2);
      if (head.size() < 2)
        return std::nullopt;
      const int opcode = head[0] & 0x0f;
      const bool fin = head[0] & 0x80;
      std::uint64_t n = head[1] & 0x7f;
      if (n >= 126) {
        std::string ext = c_.read(n == 126 ? 2 : 8);
        n = 0;
        for (unsigned char b : ext)
          n = (n << 8) | b;
      }
      std::string payload = c_.read(n);
      if (opcode >= 8)
        continue;
      message += payload;
      if (fin) {
        ++received_;
        if (json::parse(message).value("method", "") == "Runtime.bindingCalled")
          ++binding_called_;
        return message;
      }
    }
  }

  // Sends a command and reads until its reply; the reply.
  json call(int id,
            const std::string& method,
            const json& params,
            int pieces = 1,
            std::size_t write_piece = SIZE_MAX) {
    send(json{{"id", id}, {"method", method}, {"params", params}}.dump(), pieces, write_piece);
    while (auto message = next()) {
      json m = json::parse(*message);
      if (m.value("id", 0) == id)
        return m;
    }
    return json{};
  }

  // Reads whatever messages have come so far.
  void drain() {
    while (c_.readable())
      if (!next())
        return;
  }

  int sent() const { return sent_; }
  int received() const { return received_; }
  int binding_called() const { return binding_called_; }

 private:
  Connection c_;
  bool upgraded_ = false;
  int sent_ = 0;
  int received_ = 0;
  int binding_called_ = 0;
};

class CodexBundleCountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = test::make_codex_bundle(home.path() / "Applications" / "Codex.app",
                                     {.chromium = true, .count_devtools = true});
    port = test::free_loopback_port();
    std::string exe = (bundle / "Contents" / "MacOS" / "Codex").string();
    std::string port_arg = "--remote-debugging-port=" + std::to_string(port);
    std::string address_arg = "--remote-debugging-address=127.0.0.1";
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), port_arg.c_str(), address_arg.c_str(), nullptr);
      ::_exit(127);
    }
    // The relay writes its first counts once it listens.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(counts_file()); }))
        << "the relay never listened on " << port;
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  fs::path counts_file() const { return test::devtools_counts_file(bundle, port); }

  json counts() const {
    std::ifstream in(counts_file());
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }

  // The port Chromium itself listens on.
  std::uint16_t chromium_port() const {
    for (const auto& entry : fs::directory_iterator(bundle / "Contents")) {
      if (!entry.path().filename().string().starts_with("profile-"))
        continue;
      std::ifstream in(entry.path() / "DevToolsActivePort");
      int value = 0;
      if (in >> value)
        return static_cast<std::uint16_t>(value);
    }
    return 0;
  }

  // The page's WebSocket path as the relay lists it.
  std::string page_path() {
    Connection c(port);
    json list = json::parse(http_get(c, port, "/json/list").body, nullptr, false);
    for (const auto& target : list)
      if (target.value("type", "") == "page" && target.value("url", "").starts_with("file:"))
        return target.value("webSocketDebuggerUrl", "")
            .substr(("ws://127.0.0.1:" + std::to_string(port)).size());
    return {};
  }

  test::TempHome home;
  test::HeadlessApp app;
  fs::path bundle;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

TEST_F(CodexBundleCountingTest, RelayHoldsTheGivenPortForCodexAndListsItsOwnAddresses) {
  const std::uint16_t chromium = chromium_port();
  ASSERT_NE(chromium, 0);
  ASSERT_NE(chromium, port);

  // The owner check the program makes holds: the relay's socket is held by Codex's processes.
  auto owned =
      test::run_task(app.runtime, check_endpoint_owner(port, [this] {
                       return test::list_owner_pids([this] { return test::process_tree(pid); });
                     }));
  EXPECT_TRUE(owned.has_value()) << owned.error().text;

  // Two requests on one connection: each answer's length is its body's, and every address in
  // it is the relay's port, never Chromium's own.
  Connection c(port);
  ASSERT_TRUE(c.connected());
  for (const std::string target : {"/json/version", "/json/list"}) {
    HttpAnswer answer = http_get(c, port, target);
    ASSERT_TRUE(answer.head.starts_with("HTTP/1.1 200")) << target << ": " << answer.head;
    json body = json::parse(answer.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << target << ": " << answer.body;
    const std::string ours = "127.0.0.1:" + std::to_string(port) + "/devtools/";
    EXPECT_EQ(answer.body.find("127.0.0.1:" + std::to_string(chromium)), std::string::npos)
        << target;
    for (const auto& entry : body.is_array() ? body : json::array({body})) {
      EXPECT_TRUE(entry.value("webSocketDebuggerUrl", "").starts_with("ws://" + ours))
          << target << ": " << entry.dump();
      if (entry.contains("devtoolsFrontendUrl")) {
        EXPECT_NE(entry.value("devtoolsFrontendUrl", "").find("ws=" + ours), std::string::npos)
            << target;
      }
    }
  }
}

TEST_F(CodexBundleCountingTest, CountsEachMessageOnceHoweverItsFramesAreCut) {
  std::string path;
  ASSERT_TRUE(test::eventually([&] { return !(path = page_path()).empty(); }));
  DevToolsClient client(port, path);
  ASSERT_TRUE(client.upgraded());

  // The binding the page calls, and the calls, each an event of Chromium's.
  ASSERT_TRUE(client.call(1, "Runtime.enable", json::object()).contains("result"));
  ASSERT_TRUE(
      client.call(2, "Runtime.addBinding", {{"name", "countedBinding"}}).contains("result"));
  struct Case {
    const char* what;
    std::size_t padding;      // the message's length: 7-bit, 16-bit or 64-bit frame lengths
    int pieces;               // data frames of the message (a ping between each two)
    std::size_t write_piece;  // bytes per system call
  };
  const Case cases[] = {
      {"small, whole", 10, 1, SIZE_MAX},
      {"16-bit length", 1000, 1, SIZE_MAX},
      {"64-bit length", 70000, 1, SIZE_MAX},
      {"three frames", 300, 3, SIZE_MAX},
      {"three frames, a byte per write", 300, 3, 1},
      {"64-bit length in five frames, 7 bytes per write", 90000, 5, 7},
  };
  int id = 10;
  for (const auto& c : cases) {
    // The reply repeats the padding, so Chromium's messages have the same lengths.
    const std::string padding(c.padding, 'x');
    json reply = client.call(
        ++id, "Runtime.evaluate",
        {{"expression", "countedBinding('" + std::string(c.what) + "'), '" + padding + "'"},
         {"returnByValue", true}},
        c.pieces, c.write_piece);
    ASSERT_EQ(reply["result"]["result"].value("value", ""), padding) << c.what;
  }

  // The relay's counts come a moment after the messages: they match the client's own.
  json seen;
  EXPECT_TRUE(test::eventually([&] {
    client.drain();
    seen = counts();
    return seen.value("to_chromium", -1) == client.sent() &&
           seen.value("from_chromium", -1) == client.received() &&
           seen.value("binding_called", -1) == client.binding_called();
  })) << seen.dump()
      << " against sent " << client.sent() << ", received " << client.received()
      << ", binding events " << client.binding_called();
  EXPECT_EQ(client.binding_called(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(client.sent(), static_cast<int>(std::size(cases)) + 2);
  // The pings between the frames are no messages, but they passed.
  EXPECT_GE(seen.value("control_frames", 0), 1 + 1 + 2 + 2 + 4);
}

}  // namespace
}  // namespace velmora
