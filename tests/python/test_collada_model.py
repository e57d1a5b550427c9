"""_oruTools.loadModel of COLLADA files: meshes, weights, joints and inverse-bind matrices read back through
oruCore's figure accessors."""
import math
import pathlib
import struct

import pytest

import _oruTools
import oruCore
from conftest import require

MODELS = pathlib.Path("/usr/share/assimp/models/Collada")
NONE = 0xFFFFFFFF


@pytest.fixture(autouse=True)
def models():
    require(MODELS.is_dir(), "assimp-testmodels not installed")


def load(name):
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(MODELS / name), figure, {})
    return figure


def vertex_rows(mesh):
    stride = mesh["stride"]
    words = struct.unpack(f"<{stride * mesh['vertexCount']}f", mesh["vertices"])
    return [words[v * stride:(v + 1) * stride] for v in range(mesh["vertexCount"])]


def attribute(mesh, name):
    return next((a for a in mesh["attributes"] if a["name"] == name), None)


def test_skinned_cube_reads_back_with_bones_weights_and_inverse_binds():
    figure = load("library_animation_clips.dae")
    joints = figure.joints()
    assert [j["name"] for j in joints] == ["Armature", "Bone", "Bone.001", "Bone.002", "Bone.003", "Bone.004"]
    assert [j["parent"] for j in joints] == [-1, 0, 1, 2, 3, 3]
    assert len(figure.inverseBindMatrices()) == len(joints)
    assert all(len(m) == 12 and all(math.isfinite(x) for x in m) for m in figure.inverseBindMatrices())
    # The bones carry inverse bind poses; the armature node keeps the identity.
    assert figure.inverseBindMatrices()[0] == (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0)

    assert figure.meshNames() == ["Cube"]
    mesh = figure.mesh(0)
    assert mesh["triangleCount"] > 0 and mesh["indexSize"] == 4
    assert [a["name"] for a in mesh["attributes"]][-2:] == ["Indices", "Weights"]
    weights = attribute(mesh, "Weights")["offset"]
    indices = struct.unpack(f"<{4 * mesh['vertexCount']}I", mesh["jointIndices"])
    for v, row in enumerate(vertex_rows(mesh)):
        vertex_joints = indices[4 * v:4 * v + 4]
        assert vertex_joints[0] != NONE
        assert all(j == NONE or 1 <= j < len(joints) for j in vertex_joints)
        assert sum(row[weights:weights + 4]) == pytest.approx(1.0, abs=1e-5)
    assert max(struct.unpack(f"<{3 * mesh['triangleCount']}I", mesh["indices"])) < mesh["vertexCount"]


def test_two_texture_coordinate_sets_and_vertex_colours():
    two = load("cube_with_2UVs.DAE").mesh(0)
    assert attribute(two, "Texcoord0") and attribute(two, "Texcoord1") and not attribute(two, "Texcoord2")
    coloured = load("kwxport_test_vcolors.dae")
    assert coloured.meshNames() and all(attribute(coloured.mesh(i), "Color") for i in range(coloured.meshCount()))


def test_every_model_that_loads_has_sound_joints():
    for path in sorted(MODELS.iterdir()):
        if path.suffix not in (".dae", ".DAE"):
            continue
        figure = oruCore.editableFigure()
        _oruTools.loadModel(str(path), figure, {})
        joints = figure.joints()
        assert all(j["parent"] < i for i, j in enumerate(joints)), path.name
        assert len(figure.inverseBindMatrices()) == len(joints), path.name
        for i in range(figure.meshCount()):
            mesh = figure.mesh(i)
            assert mesh["triangleCount"] > 0, path.name
            assert not any(math.isnan(x) for row in vertex_rows(mesh) for x in row), path.name
