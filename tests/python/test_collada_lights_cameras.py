"""loadModel of COLLADA scenes with lights and cameras: the figure's light and camera records read back
through oruCore's accessors."""
import pathlib
import zlib

import pytest

import _oruTools
import oruCore

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "collada_lights"


def name_hash(name):
    return zlib.crc32(name.encode()) ^ 0xFFFFFFFF


def load(name):
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(FIXTURES / name), figure, {"BASE_SCALE": 1.0})
    return figure


def test_lights_of_each_kind_within_their_slots():
    figure = load("light_kinds.dae")
    lights = figure.lights()
    # One spot, three of four ambients, the point light instanced twice; the directional light has none.
    assert [(l["nodeNameHash"], l["type"], l["indexInType"]) for l in lights] == [
        (name_hash("DirLamp01"), 1, 0),
        (name_hash("AmbientLamp"), 2, 0),
        (name_hash("AmbientLamp_cpy"), 2, 1),
        (name_hash("AmbientLamp_cpy_cpy"), 2, 2),
        (name_hash("twice"), 0, 0),
        (name_hash("twice"), 0, 1),
    ]
    assert lights[0]["color"] == (0.0, 1.0, 0.0) and lights[0]["range"] == 0.0
    assert lights[4]["color"] == (0.25, 0.5, 0.75) and lights[4]["intensity"] == 1.0
    assert lights[4]["range"] == 10000.0 and lights[4]["shadowColor"] == (0.0, 0.0, 0.0)
    assert figure.cameras() == []


def test_perspective_and_orthographic_cameras():
    figure = load("cameras.dae")
    assert figure.lights() == []
    eye, top, wide = figure.cameras()
    assert eye["nodeNameHash"] == name_hash("eye") and not eye["orthographic"]
    assert eye["fieldOfView"] == 45.0 and eye["aspectFieldOfView"] == 67.5
    assert eye["nearClip"] == pytest.approx(0.1) and eye["farClip"] == 1000.0
    assert (top["fieldOfView"], top["aspectFieldOfView"], top["nearClip"], top["farClip"]) == (3.0, 6.0, 1.0, 50.0)
    assert top["orthographic"]
    assert wide["aspectFieldOfView"] == 0.0  # beyond float range
