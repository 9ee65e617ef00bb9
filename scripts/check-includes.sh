#!/usr/bin/env bash
# The house's include direction, as src/README.md states it: each folder names the folders it may
# include besides its own. desktop/ is the GTK implementation of the shell interface and knows
# the program only through its options, so it stands beside shell/, not above it; only the entry
# point wires the two together. Prints every forbidden include as file:line and fails when there
# is one. Checks the tree's src/ folder, or the source folder given as the one argument.
set -euo pipefail
cd "${1:-$(dirname "${BASH_SOURCE[0]}")/../src}"

# The folders a folder may include, its own aside. Keep this table and src/README.md alike.
allowed='
main.cpp      desktop shell launcher devtools account vault conversations core platform util
desktop       platform util
shell         launcher devtools account vault conversations core platform util
launcher      devtools account vault conversations core platform util
devtools      account vault conversations core platform util
account       vault conversations core platform util
vault         core platform util
conversations core platform util
core          platform util
platform      util
util
'

# Every file as "file:0:", then each of its quoted includes as "file:line:target".
{
  find . \( -name '*.cpp' -o -name '*.h' \) | sed -E 's|^\./(.*)$|\1:0:|'
  grep -rn -E --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' . \
    | sed -E 's|^\./([^:]*):([0-9]+):[^"]*"([^"]*)".*|\1:\2:\3|' || true
} | awk -v table="$allowed" '
  BEGIN {
    n = split(table, rows, "\n")
    for (i = 1; i <= n; i++) {
      m = split(rows[i], words, " ")
      if (m == 0) continue
      known[words[1]] = 1
      for (j = 2; j <= m; j++) may[words[1] " " words[j]] = 1
    }
    bad = 0
  }
  function folder(path) { sub(/\/.*/, "", path); return path }
  {
    split($0, f, ":")
    file = f[1]; line = f[2]; target = substr($0, length(file) + length(line) + 3)
    from = folder(file)
    if (line == 0) {
      if (!(from in known)) {
        printf "src/%s: folder '\''%s'\'' has no place in the include order (scripts/check-includes.sh)\n", file, from
        bad = 1
      }
      next
    }
    to = folder(target)
    if (to == from || !(from in known)) next
    if (!((from " " to) in may)) {
      printf "src/%s:%s: %s/ may not include \"%s\"\n", file, line, from, target
      bad = 1
    }
  }
  END {
    if (bad) { print "include direction: forbidden includes found"; exit 1 }
    print "include direction: ok"
  }'
