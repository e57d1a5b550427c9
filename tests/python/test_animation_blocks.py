"""oruCore.editableFigure.animationBlock: the figure compiles its animations when asked and hands back each
block's bytes, read here through the block header's counts and its frame-set table."""
import pathlib
import struct

import pytest

import _oruTools
import oruCore

SCENES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "assets" / "scenes"


def frame_sets(block):
    """(first frame, frames after it) of each frame set, from the self-relative FrameSetInfo offset."""
    (count,) = struct.unpack_from("<H", block, 18)
    (offset,) = struct.unpack_from("<I", block, 52)
    return [struct.unpack_from("<2H", block, 52 + offset + 4 * i) for i in range(count)]


def check_block(block, frames, joints):
    assert block[:4] == b"40AE"
    joint_count, frame_count = struct.unpack_from("<2H", block, 14)
    assert (frame_count, joint_count) == (frames, joints)
    sets = frame_sets(block)
    assert sum(n + 1 for _, n in sets) == frames
    starts = [first for first, _ in sets]
    assert starts == [sum(n + 1 for _, n in sets[:i]) for i in range(len(sets))]


@pytest.fixture(scope="module")
def arm():
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(SCENES / "arm.dae"), figure, {"BASE_SCALE": 1.0})
    _oruTools.loadAnimation(str(SCENES / "arm_wave.dae"), figure)
    return figure


def test_base_animation_and_clip_blocks(arm):
    joints = arm.jointCount()
    base = arm.animationBlock()
    assert base is not None and base == arm.animationBlock(None) == arm.animationBlock(name=None)
    check_block(base, arm.baseAnimation()["frameCount"], joints)
    (clip,) = arm.animations()
    block = arm.animationBlock(clip["name"])
    assert block is not None and block != base
    check_block(block, clip["frameCount"], joints)
    assert arm.animationBlock(clip["name"]) == block  # compiled once


def test_unknown_names_and_uncompiled_figures_give_none(arm):
    assert arm.animationBlock("no such clip") is None
    assert arm.animationBlock("") is None
    assert oruCore.editableFigure().animationBlock() is None
    # A skeleton that cannot be compiled keeps its animations waiting.
    circular = oruCore.editableFigure()
    oruCore._testFillFigure(circular, True)
    assert circular.animationBlock("walk") is None
    with pytest.raises(TypeError):
        arm.animationBlock(3)


def test_test_figures_walk_compiles():
    figure = oruCore.editableFigure()
    oruCore._testFillFigure(figure)
    block = figure.animationBlock("walk")
    assert block is not None
    check_block(block, 31, 2)
    assert figure.animationBlock() is None  # no base animation
