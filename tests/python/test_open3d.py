# yvtof.to_open3d and the Open3D example, against virtual cameras. Skipped where open3d does
# not import (Debian's python3-open3d brings it).
import os
import subprocess
import sys

import numpy as np
import pytest

import yvtof
from conftest import PACKAGE_PATH, expected_images

o3d = pytest.importorskip("open3d")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PINHOLE = (160.0, 120.0, 319.33, 319.33)


def positions(cloud):
    return cloud.point.positions.numpy()


def test_points_become_a_cloud_without_a_copy(plug):
    vcam = plug("YV-T0-320,distance=1.2,tiltx=0.002,fps=60")
    want_dist, _ = expected_images(vcam)
    with yvtof.open() as cam, cam.capture(frames=1) as cap:
        frame = next(cap)
        points = frame.point_cloud(PINHOLE)
        cloud = yvtof.to_open3d(points)
        assert isinstance(cloud, o3d.t.geometry.PointCloud)
        assert np.shares_memory(positions(cloud), points)
        np.testing.assert_array_equal(positions(cloud), points)
        np.testing.assert_array_equal(points, yvtof.depth_to_pcl(want_dist, PINHOLE))

        # The fourth value: distances kept as an attribute, colour words as uint8 colours.
        xyzd = frame.point_cloud(PINHOLE, w="distance")
        cloud = yvtof.to_open3d(xyzd, w="distance")
        assert np.shares_memory(positions(cloud), xyzd)
        np.testing.assert_array_equal(positions(cloud), xyzd[:, :3])
        np.testing.assert_array_equal(cloud.point["distances"].numpy()[:, 0], want_dist.ravel())
        words = frame.point_cloud(PINHOLE, w="color")
        colours = yvtof.to_open3d(words, w="color").point.colors.numpy()
        assert colours.dtype == np.uint8
        np.testing.assert_array_equal(colours, frame.color().reshape(-1, 3))

        legacy = yvtof.to_open3d(points, colors=frame.color().reshape(-1, 3), legacy=True)
        assert isinstance(legacy, o3d.geometry.PointCloud)
        np.testing.assert_allclose(np.asarray(legacy.points), points, atol=1e-6)
        np.testing.assert_allclose(np.asarray(legacy.colors) * 255,
                                   frame.color().reshape(-1, 3), atol=1e-3)


@pytest.mark.parametrize("points, kwargs, message", [
    (np.zeros((5, 2), np.float32), {}, "shape"),
    (np.zeros((5, 4), np.float32), {}, "w="),
    (np.zeros((5, 3), np.float32), {"w": "distance"}, "only for points of 4"),
    (np.zeros((5, 3), np.float32), {"colors": np.zeros((4, 3), np.uint8)}, "colors"),
])
def test_to_open3d_refuses_what_it_cannot_read(points, kwargs, message):
    with pytest.raises(ValueError, match=message):
        yvtof.to_open3d(points, **kwargs)


def test_to_open3d_says_what_is_missing_without_open3d(tmp_path):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH)
    code = ("import sys; sys.modules['open3d'] = None; import numpy, yvtof\n"
            "try:\n    yvtof.to_open3d(numpy.zeros((1, 3), numpy.float32))\n"
            "except ImportError as e:\n    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "yvtof.to_open3d needs open3d" in r.stdout and "python3-open3d" in r.stdout


def run_example(tmp_path, camera, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("YVTOF_")}
    env.update(PYTHONPATH=PACKAGE_PATH, YVTOF_VCAM=camera)
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", "python",
                                                        "open3d_cloud.py"), *args],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)


def read_back(r, out, camera):
    assert r.returncode == 0, r.stdout + r.stderr
    cloud = o3d.t.io.read_point_cloud(str(out))
    xyz = positions(cloud)
    assert r.stdout.startswith("wrote %s: %d points of %s" % (out, len(xyz), camera[:9]))
    colours = cloud.point.colors.numpy()
    assert colours.dtype == np.uint8 and len(colours) == len(xyz)
    assert len(np.unique(colours, axis=0)) > 3  # coloured by distance, not one fill
    return xyz


@pytest.mark.parametrize("name", ["scene.ply", "scene.pcd"])
def test_open3d_example_writes_a_t0_plane_exactly(tmp_path, plug, name):
    camera = "YV-T0-320,distance=1.2,tiltx=0.002,fps=60"
    out = tmp_path / name
    xyz = read_back(run_example(tmp_path, camera, "--out", str(out), "--cam",
                                "160,120,319.33,319.33"), out, camera)
    # The OPT8241 decode is exact: every point as the library makes it of the scene.
    want_dist, _ = expected_images(plug(camera))  # the same scene on this process's bus
    np.testing.assert_array_equal(xyz, yvtof.depth_to_pcl(want_dist, PINHOLE))
    middle = np.abs(xyz[:, 1]) < 0.002  # the tilt: z grows with x across the middle row
    assert 0.3 < np.polyfit(xyz[middle, 0], xyz[middle, 2], 1)[0] < 1.2


def test_open3d_example_writes_the_room_of_an_e1(tmp_path, plug):
    camera = "YV-E1-660,scene=room,noise=0,fps=60"
    out = tmp_path / "room.ply"
    xyz = read_back(run_example(tmp_path, camera, "--out", str(out)), out, camera)
    # The epc engine's decode through the driver's lens (a pinhole: the truth's points hold
    # the lens distortion too): every pixel, each within centimetres of the room's point.
    truth = plug(camera).expected()["points"].reshape(-1, 3)
    assert len(xyz) == len(truth)
    assert (np.median(np.abs(xyz - truth), axis=0) < [0.02, 0.02, 0.08]).all()
    # Thinned by Open3D: fewer points, none outside the room.
    thin = tmp_path / "thin.ply"
    few = read_back(run_example(tmp_path, camera, "--out", str(thin), "--voxel", "0.05"),
                    thin, camera)
    assert 100 < len(few) < len(xyz) / 10
    assert (few.min(axis=0) >= xyz.min(axis=0) - 0.05).all()
    assert (few.max(axis=0) <= xyz.max(axis=0) + 0.05).all()


def test_open3d_example_refuses_a_bad_camera_model(tmp_path):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, YVTOF_VCAM="YV-T0-320")
    r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "python", "open3d_cloud.py"),
                        "--out", str(tmp_path / "x.ply")], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 3 and "cam_params" in r.stderr, r.stderr
    assert list(tmp_path.iterdir()) == []
