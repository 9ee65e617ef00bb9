#include "core/host_messages.h"

#include "core/app.h"
#include "platform/shell.h"
#include "util/json_value.h"
#include "util/user_message.h"

namespace velmora {

void emit_host_message(App& app, nlohmann::json message) {
  std::string text;
  try {
    text = compact_json(message);
  } catch (...) {
    return;  // delivery failures are never reported to the sender
  }
  app.shell().emit_event(kHostMessageEvent, std::move(text));
}

nlohmann::json make_json_string(std::string_view text) {
  return nlohmann::json(std::string(text));
}

void emit_toast(App& app, std::string_view text, ToastKind kind) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "toast";
  m["message"] = format_user_message_str(text);
  m["error"] = kind == ToastKind::error;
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

void emit_progress(App& app, const Progress& progress) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "progress";
  m["label"] = std::string(progress.label);
  m["percent"] = progress.percent;
  m["meta"] = std::string(progress.meta);
  m["indeterminate"] = progress.indeterminate;
  m["done"] = progress.done;
  m["error"] = progress.error;
  emit_host_message(app, std::move(m));
}

void AppReporter::progress(const Progress& progress) {
  emit_progress(app_, progress);
}

void AppReporter::log(std::string_view text, std::string_view level) {
  emit_log(app_, text, level);
}

void AppReporter::toast(std::string_view text, ToastKind kind) {
  emit_toast(app_, text, kind);
}

void AppReporter::status(std::string_view text) {
  emit_status(app_, text);
}

void AppReporter::message(nlohmann::json message) {
  emit_host_message(app_, std::move(message));
}

}  // namespace velmora
