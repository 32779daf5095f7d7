#!/usr/bin/env bash
# Checks the release as users get it: the checksums hold; the Linux x86_64 archive holds what it
# should and its binary runs the demonstration; the macOS test archive holds arm64 Mach-O
# binaries; the universal macOS binaries hold the x86_64 and arm64 builds, slice for slice; every
# Mach-O file of every archive and package carries a code signature that matches its bytes as
# shipped; every archive's members are root's and dated from the commit; every package holds the
# right binaries for its platform; the packages for this machine install offline and work (npm,
# pip, Debian), and the darwin-x64 npm package is picked as an x64 Mac's install picks it; and the
# release, built a second time from scratch in build trees of its own, is the same to the byte.
set -euo pipefail
cd "$(dirname "$0")/.."
archive="$(ls dist/agent-guard-*-linux-x86_64.tar.gz)"
(cd dist && sha256sum --check --quiet SHA256SUMS)
version="$(sed -n 's/^project(agent-guard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$archive" -C "$unpacked"
dir="$unpacked/$(basename "$archive" .tar.gz)"
for file in agent-guard agent-guard-launch agent-guard.1 agent-guard-launch.1 README.md CHANGELOG.md \
            LICENSE; do
  [[ -f "$dir/$file" ]] || { echo "missing from the archive: $file" >&2; exit 1; }
done
file "$dir/agent-guard" | grep -q 'statically linked' || { echo "not static" >&2; exit 1; }
file "$dir/agent-guard" | grep -q 'stripped' && ! file "$dir/agent-guard" | grep -q 'not stripped' ||
  { echo "not stripped" >&2; exit 1; }
bash scripts/demo.sh "$dir/agent-guard"
python3 - "${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}" dist/*.tar.gz <<'PYTHON'
import sys, tarfile
when = int(sys.argv[1])
for path in sys.argv[2:]:
    with tarfile.open(path) as archive:
        for member in archive.getmembers():
            if (member.uid, member.gid, member.uname, member.gname, member.mtime) != (0, 0, "", "", when):
                sys.exit(f"{path}: {member.name} is {member.uid}:{member.gid} "
                         f"{member.uname}:{member.gname}, dated {member.mtime}, not root's of {when}")
print(f"ok: every archive's members are root's, dated {when}")
PYTHON

# The macOS test archive: what it holds, and every binary in it an arm64 Mach-O executable that
# carries a code signature (Zig's linker signs ad hoc; macOS on arm64 runs nothing unsigned; that
# each signature holds for the bytes as shipped is checked below).
mac_tests="$(ls dist/agent-guard-*-macos-arm64-tests.tar.gz)"
tar -tzvf "$mac_tests"
python3 - "$mac_tests" <<'PYTHON'
import struct, sys, tarfile
MH_MAGIC_64, CPU_TYPE_ARM64, MH_EXECUTE, LC_CODE_SIGNATURE = 0xFEEDFACF, 0x0100000C, 2, 0x1D
with tarfile.open(sys.argv[1]) as archive:
    names = archive.getnames()
    top = names[0].split("/")[0]
    for wanted in ("run-tests.sh", "VERSION", "bin/agent-guard", "bin/agent-guard-launch",
                   "bin/unit_tests", "bin/end_to_end_tests", "bin/guard_helper"):
        if f"{top}/{wanted}" not in names:
            sys.exit(f"{sys.argv[1]}: no {wanted}")
    binaries = [m for m in archive.getmembers() if m.isfile() and m.name.startswith(f"{top}/bin/")]
    for member in binaries:
        data = archive.extractfile(member).read()
        magic, cpu, _, filetype, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data)
        if (magic, cpu, filetype) != (MH_MAGIC_64, CPU_TYPE_ARM64, MH_EXECUTE):
            sys.exit(f"{member.name}: not an arm64 Mach-O executable")
        offset, commands = 32, []
        for _ in range(ncmds):
            command, size = struct.unpack_from("<II", data, offset)
            commands.append(command)
            offset += size
        if LC_CODE_SIGNATURE not in commands:
            sys.exit(f"{member.name}: no code signature (LC_CODE_SIGNATURE)")
        if not member.mode & 0o111:
            sys.exit(f"{member.name}: not executable")
print(f"ok: {len(binaries)} arm64 Mach-O executables, each signed, in {sys.argv[1]}")
PYTHON
for binary in agent-guard unit_tests; do
  tar -xzOf "$mac_tests" --wildcards "*/bin/$binary" >"$unpacked/$binary"
  file "$unpacked/$binary" | grep -q 'Mach-O 64-bit.*arm64' ||
    { echo "$binary: file(1) does not see an arm64 Mach-O: $(file "$unpacked/$binary")" >&2; exit 1; }
