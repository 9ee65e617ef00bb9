#include "support/download_server.h"

#include "support/loopback_listener.h"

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
#include <thread>

namespace velmora::test {

struct DownloadServer::Impl {
  std::optional<LoopbackListener> listener;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::map<std::string, DownloadReply> routes;
  std::vector<DownloadRequest> requests;
  std::vector<std::thread> connections;

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    DownloadRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
      request.method = first.substr(0, sp1);
      request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    for (std::size_t pos = line_end; pos != std::string::npos && pos + 2 < head.size();) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next - pos - 2);
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (lower.starts_with("user-agent:")) {
        std::string value = line.substr(11);
        value.erase(0, value.find_first_not_of(' '));
        request.user_agent = value;
      }
      if (lower.starts_with("accept-encoding:")) {
        std::string value = line.substr(16);
        value.erase(0, value.find_first_not_of(' '));
        request.accept_encoding = value;
      }
      pos = next;
    }
    DownloadReply reply{.status = 404};
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (auto it = routes.find(request.path); it != routes.end())
        reply = it->second;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    if (!reply.location.empty())
      out += "Location: " + reply.location + "\r\n";
    if (!reply.content_encoding.empty()) {
      out += "Content-Encoding: " + reply.content_encoding + "\r\n";
      out += "Content-Length: " + std::to_string(reply.encoded_body.size()) + "\r\n\r\n";
      out += reply.encoded_body;
      send_all(fd, out.data(), out.size());
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
      return;
    }
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!reply.no_length) {
      out +=
          "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body_bytes)) +
          "\r\n";
    }
    out += "\r\n";
    bool ok = send_all(fd, out.data(), out.size());
    std::string block;
    for (std::uint64_t sent = 0; ok && sent < reply.body_bytes;) {
      std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(65536, reply.body_bytes - sent));
      block.resize(size);
      for (std::size_t i = 0; i < size; ++i)
        block[i] = DownloadServer::body_byte(sent + i);
      if (reply.chunked) {
        char prefix[32];
        int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", size);
        ok = send_all(fd, prefix, static_cast<std::size_t>(len)) &&
             send_all(fd, block.data(), size) && send_all(fd, "\r\n", 2);
      } else {
        ok = send_all(fd, block.data(), size);
      }
      sent += size;
    }
    for (std::uint64_t sent = reply.body_bytes; ok && reply.drip_every.count() > 0 && !stopping;
         ++sent) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(reply.drip_every.count())) > 0 &&
          ::recv(fd, buffer, sizeof buffer, 0) <= 0)
        break;
      char byte = DownloadServer::body_byte(sent);
      ok = send_all(fd, &byte, 1);
    }
    if (ok && reply.chunked && !reply.cut_chunked)
      send_all(fd, "0\r\n\r\n", 5);
    if (reply.hold_open) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      while (!stopping) {
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
          break;
      }
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  void accept_loop() {
    while (!stopping) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (stopping)
          return;
        continue;
      }
      if (stopping) {
        ::close(fd);
        return;
      }
      std::lock_guard lock(mutex);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

DownloadServer::DownloadServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener.emplace("download server");
  impl_->listen_fd = impl_->listener->fd();
  impl_->port = impl_->listener->port();
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

DownloadServer::~DownloadServer() {
  impl_->stopping = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->listener->close();
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads = std::move(impl_->connections);
  }
  for (auto& t : threads)
    t.join();
}

std::string DownloadServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void DownloadServer::route(std::string path, DownloadReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = reply;
}

std::vector<DownloadRequest> DownloadServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace velmora::test
