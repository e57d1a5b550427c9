"""Material user channels: an animation named <material>_<parameter> becomes user channels of the
material, with one track per curve, through loadModel and again through loadAnimation."""
import pathlib
import zlib

import pytest

import _oruTools
import oruCore

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "collada_load" / "material_colour.dae"


def name_hash(name):
    return zlib.crc32(name.encode()) ^ 0xFFFFFFFF


def loaded_figure():
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(FIXTURE), figure, {})
    return figure


def test_load_model_gives_four_colour_channels_and_their_tracks(capfd):
    figure = loaded_figure()
    mat1 = name_hash("Mat1")
    assert figure.userChannels() == [
        {"nodeNameHash": mat1, "channelNameHash": c, "flagsHigh": 1, "flagsLow": 0} for c in range(4)]
    base = figure.baseAnimation()
    assert base["userChannelTrackCount"] == 4
    colours = [(1, 0, 0, 1), (0, 1, 0, 1), (0, 0, 1, 0.5)]
    for c, track in enumerate(base["userChannelTracks"]):
        assert (track["nodeNameHash"], track["channelNameHash"], track["weight"]) == (mat1, c, 1.0)
        assert track["keys"] == [(t, pytest.approx(colour[c])) for t, colour in zip((0.0, 0.5, 1.0), colours)]
    assert capfd.readouterr().err == ""


def test_load_animation_gives_the_clip_the_same_tracks():
    figure = loaded_figure()
    _oruTools.loadAnimation(str(FIXTURE), figure, {})
    (clip,) = figure.animations()
    assert clip["name"] == "material_colour"
    # The file against itself: every track is used and adds nothing to the base.
    assert [(t["channelNameHash"], t["weight"]) for t in clip["userChannelTracks"]] == [(c, 1.0) for c in range(4)]
    for track in clip["userChannelTracks"]:
        assert [time for time, _ in track["keys"]] == [0.0, 0.5, 1.0]
        assert all(value == pytest.approx(0.0) for _, value in track["keys"])


def test_a_figure_without_skeleton_has_no_user_channels():
    figure = oruCore.editableFigure()
    assert figure.userChannels() == []
    assert figure.baseAnimation() is None
