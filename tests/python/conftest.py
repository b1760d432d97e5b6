# Shared fixtures: every test runs against virtual cameras on the SDK's virtual USB bus (the
# process runs with the drop-in libusb first on LD_LIBRARY_PATH) and leaves the bus empty.
import atexit
import os
import shutil
import tempfile

# The cameras' working files (the package's default: the user's cache folder) go to a folder
# of this run; set before the package is imported, which reads it.
_cache = tempfile.mkdtemp(prefix="yvtof-pytest-cache-")
atexit.register(shutil.rmtree, _cache, True)
os.environ["XDG_CACHE_HOME"] = _cache
os.environ.pop("YVTOF_WORK_DIR", None)

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import yvtof  # noqa: E402

# The folder holding the package yvtof, for PYTHONPATH of subprocesses.
PACKAGE_PATH = os.path.dirname(os.path.dirname(os.path.abspath(yvtof.__file__)))

# The OPT8241 driver's scales: 12-bit codes times these give metres and gray values.
DISTANCE_SCALE = np.float32(3.122838) * np.float32(1.0 / 4096)
GRAY_SCALE = np.float32(1.0 / 4096)


@pytest.fixture(autouse=True)
def empty_bus():
    if not yvtof.vcam.available():
        pytest.fail("the virtual bus is not loaded: run with LD_LIBRARY_PATH=<build>/vcam")
    yvtof.vcam.unplug_all()
    yield
    yvtof.vcam.unplug_all()


@pytest.fixture
def plug():
    """plug("YV-T0-320,...") -> a virtual camera, unplugged after the test."""
    return yvtof.vcam.plug


def expected_images(vcam):
    """Distance (metres) and gray images the library must make of the camera's scene."""
    amp, phase = vcam.expected_image()
    return phase.astype(np.float32) * DISTANCE_SCALE, amp.astype(np.float32) * GRAY_SCALE
