// What travels to a session loop, and how a DevTools message from Codex is read.
#pragma once

#include "core/cdp_session.h"
#include "devtools/mailbox.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

class App;
class WebSocketConnection;

using CdpReply = std::expected<nlohmann::json, std::string>;

struct CdpCall {
  std::string method;
  nlohmann::json params;
  OneShotSender<CdpReply> reply;
};

struct CdpClose {
  OneShotSender<std::monostate> acknowledgement;
};

using CdpCommand = std::variant<CdpCall, CdpClose>;

// A message read from the WebSocket, or the error text of its end.
using CdpIncoming = std::expected<std::string, std::string>;
using CdpLoopInput = std::variant<CdpCommand, CdpIncoming>;

// The sending end of a session's command channel. Copies of a CdpSession share one.
class CdpCommandSender {
 public:
  explicit CdpCommandSender(std::shared_ptr<Mailbox<CdpLoopInput>> channel)
      : channel_(std::move(channel)) {}
  const std::shared_ptr<Mailbox<CdpLoopInput>>& channel() const { return channel_; }

  // The page's main frame id, once learnt (empty before).
  std::string main_frame() const {
    std::lock_guard lock(mutex_);
    return main_frame_;
  }
  void set_main_frame(std::string frame) {
    std::lock_guard lock(mutex_);
    main_frame_ = std::move(frame);
  }

 private:
  std::shared_ptr<Mailbox<CdpLoopInput>> channel_;
  mutable std::mutex mutex_;
  std::string main_frame_;
};

// Queues without waiting; the command comes back when the loop is gone.
std::expected<void, CdpCommand> queue_cdp_command(CdpCommandSender& sender, CdpCommand command);

// How the loop reads one message from Codex.
struct CdpReplyMessage {
  std::uint64_t id;
  CdpReply reply;
};
struct CdpBindingCall {
  nlohmann::json params;  // the event's "params", an empty object when missing
};
struct CdpIgnoredMessage {};
using CdpMessage = std::variant<CdpReplyMessage, CdpBindingCall, CdpIgnoredMessage>;

CdpMessage read_cdp_message(std::string_view text);

// The text of one command as it is written: compact JSON of {"id", "method", "params"}.
std::string write_cdp_command(std::uint64_t id,
                              const std::string& method,
                              const nlohmann::json& params);

// The loop of one session; it owns the WebSocket and ends the session (see page_session.cpp).
Task<void> run_cdp_session_loop(App& app,
                                std::shared_ptr<WebSocketConnection> websocket,
                                std::shared_ptr<Mailbox<CdpLoopInput>> receiver,
                                CdpSession own_session);

}  // namespace velmora
