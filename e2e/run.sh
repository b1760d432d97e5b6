#!/usr/bin/env bash
# e2e/run.sh [--build DIR] [--probe] [--no-memcheck] [--timeout SECONDS] [--camera DESC]
#            [--verbose] [--gdb | --wrap CMD]
#
# Real-kernel end-to-end run: boots Debian's kernel in qemu (software emulation), whose xHCI
# controller carries the virtual camera as a usbredir device served from this host by
# yvtof_e2e_camera; inside, the shipped libyvtof.so and the system libusb-1.0 (the host's own
# files, mounted read-only over 9p) drive the camera through the public API. Four passes,
# each in a fresh machine with a fresh camera: the run itself, an E1 camera opened in an empty
# folder that fetches its calibration bundle, an epc camera (E1) decoded with its calibration
# set (both left out with --camera), then the first run under valgrind (the checks that depend
# on speed are left out there). Prints the guests' consoles and exits 0 only when
# every pass's last result line says PASS.
#
#   --build DIR    use (and build into) DIR instead of build-e2e/; a DIR configured before
#                  (without a sanitizer) is built as it is configured
#   --probe        run only the small libusb probe inside the guest
#   --no-memcheck  leave out the valgrind pass
#   --timeout S    limit for each virtual machine (default 300; the valgrind pass gets 2 x S)
#   --camera DESC  camera description for the model (default below)
#   --verbose      the camera program logs every request
#   --gdb          run the guest programs under gdb (a crash prints its backtraces)
#   --wrap CMD     run the guest programs under CMD
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-e2e"
probe_only=0
memcheck=1
camera_arg=""
timeout_s=300
camera_desc="YV-T0-320,vendor=yvtof,serial=59560001e2e0,fps=30"
verbose=()
wrapper=""
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --probe) probe_only=1; memcheck=0; shift ;;
    --no-memcheck) memcheck=0; shift ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --camera) camera_desc=$2; camera_arg=1; shift 2 ;;
    --verbose) verbose=(--verbose); shift ;;
    --gdb) wrapper="gdb -q -batch -return-child-result -ex run -ex 'thread apply all bt 12' --args"; memcheck=0; shift ;;
    --wrap) wrapper=$2; memcheck=0; shift 2 ;;
    *) sed -n '2,22p' "$0" >&2; exit 2 ;;
    esac
done

say() { echo "e2e: $*"; }
die() { echo "e2e: FAIL: $*" >&2; exit 1; }

