"""Where small COLLADA scenes draw their triangles: each corner skinned by figure.skinningMatrices(), in the
bind pose and with the base animation bound, against corners worked by hand from the document's own
composition of node transforms (scaled parents, MAYA scale compensation, nodes instanced twice)."""
import struct

import pytest

import _oruTools
import oruCore

NONE = 0xFFFFFFFF

# The triangle (0,0,0) (1,0,0) (0,1,0), instanced by the nodes as "#tri".
GEOMETRY = """<library_geometries><geometry id="tri" name="tri"><mesh>
  <source id="tri-p"><float_array id="tri-pa" count="9">0 0 0 1 0 0 0 1 0</float_array>
   <technique_common><accessor source="#tri-pa" count="3" stride="3">
    <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
   </accessor></technique_common></source>
  <vertices id="tri-v"><input semantic="POSITION" source="#tri-p"/></vertices>
  <triangles count="1"><input semantic="VERTEX" source="#tri-v" offset="0"/><p>0 1 2</p></triangles>
 </mesh></geometry></library_geometries>"""

TRI = '<instance_geometry url="#tri"/>'


def maya(compensate):
    return ("<extra><technique profile=\"MAYA\"><segment_scale_compensate>" + compensate
            + "</segment_scale_compensate></technique></extra>")


def document(scene, library_nodes="", animations=""):
    return ('<?xml version="1.0"?>\n<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" '
            'version="1.4.1"><asset><unit meter="1"/><up_axis>Y_UP</up_axis></asset>' + GEOMETRY
            + (f"<library_nodes>{library_nodes}</library_nodes>" if library_nodes else "")
            + (f"<library_animations>{animations}</library_animations>" if animations else "")
            + f'<library_visual_scenes><visual_scene id="scene">{scene}</visual_scene></library_visual_scenes>'
            '<scene><instance_visual_scene url="#scene"/></scene></COLLADA>')


def scale_animation(node, keys):
    """An animation of node's <scale sid="s"> from (1,1,1) at 0 s to keys at 1 s."""
    outputs = "1 1 1 " + " ".join(str(k) for k in keys)
    return (f'<animation id="{node}-anim"><source id="{node}-in"><float_array id="{node}-in-a" count="2">0 1'
            f'</float_array><technique_common><accessor source="#{node}-in-a" count="2"><param name="TIME" '
            f'type="float"/></accessor></technique_common></source><source id="{node}-out"><float_array '
            f'id="{node}-out-a" count="6">{outputs}</float_array><technique_common><accessor '
            f'source="#{node}-out-a" count="2" stride="3"><param name="X" type="float"/><param name="Y" '
            f'type="float"/><param name="Z" type="float"/></accessor></technique_common></source>'
            f'<source id="{node}-i"><Name_array id="{node}-i-a" count="2">LINEAR LINEAR</Name_array>'
            f'<technique_common><accessor source="#{node}-i-a" count="2"><param name="INTERPOLATION" '
            f'type="name"/></accessor></technique_common></source><sampler id="{node}-s"><input '
            f'semantic="INPUT" source="#{node}-in"/><input semantic="OUTPUT" source="#{node}-out"/><input '
            f'semantic="INTERPOLATION" source="#{node}-i"/></sampler><channel source="#{node}-s" '
            f'target="{node}/s"/></animation>')


# (case, document, {time: triangles}): the bind pose and time 0 of the base animation place the triangles
# at the time-0 entry.
CASES = [
    # Scale (2,1,1), the child turned 90 degrees about z: the child's x axis lies along the parent's
    # unstretched y, its y axis along the stretched x.
    ("scaled parent",
     document('<node id="p" name="p"><scale>2 1 1</scale>'
              f'<node id="c" name="c"><rotate>0 0 1 90</rotate>{TRI}</node></node>'),
     {0.0: [((0, 0, 0), (0, 1, 0), (-2, 0, 0))]}),
    ("uniform scale",
     document(f'<node id="p" name="p"><scale>2 2 2</scale><node id="c" name="c"><translate>1 0 0</translate>'
              f'{TRI}</node></node>'),
     {0.0: [((2, 0, 0), (4, 0, 0), (2, 2, 0))]}),
    # Compensated: the child's place follows the whole parent, its size drops the parent's own scale.
    ("maya compensation true",
     document(f'<node id="p" name="p"><scale>2 2 2</scale><node id="c" name="c"><translate>1 0 0</translate>'
              f'{TRI}{maya("1")}</node></node>'),
     {0.0: [((2, 0, 0), (3, 0, 0), (2, 1, 0))]}),
    ("maya compensation false",
     document(f'<node id="p" name="p"><scale>2 2 2</scale><node id="c" name="c"><translate>1 0 0</translate>'
              f'{TRI}{maya("0")}</node></node>'),
     {0.0: [((2, 0, 0), (4, 0, 0), (2, 2, 0))]}),
    # S(2,1,1) . R(z, 90) . S(1,3,1) . T(1,0,0).
    ("nested scales",
     document('<node id="a" name="a"><scale>2 1 1</scale><node id="b" name="b"><rotate>0 0 1 90</rotate>'
              f'<scale>1 3 1</scale><node id="c" name="c"><translate>1 0 0</translate>{TRI}</node></node>'
              '</node>'),
     {0.0: [((0, 1, 0), (0, 2, 0), (-6, 1, 0))]}),
    # One library node with a child, instanced under a node at x = -5 and under one at x = +5 that is
    # stretched along x.
    ("node instanced under two parents",
     document('<node id="left" name="left"><translate>-5 0 0</translate><instance_node url="#shared"/></node>'
              '<node id="right" name="right"><translate>5 0 0</translate><scale>2 1 1</scale>'
              '<instance_node url="#shared"/></node>',
              library_nodes=f'<node id="shared" name="shared">{TRI}<node id="tip" name="tip">'
              f'<translate>0 0 1</translate>{TRI}</node></node>'),
     {0.0: [((-5, 0, 0), (-4, 0, 0), (-5, 1, 0)), ((-5, 0, 1), (-4, 0, 1), (-5, 1, 1)),
            ((5, 0, 0), (7, 0, 0), (5, 1, 0)), ((5, 0, 1), (7, 0, 1), (5, 1, 1))]}),
    # The parent's scale keyed from (1,1,1) to (2,1,1): the child's triangle stretches with it.
    ("animated scaled parent",
     document('<node id="p" name="p"><scale sid="s">1 1 1</scale>'
              f'<node id="c" name="c"><rotate>0 0 1 90</rotate>{TRI}</node></node>',
              animations=scale_animation("p", (2, 1, 1))),
     {0.0: [((0, 0, 0), (0, 1, 0), (-1, 0, 0))], 1.0: [((0, 0, 0), (0, 1, 0), (-2, 0, 0))]}),
]


