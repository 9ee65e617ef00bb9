// The reporting interface of the subsystems below shell/: what a long operation tells the user
// while it runs (progress, log lines, toasts, the status line). The branches of shell/ choose the
// implementation and so decide what the page hears; the subsystems never see the application.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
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

// Reports one step of a longer operation as part of that operation's bar: the step's progress
// (0 to 100 of its own) is shown under `label` between `from` and `to`, its meta after
// `meta_prefix`; a step's own end is not the operation's, so "done" is not passed on. Progress
// only: the step's other reports go to `outer` unchanged.
class ProgressWithin final : public Reporter {
 public:
  ProgressWithin(Reporter& outer,
                 std::string_view label,
                 std::uint32_t from,
                 std::uint32_t to,
                 std::string meta_prefix)
      : outer_(outer), label_(label), from_(from), to_(to), meta_prefix_(std::move(meta_prefix)) {}

  void progress(const Progress& p) override {
    std::uint32_t own = p.percent > 100 ? 100 : p.percent;
    std::string meta = meta_prefix_ + std::string(p.meta);
    outer_.progress({.label = label_,
                     .percent = from_ + (to_ - from_) * own / 100,
                     .meta = meta,
                     .indeterminate = p.indeterminate && !p.done});
  }
  void log(std::string_view text, std::string_view level) override { outer_.log(text, level); }
  void toast(std::string_view text, ToastKind kind) override { outer_.toast(text, kind); }
  void status(std::string_view text) override { outer_.status(text); }
  void message(nlohmann::json message) override { outer_.message(std::move(message)); }

 private:
  Reporter& outer_;
  std::string_view label_;
  std::uint32_t from_;
  std::uint32_t to_;
  std::string meta_prefix_;
};

}  // namespace velmora
