#include "core/host_messages.h"

#include "core/app.h"
#include "platform/shell.h"
#include "util/user_message.h"

namespace velmora {

void emit_host_message(App& app, nlohmann::json message) {
  std::string text;
  try {
    text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return;  // delivery failures are never reported to the sender
  }
  app.shell().emit_event(kHostMessageEvent, std::move(text));
}

nlohmann::json make_json_string(std::string_view text) { return nlohmann::json(std::string(text)); }

void emit_toast(App& app, std::string_view text, bool error) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "toast";
  m["message"] = format_user_message_str(text);
  m["error"] = error;
  emit_host_message(app, std::move(m));
}

void emit_log(App& app, std::string_view text, std::string_view level) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "log";
  m["message"] = format_user_message_str(text);
  m["level"] = std::string(level);
  emit_host_message(app, std::move(m));
}

void emit_status(App& app, std::string_view text) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "status";
  m["text"] = std::string(text);
  emit_host_message(app, std::move(m));
}

void emit_progress(App& app, std::string_view label, std::uint32_t percent, std::string_view meta,
                   bool indeterminate, bool done, bool error) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "progress";
  m["label"] = std::string(label);
  m["percent"] = percent;
  m["meta"] = std::string(meta);
  m["indeterminate"] = indeterminate;
  m["done"] = done;
  m["error"] = error;
  emit_host_message(app, std::move(m));
}

}  // namespace velmora
