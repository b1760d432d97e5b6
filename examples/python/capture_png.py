#!/usr/bin/env python3
"""Captures frames from the first camera and writes the last one as two PNG pictures:
distance.png (the library's colour map over --min..--max metres) and gray.png (amplitude).

    python3 capture_png.py --frames 10 --out out

Without hardware, against a virtual camera:

    LD_LIBRARY_PATH=build/vcam PYTHONPATH=build/python YVTOF_VCAM="YV-T0-320,distance=1.2" \\
        python3 examples/python/capture_png.py --out out

The PNG files are written with zlib and struct only (no imaging package needed).
"""
import argparse
import os
import struct
import sys
import zlib
from typing import Optional

import numpy as np
import numpy.typing as npt

import yvtof


def write_png(path: str, pixels: npt.NDArray[np.uint8]) -> None:
    """Writes a uint8 array (height, width) as 8-bit gray or (height, width, 3) as RGB."""
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    height, width = pixels.shape[:2]
    colour_type = 2 if pixels.ndim == 3 else 0
    rows = pixels.reshape(height, -1)
    # Each row starts with filter type 0 (none).
    raw = np.hstack([np.zeros((height, 1), dtype=np.uint8), rows]).tobytes()

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=10, help="frames to capture (default 10)")
    ap.add_argument("--out", default="out", help="output folder (default out)")
    ap.add_argument("--min", type=float, default=0.0, help="near end of the colours, metres")
    ap.add_argument("--max", type=float, default=5.0, help="far end of the colours, metres")
    args = ap.parse_args()
    if args.frames < 1 or not args.max > args.min:
        ap.error("need --frames >= 1 and --max above --min")

    if not yvtof.list(identify=False):
        print("no camera found", file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    with yvtof.open() as cam:
        print("camera %s %s (serial %s) at bus %d port %d" %
              (cam.vendor, cam.product, cam.serial, cam.bus, cam.port))
        last: Optional[yvtof.Frame] = None
        with cam.capture(frames=args.frames) as cap:
            for frame in cap:
                dist = frame.distance()
                print("frame %5d  %dx%d  median %.3f m" %
                      (frame.index, frame.width, frame.height, float(np.median(dist))))
                last = frame
        assert last is not None  # the capture ends after args.frames >= 1 frames
        colours = last.color(args.min, args.max)
        gray = last.gray()
        # Gray values are fractions of the full scale; stretch them to 8 bits.
        top = float(gray.max()) or 1.0
        gray8 = np.clip(gray / top * 255.0 + 0.5, 0, 255).astype(np.uint8)
    write_png(os.path.join(args.out, "distance.png"), colours)
    write_png(os.path.join(args.out, "gray.png"), gray8)
    print("wrote %s and %s" % (os.path.join(args.out, "distance.png"),
                               os.path.join(args.out, "gray.png")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
