#include "support/hostile_websocket.h"

#include "devtools/websocket_handshake.h"
#include "support/loopback_listener.h"
#include "util/unicode_text.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace velmora::test {

namespace {

struct Frame {
  std::uint8_t opcode = 0;
  std::string payload;
};

std::string header_value(const std::string& head, const std::string& name) {
  std::string lowered = ascii_lower(head);
  auto at = lowered.find("\r\n" + name + ":");
  if (at == std::string::npos)
    return {};
  at += name.size() + 3;
  auto end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  while (!value.empty() && value.front() == ' ')
    value.erase(0, 1);
  while (!value.empty() && value.back() == ' ')
    value.pop_back();
  return value;
}

}  // namespace

struct HostileWebSocketServer::Impl {
  std::optional<LoopbackListener> listener;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> upgrades{0};
  std::atomic<int> closed_by_client{0};
  std::atomic<int> commands{0};
  std::atomic<bool> huge_frames_held{false};
  std::thread acceptor;
  std::mutex mutex;
  HostileBehaviour behaviour = HostileBehaviour::kAnswer;
  std::string target_list;
  std::vector<std::thread> connections;
  std::set<int> open_fds;
  std::map<HostileBehaviour, int> upgrades_by_behaviour;

  // Waits for bytes; false when the server stops first.
  bool wait_readable(int fd) {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready > 0)
        return true;
    }
    return false;
  }

  bool read_exact(int fd, char* out, std::size_t size) {
    while (size > 0) {
      if (!wait_readable(fd))
        return false;
      ssize_t n = ::recv(fd, out, size, 0);
      if (n <= 0)
        return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static bool send_frame(int fd, std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string head;
    head.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    if (payload.size() < 126) {
      head.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      head.push_back(static_cast<char>(126));
      head.push_back(static_cast<char>(payload.size() >> 8));
      head.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      head.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8)
        head.push_back(
            static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
    return send_all(fd, head) && send_all(fd, payload);
  }

  // One client frame, unmasked; nothing at the end of the stream.
  std::optional<Frame> read_frame(int fd) {
    unsigned char head[2];
    if (!read_exact(fd, reinterpret_cast<char*>(head), 2))
      return std::nullopt;
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126 || length == 127) {
      unsigned char extended[8];
      std::size_t size = length == 126 ? 2 : 8;
      if (!read_exact(fd, reinterpret_cast<char*>(extended), size))
        return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < size; ++i)
        length = (length << 8) | extended[i];
    }
    if (length > 64 * 1024 * 1024)
      return std::nullopt;
    char mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) && !read_exact(fd, mask, 4))
      return std::nullopt;
    Frame frame;
    frame.opcode = head[0] & 0x0F;
    frame.payload.resize(static_cast<std::size_t>(length));
    if (length > 0 && !read_exact(fd, frame.payload.data(), frame.payload.size()))
      return std::nullopt;
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    return frame;
  }

  // Holds the connection, reading and dropping whatever comes, until the client ends it.
  void hold(int fd) {
    char buffer[4096];
    while (wait_readable(fd)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ++closed_by_client;
        return;
      }
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!wait_readable(fd))
        return;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    HostileBehaviour mode;
    std::string list;
    {
      std::lock_guard lock(mutex);
      mode = behaviour;
      list = target_list;
    }
    if (ascii_lower(header_value(head, "upgrade")) != "websocket") {
      bool known = head.starts_with("GET /json/list ") || head.starts_with("GET /json ");
      std::string body = known ? list : std::string("not found");
      send_all(fd, std::string(known ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    {
      std::lock_guard lock(mutex);
      ++upgrades_by_behaviour[mode];
    }
    ++upgrades;
    if (mode == HostileBehaviour::kNoHandshake) {
      hold(fd);
      return;
    }
    std::string key = header_value(head, "sec-websocket-key");
    if (!send_all(fd,
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                      make_websocket_accept(key) + "\r\n\r\n"))
      return;

    for (;;) {
      auto frame = read_frame(fd);
      if (!frame) {
        if (!stopping)
          ++closed_by_client;
        return;
      }
      if (frame->opcode == 0x8) {
        if (mode == HostileBehaviour::kIgnoreClose) {
          hold(fd);
        } else {
          send_frame(fd, 0x8, frame->payload.substr(0, 2));
          ++closed_by_client;
        }
        return;
      }
      if (frame->opcode != 0x1)
        continue;
      ++commands;
      auto command = nlohmann::json::parse(frame->payload, nullptr, false);
      nlohmann::json answer = {{"id", command.is_object() ? command.value("id", 0) : 0},
                               {"result", nlohmann::json::object()}};
      std::string reply = answer.dump();
      bool sent = true;
      switch (mode) {
        case HostileBehaviour::kAnswer:
        case HostileBehaviour::kIgnoreClose:
          sent = send_frame(fd, 0x1, reply);
          break;
        case HostileBehaviour::kInvalidUtf8First:
          sent = send_frame(fd, 0x1, "{\"id\":1,\"result\":\"\xff\xfe\"}") &&
                 send_frame(fd, 0x1, "\xc3\x28") && send_frame(fd, 0x1, reply);
          break;
        case HostileBehaviour::kHugeFrames:
          sent = (huge_frames_held || (send_frame(fd, 0x1, std::string(10 * 1024 * 1024, 'x')) &&
                                       send_frame(fd, 0x2, std::string(10 * 1024 * 1024, '\0')))) &&
                 send_frame(fd, 0x1, reply);
          break;
        case HostileBehaviour::kBinaryFrames:
          sent = send_frame(fd, 0x2, std::string("\x00\x01\x02\xff junk", 9)) &&
                 send_frame(fd, 0x2, reply);
          break;
        case HostileBehaviour::kDeepNesting: {
          const std::string deep = std::string(100000, '[') + std::string(100000, ']');
          const std::string id = std::to_string(command.is_object() ? command.value("id", 0) : 0);
          sent = send_frame(fd, 0x1, "{\"id\":" + id + ",\"result\":" + deep + "}") &&
                 send_frame(fd, 0x1,
                            "{\"method\":\"Runtime.executionContextCreated\",\"params\":{"
                            "\"context\":" +
                                deep + "}}") &&
                 send_frame(fd, 0x1,
                            "{\"method\":\"Runtime.bindingCalled\",\"params\":{"
                            "\"executionContextId\":1,\"name\":\"__corvaneBridge\","
                            "\"payload\":\"{}\",\"deep\":" +
                                deep + "}}") &&
                 send_frame(fd, 0x1, reply);
          break;
        }
        case HostileBehaviour::kReservedControl:
          sent = send_frame(fd, 0x1, reply, false) && send_frame(fd, 0xB, "");
          break;
        case HostileBehaviour::kNulAfterJson: {
          const std::string id = std::to_string(command.is_object() ? command.value("id", 0) : 0);
          sent = send_frame(fd, 0x1,
                            "{\"id\":" + id + ",\"result\":{\"taken\":\"up to the NUL\"}}" +
                                std::string(1, '\0') + "]]]") &&
                 send_frame(fd, 0x1, reply);
          break;
        }
        case HostileBehaviour::kCloseKeepOpen:
          send_frame(fd, 0x8, std::string("\x03\xe8", 2));
          hold(fd);
          return;
        case HostileBehaviour::kOversized:
          send_all(fd, std::string("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10));
          hold(fd);
          return;
        case HostileBehaviour::kSilent:
        case HostileBehaviour::kNoHandshake:
          break;
      }
      if (!sent)
        return;
    }
  }
};

HostileWebSocketServer::HostileWebSocketServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener.emplace("hostile WebSocket server", ListenerOptions{.backlog = 64});
  impl_->listen_fd = impl_->listener->fd();
  impl_->port = impl_->listener->port();
  impl_->target_list = nlohmann::json::array({{{"type", "page"},
                                               {"title", "Codex"},
                                               {"url", "app://-/index.html"},
                                               {"webSocketDebuggerUrl", websocket_url()}}})
                           .dump();
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::lock_guard lock(impl->mutex);
      impl->open_fds.insert(fd);
      impl->connections.emplace_back([impl, fd] {
        impl->serve(fd);
        std::lock_guard lock(impl->mutex);
        impl->open_fds.erase(fd);
        ::close(fd);
      });
    }
  });
}

HostileWebSocketServer::~HostileWebSocketServer() {
  impl_->stopping = true;
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : impl_->connections)
    t.join();
  impl_->listener->close();
}

std::uint16_t HostileWebSocketServer::port() const {
  return impl_->port;
}

std::string HostileWebSocketServer::websocket_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/devtools/page/HOSTILE";
}

void HostileWebSocketServer::set_behaviour(HostileBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = behaviour;
}

void HostileWebSocketServer::hold_huge_frames(bool held) {
  impl_->huge_frames_held = held;
}

void HostileWebSocketServer::set_target_list(std::string json) {
  std::lock_guard lock(impl_->mutex);
  impl_->target_list = std::move(json);
}

int HostileWebSocketServer::upgrades() const {
  return impl_->upgrades;
}

int HostileWebSocketServer::upgrades_with(HostileBehaviour behaviour) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->upgrades_by_behaviour.find(behaviour);
  return it == impl_->upgrades_by_behaviour.end() ? 0 : it->second;
}

int HostileWebSocketServer::closed_by_client() const {
  return impl_->closed_by_client;
}

int HostileWebSocketServer::commands() const {
  return impl_->commands;
}

}  // namespace velmora::test
