#!/usr/bin/env bash
# Runs every benchmark (or the ones named after the build folder) and prints their ratios.
# Usage: bench/run.sh BUILD_DIR [name...]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
shift || true

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for f in "$here"/*.cpp "$here"/*.sh; do
    [ -e "$f" ] || continue
    n="$(basename "$f")"
    [ "$n" = run.sh ] && continue
    names+=("${n%.*}")
  done
fi
if [ "${#names[@]}" -eq 0 ]; then
  echo "no benchmarks"
  exit 0
fi

summary=()
status=0
kept="$(mktemp)"
trap 'rm -f "$kept"' EXIT
for n in "${names[@]}"; do
  echo "== $n =="
  # Each benchmark's output is shown as it comes and kept for the summary. (Not through
  # `tee /dev/stderr`: where standard error is a file, that reopens and truncates it.)
  if [ -x "$build/bench/bench_$n" ]; then
    "$build/bench/bench_$n" 2>&1 | tee "$kept"
    out="$(cat "$kept")"
  elif [ -f "$here/$n.sh" ]; then
    bash "$here/$n.sh" "$build" 2>&1 | tee "$kept"
    out="$(cat "$kept")"
  else
    echo "$n: not built (run make bench)"
    status=1
    continue
  fi
  while IFS= read -r line; do summary+=("$n: $line"); done < <(printf '%s\n' "$out" | grep -E '^ratio(\.[A-Za-z0-9_.-]+)?=')
done

echo
echo "== ratios =="
printf '%s\n' "${summary[@]}"
exit "$status"
