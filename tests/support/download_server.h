// A small HTTP/1.1 file host on 127.0.0.1 for download tests: each path answers with a
// status, an optional announced length and a generated body, sent with Content-Length,
// chunked, or delimited by closing the connection (or held open). Every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct DownloadReply {
  int status = 200;
  std::uint64_t body_bytes = 0;
  // Content-Length as sent; by default the body's size. With `no_length` none is sent and the
  // body ends with the connection (or with the last chunk when `chunked`).
  std::optional<std::uint64_t> announced_length{};
  bool no_length = false;
  bool chunked = false;
  std::string location{};  // sent as Location when not empty (for redirects)
  // When set, sent as Content-Encoding with `encoded_body` as the body (instead of the
  // generated one), whatever the request asked for.
  std::string content_encoding{};
  std::string encoded_body{};
  // A chunked body ends with the connection instead of its last chunk.
  bool cut_chunked = false;
  std::string content_type = "application/octet-stream";
  // After the body the connection stays open, sending nothing, until the client closes it or
  // the server stops (a host that announced more than it sends).
  bool hold_open = false;
  // After the body (and before any hold), one more byte of it every `drip_every` until the
  // client closes or the server stops: a host that never finishes and never quite stops.
  std::chrono::milliseconds drip_every{0};
};

struct DownloadRequest {
  std::string method;
  std::string path;
  std::string user_agent;
  std::optional<std::string> accept_encoding;  // the header's value, when one was sent
};

class DownloadServer {
 public:
  DownloadServer();
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  void route(std::string path, DownloadReply reply);
  std::vector<DownloadRequest> requests() const;

  // The byte at `offset` of every generated body.
  static char body_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
