#!/usr/bin/env bash
# pip_check.sh BUILD: builds and installs the Python package from a copy of the source tree as
# a user does, offline with Debian's packages (pip install --no-build-isolation --no-index .
# in a venv that sees the system's numpy, setuptools and pytest), then runs the Python tests
# against the installed package (virtual cameras through BUILD's drop-in libusb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files a clone has (tracked and new, nothing ignored).
mkdir "$work/src"
(cd "$root" && git ls-files -co --exclude-standard -z | xargs -0 -I{} sh -c '[ -e "{}" ] && printf "%s\0" "{}"' \
  | tar --null -cf - -T -) | tar -xf - -C "$work/src"

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
args=""
if command -v ccache >/dev/null; then
  args="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
(cd "$work/src" && YVTOF_CMAKE_ARGS="$args" "$work/venv/bin/pip" install --no-build-isolation \
  --no-index . >"$work/pip.log" 2>&1) || { cat "$work/pip.log"; exit 1; }
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
for f in __init__.py _yvtof.pyi py.typed libyvtof.so.2; do
  [ -e "$site/yvtof/$f" ] || { echo "pip_check: $site/yvtof/$f missing"; exit 1; }
done
echo "pip_check: installed $(cd "$work" && "$work/venv/bin/python" -c 'import yvtof; print(yvtof.__version__, yvtof.__file__)')"

# The package's tests against the installed package: the venv's interpreter, no PYTHONPATH.
cd "$work"
LD_LIBRARY_PATH="$build/vcam" YVTOF_LOG_LEVEL=none "$work/venv/bin/python" -m pytest -q \
  -p no:cacheprovider "$root/tests/python"
echo "pip_check: PASS"