def attribute(mesh, name):
    return next((a for a in mesh["attributes"] if a["name"] == name), None)


def world_triangles(figure):
    """Every triangle of every mesh, its corners skinned by the figure's current skinning matrices."""
    skinning = figure.skinningMatrices()
    triangles = []
    for i in range(figure.meshCount()):
        mesh = figure.mesh(i)
        stride, count = mesh["stride"], mesh["vertexCount"]
        words = struct.unpack(f"<{stride * count}f", mesh["vertices"])
        position = attribute(mesh, "Position")["offset"]
        weights = attribute(mesh, "Weights")["offset"]
        joints = struct.unpack(f"<{4 * count}I", mesh["jointIndices"])
        index_format = "I" if mesh["indexSize"] == 4 else "H"
        indices = struct.unpack(f"<{3 * mesh['triangleCount']}{index_format}", mesh["indices"])

        def corner(v):
            p = words[v * stride + position:v * stride + position + 3]
            out = [0.0, 0.0, 0.0]
            for k in range(4):
                j, w = joints[4 * v + k], words[v * stride + weights + k]
                if j == NONE or w == 0.0:
                    continue
                for r in range(3):
                    row = skinning[j][r]
                    out[r] += w * (row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3])
            return tuple(out)

        for t in range(mesh["triangleCount"]):
            triangles.append(tuple(corner(v) for v in indices[3 * t:3 * t + 3]))
    return triangles


def canonical(triangles):
    """The triangles in a fixed order, each turned (keeping its winding) to start at its least corner."""
    out = []
    for tri in triangles:
        rounded = [tuple(round(x, 3) + 0.0 for x in c) for c in tri]
        first = rounded.index(min(rounded))
        out.append((tri[first:] + tri[:first], rounded[first:] + rounded[:first]))
    return [exact for exact, _ in sorted(out, key=lambda pair: pair[1])]


def assert_triangles(got, want, tolerance):
    got, want = canonical(got), canonical(want)
    assert len(got) == len(want), got
    for g, w in zip(got, want):
        for gc, wc in zip(g, w):
            assert gc == pytest.approx(wc, abs=tolerance), (got, want)


@pytest.mark.parametrize("case, text, expected", CASES, ids=[c[0] for c in CASES])
def test_triangles_land_where_the_document_composes_them(tmp_path, case, text, expected):
    path = tmp_path / "scene.dae"
    path.write_text(text)
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(path), figure, {"BASE_SCALE": 1.0})
    assert figure.meshCount() > 0, case

    figure.bindAnimation(0, None)  # the bind pose: the time-0 placement without an animation
    assert_triangles(world_triangles(figure), expected[0.0], 1e-5)

    figure.bindAnimation(0, ".BaseAnime")
    for time, triangles in expected.items():
        figure.setAnimationTime(0, time)
        assert_triangles(world_triangles(figure), triangles, 2e-3)  # the compile tolerance


def test_each_instance_of_a_shared_node_is_a_joint_of_its_own(tmp_path):
    _, text, _ = next(c for c in CASES if c[0] == "node instanced under two parents")
    path = tmp_path / "scene.dae"
    path.write_text(text)
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(path), figure, {"BASE_SCALE": 1.0})
    joints = figure.joints()
    names = [j["name"] for j in joints]
    assert sorted(names) == ["left", "right", "shared", "shared_cpy", "tip", "tip_cpy"]
    parent = {j["name"]: names[j["parent"]] if j["parent"] >= 0 else None for j in joints}
    assert {parent["shared"], parent["shared_cpy"]} == {"left", "right"}
    assert parent["tip"] == "shared" and parent["tip_cpy"] == "shared_cpy"
