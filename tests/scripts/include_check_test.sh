#!/usr/bin/env bash
# The include check against copies of src/: the tree as it stands passes, and each scratch include
# that src/README.md forbids fails it, named by file and line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
check="$root/scripts/check-includes.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bash "$check" "$root/src" >/dev/null || { echo "FAIL: the tree itself does not pass"; exit 1; }

failed=0
# from-file | include that the README forbids from that folder
while IFS='|' read -r from target; do
  rm -rf "$scratch/src" && cp -r "$root/src" "$scratch/src"
  printf '#include "%s"\n' "$target" >>"$scratch/src/$from"
  if out=$(bash "$check" "$scratch/src" 2>&1); then
    echo "FAIL: $from including $target passed"
    failed=1
  elif ! grep -q "src/$from:[0-9]*: .* may not include \"$target\"" <<<"$out"; then
    echo "FAIL: $from including $target failed without naming it: $out"
    failed=1
  fi
done <<'TABLE'
desktop/tray_icon.h|shell/command.h
desktop/gtk_shell.cpp|core/app.h
desktop/gtk_shell.cpp|launcher/start_codex.h
conversations/restore.cpp|vault/vault.h
vault/vault.cpp|conversations/restore.h
util/url.cpp|platform/paths.h
platform/paths.cpp|core/app.h
core/app.cpp|account/account.h
shell/command.cpp|desktop/gtk_shell.h
launcher/start_codex.cpp|shell/command.h
TABLE

# What the README allows passes: a folder's own files and the folders below it.
while IFS='|' read -r from target; do
  rm -rf "$scratch/src" && cp -r "$root/src" "$scratch/src"
  printf '#include "%s"\n' "$target" >>"$scratch/src/$from"
  bash "$check" "$scratch/src" >/dev/null || { echo "FAIL: $from including $target failed"; failed=1; }
done <<'TABLE'
desktop/tray_icon.h|platform/shell.h
account/account.cpp|conversations/restore.h
launcher/start_codex.cpp|devtools/page_session.h
TABLE

[ "$failed" -eq 0 ] && echo "include check: ok"
exit "$failed"
