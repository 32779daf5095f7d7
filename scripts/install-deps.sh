#!/usr/bin/env bash
# Installs what building and testing agent-guard needs on a fresh Debian machine (run as root).
# Each package is installed only when it is missing, so a prepared machine needs no network.
set -euo pipefail

packages=(g++ cmake make libgtest-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
