"""Textures in oruCore.renderFigure: upright from every kind of file (a quad whose texture coordinate (0, 0)
is its lower left corner, drawn through renderFigure's texture sources and through a figure image), only
regular image files taken as sources, files read again when they change, and textures released once no
figure holds them."""
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

import _oruTools
import oruCore
from conftest import MODULE_DIR, ROOT, require
from test_figure_image import tiny_image

SIZE = 32
RED, BLUE = (255, 0, 0, 255), (0, 0, 255, 255)


def png_bytes(width, height, rows):
    """An 8-bit RGBA PNG of rows (lists of RGBA tuples) top first."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def tga_bytes(width, height, rows, top_first):
    """An uncompressed 32-bit TGA of rows top first, stored from the top or (the format's default) the bottom."""
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 8 | (0x20 if top_first else 0))
    stored = rows if top_first else rows[::-1]
    return header + b"".join(bytes((b, g, r, a)) for row in stored for r, g, b, a in row)


def red_above_blue():
    """4 x 4 texels, the upper two rows red and the lower two blue, rows top first."""
    return [[RED] * 4] * 2 + [[BLUE] * 4] * 2


def write_texture(folder, kind, stem="updown"):
    """The red-above-blue texture as a file of kind in folder; its file name."""
    rows = red_above_blue()
    if kind == "png":
        (folder / f"{stem}.png").write_bytes(png_bytes(4, 4, rows))
        return f"{stem}.png"
    if kind in ("tga top first", "tga bottom first"):
        (folder / f"{stem}.tga").write_bytes(tga_bytes(4, 4, rows, kind == "tga top first"))
        return f"{stem}.tga"
    (folder / "source.png").write_bytes(png_bytes(4, 4, rows))
    _oruTools.convertTextureToPlatform(str(folder / "source.png"), str(folder / stem), 0, 0, 0)
    assert (folder / f"{stem}.trvi").is_file()
    return f"{stem}.trvi"


# A 2 x 2 quad in the z = 0 plane facing the viewer, texture coordinate (0, 0) at its lower left corner and
# (1, 1) at its upper right, textured from SOURCE.
QUAD_DAE = """<?xml version="1.0"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
 <asset><unit meter="1"/><up_axis>Y_UP</up_axis></asset>
 <library_images><image id="img"><init_from>SOURCE</init_from></image></library_images>
 <library_effects><effect id="fx"><profile_COMMON>
  <newparam sid="surface"><surface type="2D"><init_from>img</init_from></surface></newparam>
  <newparam sid="sampler"><sampler2D><source>surface</source></sampler2D></newparam>
  <technique sid="common"><phong><diffuse><texture texture="sampler" texcoord="UV"/></diffuse></phong></technique>
 </profile_COMMON></effect></library_effects>
 <library_materials><material id="mat" name="mat"><instance_effect url="#fx"/></material></library_materials>
 <library_geometries><geometry id="quad"><mesh>
  <source id="p"><float_array id="pa" count="12">-1 -1 0  1 -1 0  1 1 0  -1 1 0</float_array>
   <technique_common><accessor source="#pa" count="4" stride="3">
    <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
   </accessor></technique_common></source>
  <source id="n"><float_array id="na" count="3">0 0 1</float_array>
   <technique_common><accessor source="#na" count="1" stride="3">
    <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
   </accessor></technique_common></source>
  <source id="t"><float_array id="ta" count="8">0 0  1 0  1 1  0 1</float_array>
   <technique_common><accessor source="#ta" count="4" stride="2">
    <param name="S" type="float"/><param name="T" type="float"/>
   </accessor></technique_common></source>
  <vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
  <triangles material="m" count="2">
   <input semantic="VERTEX" source="#v" offset="0"/><input semantic="NORMAL" source="#n" offset="1"/>
   <input semantic="TEXCOORD" source="#t" offset="2" set="0"/>
   <p>0 0 0  1 0 1  2 0 2  0 0 0  2 0 2  3 0 3</p>
  </triangles>
 </mesh></geometry></library_geometries>
 <library_visual_scenes><visual_scene id="scene"><node id="root" name="root">
  <instance_geometry url="#quad"><bind_material><technique_common>
   <instance_material symbol="m" target="#mat"><bind_vertex_input semantic="UV" input_semantic="TEXCOORD" input_set="0"/>
   </instance_material></technique_common></bind_material></instance_geometry>
 </node></visual_scene></library_visual_scenes>
 <scene><instance_visual_scene url="#scene"/></scene>
</COLLADA>
"""
# The quad scaled by 0.8 about the middle of the picture.
QUAD_VIEW = (0.8, 0, 0, 0, 0, 0.8, 0, 0, 0, 0, 0.1, 0, 0, 0, 0, 1)


