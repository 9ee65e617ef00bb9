// The event "velmora:host-message" and its emitters. Every message is a JSON object whose
// members are written in ascending order of their names.
#pragma once

#include "core/reporter.h"
#include "platform/shell.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velmora {

class App;

void emit_host_message(App& app, nlohmann::json message);
nlohmann::json make_json_string(std::string_view text);
void emit_toast(App& app, std::string_view text, ToastKind kind);
void emit_log(App& app, std::string_view text, std::string_view level);
void emit_status(App& app, std::string_view text);
void emit_progress(App& app, const Progress& progress);

// The reporter that sends what it hears to the page as host messages, through the emitters
// above (which any thread may call).
class AppReporter final : public Reporter {
 public:
  explicit AppReporter(App& app) : app_(app) {}

  void progress(const Progress& progress) override;
  void log(std::string_view text, std::string_view level) override;
  void toast(std::string_view text, ToastKind kind) override;
  void status(std::string_view text) override;
  void message(nlohmann::json message) override;

 private:
  App& app_;
};

}  // namespace velmora
