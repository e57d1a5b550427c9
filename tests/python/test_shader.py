"""oruCore.shader: the engine's generated shader of a descriptor name, its uniforms and vertex inputs."""
import pytest

import _oruTools  # noqa: F401  (starts the engine as a pipeline script does)
import oruCore

SAMPLER2D, FLOAT, VEC3, VEC4, MAT4 = 0, 1, 3, 4, 16


def test_default_shader_has_one_material_colour():
    shader = oruCore.shader("6000000000000000")
    assert shader["vertexSource"].startswith("#version 330")
    assert shader["fragmentSource"].startswith("#version 330")
    assert shader["locals"] == [{"name": "DiffuseColor", "type": VEC4, "unit": None}]
    assert [(g["name"], g["type"]) for g in shader["globals"]] == [("ViewProj", MAT4), ("World", MAT4)]
    assert shader["attributes"] == ["Position"]


def test_lit_textured_skinned_shader_lists():
    shader = oruCore.shader("6000000000802029")
    assert shader["locals"] == [
        {"name": "ColorSampler", "type": SAMPLER2D, "unit": 0},
        {"name": "DiffuseColor", "type": VEC4, "unit": None},
        {"name": "SpecularStrength", "type": FLOAT, "unit": None},
        {"name": "SpecularPower", "type": FLOAT, "unit": None},
    ]
    globals_ = [g["name"] for g in shader["globals"]]
    assert globals_ == ["ViewProj", "CameraPosition", "DirLamp01Color", "DirLamp01Dir", "MipBias"]
    assert "MatrixPalette" in shader["vertexSource"]  # declared, but in neither list
    assert shader["attributes"] == ["Position", "Normal", "Texcoord0", "Indices", "Weights"]


def test_names_are_case_insensitive_hex():
    assert oruCore.shader("6000000000802029".upper()) == oruCore.shader("6000000000802029")


@pytest.mark.parametrize("name", ["", "xyz", "60000000 00000000", "1" * 65])
def test_a_name_that_is_not_a_descriptor_is_refused(name):
    with pytest.raises(ValueError, match="not a shader name"):
        oruCore.shader(name)
