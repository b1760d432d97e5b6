"""yvtof: USB time-of-flight cameras.

list() the cameras, open() one, capture() frames and turn them into numpy arrays (distance,
gray, point clouds); yvtof.vcam plugs virtual cameras for tests. The calls live in the compiled
module yvtof._yvtof; this package checks first that it can load here, so that a wrong
interpreter or a missing numpy is one clear line at import instead of a failure later.
"""
import sys as _sys

from ._build import INTERPRETER as _BUILT_FOR
from ._build import PYTHON_VERSION as _BUILT_VERSION
from ._build import VERSION as __version__


def _cannot_load(why: str) -> ImportError:
    return ImportError("yvtof: %s" % why)


def _how_to_build() -> str:
    return ("build it for this one: cmake -DPython3_EXECUTABLE=%s ..., or "
            "'%s -m pip install --no-build-isolation .' in the SDK's source tree"
            % (_sys.executable, _sys.executable))


if tuple(_sys.version_info[:2]) != tuple(_BUILT_VERSION):
    raise _cannot_load("built for Python %d.%d (%s), this is Python %d.%d (%s); %s"
                       % (_BUILT_VERSION[0], _BUILT_VERSION[1], _BUILT_FOR,
                          _sys.version_info[0], _sys.version_info[1], _sys.executable,
                          _how_to_build())) from None
try:
    import numpy as _numpy  # noqa: F401  (the compiled part makes numpy arrays)
except ImportError:
    raise _cannot_load("needs numpy, which %s cannot import: install it for this interpreter "
                       "(Debian: apt-get install python3-numpy, for %s), or %s"
                       % (_sys.executable, _BUILT_FOR, _how_to_build())) from None

def _default_work_dir() -> None:
    """Cameras keep their working files (an epc engine's config.txt and calibration set) in
    $XDG_CACHE_HOME/yvtof (~/.cache/yvtof), not in the user's current folder, unless
    YVTOF_WORK_DIR names another folder; a set fetched once is found again there."""
    import os

    if os.environ.get("YVTOF_WORK_DIR"):
        return
    cache = os.environ.get("XDG_CACHE_HOME", "")
    if not cache.startswith("/"):  # the XDG rule: a relative value is ignored
        home = os.environ.get("HOME", "")
        if not home.startswith("/"):
            return
        cache = os.path.join(home, ".cache")
    folder = os.path.join(cache, "yvtof")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError:
        return  # the current folder, as without the package's default
    os.environ["YVTOF_WORK_DIR"] = folder


_default_work_dir()
try:
    from . import _yvtof
except ImportError as _e:
    raise _cannot_load("its compiled part does not load under %s (%s); %s"
                       % (_sys.executable, str(_e).splitlines()[0] if str(_e) else _e,
                          _how_to_build())) from None

from ._yvtof import *  # noqa: F401,F403,E402  (every call and constant)
from ._interop import to_open3d as to_open3d  # noqa: E402
from ._meta import FrameMeta as FrameMeta  # noqa: E402
