#!/usr/bin/env bash
# The house's include direction: a folder may include its own files and the folders below it.
#   main.cpp > desktop > shell > launcher > devtools > account > vault, conversations
#   > core > platform > util
# desktop is the GTK implementation of the shell interface; only the entry point wires it up,
# handing it the window descriptions and the asset loader. Prints every forbidden include as
# file:line and fails when there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../src"

rank_of() {
  case "$1" in
    main.cpp) echo 10 ;;
    desktop) echo 9 ;;
    shell) echo 8 ;;
    launcher) echo 7 ;;
    devtools) echo 6 ;;
    account) echo 5 ;;
    vault|conversations) echo 4 ;;
    core) echo 3 ;;
    platform) echo 2 ;;
    util) echo 1 ;;
    *) echo "" ;;
  esac
}

# The folder a source path or an include belongs to: its first path component.
folder_of() {
  case "$1" in
    */*) echo "${1%%/*}" ;;
    *) echo "$1" ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=$(folder_of "$file")
  from_rank=$(rank_of "$from")
  if [ -z "$from_rank" ]; then
    echo "src/$file: folder '$from' has no place in the include order (scripts/check-includes.sh)"
    bad=1
    continue
  fi
  while IFS=: read -r line target; do
    to=$(folder_of "$target")
    [ "$to" = "$from" ] && continue
    to_rank=$(rank_of "$to")
    if [ -z "$to_rank" ] || [ "$to_rank" -ge "$from_rank" ]; then
      echo "src/$file:$line: $from/ may not include \"$target\""
      bad=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" \
             | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)

if [ "$bad" -ne 0 ]; then
  echo "include direction: forbidden includes found"
  exit 1
fi
echo "include direction: ok"
