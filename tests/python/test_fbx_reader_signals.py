"""The FBX reader process as a pipeline script meets it, each case in a subprocess: a relative path after
os.chdir, Ctrl-C (SIGINT to the process or to its whole group) during a slow read, a group's SIGHUP under
nohup, and FIFOs or directories named like scene files."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import MODULE_DIR, ROOT

FIXTURES = ROOT / "tests" / "fixtures" / "fbx"
PRELUDE = f"""
import os, signal, sys, time
sys.path.insert(0, {str(MODULE_DIR)!r})
import oruCore, _oruTools

def load(path):
    figure = oruCore.editableFigure()
    _oruTools.loadModel(path, figure, {{}})
    return figure
"""


def write_slow_fbx(path, side=500):
    """An ASCII FBX grid of side x side quads (a million polygon vertices at 500): seconds to read."""
    row = side + 1
    with open(path, "w") as out:
        out.write("; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
                  "Objects:  {\n\tModel: 10, \"Model::grid\", \"Mesh\" {\n\t\tVersion: 232\n\t}\n"
                  "\tGeometry: 11, \"Geometry::\", \"Mesh\" {\n")
        out.write(f"\t\tVertices: *{row * row * 3} {{\n\t\t\ta: ")
        out.write(",".join(f"{x},{y},0" for y in range(row) for x in range(row)))
        out.write(f"\n\t\t}}\n\t\tPolygonVertexIndex: *{4 * side * side} {{\n\t\t\ta: ")
        out.write(",".join(f"{y * row + x},{y * row + x + 1},{y * row + x + row + 1},{-(y * row + x + row) - 1}"
                           for y in range(side) for x in range(side)))
        out.write("\n\t\t}\n\t}\n}\nConnections:  {\n\tC: \"OO\",10,0\n\tC: \"OO\",11,10\n}\n")


@pytest.fixture(scope="module")
def slow_fbx(tmp_path_factory):
    path = tmp_path_factory.mktemp("slow") / "grid.fbx"
    write_slow_fbx(path)
    return path


def run(script, cwd, timeout=120):
    return subprocess.run([sys.executable, "-c", PRELUDE + script], capture_output=True, text=True,
                          timeout=timeout, cwd=str(cwd))


def test_a_relative_path_is_read_from_the_current_directory_at_each_call(tmp_path):
    for folder, fixture in (("a", "mesh_quad.fbx"), ("b", "joints_chain.fbx")):
        (tmp_path / folder).mkdir()
        shutil.copy(FIXTURES / fixture, tmp_path / folder / "model.fbx")
    (tmp_path / "c").mkdir()
    # The reader starts in a (the first load), then the script moves on.
    script = """
for folder in ("a", "b", "c", "a"):
    os.chdir(folder)
    figure = load("model.fbx")
    print(folder, figure.meshCount(), len(figure.joints()), flush=True)
    os.chdir("..")
"""
    result = run(script, tmp_path)
    assert result.returncode == 0, result.stderr
    counts = {line.split()[0]: line.split()[1:] for line in result.stdout.splitlines() if line[:2] in ("a ", "b ", "c ")}
    expected = {}
    for folder, fixture in (("a", "mesh_quad.fbx"), ("b", "joints_chain.fbx")):
        result_here = run(f"figure = load({str(FIXTURES / fixture)!r})\n"
                          "print('x', figure.meshCount(), len(figure.joints()))", tmp_path)
        expected[folder] = result_here.stdout.splitlines()[-1].split()[1:]
    assert expected["a"] != expected["b"]
    assert counts == {"a": expected["a"], "b": expected["b"], "c": ["0", "0"]}
    assert "model.fbx: Cannot open the file 'model.fbx'\nFailed to load model.fbx" in result.stderr


# The child answers Ctrl-C with KeyboardInterrupt even where it was started with SIGINT ignored, reports
# when the interrupt reached it, and then loads a small file through a new reader.
INTERRUPTED = """
signal.signal(signal.SIGINT, signal.default_int_handler)
load({small!r})
print("ready", flush=True)
try:
    load({slow!r})
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
figure = load({small!r})
print("after", figure.meshCount(), flush=True)
"""


def wait_for_ready(child):
    """Reads the child's standard output (the loader's report too) up to its line "ready"."""
    for line in child.stdout:
        if line == "ready\n":
            return
    raise AssertionError("the child ended before it was ready: " + child.stderr.read())


def marked(out, *marks):
    return [line for line in out.splitlines() if line.split(" ")[0] in marks]


def reader_children(pid):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)
        except OSError:
            continue
        if fields[0].endswith("(trv_fbx_reader") and int(fields[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


@pytest.mark.parametrize("to_group", [False, True], ids=["process", "group"])
def test_ctrl_c_during_a_slow_read_interrupts_it_and_the_reader_works_after(slow_fbx, tmp_path, to_group):
    script = INTERRUPTED.format(small=str(FIXTURES / "mesh_quad.fbx"), slow=str(slow_fbx))
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=str(tmp_path), start_new_session=True)
    try:
        wait_for_ready(child)
        time.sleep(0.5)  # the slow read under way in the reader
        assert reader_children(child.pid), "no reader"
        sent = time.monotonic()
        if to_group:
            os.killpg(child.pid, signal.SIGINT)  # as a terminal's Ctrl-C does
        else:
            os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = marked(out, "interrupted", "finished", "after")
    assert lines[0].startswith("interrupted"), (out, err)
    assert float(lines[0].split()[1]) - sent < 1.0
    assert lines[1] == "after 1"
    assert "stopped on this file" not in err and "Failed to load" not in err, err
    assert child.returncode == 0


def test_a_groups_hangup_under_nohup_leaves_the_read_alone(slow_fbx, tmp_path):
    script = f"""
signal.signal(signal.SIGHUP, signal.SIG_IGN)
load({str(FIXTURES / "mesh_quad.fbx")!r})
print("ready", flush=True)
figure = load({str(slow_fbx)!r})
print("loaded", figure.meshCount(), flush=True)
"""
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=str(tmp_path), start_new_session=True)
    try:
        wait_for_ready(child)
        time.sleep(0.5)
        os.killpg(child.pid, signal.SIGHUP)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "stopped on this file" not in err, err
    assert marked(out, "loaded") == ["loaded 1"], (out, err)


@pytest.mark.parametrize("function,extension", [("loadModel", ".fbx"), ("loadModel", ".dae"),
                                                ("loadCollada", ".dae")])
@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_what_is_not_a_regular_file_is_refused_with_its_reason(tmp_path, function, kind, extension):
    # A FIFO's open would wait for a writer (the COLLADA road for ever, the FBX road until the timeout).
    path = tmp_path / ("scene" + extension)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    what = "a FIFO" if kind == "fifo" else "a directory"
    result = run(f"_oruTools.{function}({str(path)!r}, oruCore.editableFigure(), {{}})\nprint('returned')",
                 tmp_path, timeout=60)
    assert result.stdout.splitlines()[-1] == "returned"
    assert result.stderr.endswith(f"{path}: not a regular file ({what})\nFailed to load {path}"), result.stderr
