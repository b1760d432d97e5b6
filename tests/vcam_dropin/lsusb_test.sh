#!/usr/bin/env bash
# lsusb_test.sh: `lsusb -v` through the drop-in (LD_LIBRARY_PATH and YVTOF_VCAM are set by
# ctest) lists the camera with its device qualifier and reports no descriptor it could not
# read. Exit 77 (skipped) without lsusb (usbutils).
set -uo pipefail
command -v lsusb >/dev/null || { echo "lsusb not installed"; exit 77; }
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
lsusb -v >"$out" 2>"$err"
rc=$?
cat "$err"
[ $rc -eq 0 ] || { echo "lsusb -v exited with $rc"; exit 1; }
grep -q "ID ${YVTOF_TEST_VIDPID}" "$out" || { echo "camera ${YVTOF_TEST_VIDPID} not listed"; exit 1; }
grep -q "Device Qualifier (for other device speed)" "$out" || { echo "no device qualifier"; exit 1; }
if grep -q "can't get" "$err"; then
  echo "lsusb could not read a descriptor"
  exit 1
fi
echo "lsusb -v read every descriptor of the camera"
