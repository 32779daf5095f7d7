#!/usr/bin/env bash
# Makes the release in dist/ (or OUT) from one set of binaries per platform:
# - the archives agent-guard-VERSION-PLATFORM.tar.gz for linux-x86_64, linux-arm64 (both static
#   against musl), macos-arm64, macos-x86_64 and macos-universal (the two macOS builds merged by
#   llvm-lipo, one binary for every Mac), each with the stripped guard and launcher, their man
#   pages, README, CHANGELOG and LICENSE;
# - agent-guard-VERSION-macos-arm64-tests.tar.gz: the macOS tests, their fixtures, the guard and
#   launcher they test and run-tests.sh, which runs them on a Mac with what macOS has; they are
#   linked with -s (the linker strips before it signs, so the signature holds for the stripped
#   bytes: scripts/check-release.sh checks it);
# - the packages built from the same binaries (packages/build.py): npm (agent-guard and one
#   package per platform), Python wheels per platform, Debian packages per Linux architecture;
# - SHA256SUMS of all of it.
# All four platforms are cross-built with Zig (scripts/install-deps.sh installs it), into
# BUILD_ROOT/release-PLATFORM (build/ by default); the macOS ones are compiled, linked and signed
# ad hoc here (Zig's linker signs arm64, scripts/sign_macho.py x86_64 right after the link), not
# run. Nothing edits a macOS binary after that: a signature goes stale with any change to the
# bytes it covers, and macOS on Apple Silicon kills arm64 code whose signature does not hold. Every file is dated from the last commit (SOURCE_DATE_EPOCH, unless set), and archives and
# packages are made so that the same sources give the same bytes: scripts/check-release.sh builds
# twice and compares.
#
# Usage: release.sh [OUT [BUILD_ROOT]]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-dist}"
build_root="${2:-build}"
zig="${AGENT_GUARD_ZIG:-${XDG_CACHE_HOME:-$HOME/.cache}/agent-guard/zig-0.11.0/zig}"
if [[ ! -x "$zig" ]]; then
  echo "release.sh: the cross builds need Zig 0.11.0 at $zig: run 'bash scripts/install-deps.sh' first" >&2
  exit 1
fi
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null)" || {
    echo "release.sh: not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH
version="$(sed -n 's/^project(agent-guard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
jobs="$(nproc)"
rm -rf "$out"
mkdir -p "$out"
# Each platform's cross-build preset, into a tree of its own, stripped.
for platform in linux-x86_64:linux-x86_64-musl linux-arm64:linux-arm64 macos-arm64:macos-arm64 \
                macos-x86_64:macos-x86_64; do
  name="${platform%%:*}"
  build="$build_root/release-$name"
  stripped=(-DAGENT_GUARD_STRIP=ON)
  # The macOS tests, built in the same tree, are stripped too: a Mach-O's symbols name the object
  # files it was linked from, which would tie the archive's bytes to the build directory.
  [[ "$name" == macos-arm64 ]] && stripped+=(-DCMAKE_EXE_LINKER_FLAGS=-s)
  cmake --preset "${platform#*:}" -B "$build" "${stripped[@]}" >/dev/null
  cmake --build "$build" -j "$jobs" --target agent-guard agent-guard-launch >/dev/null
done
# One archive per platform, and one for every Mac whose binaries hold both macOS builds, each
# slice as its build linked and signed it (lipo copies slices whole).
lipo="$(command -v llvm-lipo llvm-lipo-16 llvm-lipo-14 | head -1)" || true
if [[ -z "$lipo" ]]; then
  echo "release.sh: the universal macOS binaries need llvm-lipo: run 'bash scripts/install-deps.sh' first" >&2
  exit 1
fi
for name in linux-x86_64 linux-arm64 macos-arm64 macos-x86_64 macos-universal; do
  build="$build_root/release-$name"
  stage="$out/agent-guard-$version-$name"
  mkdir -p "$stage"
  if [[ "$name" == macos-universal ]]; then
    for binary in agent-guard agent-guard-launch; do
      "$lipo" -create "$build_root/release-macos-x86_64/$binary" \
        "$build_root/release-macos-arm64/$binary" -output "$stage/$binary"
    done
  else
    cp "$build/agent-guard" "$build/agent-guard-launch" "$stage/"
  fi
  if [[ "$name" == linux-* ]]; then
    python3 packages/build.py --clean-binaries "$stage"  # as the packages hold them
  fi
  cp man/agent-guard.1 man/agent-guard-launch.1 README.md CHANGELOG.md LICENSE "$stage/"
  chmod 0644 "$stage"/*
  chmod 0755 "$stage" "$stage/agent-guard" "$stage/agent-guard-launch"
  tar -C "$out" --mtime="@$SOURCE_DATE_EPOCH" --sort=name --owner=0 --group=0 --numeric-owner \
    -cf - "$(basename "$stage")" | gzip -n -9 >"$stage.tar.gz"
  rm -rf "$stage"
done
# The macOS tests, built with the macOS release's guard and launcher, for a person with a Mac to run
# with no build and no download (tests/mac/run-tests.sh).
mac_build="$build_root/release-macos-arm64"
mac_tests=(unit_tests end_to_end_tests guard_helper launcher_with_handover_delay
           guard_with_faulting_lean_sentinel)
cmake --build "$mac_build" -j "$jobs" --target "${mac_tests[@]}" >/dev/null
stage="$out/agent-guard-$version-macos-arm64-tests"
mkdir -p "$stage/bin"
cp "$mac_build/agent-guard" "$mac_build/agent-guard-launch" "$stage/bin/"
for target in "${mac_tests[@]}"; do
  cp "$mac_build/tests/$target" "$stage/bin/"
done
cp tests/helper_search_cases.tsv "$stage/"
cp tests/mac/run-tests.sh LICENSE "$stage/"
echo "$version" >"$stage/VERSION"
chmod 0644 "$stage"/*
chmod 0755 "$stage" "$stage/bin" "$stage"/bin/* "$stage/run-tests.sh"
tar -C "$out" --mtime="@$SOURCE_DATE_EPOCH" --sort=name --owner=0 --group=0 --numeric-owner \
  -cf - "$(basename "$stage")" | gzip -n -9 >"$stage.tar.gz"
rm -rf "$stage"
python3 packages/build.py --version "$version" --out "$out" \
  --platform linux-x64="$build_root/release-linux-x86_64" \
  --platform linux-arm64="$build_root/release-linux-arm64" \
  --platform darwin-arm64="$build_root/release-macos-arm64" \
  --platform darwin-x64="$build_root/release-macos-x86_64" 2>/dev/null
(cd "$out" && sha256sum -- *.tar.gz *.tgz *.whl *.deb >SHA256SUMS)
ls -l "$out"
