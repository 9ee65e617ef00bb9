// What travels to a session loop, and how a DevTools message from Codex is read.
#pragma once

#include "core/cdp_session.h"
#include "devtools/mailbox.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// One script context of the page as Chromium reported it: the document's frame, the document's
// origin and the world ("" for the page's own world).
struct PageContext {
  std::string frame_id;
  std::string origin;
  std::string world_name;
  bool is_default = false;
};

// The sending end of a session's command channel, and what the session has learnt about the
// page: its main frame and its live script contexts. Copies of a CdpSession share one.
class CdpCommandSender {
 public:
  // `codex_origin` is the origin of the page target that was chosen: only documents of this
  // origin in the main frame are Codex's own.
  CdpCommandSender(std::shared_ptr<Mailbox<CdpLoopInput>> channel, std::string codex_origin)
      : channel_(std::move(channel)), codex_origin_(std::move(codex_origin)) {}
  const std::shared_ptr<Mailbox<CdpLoopInput>>& channel() const { return channel_; }
  const std::string& codex_origin() const { return codex_origin_; }

  // Contexts as "Runtime.executionContextCreated", "...Destroyed" and "...sCleared" report them.
  void note_context(std::int64_t id, PageContext context);
  void forget_context(std::int64_t id);
  void forget_contexts();
  std::optional<PageContext> context(std::int64_t id) const;

  // Whether the context is Codex's own document in the main frame, in the world `world_name`.
  // The document's origin is that of the frame's own world: an isolated world keeps the origin
  // of the document it was first made in (Chromium reports the world's, not the document's),
  // so a world made in the frame's first empty document still says "://" in Codex's page,
  // and one made in Codex's page would still say Codex's origin in a document it navigated to.
  bool is_codex_context(std::int64_t id, std::string_view world_name) const;

  // The page's own world of the main frame while its document is Codex's.
  std::optional<std::int64_t> codex_main_world() const;

  // The origin of the main frame's document after its last navigation (empty before one).
  std::string main_document_origin() const;
  void set_main_document(std::string frame, std::string origin);
  // Whether the main frame is known to show a document that is not Codex's.
  bool shows_foreign_document() const;

  // The page's main frame id, once learnt (empty before).
  std::string main_frame() const;
  void set_main_frame(std::string frame);

  // The newest live context of the world `world_name` in the main frame, as Chromium reported
  // it: the world is made once per document, and its id is kept from its creation.
  std::optional<std::int64_t> world_context(std::string_view world_name) const;

  // The balance state last rendered in the page, and the context it went to: a push of the
  // same state into the same document changes nothing.
  void note_balance_push(std::int64_t context, std::string state);
  bool balance_pushed(std::int64_t context, const std::string& state) const;

  // The page changed (a document came, a world was made, or the main document was parsed). One task
  // at a time waits for it, at most `limit`: true when a change came. Changes that nobody waited
  // for are kept as one.
  void note_page_change();
  Task<bool> wait_for_page_change(std::chrono::steady_clock::duration limit);

  // The messages the session has written and read so far, and the page's binding calls among
  // them: what the connection costs Codex at rest.
  void count_message(bool binding_call) {
    messages_.fetch_add(1, std::memory_order_relaxed);
    if (binding_call)
      binding_calls_.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
  std::uint64_t binding_calls() const { return binding_calls_.load(std::memory_order_relaxed); }

 private:
  // The origin of the main frame's own world, as its document has it ("" when none is known).
  std::string main_world_origin_locked() const;

  std::shared_ptr<Mailbox<CdpLoopInput>> channel_;
  const std::string codex_origin_;
  mutable std::mutex mutex_;
  std::string main_frame_;
  std::string main_document_origin_;
  std::map<std::int64_t, PageContext> contexts_;
  std::int64_t pushed_context_ = 0;
  std::string pushed_state_;
  std::atomic<bool> page_change_pending_{false};
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> binding_calls_{0};
};

// Queues without waiting; the command comes back when the loop is gone.
[[nodiscard]] std::expected<void, CdpCommand> queue_cdp_command(CdpCommandSender& sender,
                                                                CdpCommand command);

// How the loop reads one message from Codex.
struct CdpReplyMessage {
  std::uint64_t id;
  CdpReply reply;
};
struct CdpBindingCall {
  nlohmann::json params;  // the event's "params", an empty object when missing
};
// The page's script contexts and its main frame's navigations.
struct CdpContextCreated {
  std::int64_t id;
  PageContext context;
};
struct CdpContextDestroyed {
  std::int64_t id;
};
struct CdpContextsCleared {};
struct CdpMainFrameNavigated {
  std::string frame_id;
  std::string origin;  // the frame's "securityOrigin"
};
// The main document has been parsed (its DOMContentLoaded): the page may be ready now.
struct CdpDocumentParsed {};
struct CdpIgnoredMessage {};
using CdpMessage = std::variant<CdpReplyMessage,
                                CdpBindingCall,
                                CdpContextCreated,
                                CdpContextDestroyed,
                                CdpContextsCleared,
                                CdpMainFrameNavigated,
                                CdpDocumentParsed,
                                CdpIgnoredMessage>;

CdpMessage read_cdp_message(std::string_view text);

// The text of one command as it is written: compact JSON of {"id", "method", "params"}.
std::string write_cdp_command(std::uint64_t id,
                              const std::string& method,
                              const nlohmann::json& params);

// The loop of one session; it owns the WebSocket and ends the session (it lives in
// page_session.cpp, beside the page requests it starts).
Task<void> run_cdp_session_loop(App& app,
                                std::shared_ptr<WebSocketConnection> websocket,
                                std::shared_ptr<Mailbox<CdpLoopInput>> receiver,
                                CdpSession own_session);

}  // namespace velmora
