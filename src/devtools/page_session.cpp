#include "devtools/page_session.h"

#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "devtools/cdp_command.h"
#include "devtools/page_requests.h"
#include "devtools/websocket.h"
#include "platform/runtime.h"
#include "util/unicode_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <map>

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandDeadline = 10s;
constexpr auto kCloseWait = 500ms;

constexpr std::string_view kConnectionClosed = "CDP 连接已关闭。";

// One counter for the process: the first connected session is number 1.
std::atomic<std::uint64_t> next_session_number{1};

// Moves the WebSocket's messages into the loop's channel until the connection ends.
Task<void> pump_websocket(std::shared_ptr<WebSocketConnection> websocket,
                          std::shared_ptr<Mailbox<CdpLoopInput>> channel) {
  for (;;) {
    auto message = co_await websocket->receive();
    bool ended = !message.has_value();
    CdpLoopInput input(std::in_place_index<1>, std::move(message));
    if (!channel->send(input) || ended)
      co_return;
  }
}

// A binding call from the page: the request is answered by evaluating the page's resolve
// function in the calling context.
Task<void> run_page_request_task(App& app, CdpSession session, nlohmann::json params) {
  auto state = app.state();
  if (!state)
    co_return;
  // Only our scripts in Codex's top document may ask: the call must come from our world's
  // context in the main frame, not from the same world in one of the page's frames.
  const nlohmann::json* caller = nullptr;
  if (params.is_object()) {
    if (auto context = params.find("executionContextId"); context != params.end())
      caller = &*context;
  }
  if (!caller || !caller->is_number_integer())
    co_return;
  // And only while the main frame shows Codex's own document: a call from our world in a
  // document of another origin is not answered.
  const std::int64_t caller_id = caller->get<std::int64_t>();
  auto world = co_await resolve_page_world(session);
  if (!world || *world != caller_id)
    co_return;
  if (!session.sender->is_codex_context(caller_id, kPageWorldName)) {
    emit_log(app, std::string(kForeignDocumentText), "error");
    co_return;
  }
  nlohmann::json request = read_page_request(params);
  nlohmann::json reply;
  try {
    reply = co_await answer_page_request(app, *state, request);
  } catch (...) {
    co_return;
  }
  // A delete is also Codex's business: its page interface is told in the main world of the top
  // document, while that is Codex's, before our script hears the answer, unless the delete
  // failed. Its outcome is ignored.
  auto codex_world = session.sender->codex_main_world();
  if (auto forget = build_codex_forget_expression(request, reply); forget && codex_world) {
    nlohmann::json in_codex = nlohmann::json::object();
    in_codex["contextId"] = *codex_world;
    in_codex["expression"] = std::move(*forget);
    in_codex["returnByValue"] = true;
    std::string method = "Runtime.evaluate";
    (void)co_await send_cdp_command(session, std::move(method), std::move(in_codex));
  }
  nlohmann::json evaluate = nlohmann::json::object();
  evaluate["contextId"] = caller_id;
  evaluate["expression"] = build_page_resolve_expression(reply);
  evaluate["returnByValue"] = true;
  std::string method = "Runtime.evaluate";
  (void)co_await send_cdp_command(session, std::move(method), std::move(evaluate));
}

}  // namespace

Task<void> run_cdp_session_loop(App& app,
                                std::shared_ptr<WebSocketConnection> websocket,
                                std::shared_ptr<Mailbox<CdpLoopInput>> receiver,
                                CdpSession own_session) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, pump_websocket(websocket, receiver), [](std::exception_ptr) {});

  std::uint64_t next_id = 0;
  std::map<std::uint64_t, OneShotSender<CdpReply>> pending;
  bool closed_by_command = false;
  for (bool running = true; running;) {
    auto received = co_await receiver->receive();
    if (std::holds_alternative<MailboxEnd>(received))
      break;
    auto& input = std::get<CdpLoopInput>(received);
    if (auto* command = std::get_if<CdpCommand>(&input)) {
      if (auto* call = std::get_if<CdpCall>(command)) {
        std::uint64_t id = ++next_id;
        std::string text = write_cdp_command(id, call->method, call->params);
        own_session.sender->count_message(false);
        auto written = co_await websocket->send_text(std::move(text));
        if (!written) {
          call->reply.send(std::unexpected(std::string("CDP 写入失败。")));
          running = false;
        } else {
          pending.insert_or_assign(id, std::move(call->reply));
        }
      } else {
        auto& close = std::get<CdpClose>(*command);
        co_await websocket->close();
        closed_by_command = true;
        close.acknowledgement.send(std::monostate{});
        running = false;
      }
      continue;
    }
    auto& incoming = std::get<CdpIncoming>(input);
    if (!incoming)
      break;
    // A message that is not UTF-8 text is skipped; the session goes on.
    if (!is_valid_utf8(*incoming))
      continue;
    auto message = read_cdp_message(*incoming);
    own_session.sender->count_message(std::holds_alternative<CdpBindingCall>(message));
    if (auto* reply = std::get_if<CdpReplyMessage>(&message)) {
      auto entry = pending.find(reply->id);
      if (entry == pending.end())
        continue;
      auto sender = std::move(entry->second);
      pending.erase(entry);
      sender.send(std::move(reply->reply));
    } else if (auto* binding = std::get_if<CdpBindingCall>(&message)) {
      app.spawn(run_page_request_task(app, own_session, std::move(binding->params)));
    } else if (auto* created = std::get_if<CdpContextCreated>(&message)) {
      own_session.sender->note_context(created->id, std::move(created->context));
      own_session.sender->note_page_change();
    } else if (auto* destroyed = std::get_if<CdpContextDestroyed>(&message)) {
      own_session.sender->forget_context(destroyed->id);
    } else if (std::holds_alternative<CdpContextsCleared>(message)) {
      own_session.sender->forget_contexts();
    } else if (auto* navigated = std::get_if<CdpMainFrameNavigated>(&message)) {
      const bool foreign = navigated->origin != own_session.sender->codex_origin();
      if (foreign)
        emit_log(app, std::string(kForeignDocumentText), "error");
      own_session.sender->set_main_document(std::move(navigated->frame_id),
                                            std::move(navigated->origin));
      own_session.sender->note_page_change();
    } else if (std::holds_alternative<CdpDocumentParsed>(message)) {
      own_session.sender->note_page_change();
    }
  }

  // The end of the session, whatever ended it.
  if (!closed_by_command)
    websocket->abort();
  receiver->close();
  for (auto& [id, sender] : pending)
    sender.send(std::unexpected(std::string("连接已关闭")));
  pending.clear();
  if (auto state = app.state()) {
    auto slot = co_await state->cdp_session.lock();
    if (*slot && (*slot)->session_id == own_session.session_id) {
      slot->reset();
      emit_status(app, "Codex 页面增强连接已断开");
    }
  }
}

