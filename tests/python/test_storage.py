# Camera storage: flash images in and out of the virtual camera's store, progress reports
# on the calling thread, refusals as errors.
import os
import threading

import pytest

import yvtof


def test_images_move_between_files_and_the_camera(plug, tmp_path):
    plug("YV-T0-320,fw=5:3:5000")
    with yvtof.open() as cam:
        assert cam.data_info(5) == {"type": 5, "version": 3, "size": 5000,
                                    "addr": cam.data_info(5)["addr"]}
        assert cam.data_info(6)["size"] is None  # nothing stored

        progress = []
        cam.data_upload(5, str(tmp_path / "five.bin"),
                        progress=lambda done, total: progress.append(
                            (threading.get_ident(), done, total)))
        assert os.path.getsize(tmp_path / "five.bin") == 5000
        assert progress[0][1:] == (0, 5000) and progress[-1][1:] == (5000, 5000)
        assert [p[1] for p in progress] == sorted(p[1] for p in progress)
        assert {p[0] for p in progress} == {threading.get_ident()}

        mine = os.urandom(3000)
        (tmp_path / "mine.bin").write_bytes(mine)
        cam.data_download(str(tmp_path / "mine.bin"), 6, 2)
        assert (cam.data_info(6)["version"], cam.data_info(6)["size"]) == (2, 3000)
        cam.data_upload(6, str(tmp_path / "back.bin"))
        assert (tmp_path / "back.bin").read_bytes() == mine

        # Only a newer version is written.
        with pytest.raises(yvtof.Error) as err:
            cam.data_download(str(tmp_path / "mine.bin"), 6, 2)
        assert (err.value.name, err.value.code) == ("yvtof_data_download", -1)
        with pytest.raises(yvtof.Error):
            cam.data_upload(7, str(tmp_path / "none.bin"))
        assert not (tmp_path / "none.bin").exists()


def test_an_exception_in_the_progress_callable_is_raised_by_the_transfer(plug, tmp_path):
    plug("YV-T0-320,fw=5:1:2000")

    def fail(done, total):
        raise KeyError("progress")

    with yvtof.open() as cam:
        with pytest.raises(KeyError):
            cam.data_upload(5, str(tmp_path / "x.bin"), progress=fail)
        # The callable is gone afterwards: the next transfer runs without it.
        cam.data_upload(5, str(tmp_path / "y.bin"))
        assert os.path.getsize(tmp_path / "y.bin") == 2000


def test_calib_fetch_unpacks_the_stored_bundle(plug, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the open of an epc camera fetches its files here
    plug("YV-E1-660,bus=1,port=3")
    plug("YV-T0-320,bus=1,port=2")
    opt, epc = yvtof.list(identify=False)
    (tmp_path / "bundle").mkdir()
    with yvtof.open(epc) as cam:
        assert cam.calib_fetch(str(tmp_path / "bundle")) == 1
    assert os.listdir(tmp_path / "bundle") == ["calib_and_param.bin"]
    with yvtof.open(opt) as cam, pytest.raises(yvtof.Error) as err:
        cam.calib_fetch(str(tmp_path / "bundle"))
    assert (err.value.name, err.value.code) == ("yvtof_calib_fetch", -1)