done

# The universal binaries: the x86_64 and the arm64 build and nothing else, each slice the thin
# archive's binary byte for byte (lipo copies them whole, signatures and all).
lipo="$(command -v llvm-lipo llvm-lipo-16 llvm-lipo-14 | head -1)" || true
[[ -n "$lipo" ]] || { echo "no llvm-lipo: run 'bash scripts/install-deps.sh' first" >&2; exit 1; }
for binary in agent-guard agent-guard-launch; do
  universal="$unpacked/universal-$binary"
  tar -xzOf dist/agent-guard-"$version"-macos-universal.tar.gz --wildcards "*/$binary" >"$universal"
  "$lipo" -info "$universal"
  "$lipo" "$universal" -verify_arch x86_64 arm64 ||
    { echo "universal $binary lacks a slice: $("$lipo" -info "$universal")" >&2; exit 1; }
  archs="$("$lipo" -archs "$universal")"
  [[ "$(echo $archs)" == "x86_64 arm64" ]] ||
    { echo "universal $binary holds $archs, not x86_64 and arm64 alone" >&2; exit 1; }
  for arch in x86_64 arm64; do
    "$lipo" -thin "$arch" "$universal" -output "$unpacked/$binary-$arch"
    tar -xzOf dist/agent-guard-"$version"-macos-"$arch".tar.gz --wildcards "*/$binary" |
      cmp -s - "$unpacked/$binary-$arch" ||
      { echo "the $arch slice of universal $binary is not the macos-$arch archive's" >&2; exit 1; }
  done
done
echo "ok: the universal binaries hold the macos-x86_64 and macos-arm64 builds' as they are"

