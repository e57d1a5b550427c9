"""Posing a loaded rig through oruCore.editableFigure: the arm of examples/assets/scenes, its base animation
in slot 0, the arm_wave clip layered in slot 1, joints in their three spaces and the skinning palette."""
import math
import os
import pathlib
import struct
import subprocess
import sys

import pytest

import _oruTools
import oruCore
from conftest import MODULE_DIR, ROOT, require

SCENES = ROOT / "examples" / "assets" / "scenes"
TOLERANCE = 2e-3  # the animation compiler's tolerance, carried along the arm


def load_arm():
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(SCENES / "arm.dae"), figure, {"BASE_SCALE": 1.0})
    names = [j["name"] for j in figure.joints()]
    return figure, names.index("shoulder"), names.index("elbow")


def rotation_z(degrees, translation=(0.0, 0.0, 0.0)):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return ((c, -s, 0.0, translation[0]), (s, c, 0.0, translation[1]), (0.0, 0.0, 1.0, translation[2]))


def assert_matrix(got, want):
    assert len(got) == 3 and all(len(row) == 4 for row in got)
    for row_got, row_want in zip(got, want):
        assert row_got == pytest.approx(row_want, abs=TOLERANCE)


def test_the_arm_follows_its_base_animation():
    figure, shoulder, elbow = load_arm()
    figure.bindAnimation(0, ".BaseAnime")
    figure.setAnimationTime(0, 0.5)
    pose = figure.pose()
    assert len(pose) == figure.jointCount()
    c15, s15 = math.cos(math.radians(15)), math.sin(math.radians(15))
    assert_matrix(pose[shoulder], rotation_z(15))
    assert_matrix(pose[elbow], rotation_z(15, (c15, s15, 0.0)))
    world = figure.joint(elbow, "world")
    assert world["translation"] == pytest.approx((c15, s15, 0.0), abs=TOLERANCE)
    local = figure.joint(elbow, "local")
    assert local["translation"] == pytest.approx((1.0, 0.0, 0.0), abs=TOLERANCE)
    assert local["rotation"] == pytest.approx((0.0, 0.0, 0.0, 1.0), abs=TOLERANCE)
    half = math.radians(15) / 2
    assert figure.joint(shoulder, "local")["rotation"] == pytest.approx((0, 0, math.sin(half), math.cos(half)),
                                                                       abs=TOLERANCE)
    assert figure.joint(shoulder, "base")["rotation"] == pytest.approx((0, 0, 0, 1), abs=1e-6)

    figure.setAnimationTime(0, 1.0)
    skinning = figure.skinningMatrices()
    assert_matrix(skinning[shoulder], rotation_z(30))
    assert_matrix(skinning[elbow], rotation_z(30))

    figure.bindAnimation(0, None)  # no base animation: the bind pose, whose skinning is the identity
    skinning = figure.skinningMatrices()
    assert_matrix(skinning[shoulder], rotation_z(0))
    assert_matrix(skinning[elbow], rotation_z(0))


def test_the_wave_layered_on_the_base_gives_the_waves_own_pose():
    figure, shoulder, elbow = load_arm()
    _oruTools.loadAnimation(str(SCENES / "arm_wave.dae"), figure)
    assert "arm_wave" in figure.animationNames()
    # The clip loaded as a model: its own keys as the base animation.
    wave_model = oruCore.editableFigure()
    _oruTools.loadModel(str(SCENES / "arm_wave.dae"), wave_model, {"BASE_SCALE": 1.0})
    names = [j["name"] for j in wave_model.joints()]
    wave_shoulder, wave_elbow = names.index("shoulder"), names.index("elbow")
    wave_model.bindAnimation(0, ".BaseAnime")

    figure.bindAnimation(0, ".BaseAnime")
    figure.bindAnimation(1, "arm_wave")
    for seconds in (0.0, 0.25, 0.5, 0.75, 1.0):
        for slot in (0, 1):
            figure.setAnimationTime(slot, seconds)
        wave_model.setAnimationTime(0, seconds)
        layered, alone = figure.pose(), wave_model.pose()
        assert_matrix(layered[shoulder], alone[wave_shoulder])
        assert_matrix(layered[elbow], alone[wave_elbow])
    # Halfway the elbow is at its 45 degree peak on a still shoulder.
    figure.setAnimationTime(0, 0.5)
    figure.setAnimationTime(1, 0.5)
    assert_matrix(figure.pose()[elbow], rotation_z(45, (1.0, 0.0, 0.0)))


