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
for n in "${names[@]}"; do
  echo "== $n =="
  if [ -x "$build/bench/bench_$n" ]; then
    out="$("$build/bench/bench_$n" 2>&1 | tee /dev/stderr)"
  elif [ -f "$here/$n.sh" ]; then
    out="$(bash "$here/$n.sh" "$build" 2>&1 | tee /dev/stderr)"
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
