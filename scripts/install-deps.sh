#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Safe to run again: apt-get and npm skip what is already present.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang-format lld
  libboost1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev libicu-dev
  libzip-dev libzstd-dev libbz2-dev zipcmp zipmerge ziptool zip unzip
  libsqlite3-dev sqlite3 libssl-dev libbrotli-dev libtomlplusplus-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libsecret-1-dev libsecret-tools gnome-keyring libgcr-3-dev dbus dbus-x11 libglib2.0-bin xdg-user-dirs
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick fonts-noto-cjk xdotool
  chromium webkit2gtk-driver
  procps psmisc curl strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Page tests drive Debian's Chromium through playwright-core (no browser download); the
# real-Codex tests run Codex's command-line program, npm @openai/codex at the version that
# package.json pins, with its native binary for this machine.
if [ -f "$here/package.json" ]; then
  cd "$here"
  codex_version="$(node -p 'require("./package.json").devDependencies["@openai/codex"]')"
  installed_codex="$(node -p 'try { require("./node_modules/@openai/codex/package.json").version } catch { "" }')"
  if [ ! -d node_modules/playwright-core ] || [ "$installed_codex" != "$codex_version" ] ||
     ! node_modules/.bin/codex --version >/dev/null 2>&1; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund
  fi
fi
