// Codex's conversation files as the page's context bar and delete buttons use them: the
// token figures of a thread's session file, and the removal of a thread's session files and
// its lines in "session_index.jsonl".
//
// A thread id comes from Codex's page and is outside input. It is never joined into a path:
// both routines only walk "sessions" and "archived_sessions" inside Codex's data folder
// (without following symbolic links) and compare file names with the normalised id, so no id
// can reach a file outside that folder. The delete further requires the normalised id to be
// a whole thread id (a UUID), so that a short or hostile id cannot match other threads' files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// At most this many bytes are read from the end of a session file.
inline constexpr std::size_t kSessionTailBytes = 1024 * 1024;

inline constexpr std::string_view kThreadMissing = "thread_missing";
inline constexpr std::string_view kThreadInvalid = "thread_invalid";

// The id lower-cased and reduced to "-", "0"-"9" and "a"-"f"; a whole thread id is then one in
// Codex's own form (is_uuid_text of util/uuid_text.h).
std::string normalize_thread_id(std::string_view thread_id);

// {"available", "contextWindow", "ok", "threadId", "usedTokens"} from the newest session
// file of the thread that holds a figure, or {"available": false, "ok": true}. Never fails.
nlohmann::json read_thread_context(const std::filesystem::path& codex_home,
                                   std::string_view thread_id);

// Removes the thread's session files and index lines: {"ok", "removed"}, or
// {"error": "thread_missing" | "thread_invalid", "ok": false} for an id that names no whole
// thread. An I/O failure is the system's error text; work done before it stays done.
[[nodiscard]] std::expected<nlohmann::json, std::string> delete_thread_files(
    const std::filesystem::path& codex_home,
    std::string_view thread_id);

}  // namespace velmora
