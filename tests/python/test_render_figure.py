"""oruCore.renderFigure: the arm of examples/assets/scenes drawn off screen at two times of its base
animation, the caller's bindings kept, the duck of assimp-testmodels with and without its texture, and the
arguments it refuses."""
import math
import pathlib

import pytest

import _oruTools
import oruCore
from conftest import ROOT, require

SCENES = ROOT / "examples" / "assets" / "scenes"
SIZE = 128
# Row vectors: x and y scaled by 0.6 and moved so the arm (0..2 along x, up to 30 degrees up) fits.
VIEW_PROJECTION = (0.6, 0, 0, 0,  0, 0.6, 0, 0,  0, 0, 0.1, 0,  -0.6, -0.3, 0, 1)


def load_arm():
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(SCENES / "arm.dae"), figure, {"BASE_SCALE": 1.0})
    return figure


def render(figure, time):
    try:
        return oruCore.renderFigure(figure, SIZE, SIZE, VIEW_PROJECTION, time)
    except RuntimeError as error:
        require(False, f"no OpenGL context: {error}")


def covered(image):
    """(x, y) of each pixel with non-zero alpha, y counted from the top row."""
    return [(i % SIZE, i // SIZE) for i in range(SIZE * SIZE) if image[4 * i + 3]]


def principal_angle(points):
    """The angle in degrees of the points' principal axis against the image's x axis, y pointing up."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(-y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    syy = sum((-y - my) ** 2 for _, y in points)
    sxy = sum((x - mx) * (-y - my) for x, y in points)
    return math.degrees(0.5 * math.atan2(2 * sxy, sxx - syy))


def test_the_arm_turns_between_two_times():
    figure = load_arm()
    first, second = render(figure, 0.0), render(figure, 1.0)
    assert len(first) == len(second) == SIZE * SIZE * 4
    a, b = covered(first), covered(second)
    # The strip is 2 x 0.4 units: 0.6 x SIZE / 2 pixels per unit.
    expected = 2 * 0.4 * (0.6 * SIZE / 2) ** 2
    assert len(a) == pytest.approx(expected, rel=0.08)
    assert len(b) == pytest.approx(len(a), rel=0.05)
    assert set(a) != set(b)
    assert principal_angle(a) == pytest.approx(0.0, abs=1.0)
    assert principal_angle(b) == pytest.approx(30.0, abs=1.0)
    # Top row first: at t = 0 the strip lies about the centre row's lower half (y = 0 maps below it).
    rows = sorted({y for _, y in a})
    assert SIZE / 2 < rows[0] < rows[-1] < SIZE


def test_an_empty_figure_draws_nothing():
    figure = oruCore.editableFigure()
    try:
        image = oruCore.renderFigure(figure, 4, 3, VIEW_PROJECTION)
    except RuntimeError as error:
        require(False, f"no OpenGL context: {error}")
    assert image == bytes(4 * 3 * 4)


@pytest.mark.parametrize("args, error", [
    ((None, 8, 8, VIEW_PROJECTION), TypeError),
    (("figure", 8, 8, VIEW_PROJECTION), TypeError),
    ((oruCore.editableFigure(), 0, 8, VIEW_PROJECTION), ValueError),
    ((oruCore.editableFigure(), 8, 4097, VIEW_PROJECTION), ValueError),
    ((oruCore.editableFigure(), -1, 8, VIEW_PROJECTION), ValueError),
    ((oruCore.editableFigure(), 8.5, 8, VIEW_PROJECTION), TypeError),
    # Sides past a C int are outside 1-4096 as well.
    ((oruCore.editableFigure(), 2 ** 31, 8, VIEW_PROJECTION), ValueError),
    ((oruCore.editableFigure(), 8, 2 ** 32 + 8, VIEW_PROJECTION), ValueError),
    ((oruCore.editableFigure(), -(2 ** 31) - 1, 8, VIEW_PROJECTION), ValueError),
    ((oruCore.editableFigure(), 8, 2 ** 100, VIEW_PROJECTION), ValueError),
    ((oruCore.editableFigure(), 8, 8, VIEW_PROJECTION[:15]), ValueError),
    ((oruCore.editableFigure(), 8, 8, VIEW_PROJECTION + (1,)), ValueError),
    ((oruCore.editableFigure(), 8, 8, ("1",) * 16), ValueError),
    ((oruCore.editableFigure(), 8, 8, 42), TypeError),
    ((oruCore.editableFigure(), 8, 8, VIEW_PROJECTION, "now"), TypeError),
])
def test_bad_arguments_raise(args, error):
    with pytest.raises(error):
        oruCore.renderFigure(*args)


def arm_with_wave():
    figure = load_arm()
    _oruTools.loadAnimation(str(SCENES / "arm_wave.dae"), figure)
    return figure


def bind_wave(figure):
    figure.bindAnimation(0, "arm_wave")
    figure.setAnimationTime(0, 0.25)


def empty_slot_zero(figure):
    figure.bindAnimation(0, ".BaseAnime")  # compiles the animations, then the caller empties the slot
    figure.bindAnimation(0, None)


@pytest.mark.parametrize("bind", [bind_wave, empty_slot_zero], ids=["clip in slot 0", "emptied slot 0"])
def test_drawing_keeps_the_callers_bindings_and_times(bind):
    figure = arm_with_wave()
    bind(figure)
    before = figure.pose()
    image = render(figure, 0.75)
    assert figure.pose() == before
    assert covered(image)
    # Drawn as bound: the same picture as the caller setting slot 0 to that time (when bound) and drawing.
    if bind is bind_wave:
        figure.setAnimationTime(0, 0.75)
        assert render(figure, 0.75) == image
        figure.setAnimationTime(0, 0.25)
        assert figure.pose() == before
    else:
        # An empty slot 0: time moves nothing, the arm lies along x in its bind pose.
        assert render(figure, 0.0) == image
        assert principal_angle(covered(image)) == pytest.approx(0.0, abs=1.0)
        assert figure.pose() == before


COLLADA = pathlib.Path("/usr/share/assimp/models/Collada")
DUCK_SIZE = 96
# The duck (x -0.7..1.0, y 0.1..1.6, z -0.6..0.5) scaled by 1.1 about its middle; z halved.
DUCK_VIEW_PROJECTION = (1.1, 0, 0, 0,  0, 1.1, 0, 0,  0, 0, 0.5, 0,  -0.143, -0.957, 0, 1)


def load_duck():
    require((COLLADA / "duck.dae").is_file() and (COLLADA / "duckCM.tga").is_file(),
            "assimp-testmodels' duck.dae and duckCM.tga are not installed")
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(COLLADA / "duck.dae"), figure, {"BASE_SCALE": 1.0})
    assert [s for s in figure.textureSources() if "duckCM.tga" in str(s)]
    return figure


def render_duck(figure, folder):
    try:
        return oruCore.renderFigure(figure, DUCK_SIZE, DUCK_SIZE, DUCK_VIEW_PROJECTION, 0.0, textureFolder=folder)
    except RuntimeError as error:
        require(False, f"no OpenGL context: {error}")


def white_tga(path):
    """A 1 x 1 uncompressed true-colour TGA of one white, opaque pixel."""
    header = bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 32, 8])
    path.write_bytes(header + bytes([255, 255, 255, 255]))


def mean_colour(image):
    pixels = [image[i:i + 4] for i in range(0, len(image), 4) if image[i + 3]]
    assert len(pixels) > DUCK_SIZE * DUCK_SIZE // 10
    return [sum(p[c] for p in pixels) / len(pixels) for c in range(3)]


def test_the_duck_wears_its_texture_when_found_and_its_colour_when_not(tmp_path, capfd):
    (tmp_path / "white").mkdir()
    white_tga(tmp_path / "white" / "duckCM.tga")
    (tmp_path / "empty").mkdir()
    missing = render_duck(load_duck(), tmp_path / "empty")
    textured = render_duck(load_duck(), str(COLLADA))
    whitened = render_duck(load_duck(), tmp_path / "white")
    # Not found: white times the material's colour, exactly as a white texture of that name draws.
    assert missing == whitened
    # Found: the texture's colours (a yellow duck with an orange beak), not black and not the plain colour.
    assert textured != missing
    red, green, blue = mean_colour(textured)
    assert red > 60 and green > 40 and red > blue
    # A figure drawn after another figure's texture is unaffected, and the missing source is logged once.
    assert render_duck(load_duck(), tmp_path / "empty") == missing
    log = capfd.readouterr().err
    assert log.count(str(tmp_path / "empty" / "duckCM.tga")) == 1, log

UNWEIGHTED_CORNER_DAE = """<?xml version="1.0"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
 <asset><unit meter="1"/><up_axis>Y_UP</up_axis></asset>
 <library_geometries><geometry id="g"><mesh>
  <source id="g-p"><float_array id="g-pa" count="9">0 0 0 1 0 0 0 1 0</float_array>
   <technique_common><accessor source="#g-pa" count="3" stride="3">
    <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
   </accessor></technique_common></source>
  <vertices id="g-v"><input semantic="POSITION" source="#g-p"/></vertices>
  <triangles count="1"><input semantic="VERTEX" source="#g-v" offset="0"/><p>0 1 2</p></triangles>
 </mesh></geometry></library_geometries>
 <library_controllers><controller id="c"><skin source="#g">
  <source id="c-j"><Name_array id="c-ja" count="2">knee hip</Name_array>
   <technique_common><accessor source="#c-ja" count="2"><param name="JOINT" type="name"/></accessor>
   </technique_common></source>
  <source id="c-m"><float_array id="c-ma" count="32">1 0 0 -1 0 1 0 -0.5 0 0 1 0 0 0 0 1
   1 0 0 0 0 1 0 -0.5 0 0 1 0 0 0 0 1</float_array>
   <technique_common><accessor source="#c-ma" count="2" stride="16"><param type="float4x4"/></accessor>
   </technique_common></source>
  <source id="c-w"><float_array id="c-wa" count="1">1</float_array>
   <technique_common><accessor source="#c-wa" count="1"><param type="float"/></accessor></technique_common>
  </source>
  <joints><input semantic="JOINT" source="#c-j"/><input semantic="INV_BIND_MATRIX" source="#c-m"/></joints>
  <vertex_weights count="3"><input semantic="JOINT" source="#c-j" offset="0"/>
   <input semantic="WEIGHT" source="#c-w" offset="1"/><vcount>1 1 0</vcount><v>1 0 0 0</v></vertex_weights>
 </skin></controller></library_controllers>
 <library_visual_scenes><visual_scene id="scene">
  <node id="hip" name="hip" sid="hip" type="JOINT"><translate>0 0.5 0</translate>
   <node id="knee" name="knee" sid="knee" type="JOINT"><translate>1 0 0</translate></node></node>
  <node id="leg" name="leg"><instance_controller url="#c"/></node>
 </visual_scene></library_visual_scenes>
 <scene><instance_visual_scene url="#scene"/></scene>
</COLLADA>
"""


@pytest.mark.parametrize("kind", ["fbx", "dae"])
def test_a_corner_no_joint_weighs_is_drawn_where_the_file_puts_it(tmp_path, kind):
    # The triangle (0,0,0) (1,0,0) (0,1,0), its last corner weighed by no joint: drawn whole in the bind pose.
    if kind == "fbx":
        path = ROOT / "tests" / "fixtures" / "fbx" / "skin_unweighted_corner.fbx"
    else:
        path = tmp_path / "leg.dae"
        path.write_text(UNWEIGHTED_CORNER_DAE)
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(path), figure, {"BASE_SCALE": 1.0})
    assert figure.meshCount() == 1
    pixels = covered(render(figure, 0.0))
    # Half a unit square at 0.6 x SIZE / 2 pixels per unit, its corners at x 0..1, y 0..1 of the scene.
    assert len(pixels) == pytest.approx(0.5 * (0.6 * SIZE / 2) ** 2, rel=0.1)
    xs, ys = [x for x, _ in pixels], [y for _, y in pixels]
    assert min(xs) == pytest.approx(SIZE / 2 * (1 - 0.6), abs=2)
    assert max(xs) == pytest.approx(SIZE / 2, abs=2)
    assert min(ys) == pytest.approx(SIZE / 2 * (1 - 0.3), abs=2)  # the corner at y = 1, top row first
    assert max(ys) == pytest.approx(SIZE / 2 * (1 + 0.3), abs=2)
