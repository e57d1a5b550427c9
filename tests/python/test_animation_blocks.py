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


def check_block(block, animation, joints):
    """The block of `animation` (its frameCount, period and endTime): the animation's own frames, or, for keys
    off them, frames whose last lies on its end."""
    assert block[:4] == b"40AE"
    duration, rate = struct.unpack_from("<2f", block, 4)
    joint_count, frames = struct.unpack_from("<2H", block, 14)
    assert joint_count == joints
    assert duration == pytest.approx(animation["endTime"])
    if rate == pytest.approx(1 / animation["period"]):
        assert frames == animation["frameCount"]
    else:
        assert (frames - 1) / rate == pytest.approx(animation["endTime"], abs=1e-5)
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
    check_block(base, arm.baseAnimation(), joints)
    (clip,) = arm.animations()
    block = arm.animationBlock(clip["name"])
    assert block is not None and block != base
    check_block(block, clip, joints)
    # The arm's keys (0, 0.5 and 1 s) lie on frames of 1/30 s: both blocks keep them.
    for compiled in (base, block):
        assert struct.unpack_from("<f", compiled, 8)[0] == pytest.approx(30.0)
        assert struct.unpack_from("<H", compiled, 16)[0] == 31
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
    check_block(block, {"frameCount": 31, "period": struct.unpack_from("<f", block, 8)[0] ** -1,
                        "endTime": struct.unpack_from("<f", block, 4)[0]}, 2)
    assert struct.unpack_from("<H", block, 16)[0] == 31
    assert figure.animationBlock() is None  # no base animation