def test_bad_names_slots_spaces_and_indices():
    figure, _, elbow = load_arm()
    with pytest.raises(KeyError):
        figure.bindAnimation(0, "no_such_clip")
    for slot in (-1, 7):
        with pytest.raises(ValueError):
            figure.bindAnimation(slot, ".BaseAnime")
        with pytest.raises(ValueError):
            figure.setAnimationTime(slot, 0.0)
    with pytest.raises(ValueError):
        figure.setAnimationTime(3, 0.0)  # nothing bound there
    for index in (-1, 3):
        with pytest.raises(ValueError):
            figure.setBlendingWeight(index, 0.5)
    with pytest.raises(ValueError):
        figure.joint(elbow, "object")
    with pytest.raises(IndexError):
        figure.joint(figure.jointCount(), "world")
    # A figure without a skeleton cannot be posed: the error points at the engine log.
    with pytest.raises(RuntimeError, match="engine log"):
        oruCore.editableFigure().pose()


def test_posing_waits_for_the_render_context_of_the_tools_module():
    script = ("import oruCore\n"
              "f = oruCore.editableFigure()\n"
              "for call in (f.pose, f.skinningMatrices, lambda: f.bindAnimation(0, None)):\n"
              "    try:\n"
              "        call()\n"
              "    except RuntimeError as e:\n"
              "        print('RuntimeError', e)\n")
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3 and all(line.startswith("RuntimeError") and "_oruTools" in line for line in lines)


def test_a_second_model_joins_the_first_skeleton():
    deep = pathlib.Path("/usr/share/assimp/models/Collada/anims_with_full_rotations_between_keys.DAE")
    require(deep.is_file(), "assimp-testmodels not installed")
    alone = oruCore.editableFigure()
    _oruTools.loadModel(str(deep), alone, {"BASE_SCALE": 1.0})
    alone.bindAnimation(0, None)

    figure, _, _ = load_arm()
    figure.bindAnimation(0, None)
    arm_pose, arm_skinning = figure.pose(), figure.skinningMatrices()
    arm_joints = [j["name"] for j in figure.joints()]
    assert len(arm_pose) == 5  # posed: the arm's blob is compiled and the skeleton clean
    _oruTools.loadModel(str(deep), figure, {"BASE_SCALE": 1.0})
    figure.bindAnimation(0, None)
    assert alone.jointCount() == 128
    assert figure.jointCount() == 5 + 128
    pose, alone_pose = figure.pose(), alone.pose()
    assert len(pose) == 5 + 128
    # The arm's joints keep their pose and palette; the new ones are posed as the model alone.
    assert pose[:5] == arm_pose and pose[5:] == alone_pose
    skinning = figure.skinningMatrices()
    assert skinning[:5] == arm_skinning and skinning[5:] == alone.skinningMatrices()
    assert figure.joint(5 + 127, "world") == alone.joint(127, "world")
    blob = figure.skeletonBlob()
    assert struct.unpack_from("<H", blob, 16) == (5 + 128,)
    assert [j["name"] for j in figure.joints()] == arm_joints + [j["name"] for j in alone.joints()]


def test_joints_that_cannot_be_compiled_leave_no_pose(tmp_path):
    # 16,401 joints: more than a skeleton blob holds (16,384), alone or after the arm's five.
    nodes = "".join(f'<node id="n{i}" name="n{i}"/>' for i in range(16401))
    path = tmp_path / "many_joints.dae"
    path.write_text('<?xml version="1.0"?><COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" '
                    'version="1.4.1"><library_visual_scenes><visual_scene id="s">' + nodes +
                    '</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/></scene>'
                    '</COLLADA>')
    alone = oruCore.editableFigure()
    _oruTools.loadModel(str(path), alone)
    figure, _, _ = load_arm()
    assert len(figure.pose()) == 5
    _oruTools.loadModel(str(path), figure)
    for target in (alone, figure):
        with pytest.raises(RuntimeError, match="engine log"):
            target.pose()
        with pytest.raises(RuntimeError, match="engine log"):
            target.skinningMatrices()
