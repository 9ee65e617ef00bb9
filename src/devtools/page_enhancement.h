// Making Codex's window the host of the page enhancement: attach, mount probe, watchdog.
#pragma once

#include "core/action_result.h"
#include "core/cdp_session.h"
#include "devtools/endpoint_owner.h"
#include "platform/async.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class App;

// Ready means the page's own document: while Codex's first navigation is pending the window
// still shows its empty start document ("about:blank"), whose scripts would vanish on commit.
inline constexpr std::string_view kPageReadyExpression =
    "Boolean(document && document.documentElement && (document.body || document.readyState !== "
    "'loading') && location.protocol !== 'about:')";

inline constexpr std::string_view kMountProbeExpression =
    "(function(){return {bridge:typeof window.__corvaneRequest==='function',balance:!!document."
    "getElementById('corvane-balance-overlay'),context:!!document.getElementById('corvane-"
    "context-bar'),contextLoop:!!window.__corvaneContextLoop,threadDelete:!!window."
    "__corvaneThreadDeleteInstalled};})()";

// The four page scripts joined with "\n;\n": bridge, balance overlay, context bar, thread delete.
std::string join_page_enhancement_script();

// What the attach registers and evaluates: the joined scripts, run only in a top document whose
// own location (read in our script world, where the page cannot change it) has Codex's origin.
std::string guard_page_enhancement_script(std::string_view codex_origin);

inline constexpr int kAttachAttempts = 30;

// The words before the attach's failure: Codex is open, only its page enhancement is not. The
// attach has said so in the status line before it returns this error (of the kind
// `ActionFailureKind::status_said`), and that status stands.
inline constexpr std::string_view kAttachFailurePrefix = "Codex 已打开，但页面增强功能连接失败：";

// The status while Codex has not yet opened its port and page: the attach waits for it.
inline constexpr std::string_view kAttachWaitingStatus = "正在等待 Codex 打开页面…";
// The status while the attach tries again after the N-th failure on Codex's page:
// "正在连接页面增强功能（第 N 次重试）…".
std::string format_attach_retry_status(int retry);

// Finds Codex's page on the DevTools port, prepares it, mounts the scripts, publishes the
// session and starts its watchdog; up to `attempts` attempts, 300 milliseconds apart. Nothing is
// sent to the port while `check_owner` does not hold; a port held by someone else ends the attach
// at once with a status and a log line that say so.
[[nodiscard]] Task<ActionResult> attach_codex_page(App& app,
                                                   std::uint16_t port,
                                                   EndpointOwnerCheck check_owner,
                                                   int attempts = kAttachAttempts);

// Succeeds when every piece of the enhancement is mounted in the page.
[[nodiscard]] Task<std::expected<void, std::string>> probe_page_mount(const CdpSession& session);

// Keeps the pieces mounted while `session` is the published one.
Task<void> run_page_watchdog(App& app, CdpSession session);

}  // namespace velmora
