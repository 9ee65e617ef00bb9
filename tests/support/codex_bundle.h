// A stand-in Codex.app bundle: Contents/Info.plist naming the executable "Codex", and
// Contents/MacOS/Codex, a script that records its arguments and then becomes a long-running
// process whose command line still begins with its own path, as a real Codex's does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

struct CodexBundleOptions {
  bool ignore_term = false;  // the process ignores TERM (KILL still ends it)
  bool with_child = false;   // it also starts a child whose command line is unrelated
  // It starts Debian's headless Chromium below itself on the Codex-shaped fixture page, given the
  // arguments it was launched with (the remote-debugging ones) and a fresh profile folder.
  bool chromium = false;
  // The page Chromium opens; the fixture page's file:// address when empty.
  std::string page_url{};
  // With chromium: Chromium listens on a port of its own and a counting relay
  // (tests/fixtures/devtools_counter.py, a child of the bundle's process) on the port it was
  // given, passing everything on; it counts the WebSocket messages each way and the page's
  // Runtime.bindingCalled events, in devtools_counts_file(bundle, port).
  bool count_devtools = false;
};

// Builds the bundle at `bundle` (e.g. HOME/Applications/Codex.app) and returns its path.
std::filesystem::path make_codex_bundle(const std::filesystem::path& bundle,
                                        CodexBundleOptions options = {});

// The arguments of the bundle's last launch (one per line in Contents/launch-args).
std::vector<std::string> codex_launch_args(const std::filesystem::path& bundle);

// The counting relay's file for a launch on `port`: one JSON object, {"to_chromium",
// "from_chromium" (whole WebSocket messages), "binding_called", "control_frames", "connections",
// "http_requests"}.
std::filesystem::path devtools_counts_file(const std::filesystem::path& bundle, std::uint16_t port);

// The path of our `open` program in the build tree.
std::filesystem::path open_program_path();

}  // namespace velmora::test
