#!/usr/bin/env bash
# Installs what the SDK needs, builds it and runs the main job: `yvtof capture` of 30 frames
# of the `room` scene (a floor, a back wall, a box and a sphere, with the sensor's noise) from
# each of two virtual cameras (the drop-in libusb of build/vcam and YVTOF_VCAM):
# - an OPT8241 camera into out/: distance and gray frame files, the last distance frame as a
#   colourised PNG, the last gray frame as a PNG and its point cloud out/cloud.ply;
# - an epc660 camera (E1) into out/e1/, decoded with its calibration set, which yvtof-vcam
#   writes into out/e1-calib/ (the depth engine's working directory): the same files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh build -DYVTOF_BUILD_TESTS=OFF -DYVTOF_BUILD_BENCH=OFF
export LD_LIBRARY_PATH="$root/build/vcam${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
e1="YV-E1-660,bus=1,port=3,wafer=7,chip=12,scene=room"
export YVTOF_VCAM="${YVTOF_VCAM:-YV-T0-320,bus=1,port=2,scene=room;$e1}"
./build/tools/yvtof/yvtof list
./build/tools/yvtof/yvtof capture --frames 30 --out out --bus 1 --port 2 --ply out/cloud.ply
./build/tools/yvtof-vcam/yvtof-vcam calib out/e1-calib --product YV-E1-660 --wafer 7 --chip 12
./build/tools/yvtof/yvtof info --bus 1 --port 3 --calib out/e1-calib
./build/tools/yvtof/yvtof capture --frames 30 --out out/e1 --bus 1 --port 3 --calib out/e1-calib \
    --ply out/e1/cloud.ply
ls -l out out/e1
