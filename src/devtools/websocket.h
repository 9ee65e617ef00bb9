// A WebSocket client connection for the DevTools protocol. The transport lives in one
// translation unit; callers see only text messages.
#pragma once

#include "platform/async.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <string>

namespace velmora {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Writes one text message.
  [[nodiscard]] virtual Task<std::expected<void, std::string>> send_text(std::string text) = 0;
  // The payload of the next message (text or binary), or the error text once the
  // connection has ended or failed.
  [[nodiscard]] virtual Task<std::expected<std::string, std::string>> receive() = 0;
  // Sends the close message; a failure is ignored.
  virtual Task<void> close() = 0;
  // Drops the connection without a close message; a pending receive ends with an error.
  virtual void abort() = 0;
};

// Connects to a "ws://" address. Every operation of the connection must be started on
// `executor` (a strand when the executor is multi-threaded), one read and one write at most at
// a time. The error text is the client's own.
[[nodiscard]] Task<std::expected<std::shared_ptr<WebSocketConnection>, std::string>>
connect_websocket(asio::any_io_executor executor, std::string address);

}  // namespace velmora
