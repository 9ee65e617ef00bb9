#include "support/codex_bundle.h"

#include "support/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::test {

namespace fs = std::filesystem;

fs::path make_codex_bundle(const fs::path& bundle, CodexBundleOptions options) {
  write_file(bundle / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "  <key>CFBundleIdentifier</key>\n  <string>com.openai.codex</string>\n"
             "  <key>CFBundleURLTypes</key>\n  <array><dict><key>CFBundleExecutable</key>"
             "<string>Wrong</string></dict></array>\n"
             "  <key>CFBundleExecutable</key>\n  <string>Codex</string>\n"
             "</dict>\n</plist>\n");
  std::string script = "#!/bin/bash\n";
  script += "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../launch-args\"\n";
  if (options.ignore_term)
    script += "trap '' TERM\n";
  // A helper below Codex whose command line says nothing of the bundle.
  if (options.with_child)
    script += "( exec -a codex-helper sleep 600 ) &\n";
  if (options.chromium) {
    // Chromium renames its processes once it runs, so a parent that keeps the bundle path as
    // its name stays above it: Codex's processes are that parent and its descendants, as the
    // quit routine sees them. Like Codex's main process, the parent ends only once Chromium
    // has: a TERM is passed on and waited for, so the port is free when the parent is gone.
    std::string page = options.page_url.empty()
                           ? "file://" + (fs::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" /
                                          "codex-page" / "index.html")
                                             .string()
                           : options.page_url;
    script += "profile=\"$(dirname \"$0\")/../profile-$$\"\n";
    script += "exec >/dev/null 2>&1\n";
    const std::string chromium =
        "/usr/lib/chromium/chromium "
        "--no-sandbox --headless=new --disable-gpu "
        "--no-first-run --disable-background-networking --disable-component-update "
        "--disable-sync --disable-quic --user-data-dir=\"$profile\" \"$@\" '" +
        page + "'";
    if (!options.count_devtools) {
      script +=
          "exec -a \"$0\" /bin/bash -c '\"$@\" & p=$!; "
          "trap \"kill -TERM $p 2>/dev/null; wait $p; exit 143\" TERM; wait $p' "
          "codex " +
          chromium + "\n";
    } else {
      // Chromium takes a port of its own (0: it writes the one it chose to DevToolsActivePort
      // in its profile) and the relay the one given; the parent ends them both.
      fs::path relay =
          fs::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" / "devtools_counter.py";
      script += "port=\nargs=()\n";
      script +=
          "for a in \"$@\"; do case \"$a\" in\n"
          "  --remote-debugging-port=*) port=\"${a#*=}\"; args+=(--remote-debugging-port=0) ;;\n"
          "  *) args+=(\"$a\") ;;\n"
          "esac; done\n";
      script += "set -- \"${args[@]}\"\n";
      script += "counts=\"$(dirname \"$0\")/../devtools-counts-$port.json\"\n";
      script +=
          "exec -a \"$0\" /bin/bash -c 'relay=(\"$1\" \"$2\" \"$3\" \"$4\"); shift 4; "
          "\"$@\" & p=$!; /usr/bin/python3 \"${relay[@]}\" & r=$!; "
          "trap \"kill -TERM $p $r 2>/dev/null; wait $p $r; exit 143\" TERM; "
          "wait $p; s=$?; kill -TERM $r 2>/dev/null; wait $r; exit $s' "
          "codex '" +
          relay.string() + "' \"$port\" \"$profile\" \"$counts\" " + chromium + "\n";
    }
  } else {
    script += "exec -a \"$0\" sleep 600\n";
  }
  fs::path exe = bundle / "Contents" / "MacOS" / "Codex";
  write_file(exe, script);
  ::chmod(exe.c_str(), 0755);
  return bundle;
}

std::vector<std::string> codex_launch_args(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "launch-args");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

fs::path devtools_counts_file(const fs::path& bundle, std::uint16_t port) {
  return bundle / "Contents" / ("devtools-counts-" + std::to_string(port) + ".json");
}

fs::path open_program_path() {
  if (const char* v = std::getenv("VELMORA_OPEN_BIN"); v && *v)
    return v;
  return VELMORA_OPEN_BIN_PATH;
}

}  // namespace velmora::test
