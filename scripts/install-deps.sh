#!/usr/bin/env bash
# Installs what building and testing agent-guard needs on a fresh Debian machine (run as root):
# the compiler and CMake, GoogleTest, the interpreters the examples are written for, and, unless
# --quick is given, clang 16 with libc++ (for libFuzzer), clang-tidy and cppcheck.
# Each is installed only when missing, so a prepared machine needs no network.
set -euo pipefail

wanted=(g++ cmake make libgtest-dev binutils groff-base)
if [[ "${1:-}" != --quick ]]; then
  wanted+=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev clang-tidy-16 clang-format cppcheck)
fi
missing=()
for package in "${wanted[@]}"; do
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
