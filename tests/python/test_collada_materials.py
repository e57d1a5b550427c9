"""COLLADA materials through loadModel, read back by name with material(i) and textureSources()."""
import pytest

import _oruTools
import oruCore
from conftest import ROOT

COMMON = ROOT / "tests" / "fixtures" / "collada_materials" / "common.dae"


@pytest.fixture(scope="module")
def materials():
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(COMMON), figure, {"BASE_SCALE": 1.0})
    found = {}
    for i in range(figure.materialCount()):
        material = figure.material(i)
        found[material["name"]] = material
    return found, figure.textureSources()


def params(material):
    return {p["name"]: p for p in material["params"]}


def test_colours_blending_and_pass(materials):
    found, _ = materials
    red = found["lambertRed"]
    assert params(red)["DiffuseColor"]["value"] == pytest.approx((0.8, 0.2, 0.2, 1.0))
    assert red["pass"] == 2 and red["states"] == [{"id": 224, "name": "blend_enable", "values": (0,)}]
    half = found["halfRed"]
    assert params(half)["DiffuseColor"]["value"] == pytest.approx((1.0, 0.0, 0.0, 0.5))
    assert half["pass"] == 4 and half["states"][0]["values"] == (1,)


def test_textures_become_samplers_and_sources(materials):
    found, sources = materials
    sampler = params(found["clampMirror"])["ColorSampler"]
    assert sampler["type"] == 0 and sampler["value"]["samplerBits"] == 0x514A
    assert sources[sampler["value"]["textureSource"]] == {"path": "textures/checker.png", "normalMap": False,
                                                          "wrapRepeat": False}
    assert params(found["clampMirror"])["DiffuseColor"]["value"] == (1.0, 1.0, 1.0, 1.0)  # texture-only colour
    bumpy = params(found["bumpy"])
    assert sources[bumpy["NormalSampler"]["value"]["textureSource"]]["normalMap"] is True
    assert (bumpy["SpecularStrength"]["value"], bumpy["SpecularPower"]["value"]) == ((1.0,), (60.0,))
    assert params(found["longPath"])["ColorSampler"]["value"]["samplerBits"] == 0  # refused, left empty
