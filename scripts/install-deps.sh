#!/usr/bin/env bash
# Installs what building and testing agent-guard needs on a fresh Debian machine (run as root):
# the compiler and CMake, GoogleTest, and the interpreters the examples are written for.
# Each is installed only when missing, so a prepared machine needs no network.
set -euo pipefail

missing=()
for package in g++ cmake make libgtest-dev binutils groff-base; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
command -v python3 >/dev/null || missing+=(python3)
command -v node >/dev/null || missing+=(nodejs)
command -v setsid >/dev/null || missing+=(util-linux)
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
