#!/usr/bin/env python3
"""Captures a frame from the first camera and writes its point cloud through Open3D, coloured
by the library's colour map; the file's extension picks the format (.ply, .pcd, .xyz ...).

    python3 open3d_cloud.py --out scene.ply [--cam CX,CY,FX,FY] [--voxel 0.01]

--cam gives the camera model (pixels); without it the lens of the camera's driver is used
(epc cameras have one, OPT8241 cameras need --cam). --voxel thins the cloud to one point per
cube of that edge (metres) with Open3D. Needs open3d (Debian: python3-open3d). Against a
virtual camera:

    LD_LIBRARY_PATH=build/vcam PYTHONPATH=build/python \\
        YVTOF_VCAM="YV-E1-660,scene=room" \\
        python3 examples/python/open3d_cloud.py --out scene.ply
"""
import argparse
import sys
from typing import List, Optional

import yvtof


def main() -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--out", default="scene.ply", help="point cloud file (default scene.ply)")
    ap.add_argument("--cam", help="camera model CX,CY,FX,FY in pixels")
    ap.add_argument("--voxel", type=float, default=0.0, help="voxel edge in metres (0: all)")
    ap.add_argument("--min", type=float, default=0.0, help="near end of the colours, metres")
    ap.add_argument("--max", type=float, default=5.0, help="far end of the colours, metres")
    args = ap.parse_args()
    cam_params: Optional[List[float]] = None
    if args.cam:
        try:
            cam_params = [float(v) for v in args.cam.split(",")]
        except ValueError:
            cam_params = []
        if len(cam_params) != 4:
            ap.error("--cam: four numbers CX,CY,FX,FY")
    if args.voxel < 0:
        ap.error("--voxel: a size of 0 or more")
    try:
        import open3d as o3d  # type: ignore[import]
    except ImportError:
        print("needs open3d (Debian: apt-get install python3-open3d)", file=sys.stderr)
        return 2

    if not yvtof.list(identify=False):
        print("no camera found", file=sys.stderr)
        return 2
    with yvtof.open() as cam, cam.capture(frames=1) as cap:
        frame = next(cap)
        try:
            points = frame.point_cloud(cam_params)
        except yvtof.Error as e:
            print("no point cloud: %s" % e, file=sys.stderr)
            return 3
        # Points come in pixel order: the colours of the pixels that gave them.
        colours = frame.color(args.min, args.max)[yvtof.point_mask(frame.distance())]
        product = cam.product
    cloud = yvtof.to_open3d(points, colors=colours)  # positions: no copy of the points
    if args.voxel > 0:
        cloud = cloud.voxel_down_sample(args.voxel)
    if not o3d.t.io.write_point_cloud(args.out, cloud):
        print("open3d could not write %s" % args.out, file=sys.stderr)
        return 4
    print("wrote %s: %d points of %s" % (args.out, len(cloud.point.positions), product))
    return 0


if __name__ == "__main__":
    sys.exit(main())
