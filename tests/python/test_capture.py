# Capture: frames checked against the virtual camera's scene, numpy shapes and dtypes,
# capture errors, callbacks, and other Python threads running while a fetch waits.
import threading
import time

import numpy as np
import pytest

import yvtof
from conftest import expected_images

SCENE = "YV-T0-320,bus=1,port=2,distance=1.2,amplitude=0.4,tiltx=0.002,tilty=0.001"


def fetch_until_error(cap):
    """Fetches until a capture error other than a time-out: a fetch already waiting when the
    error happens ends with its wait, the next one reports the error."""
    for _ in range(50):
        try:
            cap.fetch()
        except yvtof.Timeout:
            continue
        except yvtof.Error as e:
            return e
    pytest.fail("no capture error")


def test_frames_carry_the_scene_exactly(plug):
    vcam = plug(SCENE + ",fps=30")
    want_dist, want_gray = expected_images(vcam)
    counters = []
    # A frame buffer of a second: a busy machine does not make the library drop frames.
    with yvtof.open() as cam, cam.capture(frames=8, buffer_frames=30) as cap:
        for frame in cap:
            counter = yvtof.vcam.frame_check(frame)
            assert counter is not None, "not one frame the camera sent"
            counters.append(counter)
            assert (frame.width, frame.height, frame.size, frame.pixel_bytes) == (
                320, 240, 307200, 4)
            np.testing.assert_array_equal(frame.distance(), want_dist)
            np.testing.assert_array_equal(frame.gray(), want_gray)
        assert cap.delivered == 8
    # Every frame once, in the order sent.
    assert counters == list(range(counters[0], counters[0] + 8))
    # The tilt reaches the picture: the far corner is farther by the tilt of 319 + 239 pixels.
    assert want_dist[239, 319] - want_dist[0, 0] == pytest.approx(0.002 * 319 + 0.001 * 239,
                                                                  abs=0.002)


def test_arrays_have_the_documented_shapes_and_types(plug):
    plug(SCENE + ",fps=0")
    with yvtof.open() as cam, cam.capture() as cap:
        frame = cap.fetch()
        raw = frame.raw
        assert (raw.dtype, raw.shape, raw.flags.owndata) == (np.uint8, (307200,), False)
        for image in (frame.distance(), frame.gray()):
            assert (image.dtype, image.shape) == (np.float32, (240, 320))
            assert image.flags.c_contiguous and image.flags.owndata
        colours = frame.color(0.0, 5.0)
        assert (colours.dtype, colours.shape) == (np.uint8, (240, 320, 3))
        np.testing.assert_array_equal(colours, yvtof.colorize(frame.distance(), 0.0, 5.0))
        bgr = yvtof.colorize(frame.distance(), 0.0, 5.0, bgr=True)
        np.testing.assert_array_equal(bgr, colours[:, :, ::-1])
        # The raw view keeps its bytes alive after the frame is gone.
        first = bytes(raw[:16])
        del frame
        assert bytes(raw[:16]) == first
    # A frame decodes only while its camera is open.
    with pytest.raises(yvtof.Error, match="closed"):
        cap_frame_after_close = None
        with yvtof.open() as cam2, cam2.capture() as cap2:
            cap_frame_after_close = cap2.fetch()
        cap_frame_after_close.distance()


def test_a_stalled_endpoint_raises_the_library_error_name(plug):
    vcam = plug(SCENE + ",fps=100")
    with yvtof.open() as cam, cam.capture() as cap:
        cap.fetch()
        vcam.inject(yvtof.vcam.Fault.BULK_STALL)
        err = fetch_until_error(cap)
        assert (err.name, err.code) == ("YVTOF_ERR_CAP_STALL", -7)
        assert "YVTOF_ERR_CAP_STALL" in str(err)


def test_silence_raises_timeout(plug):
    vcam = plug(SCENE + ",fps=100")
    with yvtof.open() as cam, cam.capture() as cap:
        cap.fetch()
        vcam.set_silent(True)
        time.sleep(0.3)
        while cap.poll() is not None:  # what was already on its way
            pass
        with pytest.raises(yvtof.Timeout) as err:
            cap.fetch()
        assert isinstance(err.value, TimeoutError)
        vcam.set_silent(False)
        assert yvtof.vcam.frame_check(cap.fetch()) is not None


