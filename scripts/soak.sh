#!/usr/bin/env bash
# soak.sh MINUTES [SEED]: captures from a virtual camera at 30 frames per second for MINUTES
# with a random fault every few seconds; checks memory and the frame books (sent = delivered
# + dropped + discarded). Builds into build/ when the program is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-1}
bin=$root/build/tests/soak/yvtof_soak
if [ ! -x "$bin" ]; then
  bash "$root/scripts/build.sh" "$root/build" -DYVTOF_SANITIZE=none -DYVTOF_BUILD_TESTS=ON
fi
exec "$bin" "$minutes" ${2:+"$2"}
