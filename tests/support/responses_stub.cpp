#include "support/responses_stub.h"

#include "support/loopback_listener.h"
#include "util/unicode_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace velmora::test {

namespace {

using nlohmann::json;

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buffer` until it holds `wanted` bytes; false at the end of the stream.
bool fill(int fd, std::string& buffer, std::size_t wanted) {
  char chunk[16384];
  while (buffer.size() < wanted) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `buffer` holds `marker`; its position, or npos at the end of the stream.
std::size_t fill_until(int fd, std::string& buffer, std::string_view marker, std::size_t from = 0) {
  char chunk[16384];
  for (;;) {
    auto at = buffer.find(marker, from);
    if (at != std::string::npos)
      return at;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return std::string::npos;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string sse_event(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// One assistant message "Reply N." as a whole Responses stream.
std::string response_stream(int n) {
  const std::string id = "resp_stub_" + std::to_string(n);
  const std::string item_id = "msg_stub_" + std::to_string(n);
  json created = {{"type", "response.created"}, {"response", {{"id", id}}}};
  json content = json::array();
  content.push_back({{"type", "output_text"},
                     {"text", "Reply " + std::to_string(n) + "."},
                     {"annotations", json::array()}});
  json done = {{"type", "response.output_item.done"},
               {"output_index", 0},
               {"item",
                {{"type", "message"},
                 {"role", "assistant"},
                 {"id", item_id},
                 {"status", "completed"},
                 {"content", content}}}};
  json usage = {{"input_tokens", 1200 + n},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 7},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 1207 + n}};
  json completed = {{"type", "response.completed"}, {"response", {{"id", id}, {"usage", usage}}}};
  return sse_event(created) + sse_event(done) + sse_event(completed);
}

}  // namespace

std::string StubRequest::last_user_text() const {
  if (!json.is_object() || !json.contains("input") || !json["input"].is_array())
    return {};
  std::string text;
  for (const auto& item : json["input"]) {
    if (!item.is_object() || item.value("role", "") != "user" || !item.contains("content"))
      continue;
    for (const auto& part : item["content"]) {
      if (part.is_object() && part.value("type", "") == "input_text")
        text = part.value("text", "");
    }
  }
  return text;
}

ResponsesStub::ResponsesStub(const PrivateNetwork& network) {
  std::string error;
  network.run_inside([&] {
    auto opened = LoopbackListener::open("Responses stub", {.address = "127.0.0.2", .backlog = 64});
    if (!opened) {
      error = opened.error();
      return;
    }
    port_ = opened->port();
    listen_fd_ = ::dup(opened->fd());
  });
  if (!error.empty())
    throw std::runtime_error(error);
  if (::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("Responses stub: pipe: ") + std::strerror(errno));
  acceptor_ = std::thread([this] { accept_loop(); });
}

ResponsesStub::~ResponsesStub() {
  stopping_ = true;
  [[maybe_unused]] auto w = ::write(wake_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_)
    t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ResponsesStub::base_url() const {
  return "http://127.0.0.2:" + std::to_string(port_) + "/v1";
}

std::vector<StubRequest> ResponsesStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ResponsesStub::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ResponsesStub::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return;
    if (stopping_)
      return;
    if (!(fds[0].revents & POLLIN))
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// HTTP/1.1 with keep-alive: requests one after the other until the client closes.
void ResponsesStub::serve(int fd) {
  [&] {
    std::string buffer;
    while (!stopping_) {
      auto end = fill_until(fd, buffer, "\r\n\r\n");
      if (end == std::string::npos)
        break;
      StubRequest request;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      auto line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.find(' ', sp1 + 1);
      request.method = request_line.substr(0, sp1);
      request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
      while (at < head.size()) {
        auto next = head.find("\r\n", at);
        if (next == std::string::npos)
          next = head.size();
        std::string_view field(head.data() + at, next - at);
        auto colon = field.find(':');
        if (colon != std::string_view::npos)
          request.headers[ascii_lower(std::string(field.substr(0, colon)))] =
              trim(field.substr(colon + 1));
        at = next + 2;
      }
      if (ascii_lower(request.header("transfer-encoding")).find("chunked") != std::string::npos) {
        for (;;) {
          auto size_end = fill_until(fd, buffer, "\r\n");
          if (size_end == std::string::npos)
            return;
          std::size_t size = 0;
          if (std::from_chars(buffer.data(), buffer.data() + size_end, size, 16).ec != std::errc())
            return;
          buffer.erase(0, size_end + 2);
          if (!fill(fd, buffer, size + 2))
            return;
          request.body.append(buffer, 0, size);
          buffer.erase(0, size + 2);
          if (size == 0)
            break;
        }
      } else {
        std::size_t length = 0;
        if (auto text = request.header("content-length");
            !text.empty() &&
            std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc())
          return;
        if (!fill(fd, buffer, length))
          return;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
      }
      request.json = json::parse(request.body, nullptr, false);
      if (request.json.is_discarded())
        request.json = nullptr;
      const bool responses = request.method == "POST" && request.path.ends_with("/responses");
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      std::string reply;
      if (responses) {
        std::string body = response_stream(++replies_);
        reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
      } else {
        std::string body = R"({"error":{"message":"not found","type":"invalid_request_error"}})";
        reply = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      if (!send_all(fd, reply))
        break;
    }
  }();
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace velmora::test
