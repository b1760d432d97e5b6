#!/usr/bin/env bash
# unplug_stress.sh [UNPLUGS] [SEED]: the unplug stress rig with many unplugs (default 400):
# mid-capture, mid-open, mid-close and mid-register-batch, each followed by a replug, a
# re-open of the same record and whole frames. Builds into build/ when the test is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/tests/test_rigs
if [ ! -x "$bin" ]; then
  bash "$root/scripts/build.sh" "$root/build" -DYVTOF_SANITIZE=none -DYVTOF_BUILD_TESTS=ON
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
env YVTOF_UNPLUG_ROUNDS=${1:-400} ${2:+YVTOF_UNPLUG_SEED=$2} "$bin" --gtest_filter='UnplugStress.*'
