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
@pytest.mark.parametrize("name, reason", [
    ("broken.dae", "geometry 'tri': <triangles>: index 1 at offset 0 is past source 'tri-pos' (1 values)"),
    ("no_scene_instance.dae", "the document instances no visual scene"),
    ("missing.dae", "cannot open (No such file or directory)"),
])
def test_unloadable_document_logs_its_reason_then_failed_to_load(function, name, reason, capfd):
    path = str(FIXTURES / name)
    assert getattr(_oruTools, function)(path, oruCore.editableFigure()) is None
    assert capfd.readouterr().err == f"{path}: {reason}\nFailed to load {path}"


COLLADA_HEAD = '<?xml version="1.0"?><COLLADA version="1.4.1">'
TRIANGLE = ('<library_geometries><geometry id="g"><mesh><source id="p"><float_array id="pa" count="9">'
            '0 0 0 1 0 0 0 1 0</float_array><technique_common><accessor source="#pa" count="3" stride="3"/>'
            '</technique_common></source><vertices id="v"><input semantic="POSITION" source="#p"/></vertices>'
            '<triangles count="{count}"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2</p>'
            '</triangles></mesh></geometry></library_geometries>')
SCENE = ('<library_visual_scenes><visual_scene id="s"><node id="n"><instance_geometry url="#g"/></node>'
         '</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/></scene></COLLADA>')


@pytest.mark.parametrize("function", ["loadModel", "loadCollada", "loadAnimation", "loadColladaAnimation"])
@pytest.mark.parametrize("text, reason", [
    (COLLADA_HEAD + TRIANGLE.format(count=1) + '<library_controllers><controller id="c"><skin source="#g">'
     '<vertex_weights count="0"/></skin></controller></library_controllers>' + SCENE,
     "controller 'c': <skin> without <joints>"),
    (COLLADA_HEAD + TRIANGLE.format(count="abc") + SCENE,
     "geometry 'g': <triangles>: <triangles count=\"abc\">: not a number"),
    ("<COLLADA><library_geometries>", "XML error at line 1: "),
], ids=["missing element", "bad count", "malformed XML"])
def test_broken_file_logs_its_reason_line_then_failed_to_load_last(function, text, reason, tmp_path, capfd):
    path = tmp_path / "broken.dae"
    path.write_text(text)
    figure = oruCore.editableFigure()
    if "nimation" in function:  # a clip loads against a figure with a skeleton and base animation
        _oruTools.loadCollada(str(FIXTURES / "freeze.dae"), figure, {})
        capfd.readouterr()
    assert getattr(_oruTools, function)(str(path), figure) is None
    err = capfd.readouterr().err
    reason_line, last = err.split("\n")
    assert reason_line.startswith(f"{path}: {reason}")
    assert last == f"Failed to load {path}"


def test_copy_suffix_renames_are_logged(capfd):
    _oruTools.loadCollada(str(FIXTURES / "scene_nodes.dae"), oruCore.editableFigure(), {})
    assert capfd.readouterr().err == ("rename shared to shared_cpy\n"
                                      "rename a to a_cpy\nrename a to a_cpy\nrename a_cpy to a_cpy_cpy\n"
                                      "rename AmbientLamp to AmbientLamp_cpy\n")


def test_load_collada_ignores_the_extension(tmp_path, capfd):
    copy = tmp_path / "scene.xml"
    copy.write_bytes((FIXTURES / "freeze.dae").read_bytes())
    _oruTools.loadCollada(str(copy), oruCore.editableFigure())
    assert capfd.readouterr().err == ""
    _oruTools.loadModel(str(copy), oruCore.editableFigure())
    reason = f"{copy}: unknown extension '.xml' (.fbx, .FBX, .dae or .DAE are read)"
    assert capfd.readouterr().err == f"{reason}\nFailed to load {copy}"
