#!/usr/bin/env python3
"""Builds the packages that ship the guard from release binaries, with nothing fetched:

  npm:    agent-guard-VERSION.tgz (the API) and one agent-guard-PLATFORM-VERSION.tgz per platform
  Python: agent_guard-VERSION-py3-none-TAGS.whl per platform (setuptools' PEP 517 backend)
  Debian: agent-guard_VERSION_ARCH.deb per Linux architecture (dpkg-deb)

Usage: build.py --version V --out DIR --platform NAME=BINDIR [--platform ...] [--only KINDS] [--strip]
       build.py --clean-binaries DIR

NAME is linux-x64, linux-arm64, darwin-arm64 or darwin-x64; BINDIR holds agent-guard and agent-guard-launch.
KINDS is a comma-separated subset of npm,python,debian. --clean-binaries removes, in place, what
the packages leave out of the Linux binaries in DIR (the .comment section of compiler versions).

Every package is dated from SOURCE_DATE_EPOCH, or else from the last commit, and built so that the
same sources and binaries give the same bytes. The Debian changelog comes from CHANGELOG.md.
"""
import argparse
import calendar
import email.utils
import gzip
import hashlib
import json
import os
import platform as host
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BINARIES = ("agent-guard", "agent-guard-launch")
STRIP = False  # --strip: binaries of a build that did not strip them (the release ones are)
# The maintainer named in the Debian packages.
MAINTAINER = "The agent-guard authors <agent-guard@users.noreply.github.com>"
HOMEPAGE = "https://github.com/agent-guard/agent-guard"
# ELF e_machine values of the Linux platforms, and the objcopy of binutils for each.
ELF_MACHINES = {62: ("x86_64", "x86_64-linux-gnu-objcopy"),
                183: ("aarch64", "aarch64-linux-gnu-objcopy")}

PLATFORMS = {
    "linux-x64": {
        "npm": ("linux", "x64"),
        "wheel": "manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64",
        "deb": "amd64",
    },
    "linux-arm64": {
        "npm": ("linux", "arm64"),
        "wheel": "manylinux_2_17_aarch64.manylinux2014_aarch64.musllinux_1_1_aarch64",
        "deb": "arm64",
    },
    # The macOS builds name 11.0 as the oldest macOS they run on (the minos of their
    # LC_BUILD_VERSION, which check_contents.py holds the tags to).
    "darwin-arm64": {
        "npm": ("darwin", "arm64"),
        "wheel": "macosx_11_0_arm64",
        "deb": None,
    },
    "darwin-x64": {
        "npm": ("darwin", "x64"),
        "wheel": "macosx_11_0_x86_64",
        "deb": None,
    },
}


def clean_binary(path):
    """Removes the .comment section (the compilers' and linker's versions) from an ELF binary;
    leaves others (Mach-O has no such section) as they are."""
    with open(path, "rb") as binary:
        header = binary.read(20)
    if header[:4] != b"\x7fELF":
        return
    machine, objcopy = ELF_MACHINES[int.from_bytes(header[18:20], "little")]
    # Binutils' own objcopy reads only this machine's binaries; llvm-objcopy reads every kind.
    for tool in ([] if machine != host.machine() else ["objcopy"]) + ["llvm-objcopy", objcopy]:
        if shutil.which(tool):
            subprocess.run([tool, "--remove-section=.comment", str(path)], check=True)
            return
    sys.exit(f"build.py: no objcopy for {machine} binaries (apt-get install llvm)")


def copy_binaries(bindir, target, strip=False):
    target.mkdir(parents=True, exist_ok=True)
    for name in BINARIES:
        shutil.copyfile(bindir / name, target / name)
        (target / name).chmod(0o755)
        if strip:
            subprocess.run(["strip", str(target / name)], check=True)
        clean_binary(target / name)


def normalize_modes(tree):
    """Modes as the packages give them, whatever the checkout's umask made of them."""
    for path in tree.rglob("*"):
        executable = path.is_dir() or path.parent.name == "bin"
        path.chmod(0o755 if executable else 0o644)


def write_json(path, data):
    path.write_text(json.dumps(data, indent=2) + "\n")


def npm_pack(directory, out):
    subprocess.run(["npm", "pack", "--silent", "--pack-destination", str(out)], cwd=directory,
                   check=True, stdout=subprocess.DEVNULL)


