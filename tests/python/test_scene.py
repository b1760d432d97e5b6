# Scene cameras from Python: the truth as numpy arrays matches what the library decodes, the
# lens reads back, the scene of a plugged camera changes, bad scenes raise with their line.
import numpy as np
import pytest

import yvtof


def test_truth_arrays_match_the_decoded_room(plug):
    vcam = plug("YV-T0-320,scene=room,noise=0,fps=30")
    with yvtof.open() as cam, cam.capture(frames=2, buffer_frames=30) as cap:
        for frame in cap:
            truth = vcam.expected(frame.index)
            assert truth["distance"].shape == (240, 320)
            assert truth["distance"].dtype == np.float32
            assert truth["points"].shape == (240, 320, 3)
            assert truth["objects"].dtype == np.int32
            # Four objects and the wall's edges: every object shows, nothing wraps in the room.
            assert set(np.unique(truth["objects"])) >= {0, 1, 2, 3}
            seen = truth["objects"] >= 0
            np.testing.assert_allclose(frame.distance()[seen], truth["distance"][seen], atol=0.001)
            gray = np.minimum(truth["amplitude"], 4095) / 4096
            np.testing.assert_allclose(frame.gray(), gray, atol=1.5 / 4096)
            # Points lie along their rays at the distance.
            np.testing.assert_allclose(np.linalg.norm(truth["points"], axis=2),
                                       truth["distance"], rtol=1e-5, atol=1e-6)


def test_lens_reads_back_and_the_scene_changes(plug, tmp_path):
    vcam = plug("YV-T0-320,scene=plane,noise=0,distance=1,fx=280,k1=-0.1")
    lens = vcam.lens()
    assert (lens["fx"], lens["fy"], lens["k1"], lens["width"]) == (280, 260, -0.1, 320)
    before = vcam.expected()["distance"][120, 160]
    vcam.set_scene_text("plane point=0,0,2 normal=0,0,-1")
    assert vcam.expected()["distance"][120, 160] == pytest.approx(2 * before, rel=1e-3)
    path = tmp_path / "ball.scene"
    path.write_text("sphere centre=0,0,1 radius=0.3 reflect=0.6\n")
    vcam.load_scene(str(path))
    assert vcam.expected()["objects"][120, 160] == 0
    assert vcam.expected()["objects"][0, 0] == -1


@pytest.mark.parametrize("text, reason", [
    ("sphere centre=0,0,1\n", "line 1: sphere: radius= missing"),
    ("# a comment\nbox centre=0,0,1 size=1,1,1 spin=3\n", "line 2: box: unknown key \"spin\""),
])
def test_bad_scenes_raise_with_their_line(plug, tmp_path, text, reason):
    vcam = plug("YV-T0-320,scene=room")
    with pytest.raises(ValueError, match=reason):
        vcam.set_scene_text(text)
    path = tmp_path / "bad.scene"
    path.write_text(text)
    with pytest.raises(ValueError, match="bad.scene: " + reason):
        plug("YV-T0-320,port=3,scene=" + str(path))
    with pytest.raises(ValueError, match=reason):
        vcam.load_scene(str(path))
