// The page enhancement's DevTools session with Codex: open, command, evaluate, close, stop.
#pragma once

#include "devtools/mailbox.h"
#include "devtools/page_requests.h"

#include "core/cdp_session.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

class App;
struct AppState;

// Connects to a target's DevTools WebSocket address and starts the session's loop. Nothing is
// published in AppState here. `codex_origin` is the origin of the chosen target's page: the
// session answers, evaluates and pushes only in a main-frame document of that origin.
[[nodiscard]] Task<std::expected<CdpSession, std::string>>
open_page_session(App& app, std::string address, std::string codex_origin);

// The log line and error for a main frame that shows a document of another origin. It names no
// address: user-facing texts never carry one.
inline constexpr std::string_view kForeignDocumentText =
    "Codex 窗口当前显示的不是 Codex 自己的页面，页面增强不在其中挂载、应答或推送。";

// Sends one command and waits at most 10 seconds for its reply: the reply's result (null when
// it has none) or an error text.
[[nodiscard]] Task<std::expected<nlohmann::json, std::string>>
send_cdp_command(const CdpSession& session, std::string method, nlohmann::json params);

// Sends the commands one after the other without waiting for a reply in between, then waits for
// each reply as send_cdp_command does; the replies come in the order of the commands.
Task<std::vector<std::expected<nlohmann::json, std::string>>> send_cdp_commands(
    const CdpSession& session,
    std::vector<std::pair<std::string, nlohmann::json>> commands);

// The name of the script world in which the page scripts run and the binding exists. Codex's
// own scripts, and every frame of its page, see neither.
inline constexpr std::string_view kPageWorldName = "corvane-page-enhancement";

// The main frame's id in a reply of Page.getFrameTree, when it has one.
std::optional<std::string> main_frame_id(const nlohmann::json& frame_tree);

// The execution context of our script world in the page's main frame (created when missing),
// only while the main frame's document is of Codex's origin.
[[nodiscard]] Task<std::expected<std::int64_t, std::string>> resolve_page_world(
    const CdpSession& session);

// Runtime.evaluate by value in our script world of the main frame, promises not awaited: the
// expression's value or the text of the exception it threw.
[[nodiscard]] Task<std::expected<nlohmann::json, std::string>> evaluate_page_script(
    const CdpSession& session,
    std::string expression);

// Asks the loop to close its WebSocket and waits at most 500 milliseconds for it.
Task<void> close_page_session(const CdpSession& session);

// A close asked of a session's loop and not yet waited for: nothing to wait for without one.
struct PendingPageClose {
  std::shared_ptr<Mailbox<std::monostate>> acknowledgement;
};

// Stops the live session, if any: the slot is emptied first, then the session is asked to
// close; what is returned waits for that close (finish_page_session_close).
Task<PendingPageClose> begin_page_session_close(AppState& state);
// Waits at most 500 milliseconds for the close to be done.
Task<void> finish_page_session_close(PendingPageClose close);

// Stops the live session, if any, and waits for its close.
Task<void> disconnect_page_session(App& app, AppState& state);

}  // namespace velmora