def build_npm(version, out, platforms, work, when):
    del when  # npm pack dates every entry alike
    source = HERE / "npm"
    main = work / "npm" / "agent-guard"
    shutil.copytree(source / "agent-guard", main)
    shutil.copyfile(ROOT / "LICENSE", main / "LICENSE")
    shutil.copyfile(ROOT / "CHANGELOG.md", main / "CHANGELOG.md")
    manifest = json.loads((main / "package.json").read_text())
    manifest["version"] = version
    manifest["files"].append("CHANGELOG.md")
    manifest["optionalDependencies"] = {f"@agent-guard/{name}": version for name in PLATFORMS}
    write_json(main / "package.json", manifest)
    normalize_modes(main)
    npm_pack(main, out)
    for name, bindir in platforms.items():
        package = work / "npm" / name
        package.mkdir(parents=True)
        manifest = json.loads((source / "platform" / "package.json").read_text())
        os_name, cpu = PLATFORMS[name]["npm"]
        manifest.update(name=f"@agent-guard/{name}", version=version, os=[os_name], cpu=[cpu],
                        description=manifest["description"].replace("PLATFORM", name))
        write_json(package / "package.json", manifest)
        readme = (source / "platform" / "README.md").read_text().replace("PLATFORM", name)
        (package / "README.md").write_text(readme)
        shutil.copyfile(ROOT / "LICENSE", package / "LICENSE")
        copy_binaries(bindir, package / "bin", STRIP)
        normalize_modes(package)
        npm_pack(package, out)


