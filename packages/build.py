#!/usr/bin/env python3
"""Builds the packages that ship the guard from release binaries, with nothing fetched:

  npm:    agent-guard-VERSION.tgz (the API) and one agent-guard-PLATFORM-VERSION.tgz per platform
  Python: agent_guard-VERSION-py3-none-TAGS.whl per platform (setuptools' PEP 517 backend)
  Debian: agent-guard_VERSION_ARCH.deb per Linux architecture (dpkg-deb)

Usage: build.py --version V --out DIR --platform NAME=BINDIR [--platform ...] [--only KINDS] [--strip]

NAME is linux-x64, linux-arm64 or darwin-arm64; BINDIR holds agent-guard and agent-guard-launch.
KINDS is a comma-separated subset of npm,python,debian.
"""
import argparse
import email.utils
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BINARIES = ("agent-guard", "agent-guard-launch")
STRIP = False  # --strip: binaries of a build that did not strip them (the release ones are)
# The maintainer named in the Debian packages.
MAINTAINER = "The agent-guard authors <agent-guard@users.noreply.github.com>"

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
    "darwin-arm64": {
        "npm": ("darwin", "arm64"),
        "wheel": "macosx_11_0_arm64",
        "deb": None,
    },
}


def copy_binaries(bindir, target, strip=False):
    target.mkdir(parents=True, exist_ok=True)
    for name in BINARIES:
        shutil.copyfile(bindir / name, target / name)
        (target / name).chmod(0o755)
        if strip:
            subprocess.run(["strip", str(target / name)], check=True)


def write_json(path, data):
    path.write_text(json.dumps(data, indent=2) + "\n")


def npm_pack(directory, out):
    subprocess.run(["npm", "pack", "--silent", "--pack-destination", str(out)], cwd=directory,
                   check=True, stdout=subprocess.DEVNULL)


def build_npm(version, out, platforms, work):
    source = HERE / "npm"
    main = work / "npm" / "agent-guard"
    shutil.copytree(source / "agent-guard", main)
    shutil.copyfile(ROOT / "LICENSE", main / "LICENSE")
    manifest = json.loads((main / "package.json").read_text())
    manifest["version"] = version
    manifest["optionalDependencies"] = {f"@agent-guard/{name}": version for name in PLATFORMS}
    write_json(main / "package.json", manifest)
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
        npm_pack(package, out)


def python_with_backend():
    """An interpreter that has setuptools and wheel (Debian's python3-setuptools, python3-wheel)."""
    for candidate in ("/usr/bin/python3", sys.executable):
        if subprocess.run([candidate, "-c", "import setuptools.build_meta, wheel.bdist_wheel"],
                          stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    sys.exit("build.py: no Python with setuptools and wheel (apt-get install python3-setuptools "
             "python3-wheel)")


def build_python(version, out, platforms, work):
    python = python_with_backend()
    for name, bindir in platforms.items():
        tree = work / "python" / name
        shutil.copytree(HERE / "python", tree, ignore=shutil.ignore_patterns("test", "__pycache__"))
        shutil.copyfile(ROOT / "LICENSE", tree / "LICENSE")
        module = tree / "agent_guard" / "__init__.py"
        module.write_text(module.read_text().replace('__version__ = "0.0.0"',
                                                     f'__version__ = "{version}"', 1))
        copy_binaries(bindir, tree / "agent_guard" / "bin", STRIP)
        # The PEP 517 hook itself, as any front end would call it.
        env = dict(os.environ, AGENT_GUARD_WHEEL_PLATFORM=PLATFORMS[name]["wheel"])
        subprocess.run([python, "-c", "import sys, setuptools.build_meta as backend; "
                        "backend.build_wheel(sys.argv[1])", str(out)], cwd=tree, env=env,
                       check=True, stdout=subprocess.DEVNULL)


def release_date():
    """The date of the last commit, so that the same sources make the same package."""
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


def build_debian(version, out, platforms, work):
    when = release_date()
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
        changelog.write_text(
            f"agent-guard ({version}) unstable; urgency=medium\n\n"
            f"  * Release {version}.\n\n"
            f" -- {MAINTAINER}  {email.utils.formatdate(when)}\n")
        gzip_file(changelog, doc / "changelog.gz", when)
        size_kib = sum(path.stat().st_size for path in tree.rglob("*") if path.is_file()) // 1024 + 1
        (tree / "DEBIAN").mkdir()
        control = (HERE / "debian" / "control").read_text()
        for key, value in (("@VERSION@", version), ("@ARCH@", arch), ("@MAINTAINER@", MAINTAINER),
                           ("@SIZE@", str(size_kib))):
            control = control.replace(key, value)
        (tree / "DEBIAN" / "control").write_text(control)
        for path in tree.rglob("*"):
            path.chmod(0o755 if path.is_dir() or path.parent.name == "bin" else 0o644)
            os.utime(path, (when, when), follow_symlinks=False)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(tree),
                        str(out / f"agent-guard_{version}_{arch}.deb")], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH=str(when)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--platform", action="append", required=True, metavar="NAME=BINDIR")
    parser.add_argument("--only", default="npm,python,debian")
    parser.add_argument("--strip", action="store_true", help="strip the binaries (host's strip)")
    args = parser.parse_args()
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
    with tempfile.TemporaryDirectory() as work:
        for kind in args.only.split(","):
            builders[kind](args.version, out, platforms, Path(work))


if __name__ == "__main__":
    main()
