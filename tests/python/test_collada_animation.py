"""loadModel then loadAnimation / loadColladaAnimation of COLLADA files, read back through oruCore's
animation accessors; and the animation loads that must fail and leave the figure alone."""
import math
import pathlib
import shutil

import pytest

import _oruTools
import oruCore
from conftest import require

MODELS = pathlib.Path("/usr/share/assimp/models/Collada")
BOX = MODELS / "box_nested_animation.dae"


@pytest.fixture
def models():
    require(BOX.is_file(), "assimp-testmodels not installed")


needs_models = pytest.mark.usefixtures("models")


def sound(animation, joints):
    assert animation["jointTrackCount"] == joints
    assert animation["startTime"] == 0.0
    assert animation["period"] > 0 and math.isfinite(animation["endTime"])
    assert animation["frameCount"] == math.ceil(animation["endTime"] / animation["period"] + 0.5)


@needs_models
def test_model_then_two_clips_read_back(tmp_path, capfd):
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(BOX), figure, {})
    joints = len(figure.joints())
    base = figure.baseAnimation()
    assert base is not None and base["name"] == ".BaseAnime"
    assert base["nameIndex"] == 0
    sound(base, joints)
    assert base["endTime"] > 0

    walk = tmp_path / "walk.dae"
    shutil.copy(BOX, walk)
    assert _oruTools.loadAnimation(str(walk), figure, {}) is None
    assert _oruTools.loadColladaAnimation(str(BOX), figure) is None
    animations = figure.animations()
    assert [(a["name"], a["nameIndex"]) for a in animations] == [("walk", 0), ("box_nested_animation", 1)]
    for animation in animations:
        sound(animation, joints)
        assert animation["endTime"] == pytest.approx(base["endTime"])
    assert capfd.readouterr().err == ""


@needs_models
def test_compute_period_option():
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(BOX), figure, {"COMPUTE_PERIOD": 1})
    # The file's keys lie 1/24 s apart, over 1.625 s after the first.
    base = figure.baseAnimation()
    assert base["period"] == pytest.approx(1 / 24, abs=1e-6)
    assert base["endTime"] == pytest.approx(1.625, abs=1e-6) and base["frameCount"] == 40
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(BOX), figure, {})
    base = figure.baseAnimation()
    assert base["period"] == pytest.approx(1 / 30) and base["frameCount"] == 50


@needs_models
@pytest.mark.parametrize("function", ["loadAnimation", "loadColladaAnimation"])
def test_clip_on_a_figure_without_skeleton_fails_and_changes_nothing(function, capfd):
    figure = oruCore.editableFigure()
    assert getattr(_oruTools, function)(str(BOX), figure, {}) is None
    reason = f"{BOX}: the figure has no skeleton and base animation to load the clip against"
    assert capfd.readouterr().err == f"{reason}\nFailed to load {BOX}"
    assert figure.animations() == [] and figure.baseAnimation() is None and figure.joints() == []


@needs_models
def test_unreadable_clip_fails_and_an_fbx_clip_is_refused(tmp_path, capfd):
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(BOX), figure, {})
    broken = tmp_path / "broken.dae"
    broken.write_text("<COLLADA>")
    _oruTools.loadAnimation(str(broken), figure, {})
    reason, last = capfd.readouterr().err.split("\n")
    assert reason.startswith(f"{broken}: XML error at line 1: ")
    assert last == f"Failed to load {broken}"
    clip = tmp_path / "clip.fbx"
    _oruTools.loadAnimation(str(clip), figure, {})
    captured = capfd.readouterr()
    assert captured.out == f"No animation is read from FBX files: {clip}\n"
    assert captured.err == f"{clip}: no animation is read from FBX files\nFailed to load {clip}"
    assert figure.animations() == []