def python_with_backend():
    """An interpreter that has setuptools and wheel (Debian's python3-setuptools, python3-wheel)."""
    for candidate in ("/usr/bin/python3", sys.executable):
        if subprocess.run([candidate, "-c", "import setuptools.build_meta, wheel.bdist_wheel"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    sys.exit("build.py: no Python with setuptools and wheel (apt-get install python3-setuptools "
             "python3-wheel)")


def build_python(version, out, platforms, work, when):
    python = python_with_backend()
    for name, bindir in platforms.items():
        tree = work / "python" / name
        shutil.copytree(HERE / "python", tree, ignore=shutil.ignore_patterns("test", "__pycache__"))
        shutil.copyfile(ROOT / "LICENSE", tree / "LICENSE")
        module = tree / "agent_guard" / "__init__.py"
        module.write_text(module.read_text().replace('__version__ = "0.0.0"',
                                                     f'__version__ = "{version}"', 1))
        copy_binaries(bindir, tree / "agent_guard" / "bin", STRIP)
        normalize_modes(tree)
        # The PEP 517 hook itself, as any front end would call it; wheel dates its entries from
        # SOURCE_DATE_EPOCH.
        env = dict(os.environ, AGENT_GUARD_WHEEL_PLATFORM=PLATFORMS[name]["wheel"],
                   SOURCE_DATE_EPOCH=str(when))
        subprocess.run([python, "-c", "import sys, setuptools.build_meta as backend; "
                        "backend.build_wheel(sys.argv[1])", str(out)], cwd=tree, env=env,
                       check=True, stdout=subprocess.DEVNULL)


def release_date():
    """SOURCE_DATE_EPOCH, or the date of the last commit: the same sources make the same
    packages."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        stamp = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return int(stamp)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return int(time.time())


def gzip_file(source, target, mtime):
    with open(source, "rb") as raw, open(target, "wb") as packed:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=packed,
                           mtime=mtime) as compressed:
            shutil.copyfileobj(raw, compressed)


def debian_changelog(version, when):
    """The Debian changelog of `version` and those before it, from CHANGELOG.md: each
    `## VERSION - DATE` section and its `- ` entries. The release being built may leave its date
    out: it is dated `when`."""
    sections = []
    for line in (ROOT / "CHANGELOG.md").read_text().splitlines():
        heading = re.fullmatch(r"## (\S+)(?: - (\d{4}-\d{2}-\d{2}))?\s*", line)
        if heading:
            sections.append((heading[1], heading[2], []))
        elif sections and line.startswith("- "):
            sections[-1][2].append(line[2:].strip())
        elif sections and sections[-1][2] and line.startswith("  ") and line.strip():
            sections[-1][2][-1] += " " + line.strip()
    names = [section[0] for section in sections]
    if version not in names:
        sys.exit(f"build.py: CHANGELOG.md has no section for {version}")
    entries = []
    for name, date, changes in sections[names.index(version):]:
        if name == version:
            stamp = when
        elif date:
            stamp = calendar.timegm(time.strptime(date, "%Y-%m-%d"))
        else:
            sys.exit(f"build.py: the section {name} of CHANGELOG.md has no date")
        items = "".join(textwrap.fill(change, width=78, initial_indent="  * ",
                                      subsequent_indent="    ") + "\n" for change in changes)
        entries.append(f"agent-guard ({name}) unstable; urgency=medium\n\n{items}\n"
                       f" -- {MAINTAINER}  {email.utils.formatdate(stamp).replace('-0000', '+0000')}\n")
    return "\n".join(entries)


def build_debian(version, out, platforms, work, when):
    for name, bindir in platforms.items():
        arch = PLATFORMS[name]["deb"]
        if arch is None:
            continue
        tree = work / "debian" / arch
        copy_binaries(bindir, tree / "usr" / "bin", STRIP)
        man = tree / "usr" / "share" / "man" / "man1"
        man.mkdir(parents=True)
        for page in ("agent-guard.1", "agent-guard-launch.1"):
            gzip_file(ROOT / "man" / page, man / f"{page}.gz", when)
        doc = tree / "usr" / "share" / "doc" / "agent-guard"
        doc.mkdir(parents=True)
        shutil.copyfile(HERE / "debian" / "copyright", doc / "copyright")
        overrides = tree / "usr" / "share" / "lintian" / "overrides"
        overrides.mkdir(parents=True)
        shutil.copyfile(HERE / "debian" / "lintian-overrides", overrides / "agent-guard")
        changelog = work / "debian" / f"changelog-{arch}"
        changelog.write_text(debian_changelog(version, when))
        gzip_file(changelog, doc / "changelog.gz", when)
        gzip_file(ROOT / "README.md", doc / "README.md.gz", when)
        files = sorted(path for path in tree.rglob("*") if path.is_file())
        size_kib = sum(path.stat().st_size for path in files) // 1024 + 1
        (tree / "DEBIAN").mkdir()
        control = (HERE / "debian" / "control").read_text()
        for key, value in (("@VERSION@", version), ("@ARCH@", arch), ("@MAINTAINER@", MAINTAINER),
                           ("@SIZE@", str(size_kib)), ("@HOMEPAGE@", HOMEPAGE)):
            control = control.replace(key, value)
        (tree / "DEBIAN" / "control").write_text(control)
        (tree / "DEBIAN" / "md5sums").write_text("".join(
            f"{hashlib.md5(path.read_bytes()).hexdigest()}  {path.relative_to(tree)}\n"
            for path in files))
        for path in tree.rglob("*"):
            path.chmod(0o755 if path.is_dir() or path.parent.name == "bin" else 0o644)
            os.utime(path, (when, when), follow_symlinks=False)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(tree),
                        str(out / f"agent-guard_{version}_{arch}.deb")], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH=str(when)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version")
    parser.add_argument("--out", type=Path)
    parser.add_argument("--platform", action="append", metavar="NAME=BINDIR")
    parser.add_argument("--only", default="npm,python,debian")
    parser.add_argument("--strip", action="store_true", help="strip the binaries (host's strip)")
    parser.add_argument("--clean-binaries", type=Path, metavar="DIR")
    args = parser.parse_args()
    if args.clean_binaries:
        for name in BINARIES:
            clean_binary(args.clean_binaries / name)
        return
    if not (args.version and args.out and args.platform):
        parser.error("--version, --out and --platform are needed")
    global STRIP  # pylint: disable=global-statement
    STRIP = args.strip
    platforms = {}
    for given in args.platform:
        name, _, bindir = given.partition("=")
        if name not in PLATFORMS:
            parser.error(f"unknown platform {name} (known: {', '.join(PLATFORMS)})")
        platforms[name] = Path(bindir).resolve()
    args.out.mkdir(parents=True, exist_ok=True)
    out = args.out.resolve()
    builders = {"npm": build_npm, "python": build_python, "debian": build_debian}
    when = release_date()
    with tempfile.TemporaryDirectory() as work:
        for kind in args.only.split(","):
            builders[kind](args.version, out, platforms, Path(work), when)


if __name__ == "__main__":
    main()