# Signed as shipped: every Mach-O file in every archive and package (each slice of the universal
# ones) carries a signature whose page hashes match its bytes; each macOS one holds at least the
# guard and the launcher.
python3 scripts/check_macho_signature.py dist/*.tar.gz dist/*.tgz dist/*.whl >/dev/null
python3 scripts/check_macho_signature.py --at-least 2 dist/*-macos-*.tar.gz \
  dist/agent-guard-darwin-*.tgz dist/*-macosx_*.whl

# Idle over a sleeping helper, the guard stays small: its own memory (anonymous: stacks, buffers,
# heap), what it has resident in all (that adds the binary's pages, as many as the kernel maps in
# ahead of each fault, which differs from kernel to kernel), and one sentinel beside it. Measured
# once all four threads and the sentinel are there, however long a loaded machine takes.
python3 - "$dir/agent-guard" <<'PYTHON'
import os, subprocess, sys, time
guard = subprocess.Popen([sys.argv[1], str(os.getpid()), "/bin/sleep", "1000"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, process_group=0)
def status(pid, key):
    with open(f"/proc/{pid}/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(key))
def sentinels():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if (open(f"/proc/{pid}/comm").read().strip() == "agent-sentinel"
                    and status(pid, "PPid:") == guard.pid):
                found.append(pid)
        except (OSError, StopIteration):
            pass  # gone while looked at
    return found
deadline = time.monotonic() + 60
while (status(guard.pid, "Threads:") < 4 or not sentinels()) and time.monotonic() < deadline:
    time.sleep(0.05)
time.sleep(0.2)  # past the start of each thread's first wait
own, rss, beside = status(guard.pid, "RssAnon:"), status(guard.pid, "VmRSS:"), sentinels()
os.killpg(guard.pid, 9)
guard.wait()
print(f"idle guard: {own} KiB of its own, {rss} KiB resident in all, {len(beside)} sentinel")
if own > 320 or rss > 640 or len(beside) != 1:
    sys.exit("the shipped guard should sit in at most 320 KiB of its own (640 KiB resident in "
             "all) with one sentinel beside it")
PYTHON

# The packages, built from the same binaries.
python3 packages/check_contents.py dist "$version" linux-x64 linux-arm64 darwin-arm64 darwin-x64
for deb in dist/agent-guard_"$version"_*.deb; do
  sh packages/debian/test/check.sh "$deb" "$version"
done
helper="$(pwd)/build/ci/tests/guard_helper"
[[ -x "$helper" ]] || helper="$(pwd)/build/tests/guard_helper"
cases="$(pwd)/tests/helper_search_cases.tsv"
sh packages/npm/test/run.sh dist linux-x64 "$helper" "$(dirname "$helper")/mcp/node_modules" "$cases"
python3 packages/python/test/run.py dist manylinux_2_17_x86_64 "$helper" "$cases"

# An x64 Mac app's build (an Electron app for every Mac is built once per architecture and merged)
# installs the npm package with npm's platform set to darwin and x64, and npm picks, from the
# package's optional dependencies, the one whose os and cpu fit. The same here, offline, with the
# packed platform package standing in for the registry's (an override): for darwin and x64 it is
# installed with its x86_64 Mach-O binaries, for darwin and arm64 it is left out. (Named on the
# command line, a package is held to this machine's platform, whatever --os and --cpu say.)
python3 - "$(pwd)/dist" "$version" <<'PYTHON'
import json, os, subprocess, sys, tempfile
dist, version = sys.argv[1:3]
for cpu, wanted in (("x64", True), ("arm64", False)):
    with tempfile.TemporaryDirectory() as app:
        with open(os.path.join(app, "package.json"), "w") as manifest:
            json.dump({"name": "app", "version": "1.0.0", "private": True,
                       "dependencies": {"agent-guard": f"file:{dist}/agent-guard-{version}.tgz"},
                       "overrides": {"@agent-guard/darwin-x64":
                                     f"file:{dist}/agent-guard-darwin-x64-{version}.tgz"}},
                      manifest)
        subprocess.run(["npm", "install", "--os=darwin", f"--cpu={cpu}", "--offline",
                        "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"],
                       cwd=app, check=True, stdout=subprocess.DEVNULL)
        bin_dir = os.path.join(app, "node_modules", "@agent-guard", "darwin-x64", "bin")
        if os.path.isdir(bin_dir) != wanted:
            sys.exit(f"npm {'left out' if wanted else 'installed'} @agent-guard/darwin-x64 for "
                     f"darwin and {cpu}")
        if not wanted:
            continue
        for name in ("agent-guard", "agent-guard-launch"):
            path = os.path.join(bin_dir, name)
            with open(path, "rb") as binary:
                head = binary.read(8)
            if head[:4] != b"\xcf\xfa\xed\xfe" or head[4:8] != b"\x07\x00\x00\x01":
                sys.exit(f"{path}: not an x86_64 Mach-O file ({head.hex()})")
            if not os.access(path, os.X_OK):
                sys.exit(f"{path}: not executable")
print("ok: for darwin and x64, npm installs @agent-guard/darwin-x64 with x86_64 Mach-O binaries; "
      "for darwin and arm64, not")
PYTHON

# Built twice, the same: the whole release again, from scratch, compared file by file.
again="$(mktemp -d)"
trap 'rm -rf "$unpacked" "$again"' EXIT
bash scripts/release.sh "$again/dist" "$again/build" >/dev/null
if [[ "$(cd dist && ls)" != "$(cd "$again/dist" && ls)" ]]; then
  echo "built twice, the release has other files: $(ls dist) / $(ls "$again/dist")" >&2
  exit 1
fi
different=()
for file in dist/*; do
  cmp -s "$file" "$again/dist/${file#dist/}" || different+=("${file#dist/}")
done
if ((${#different[@]})); then
  echo "built twice, these differ: ${different[*]}" >&2
  exit 1
fi
echo "ok: built twice from scratch, the release is the same to the byte ($(ls dist | wc -l) files)"
