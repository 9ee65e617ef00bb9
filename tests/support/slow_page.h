// A small HTTP/1.1 host on 127.0.0.1 that answers every GET with the Codex-shaped fixture page,
// each answer held back for a given delay, as a page that loads slowly would be.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::test {

class SlowPageServer {
 public:
  explicit SlowPageServer(std::chrono::milliseconds delay);
  // Serves `page` instead of the fixture page, on `address` (such as "127.0.0.2", a host, and so
  // an origin, of its own).
  SlowPageServer(std::chrono::milliseconds delay, std::string address, std::string page);
  ~SlowPageServer();
  SlowPageServer(const SlowPageServer&) = delete;
  SlowPageServer& operator=(const SlowPageServer&) = delete;

  // "http://ADDRESS:PORT/codex/index.html"
  std::string page_url() const;
  // How many page requests have been answered.
  int answered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
