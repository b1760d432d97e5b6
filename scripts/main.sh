#!/usr/bin/env bash
# Installs what the SDK needs, builds it and runs the main job: a synthetic depth image
# coloured, written as PNG and frame file, and loaded back, into out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh build -DYVTOF_BUILD_TESTS=OFF -DYVTOF_BUILD_BENCH=OFF
./build/examples/synthetic_depth out
