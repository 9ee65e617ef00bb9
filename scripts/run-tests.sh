#!/usr/bin/env bash
# Runs every test of a build inside a private D-Bus session with an unlocked keyring and a
# virtual display, then stops what it started. Usage: run-tests.sh BUILD_DIR [ctest args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
shift || true

if [ -z "${VELMORA_TEST_SESSION:-}" ]; then
  # The include direction of src/ first: a forbidden include fails the run with its file and
  # line. Then the format of the C++ sources: a file clang-format would change fails it by name.
  bash "$root/scripts/check-includes.sh"
  bash "$root/scripts/check-format.sh"
  export VELMORA_TEST_SESSION=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build" "$@"
fi

scratch="$(mktemp -d /tmp/velmora-tests.XXXXXX)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  pkill -P $$ 2>/dev/null || true
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The keyring daemon keeps its files under a scratch data folder, never the user's own.
export XDG_DATA_HOME="$scratch/data"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'velmora-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID

# A virtual display for the real window and the page tests that need one. Xvfb takes a free
# display number itself and writes it to descriptor 3 once it accepts connections. It is
# never reset: by default it resets whenever its last client leaves, and a test that connects
# in that moment (right after the program of the test before it has ended) is cut off.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$scratch/display" \
  >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 600); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
display_number="$(head -n 1 "$scratch/display" 2>/dev/null || true)"
if [ -z "$display_number" ]; then
  echo "Xvfb gave no display number:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display_number"
# Xvfb has no GPU: WebKit's Skia would paint through Mesa's software rasterizer, which once
# crashed the web process under load (a segfault in swrast_dri.so). Paint on the CPU instead.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1

export VELMORA_SOURCE_DIR="$root"
export VELMORA_BUILD_DIR="$build"
export CHROMIUM_BIN="${CHROMIUM_BIN:-/usr/bin/chromium}"
# The sanitizer build of the unit and integration tests first, when there is one; then everything.
if [ -n "${VELMORA_ASAN_BUILD:-}" ] && [ -d "$VELMORA_ASAN_BUILD" ]; then
  echo "== unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
  ( cd "$VELMORA_ASAN_BUILD" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$(nproc)" -R '^(unit|integration)/' )
  echo "== all tests =="
fi
# "ui-ready" starts a release check: point it at a closed loopback port, never the internet.
export VELMORA_RELEASE_API_URL=http://127.0.0.1:9/releases/latest
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
