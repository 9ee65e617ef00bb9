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
# shellcheck source=scripts/desktop-session.sh
source "$root/scripts/desktop-session.sh"
cleanup() {
  desktop_session_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
desktop_session_start "$scratch"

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
