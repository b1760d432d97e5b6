# Several cameras in step: four virtual cameras at 30 fps whose frame clocks differ by a few
# milliseconds give complete sets within the tolerance, no frame twice, and an unplug of one
# camera takes only that camera out.
import pytest

import yvtof


@pytest.fixture
def four_cameras(plug):
    vcams = [plug("YV-T0-320,fps=30,bus=1,port=%d,phase=%g" % (i + 1, phase))
             for i, phase in enumerate((0.0, 3.0, 7.5, 12.0))]
    records = sorted(yvtof.list(identify=False), key=lambda r: r.port)
    cams = [yvtof.open(r) for r in records]
    yield vcams, cams
    for c in cams:
        c.close()


def spread(frames):
    times = [f.timestamp_ns for f in frames if f is not None]
    return max(times) - min(times)


def test_sets_complete_within_the_tolerance_and_no_frame_twice(four_cameras):
    vcams, cams = four_cameras
    seen = [set() for _ in cams]
    with yvtof.MultiCapture(cams) as multi:
        for n, frames in enumerate(multi):
            assert len(frames) == 4 and all(f is not None for f in frames)
            assert [f.meta.frame_idx for f in frames] == [f.index for f in frames]
            for i, f in enumerate(frames):
                assert f.index not in seen[i], "camera %d's frame %d twice" % (i, f.index)
                seen[i].add(f.index)
            tolerance = multi.stats["tolerance_ns"]
            # Half of the 33 ms frame period.
            assert 10_000_000 < tolerance < 25_000_000
            assert spread(frames) <= tolerance
            if n == 9:
                break
        stats = multi.stats
        assert stats["sets"] == 10 and stats["cameras_live"] == 4
        assert multi.errors == {}
        # The frames decode like any other.
        assert frames[2].distance().shape == (240, 320)
    assert all(not v.streaming for v in vcams)  # stopped at the end of the block


def test_an_unplugged_camera_drops_out_and_the_others_go_on(four_cameras):
    vcams, cams = four_cameras
    with yvtof.MultiCapture(cams, tolerance_ns=16_000_000) as multi:
        assert all(f is not None for f in next(multi))
        vcams[2].unplug()
        after = []
        for _ in range(50):
            # None: a wait that ended without a set (the one that reports the error may).
            frames = multi.get_set(timeout=2.0)
            if frames is not None and frames[2] is None:
                after.append(frames)
            if len(after) == 5:
                break
        assert len(after) == 5
        for frames in after:
            assert [f is None for f in frames] == [False, False, True, False]
            assert spread(frames) <= 16_000_000
        assert list(multi.errors) == [2]
        code, name = multi.errors[2]
        assert code < 0 and name.startswith("YVTOF_ERR_CAP")
        assert multi.stats["cameras_live"] == 3


def test_multi_capture_refuses_what_it_cannot_use(plug):
    with pytest.raises(ValueError):
        yvtof.MultiCapture([])
    with pytest.raises(TypeError):
        yvtof.MultiCapture(["camera"])
    plug("YV-T0-320")
    cam = yvtof.open()
    cam.close()
    with pytest.raises(yvtof.Error, match="closed"):
        yvtof.MultiCapture([cam])
