#!/usr/bin/env bash
# run_pytest.sh PYTHON MODULE_DIR VCAM_DIR: runs the Python tests with the built module over
# the drop-in virtual bus. No tests collected (pytest's exit code 5) is a failure.
set -uo pipefail
python=$1 module_dir=$2 vcam_dir=$3
here=$(cd "$(dirname "$0")" && pwd)
if ! "$python" -c 'import pytest, numpy' 2>/dev/null; then
  echo "run_pytest: $python lacks pytest or numpy (Debian: python3-pytest python3-numpy)"
  exit 1
fi
export LD_LIBRARY_PATH="$vcam_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PYTHONPATH="$module_dir:$here"
export YVTOF_LOG_LEVEL="${YVTOF_LOG_LEVEL:-none}"  # the library's console lines off
unset YVTOF_VCAM YVTOF_LOG_FILE
"$python" -m pytest -q -p no:cacheprovider "$here"
rc=$?
if [ $rc -eq 5 ]; then
  echo "run_pytest: pytest collected no tests"
  exit 1
fi
exit $rc
