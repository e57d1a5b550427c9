"""examples/pipeline.py, the README's demo: every section runs and reports success."""
import math
import os
import subprocess
import sys

import pytest

from conftest import MODULE_DIR, ROOT


def test_pipeline_example_packs_and_reads_back_the_sample_assets(tmp_path):
    env = dict(os.environ, TRV_MODULE_DIR=str(MODULE_DIR))
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "pipeline.py"), "--out", str(tmp_path)],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    rows = [line.split() for line in result.stdout.splitlines()]
    packed = {row[0] for row in rows if row and row[-1] == "ok"}
    assert {"README.txt", "scenes/quad.dae", "textures/checker.png", "config/pipeline.ini"} <= packed
    assert not any(row and row[-1] == "DIFFERS" for row in rows)
    assert (tmp_path / "assets.trvd").is_file()

    # The arm's material colour animation: four user channels of the arm's material, each with its base track
    # from the pale colour at 0 s to the red one at 1 s; the clip leaves them unused.
    lines = result.stdout.splitlines()
    # The arm's compiled skeleton: 5 joints and 4 user channels; the elbow waits for its shoulder.
    assert "skeleton blob: 416 bytes, hierarchy groups [shoulder bulb fill eye] [elbow]" in lines
    assert any(line.startswith("base animation: ") and line.endswith(", 4 user-channel tracks") for line in lines)
    channels = [line.split("(material of arm)")[1].split() for line in lines if "(material of arm)" in line]
    colours = [("0.90", "1.00"), ("0.80", "0.20"), ("0.70", "0.10"), ("1.00", "1.00")]
    assert channels == [[str(c), "1.0", "0.00:", start, "1.00:", end] for c, (start, end) in enumerate(colours)]
    assert ["arm_wave", "31", "1.00", "5", "0", "of", "4"] in rows  # a track per joint: arm, lamps, camera

    # Both animations compiled into blocks: 31 frames of 5 joints as raw floats take 6200 bytes; the blocks
    # hold frames 0-29 in one frame set and the last frame, which is never an intra frame, in a second.
    assert "animation blocks:" in lines
    blocks = {row[0]: row[1:] for row in rows if row and row[0] in (".BaseAnime", "arm_wave") and len(row) > 5}
    assert set(blocks) == {".BaseAnime", "arm_wave"}
    for frames, raw, size, ratio, *sets in blocks.values():
        assert (frames, raw, sets) == ("31", "6200", ["0-29", "30-30"])
        assert 96 < int(size) < 6200 and ratio == f"{int(size) / 6200:.2f}"

    # The posed arm: the shoulder raises the elbow by 30 degrees over the base animation's second; with the
    # wave layered on (made relative to the base) the shoulder holds still and the elbow turns in place; with
    # slot 0 empty the skinning matrices are the identity.
    assert "posed elbow (world position):" in lines
    posed = {(row[0], row[1]): [float(v) for v in row[2:]] for row in rows
             if len(row) == 5 and row[0] == ".BaseAnime" and row[1] in ("0.00", "0.25", "0.50", "0.75", "1.00")}
    layered = {row[2]: [float(v) for v in row[3:]] for row in rows if row[:2] == ["+", "arm_wave"]}
    assert len(posed) == 5 and len(layered) == 5
    for (_, seconds), position in posed.items():
        angle = math.radians(30 * float(seconds))
        assert position == pytest.approx([math.cos(angle), math.sin(angle), 0], abs=2e-3)
    assert all(position == pytest.approx([1, 0, 0], abs=2e-3) for position in layered.values())
    deviation = [line for line in lines if line.startswith("slot 0 empty: largest deviation")]
    assert len(deviation) == 1 and float(deviation[0].split()[-1]) < 1e-5

    # The shader section: both descriptors build, with their vertex inputs and material parameters.
    assert "  vertex inputs: Position" in lines
    assert "  vertex inputs: Position, Normal, Texcoord0, Indices, Weights" in lines
    assert ["ColorSampler", "sampler2D", "0"] in rows and ["SpecularPower", "float"] in rows

    # The textured arm's materials, texture source, lights and camera.
    assert "material armPaint: shader 6000000000802420, opaque pass" in lines
    assert ("  ColorSampler: ../textures/checker.png  wrap CLAMP/MIRROR  min LINEAR_MIPMAP_LINEAR mag LINEAR"
            " mip LINEAR_MIPMAP_LINEAR") in lines
    assert "  DiffuseColor: (1.00, 1.00, 1.00, 1.00)" in lines  # the texture gives the colour
    assert "material armGlass: shader 6100000000000420, blended pass" in lines
    assert "  DiffuseColor: (0.30, 0.50, 0.90, 0.50)" in lines and "  state blend_enable: 1" in lines
    assert "texture source 0: ../textures/checker.png -> examples/assets/textures/checker.png (found)" in lines
    assert ["bulb", "point", "0", "1.00", "0.90", "0.80", "1.00", "10000"] in rows
    assert ["fill", "ambient", "0", "0.20", "0.20", "0.25", "1.00", "0"] in rows
    assert ["eye", "perspective", "45", "0.1", "100", "67.5"] in rows

    # The arm saved as FBX: its report, its mesh split by material into two quads (a fan of two triangles over
    # four welded corners each), its two materials with their opacity as alpha, and its two joints with the
    # elbow's inverse bind one unit back along x.
    assert "== FBX model: scenes/arm.fbx -> editable figure" in lines
    assert lines[lines.index("== FBX model: scenes/arm.fbx -> editable figure") + 1].startswith(
        "Autodesk FBX SDK version ")
    assert "Program Success!" in lines
    fbx_lines = lines[lines.index("== FBX model: scenes/arm.fbx -> editable figure"):]
    header = fbx_lines.index("mesh  material  vertices  triangles  attributes")
    attributes = ["Position", "Normal", "Texcoord0", "Indices", "Weights"]
    assert [line.split() for line in fbx_lines[header + 2:header + 4]] == [
        ["arm", "armPaint", "4", "2", *attributes], ["arm", "armGlass", "4", "2", *attributes]]
    assert fbx_lines[header + 4].startswith("FBX material ")
    assert "FBX material armPaint: opaque pass, DiffuseColor (0.90, 0.80, 0.70, 1.00)" in lines
    assert "FBX material armGlass: blended pass, DiffuseColor (0.30, 0.50, 0.90, 0.50)" in lines
    assert ["shoulder", "-", "1.00", "0.00", "0.00", "0.00", "|", "0.00", "1.00", "0.00", "0.00", "|", "0.00",
            "0.00", "1.00", "0.00"] in rows
    assert ["elbow", "shoulder", "1.00", "0.00", "0.00", "-1.00", "|", "0.00", "1.00", "0.00", "0.00", "|",
            "0.00", "0.00", "1.00", "0.00"] in rows

    # The drawn arm wears its checker (read from the document's folder), and the pictures stay where the
    # example says they are.
    assert "cannot be read" not in result.stderr, result.stderr
    assert f"images in {tmp_path}" in lines
    assert (tmp_path / "arm_t0.png").is_file() and (tmp_path / "arm_t1.png").is_file()
