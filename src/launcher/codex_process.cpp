#include "launcher/codex_process.h"

#include "core/app.h"
#include "core/app_state.h"
#include "devtools/page_session.h"
#include "platform/blocking.h"
#include "platform/processes.h"
#include "util/file_helpers.h"
#include "util/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

fs::path home_or_empty() {
  auto home = resolve_home_dir();
  return home ? *home : fs::path();
}

// Splits at runs of Unicode white space; invalid bytes are kept inside fields.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t field_start = -1;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space) {
      if (field_start >= 0) {
        fields.push_back(text.substr(static_cast<std::size_t>(field_start),
                                     static_cast<std::size_t>(start - field_start)));
        field_start = -1;
      }
    } else if (field_start < 0) {
      field_start = start;
    }
  }
  if (field_start >= 0)
    fields.push_back(text.substr(static_cast<std::size_t>(field_start)));
  return fields;
}

std::optional<std::int32_t> parse_i32(std::string_view field) {
  if (field.starts_with('+')) {
    field.remove_prefix(1);
    if (field.starts_with('-') || field.starts_with('+'))
      return std::nullopt;
  }
  if (field.empty())
    return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size())
    return std::nullopt;
  return value;
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string bundle_prefix(const fs::path& bundle) {
  std::string text = slashes(to_utf8_lossy(bundle.string()));
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text + "/Contents/";
}

std::vector<std::string> bundle_prefixes(const std::vector<fs::path>& bundles) {
  std::vector<std::string> prefixes;
  for (const auto& bundle : bundles)
    prefixes.push_back(bundle_prefix(bundle));
  return prefixes;
}

// A command line as a listing's line gives it, of a process of one of the bundles: it begins
// with a bundle's prefix, or with a double quote and the prefix.
bool command_of_bundles(std::string_view command, const std::vector<std::string>& prefixes) {
  return std::ranges::any_of(prefixes, [&](const std::string& prefix) {
    return command.starts_with(prefix) ||
           (command.starts_with('"') && command.substr(1).starts_with(prefix));
  });
}

// The fields from `first` on, joined with one blank each.
std::string join_fields(const std::vector<std::string_view>& fields, std::size_t first) {
  std::string joined;
  for (std::size_t i = first; i < fields.size(); ++i) {
    if (i > first)
      joined += ' ';
    joined += fields[i];
  }
  return joined;
}

}  // namespace

std::vector<fs::path> codex_bundle_candidates() {
  fs::path home = home_or_empty();
  return {fs::path("/Applications/Codex.app"), home / "Applications" / "Codex.app",
          fs::path("/Applications/ChatGPT.app"), home / "Applications" / "ChatGPT.app"};
}

std::vector<fs::path> find_codex_bundles() {
  std::vector<fs::path> found;
  for (auto& candidate : codex_bundle_candidates()) {
    if (check_path_exists(candidate))
      found.push_back(std::move(candidate));
  }
  return found;
}

std::vector<fs::path> codex_lock_folders() {
  fs::path support = home_or_empty() / "Library" / "Application Support";
  return {support / "Codex", support / "ChatGPT", support / "com.openai.codex",
          support / "com.openai.chat"};
}

Task<std::string> list_processes(Runtime& runtime) {
  auto work = []() -> std::string { return to_utf8_lossy(read_process_listing()); };
  co_return co_await run_blocking(runtime, std::move(work));
}

Task<std::string> list_codex_processes(Runtime& runtime, const std::vector<fs::path>& bundles) {
  auto work = [prefixes = bundle_prefixes(bundles)]() -> std::string {
    auto of_codex = [&](std::string_view command) {
      return command_of_bundles(slashes(join_fields(split_white_space(to_utf8_lossy(command)), 0)),
                                prefixes);
    };
    return to_utf8_lossy(read_process_listing(of_codex));
  };
  co_return co_await run_blocking(runtime, std::move(work));
}

std::optional<PsEntry> parse_ps_line(std::string_view line) {
  auto fields = split_white_space(line);
  if (fields.empty())
    return std::nullopt;
  auto pid = parse_i32(fields[0]);
  if (!pid || fields.size() < 2)
    return std::nullopt;
  auto ppid = parse_i32(fields[1]);
  if (!ppid)
    return std::nullopt;
  return PsEntry{*pid, *ppid, slashes(join_fields(fields, 2))};
}

std::vector<std::int32_t> collect_codex_pids(std::string_view ps_text,
                                             const std::vector<fs::path>& bundles) {
  const std::vector<std::string> prefixes = bundle_prefixes(bundles);
  std::vector<PsEntry> entries;
  while (!ps_text.empty()) {
    std::size_t end = ps_text.find('\n');
    std::string_view line = ps_text.substr(0, end);
    ps_text = end == std::string_view::npos ? std::string_view() : ps_text.substr(end + 1);
    if (auto entry = parse_ps_line(line))
      entries.push_back(std::move(*entry));
  }

  std::set<std::int32_t> found;
  for (const auto& entry : entries) {
    if (command_of_bundles(entry.command, prefixes))
      found.insert(entry.pid);
  }
  if (!found.empty()) {
    std::size_t before;
    do {
      before = found.size();
      for (const auto& entry : entries) {
        if (found.contains(entry.ppid))
          found.insert(entry.pid);
      }
    } while (found.size() != before);
  }
  return std::vector<std::int32_t>(found.rbegin(), found.rend());
}

