#include "devtools/cdp_command.h"

#include "devtools/page_requests.h"
#include "util/json_depth.h"
#include "util/json_value.h"

namespace velmora {

namespace {

std::string string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = json_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

void CdpCommandSender::note_context(std::int64_t id, PageContext context) {
  std::lock_guard lock(mutex_);
  contexts_.insert_or_assign(id, std::move(context));
}
void CdpCommandSender::forget_context(std::int64_t id) {
  std::lock_guard lock(mutex_);
  contexts_.erase(id);
}
void CdpCommandSender::forget_contexts() {
  std::lock_guard lock(mutex_);
  contexts_.clear();
}
std::optional<PageContext> CdpCommandSender::context(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(id);
  if (it == contexts_.end())
    return std::nullopt;
  return it->second;
}

bool CdpCommandSender::is_codex_context(std::int64_t id, std::string_view world_name) const {
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(id);
  if (it == contexts_.end() || codex_origin_.empty() || main_frame_.empty() ||
      it->second.frame_id != main_frame_ || it->second.world_name != world_name)
    return false;
  return main_world_origin_locked() == codex_origin_;
}

std::string CdpCommandSender::main_world_origin_locked() const {
  for (const auto& [id, context] : contexts_) {
    if (context.is_default && context.frame_id == main_frame_)
      return context.origin;
  }
  return std::string();
}

std::optional<std::int64_t> CdpCommandSender::codex_main_world() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, context] : contexts_) {
    if (context.is_default && !main_frame_.empty() && context.frame_id == main_frame_ &&
        !codex_origin_.empty() && context.origin == codex_origin_)
      return id;
  }
  return std::nullopt;
}

std::string CdpCommandSender::main_document_origin() const {
  std::lock_guard lock(mutex_);
  return main_document_origin_;
}
void CdpCommandSender::set_main_document(std::string frame, std::string origin) {
  std::lock_guard lock(mutex_);
  main_frame_ = std::move(frame);
  main_document_origin_ = std::move(origin);
}
bool CdpCommandSender::shows_foreign_document() const {
  std::lock_guard lock(mutex_);
  return !main_document_origin_.empty() && main_document_origin_ != codex_origin_;
}

std::string CdpCommandSender::main_frame() const {
  std::lock_guard lock(mutex_);
  return main_frame_;
}
void CdpCommandSender::set_main_frame(std::string frame) {
  std::lock_guard lock(mutex_);
  main_frame_ = std::move(frame);
}

std::optional<std::int64_t> CdpCommandSender::world_context(std::string_view world_name) const {
  std::lock_guard lock(mutex_);
  std::optional<std::int64_t> newest;
  for (const auto& [id, context] : contexts_) {
    if (!main_frame_.empty() && context.frame_id == main_frame_ && !context.is_default &&
        context.world_name == world_name)
      newest = id;
  }
  return newest;
}

void CdpCommandSender::note_balance_push(std::int64_t context, std::string state) {
  std::lock_guard lock(mutex_);
  pushed_context_ = context;
  pushed_state_ = std::move(state);
}

bool CdpCommandSender::balance_pushed(std::int64_t context, const std::string& state) const {
  std::lock_guard lock(mutex_);
  return contexts_.contains(context) && pushed_context_ == context && pushed_state_ == state;
}

void CdpCommandSender::note_page_change() {
  page_change_pending_.store(true);
}

Task<bool> CdpCommandSender::wait_for_page_change(std::chrono::steady_clock::duration limit) {
  // The wait looks at the flag in short steps of a timer of its own. A waiter kept inside the
  // sender would keep the waiting task alive through the sender it holds, and a run time that
  // stops meanwhile could never free either; a timer's wait ends with the run time.
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    if (page_change_pending_.exchange(false))
      co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until)
      co_return false;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kStep, until - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::expected<void, CdpCommand> queue_cdp_command(CdpCommandSender& sender, CdpCommand command) {
  CdpLoopInput input(std::in_place_index<0>, std::move(command));
  if (sender.channel()->send(input))
    return {};
  return std::unexpected(std::move(std::get<0>(input)));
}

std::string write_cdp_command(std::uint64_t id,
                              const std::string& method,
                              const nlohmann::json& params) {
  nlohmann::json message = nlohmann::json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  return compact_json(message);
}

CdpMessage read_cdp_message(std::string_view text) {
  // Deeper nesting is refused before parsing, like any malformed message: every later copy of
  // the value recurses once per level.
  auto parsed = parse_json_within_depth(text);
  if (!parsed || !parsed->is_object())
    return CdpIgnoredMessage{};
  nlohmann::json& message = *parsed;
  if (auto id = message.find("id"); id != message.end()) {
    if (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)) {
      CdpReplyMessage reply{id->get<std::uint64_t>(), nlohmann::json()};
      if (auto error = message.find("error"); error != message.end()) {
        auto text_of = error->is_object() ? error->find("message") : error->end();
        if (error->is_object() && text_of != error->end() && text_of->is_string())
          reply.reply = std::unexpected(text_of->get<std::string>());
        else
          reply.reply = std::unexpected(std::string("CDP 请求失败"));
      } else if (auto result = message.find("result"); result != message.end()) {
        reply.reply = *result;
      }
      return reply;
    }
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string())
    return CdpIgnoredMessage{};
  const auto& name_of_event = method->get_ref<const std::string&>();
  const nlohmann::json* event = json_member(message, "params");
  if (event && !event->is_object())
    event = nullptr;
  if (name_of_event == "Runtime.executionContextCreated" && event) {
    const nlohmann::json* context = json_member(*event, "context");
    const nlohmann::json* id = context ? json_member(*context, "id") : nullptr;
    if (!id || !id->is_number_integer())
      return CdpIgnoredMessage{};
    const nlohmann::json* aux = json_member(*context, "auxData");
    const nlohmann::json* is_default = aux ? json_member(*aux, "isDefault") : nullptr;
    return CdpContextCreated{
        id->get<std::int64_t>(),
        PageContext{aux ? string_member(*aux, "frameId") : std::string(),
                    string_member(*context, "origin"), string_member(*context, "name"),
                    is_default && is_default->is_boolean() && is_default->get<bool>()}};
  }
  if (name_of_event == "Runtime.executionContextDestroyed" && event) {
    const nlohmann::json* id = json_member(*event, "executionContextId");
    if (!id || !id->is_number_integer())
      return CdpIgnoredMessage{};
    return CdpContextDestroyed{id->get<std::int64_t>()};
  }
  if (name_of_event == "Runtime.executionContextsCleared")
    return CdpContextsCleared{};
  if (name_of_event == "Page.frameNavigated" && event) {
    const nlohmann::json* frame = json_member(*event, "frame");
    if (!frame || !frame->is_object() || json_member(*frame, "parentId"))
      return CdpIgnoredMessage{};
    std::string id = string_member(*frame, "id");
    if (id.empty())
      return CdpIgnoredMessage{};
    return CdpMainFrameNavigated{std::move(id), string_member(*frame, "securityOrigin")};
  }
  if (name_of_event == "Page.domContentEventFired")
    return CdpDocumentParsed{};
  if (name_of_event == "Runtime.bindingCalled") {
    auto params = message.find("params");
    const nlohmann::json* name = nullptr;
    if (params != message.end() && params->is_object()) {
      if (auto n = params->find("name"); n != params->end())
        name = &*n;
    }
    if (name && name->is_string() && *name == kPageBindingName) {
      return CdpBindingCall{params != message.end() ? *params : nlohmann::json::object()};
    }
  }
  return CdpIgnoredMessage{};
}

}  // namespace velmora
