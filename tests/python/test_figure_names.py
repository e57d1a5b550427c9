"""Names in any bytes: an FBX whose joint, mesh and material names are not UTF-8 loads, and every accessor
returns each name as a str that gives the stored bytes back through surrogate escapes."""
import sys

import pytest

import _oruTools
import oruCore
from conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "fbx"))
from fbx_ascii import FbxDocument, normals  # noqa: E402

NAMES = [
    ("ascii", b"elbow"),
    ("utf-8", "codo_\u00f1\u8098".encode("utf-8")),
    ("latin-1", "bra\u00e7o_d\u00e9".encode("latin-1")),
    ("shift-jis", "\u8155".encode("shift-jis") + b"_\x83\x65\x83\x58\x83\x67"),
    ("lone continuation bytes", b"\x80x\xbf\xbf"),
    ("nul-free binary", bytes(range(1, 9)) + bytes(range(0x0E, 0x20)) + b"\xc0\x80\xfe\xff\xed\xa0\x80"),
]


def text(name_bytes):
    return name_bytes.decode("utf-8", "surrogateescape")


def write_figure_file(path, joint, mesh, material):
    doc = FbxDocument()
    doc.add_model(text(joint), "LimbNode")
    model = doc.add_model(text(mesh), "Mesh")
    doc.add_geometry(model, [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], layers=[normals([0, 0, 1] * 3)])
    doc.connect(doc.add_material(text(material), diffuse=(0.5, 0.5, 0.5)), model)
    with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="\n") as f:
        f.write(doc.text())


@pytest.mark.parametrize("kind,name", NAMES, ids=[kind for kind, _ in NAMES])
def test_every_accessor_gives_the_stored_bytes_back(tmp_path, kind, name):
    joint, mesh, material = name + b"J", name + b"M", name + b"P"
    path = tmp_path / "names.fbx"
    write_figure_file(path, joint, mesh, material)
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(path), figure)
    names = {
        "joints()": [j["name"] for j in figure.joints()],
        "meshNames()": figure.meshNames(),
        "mesh(0)": [figure.mesh(0)["name"]],
        "materialNames()": figure.materialNames(),
        "material(0)": [figure.material(0)["name"]],
    }
    expected = {"joints()": joint, "meshNames()": mesh, "mesh(0)": mesh, "materialNames()": material,
                "material(0)": material}
    for accessor, got in names.items():
        assert all(isinstance(n, str) for n in got), accessor
        assert expected[accessor] in [n.encode("utf-8", "surrogateescape") for n in got], (accessor, got)

