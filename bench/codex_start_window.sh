#!/usr/bin/env bash
# Starting Codex, switching its route and the main page's start in the real window, driven
# through WebKitWebDriver as the end-to-end tests drive it (bench/codex_start_window.mjs), inside
# a private D-Bus session with an unlocked keyring and a virtual display of its own, all under
# one scratch folder that is removed at the end with everything started in it.
# Usage: bench/codex_start_window.sh BUILD_DIR   (rounds: VELMORA_BENCH_ROUNDS, 5; the time at
# rest: VELMORA_BENCH_REST, 30 seconds)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"

if [ -z "${VELMORA_BENCH_SESSION:-}" ]; then
  export VELMORA_BENCH_SESSION=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$build"
fi

for needed in "$build/bin/velmora" "$build/tests/road_peers" "$build/bench/plain_window" \
  "$build/generated/index.html"; do
  if [ ! -e "$needed" ]; then
    echo "codex_start_window: $needed is missing (run make bench)" >&2
    exit 1
  fi
done

scratch="$(mktemp -d /tmp/velmora-window-bench.XXXXXX)"
# shellcheck source=scripts/desktop-session.sh
source "$root/scripts/desktop-session.sh"
# The processes started under the scratch folder: those whose command line names it (the
# stand-in's Chromium, detached from us by the opener) or whose HOME is in it (the program, the
# driver, the peers), by pid; the benchmark ends them itself, this is for one cut short.
scratch_pids() {
  local entry pid words
  for entry in /proc/[0-9]*; do
    pid="${entry#/proc/}"
    [ "$pid" = $$ ] && continue
    words="$(tr '\0' '\n' 2>/dev/null <"$entry/cmdline"; echo; tr '\0' '\n' 2>/dev/null <"$entry/environ")" || continue
    if [[ "$words" == *"$scratch/tmp/"* ]]; then
      echo "$pid"
    fi
  done
}
cleanup() {
  local pids
  pids="$(scratch_pids)"
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
  desktop_session_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
# Whatever the session's programs write of their own (caches, temporary files) stays in the
# scratch folder too.
mkdir -p "$scratch/home" "$scratch/tmp"
export HOME="$scratch/home" TMPDIR="$scratch/tmp"
desktop_session_start "$scratch"

export VELMORA_SOURCE_DIR="$root"
export VELMORA_BUILD_DIR="$build"
export VELMORA_BIN="$build/bin/velmora"
export VELMORA_ROAD_PEERS="$build/tests/road_peers"
export VELMORA_PLAIN_WINDOW="$build/bench/plain_window"
# The plain window opens the same page with the same files beside it that the page loads from
# the program (its bridge script and its images), so that both load the same resources.
mkdir -p "$scratch/page"
cp "$build/generated/index.html" "$scratch/page/index.html"
for asset in shell-bridge.js app-logo.png support-qr.png; do
  cp "$root/frontend/$asset" "$scratch/page/$asset"
done
export VELMORA_MAIN_PAGE="$scratch/page/index.html"
export VELMORA_RELEASE_API_URL=http://127.0.0.1:9/releases/latest
node "$root/bench/codex_start_window.mjs"
