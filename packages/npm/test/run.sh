#!/bin/sh
# Installs the packed agent-guard packages the way a user does, offline, into a fresh project,
# and runs hosts on them: CommonJS and an ES module.
# Usage: sh run.sh PACKAGES_DIR PLATFORM TEST_HELPER MCP_NODE_MODULES HELPER_SEARCH_CASES
set -eu
packages="$(cd "$1" && pwd)"
platform="$2"
here="$(cd "$(dirname "$0")" && pwd)"
project="$(mktemp -d)"
trap 'rm -rf "$project"' EXIT
cd "$project"
printf '{"name": "host", "version": "1.0.0", "private": true}\n' >package.json
main="$(ls "$packages"/agent-guard-[0-9]*.tgz)"
binaries="$(ls "$packages"/agent-guard-"$platform"-[0-9]*.tgz)"
# Offline: the other platforms' optional packages are not fetched, and nothing else is needed.
npm install --offline --ignore-scripts --no-audit --no-fund --loglevel=error "$main" "$binaries"
cp "$here/host.js" "$here/esm.mjs" .
node host.js "$3" "$4" "$5"
node esm.mjs
