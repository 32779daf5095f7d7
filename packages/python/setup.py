"""One wheel per platform: the package holds that platform's static binaries and no compiled
Python code, so its tag is py3-none-PLATFORM, the platform tag(s) given at build time."""
import os

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel


class BinaryDistribution(Distribution):
    """Holds binaries for one platform: not a pure wheel, installed as platform code."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", os.environ["AGENT_GUARD_WHEEL_PLATFORM"]


setup(distclass=BinaryDistribution, cmdclass={"bdist_wheel": PlatformWheel})