Task<std::expected<CdpSession, std::string>> open_page_session(App& app,
                                                               std::string address,
                                                               std::string codex_origin) {
  auto strand = asio::make_strand(app.runtime().executor());
  asio::any_io_executor executor = strand;
  auto connected = co_await connect_websocket(executor, std::move(address));
  if (!connected)
    co_return std::unexpected(connected.error());
  auto channel = Mailbox<CdpLoopInput>::create();
  CdpSession session{std::make_shared<CdpCommandSender>(channel, std::move(codex_origin)),
                     next_session_number.fetch_add(1)};
  auto loop = run_cdp_session_loop(app, std::move(*connected), channel, session);
  asio::co_spawn(executor, std::move(loop), [](std::exception_ptr) {});
  co_return session;
}

namespace {

// A call on its way: its reply channel and when its deadline falls.
struct QueuedCall {
  std::string method;
  std::shared_ptr<Mailbox<CdpReply>> reply;
  std::chrono::steady_clock::time_point deadline;
};

std::expected<QueuedCall, std::string> queue_call(const CdpSession& session,
                                                  std::string method,
                                                  nlohmann::json params) {
  if (!session.sender)
    return std::unexpected(std::string(kConnectionClosed));
  QueuedCall call{method, Mailbox<CdpReply>::create(),
                  std::chrono::steady_clock::now() + kCommandDeadline};
  CdpCommand command(std::in_place_type<CdpCall>, CdpCall{std::move(method), std::move(params),
                                                          OneShotSender<CdpReply>(call.reply)});
  if (auto queued = queue_cdp_command(*session.sender, std::move(command)); !queued)
    return std::unexpected(std::string(kConnectionClosed));
  return call;
}

Task<CdpReply> await_call(const QueuedCall& call) {
  auto received = co_await call.reply->receive(call.deadline - std::chrono::steady_clock::now());
  if (auto* end = std::get_if<MailboxEnd>(&received)) {
    if (*end == MailboxEnd::kTimedOut)
      co_return std::unexpected(call.method + " 超时");
    co_return std::unexpected(std::string(kConnectionClosed));
  }
  co_return std::move(std::get<CdpReply>(received));
}

}  // namespace

Task<std::expected<nlohmann::json, std::string>> send_cdp_command(const CdpSession& session,
                                                                  std::string method,
                                                                  nlohmann::json params) {
  auto call = queue_call(session, std::move(method), std::move(params));
  if (!call)
    co_return std::unexpected(std::move(call.error()));
  co_return co_await await_call(*call);
}

Task<std::vector<std::expected<nlohmann::json, std::string>>> send_cdp_commands(
    const CdpSession& session,
    std::vector<std::pair<std::string, nlohmann::json>> commands) {
  std::vector<std::expected<QueuedCall, std::string>> calls;
  for (auto& [method, params] : commands)
    calls.push_back(queue_call(session, std::move(method), std::move(params)));
  std::vector<std::expected<nlohmann::json, std::string>> replies;
  for (const auto& call : calls) {
    if (call)
      replies.push_back(co_await await_call(*call));
    else
      replies.push_back(std::unexpected(call.error()));
  }
  co_return replies;
}

