#!/usr/bin/env python3
"""Captures one frame from the first camera and writes its point cloud as a PLY file
(binary little-endian: x, y, z in metres and the colour of the distance).

    python3 point_cloud_ply.py --out cloud.ply [--cam CX,CY,FX,FY] [--min 0 --max 5]

--cam gives the camera model (pixels); without it the lens of the camera's driver is used
(epc cameras have one, OPT8241 cameras need --cam). Against a virtual camera:

    LD_LIBRARY_PATH=build/vcam PYTHONPATH=build/python YVTOF_VCAM="YV-E1-660,distance=1.2" \\
        python3 examples/python/point_cloud_ply.py --out cloud.ply
"""
import argparse
import sys

import numpy as np
import numpy.typing as npt

import yvtof


def write_ply(path: str, points: npt.NDArray[np.float32], colours: npt.NDArray[np.uint8]) -> None:
    """points: float32 (N, 3); colours: uint8 (N, 3)."""
    vertex = np.empty(len(points), dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                          ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    vertex["x"], vertex["y"], vertex["z"] = points[:, 0], points[:, 1], points[:, 2]
    vertex["red"], vertex["green"], vertex["blue"] = colours[:, 0], colours[:, 1], colours[:, 2]
    header = ("ply\nformat binary_little_endian 1.0\ncomment yvtof point cloud\n"
              "element vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
              % len(points))
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(vertex.tobytes())


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="cloud.ply", help="PLY file (default cloud.ply)")
    ap.add_argument("--cam", help="camera model CX,CY,FX,FY in pixels")
    ap.add_argument("--min", type=float, default=0.0, help="near end of the colours, metres")
    ap.add_argument("--max", type=float, default=5.0, help="far end of the colours, metres")
    args = ap.parse_args()
    cam_params = None
    if args.cam:
        try:
            cam_params = [float(v) for v in args.cam.split(",")]
        except ValueError:
            cam_params = []
        if len(cam_params) != 4:
            ap.error("--cam: four numbers CX,CY,FX,FY")

    if not yvtof.list(identify=False):
        print("no camera found", file=sys.stderr)
        return 2
    with yvtof.open() as cam, cam.capture(frames=1) as cap:
        frame = next(cap)
        dist = frame.distance()
        try:
            points = frame.point_cloud(cam_params, distance=dist)
        except yvtof.Error as e:
            print("no point cloud: %s" % e, file=sys.stderr)
            return 3
        # One point per pixel that gives one, in pixel order: their colours.
        colours = frame.color(args.min, args.max)[yvtof.point_mask(dist)]
    write_ply(args.out, points, colours)
    print("wrote %s: %d points of %s, z %.3f to %.3f m" %
          (args.out, len(points), cam.product, points[:, 2].min(), points[:, 2].max()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
