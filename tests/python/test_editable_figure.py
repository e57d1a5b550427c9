"""oruCore.editableFigure: a new figure is built and empty, and a filled one reads back through its accessors."""
import math
import struct

import pytest

import _oruTools
import oruCore

NONE = 0xFFFFFFFF
GL_FLOAT, GL_INT = 0x1406, 0x1404


def filled_figure():
    figure = oruCore.editableFigure()
    oruCore._testFillFigure(figure)
    return figure


def test_new_figure_is_empty():
    figure = oruCore.editableFigure()
    assert figure.meshNames() == [] and figure.materialNames() == [] and figure.animationNames() == []
    assert (figure.meshCount(), figure.materialCount(), figure.jointCount()) == (0, 0, 0)
    assert figure.joints() == [] and figure.inverseBindMatrices() == []
    assert figure.animations() == [] and figure.baseAnimation() is None
    assert figure.lights() == [] and figure.cameras() == [] and figure.textureSources() == []
    with pytest.raises(IndexError):
        figure.mesh(0)
    with pytest.raises(IndexError):
        figure.material(0)


def test_mesh_reads_back_layout_vertices_and_indices():
    figure = filled_figure()
    assert figure.meshNames() == ["quad"] and figure.meshCount() == 1
    mesh = figure.mesh(0)
    assert mesh["name"] == "quad"
    assert [(a["name"], a["components"], a["type"], a["offset"], a["normalised"]) for a in mesh["attributes"]] == [
        ("Position", 3, GL_FLOAT, 0, False), ("Normal", 3, GL_FLOAT, 3, True), ("Texcoord0", 2, GL_FLOAT, 6, False),
        ("Weights", 4, GL_FLOAT, 8, False), ("Indices", 4, GL_INT, 12, False)]
    assert (mesh["stride"], mesh["vertexCount"], mesh["triangleCount"], mesh["indexSize"]) == (16, 4, 2, 2)
    assert (mesh["primitiveMode"], mesh["alpha"], mesh["lineStrip"]) == (4, 1.0, False)

    stride = mesh["stride"]
    words = struct.unpack(f"<{stride * 4}f", mesh["vertices"])
    vertices = [words[v * stride:(v + 1) * stride] for v in range(4)]
    assert [v[0:3] for v in vertices] == [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    assert all(v[3:6] == (0, 0, 1) for v in vertices)
    assert [v[6:8] for v in vertices] == [(0, 0), (1, 0), (1, 1), (0, 1)]
    assert all(v[8:12] == (1, 0, 0, 0) for v in vertices)
    assert all(v[12:16] == (0, 0, 0, 0) for v in vertices)  # filled from the palette when drawn
    assert list(struct.unpack("<6H", mesh["indices"])) == [0, 1, 2, 0, 2, 3]
    assert struct.unpack("<16I", mesh["jointIndices"]) == (1, NONE, NONE, NONE) * 4
    assert mesh["materialHash"] == figure.material(0)["nameHash"]


def test_material_reads_back_parameters_states_and_textures():
    figure = filled_figure()
    assert figure.materialNames() == ["rock"] and figure.materialCount() == 1
    material = figure.material(0)
    assert material["name"] == "rock"
    # Depth test and write, alpha blend; one directional lamp, colour texture, specular.
    assert material["shaderName"] == "6100000000802020"
    assert material["descriptor"] == (0x00802020, 0x61000000, 0, 0, 0, 0, 0, 0)
    assert (material["pass"], material["flags"], material["spareCount"]) == (4, 0, 8)
    assert material["recordSize"] == 48 + 24 * (4 + 2 + 8)
    # The shader's material parameters: ColorSampler, DiffuseColor, SpecularStrength, SpecularPower.
    params = material["params"]
    assert [p["type"] for p in params] == [0, 4, 1, 1]
    assert params[0]["value"] == {"textureSource": 0, "samplerBits": 0x12, "textureUnit": 0, "hasTexture": False}
    assert params[1]["value"] == (0.5, 0.25, 1.0, 1.0)
    assert params[2]["value"] == (0.0,)
    assert params[3]["value"] == (8.0,)
    assert [p["name"] for p in params] == ["ColorSampler", "DiffuseColor", "SpecularStrength", "SpecularPower"]
    assert material["states"] == [{"id": 224, "name": "blend_enable", "values": (0,)},
                                  {"id": 222, "name": "blend_func", "values": (0x302, 0x303)}]
    assert figure.material(-1) == material
    assert figure.textureSources() == [{"path": "textures/rock.png", "normalMap": False, "wrapRepeat": True}]


def test_skeleton_and_inverse_bind_matrices_read_back():
    figure = filled_figure()
    joints = figure.joints()
    assert figure.jointCount() == 2
    assert [(j["name"], j["parent"], j["noScaleCompensation"]) for j in joints] == [("root", -1, False),
                                                                                    ("arm", 0, True)]
    assert joints[0]["rotation"] == (0, 0, 0, 1) and joints[0]["scale"] == (1, 1, 1)
    assert joints[1]["translation"] == (0, 2, 0)
    assert joints[1]["rotation"] == pytest.approx((0, 0, math.sqrt(0.5), math.sqrt(0.5)))
    assert joints[0]["nameHash"] != joints[1]["nameHash"]
    assert figure.inverseBindMatrices() == [(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0),
                                            (1, 0, 0, 0, 0, 1, 0, -2, 0, 0, 1, 0)]


def test_skeleton_blob_is_compiled_from_the_joints():
    figure = filled_figure()
    blob = figure.skeletonBlob()
    tag, total, custom, names, joints, channels, entries = struct.unpack_from("<4I3H", blob)
    assert (tag, total, custom, names, joints, channels, entries) == (0x45533032, 224, 0, 16, 2, 0, 2)
    assert len(blob) == total
    # Root first, then the arm with its no-scale-compensation bit on the parent word.
    assert struct.unpack_from("<16H", blob, 64) == (0, 0xFFFF) * 4 + (1, 0x8000) * 4
    base_pose, parents, name_hashes = (field + struct.unpack_from("<I", blob, field)[0] for field in (24, 28, 32))
    assert struct.unpack_from("<3f", blob, base_pose + 48 + 16) == (0, 2, 0)
    assert struct.unpack_from("<2H", blob, parents) == (0xFFFF, 0)
    assert list(struct.unpack_from("<2I", blob, name_hashes)) == [j["nameHash"] for j in figure.joints()]
    assert figure.skeletonBlob() == blob


def test_skeleton_blob_is_none_without_a_compilable_skeleton():
    assert oruCore.editableFigure().skeletonBlob() is None
    circular = oruCore.editableFigure()
    oruCore._testFillFigure(circular, True)
    assert circular.jointCount() == 2 and circular.skeletonBlob() is None


def test_animations_lights_and_cameras_read_back():
    figure = filled_figure()
    assert figure.animationNames() == ["walk"]
    (walk,) = figure.animations()
    assert walk["name"] == "walk" and walk["frameCount"] == 31
    assert walk["period"] == pytest.approx(1 / 30) and walk["endTime"] == 1.0
    assert walk["jointTrackCount"] == figure.jointCount()
    assert figure.baseAnimation() is None
    (light,) = figure.lights()
    assert (light["type"], light["color"], light["intensity"], light["range"]) == (0, (1, 1, 1), 2.0, 10.0)
    (camera,) = figure.cameras()
    assert camera["fieldOfView"] == 45.0 and camera["farClip"] == 100.0 and camera["orthographic"] is False
    assert camera["nearClip"] == pytest.approx(0.1)


def test_test_hook_checks_its_argument():
    figure = filled_figure()
    with pytest.raises(ValueError):
        oruCore._testFillFigure(figure)
    with pytest.raises(TypeError):
        oruCore._testFillFigure(object())


def test_subclass_instances_have_the_accessors():
    class Figure(oruCore.editableFigure):
        pass

    figure = Figure()
    oruCore._testFillFigure(figure)
    assert figure.meshNames() == ["quad"]


def test_negative_material_param_spare_reserves_nothing():
    # 254 reads as the signed byte -2: the material keeps no spare entries and its record holds what it writes.
    _oruTools.loadModel("unknown.ext", oruCore.editableFigure(), {"MATERIAL_PARAM_SPARE": 254})
    try:
        assert oruCore.exportOption("MATERIAL_PARAM_SPARE") == 254
        material = filled_figure().material(0)
        assert material["spareCount"] == 0
        assert material["recordSize"] == 48 + 24 * (4 + 2)
        assert material["states"][1]["values"] == (0x302, 0x303)
    finally:
        _oruTools.loadModel("unknown.ext", oruCore.editableFigure(), {})
