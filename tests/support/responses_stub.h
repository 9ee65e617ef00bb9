// A loopback stub of the Responses API, as Codex's command-line program talks to it:
// `POST …/responses` is answered with a server-sent event stream of one assistant message
// ("response.created", "response.output_item.done", then "response.completed" with a usage
// object), every other request with 404. Each request is recorded with its headers (names in
// lower case) and body, so a test sees the address, the Bearer key, the model and the reasoning
// effort that Codex sent.
#pragma once

#include "support/not_local_address.h"
#include "support/private_network.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct StubRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  // The body parsed, or null when it is no JSON.
  nlohmann::json json;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The text of the last user message of a Responses request ("" when there is none).
  std::string last_user_text() const;
};

class ResponsesStub {
 public:
  // Listens on 127.0.0.2 inside `network`, an address of the namespace's loopback that the
  // program is told to take for another machine's while the stub lives, so that a profile
  // that points at it passes the endpoint check that refuses this machine.
  explicit ResponsesStub(const PrivateNetwork& network);
  ~ResponsesStub();
  ResponsesStub(const ResponsesStub&) = delete;
  ResponsesStub& operator=(const ResponsesStub&) = delete;

  // "http://127.0.0.2:PORT/v1": the provider address that Codex appends "/responses" to.
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  std::vector<StubRequest> requests() const;
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd);

  NotLocalAddress not_local_;

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> replies_{0};
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace velmora::test
