#!/usr/bin/env bash
# install_check.sh BUILD: installs BUILD into a temporary prefix and uses the install tree as
# a user does: builds examples/ against it through the CMake package and through pkg-config,
# runs the results, and runs the installed tool (and the Python module, when built) against a
# virtual camera through the installed drop-in libusb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

libdir=$(dirname "$(find "$prefix" -name 'libyvtof.so.2' -print -quit)")
[ -n "$libdir" ] || { echo "install_check: libyvtof.so.2 missing"; exit 1; }
for f in "$prefix/include/yvtof.h" "$prefix/bin/yvtof" "$libdir/libyvtof.so" \
         "$libdir/cmake/yvtof/yvtofConfig.cmake" "$libdir/pkgconfig/yvtof.pc" \
         "$libdir/yvtof/vcam/libusb-1.0.so.0" "$prefix/lib/udev/rules.d/60-yvtof.rules"; do
  [ -e "$f" ] || { echo "install_check: $f missing"; exit 1; }
done
# Every tool the build made is installed.
for tool in yvtof-viewer yvtof-vcam; do
  if find "$build/tools" -name "$tool" -type f | grep -q .; then
    [ -x "$prefix/bin/$tool" ] || { echo "install_check: $tool not installed"; exit 1; }
  fi
done
soname=$(objdump -p "$libdir/libyvtof.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libyvtof.so.2 ] || { echo "install_check: soname '$soname'"; exit 1; }

# The rule names the build's pair as udev spells it (four lower-case hex digits).
hex4() { printf '%04x' "$(( $1 ))"; }
vid=$(hex4 "$(sed -n 's/^YVTOF_USB_VID:STRING=//p' "$build/CMakeCache.txt")")
pid=$(hex4 "$(sed -n 's/^YVTOF_USB_PID:STRING=//p' "$build/CMakeCache.txt")")
rule=$(grep -v '^#' "$prefix/lib/udev/rules.d/60-yvtof.rules")
for part in "ATTR{idVendor}==\"$vid\"" "ATTR{idProduct}==\"$pid\"" 'MODE="0660"' \
            'GROUP="plugdev"' 'TAG+="uaccess"'; do
  [[ $rule == *"$part"* ]] || { echo "install_check: rule lacks $part: $rule"; exit 1; }
done
echo "install_check: install tree complete (soname $soname, rule for $vid:$pid)"

# 1. The CMake package.
cmake -S "$root/examples" -B "$work/ex-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/ex-cmake.log" 2>&1 || { cat "$work/ex-cmake.log"; exit 1; }
cmake --build "$work/ex-cmake" -j 2 >>"$work/ex-cmake.log" 2>&1 || { cat "$work/ex-cmake.log"; exit 1; }
(cd "$work" && "$work/ex-cmake/synthetic_depth" "$work/out-cmake")
echo "install_check: examples built with find_package(yvtof) and run"

# 2. pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror "$root/examples/synthetic_depth.c" -o "$work/synthetic_depth_pc" \
  $(pkg-config --cflags --libs yvtof libpng)
(cd "$work" && LD_LIBRARY_PATH="$libdir" "$work/synthetic_depth_pc" "$work/out-pc")
cmp "$work/out-cmake/depth_f32.yvf" "$work/out-pc/depth_f32.yvf"
echo "install_check: examples built with pkg-config and run"

# 3. The installed tool against a virtual camera through the installed drop-in.
listing=$(cd "$work" && LD_LIBRARY_PATH="$libdir/yvtof/vcam" \
  YVTOF_VCAM="YV-T0-320,bus=3,port=4" "$prefix/bin/yvtof" list)
[[ $listing == *YV-T0-320* ]] || { echo "install_check: tool listing: $listing"; exit 1; }
echo "install_check: installed tool lists the virtual camera: $listing"

# The GStreamer element, when built: installed below the prefix and found there by GStreamer,
# its library found through its run path.
if [ -e "$build/gst/libgstyvtof.so" ]; then
  plugin=$(find "$prefix" -name libgstyvtof.so -print -quit)
  [ -n "$plugin" ] || { echo "install_check: libgstyvtof.so not installed"; exit 1; }
  frames=$(cd "$work" && LD_LIBRARY_PATH="$libdir/yvtof/vcam" GST_REGISTRY="$work/gst.bin" \
    GST_PLUGIN_PATH="$(dirname "$plugin")" YVTOF_VCAM="YV-T0-320,bus=3,port=4" \
    gst-launch-1.0 -q yvtofsrc num-buffers=3 ! multifilesink location="$work/gst_%d.raw" && \
    ls "$work"/gst_*.raw | wc -l)
  [ "$frames" = 3 ] || { echo "install_check: installed yvtofsrc gave $frames buffers"; exit 1; }
  echo "install_check: installed yvtofsrc (${plugin#$prefix/}) streams the virtual camera"
fi

# 4. The Python module, when the build has it.
pydir=$(find "$prefix" -name '_yvtof*.so' -path '*-packages/yvtof/*' -printf '%h\n' -quit)
pydir=${pydir%/yvtof}
if [ -n "$pydir" ]; then
  (cd "$work" && LD_LIBRARY_PATH="$libdir/yvtof/vcam" PYTHONPATH="$pydir" \
    YVTOF_VCAM="YV-T0-320,bus=3,port=4" /usr/bin/python3 -c '
import yvtof
assert yvtof.__file__.startswith("'"$pydir"'"), yvtof.__file__
cams = yvtof.list()
assert [c.product for c in cams] == ["YV-T0-320"], cams
print("install_check: installed Python module lists", cams[0])')
fi
echo "install_check: PASS"
