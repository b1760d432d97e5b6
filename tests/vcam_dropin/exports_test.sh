#!/usr/bin/env bash
# exports_test.sh SYSTEM_LIBUSB DROPIN: every function the system's libusb-1.0 exports is
# exported by the virtual camera's drop-in too, so any program linked against libusb loads.
set -euo pipefail
system=$1
dropin=$2
functions() { nm -D --defined-only "$1" | awk '$2 == "T" || $2 == "W" || $2 == "i" {print $3}' | sort -u; }
want=$(functions "$system")
have=$(functions "$dropin")
[ -n "$want" ] || { echo "no functions found in $system"; exit 1; }
missing=$(comm -23 <(echo "$want") <(echo "$have"))
if [ -n "$missing" ]; then
  echo "the drop-in lacks $(echo "$missing" | wc -l) of $(echo "$want" | wc -l) functions of $system:"
  echo "$missing"
  exit 1
fi
echo "all $(echo "$want" | wc -l) functions of $system are exported"
