// What an action branch gives back: nothing on success, else the text shown to the user and
// what kind of failure it is, which decides what the status line says of it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmora {

enum class ActionFailureKind {
  // The status line says what failed and why.
  plain,
  // The status line already says what stands and must keep saying it: Codex is open, only its
  // page enhancement is not. The failure goes to the toast and the log.
  status_said,
  // The text is the whole status: what was done stands, and only the start after it failed.
  whole_status,
};

struct ActionError {
  // Not explicit: a branch returns `std::unexpected(text)` for a plain failure.
  ActionError(std::string text, ActionFailureKind kind = ActionFailureKind::plain)
      : text(std::move(text)), kind(kind) {}

  std::string text;
  ActionFailureKind kind;
};

using ActionResult = std::expected<void, ActionError>;

}  // namespace velmora
