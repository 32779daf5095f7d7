#!/usr/bin/env bash
# Checks the release as users get it: the checksums hold; the Linux x86_64 archive holds what it
# should and its binary runs the demonstration; the macOS test archive holds signed arm64 Mach-O
# binaries; every archive's members are root's and dated from
# the commit; every package holds the right binaries for its platform; the packages for this
# machine install offline and work (npm, pip, Debian); and the release, built a second time from
# scratch in build trees of its own, is the same to the byte.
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
# carries a code signature (Zig's linker signs ad hoc; macOS on arm64 runs nothing unsigned).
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

# Idle over a sleeping helper, the guard stays small: its own resident memory, and its sentinel.
python3 - "$dir/agent-guard" <<'PYTHON'
import os, subprocess, sys, time
guard = subprocess.Popen([sys.argv[1], str(os.getpid()), "/bin/sleep", "1000"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, process_group=0)
time.sleep(0.5)
def status(pid, key):
    with open(f"/proc/{pid}/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(key))
rss = status(guard.pid, "VmRSS:")
sentinels = [pid for pid in os.listdir("/proc") if pid.isdigit() and os.path.exists(f"/proc/{pid}/comm")
             and open(f"/proc/{pid}/comm").read().strip() == "agent-sentinel"
             and status(pid, "PPid:") == guard.pid]
os.killpg(guard.pid, 9)
guard.wait()
print(f"idle guard: {rss} KiB resident, {len(sentinels)} sentinel")
if rss > 400 or len(sentinels) != 1:
    sys.exit("the shipped guard should sit in at most 400 KiB with one sentinel beside it")
PYTHON

# The packages, built from the same binaries.
python3 packages/check_contents.py dist "$version" linux-x64 linux-arm64 darwin-arm64
for deb in dist/agent-guard_"$version"_*.deb; do
  sh packages/debian/test/check.sh "$deb" "$version"
done
helper="$(pwd)/build/ci/tests/guard_helper"
[[ -x "$helper" ]] || helper="$(pwd)/build/tests/guard_helper"
cases="$(pwd)/tests/helper_search_cases.tsv"
sh packages/npm/test/run.sh dist linux-x64 "$helper" "$(dirname "$helper")/mcp/node_modules" "$cases"
python3 packages/python/test/run.py dist x86_64 "$helper" "$cases"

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
