#!/bin/sh
# Installs the packed agent-guard packages into a fresh Electron app's project, offline, packs the
# app into an archive with @electron/asar (what Electron Forge packs apps with), its binaries left
# out as the README's settings leave them or packed in with the rest, and runs a host that loads
# the package from the archive as Electron does (electron-host.js says what it stands in for).
# @electron/asar comes from the cache scripts/install-deps.sh fills; nothing is fetched here.
# Usage: sh electron.sh PACKAGES_DIR PLATFORM TEST_HELPER
set -eu
asar_home="${XDG_CACHE_HOME:-$HOME/.cache}/agent-guard/electron-asar-3.4.1"
if [ ! -f "$asar_home/node_modules/@electron/asar/package.json" ]; then
  echo "SKIPPED: no @electron/asar in $asar_home (run 'bash scripts/install-deps.sh')"
  exit 77
fi
packages="$(cd "$1" && pwd)"
platform="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/app"
cd "$work/app"
printf '{"name": "desktop-app", "version": "1.0.0", "private": true, "main": "main.js"}\n' \
  >package.json
printf "require('agent-guard');\n" >main.js
main="$(ls "$packages"/agent-guard-[0-9]*.tgz)"
binaries="$(ls "$packages"/agent-guard-"$platform"-[0-9]*.tgz)"
npm install --offline --ignore-scripts --no-audit --no-fund --loglevel=error "$main" "$binaries"
cd "$work"
node "$here/electron-host.js" "$work/app" "$platform" "$asar_home/node_modules/@electron/asar" "$3"
