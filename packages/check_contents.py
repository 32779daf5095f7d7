#!/usr/bin/env python3
"""Checks what each built package holds, for every platform, including those this machine cannot
run: the two binaries, executable, of the right kind for the package's platform, without the
.comment section, the macOS ones asking for no later macOS than their wheel's tag promises; the
version everywhere; the metadata users and registries read (npm's repository, homepage, bugs,
engines, exports and bin; the wheel's URLs, author, classifiers, Requires-Python and console
script); and, where an emulator is at hand (qemu-aarch64), the arm64 launcher answering.

Usage: check_contents.py PACKAGES_DIR VERSION PLATFORM...
"""
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

KINDS = {
    "linux-x64": ("ELF 64-bit LSB", "x86-64", "statically linked"),
    "linux-arm64": ("ELF 64-bit LSB", "ARM aarch64", "statically linked"),
    "darwin-arm64": ("Mach-O 64-bit", "arm64"),
    "darwin-x64": ("Mach-O 64-bit", "x86_64"),
}
# Each platform's wheel tags: the system each names, and the architecture each ends with.
WHEEL_TAGS = {"linux-x64": ("linux", "x86_64"), "linux-arm64": ("linux", "aarch64"),
              "darwin-arm64": ("macosx_", "arm64"), "darwin-x64": ("macosx_", "x86_64")}
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
BINARIES = ("agent-guard", "agent-guard-launch")


def fail(message):
    sys.exit(f"check_contents: {message}")


def oldest_macos(data):
    """The oldest macOS a thin 64-bit Mach-O says it runs on (the minos of LC_BUILD_VERSION, or
    LC_VERSION_MIN_MACOSX), as (major, minor)."""
    ncmds = int.from_bytes(data[16:20], "little")
    offset = 32
    for _ in range(ncmds):
        command = int.from_bytes(data[offset:offset + 4], "little")
        size = int.from_bytes(data[offset + 4:offset + 8], "little")
        if command in (LC_BUILD_VERSION, LC_VERSION_MIN_MACOSX):
            version = int.from_bytes(data[offset + 12:offset + 16] if command == LC_BUILD_VERSION
                                     else data[offset + 8:offset + 12], "little")
            return version >> 16, (version >> 8) & 0xFF
        offset += size
    return None


def check_binary(name, data, mode, platform, where, tags=()):
    if platform.startswith("darwin"):
        # A wheel's tag macosx_X_Y promises macOS X.Y: the binary may ask for no later one.
        oldest = oldest_macos(data)
        if oldest is None:
            fail(f"{where}: {name} names no oldest macOS (LC_BUILD_VERSION)")
        for tag in tags:
            promised = tuple(int(part) for part in tag.split("macosx_", 1)[1].split("_")[:2])
            if oldest > promised:
                fail(f"{where}: {name} needs macOS {oldest[0]}.{oldest[1]}, later than its tag "
                     f"{tag} promises")
    if not mode & 0o111:
        fail(f"{where}: {name} is not executable ({oct(mode)})")
    with tempfile.NamedTemporaryFile() as copy:
        copy.write(data)
        copy.flush()
        kind = subprocess.run(["file", "-b", copy.name], capture_output=True, text=True,
                              check=True).stdout
        for part in KINDS[platform]:
            if part not in kind:
                fail(f"{where}: {name} is not for {platform}: {kind.strip()}")
        if platform.startswith("linux"):
            sections = subprocess.run(["readelf", "-S", "-W", copy.name], capture_output=True,
                                      text=True, check=True,
                                      env=dict(os.environ, LC_ALL="C")).stdout
            if " .comment " in sections:
                fail(f"{where}: {name} keeps its .comment section")
        if platform == "linux-arm64" and name == "agent-guard-launch" and shutil.which("qemu-aarch64"):
            Path(copy.name).chmod(0o755)
            answer = subprocess.run(["qemu-aarch64", copy.name, "--help"], capture_output=True,
                                    text=True)
            if answer.returncode != 0 or "usage: agent-guard-launch" not in answer.stdout:
                fail(f"{where}: {name} does not run under qemu-aarch64: {answer}")


