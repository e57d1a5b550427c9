"""loadModel and loadCollada on COLLADA documents: a loadable one reports nothing, a broken one fails."""
import pathlib

import pytest

import _oruTools
import oruCore

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "collada_load"


@pytest.mark.parametrize("function", ["loadModel", "loadCollada"])
def test_loadable_document_logs_nothing(function, capfd):
    path = str(FIXTURES / "freeze.dae")
    assert getattr(_oruTools, function)(path, oruCore.editableFigure(), {"FREEZE_GEOMETORY": True}) is None
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("function", ["loadModel", "loadCollada"])
@pytest.mark.parametrize("name", ["broken.dae", "no_scene_instance.dae", "missing.dae"])
def test_unloadable_document_logs_failed_to_load(function, name, capfd):
    path = str(FIXTURES / name)
    assert getattr(_oruTools, function)(path, oruCore.editableFigure()) is None
    assert capfd.readouterr().err == f"Failed to load {path}"


def test_copy_suffix_renames_are_logged(capfd):
    _oruTools.loadCollada(str(FIXTURES / "scene_nodes.dae"), oruCore.editableFigure(), {})
    assert capfd.readouterr().err == ("rename a to a_cpy\nrename a to a_cpy\nrename a_cpy to a_cpy_cpy\n"
                                      "rename AmbientLamp to AmbientLamp_cpy\n")


def test_load_collada_ignores_the_extension(tmp_path, capfd):
    copy = tmp_path / "scene.xml"
    copy.write_bytes((FIXTURES / "freeze.dae").read_bytes())
    _oruTools.loadCollada(str(copy), oruCore.editableFigure())
    assert capfd.readouterr().err == ""
    _oruTools.loadModel(str(copy), oruCore.editableFigure())
    assert capfd.readouterr().err == f"Failed to load {copy}"
