"""Conversions of the module's arrays into other libraries' objects (imported on first use)."""
from typing import Any, Optional

import numpy as np
import numpy.typing as npt


def _open3d() -> Any:
    try:
        import open3d  # type: ignore[import]
    except ImportError as e:
        raise ImportError("yvtof.to_open3d needs open3d, which does not import here (%s); "
                          "Debian: apt-get install python3-open3d" % e) from None
    return open3d


def _colour_words_to_rgb(words: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The colour map's words (red + 256 green + 65536 blue, as floats) as uint8 RGB."""
    w = words.astype(np.uint32)
    rgb = np.stack([w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF], axis=1)
    return np.ascontiguousarray(rgb, dtype=np.uint8)


def to_open3d(points: npt.ArrayLike, w: Optional[str] = None,
              colors: Optional[npt.ArrayLike] = None, legacy: bool = False) -> Any:
    """An Open3D point cloud of frame.point_cloud(...) or depth_to_pcl(...) output.

    points: float32 (N, 3), or (N, 4) with the fourth value of point_cloud(w=...): pass the
    same w ("distance": kept as the attribute "distances"; "color": the colour words become
    the cloud's colours, uint8). colors: optional (N, 3) colours, uint8 0-255 (kept as they
    are) or floats 0-1 (as float32).

    The result is an open3d.t.geometry.PointCloud whose positions share the array's memory
    when points is a C-contiguous float32 (N, 3) array (point_cloud()'s own output); (N, 4)
    output is viewed, not copied. legacy=True makes an open3d.geometry.PointCloud instead,
    which always copies (it holds 64-bit values).
    """
    o3d = _open3d()
    arr = np.asarray(points)
    if arr.ndim != 2 or arr.shape[1] not in (3, 4):
        raise ValueError("points: an array of shape (N, 3) or (N, 4), got %s" % (arr.shape,))
    if arr.shape[1] == 4 and w not in ("distance", "color"):
        raise ValueError("points of 4 values: w='distance' or w='color' says what the fourth is")
    if arr.shape[1] == 3 and w is not None:
        raise ValueError("w: only for points of 4 values")
    if arr.dtype != np.float32:
        arr = arr.astype(np.float32)
    positions = arr[:, :3]
    rgb: Optional[npt.NDArray[Any]] = None
    if colors is not None:
        c = np.asarray(colors)
        if c.shape != (len(arr), 3):
            raise ValueError("colors: an array of shape (%d, 3)" % len(arr))
        rgb = c if c.dtype == np.uint8 else c.astype(np.float32)
    elif w == "color":
        rgb = _colour_words_to_rgb(arr[:, 3])

    if legacy:
        cloud = o3d.geometry.PointCloud()
        cloud.points = o3d.utility.Vector3dVector(positions.astype(np.float64))
        if rgb is not None:
            scale = 1.0 / 255 if rgb.dtype == np.uint8 else 1.0
            cloud.colors = o3d.utility.Vector3dVector(rgb.astype(np.float64) * scale)
        return cloud
    tensor = o3d.core.Tensor.from_numpy
    cloud = o3d.t.geometry.PointCloud(tensor(positions))
    if rgb is not None:
        cloud.point["colors"] = tensor(np.ascontiguousarray(rgb))
    if w == "distance":
        cloud.point["distances"] = tensor(arr[:, 3:4])
    return cloud
