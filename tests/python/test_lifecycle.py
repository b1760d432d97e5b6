# Listing, opening and closing cameras; errors of calls on closed or missing cameras.
import os
import subprocess
import sys

import pytest

import yvtof
from conftest import PACKAGE_PATH


def test_list_reports_every_camera_with_location_and_identity(plug):
    plug("YV-T0-320,bus=1,port=2,serial=0a1b2c,vendor=ACME")
    plug("YV-T0-320,bus=3,port=1,speed=full")
    cams = yvtof.list()
    got = [(c.bus, c.port, c.speed, c.vendor, c.product, c.serial) for c in cams]
    assert got == [
        (1, 2, 3, "ACME", "YV-T0-320", "0a1b2c"),
        (3, 1, 2, "yvtof", "YV-T0-320", "0102030405060708"),
    ]
    assert all(c.address >= 2 for c in cams)
    # Without identify nothing is opened: only the location is known.
    bare = yvtof.list(identify=False)
    assert [(c.bus, c.port, c.product) for c in bare] == [(1, 2, None), (3, 1, None)]


def test_open_takes_the_listed_camera_and_the_with_block_closes_it(plug):
    first = plug("YV-T0-320,bus=1,port=1,serial=01")
    second = plug("YV-T0-320,bus=1,port=2,serial=02")
    record = [c for c in yvtof.list() if c.port == 2][0]
    with yvtof.open(record) as cam:
        assert cam.is_open
        assert (cam.bus, cam.port, cam.serial, cam.product) == (1, 2, "02", "YV-T0-320")
        assert second.claimed_interface == 0
        assert first.claimed_interface == -1
    assert not cam.is_open
    assert second.claimed_interface == -1
    # None takes the first camera that opens.
    with yvtof.open() as cam:
        assert cam.serial == "01"


def test_calls_on_a_closed_or_missing_camera_raise_the_library_error(plug):
    with pytest.raises(yvtof.Error) as missing:
        yvtof.open()
    assert missing.value.name == "yvtof_dev_open"
    assert missing.value.code is None

    plug("YV-T0-320")
    cam = yvtof.open()
    cam.close()
    cam.close()  # a second close does nothing
    for call in (lambda: cam.capture(), lambda: cam.read_registers(0, 1), cam.snapshot):
        with pytest.raises(yvtof.Error) as closed:
            call()
        assert closed.value.name == "camera closed"


def test_camera_without_permission_is_listed_but_does_not_open(plug):
    vcam = plug("YV-T0-320,bus=2,port=5,noaccess=1")
    (record,) = yvtof.list()
    assert (record.bus, record.port, record.product, record.serial) == (2, 5, None, None)
    with pytest.raises(yvtof.Error, match="bus 2 port 5.*udev rules"):
        yvtof.open(record)
    assert vcam.claimed_interface == -1


def test_reset_of_the_usb_interface_reopens_at_the_same_place(plug):
    vcam = plug("YV-T0-320,bus=1,port=4")
    with yvtof.open() as cam:
        before = vcam.address
        cam.reset(yvtof.DEV_RST_USB)
        assert vcam.resets(yvtof.DEV_RST_USB) == 1
        assert vcam.address != before
        assert cam.port == 4
        assert cam.read_registers(0, 2).shape == (2,)


def run_python(code, cwd, env_extra=None, keep_libusb=True):
    env = {k: v for k, v in os.environ.items() if k not in ("YVTOF_LOG_FILE", "YVTOF_VCAM")}
    if not keep_libusb:
        env.pop("LD_LIBRARY_PATH", None)
    env["PYTHONPATH"] = PACKAGE_PATH
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=60)


def test_import_writes_no_log_file_unless_asked(tmp_path):
    quiet = tmp_path / "quiet"
    quiet.mkdir()
    r = run_python("import yvtof; yvtof.list()", quiet)
    assert r.returncode == 0, r.stderr
    assert list(quiet.iterdir()) == []

    asked = tmp_path / "asked"
    asked.mkdir()
    r = run_python("import yvtof; yvtof.list()", asked, {"YVTOF_LOG_FILE": "session.log"})
    assert r.returncode == 0, r.stderr
    assert [p.name for p in asked.iterdir()] == ["session.log"]
    assert "log start" in (asked / "session.log").read_text()


def test_without_the_drop_in_the_virtual_camera_says_how_to_reach_it(tmp_path):
    code = """
import yvtof
assert not yvtof.vcam.available()
try:
    yvtof.vcam.plug("YV-T0-320")
except yvtof.Error as e:
    print(e.name, "|", e)
"""
    r = run_python(code, tmp_path, keep_libusb=False)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("virtual bus not loaded |")
    assert "LD_LIBRARY_PATH=" in r.stdout


def test_bad_descriptions_and_taken_ports_are_refused(plug):
    with pytest.raises(ValueError, match="not a virtual camera description"):
        plug("YV-T0-320,colour=blue")
    plug("YV-T0-320,bus=1,port=1")
    with pytest.raises(yvtof.Error, match="does not plug") as taken:
        plug("YV-T0-320,bus=1,port=1")
    assert taken.value.name == "yvtof_vcam_plug"


def test_a_camera_dropped_without_close_is_released(plug):
    import gc

    vcam = plug("YV-T0-320")
    cam = yvtof.open()
    cap = cam.capture()
    assert vcam.claimed_interface == 0 and vcam.streaming
    del cam, cap
    gc.collect()
    assert vcam.claimed_interface == -1
    assert not vcam.streaming
    with yvtof.open() as again:  # and it opens again
        assert again.is_open


def test_log_to_starts_a_log_file_and_leaves_the_environment_alone(tmp_path):
    code = """
import os, yvtof
yvtof.log_to("mine.log")
yvtof.vcam.plug("YV-T0-320,noaccess=1")
try:
    yvtof.open()
except yvtof.Error:
    pass
print(os.environ.get("YVTOF_LOG_FILE"))
"""
    r = run_python(code, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "None"
    text = (tmp_path / "mine.log").read_text()
    assert "log start" in text and "LIBUSB_ERROR_ACCESS" in text