def quad_figure(folder, source):
    (folder / "quad.dae").write_text(QUAD_DAE.replace("SOURCE", source))
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(folder / "quad.dae"), figure, {"BASE_SCALE": 1.0})
    assert [s["path"] for s in figure.textureSources()] == [source]
    return figure


def draw(figure, view, folder=None):
    try:
        if folder is None:
            return oruCore.renderFigure(figure, SIZE, SIZE, view)
        return oruCore.renderFigure(figure, SIZE, SIZE, view, textureFolder=str(folder))
    except RuntimeError as error:
        require(False, f"no OpenGL context: {error}")


def colour_at(image, view, x, y):
    """The drawn colour of the scene point (x, y) through view (a scale and an offset on x and y)."""
    column = int((view[0] * x + view[12] + 1) / 2 * SIZE)
    row = int((1 - (view[5] * y + view[13])) / 2 * SIZE)
    i = 4 * (row * SIZE + column)
    return tuple(image[i:i + 4])


def kind_of(colour):
    r, g, b, a = colour
    assert a == 255, colour
    if r > 2 * max(g, b):
        return "red"
    if b > 2 * max(r, g):
        return "blue"
    if min(r, g, b) > 40 and max(r, g, b) - min(r, g, b) < 8:
        return "white"
    return colour


