#!/bin/sh
# Checks a Debian package as a user gets it: its metadata and contents (with their md5sums),
# lintian --pedantic (nothing reported but the overrides the package ships), and, for this
# machine's architecture, the binary it installs running the demonstration.
# Usage: sh check.sh PACKAGE.deb VERSION
set -eu
deb="$1"
version="$2"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
arch="$(dpkg-deb -f "$deb" Architecture)"
[ "$(dpkg-deb -f "$deb" Package)" = agent-guard ] || { echo "wrong package name"; exit 1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "wrong version"; exit 1; }
for field in Maintainer Description Section Priority Installed-Size Homepage; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "no $field"; exit 1; }
done
contents="$(dpkg-deb -c "$deb")"
for file in ./usr/bin/agent-guard ./usr/bin/agent-guard-launch \
            ./usr/share/man/man1/agent-guard.1.gz ./usr/share/man/man1/agent-guard-launch.1.gz \
            ./usr/share/doc/agent-guard/copyright ./usr/share/doc/agent-guard/changelog.gz \
            ./usr/share/doc/agent-guard/README.md.gz; do
  echo "$contents" | grep -q " $file\$" || { echo "missing from the package: $file"; exit 1; }
done
echo "$contents" | grep ' ./usr/bin/agent-guard$' | grep -q '^-rwxr-xr-x root/root' ||
  { echo "the guard is not an executable of root's"; exit 1; }
# Every tag lintian knows, down to the pedantic and informational ones, is a failure, but those
# the package overrides (O:) with its reasons (N:); lintian also warns against running as root,
# which CI does.
findings="$(lintian --pedantic -I --show-overrides "$deb" 2>&1)" || true
echo "$findings"
if echo "$findings" | grep -v -e '^[ON]: ' -e 'running with root privileges' | grep -q .; then
  echo "lintian reports the lines above"
  exit 1
fi
echo "$findings" | grep -q '^O: agent-guard: statically-linked-binary' ||
  { echo "lintian did not run, or did not see the package's overrides"; exit 1; }

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums >"$unpacked/md5sums"
[ "$(wc -l <"$unpacked/md5sums")" -eq "$(find "$unpacked/usr" -type f | wc -l)" ] ||
  { echo "md5sums does not list every file"; exit 1; }
(cd "$unpacked" && md5sum --check --quiet md5sums) || { echo "md5sums do not match"; exit 1; }
zcat "$unpacked/usr/share/doc/agent-guard/changelog.gz" | head -1 |
  grep -q "^agent-guard ($version) " || { echo "the changelog does not start with $version"; exit 1; }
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