Task<void> signal_processes(Runtime& runtime,
                            const std::vector<std::int32_t>& pids,
                            std::string_view signal) {
  auto number = signal_number(signal);
  if (pids.empty() || !number)
    co_return;
  // kill(2) returns at once: nothing to wait for on the blocking pool.
  (void)runtime;
  send_signal(pids, *number);
}

Task<void> signal_codex_processes(Runtime& runtime,
                                  const std::vector<fs::path>& bundles,
                                  std::string_view signal) {
  std::string listing = co_await list_codex_processes(runtime, bundles);
  auto pids = collect_codex_pids(listing, bundles);
  co_await signal_processes(runtime, pids, signal);
}

Task<bool> wait_for_codex_exit(Runtime& runtime,
                               const std::vector<fs::path>& bundles,
                               std::chrono::milliseconds timeout,
                               const HeldProcesses* told) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Those told to end are waited for first, on themselves: the list is taken once they have
    // ended (or at the deadline), for what else of Codex is left.
    if (told) {
      auto work = [told, deadline] { return told->wait_for_end(deadline); };
      (void)co_await run_blocking(runtime, std::move(work));
    }
    std::string listing = co_await list_codex_processes(runtime, bundles);
    auto pids = collect_codex_pids(listing, bundles);
    // A process told to end is waited for until it has, also once its parent's end has taken it
    // out of Codex's tree: what is left of Codex may still be writing its files.
    if (told) {
      for (auto pid : told->running()) {
        if (!std::ranges::count(pids, pid))
          pids.push_back(pid);
      }
    }
    if (pids.empty())
      co_return true;
    if (std::chrono::steady_clock::now() >= deadline)
      co_return false;
    // The list is taken again once all of these have ended, or once more at the deadline.
    auto work = [pids = std::move(pids), deadline] {
      return wait_for_process_end(pids, deadline, WaitFor::every_end);
    };
    (void)co_await run_blocking(runtime, std::move(work));
  }
}

namespace {

// Every process of Codex told to end (TERM, then KILL), Codex's instance locks removed.
Task<std::expected<void, std::string>> end_codex_processes(App& app, AppState& state) {
  Runtime& runtime = app.runtime();

  auto bundles = find_codex_bundles();
  if (bundles.empty())
    co_return std::expected<void, std::string>();

  std::string listing = co_await list_codex_processes(runtime, bundles);
  auto pids = collect_codex_pids(listing, bundles);

  for (const auto& bundle : bundles) {
    if (!collect_codex_pids(listing, {bundle}).empty()) {
      auto slot = co_await state.codex_app_path.lock();
      *slot = bundle.string();
      break;
    }
  }

  if (!pids.empty()) {
    using std::chrono::milliseconds;
    // Held from the listing on: what is told to end, and killed when it has not, is the
    // process that was Codex's, wherever its parent's end has left it.
    const HeldProcesses told(pids);
    told.signal(SIGTERM);
    // TERM and 700 ms, then KILL and 1.6 s, then KILL once more and 700 ms: each round only
    // when Codex has not gone in the one before.
    bool gone = co_await wait_for_codex_exit(runtime, bundles, milliseconds(700), &told);
    for (auto wait : {milliseconds(1600), milliseconds(700)}) {
      if (gone)
        break;
      co_await signal_codex_processes(runtime, bundles, "KILL");
      told.signal(SIGKILL);
      gone = co_await wait_for_codex_exit(runtime, bundles, wait, &told);
    }
    if (!gone)
      co_return std::unexpected(std::string(kCodexWillNotQuit));
  }

  auto remove_locks = [folders = codex_lock_folders()] {
    for (const auto& folder : folders) {
      for (const char* name : {"SingletonCookie", "SingletonLock", "SingletonSocket"}) {
        ::unlink((folder / name).c_str());  // a file or link only, never a folder
      }
    }
  };
  co_await run_blocking(runtime, std::move(remove_locks));
  co_return std::expected<void, std::string>();
}

Task<std::vector<std::int32_t>> list_codex_tree(Runtime& runtime, std::filesystem::path bundle) {
  std::vector<std::filesystem::path> bundles{std::move(bundle)};
  std::string listing = co_await list_codex_processes(runtime, bundles);
  co_return collect_codex_pids(listing, bundles);
}

}  // namespace

Task<std::expected<void, std::string>> quit_running_codex(App& app, AppState& state) {
  // The page enhancement lets go first; its close is waited for once Codex has been dealt with
  // (Codex's end ends the connection too).
  PendingPageClose closing = co_await begin_page_session_close(state);
  auto ended = co_await end_codex_processes(app, state);
  co_await finish_page_session_close(std::move(closing));
  co_return ended;
}

EndpointOwnerCheck codex_endpoint_owner(Runtime& runtime, std::filesystem::path bundle) {
  return endpoint_owned_by(
      [&runtime, bundle = std::move(bundle)] { return list_codex_tree(runtime, bundle); });
}

}  // namespace velmora
