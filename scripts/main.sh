#!/usr/bin/env bash
# Installs what the SDK needs, builds it and runs the main job: `yvtof capture` of 30 frames
# from a virtual OPT8241 camera (the drop-in libusb of build/vcam and YVTOF_VCAM) into out/:
# distance and gray frame files, the last distance frame as a colourised PNG and the last gray
# frame as a PNG.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh build -DYVTOF_BUILD_TESTS=OFF -DYVTOF_BUILD_BENCH=OFF
export LD_LIBRARY_PATH="$root/build/vcam${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export YVTOF_VCAM="${YVTOF_VCAM:-YV-T0-320,bus=1,port=2,distance=1.5,tiltx=0.003,tilty=0.002}"
./build/tools/yvtof/yvtof list
./build/tools/yvtof/yvtof capture --frames 30 --out out
ls -l out