case "$build" in
/proc/* | /sys/* | /dev/*) die "the build folder $build must not be under /proc, /sys or /dev" ;;
esac

# ---- packages ------------------------------------------------------------------------------
need=(qemu-system-x86 busybox-static cpio kmod libusbredirparser-dev)
[ $memcheck -eq 1 ] && need+=(valgrind)
case "$wrapper" in gdb*) need+=(gdb) ;; esac
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || die "missing packages (${missing[*]}); run as root or install them"
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt_updated=1
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash "$root/scripts/deps.sh"

# ---- build -----------------------------------------------------------------------------------
targets=(yvtof yvtof_e2e_camera yvtof_e2e_probe)
[ $probe_only -eq 1 ] || targets+=(yvtof_e2e_guest)
say "building ${targets[*]} in $build"
mkdir -p "$build"
if [ "$build" != "$root/build-e2e" ] && [ -f "$build/CMakeCache.txt" ]; then
    # A tree configured before (CI passes the normal build): its library is the one shipped,
    # so it is built as it stands rather than compiled a second time.
    sanitizer=$(sed -n 's/^YVTOF_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
    [ "${sanitizer:-none}" = none ] || die "$build is a sanitizer build ($sanitizer)"
else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYVTOF_BUILD_TESTS=OFF \
        -DYVTOF_BUILD_BENCH=OFF -DYVTOF_BUILD_TOOLS=OFF >"$build/e2e-configure.log" 2>&1 ||
        { cat "$build/e2e-configure.log"; die "configure failed"; }
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" ||
    die "build failed"

# ---- kernel ----------------------------------------------------------------------------------
cache="$root/.cache/e2e"
mkdir -p "$cache"
resolve_kernel() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ {print $2; exit}' || true
}
kpkg=$(resolve_kernel)
if [ -z "$kpkg" ] && [ $apt_updated -eq 0 ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq || true
    kpkg=$(resolve_kernel)
fi
if [ -z "$kpkg" ]; then
    # No package index: fall back to a kernel fetched before, if any.
    kpkg=$(ls -1 "$cache" 2>/dev/null | sed -n 's/^\(linux-image-[0-9].*\)\.unpacked$/\1/p' |
        sort -V | tail -1)
    [ -n "$kpkg" ] || die "cannot resolve the kernel package (apt-cache depends linux-image-amd64)"
fi
kver=${kpkg#linux-image-}
ktree="$cache/$kpkg"
if [ ! -e "$ktree.unpacked" ]; then
    say "fetching $kpkg"
    rm -rf "$ktree" "$cache/${kpkg}"_*.deb
    (cd "$cache" && apt-get download -o APT::Sandbox::User=root -qq "$kpkg") ||
        die "apt-get download $kpkg failed"
    dpkg-deb -x "$cache/${kpkg}"_*.deb "$ktree"
    depmod -b "$ktree" "$kver"
    rm -f "$cache/${kpkg}"_*.deb
    touch "$ktree.unpacked"
    # Kernels of earlier runs are no longer needed.
    for old in "$cache"/linux-image-*; do
        case "$old" in "$ktree" | "$ktree.unpacked") ;; *) rm -rf "$old" ;; esac
    done
fi
vmlinuz="$ktree/boot/vmlinuz-$kver"
[ -f "$vmlinuz" ] || die "no kernel image in $ktree"

# ---- initramfs (one per pass: the programs to run differ) ------------------------------------
rig="$build/e2e-rig"
rm -rf "$rig"
mkdir -p "$rig/base/bin" "$rig/base/modules"
cp "$root/e2e/initramfs/init" "$rig/base/init"
chmod 755 "$rig/base/init"
cp "$(command -v busybox || echo /bin/busybox)" "$rig/base/bin/busybox"
: >"$rig/base/modules.list"
for m in virtio_pci 9pnet_virtio 9p xhci_pci; do
    modprobe -d "$ktree" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$rig/base/modules/"
    basename "$ko" >>"$rig/base/modules.list"
done
vid=$(sed -n 's/^YVTOF_USB_VID:STRING=0x//p' "$build/CMakeCache.txt")
pid=$(sed -n 's/^YVTOF_USB_PID:STRING=0x//p' "$build/CMakeCache.txt")

# make_initrd NAME PROGRAMS WRAPPER: PROGRAMS separated by ";".
make_initrd() {
    local dir="$rig/$1"
    cp -r "$rig/base" "$dir/initramfs"
    cat >"$dir/initramfs/e2e.conf" <<EOF
E2E_VIDPID="$(printf '%04x:%04x' "0x$vid" "0x$pid")"
E2E_PROGRAMS="$2"
E2E_HOST_PATHS="$root $build"
E2E_WRAPPER="$3"
EOF
    (cd "$dir/initramfs" && find . | cpio -o -H newc --quiet) | gzip -1 >"$dir/initrd.gz"
}

# ---- one pass: a fresh camera program and a fresh virtual machine ----------------------------
sock=""
camera_pid=""
tail_pid=""
cleanup() {
    [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
    [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null || true
    [ -n "$sock" ] && rm -rf "$sock"
    return 0
}
trap cleanup EXIT

# run_pass NAME PROGRAMS WRAPPER TIMEOUT [CAMERA]: prints the outcome; returns 0 for PASS.
run_pass() {
    local name=$1 programs=$2 wrap=$3 limit=$4 camera=${5:-$camera_desc}
    local dir="$rig/$name"
    mkdir -p "$dir"
    make_initrd "$name" "$programs" "$wrap"
    sock=$(mktemp -d /tmp/yvtof-e2e.XXXXXX)
    "$build/e2e/yvtof_e2e_camera" --usbredir "$sock/redir" --control "$sock/ctl" \
        --camera "$camera" --timeout $((limit + 30)) "${verbose[@]}" \
        >"$dir/camera.log" 2>&1 &
    camera_pid=$!
    local i
    for i in $(seq 200); do
        [ -S "$sock/redir" ] && [ -S "$sock/ctl" ] && break
        if ! kill -0 "$camera_pid" 2>/dev/null; then
            cat "$dir/camera.log"
            say "$name: the camera program ended"
            return 1
        fi
        sleep 0.05
    done

    say "=== pass '$name': booting $kpkg (qemu, software emulation, 1 CPU; limit ${limit} s)"
    : >"$dir/console.log"
    tail -n +1 -f "$dir/console.log" &
    tail_pid=$!
    local start qemu_rc
    start=$(date +%s)
    set +e
    timeout --kill-after=10 "$limit" qemu-system-x86_64 \
        -accel tcg -smp 1 -m 1024 -nodefaults -no-reboot -display none -vga none \
        -kernel "$vmlinuz" -initrd "$dir/initrd.gz" \
        -append "console=ttyS0 quiet loglevel=4 panic=-1" \
        -serial "file:$dir/console.log" \
        -chardev "socket,id=ctl,path=$sock/ctl" -serial chardev:ctl \
        -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
        -device qemu-xhci,id=xhci \
        -chardev "socket,id=redir,path=$sock/redir" -device usb-redir,chardev=redir,bus=xhci.0 \
        >"$dir/qemu.log" 2>&1
    qemu_rc=$?
    set -e
    sleep 0.3
    kill "$tail_pid" 2>/dev/null || true
    wait "$tail_pid" 2>/dev/null || true
    tail_pid=""
    wait "$camera_pid" 2>/dev/null || true
    camera_pid=""
    rm -rf "$sock"
    sock=""
    say "$name: virtual machine ended after $(($(date +%s) - start)) s (qemu status $qemu_rc)"
    echo "---- $name: camera program (host) ----"
    cat "$dir/camera.log"
    if [ -s "$dir/qemu.log" ]; then
        echo "---- $name: qemu ----"
        cat "$dir/qemu.log"
    fi
    echo "----"
    if [ $qemu_rc -eq 124 ] || [ $qemu_rc -eq 137 ]; then
        say "$name: FAIL: time limit of ${limit} s reached"
        return 1
    fi
    local result
    result=$(tr -d '\r' <"$dir/console.log" | grep '^E2E RESULT:' | tail -1 || true)
    if [ -z "$result" ]; then
        say "$name: FAIL: the guest printed no result line"
        return 1
    fi
    say "$name: $result"
    case "$result" in "E2E RESULT: PASS"*) return 0 ;; esac
    return 1
}

guest="$build/e2e/yvtof_e2e_guest"
probe="$build/e2e/yvtof_e2e_probe"
failed=()
if [ $probe_only -eq 1 ]; then
    run_pass probe "$probe" "$wrapper" "$timeout_s" || failed+=(probe)
else
    run_pass run "$probe;$guest" "$wrapper" "$timeout_s" || failed+=(run)
fi
# An epc camera opened in an empty folder fetches its calibration bundle: one large frame
# through the kernel's stack (not under valgrind).
if [ $probe_only -eq 0 ] && [ -z "$camera_arg" ]; then
    run_pass calib "$guest --calib-at-open" "$wrapper" "$timeout_s" \
        "YV-E1-660,vendor=yvtof,serial=59560001e2e1,fps=30,wafer=3,chip=21,distance=1.4" ||
        failed+=(calib)
fi
# An epc camera (E1) in a machine of its own: the depth engine's register traffic at open,
# capture and decoding with the camera's calibration set (not under valgrind: it adds minutes).
if [ $probe_only -eq 0 ] && [ -z "$camera_arg" ]; then
    saved_desc=$camera_desc
    camera_desc="YV-E1-660,vendor=yvtof,serial=59560001e2e1,fps=30,wafer=7,chip=12,distance=1.1,tiltx=0.003,tilty=0.002,amplitude=0.3"
    run_pass epc "$guest" "$wrapper" "$timeout_s" || failed+=(epc)
    camera_desc=$saved_desc
fi
if [ $memcheck -eq 1 ]; then
    run_pass memcheck "$guest --slow" \
        "valgrind -q --error-exitcode=9 --num-callers=16" \
        $((timeout_s * 2)) || failed+=(memcheck)
fi
if [ ${#failed[@]} -gt 0 ]; then
    say "FAIL: pass(es) failed: ${failed[*]}"
    exit 1
fi
say "PASS"
