"""Paths as Python passes them: every function that takes a path takes a str, bytes or an os.PathLike object
and hands the file system's bytes (os.fsencode) through, so files whose names are not UTF-8 load, convert
and pack; other objects still raise TypeError, and the engine log names a path by its own bytes."""
import os
import pathlib
import shutil

import pytest
from PIL import Image

import _oruTools
import oruCore
from conftest import require
from test_figure_image import tiny_image

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
# Latin-1 bytes, not UTF-8: os.fsdecode gives them as surrogate escapes, os.fsencode the bytes back.
NAME = b"m\xe9sh"
FOLDER = b"d\xe9p\xf4t"


def forms(path):
    """The three forms of one path: str (with surrogate escapes), bytes, pathlib.Path."""
    return {"str": os.fsdecode(path), "bytes": os.fsencode(path), "pathlib": pathlib.Path(os.fsdecode(path))}


FORMS = ["str", "bytes", "pathlib"]


@pytest.fixture
def folder(tmp_path):
    """A folder whose own name is not UTF-8, as bytes."""
    path = os.path.join(os.fsencode(tmp_path), FOLDER)
    os.mkdir(path)
    return path


def copy_in(folder, fixture, suffix):
    path = os.path.join(folder, NAME + suffix)
    shutil.copyfile(FIXTURES / fixture, path)
    return path


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("function", ["loadModel", "loadCollada"])
def test_a_collada_model_loads_by_every_form(folder, form, function, capfd):
    path = forms(copy_in(folder, "collada_load/freeze.dae", b".dae"))[form]
    figure = oruCore.editableFigure()
    getattr(_oruTools, function)(path, figure, {"FREEZE_GEOMETORY": True})
    assert capfd.readouterr().err == ""
    assert figure.meshCount() > 0


@pytest.mark.parametrize("form", FORMS)
def test_an_fbx_model_loads_by_every_form(folder, form, capfd):
    path = forms(copy_in(folder, "fbx/mesh_quad.fbx", b".fbx"))[form]
    figure = oruCore.editableFigure()
    _oruTools.loadModel(path, figure, {})
    assert capfd.readouterr().err == ""
    assert figure.meshNames() == ["quad"]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("function", ["loadAnimation", "loadColladaAnimation"])
def test_a_clip_loads_by_every_form(folder, form, function, capfd):
    path = copy_in(folder, "collada_load/material_colour.dae", b".dae")
    figure = oruCore.editableFigure()
    _oruTools.loadModel(path, figure, {})
    before = figure.animationNames()
    getattr(_oruTools, function)(forms(path)[form], figure, {})
    assert capfd.readouterr().err == ""
    added = [name for name in figure.animationNames() if name not in before]
    assert [name.encode("utf-8", "surrogateescape") for name in added] == [NAME]


@pytest.mark.parametrize("form", FORMS)
def test_a_texture_converts_and_alpha_is_read_by_every_form(folder, form):
    opaque = os.path.join(folder, NAME + b"-opaque.png")
    clear = os.path.join(folder, NAME + b"-clear.png")
    Image.new("RGB", (8, 8), (1, 2, 3)).save(opaque, "PNG")
    Image.new("RGBA", (8, 8), (1, 2, 3, 100)).save(clear, "PNG")
    # A file that cannot be read answers 1: 0 shows the opaque one was read.
    assert (_oruTools.isAlpha(forms(opaque)[form]), _oruTools.isAlpha(forms(clear)[form])) == (0, 1)

    output = os.path.join(folder, NAME + b".trvi")
    assert _oruTools.convertTextureToPlatform(forms(clear)[form], forms(output)[form], 0, 0, 0) is None
    with open(output, "rb") as texture:
        assert texture.read(12) == b"\xabKTX 11\xbb\r\n\x1a\n"


@pytest.mark.parametrize("form", FORMS)
def test_a_folder_packs_and_reads_back_by_every_form(folder, form):
    files = {NAME + b".txt": b"pack me " * 50, b"plain.bin": bytes(range(256))}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    archive = os.path.join(os.path.dirname(folder), NAME + b"-archive")
    assert _oruTools.compressFolder(forms(folder)[form], forms(archive)[form]) is None
    packed = oruCore.readDatabase(forms(archive + b".trvd")[form])
    assert {os.fsencode(name): data for name, data in packed.items()} == files

    # Without an output name (or with None) the archive is the folder's path plus ".trvd".
    assert _oruTools.compressFolder(forms(folder)[form], None) is None
    assert os.path.isfile(folder + b".trvd")


