"""The _oruTools module: import, docstrings, argument checks and the options dictionary."""
import pathlib
import shutil
import subprocess
import sys

import pytest

import _oruTools
import oruCore
from conftest import MODULE_DIR


def run_python(code, cwd=None, path=None, timeout=30):
    """Runs code in a fresh interpreter whose import path starts with path (default: the modules)."""
    prefix = f"import sys; sys.path.insert(0, {str(path or MODULE_DIR)!r}); "
    return subprocess.run([sys.executable, "-c", prefix + code], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def test_import_and_exit_are_prompt():
    result = run_python("import _oruTools", timeout=20)
    assert result.returncode == 0, result.stderr


def test_import_makes_no_opengl_context():
    # The render context is made without a device: no EGL display, so no Mesa driver is ever loaded.
    result = run_python(
        "import _oruTools\n"
        "maps = open('/proc/self/maps').read()\n"
        "print(any(name in maps for name in ('EGL_mesa', 'gallium', '_dri.so', 'swrast')))\n", timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def test_import_fails_with_type_error_without_host_module(tmp_path):
    for name in MODULE_DIR.iterdir():
        if name.name.startswith(("_oruTools", "libtrvengine")):
            shutil.copy(name, tmp_path / name.name)
    result = run_python(
        "import sys\n"
        "try:\n"
        "    import _oruTools\n"
        "except TypeError as e:\n"
        "    print(repr(str(e))); sys.exit(3)\n", path=tmp_path)
    assert result.returncode == 3, result.stderr
    assert result.stdout.strip() == repr("dornal isn't installed. please  pip install dornal before.")


def test_import_fails_cleanly_when_host_lacks_the_figure_type(tmp_path):
    for name in MODULE_DIR.iterdir():
        if name.name.startswith(("_oruTools", "libtrvengine")):
            shutil.copy(name, tmp_path / name.name)
    (tmp_path / "oruCore.py").write_text("# a host module without editableFigure\n")
    result = run_python(
        "import sys\n"
        "try:\n"
        "    import _oruTools\n"
        "except AttributeError:\n"
        "    print('_oruTools' in sys.modules); sys.exit(3)\n", path=tmp_path)
    assert result.returncode == 3, result.stderr
    assert result.stdout.strip() == "False"


MODEL_DOC_TAIL = (
    "\n"
    "Parameters\n"
    "----------\n"
    "    filePath : string\n"
    "        {path_line}\n"
    "    editableFigure : oruCore.editableFigure\n"
    "        The editableFigure object to which the Collada file is read\n"
    "    options : dict\n"
    "        Various options to specify when converting data\t\n"
    "            {{BASE_SCALE:1.0,\t\n"
    "             EXPORT_NAMES:1,\t\n"
    "             TRIANGLE_STRIP:1,\t\n"
    "             INHERIT_JOINT_NAME:1,\t\n"
    "             CLOP_JOINT:1,\t\n"
    "             GEN_MIPMAP:1,\t\n"
    "             KILL_MIPMAP:1,\t\n"
    "             FREEZE_GEOMETORY:1,\t\n"
    "             COMPUTE_PERIOD:1}}\n")


def load_doc(title, call, path_line):
    return (f"{title}\n\noruTools.{call}(filePath, editableFigure, options)\n"
            + MODEL_DOC_TAIL.format(path_line=path_line))


def test_module_definition_and_docstrings():
    assert _oruTools.__name__ == "oruTools"
    assert _oruTools.__doc__ == "oru deverop tool"
    assert _oruTools.loadModel.__doc__ == load_doc(
        "Import 3D model scene to editableFigure", "loadModel", "dae or fbx file path to read")
    assert _oruTools.loadAnimation.__doc__ == load_doc(
        "Import 3D animation scene to editableFigure", "loadAnimation", "dae or fbx file path to read")
    assert _oruTools.loadCollada.__doc__ == load_doc(
        "Load collada file to editableFigure", "loadCollada", "collada file path to read")
    # An empty doc string and no doc both read as None from Python.
    for name in ("loadColladaAnimation", "convertTextureToPlatform", "compressFolder", "isAlpha"):
        assert getattr(_oruTools, name).__doc__ is None


class SubFigure(oruCore.editableFigure):
    pass


LOAD_FUNCTIONS = [
    ("loadModel", "Argument of loadModel must be (string, editableFigure (options))."),
    ("loadAnimation", "Argument of loadCollada must be (string, editableFigure (options))."),
    ("loadCollada", "Argument of loadCollada must be (string, editableFigure (options))."),
    ("loadColladaAnimation", "Argument of loadCollada must be (string, editableFigure (options))."),
]


@pytest.mark.parametrize("name,message", LOAD_FUNCTIONS)
@pytest.mark.parametrize("figure", [SubFigure(), None, 7, "figure"], ids=["subclass", "None", "int", "str"])
def test_load_functions_take_exactly_the_host_figure_type(name, message, figure):
    with pytest.raises(TypeError) as error:
        getattr(_oruTools, name)("scene.dae", figure)
    assert str(error.value) == message


@pytest.mark.parametrize("name,message", LOAD_FUNCTIONS)
def test_load_functions_parse_their_arguments(name, message):
    function = getattr(_oruTools, name)
    figure = oruCore.editableFigure()
    with pytest.raises(TypeError):
        function(3, figure)
    with pytest.raises(TypeError):
        function("scene.dae")
    with pytest.raises(TypeError):
        function("scene.dae", figure, {}, 4)
    assert function(filePath="missing.dae", editableFigure=figure, options=None) is None


# The scene roads refuse the extension; loadCollada reads any extension and says why the file fails; a
# clip on a figure without a skeleton fails before the file is read. Each says why before the fixed line.
@pytest.mark.parametrize("name, reason", [
    ("loadModel", "no/such/scene.obj: unknown extension '.obj' (.fbx, .FBX, .dae or .DAE are read)\n"),
    ("loadAnimation", "no/such/scene.obj: unknown extension '.obj' (.fbx, .FBX, .dae or .DAE are read)\n"),
    ("loadCollada", "no/such/scene.obj: cannot open (No such file or directory)\n"),
    ("loadColladaAnimation",
     "no/such/scene.obj: the figure has no skeleton and base animation to load the clip against\n"),
])
def test_failed_load_logs_failed_to_load_last_and_returns_none(name, reason, capfd):
    assert getattr(_oruTools, name)("no/such/scene.obj", oruCore.editableFigure()) is None
    assert capfd.readouterr().err == reason + "Failed to load no/such/scene.obj"


def test_subclass_instances_still_own_a_figure():
    # Made in the type's constructor, so a subclass that skips __init__ still has one; only _oruTools
    # refuses it.
    assert isinstance(SubFigure(), oruCore.editableFigure)


def options_after(options, names):
    _oruTools.loadModel("unknown.ext", oruCore.editableFigure(), options)
    return [oruCore.exportOption(n) for n in names]


def test_options_dictionary_fills_the_table(capfd):
    names = ["CLOP_JOINT", "RENDER_STATE_ALPHA_OP", "SHADER_ALPHA_MAP", "FREEZE_GEOMETORY", "COMPUTE_PERIOD",
             "SHADER_SPECULAR", "SHADER_COLOR_TEXTURE"]
    values = options_after({"clop_joint": True, "RENDER_STATE_ALPHA_OP": "MUL", "shader_alpha_map": "light_red",
                            "FREEZE_GEOMETORY": "perhaps", "COMPUTE_PERIOD": False, "SHADER_SPECULAR": 1.5,
                            "SHADER_COLOR_TEXTURE": [1]}, names)
    assert values == [1, 3, 6, 255, 0, 255, 255]


@pytest.mark.parametrize("value,stored", [(-1, 255), (255, 255), (256, 0), (200, 200), (2 ** 40 + 3, 3),
                                          (2 ** 70, 255), (-(2 ** 70), 255)])
def test_integer_options_store_their_low_byte_or_are_skipped(value, stored):
    assert options_after({"CLOP_JOINT": value}, ["CLOP_JOINT"]) == [stored]


def test_unconvertible_entries_are_skipped_without_a_pending_error():
    values = options_after({"\ud800": 1, "CLOP_JOINT": 1, "SHADER_ALPHA_MAP": "\udfff", 5: 1,
                            "NOT_AN_OPTION": 1, "INHERIT_JOINT_NAME": "true"},
                           ["CLOP_JOINT", "SHADER_ALPHA_MAP", "INHERIT_JOINT_NAME"])
    assert values == [1, 255, 1]


def test_each_dictionary_resets_the_table_and_others_keep_it():
    assert options_after({"CLOP_JOINT": 1}, ["CLOP_JOINT"]) == [1]
    assert options_after(None, ["CLOP_JOINT"]) == [1]
    assert options_after(["CLOP_JOINT", 0], ["CLOP_JOINT"]) == [1]
    assert options_after({"NOT_AN_OPTION": 0}, ["CLOP_JOINT", "EXPORT_NAMES"]) == [255, 255]

    class Options(dict):
        pass

    assert options_after(Options(CLOP_JOINT=2), ["CLOP_JOINT"]) == [2]


def test_each_dictionary_resets_base_scale_and_only_a_float_sets_it():
    options_after({"BASE_SCALE": 2.5}, [])
    assert oruCore.baseScale() == 2.5
    options_after(None, [])  # a call without a dictionary keeps it
    assert oruCore.baseScale() == 2.5
    # A dictionary without it, or with an integer (the option byte), gives 1.0.
    for options, stored in (({}, 255), ({"CLOP_JOINT": 1}, 255), ({"BASE_SCALE": 2}, 2)):
        options_after({"BASE_SCALE": 2.5}, [])
        assert options_after(options, ["BASE_SCALE"]) == [stored]
        assert oruCore.baseScale() == 1.0
    options_after({"base_scale": 3.0, "CLOP_JOINT": 0.5}, [])
    assert oruCore.baseScale() == 3.0
    options_after({}, [])


def test_a_dictionary_without_base_scale_loads_at_scale_one():
    fixture = str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "collada_load" / "material_colour.dae")

    def loaded(options):
        figure = oruCore.editableFigure()
        _oruTools.loadModel(fixture, figure, options)
        return figure.mesh(0)["vertices"], figure.joints()

    one, two = loaded({"BASE_SCALE": 1.0}), loaded({"BASE_SCALE": 2.0})
    assert one != two
    assert loaded(None) == two
    assert loaded({}) == one
    loaded({"BASE_SCALE": 2.0})
    assert loaded({"CLOP_JOINT": 1}) == loaded({"BASE_SCALE": 1.0, "CLOP_JOINT": 1})
    options_after({}, [])


@pytest.mark.parametrize("value, shown", [(0.0, "0"), (-2.0, "-2"), (float("inf"), "inf"),
                                          (float("nan"), "nan"), (1e39, "inf")])
def test_base_scale_that_is_not_finite_and_positive_is_refused(value, shown, capfd):
    options_after({"BASE_SCALE": 1.5}, [])
    capfd.readouterr()
    assert options_after({"BASE_SCALE": value}, ["BASE_SCALE"]) == [255]
    assert oruCore.baseScale() == 1.0  # as the dictionary's reset left it
    err = capfd.readouterr().err
    assert err.startswith(f"BASE_SCALE {shown} refused: the scale must be a finite number above 0; "
                          "it stays 1\n")
    options_after({"BASE_SCALE": 1.0}, [])


def test_texture_functions_parse_their_arguments():
    with pytest.raises(TypeError):
        _oruTools.convertTextureToPlatform("in.png", "out", 0, 0)
    with pytest.raises(TypeError):
        _oruTools.convertTextureToPlatform("in.png", "out", 0, 0, 0, quality=1)
    with pytest.raises(TypeError):
        _oruTools.isAlpha()
    with pytest.raises(TypeError):
        _oruTools.isAlpha(path="a.png")
    with pytest.raises(TypeError):
        _oruTools.compressFolder()
    with pytest.raises(TypeError):
        _oruTools.compressFolder("a", "b", "c")


def test_is_alpha_of_a_missing_file_is_one():
    assert _oruTools.isAlpha("no/such/image.png") == 1


def test_overlong_output_path_is_refused(tmp_path, capfd):
    output = str(tmp_path / ("x" * 5000))
    assert _oruTools.convertTextureToPlatform(str(tmp_path / "in.png"), output, 0, 0, 0) is None
    err = capfd.readouterr().err
    assert "is too long" in err
    assert list(tmp_path.iterdir()) == []
