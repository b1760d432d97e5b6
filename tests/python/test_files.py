# Frame files, registers and parameters, and the examples run as a user runs them.
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import yvtof
from conftest import PACKAGE_PATH

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def ramp(n, h, w, scale):
    return (np.arange(n * h * w, dtype=np.float32).reshape(n, h, w) * np.float32(scale))


@pytest.mark.parametrize("fmt, step, exact", [
    (yvtof.FRAME_SAVE_F32, 0.001, True),
    (yvtof.FRAME_SAVE_U16, 0.0001, False),  # whole millimetres
])
def test_distance_files_round_trip(tmp_path, fmt, step, exact):
    frames = ramp(3, 6, 5, step)
    path = str(tmp_path / "d.yvd")
    yvtof.save_distance(path, frames, format=fmt)
    yvtof.save_distance(path, frames[0], format=fmt, append=True)  # one more frame
    back = yvtof.load_distance(path)
    assert (back.dtype, back.shape) == (np.float32, (4, 6, 5))
    want = np.concatenate([frames, frames[:1]])
    if exact:
        np.testing.assert_array_equal(back, want)
    else:
        assert (back <= want + 1e-6).all() and (want - back < 0.001 + 1e-6).all()
        mm = back.astype(np.float64) * 1000
        np.testing.assert_allclose(mm, np.round(mm), atol=1e-3)
    header = open(path, "rb").readline()
    assert header == (b"YV_DIST,F32,5,6\n" if exact else b"YV_DIST,U16,5,6\n")


def test_gray_files_round_trip(tmp_path):
    frames = ramp(2, 4, 3, 1.0)
    path = str(tmp_path / "g.yvg")
    yvtof.save_gray(path, frames, format=yvtof.FRAME_SAVE_U8)
    np.testing.assert_array_equal(yvtof.load_gray(path), frames)


def test_bad_frame_files_and_arrays_are_refused(tmp_path):
    with pytest.raises(FileNotFoundError):
        yvtof.load_distance(str(tmp_path / "missing.yvd"))
    not_frames = tmp_path / "text.yvd"
    not_frames.write_bytes(b"hello\n")
    with pytest.raises(yvtof.Error) as err:
        yvtof.load_distance(str(not_frames))
    assert err.value.name == "bad frame file"
    # A gray file is not a distance file.
    gray = str(tmp_path / "g.yvg")
    yvtof.save_gray(gray, ramp(1, 2, 2, 1.0), format=yvtof.FRAME_SAVE_U8)
    with pytest.raises(yvtof.Error, match="not a DIST frame file"):
        yvtof.load_distance(gray)
    # A file cut inside its last frame: the whole frames load, the cut one is refused.
    cut = str(tmp_path / "cut.yvd")
    yvtof.save_distance(cut, ramp(2, 4, 4, 0.01))
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) - 4)
    assert yvtof.load_distance(cut).shape == (1, 4, 4)
    with pytest.raises(ValueError):
        yvtof.save_distance(str(tmp_path / "x.yvd"), np.zeros(5, dtype=np.float32))


