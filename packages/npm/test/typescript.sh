#!/bin/sh
# Compiles TypeScript hosts of the packed agent-guard package with tsc --strict, as an ES module
# and as CommonJS (module node16), against the package installed offline into a fresh project,
# then runs what tsc wrote. Skips (status 77) where the TypeScript compiler is not installed.
# Usage: sh typescript.sh PACKAGES_DIR PLATFORM TYPESCRIPT_NODE_MODULES
set -eu
packages="$(cd "$1" && pwd)"
platform="$2"
modules="$3"
tsc="$modules/typescript/bin/tsc"
if [ ! -f "$tsc" ] || [ ! -d "$modules/@types/node" ]; then
  echo "SKIPPED: no TypeScript compiler at $tsc (the test packages.typescript.install installs it)"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
project="$(mktemp -d)"
trap 'rm -rf "$project"' EXIT
cd "$project"
printf '{"name": "host", "version": "1.0.0", "private": true}\n' >package.json
npm install --offline --ignore-scripts --no-audit --no-fund --loglevel=error \
  "$(ls "$packages"/agent-guard-[0-9]*.tgz)" "$(ls "$packages"/agent-guard-"$platform"-[0-9]*.tgz)"
cp "$here/typescript/host.mts" "$here/typescript/host.cts" .
node "$tsc" --version
node "$tsc" --strict --module node16 --moduleResolution node16 --target es2022 \
  --typeRoots "$modules/@types" --types node --outDir out host.mts host.cts
node out/host.mjs
node out/host.cjs
