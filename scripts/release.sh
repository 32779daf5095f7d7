#!/usr/bin/env bash
# Makes the release in dist/ from one set of binaries per platform:
# - the archives agent-guard-VERSION-PLATFORM.tar.gz for linux-x86_64, linux-arm64 (both static
#   against musl) and macos-arm64, each with the stripped guard and launcher, their man pages,
#   README and LICENSE;
# - the packages built from the same binaries (packages/build.py): npm (agent-guard and one
#   package per platform), Python wheels per platform, Debian packages per Linux architecture;
# - SHA256SUMS of all of it.
# All three platforms are cross-built with Zig (scripts/install-deps.sh installs it); the macOS
# one is compiled and linked here, not run.
set -euo pipefail
cd "$(dirname "$0")/.."
version="$(sed -n 's/^project(agent-guard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
jobs="$(nproc)"
rm -rf dist
mkdir -p dist
# Each platform's cross-build preset, into a tree of its own, stripped.
for platform in linux-x86_64:linux-x86_64-musl linux-arm64:linux-arm64 macos-arm64:macos-arm64; do
  name="${platform%%:*}"
  build="build/release-$name"
  cmake --preset "${platform#*:}" -B "$build" -DAGENT_GUARD_STRIP=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target agent-guard agent-guard-launch >/dev/null
  stage="dist/agent-guard-$version-$name"
  mkdir -p "$stage"
  cp "$build/agent-guard" "$build/agent-guard-launch" man/agent-guard.1 man/agent-guard-launch.1 \
    README.md LICENSE "$stage/"
  tar -C dist --owner=0 --group=0 --numeric-owner --sort=name -czf "$stage.tar.gz" \
    "$(basename "$stage")"
  rm -rf "$stage"
done
python3 packages/build.py --version "$version" --out dist \
  --platform linux-x64=build/release-linux-x86_64 --platform linux-arm64=build/release-linux-arm64 \
  --platform darwin-arm64=build/release-macos-arm64 2>/dev/null
(cd dist && sha256sum -- *.tar.gz *.tgz *.whl *.deb >SHA256SUMS)
ls -l dist