def test_registers_and_parameters_reach_the_camera(plug):
    vcam = plug("YV-T0-320,bus=1,port=2")
    values = np.arange(1, 41, dtype=np.uint32) * 0x01010101
    with yvtof.open() as cam:
        cam.write_registers(0x100, values, target=0)
        assert [vcam.reg(0x100 + i, target=0) for i in (0, 39)] == [0x01010101, 40 * 0x01010101]
        np.testing.assert_array_equal(cam.read_registers(0x100, 40, target=0), values)
        vcam.set_reg(0x20, 0xDEADBEEF)
        assert cam.read_registers(0x20, 1)[0] == 0xDEADBEEF

        # The same through the views: addresses and address slices.
        regs = cam.registers
        assert regs[0x20] == 0xDEADBEEF
        regs[0x200:0x203] = [7, 8, 9]
        regs[0x21] = 5
        assert [vcam.reg(a) for a in (0x200, 0x201, 0x202, 0x21)] == [7, 8, 9, 5]
        np.testing.assert_array_equal(regs.space(0)[0x200:0x203], [7, 8, 9])
        for bad in (lambda: regs[0x200:], lambda: regs[0x200:0x210:2], lambda: regs[5:5]):
            with pytest.raises(ValueError):
                bad()
        with pytest.raises(ValueError):
            regs[0x200:0x203] = [1, 2]

        cam.set_params([(yvtof.PARAM_INTG_TIME, struct.pack("<H", 700))])
        assert vcam.intg_time == 700
        assert vcam.last_payload(yvtof.vcam.Cmd.PARAM_SET)[:4] == bytes([13, 2, 700 & 255, 700 >> 8])
        intg, product = cam.get_params([yvtof.PARAM_INTG_TIME, yvtof.PARAM_INFO_PRODUCT])
        assert struct.unpack("<H", intg)[0] == 700
        assert product.rstrip(b"\0") == b"YV-T0-320"
        cam.params[yvtof.PARAM_INTG_TIME] = struct.pack("<H", 800)
        assert vcam.intg_time == 800
        assert cam.params[yvtof.PARAM_INTG_TIME] == struct.pack("<H", 800)
        cam.params.set({yvtof.PARAM_INTG_TIME: struct.pack("<H", 900)})
        assert cam.params.get([yvtof.PARAM_INTG_TIME]) == [struct.pack("<H", 900)]
        with pytest.raises(ValueError):
            cam.set_params([(yvtof.PARAM_INTG_TIME, bytes(19))])
        # A command the camera fails is an error of the call.
        vcam.inject(yvtof.vcam.Fault.CMD_FAIL, 0, "sensor busy")
        with pytest.raises(yvtof.Error) as err:
            cam.read_registers(0x100, 1)
        assert err.value.name == "yvtof_reg_batch_read"


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, {}
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        chunks.setdefault(kind, b"")
        chunks[kind] += body
        pos += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    channels = 3 if colour == 2 else 1
    rows = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), dtype=np.uint8)
    rows = rows.reshape(height, 1 + width * channels)
    assert (rows[:, 0] == 0).all()
    return rows[:, 1:].reshape(height, width, channels) if channels == 3 else rows[:, 1:]


def test_capture_png_example_writes_the_scene(tmp_path):
    env = dict(os.environ, YVTOF_VCAM="YV-T0-320,bus=1,port=2,distance=1.2,fps=60",
               PYTHONPATH=PACKAGE_PATH)
    r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "python", "capture_png.py"),
                        "--frames", "3", "--out", str(tmp_path / "out")],
                       env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("median 1.200 m") == 3, r.stdout
    colours = read_png(tmp_path / "out" / "distance.png")
    gray = read_png(tmp_path / "out" / "gray.png")
    assert colours.shape == (240, 320, 3) and gray.shape == (240, 320)
    # A flat scene: every pixel the library's colour for 1.2 m.
    want = yvtof.colorize(np.full((1, 1), 1.2, dtype=np.float32), 0.0, 5.0)[0, 0]
    assert (colours == want).all()
    assert (gray == 255).all()


def test_point_cloud_ply_example_writes_the_scene(tmp_path):
    env = dict(os.environ, YVTOF_VCAM="YV-T0-320,bus=1,port=2,distance=1.2,fps=60",
               PYTHONPATH=PACKAGE_PATH)
    script = os.path.join(ROOT, "examples", "python", "point_cloud_ply.py")
    ply = tmp_path / "cloud.ply"
    run = lambda *extra: subprocess.run([sys.executable, script, "--out", str(ply), *extra],
                                        env=env, cwd=tmp_path, capture_output=True, text=True,
                                        timeout=60)
    # An OPT8241 camera has no lens data of its own.
    r = run()
    assert r.returncode == 3 and "cam_params" in r.stderr, r.stdout + r.stderr
    r = run("--cam", "160,120,319.33,319.33")
    assert r.returncode == 0, r.stdout + r.stderr
    data = ply.read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii")
    assert "format binary_little_endian 1.0" in header
    assert "element vertex 76800" in header
    vertex = np.frombuffer(data[end:], dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                               ("r", "u1"), ("g", "u1"), ("b", "u1")])
    assert len(vertex) == 76800
    flat = np.full((240, 320), 1.2, dtype=np.float32)
    want = yvtof.depth_to_pcl(flat, (160, 120, 319.33, 319.33))
    got = np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=1)
    np.testing.assert_allclose(got, want, atol=1e-3)  # the scene's distance within a code
    colour = yvtof.colorize(flat[:1, :1], 0.0, 5.0)[0, 0]
    assert (vertex["r"] == colour[0]).all() and (vertex["b"] == colour[2]).all()
