#include "support/slow_page.h"

#include "support/files.h"
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora::test {

struct SlowPageServer::Impl {
  std::chrono::milliseconds delay;
  std::string address;
  std::optional<LoopbackListener> listener;
  int listen_fd = -1;
  int port = 0;
  std::string page;
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;

  // Waits for `delay` unless the server stops first.
  bool hold_back() {
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos && hold_back()) {
      bool is_page = head.starts_with("GET /codex/index.html ");
      std::string body = is_page ? page : std::string("not found");
      std::string reply =
          std::string(is_page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
          "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      const char* data = reply.data();
      std::size_t left = reply.size();
      while (left > 0) {
        ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        data += n;
        left -= static_cast<std::size_t>(n);
      }
      if (is_page)
        ++answered;
    }
    ::close(fd);
  }
};

SlowPageServer::SlowPageServer(std::chrono::milliseconds delay)
    : SlowPageServer(delay,
                     "127.0.0.1",
                     read_file(std::filesystem::path(VELMORA_TEST_SOURCE_DIR) / "tests" /
                               "fixtures" / "codex-page" / "index.html")) {}

SlowPageServer::SlowPageServer(std::chrono::milliseconds delay,
                               std::string address,
                               std::string page)
    : impl_(std::make_unique<Impl>()) {
  impl_->delay = delay;
  impl_->page = std::move(page);
  impl_->address = address;
  impl_->listener.emplace("slow page server", ListenerOptions{.address = std::move(address)});
  impl_->listen_fd = impl_->listener->fd();
  impl_->port = impl_->listener->port();
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::lock_guard lock(impl->mutex);
      impl->connections.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

SlowPageServer::~SlowPageServer() {
  impl_->stopping = true;
  impl_->acceptor.join();
  for (auto& t : impl_->connections)
    t.join();
  impl_->listener->close();
}

std::string SlowPageServer::page_url() const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port) + "/codex/index.html";
}

int SlowPageServer::answered() const {
  return impl_->answered;
}

}  // namespace velmora::test
