#!/bin/sh
# Checks a Debian package as a user gets it: its metadata and contents, lintian (no error), and,
# for this machine's architecture, the binary it installs running the demonstration.
# Usage: sh check.sh PACKAGE.deb VERSION
set -eu
deb="$1"
version="$2"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
arch="$(dpkg-deb -f "$deb" Architecture)"
[ "$(dpkg-deb -f "$deb" Package)" = agent-guard ] || { echo "wrong package name"; exit 1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "wrong version"; exit 1; }
for field in Maintainer Description Section Priority Installed-Size; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "no $field"; exit 1; }
done
contents="$(dpkg-deb -c "$deb")"
for file in ./usr/bin/agent-guard ./usr/bin/agent-guard-launch \
            ./usr/share/man/man1/agent-guard.1.gz ./usr/share/man/man1/agent-guard-launch.1.gz \
            ./usr/share/doc/agent-guard/copyright ./usr/share/doc/agent-guard/changelog.gz; do
  echo "$contents" | grep -q " $file\$" || { echo "missing from the package: $file"; exit 1; }
done
echo "$contents" | grep ' ./usr/bin/agent-guard$' | grep -q '^-rwxr-xr-x root/root' ||
  { echo "the guard is not an executable of root's"; exit 1; }
# lintian fails on errors; it also warns against running as root, which CI does.
if ! findings="$(lintian --fail-on error "$deb" 2>&1)"; then
  echo "$findings"
  echo "lintian reports errors"
  exit 1
fi
echo "$findings" | grep -v 'running with root privileges' || true

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
case "$arch" in
  amd64) elf='x86-64' ;;
  arm64) elf='ARM aarch64' ;;
  *) echo "unexpected architecture $arch"; exit 1 ;;
esac
for binary in agent-guard agent-guard-launch; do
  file "$unpacked/usr/bin/$binary" | grep -q "ELF 64-bit LSB.*$elf.*statically linked" ||
    { echo "$binary is not a static $elf binary"; exit 1; }
done
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  bash "$root/scripts/demo.sh" "$unpacked/usr/bin/agent-guard"
fi
echo "ok: $(basename "$deb")"