std::optional<std::string> main_frame_id(const nlohmann::json& frame_tree) {
  const auto pointer = nlohmann::json::json_pointer("/frameTree/frame/id");
  if (!frame_tree.is_object() || !frame_tree.contains(pointer) ||
      !frame_tree.at(pointer).is_string())
    return std::nullopt;
  return frame_tree.at(pointer).get<std::string>();
}

Task<std::expected<std::int64_t, std::string>> resolve_page_world(const CdpSession& session) {
  if (!session.sender)
    co_return std::unexpected(std::string(kConnectionClosed));
  // Our world is made once per document: its context, reported when it was made, stands until
  // the document goes.
  if (auto known = session.sender->world_context(kPageWorldName)) {
    if (session.sender->is_codex_context(*known, kPageWorldName))
      co_return *known;
    co_return std::unexpected(std::string(kForeignDocumentText));
  }
  std::string frame = session.sender->main_frame();
  if (frame.empty()) {
    std::string method = "Page.getFrameTree";
    nlohmann::json no_params = nlohmann::json::object();
    auto tree = co_await send_cdp_command(session, std::move(method), std::move(no_params));
    if (!tree)
      co_return std::unexpected(tree.error());
    auto id = main_frame_id(*tree);
    if (!id)
      co_return std::unexpected(std::string("Codex 页面尚未就绪。"));
    frame = std::move(*id);
    session.sender->set_main_frame(frame);
  }
  nlohmann::json params = nlohmann::json::object();
  params["frameId"] = frame;
  params["worldName"] = std::string(kPageWorldName);
  std::string method = "Page.createIsolatedWorld";
  auto world = co_await send_cdp_command(session, std::move(method), std::move(params));
  if (!world) {
    // The frame may have been replaced; it is asked for again next time.
    session.sender->set_main_frame(std::string());
    co_return std::unexpected(world.error());
  }
  auto id = world->is_object() ? world->find("executionContextId") : world->end();
  if (!world->is_object() || id == world->end() || !id->is_number_integer())
    co_return std::unexpected(std::string("Codex 页面尚未就绪。"));
  // Chromium reports a new context before it answers the command that made it, so the table
  // knows the world by now. Nothing is evaluated in a document that is not Codex's.
  const std::int64_t context_id = id->get<std::int64_t>();
  if (!session.sender->is_codex_context(context_id, kPageWorldName)) {
    if (!session.sender->context(context_id))
      co_return std::unexpected(std::string("Codex 页面尚未就绪。"));
    co_return std::unexpected(std::string(kForeignDocumentText));
  }
  co_return context_id;
}

Task<std::expected<nlohmann::json, std::string>> evaluate_page_script(const CdpSession& session,
                                                                      std::string expression) {
  auto world = co_await resolve_page_world(session);
  if (!world)
    co_return std::unexpected(world.error());
  nlohmann::json params = nlohmann::json::object();
  params["awaitPromise"] = false;
  params["contextId"] = *world;
  params["expression"] = std::move(expression);
  params["returnByValue"] = true;
  std::string method = "Runtime.evaluate";
  auto result = co_await send_cdp_command(session, std::move(method), std::move(params));
  if (!result)
    co_return std::unexpected(result.error());
  if (result->is_object()) {
    if (auto details = result->find("exceptionDetails"); details != result->end()) {
      const nlohmann::json* text = nullptr;
      auto pointer = nlohmann::json::json_pointer("/exception/description");
      if (details->is_object() && details->contains(pointer)) {
        text = &details->at(pointer);
      } else if (details->is_object() && details->contains("text")) {
        text = &details->at("text");
      }
      if (text && text->is_string())
        co_return std::unexpected(text->get<std::string>());
      co_return std::unexpected(std::string("页面脚本执行失败"));
    }
    auto pointer = nlohmann::json::json_pointer("/result/value");
    if (result->contains(pointer))
      co_return result->at(pointer);
  }
  co_return nlohmann::json(nullptr);
}

namespace {

PendingPageClose ask_page_session_to_close(const CdpSession& session) {
  if (!session.sender)
    return {};
  auto acknowledgement = Mailbox<std::monostate>::create();
  CdpCommand command(std::in_place_type<CdpClose>,
                     CdpClose{OneShotSender<std::monostate>(acknowledgement)});
  if (auto queued = queue_cdp_command(*session.sender, std::move(command)); !queued)
    return {};
  return {std::move(acknowledgement)};
}

}  // namespace

Task<void> finish_page_session_close(PendingPageClose close) {
  if (close.acknowledgement)
    (void)co_await close.acknowledgement->receive(kCloseWait);
}

Task<void> close_page_session(const CdpSession& session) {
  co_await finish_page_session_close(ask_page_session_to_close(session));
}

Task<PendingPageClose> begin_page_session_close(AppState& state) {
  std::optional<CdpSession> session;
  {
    auto slot = co_await state.cdp_session.lock();
    session.swap(*slot);
  }
  co_return session ? ask_page_session_to_close(*session) : PendingPageClose{};
}

Task<void> disconnect_page_session(App&, AppState& state) {
  co_await finish_page_session_close(co_await begin_page_session_close(state));
}

}  // namespace velmora
