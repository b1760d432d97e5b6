#!/usr/bin/env bash
# run.sh VIEWER CHECKER VCAM_DIR WORK_DIR EXPECT_CLOUD
# Two scripted runs of the viewer under Xvfb: a known scene, recorded while it is shown (its
# screenshot, status and recording are checked), and a camera unplugged mid-capture (the error
# is shown, the window stays live and the session returns to the camera list). Neither lists
# the cameras at start: they come from the hot-plug notifications.
set -euo pipefail
viewer=$1 checker=$2 vcam=$3 work=$4 expect_cloud=$5
cd "$work"
rm -rf ./*.png ./*.out ./*.err ./*.txt ./*.log ./*.ply ./*.yvr ./*.bin xdg_cache

if ! command -v Xvfb >/dev/null; then
  echo "SKIP: Xvfb is not installed (Debian package xvfb); the viewer was not run"
  exit 77
fi
# Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>display.txt 2>xvfb.err &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s display.txt ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s display.txt ]; then
  echo "SKIP: Xvfb cannot start:"; cat xvfb.err
  exit 77
fi
export DISPLAY=":$(head -n1 display.txt)"
export LIBGL_ALWAYS_SOFTWARE=1
export LP_NUM_THREADS=2  # llvmpipe: leave the cores to the tests that run beside it
export LD_LIBRARY_PATH="$vcam${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# The viewer's cache folder (camera working files) is the test's.
export XDG_CACHE_HOME="$work/xdg_cache"
# Mesa and X keep allocations to the end of the process; the viewer's own code runs under
# the leak checker in the unit tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

scene="YV-T0-320,bus=1,port=2,fps=30,distance=1.0,amplitude=0.5,tiltx=0.004,tilty=0.002"
run_viewer() {  # name vcam script
  local name=$1
  printf '%s\n' "$3" >"$name.script"
  local rc=0
  YVTOF_VCAM=$2 timeout 120 "$viewer" --script "$name.script" "${@:4}" >"$name.out" 2>"$name.err" || rc=$?
  echo "--- $name: exit $rc"; cat "$name.out"; cat "$name.err"
  return $rc
}

echo "=== known scene ==="
run_viewer scene "$scene" "wait-cameras 1
open 0
record scene.yvr
wait-frames 60
range 0.8 3.0
orbit 60 -30
hover gray 0.3 0.3
wait-ui 3
screenshot scene.png
snapshot snap
status
record-stop
quit"
"$checker" scene scene.png scene.out 1.0 0.004 0.002 60 "$expect_cloud" snap
"$checker" recording scene.yvr scene.out 60
# The frame period (30 fps) from the frames' arrival times, a jitter below the period (a
# loaded machine delays the event thread by milliseconds), and a frame age of the order of a
# display loop; FrameTiming's unit tests check the arithmetic.
line=$(grep '^status:' scene.out | tail -n1)
period=$(sed -n 's/.* period_ms=\([0-9.]*\) .*/\1/p' <<<"$line")
jitter=$(sed -n 's/.* jitter_ms=\([0-9.]*\).*/\1/p' <<<"$line")
age=$(sed -n 's/.* frame_age_ms=\([0-9.-]*\) .*/\1/p' <<<"$line")
if awk -v p="$period" -v j="$jitter" -v a="$age" \
    'BEGIN { exit !(p > 30 && p < 37 && j >= 0 && j < p && a >= 0 && a < 1000) }'; then
  echo "ok: frame period $period ms, jitter $jitter ms, frame age $age ms"
else
  echo "FAIL: frame period '$period' ms, jitter '$jitter' ms, frame age '$age' ms"; exit 1
fi
# No log file unless asked.
if ls yvtof_*.log yv.log >/dev/null 2>&1; then
  echo "FAIL: the viewer wrote a log file without --log:"; ls yvtof_*.log yv.log
  exit 1
fi
echo "ok: no log file written without --log"

echo "=== camera unplugged mid-capture ==="
run_viewer unplug "YV-T0-320,bus=1,port=2,fps=30,unplug=45" "wait-cameras 1
open 0
wait-error 15
wait-state none
wait-ui 30
refresh
status
screenshot unplug.png
quit" --log unplug.log
"$checker" unplug unplug.png unplug.out
# The unplug is told in the events pane; the terminal gets none of the library's log.
if grep -q '\]\[\(WRN\|ERR\|INF\)\]' unplug.err; then
  echo "FAIL: the library's log on the terminal:"; head -5 unplug.err
  exit 1
fi
echo "ok: no library log on the terminal ($(wc -l <unplug.err) lines on stderr)"
if grep -q "log start" unplug.log; then
  echo "ok: --log unplug.log holds the library's log"
else
  echo "FAIL: --log unplug.log was not written"; exit 1
fi

echo "=== automatic exposure on an epc camera ==="
run_viewer exposure "YV-E1-660,bus=1,port=2,fps=30" "wait-cameras 1
open 0
wait-frames 60
wait-seconds 3
status
quit"
# The camera's integration time moved from its 700 us start, and the field shows it.
line=$(grep '^status:' exposure.out | tail -n1)
camera=$(sed -n 's/.* integration=\([0-9-]*\) .*/\1/p' <<<"$line")
field=$(sed -n 's/.* integration_field=\([0-9-]*\) .*/\1/p' <<<"$line")
if [ -n "$camera" ] && [ "$camera" != 700 ] && [ "$camera" -gt 0 ] && [ "$camera" = "$field" ]; then
  echo "ok: the integration field follows the camera's automatic exposure: $field us"
else
  echo "FAIL: integration time $camera us in the camera, $field us in the field"; exit 1
fi
ls -l scene.png unplug.png