@pytest.mark.parametrize("form", FORMS)
def test_a_figure_image_is_read_by_every_form(tmp_path, monkeypatch, form):
    monkeypatch.chdir(tmp_path)
    with open(NAME + b".trvf", "wb") as image:
        image.write(tiny_image())
    figure = oruCore.editableFigure(forms(NAME)[form])
    assert figure.meshNames() == ["tri"]
    assert oruCore.editableFigure(name=forms(b"absent")[form]).meshCount() == 0
    assert oruCore.editableFigure(None).meshCount() == 0


def test_textures_are_read_from_a_folder_of_every_form(folder):
    duck = pathlib.Path("/usr/share/assimp/models/Collada")
    require((duck / "duck.dae").is_file() and (duck / "duckCM.tga").is_file(),
            "assimp-testmodels' duck.dae and duckCM.tga are not installed")
    shutil.copyfile(duck / "duckCM.tga", os.path.join(folder, b"duckCM.tga"))
    view_projection = (1.1, 0, 0, 0, 0, 1.1, 0, 0, 0, 0, 0.5, 0, -0.143, -0.957, 0, 1)
    images = {}
    for form in FORMS:
        figure = oruCore.editableFigure()  # each figure reads its textures afresh
        _oruTools.loadModel(str(duck / "duck.dae"), figure, {})
        try:
            images[form] = oruCore.renderFigure(figure, 32, 32, view_projection, textureFolder=forms(folder)[form])
        except RuntimeError as error:
            require(False, f"no OpenGL context: {error}")
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(duck / "duck.dae"), figure, {})
    untextured = oruCore.renderFigure(figure, 32, 32, view_projection, textureFolder=os.fsencode(duck) + b"/none")
    assert images["str"] == images["bytes"] == images["pathlib"] != untextured


def test_the_engine_log_names_a_path_by_its_bytes(tmp_path, capfdbinary):
    missing = os.path.join(os.fsencode(tmp_path), NAME + b".dae")
    _oruTools.loadModel(missing, oruCore.editableFigure())
    err = capfdbinary.readouterr().err
    assert err.endswith(b"Failed to load " + missing)
    assert missing + b": cannot open" in err


@pytest.mark.parametrize("call", [
    lambda: _oruTools.loadModel(3, oruCore.editableFigure()),
    lambda: _oruTools.loadAnimation(None, oruCore.editableFigure()),
    lambda: _oruTools.loadCollada(bytearray(b"a.dae"), oruCore.editableFigure()),
    lambda: _oruTools.loadColladaAnimation(["a.dae"], oruCore.editableFigure()),
    lambda: _oruTools.convertTextureToPlatform(1.5, "out", 0, 0, 0),
    lambda: _oruTools.convertTextureToPlatform("in.png", None, 0, 0, 0),
    lambda: _oruTools.isAlpha(None),
    lambda: _oruTools.compressFolder(7),
    lambda: _oruTools.compressFolder("folder", 7),
    lambda: oruCore.editableFigure(7),
    lambda: oruCore.readDatabase(None),
    lambda: oruCore.renderFigure(oruCore.editableFigure(), 8, 8, (0,) * 16, textureFolder=7),
], ids=["loadModel", "loadAnimation", "loadCollada", "loadColladaAnimation", "convert input", "convert output",
        "isAlpha", "compressFolder folder", "compressFolder outName", "editableFigure", "readDatabase",
        "renderFigure textureFolder"])
def test_other_objects_are_refused_with_type_error(call):
    with pytest.raises(TypeError, match="str, bytes or os.PathLike"):
        call()


def test_a_path_holding_a_nul_is_refused_with_value_error():
    with pytest.raises(ValueError):
        _oruTools.isAlpha(b"a\0b.png")
    with pytest.raises(ValueError):
        _oruTools.loadModel(pathlib.Path("a\0b.dae"), oruCore.editableFigure())
