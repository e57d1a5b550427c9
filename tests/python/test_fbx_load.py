"""_oruTools.loadModel of FBX files read back through oruCore's figure accessors; the messages of a file
that does not load and of an FBX clip."""
import math
import pathlib

import _oruTools
import oruCore
from conftest import require

HUESITOS = pathlib.Path("/usr/share/assimp/models/FBX/huesitos.fbx")
IDENTITY = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0)


def test_huesitos_reads_back_with_its_armature_and_materials(capfd):
    require(HUESITOS.is_file(), "assimp-testmodels not installed")
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(HUESITOS), figure, {})
    captured = capfd.readouterr()
    assert captured.err == ""
    lines = captured.out.splitlines()
    assert lines[0].startswith("Autodesk FBX SDK version ")
    assert f"FBX file format version for file '{HUESITOS}' is 7.4.0" in lines
    assert lines[-1] == "Program Success!"

    joints = figure.joints()
    assert joints[0]["name"] == "Armature"
    assert [j["parent"] for j in joints] == [-1, 0, 1, 2, 3, 4, 5, 6, 2, 8, 9, 10]
    assert not {"Cylinder", "Lamp", "Camera"} & {j["name"] for j in joints}
    matrices = figure.inverseBindMatrices()
    assert len(matrices) == len(joints)
    assert all(len(m) == 12 and all(math.isfinite(x) for x in m) for m in matrices)
    # The armature node binds nothing; the bones carry their skin's inverse binds.
    assert matrices[0] == IDENTITY
    assert sum(m != IDENTITY for m in matrices[1:]) > 0

    assert figure.materialCount() > 0
    for i in range(figure.materialCount()):
        material = figure.material(i)
        diffuse = next(p["value"] for p in material["params"] if p["name"] == "DiffuseColor")
        assert len(diffuse) == 4 and diffuse[3] == 1.0  # opaque: the transparency factor is not alpha
        assert material["pass"] == 2


def test_a_missing_file_fails_and_leaves_the_figure_empty(tmp_path, capfd):
    missing = tmp_path / "absent.fbx"
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(missing), figure, {})
    captured = capfd.readouterr()
    assert "Call to FbxImporter::Initialize() failed." in captured.out
    assert captured.out.endswith("\n\nRootNode\n")
    assert captured.err == f"Failed to load {missing}"
    assert figure.joints() == [] and figure.materialCount() == 0 and figure.meshCount() == 0


def test_an_fbx_clip_is_refused(tmp_path, capfd):
    clip = tmp_path / "wave.FBX"
    figure = oruCore.editableFigure()
    _oruTools.loadAnimation(str(clip), figure, {})
    captured = capfd.readouterr()
    assert captured.out == f"No animation is read from FBX files: {clip}\n"
    assert captured.err == f"Failed to load {clip}"
    assert figure.animations() == []
