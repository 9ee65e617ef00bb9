# The desktop the tests and the window benchmark run the program in, sourced by
# scripts/run-tests.sh and bench/codex_start_window.sh from inside their private D-Bus session:
#   desktop_session_start SCRATCH   an unlocked keyring daemon keeping its files under SCRATCH,
#                                   and a virtual display (DISPLAY exported)
#   desktop_session_stop            ends the display, the caller's other children and the keyring

desktop_session_xvfb_pid=""

desktop_session_start() {
  local scratch="$1"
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
  desktop_session_xvfb_pid=$!
  for _ in $(seq 600); do
    [ -s "$scratch/display" ] && break
    kill -0 "$desktop_session_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  local display_number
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
}

desktop_session_stop() {
  [ -n "$desktop_session_xvfb_pid" ] && kill "$desktop_session_xvfb_pid" 2>/dev/null || true
  pkill -P $$ 2>/dev/null || true
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
}
