"""FBX files on which Assimp's own read crashes (a node that is its own parent, two nodes parenting each
other, a tree 10,000 deep, damaged text that Assimp frees twice) cost their load and not the interpreter:
each gives the reader's reason and "Failed to load", the figure keeps its model, and the next load works."""
import subprocess
import sys

import _oruTools
import oruCore
from conftest import MODULE_DIR, ROOT

FIXTURES = ROOT / "tests" / "fixtures" / "fbx"
CRASHES = [("crash_self_parent.fbx", 11), ("crash_parent_cycle.fbx", 11), ("crash_deep_nesting.fbx", 11),
           ("crash_double_free.fbx", 6)]


def figure_state(figure):
    meshes = [figure.mesh(i) for i in range(figure.meshCount())]
    materials = [figure.material(i) for i in range(figure.materialCount())]
    return repr((meshes, materials, figure.joints(), figure.inverseBindMatrices()))


def test_each_crash_file_fails_its_load_and_the_next_load_works(capfd):
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(FIXTURES / "mesh_quad.fbx"), figure, {})
    capfd.readouterr()
    held = figure_state(figure)
    assert figure.meshCount() == 1
    for name, signal in CRASHES:
        path = FIXTURES / name
        _oruTools.loadModel(str(path), figure, {})
        captured = capfd.readouterr()
        # The reader's own last words (the C library's, Assimp's) may come first, on its standard error.
        assert captured.err.endswith(f"{path}: the FBX reader stopped on this file (signal {signal})\nFailed to load {path}")
        assert captured.err.count("the FBX reader stopped on this file") == 1  # the reason once
        assert f"Error returned: the FBX reader stopped on this file (signal {signal})\n\n" in captured.out
        assert captured.out.endswith("\n\nRootNode\n")
        assert figure_state(figure) == held

        other = oruCore.editableFigure()
        _oruTools.loadModel(str(FIXTURES / "skin_five_clusters.fbx"), other, {})
        captured = capfd.readouterr()
        assert captured.err == ""
        assert captured.out.endswith("Program Success!\n")
        assert other.meshCount() > 0


def test_the_report_stays_in_order_with_the_scripts_own_output():
    script = (
        "import _oruTools, oruCore\n"
        "print('before')\n"
        f"_oruTools.loadModel({str(FIXTURES / 'crash_self_parent.fbx')!r}, oruCore.editableFigure(), {{}})\n"
        "print('between')\n"
        f"_oruTools.loadModel({str(FIXTURES / 'joints_chain.fbx')!r}, oruCore.editableFigure(), {{}})\n"
        "print('after')\n")
    result = subprocess.run([sys.executable, "-u", "-c", script], capture_output=True, text=True, timeout=120,
                            env={"PYTHONPATH": str(MODULE_DIR)}, cwd=str(MODULE_DIR))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "before" and lines[-1] == "after"
    between = lines.index("between")
    assert "Call to FbxImporter::Initialize() failed." in lines[:between]
    assert lines[between - 1] == "RootNode"
    assert lines[between + 1].startswith("Autodesk FBX SDK version ")
    assert lines[-2] == "Program Success!"
    crash = FIXTURES / "crash_self_parent.fbx"
    assert result.stderr.endswith(f"{crash}: the FBX reader stopped on this file (signal 11)\nFailed to load {crash}")