KINDS = ["png", "tga top first", "tga bottom first", "trvi"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_texture_source_is_drawn_upright(tmp_path, kind):
    figure = quad_figure(tmp_path, write_texture(tmp_path, kind))
    image = draw(figure, QUAD_VIEW, tmp_path)
    assert (kind_of(colour_at(image, QUAD_VIEW, 0, 0.6)), kind_of(colour_at(image, QUAD_VIEW, 0, -0.6))) == (
        "red", "blue")


# The figure image's triangle (0,0) (1,0) (0,1), texture coordinates (0,0) (1,0) (0.5,1), fills the picture.
IMAGE_VIEW = (1.6, 0, 0, 0, 0, 1.6, 0, 0, 0, 0, 0.1, 0, -0.8, -0.8, 0, 1)


@pytest.mark.parametrize("kind", KINDS)
def test_a_figure_images_texture_is_drawn_upright(tmp_path, monkeypatch, kind):
    monkeypatch.chdir(tmp_path)
    name = write_texture(tmp_path, kind, stem="tex")
    one = struct.unpack("<I", struct.pack("<f", 1.0))[0]
    half = struct.unpack("<I", struct.pack("<f", 0.5))[0]
    image = tiny_image().replace(b"tex/stone\0", name.encode().ljust(10, b"\0"))
    # Its first material drawn with a lit, colour-textured shader in white.
    for old, new in ((struct.pack("<8I", 0x11110001, 0, 0, 0, 0, 0, 0, 1),
                      struct.pack("<8I", 0x00800420, 0x60000000, 0, 0, 0, 0, 0, 1)),
                     (struct.pack("<4I", one, half, 0, one), struct.pack("<4I", one, one, one, one))):
        assert image.count(old) == 1
        image = image.replace(old, new)
    (tmp_path / "tiny.trvf").write_bytes(image)
    figure = oruCore.editableFigure("tiny")
    assert [s["path"] for s in figure.textureSources()] == [name]
    drawn = draw(figure, IMAGE_VIEW)
    assert (kind_of(colour_at(drawn, IMAGE_VIEW, 0.1, 0.8)), kind_of(colour_at(drawn, IMAGE_VIEW, 0.3, 0.1))) == (
        "red", "blue")


# Each case runs in a process of its own in a folder of its own (a source that blocks must not hang the
# tests): PRELUDE, then the case's steps, which print what the quad showed.
PRELUDE = """
import os, pathlib, struct, sys
sys.path.insert(0, {module_dir!r}); sys.path.insert(0, {tests_dir!r})
import oruCore, _oruTools
from test_preview_textures import *
here = pathlib.Path.cwd()
def shown(source, folder=here, figure=None):
    figure = figure or quad_figure(here, source)
    image = oruCore.renderFigure(figure, SIZE, SIZE, QUAD_VIEW, textureFolder=str(folder))
    print(kind_of(colour_at(image, QUAD_VIEW, 0, 0.6)), kind_of(colour_at(image, QUAD_VIEW, 0, -0.6)), flush=True)
    return figure
"""

SOURCE_CASES = {
    # A mounted archive (pack.trvd, mounted from the folder at start) named as the source: not an image.
    "mounted archive": ("""
        (here / "packed").mkdir(); (here / "packed" / "a.txt").write_text("text")
        _oruTools.compressFolder(str(here / "packed"), str(here / "pack"))
        oruCore.editableFigure("pack/none")  # reads through the archive, which mounts it
        shown("pack.trvd", folder=".")
        """, ["white white"], "pack.trvd"),
    # A shader's registered name, drawn once textured so that its shader is registered.
    "shader name": ("""
        write_texture(here, "png")
        shown("updown.png")
        shown("6000000000800420.trvs", folder=".")
        """, ["red blue", "white white"], "6000000000800420.trvs"),
    "fifo": ("""
        os.mkfifo("fifo.png")
        shown("fifo.png")
        """, ["white white"], "not a regular file"),
    # A name with ';' (the registry's instance-id syntax) is its own file, not another one's alias.
    "semicolon": ("""
        (here / "plain.png").write_bytes(png_bytes(1, 1, [[BLUE]]))
        (here / "plain.png;1").write_bytes(png_bytes(4, 4, red_above_blue()))
        shown("plain.png")
        shown("plain.png;1")
        """, ["blue blue", "red blue"], None),
    # Changed in place, same size, between two draws of the same figure.
    "changed file": ("""
        path = here / "c.png"
        path.write_bytes(png_bytes(4, 4, red_above_blue()))
        figure = shown("c.png")
        path.write_bytes(png_bytes(4, 4, red_above_blue()[::-1]))
        os.utime(path, ns=(10**18, 10**18))
        shown("c.png", figure=figure)
        """, ["red blue", "blue red"], None),
    # Missing on the first draw, there on the second.
    "created after a miss": ("""
        figure = shown("late.png")
        (here / "late.png").write_bytes(png_bytes(4, 4, red_above_blue()))
        shown("late.png", figure=figure)
        """, ["white white", "red blue"], "late.png"),
}


@pytest.mark.parametrize("case", SOURCE_CASES)
def test_texture_sources_are_regular_image_files_as_they_are_now(tmp_path, case):
    steps, expected, logged = SOURCE_CASES[case]
    script = PRELUDE.format(module_dir=str(MODULE_DIR), tests_dir=str(ROOT / "tests" / "python"))
    script += textwrap.dedent(steps)
    try:
        result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                                timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case}: the draw did not end")
    if "no OpenGL context" in result.stderr:
        require(False, "no OpenGL context")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:-1] == expected, result.stderr
    if logged is not None:
        lines = [line for line in result.stderr.splitlines() if "drawn white" in line]
        assert len(lines) == 1 and logged in lines[0], result.stderr


def test_textures_are_released_when_no_figure_holds_them(tmp_path):
    empty = oruCore.editableFigure()
    draw(empty, QUAD_VIEW)
    before = oruCore._testPreviewTextures()
    (tmp_path / "a.png").write_bytes(png_bytes(4, 4, red_above_blue()))
    first, second = quad_figure(tmp_path, "a.png"), quad_figure(tmp_path, "a.png")
    draw(first, QUAD_VIEW, tmp_path)
    draw(second, QUAD_VIEW, tmp_path)
    assert oruCore._testPreviewTextures() == before + 1  # one file, decoded once for both figures
    del first
    draw(empty, QUAD_VIEW)
    assert oruCore._testPreviewTextures() == before + 1  # the second figure holds it
    # A new version of the file: the old texture goes with the figure's last hold on it.
    (tmp_path / "a.png").write_bytes(png_bytes(1, 1, [[BLUE]]))
    draw(second, QUAD_VIEW, tmp_path)
    draw(empty, QUAD_VIEW)
    assert oruCore._testPreviewTextures() == before + 1
    del second
    draw(empty, QUAD_VIEW)
    assert oruCore._testPreviewTextures() == before