def test_frame_callback_runs_on_the_fetching_thread_with_its_own_copy(plug):
    plug(SCENE + ",fps=100")
    seen = []

    def on_frame(frame):
        seen.append((threading.get_ident(), frame.index, yvtof.vcam.frame_check(frame)))

    with yvtof.open() as cam:
        cam.set_frame_callback(on_frame)
        with cam.capture(frames=3) as cap:
            fetched = [(f.index, yvtof.vcam.frame_check(f)) for f in cap]
        assert [s[1:] for s in seen[:3]] == fetched
        assert {s[0] for s in seen} == {threading.get_ident()}

        # wait() serves the callback on the calling thread until the time is up.
        seen.clear()
        worker_seen = []

        def worker():
            with cam.capture() as cap:
                worker_seen.append(cap.wait(0.3))

        t = threading.Thread(target=worker)
        t.start()
        t.join()
        assert worker_seen == [False]  # the time ran out, the capture went on
        assert len(seen) >= 5
        assert {s[0] for s in seen} == {t.ident}
        assert all(s[2] is not None for s in seen)


def test_an_exception_in_a_callback_is_raised_by_the_fetch(plug):
    plug(SCENE + ",fps=100")

    def on_frame(frame):
        raise RuntimeError("callback failed on frame %d" % frame.index)

    with yvtof.open() as cam:
        cam.set_frame_callback(on_frame)
        with cam.capture() as cap, pytest.raises(RuntimeError, match="callback failed"):
            cap.fetch()
        cam.set_frame_callback(None)
        with cam.capture(frames=1) as cap:
            assert len(list(cap)) == 1


def test_error_callback_hears_the_stall_and_can_stop_the_capture(plug):
    vcam = plug(SCENE + ",fps=100")
    heard = []

    def on_error(code, name, arg):
        heard.append((threading.get_ident(), code, name))
        return False  # stop

    with yvtof.open() as cam:
        cam.set_error_callback(on_error)
        with cam.capture() as cap:
            cap.fetch()
            vcam.inject(yvtof.vcam.Fault.BULK_STALL)
            # The error reaches the callback inside a fetch; that fetch may also return it.
            for _ in range(50):
                if heard:
                    break
                try:
                    cap.fetch()
                except yvtof.Timeout:
                    pass
                except yvtof.Error as e:
                    assert e.code == -7
            assert (threading.get_ident(), -7, "YVTOF_ERR_CAP_STALL") in heard
            # The capture delivers nothing more: the next fetch says at once that it is dead.
            start = time.monotonic()
            with pytest.raises(yvtof.Error) as dead:
                cap.fetch()
            assert dead.value.code == -7
            assert time.monotonic() - start < 1.0


def test_other_threads_run_while_a_fetch_waits(plug):
    plug(SCENE + ",fps=4")  # each fetch waits about 250 ms for its frame
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    with yvtof.open() as cam, cam.capture() as cap:
        cap.fetch()
        t = threading.Thread(target=ticker)
        t.start()
        try:
            windows = []
            for _ in range(2):
                start = time.monotonic()
                cap.fetch()
                windows.append((start, time.monotonic()))
        finally:
            stop.set()
            t.join()
    for start, end in windows:
        assert end - start > 0.1, "the fetch did not wait"
        third = (end - start) / 3
        inside = [x for x in ticks if start + third < x < end - third]
        # The ticker runs in the middle of the wait, not only before and after it (a fetch
        # that kept the GIL would leave no tick there at all).
        assert len(inside) >= 3, (start, end, len(inside))


