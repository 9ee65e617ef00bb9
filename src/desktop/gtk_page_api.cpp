// The page API of the program's own pages: one global object injected at document start,
// carried by a WebKit script message handler with reply that only a script world of our own
// can reach, and the events delivered to the pages by evaluating a call in that world.
#include "desktop/gtk_shell_impl.h"
#include "desktop/page_api_scripts.h"
#include "util/json_value.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace velmora {

namespace {

using nlohmann::json;

// The page API lives in two script worlds of the program's own top documents. The host's
// message channel exists only in the world of our own ("velmora-shell"), whose script WebKit
// injects only into documents loaded from velmora://localhost; the page's own world gets
// window.__VELMORA_SHELL__ = { invoke, listen }, which reaches that world through events on the
// document. A document of another origin in the same view (the payment provider's, or one
// still running while a navigation is pending) has neither world's script, so it can neither
// post a command nor hear an event. The two scripts are frontend/page-api/shell-world.js and
// page-world.js, packed into the program by the build.
using page_api_scripts::kPageApiScript;
using page_api_scripts::kShellWorldScript;

// Evaluated in our own world of the view's current top document: it delivers only where our
// world's script was injected, that is in a document loaded from our origin.
constexpr const char* kDeliverCall =
    "(function (name, payload) {"
    " var deliver = window.__velmoraShellDeliver;"
    " if (location.href.indexOf('velmora://localhost/') === 0 && typeof deliver === 'function')"
    " deliver(name, payload);"
    " })(";

std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

// The answer to one invocation, sent at most once and always from the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { finish(std::unexpected(std::string("the command ended without an answer"))); }

  void finish(std::expected<std::string, std::string> result) {
    if (done_.exchange(true))
      return;
    json answer = json::object();
    if (result) {
      json value = json::parse(*result, nullptr, false);
      if (value.is_discarded()) {
        answer["ok"] = false;
        answer["error"] = "the command's result is not JSON";
      } else {
        answer["ok"] = true;
        answer["result"] = std::move(value);
      }
    } else {
      answer["ok"] = false;
      answer["error"] = std::move(result.error());
    }
    std::string text = compact_json(answer);
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    reply_ = nullptr;
    context_ = nullptr;
    post_to_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

}  // namespace

// The page API exists only in the program's own top documents; a remote page (the payment
// provider's, after the form was posted) gets neither the API nor the channel nor the events.
void GtkShell::Impl::attach_page_api(WindowEntry& entry) {
  WebKitUserScript* world = webkit_user_script_new_for_world(
      kShellWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(entry.content, world);
  webkit_user_script_unref(world);
  WebKitUserScript* api =
      webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(entry.content, api);
  webkit_user_script_unref(api);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      entry.content, kMessageChannel, kShellWorld);
  g_signal_connect(entry.content, "script-message-with-reply-received::velmora",
                   G_CALLBACK(on_script_message), &entry);
}

gboolean GtkShell::Impl::on_script_message(WebKitUserContentManager*,
                                           JSCValue* value,
                                           WebKitScriptMessageReply* reply,
                                           gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  Impl* impl = entry->impl;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    pending->finish(std::unexpected(std::string("invalid command invocation")));
    return TRUE;
  }
  std::string command = message["command"].get<std::string>();
  Invocation invocation;
  invocation.command = command;
  invocation.args = message.contains("args") ? std::move(message["args"]) : json::object();
  invocation.window_label = entry->label;
  invocation.reply = [pending](std::expected<std::string, std::string> result) {
    pending->finish(std::move(result));
  };
  bool handled = false;
  try {
    handled = impl->handlers.invoke && impl->handlers.invoke(std::move(invocation));
  } catch (const std::exception& e) {
    pending->finish(std::unexpected(std::string(e.what())));
    return TRUE;
  }
  if (!handled)
    pending->finish(std::unexpected("command " + command + " not found"));
  return TRUE;
}

void GtkShell::emit_event(std::string_view event, std::string payload_json) {
  std::string script =
      std::string(kDeliverCall) + json_string(event) + ", " + json_string(payload_json) + ");";
  // The sender never waits for the main loop: it is posted there behind everything posted
  // before it, so the page gets one sender's messages (and the replies after them) in order.
  auto deliver = [impl = impl_.get(), alive = std::weak_ptr<const bool>(impl_->alive),
                  script = std::move(script)] {
    if (alive.expired())
      return;
    for (auto& [label, entry] : impl->windows) {
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(),
                                          static_cast<gssize>(script.size()), kShellWorld, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  };
  if (std::this_thread::get_id() == impl_->main_thread)
    deliver();
  else
    post_to_main(std::move(deliver));
}

}  // namespace velmora
