#!/usr/bin/env bash
# Installs the Debian packages the SDK builds and tests with (Debian 12).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libusb-1.0-0-dev libzip-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  nlohmann-json3-dev  # tests/tool read the yvtof tool's JSON
  python3-dev pybind11-dev python3-numpy python3-pytest
  python3-mypy python3-setuptools python3-wheel python3-pip python3-venv  # Python package: stubs, pip build
  python3-open3d  # yvtof.to_open3d and its example's test only
  libimgui-dev libglfw3-dev libgl-dev xvfb libgl1-mesa-dri
  libopencv-core-dev libopencv-imgproc-dev  # bench_remap's reference only
  clang-format clang-tidy  # scripts/check_style.sh
  usbutils  # lsusb -v through the virtual camera's drop-in libusb (test vcam_dropin_lsusb)
  doxygen                  # the API reference (scripts/api_docs.sh)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good  # the yvtofsrc element and its tests
  libpcl-dev  # the PCL example that reads the SDK's PCD files back
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
