#!/usr/bin/env bash
# Lists the C++ files (*.cpp, *.h) of src/, tests/, bench/ and tools/ that Debian's clang-format
# would change under the repository's .clang-format, and fails when there is one. Changes
# nothing. CLANG_FORMAT names another clang-format program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check-format: $format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
# A .clang-format that this clang-format cannot read would make every file look unformatted.
if ! "$format" --style=file --dump-config >/dev/null; then
  echo "check-format: $format cannot read .clang-format" >&2
  exit 2
fi

# The files are checked in parallel, a few to a clang-format process; each one it would change
# is printed by name.
mapfile -d '' files < <(find src tests bench tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
total=${#files[@]}
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 8 -P "$(nproc)" sh -c \
    'for f; do "$0" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' \
    "$format" | sort)

if [ "${#unformatted[@]}" -ne 0 ]; then
  printf '%s\n' "${unformatted[@]}"
  echo "format: ${#unformatted[@]} of $total files are not formatted (clang-format -i --style=file FILE)"
  exit 1
fi
echo "format: all $total files formatted"
