"""_oruTools.loadModel of FBX files read back through oruCore's figure accessors; the messages of a file
that does not load and of an FBX clip."""
import math
import pathlib

import pytest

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
    assert captured.err == f"{missing}: Cannot open the file '{missing}'\nFailed to load {missing}"
    assert figure.joints() == [] and figure.materialCount() == 0 and figure.meshCount() == 0


def test_an_fbx_clip_is_refused(tmp_path, capfd):
    clip = tmp_path / "wave.FBX"
    figure = oruCore.editableFigure()
    _oruTools.loadAnimation(str(clip), figure, {})
    captured = capfd.readouterr()
    assert captured.out == f"No animation is read from FBX files: {clip}\n"
    assert captured.err == f"{clip}: no animation is read from FBX files\nFailed to load {clip}"
    assert figure.animations() == []


FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "fbx"


def damaged_fbx(tmp_path):
    """A binary FBX file cut after its first 4 KiB."""
    require(HUESITOS.is_file(), "assimp-testmodels not installed")
    path = tmp_path / "damaged.fbx"
    path.write_bytes(HUESITOS.read_bytes()[:4096])
    return path


def not_fbx(tmp_path):
    path = tmp_path / "notes.fbx"
    path.write_text("just some notes\n")
    return path


# Every load that fails says why on standard error, the fixed line last; the report on standard output
# stays as it was.
@pytest.mark.parametrize("make, reason", [
    (lambda tmp: tmp / "scene.obj", "{p}: unknown extension '.obj' (.fbx, .FBX, .dae or .DAE are read)"),
    (lambda tmp: tmp / "scene.Fbx", "{p}: unknown extension '.Fbx' (.fbx, .FBX, .dae or .DAE are read)"),
    (lambda tmp: tmp / "absent.fbx", "{p}: Cannot open the file '{p}'"),
    (not_fbx, "{p}: '{p}' is not an FBX file: no binary FBX header and no FBXVersion line"),
    (lambda tmp: FIXTURES / "version_6100.fbx", "{p}: FBX version 6.1.0 of '{p}' is older than 7.1.0, "
                                                "the oldest this reader takes"),
    (damaged_fbx, "{p}: "),
    (lambda tmp: tmp / "missing.dae", "{p}: cannot open (No such file or directory)"),
], ids=["unknown extension", "mixed-case fbx", "missing", "not FBX", "old version", "damaged", "COLLADA"])
def test_a_failed_load_says_why_on_standard_error(make, reason, tmp_path, capfd):
    path = make(tmp_path)
    figure = oruCore.editableFigure()
    assert _oruTools.loadModel(str(path), figure, {}) is None
    captured = capfd.readouterr()
    reason_line, last = captured.err.split("\n")
    assert reason_line.startswith(reason.format(p=path)), reason_line
    assert len(reason_line) > len(f"{path}: ")
    assert last == f"Failed to load {path}"
    assert figure.meshCount() == 0 and figure.joints() == []
    if path.suffix == ".fbx":
        assert "Call to FbxImporter::Initialize() failed." in captured.out


def test_a_read_with_errors_says_so_and_loads(capfd):
    path = pathlib.Path("/usr/share/assimp/models/FBX/global_settings.fbx")
    require(path.is_file(), "assimp-testmodels not installed")
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(path), figure, {})
    captured = capfd.readouterr()
    assert captured.err.startswith(f"{path}: read with errors: ")
    assert "no material assigned" in captured.err
    assert captured.err.count("\n") == 1 and "Failed to load" not in captured.err
    assert "   Loaded scene may be incomplete.\n" in captured.out
    assert captured.out.endswith("Program Success!\n")
    assert figure.joints() != [] or figure.meshCount() > 0
