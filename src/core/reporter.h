// The reporting interface of the subsystems below shell/: what a long operation tells the user
// while it runs (progress, log lines, toasts, the status line). The branches of shell/ choose the
// implementation and so decide what the page hears; the subsystems never see the application.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace velmora {

// One state of an operation's progress bar. Built where it is reported, with designated
// initialisers naming the flags that are set: {.label = …, .percent = 100, .done = true}.
// The views must outlive the call that reports it, no longer.
struct Progress {
  std::string_view label = {};
  std::uint32_t percent = 0;
  std::string_view meta = {};
  bool indeterminate = false;  // the share done is not known: the bar moves without one
  bool done = false;           // the operation has ended
  bool error = false;          // it ended in a failure
};

// How the page shows a toast: an error toast in the failure colour (the message's member "error").
enum class ToastKind { info, error };

// Every member may be called from any thread, also from several at once: the backup reports
// from its compression workers.
class Reporter {
 public:
  virtual ~Reporter() = default;

  virtual void progress(const Progress& progress) = 0;
  // A log line of `level` ("info", "ok", "error"); `text` is shown to the user.
  virtual void log(std::string_view text, std::string_view level) = 0;
  virtual void toast(std::string_view text, ToastKind kind) = 0;
  virtual void status(std::string_view text) = 0;
  // A message whose whole form the subsystem owns: the routes list, an operation's steps, the
  // detail lines of the token import.
  virtual void message(nlohmann::json message) = 0;
};

}  // namespace velmora
