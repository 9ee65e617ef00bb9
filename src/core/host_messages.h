// The event "velmora:host-message" and its emitters. Every message is a JSON object whose
// members are written in ascending order of their names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class App;

inline constexpr std::string_view kHostMessageEvent = "velmora:host-message";

void emit_host_message(App& app, nlohmann::json message);
nlohmann::json make_json_string(std::string_view text);
void emit_toast(App& app, std::string_view text, bool error);
void emit_log(App& app, std::string_view text, std::string_view level);
void emit_status(App& app, std::string_view text);
void emit_progress(App& app, std::string_view label, std::uint32_t percent, std::string_view meta,
                   bool indeterminate, bool done, bool error);

}  // namespace velmora