def check_npm_metadata(manifest, where):
    for key in ("repository", "homepage", "bugs", "engines", "license"):
        if not manifest.get(key):
            fail(f"{where}: package.json has no {key}")


def check_npm(out, version, platform):
    path = out / f"agent-guard-{platform}-{version}.tgz"
    with tarfile.open(path) as archive:
        manifest = json.load(archive.extractfile("package/package.json"))
        if manifest["name"] != f"@agent-guard/{platform}" or manifest["version"] != version:
            fail(f"{path.name}: package.json names {manifest['name']} {manifest['version']}")
        os_name, cpu = platform.split("-")
        if manifest["os"] != [os_name] or manifest["cpu"] != [cpu]:
            fail(f"{path.name}: os/cpu {manifest['os']} {manifest['cpu']}")
        if "scripts" in manifest:
            fail(f"{path.name}: has scripts")
        check_npm_metadata(manifest, path.name)
        for name in BINARIES:
            member = archive.getmember(f"package/bin/{name}")
            check_binary(name, archive.extractfile(member).read(), member.mode, platform, path.name)


def check_main_npm(out, version):
    path = out / f"agent-guard-{version}.tgz"
    with tarfile.open(path) as archive:
        manifest = json.load(archive.extractfile("package/package.json"))
        names = archive.getnames()
    expected = {f"@agent-guard/{platform}": version for platform in KINDS}
    if manifest["version"] != version or manifest.get("optionalDependencies") != expected:
        fail(f"{path.name}: version or optional dependencies wrong: {manifest}")
    if "scripts" in manifest:
        fail(f"{path.name}: has scripts")
    check_npm_metadata(manifest, path.name)
    if manifest.get("bin") != {"agent-guard-launch": "bin/agent-guard-launch"}:
        fail(f"{path.name}: bin is {manifest.get('bin')}")
    entries = [manifest["main"], manifest["types"], manifest["bin"]["agent-guard-launch"]]
    for condition in manifest["exports"]["."].values():
        entries += condition.values()
    for name in {f"package/{os.path.normpath(entry)}" for entry in entries} | {
            "package/LICENSE", "package/CHANGELOG.md", "package/README.md"}:
        if name not in names:
            fail(f"{path.name}: no {name}")


def check_wheel(out, version, platform):
    system, arch = WHEEL_TAGS[platform]
    found = list(out.glob(f"agent_guard-{version}-py3-none-*{system}*_{arch}.whl"))
    if len(found) != 1:
        fail(f"expected one wheel for {platform}, found {found}")
    with zipfile.ZipFile(found[0]) as wheel:
        tags = [line.split(": ", 1)[1] for line in
                wheel.read(f"agent_guard-{version}.dist-info/WHEEL").decode().splitlines()
                if line.startswith("Tag: ")]
        if not tags or any(not (tag.startswith("py3-none-") and system in tag and
                                tag.endswith(f"_{arch}")) for tag in tags):
            fail(f"{found[0].name}: tags {tags}")
        for name in ("agent_guard/__init__.py", "agent_guard/__main__.py", "agent_guard/py.typed"):
            wheel.getinfo(name)
        info = f"agent_guard-{version}.dist-info"
        metadata = wheel.read(f"{info}/METADATA").decode()
        for field in ("Project-URL: Homepage, ", "Project-URL: Changelog, ", "Author-email: ",
                      "Requires-Python: ", "Classifier: Typing :: Typed"):
            if f"\n{field}" not in metadata:
                fail(f"{found[0].name}: no {field.strip()} in its metadata")
        if "agent-guard-launch = agent_guard.__main__:main" not in wheel.read(
                f"{info}/entry_points.txt").decode():
            fail(f"{found[0].name}: no agent-guard-launch console script")
        for name in BINARIES:
            info = wheel.getinfo(f"agent_guard/bin/{name}")
            check_binary(name, wheel.read(info), info.external_attr >> 16, platform, found[0].name,
                         tags)


def main():
    out, version, platforms = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
    check_main_npm(out, version)
    for platform in platforms:
        check_npm(out, version, platform)
        check_wheel(out, version, platform)
        print(f"ok: the {platform} npm package and wheel hold its binaries")


if __name__ == "__main__":
    main()
