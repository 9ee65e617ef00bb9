// The host's side of the page scripts' requests: the DevTools binding "__corvaneBridge"
// delivers a request, the host answers it through the page function "__corvaneResolve".
//
// A request {"id", "path", "payload", "ts"} is answered with {"id", "result"}; the paths are
// "/balance/get", "/context/get", "/thread/delete" and "/usage/resolve", any other path gets
// {"error": "unsupported_path", "ok": false}.
#pragma once

#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class App;
struct AppState;

inline constexpr std::string_view kPageBindingName = "__corvaneBridge";
inline constexpr std::string_view kUnsupportedPath = "unsupported_path";

// The request carried by a "Runtime.bindingCalled" event's parameters: its "payload" text
// parsed as JSON, or an empty object when that is missing, no text or no JSON.
nlohmann::json read_page_request(const nlohmann::json& binding_params);

// The reply message {"id": the request's "id" text or "", "result": the path's reply}.
// `request` is the parsed request (any JSON value), copied before the call returns. Never
// fails: every failure is a result
// with "ok" false.
Task<nlohmann::json> answer_page_request(App& app, AppState& state, const nlohmann::json& request);

// "window.__corvaneResolve(<the reply's compact JSON as a JSON string literal>)".
std::string build_page_resolve_expression(const nlohmann::json& reply);

// For a "/thread/delete" request with an id of Codex's thread shape: the expression that tells
// Codex's own page interface (window.electronBridge, in the page's main world) to archive the
// conversation, drop it from its cache and delete the archived copy, in that order. Nothing
// for any other request, and nothing when `reply` (the reply message that answers it) says the
// delete failed: Codex would then drop a conversation whose files are still there.
std::optional<std::string> build_codex_forget_expression(const nlohmann::json& request,
                                                         const nlohmann::json& reply);

// A routine's result as a page reply: the object itself, or {"error": text, "ok": false}.
nlohmann::json convert_page_result_to_json(std::expected<nlohmann::json, std::string> result);

}  // namespace velmora
