#!/usr/bin/env bash
# Layer rule of the library: only the public layer calls a public entry point (a yvtof_ call
# declared in include/yvtof.h). Every other file under src/ (the device state, capture
# engine, bundle, recorder, link, drivers, depth engine, ground floor) reaches the camera and
# its neighbours through internal calls; a public call there would run the public argument
# checks and the device guard a second time and tie the inside to the public contract.
#
# The check reads the sources (comments and string literals left out) and fails, naming each
# file and line, when a file outside the public layer names a public entry point followed by
# "(". Runs before any build.
#
#   scripts/check_layers.sh [SRC_DIR [PUBLIC_HEADER]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-$root/src}
header=${2:-$root/include/yvtof.h}

# The public layer: the files that define the public calls, relative to src/.
public_layer=(
  yvtof.cpp            # library start and stop, log configuration, result names, config path
  yvtof_device.cpp     # device lifecycle, register and parameter batches
  yvtof_capture.cpp    # capture and retrieval
  yvtof_recording.cpp  # session recording
  yvtof_dfu.cpp        # camera storage (flash images, firmware, calibration bundle fetch)
  yvtof_convert.cpp    # raw frame conversion and filters
  yvtof_pcl.cpp        # point clouds
  yvtof_frame_file.cpp # frame files
  yvtof_color.cpp      # colour map
  yvtof_hotplug.cpp    # hot-plug notifications
  yvtof_pcd.cpp        # PCD point-cloud files
  yvtof_multi.cpp      # several cameras in step, over the public capture calls
)

exec python3 - "$src" "$header" "${public_layer[@]}" <<'EOF'
import os
import re
import sys

src, header, public = sys.argv[1], sys.argv[2], set(sys.argv[3:])


def strip(text):
    """Comments and string and character literals blanked out; line breaks kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


with open(header, encoding="utf-8") as fh:
    declared = strip(fh.read())
# Calls declared in the header: a yvtof_ name directly followed by its argument list (callback
# types, "(*yvtof_cb_..._t)(", are followed by ")").
entries = sorted(set(re.findall(r"\b(yvtof_[A-Za-z0-9_]+)\s*\(", declared)))
if not entries:
    sys.exit(f"check_layers: no public calls found in {header}")
call = re.compile(r"\b(" + "|".join(entries) + r")\s*\(")

faults = 0
checked = 0
for folder, _, names in sorted(os.walk(src)):
    for name in sorted(names):
        if not name.endswith((".cpp", ".h", ".c")):
            continue
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, src)
        if rel in public:
            continue
        checked += 1
        with open(path, encoding="utf-8", errors="replace") as fh:
            text = strip(fh.read())
        for lineno, line in enumerate(text.split("\n"), 1):
            for m in call.finditer(line):
                print(f"{path}:{lineno}: {m.group(1)} is a public entry point; "
                      "below the public layer use the internal call")
                faults += 1
missing = sorted(p for p in public if not os.path.exists(os.path.join(src, p)))
for p in missing:
    print(f"check_layers: public layer file {p} does not exist (update the list)")
if faults or missing:
    sys.exit(1)
print(f"check_layers: {checked} files below the public layer call no public entry point")
EOF
