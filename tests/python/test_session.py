# Recording a session and playing it back as a virtual camera; hot-plug notifications.
import threading
import time

import pytest

import yvtof

SCENE = "YV-T0-320,bus=1,port=2,distance=1.1,tiltx=0.003,serial=5eed"


def capture_raw(cam, n):
    with cam.capture(frames=n, buffer_frames=40) as cap:
        return [bytes(frame.raw) for frame in cap]


def test_a_recorded_session_plays_back_byte_for_byte(plug, tmp_path):
    path = str(tmp_path / "session.yvr")
    plug(SCENE + ",fps=100")
    with yvtof.open() as cam:
        cam.record_start(path)
        recorded = capture_raw(cam, 6)
        assert cam.record_stop()
    assert len(recorded) == 6
    assert yvtof.recording_frames(path) >= 6

    yvtof.vcam.unplug_all()
    player = yvtof.vcam.plug_recording(path, "pace=fast")
    with yvtof.open() as cam:
        assert (cam.port, cam.serial) == (2, "5eed")
        played = capture_raw(cam, 6)
    assert played == recorded
    assert yvtof.vcam.frame_check(played[0]) is not None
    player.unplug()


def test_a_damaged_recording_is_refused_with_its_reason(plug, tmp_path):
    path = tmp_path / "cut.yvr"
    plug(SCENE + ",fps=100")
    with yvtof.open() as cam:
        cam.record_start(str(path))
        capture_raw(cam, 2)
        cam.record_stop()
    whole = path.read_bytes()
    path.write_bytes(whole[: len(whole) // 2])
    with pytest.raises(yvtof.Error, match="truncated recording"):
        yvtof.vcam.plug_recording(str(path))
    with pytest.raises(yvtof.Error):
        yvtof.recording_frames(str(path))


def test_hotplug_reports_arrivals_and_departures_on_another_thread(plug):
    heard = []
    cond = threading.Condition()

    def on_event(event, record):
        with cond:
            heard.append((event, record.bus, record.port, threading.get_ident()))
            cond.notify_all()

    def wait_for(n):
        with cond:
            return cond.wait_for(lambda: len(heard) >= n, timeout=3)

    plug("YV-T0-320,bus=1,port=1")
    handle = yvtof.hotplug_register(on_event)
    assert wait_for(1)
    second = plug("YV-T0-320,bus=2,port=3")
    assert wait_for(2)
    second.unplug()
    assert wait_for(3)
    assert yvtof.hotplug_deregister(handle)
    assert not yvtof.hotplug_deregister(handle)
    plug("YV-T0-320,bus=2,port=4")
    time.sleep(0.3)
    assert [h[:3] for h in heard] == [("arrived", 1, 1), ("arrived", 2, 3), ("left", 2, 3)]
    assert all(h[3] != threading.get_ident() for h in heard)


# The exception is reported as Python reports one raised in a thread, then ignored.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_an_exception_in_the_hotplug_callback_does_not_stop_the_notifications(plug):
    calls = []

    def faulty(event, record):
        calls.append(event)
        raise RuntimeError("application bug")

    handle = yvtof.hotplug_register(faulty)
    plug("YV-T0-320,bus=1,port=1")
    plug("YV-T0-320,bus=1,port=2")
    deadline = time.time() + 3
    while len(calls) < 2 and time.time() < deadline:
        time.sleep(0.01)
    assert yvtof.hotplug_deregister(handle)
    assert calls == ["arrived", "arrived"]
