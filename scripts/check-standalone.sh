#!/usr/bin/env bash
# Each C++ file of src/ and tests/ compiled on its own (syntax only, no code): the build compiles
# them in batches, where a file can use a header that only an earlier file of its batch
# included. Usage: check-standalone.sh BUILD_DIR (a configured and built tree, whose generated
# headers the files include).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
commands="$build-standalone"
cmake -S "$root" -B "$commands" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_UNITY_BUILD=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 - "$root" "$build" "$commands" <<'PY' | xargs -0 -P "$(nproc)" -n 1 bash -c 'eval "$0"' \
  || { echo "standalone: a file above does not compile on its own" >&2; exit 1; }
import json, os, shlex, sys
root, build, commands = sys.argv[1:4]
for entry in json.load(open(os.path.join(commands, "compile_commands.json"))):
    source = entry["file"]
    if not (source.startswith(root + "/src/") or source.startswith(root + "/tests/")):
        continue
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a.replace(commands + "/generated", build + "/generated"))
    out += ["-fsyntax-only", "-O0", "-g0"]
    line = "cd " + shlex.quote(entry["directory"]) + " && " + " ".join(map(shlex.quote, out))
    line += " || { echo " + shlex.quote("not on its own: " + source) + " >&2; exit 255; }"
    sys.stdout.write(line + "\0")
PY
echo "standalone: every file compiles on its own"
