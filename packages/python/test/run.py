"""Installs the agent-guard wheel the way a user does, offline, into a fresh virtual environment,
and runs a host on it.

Usage: python3 run.py PACKAGES_DIR PLATFORM_TAG TEST_HELPER HELPER_SEARCH_CASES
PLATFORM_TAG picks the wheel, a part of its platform tag found in no other wheel of PACKAGES_DIR
(manylinux_2_17_x86_64, manylinux_2_17_aarch64, macosx_11_0_arm64).
"""
import glob
import os
import subprocess
import sys
import tempfile
import venv

packages, tag, helper, search_cases = sys.argv[1:5]
wheels = glob.glob(os.path.join(packages, f"agent_guard-*-py3-none-*{tag}*.whl"))
if len(wheels) != 1:
    sys.exit(f"expected one wheel for {tag} in {packages}: {wheels}")
with tempfile.TemporaryDirectory() as home:
    venv.EnvBuilder(with_pip=True).create(home)
    python = os.path.join(home, "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", "--disable-pip-version-check",
                    wheels[0]], check=True)
    host = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host.py")
    # Run from elsewhere than the source tree, so that only the installed package can be imported.
    sys.exit(subprocess.run([python, host, helper, os.path.abspath(search_cases)],
                            cwd=home).returncode)