def test_two_cameras_capture_from_two_threads(plug):
    plug("YV-T0-320,bus=1,port=1,distance=1.0,fps=60")
    plug("YV-T0-320,bus=1,port=2,distance=2.0,fps=60")
    records = yvtof.list(identify=False)
    results = {}

    def run(record):
        with yvtof.open(record) as cam, cam.capture(frames=5) as cap:
            results[record.port] = [float(np.median(f.distance())) for f in cap]

    threads = [threading.Thread(target=run, args=(r,)) for r in records]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [1, 2]
    assert results[1] == pytest.approx([1.0] * 5, abs=0.001)
    assert results[2] == pytest.approx([2.0] * 5, abs=0.001)


def test_an_epc_camera_gives_distance_and_gray_images(plug, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the depth engine keeps its parameter file in the folder
    plug("YV-E1-660,bus=1,port=3,distance=1.2,fps=60")
    with yvtof.open() as cam, cam.capture(frames=2) as cap:
        assert cam.product == "YV-E1-660"
        for frame in cap:
            dist, gray = frame.distance(), frame.gray()
            assert (dist.dtype, dist.shape, gray.dtype, gray.shape) == (
                np.float32, (frame.height, frame.width), np.float32, (frame.height, frame.width))
            assert float(np.median(dist)) == pytest.approx(1.2, abs=0.1)
            assert float(np.median(gray)) > 0


PINHOLE = (160.0, 120.0, 319.33, 319.33)


def pinhole_points(dist, cx, cy, fx, fy, scale=1.0):
    """The point of every pixel of a distance image, in double precision."""
    rows, cols = np.indices(dist.shape)
    u, t, d = (cols - cx).ravel(), (rows - cy).ravel(), dist.astype(np.float64).ravel() * scale
    x = u * d / np.sqrt(fx * fx + u * u) - u * 20e-6
    y = t * d / np.sqrt(fy * fy + t * t) - t * 20e-6
    z = fx * d / np.sqrt(fx * fx + u * u) - fx * 20e-6
    return np.stack([x, y, z], axis=1)


def test_point_clouds_of_a_frame(plug):
    vcam = plug(SCENE + ",fps=60")
    want_dist, _ = expected_images(vcam)
    with yvtof.open() as cam, cam.capture(frames=1) as cap:
        frame = next(cap)
        xyz = frame.point_cloud(PINHOLE)
        assert (xyz.dtype, xyz.shape) == (np.float32, (320 * 240, 3))
        np.testing.assert_allclose(xyz, pinhole_points(want_dist, *PINHOLE), atol=2e-6)
        # w: the scaled distance of each point; the scale reaches x, y, z too.
        xyzd = frame.point_cloud(dict(cx=160, cy=120, fx=319.33, fy=319.33, scale=2.0),
                                 w="distance")
        assert xyzd.shape == (320 * 240, 4)
        np.testing.assert_allclose(xyzd[:, 3], 2.0 * want_dist.ravel(), rtol=1e-6)
        np.testing.assert_allclose(xyzd[:, :3], pinhole_points(want_dist, *PINHOLE, 2.0),
                                   atol=4e-6)
        # Pixels without a valid distance give no point.
        holes = frame.distance()
        holes[:10, :] = 0.0
        holes[10, 5] = 65.3
        assert frame.point_cloud(PINHOLE, distance=holes).shape == (320 * 230 - 1, 3)
        # An OPT8241 driver has no lens: a camera model is needed.
        with pytest.raises(yvtof.Error, match="cam_params") as err:
            frame.point_cloud()
        assert err.value.name == "yvtof_frame_get_pcl"
        for bad in ((1, 2, 3), dict(cx=1, cy=2, fx=3)):
            with pytest.raises(ValueError):
                frame.point_cloud(bad)
        with pytest.raises(ValueError):
            frame.point_cloud(PINHOLE, w="rgb")


def test_depth_to_pcl_needs_no_camera():
    flat = np.full((240, 320), 1.0, dtype=np.float32)
    points = yvtof.depth_to_pcl(flat, PINHOLE)
    assert points.shape == (320 * 240, 3)
    np.testing.assert_allclose(points[120 * 320 + 160], [0.0, 0.0, 0.9936134], atol=1e-7)
    assert yvtof.depth_to_pcl(np.zeros((4, 4), dtype=np.float32), PINHOLE).shape == (0, 3)


def test_filters_reach_the_driver(plug, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    plug("YV-T0-320,bus=1,port=2")
    plug("YV-E1-660,bus=1,port=3,distance=1.2,fps=60")
    opt, epc = yvtof.list(identify=False)
    with yvtof.open(opt) as cam:  # the OPT8241 driver has no filters
        assert cam.filter_enable(yvtof.FILTER_MIN_AMPLITUDE, 100) is False
    with yvtof.open(epc) as cam:
        # A minimum amplitude above every pixel's marks them all "amplitude too low" (65.3 m).
        assert cam.filter_enable(yvtof.FILTER_MIN_AMPLITUDE, 1000000) is True
        with cam.capture(frames=1) as cap:
            assert (next(cap).distance() == np.float32(65.3)).all()
        assert cam.filter_enable(yvtof.FILTER_MIN_AMPLITUDE, 0) is True
        with cam.capture(frames=1) as cap:
            assert float(np.median(next(cap).distance())) == pytest.approx(1.2, abs=0.1)


def test_closing_from_another_thread_ends_a_waiting_fetch(plug):
    plug(SCENE + ",fps=2")
    ended = []
    with yvtof.open() as cam, cam.capture() as cap:
        cap.fetch()

        def fetcher():
            try:
                while True:
                    cap.fetch()
            except yvtof.Error as e:
                ended.append((e.name, time.monotonic()))

        t = threading.Thread(target=fetcher)
        t.start()
        time.sleep(0.1)  # the fetcher now waits for the next frame (half a second away)
        closed_at = time.monotonic()
        cam.close()
        t.join(5)
        assert not t.is_alive()
    assert ended and ended[0][0] == "camera closed"
    assert ended[0][1] - closed_at < 0.4


def test_a_frame_decodes_once_and_exposure_steps_once_per_frame(plug, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vcam = plug("YV-E1-660,bus=1,port=3,distance=1.2,fps=60")
    with yvtof.open() as cam, cam.capture(frames=2, buffer_frames=10) as cap:
        first, second = next(cap), next(cap)
        start = vcam.intg_time
        dist = first.distance()
        stepped = vcam.intg_time
        assert stepped != start  # this scene makes automatic exposure move at every decode
        gray = first.gray()
        for _ in range(20):
            assert first.distance() is dist and first.gray() is gray
        first.color()
        first.point_cloud()
        assert vcam.intg_time == stepped  # the camera heard of one decode only
        second.distance()
        assert vcam.intg_time != stepped  # a new frame steps again


def test_undistortion_fill_pixels_give_no_point(plug, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    plug("YV-E1-660,bus=1,port=3,distance=1.2,fps=60")
    with yvtof.open() as cam:
        assert cam.filter_enable(yvtof.FILTER_UNDISTORT) is True
        with cam.capture(frames=1) as cap:
            frame = next(cap)
            dist = frame.distance()
            fill = dist == np.float32(yvtof.DISTANCE_FILL)
            assert fill.sum() > 1000  # the lens corners the undistortion cannot fill
            mask = yvtof.point_mask(dist)
            assert (mask.dtype, mask.shape) == (np.bool_, dist.shape)
            np.testing.assert_array_equal(mask, (dist > 0) & (dist < 60) & ~fill)
            xyzd = frame.point_cloud(w="distance")  # the driver's lens
            assert len(xyzd) == mask.sum()
            # Points in pixel order: each pairs with its pixel through the mask.
            np.testing.assert_array_equal(xyzd[:, 3], dist[mask])
    assert yvtof.point_mask(np.array([np.nan, 0.0, 0.5, 59.9, 60.0, 65.3],
                                     dtype=np.float32)).tolist() == [
        False, False, True, True, False, False]


def test_frames_carry_their_arrival_times_and_metadata(plug):
    plug(SCENE + ",fps=30")
    seen = []
    with yvtof.open() as cam:
        cam.set_frame_callback(lambda f: seen.append(f.meta))
        with cam.capture(frames=6, buffer_frames=30) as cap:
            frames = []
            for frame in cap:
                frames.append((frame, time.monotonic_ns(), time.time_ns()))
    metas = [f.meta for f, _, _ in frames]
    for (frame, mono_after, wall_after), meta in zip(frames, metas):
        assert isinstance(meta, yvtof.FrameMeta)
        assert frame.timestamp_ns == meta.first_byte_mono_ns
        assert meta.frame_idx == frame.index and meta.lost_before == 0
        # Taken when the bytes arrived, before the fetch returned.
        assert meta.first_byte_mono_ns <= meta.complete_mono_ns <= mono_after
        assert mono_after - meta.complete_mono_ns < 2_000_000_000
        assert 0 <= wall_after - meta.complete_wall_ns < 2_000_000_000
        assert len(meta.temps) == 4 and (meta.intg_time_us, meta.mod_freq_khz) == (0, 0)
    # 30 frames a second: the arrivals a frame period apart.
    gaps = np.diff([m.first_byte_mono_ns for m in metas]) / 1e6
    assert np.median(gaps) == pytest.approx(1000 / 30, rel=0.15), gaps
    assert [m.header_seq for m in metas] == sorted({m.header_seq for m in metas})
    # The callback's copy of a frame carries the same record.
    assert seen == metas
    with pytest.raises(AttributeError):
        metas[0].frame_idx = 1  # frozen


def test_an_epc_frame_says_which_exposure_it_was_taken_with(plug, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vcam = plug("YV-E1-660,bus=1,port=3,distance=1.2,fps=60")
    taken = []
    with yvtof.open() as cam, cam.capture(frames=5) as cap:
        set_so_far = {vcam.intg_time}  # every integration time the camera has had
        for frame in cap:
            meta = frame.meta
            assert meta.mod_freq_khz == 12000
            # The integration time in force when the frame came, not when it is asked for.
            assert meta.intg_time_us in set_so_far
            taken.append(meta.intg_time_us)
            before = vcam.intg_time
            frame.distance()  # this scene makes automatic exposure step at every decode
            assert vcam.intg_time != before
            set_so_far.add(vcam.intg_time)
            assert frame.meta.intg_time_us == meta.intg_time_us
    assert len(set(taken)) > 1  # later frames were taken with the stepped times
    with yvtof.open() as cam:
        snap = cam.snapshot()
    assert snap.meta.frame_idx == snap.index and snap.timestamp_ns > 0


def test_borrowed_frames_are_the_library_s_blocks_given_back_when_dropped(plug):
    vcam = plug(SCENE + ",fps=60")
    want_dist, _ = expected_images(vcam)
    counters = []
    with yvtof.open() as cam, cam.capture(buffer_frames=30) as cap:
        # Far more frames than the library's pool holds: each comes back when dropped.
        for _ in range(60):
            frame = cap.borrow()
            assert (frame.size, frame.raw.flags.owndata) == (307200, False)
            counters.append(yvtof.vcam.frame_check(frame))
            del frame
        frame = cap.borrow()
        np.testing.assert_array_equal(frame.distance(), want_dist)
        assert frame.meta is None or frame.meta.frame_idx == frame.index
    # Every frame once, in the order sent (the camera's counter runs modulo 16).
    assert None not in counters
    assert [(c - counters[0]) % 16 for c in counters] == [i % 16 for i in range(60)]


def test_closing_with_a_frame_out_waits_for_it_to_come_back(plug):
    import gc

    vcam = plug(SCENE + ",fps=60")
    cam = yvtof.open()
    cap = cam.capture()
    frame = cap.borrow()
    raw = frame.raw
    first = bytes(raw[:64])
    cam.close()
    assert not cam.is_open and not vcam.streaming  # closed for Python, capture stopped
    assert vcam.claimed_interface == 0  # the device, which owns the block, is still open
    assert bytes(raw[:64]) == first  # the bytes still readable
    del frame
    gc.collect()
    assert vcam.claimed_interface == 0  # the array of the bytes still holds the block
    del raw
    gc.collect()
    assert vcam.claimed_interface == -1  # the last one back: the device closed
    with yvtof.open() as again:  # and the camera opens again
        assert again.is_open
