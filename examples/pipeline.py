#!/usr/bin/python3
"""A content pipeline over the bundled sample assets, in sections.

Archive: packs examples/assets/ into a .trvd database archive with _oruTools.compressFolder, reads every
file back through the engine's database reader (oruCore.readDatabase), checks the bytes against the
originals and prints a table of files, sizes and packed sizes.
Model: loads the skinned, textured arm (scenes/arm.dae) into an editable figure and prints its meshes,
joints, the size and hierarchy groups of its compiled skeleton blob, materials (parameters, textures, render
states), texture sources, lights and cameras, the base animation, and the user channels of its animated
material colour with their tracks.
Animation: adds the clip scenes/arm_wave.dae to that figure as an additive animation, then has the figure
compile its animations into animation blocks and prints, for the base animation and the clip, the frames,
the bytes the joint tracks take as raw floats (frames x joint tracks x 40), the block's bytes and its frame
sets (the runs of frames the evaluator fetches at once). Then poses the figure: the elbow's world position at
five times of the base animation, again with the clip layered in slot 1, and with slot 0 emptied the largest
deviation of the arm's skinning matrices from the identity.
FBX model: loads the same arm saved as ASCII FBX (scenes/arm.fbx) into a new figure and prints its meshes,
materials with their DiffuseColor, and joints with their parents and inverse-bind matrices.
Drawing: renders the arm, textured with the checker its material names, at t = 0 and t = 1 of its base
animation off screen (oruCore.renderFigure) into 256x256 PNG files and prints the covered pixels and the angle of each silhouette's principal axis (0 and 30
degrees).
Shaders: builds the engine's shaders of two material descriptors (the default, and a lit, textured,
skinned one) with oruCore.shader and prints their vertex inputs and material parameters.
Textures: converts textures/checker.png into .trvi textures for platform 0 (BC1/BC3) and platform 2
(ETC2) and prints each file's format, size and mip levels, and whether the image has alpha.

Run it with scripts/demo, or directly once the modules are built:
    PYTHONPATH=build/python /usr/bin/python3 examples/pipeline.py [--out DIR]
The outputs (archive, pictures, textures) are kept in DIR, by default examples/out/ (which git ignores).
"""
import argparse
import math
import os
import pathlib
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("TRV_MODULE_DIR", str(ROOT / "build" / "python")))

import oruCore  # noqa: E402  (the host module comes first: _oruTools needs it)
import _oruTools  # noqa: E402

ASSETS = ROOT / "examples" / "assets"
OUT = ROOT / "examples" / "out"


def human(size):
    return f"{size:,}".replace(",", " ")


def print_table(headers, rows, right=()):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    def line(cells):
        return "  ".join(str(c).rjust(w) if i in right else str(c).ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    print(line(headers))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))


def source_files(folder):
    """{relative '/'-separated name: bytes} of every non-empty file under folder (what an archive holds)."""
    files = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file() and path.stat().st_size > 0:
            files[path.relative_to(folder).as_posix()] = path.read_bytes()
    return files


def archive_entries(archive):
    """{name: (original size, packed size)} from the archive's own tables (header, entries, name blob)."""
    data = archive.read_bytes()
    _, _, count, blob_size = struct.unpack_from("<4I", data, 0)
    entries = [struct.unpack_from("<3I", data, 16 + 12 * i) for i in range(count)]
    nodes = [struct.unpack_from("<hHHHI", data, 16 + 12 * count + 12 * i) for i in range(count)]
    blob = data[16 + 24 * count:16 + 24 * count + blob_size]
    result = {}
    for _bit, file_id, _link0, _link1, offset in nodes[1:]:
        name = blob[offset:blob.index(b"\0", offset)].decode()
        _, original, packed = entries[file_id]
        result[name] = (original, packed)
    return result


# ---- Section: archive ----

def section_archive(out_dir):
    print("== Archive: examples/assets -> .trvd")
    originals = source_files(ASSETS)
    archive_name = out_dir / "assets"
    _oruTools.compressFolder(str(ASSETS), str(archive_name))
    archive = archive_name.with_suffix(".trvd")
    if not archive.is_file():
        print(f"compressFolder wrote no archive at {archive}", file=sys.stderr)
        return False

    read_back = oruCore.readDatabase(str(archive))
    entries = archive_entries(archive)
    rows = []
    ok = True
    for name, data in originals.items():
        same = read_back.get(name) == data
        ok &= same
        original, packed = entries.get(name, (0, 0))
        ratio = f"{packed / original:.2f}" if original else "-"
        rows.append((name, human(len(data)), human(packed), ratio, "ok" if same else "DIFFERS"))
    extra = sorted(set(read_back) - set(originals))
    ok &= not extra
    total = sum(len(d) for d in originals.values())
    packed_total = sum(p for _, p in entries.values())
    rows.append(("total", human(total), human(packed_total), f"{packed_total / total:.2f}", ""))
    print_table(("file", "size", "packed", "ratio", "read back"), rows, right=(1, 2, 3))
    archive_size = archive.stat().st_size
    print(f"{len(originals)} files, archive {archive} is {human(archive_size)} bytes "
          f"({archive_size / total:.2f} of the originals, tables included)")
    if extra:
        print(f"the archive holds files that are not in the folder: {extra}", file=sys.stderr)
    if not ok:
        print("archive read-back FAILED", file=sys.stderr)
    return ok


# ---- Section: model and animation ----

def section_model_and_animation(out_dir):
    print("\n== Model: scenes/arm.dae -> editable figure")
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(ASSETS / "scenes" / "arm.dae"), figure, {"BASE_SCALE": 1.0})
    if figure.meshCount() == 0 or figure.jointCount() == 0:
        print("loadModel filled no mesh or no skeleton", file=sys.stderr)
        return False
    rows = []
    for i in range(figure.meshCount()):
        mesh = figure.mesh(i)
        attributes = " ".join(a["name"] for a in mesh["attributes"])
        rows.append((mesh["name"], mesh["vertexCount"], mesh["triangleCount"], attributes))
    print_table(("mesh", "vertices", "triangles", "attributes"), rows, right=(1, 2))
    joints = figure.joints()
    names = [j["name"] for j in joints]
    print("joints: " + ", ".join(f"{j['name']} (parent {names[j['parent']] if j['parent'] >= 0 else '-'})"
                                 for j in joints))
    blob = figure.skeletonBlob()
    if blob is None:
        print("the arm's skeleton did not compile", file=sys.stderr)
        return False
    groups = " ".join("[" + " ".join(names[j] for j in group) + "]" for group in hierarchy_groups(blob))
    print(f"skeleton blob: {len(blob)} bytes, hierarchy groups {groups}")
    base = figure.baseAnimation()
    if base is None:
        print("loadModel made no base animation", file=sys.stderr)
        return False
    print(f"base animation: {base['frameCount']} frames, {base['endTime'] - base['startTime']:.2f} s, "
          f"{base['jointTrackCount']} joint tracks, {base['userChannelTrackCount']} user-channel tracks")
    if not print_materials(figure, ASSETS / "scenes"):
        return False
    print_lights_and_cameras(figure)
    if not print_user_channels(figure, base):
        return False

    print("\n== Animation: scenes/arm_wave.dae -> additive clip")
    _oruTools.loadAnimation(str(ASSETS / "scenes" / "arm_wave.dae"), figure)
    clips = figure.animations()
    if not clips:
        print("loadAnimation added no clip", file=sys.stderr)
        return False
    print_table(("clip", "frames", "seconds", "joint tracks", "user-channel tracks used"),
                [(c["name"], c["frameCount"], f"{c['endTime'] - c['startTime']:.2f}", c["jointTrackCount"],
                  f"{sum(t['weight'] > 0 for t in c['userChannelTracks'])} of {c['userChannelTrackCount']}")
                 for c in clips], right=(1, 2, 3, 4))
    if not print_animation_blocks(figure, base, clips):
        return False
    return print_posing(figure)


def print_posing(figure):
    """Poses the arm: the elbow's world position at five times of the base animation, again with the
    arm_wave clip layered in slot 1, then with slot 0 emptied (the bind pose) the largest deviation of the
    skinning matrices from the identity."""
    names = [j["name"] for j in figure.joints()]
    elbow = names.index("elbow")
    times = [0.0, 0.25, 0.5, 0.75, 1.0]
    rows = []
    figure.bindAnimation(0, ".BaseAnime")
    for layered in (False, True):
        figure.bindAnimation(1, "arm_wave" if layered else None)
        for seconds in times:
            figure.setAnimationTime(0, seconds)
            if layered:
                figure.setAnimationTime(1, seconds)
            matrix = figure.pose()[elbow]
            rows.append(("+ arm_wave" if layered else ".BaseAnime", f"{seconds:.2f}",
                         *(f"{matrix[r][3]:.3f}" for r in range(3))))
    print("posed elbow (world position):")
    print_table(("animation", "seconds", "x", "y", "z"), rows, right=(1, 2, 3, 4))
    figure.bindAnimation(1, None)
    figure.bindAnimation(0, None)
    deviation = max(abs(value - (1.0 if r == c else 0.0))
                    for joint in (names.index("shoulder"), elbow)
                    for r, row in enumerate(figure.skinningMatrices()[joint]) for c, value in enumerate(row))
    print(f"slot 0 empty: largest deviation of the arm's skinning matrices from the identity {deviation:.6f}")
    return deviation < 1e-5


def block_frame_sets(block):
    """(first frame, frames after it) of each frame set of an animation block: the header's set count (u16
    at 18) and its self-relative FrameSetInfo offset (u32 at 52)."""
    (count,) = struct.unpack_from("<H", block, 18)
    (offset,) = struct.unpack_from("<I", block, 52)
    return [struct.unpack_from("<2H", block, 52 + offset + 4 * i) for i in range(count)]


def print_animation_blocks(figure, base, clips):
    """Prints each animation's compiled block beside its size as raw floats (a quaternion, a translation
    and a scale per joint and frame); False when one did not compile."""
    rows = []
    for name, animation in [(None, base)] + [(c["name"], c) for c in clips]:
        block = figure.animationBlock(name)
        if block is None or block[:4] != b"40AE":
            print(f"animation {name or '.BaseAnime'} did not compile into a block", file=sys.stderr)
            return False
        frames = animation["frameCount"]
        raw = frames * animation["jointTrackCount"] * 40
        sets = " ".join(f"{first}-{first + n}" for first, n in block_frame_sets(block))
        rows.append((name or ".BaseAnime", frames, raw, len(block), f"{len(block) / raw:.2f}", sets))
    print("animation blocks:")
    print_table(("animation", "frames", "raw floats", "block", "ratio", "frame sets"), rows, right=(1, 2, 3, 4))
    return True


WRAPS = ["WRAP", "MIRROR", "CLAMP", "BORDER"]
FILTERS = ["LINEAR", "NEAREST", "NEAREST_MIPMAP_NEAREST", "LINEAR_MIPMAP_NEAREST", "NEAREST_MIPMAP_LINEAR",
           "LINEAR_MIPMAP_LINEAR"]


def hierarchy_groups(blob):
    """The joints of each entry of a skeleton blob's hierarchy, which pads short entries by repeating the
    last joint: joints in one group are evaluated together, after every group before it."""
    (entries,) = struct.unpack_from("<H", blob, 20)
    groups = []
    for e in range(entries):
        pairs = struct.unpack_from("<8H", blob, 64 + 16 * e)
        group = []
        for joint in pairs[0::2]:
            if joint not in group:
                group.append(joint)
        groups.append(group)
    return groups


def code_name(names, code):
    return names[code] if code < len(names) else str(code)


def sampler_text(value, sources):
    """A sampler parameter: its texture path, then the wraps and filters its sampler word holds."""
    word = value["samplerBits"]
    fields = [code_name(WRAPS, word & 7), code_name(WRAPS, word >> 3 & 7), code_name(FILTERS, word >> 6 & 7),
              code_name(FILTERS, word >> 9 & 7), code_name(FILTERS, word >> 12 & 7)]
    index = value["textureSource"]
    path = sources[index]["path"] if word and index < len(sources) else "(no texture)"
    return f"{path}  wrap {fields[0]}/{fields[1]}  min {fields[2]} mag {fields[3]} mip {fields[4]}"


def param_text(param, sources):
    if param["type"] == 0:
        return sampler_text(param["value"], sources)
    return "(" + ", ".join(f"{v:.2f}" for v in param["value"]) + ")"


def print_materials(figure, document_folder):
    """Prints each material (shader, pass, parameters by name, states by name) and the texture sources
    resolved against the document's folder; False when a mesh names a material the figure lacks."""
    materials = [figure.material(i) for i in range(figure.materialCount())]
    names = {m["nameHash"] for m in materials}
    missing = [figure.mesh(i)["name"] for i in range(figure.meshCount()) if figure.mesh(i)["materialHash"] not in names]
    if missing:
        print(f"meshes without their material: {', '.join(missing)}", file=sys.stderr)
        return False
    sources = figure.textureSources()
    for m in materials:
        kind = {2: "opaque", 4: "blended"}.get(m["pass"], str(m["pass"]))
        print(f"material {m['name']}: shader {m['shaderName']}, {kind} pass")
        for param in m["params"]:
            print(f"  {param['name'] or hex(param['nameHash'])}: {param_text(param, sources)}")
        for state in m["states"]:
            print(f"  state {state['name']}: {', '.join(hex(v) if v > 9 else str(v) for v in state['values'])}")
    for index, source in enumerate(sources):
        resolved = (document_folder / source["path"]).resolve()
        found = "found" if resolved.is_file() else "MISSING"
        shown = resolved.relative_to(ROOT) if resolved.is_relative_to(ROOT) else resolved
        print(f"texture source {index}: {source['path']} -> {shown} ({found})")
    return True


LIGHT_KINDS = ["point", "spot", "ambient"]


def print_lights_and_cameras(figure):
    nodes = {j["nameHash"]: j["name"] for j in figure.joints()}
    lights = figure.lights()
    if lights:
        print_table(("light", "kind", "index", "colour", "intensity", "range"),
                    [(nodes.get(l["nodeNameHash"], hex(l["nodeNameHash"])),
                      code_name(LIGHT_KINDS, l["type"]), l["indexInType"],
                      " ".join(f"{c:.2f}" for c in l["color"]), f"{l['intensity']:.2f}", f"{l['range']:g}")
                     for l in lights], right=(2, 4, 5))
    cameras = figure.cameras()
    if cameras:
        print_table(("camera", "projection", "view", "near", "far", "aspect view"),
                    [(nodes.get(c["nodeNameHash"], hex(c["nodeNameHash"])),
                      "orthographic" if c["orthographic"] else "perspective", f"{c['fieldOfView']:g}",
                      f"{c['nearClip']:g}", f"{c['farClip']:g}", f"{c['aspectFieldOfView']:g}")
                     for c in cameras], right=(2, 3, 4, 5))


def print_user_channels(figure, base):
    """Prints the figure's user channels (here the material colour animated by armPaint_DiffuseColor) beside
    the base animation's track of each; False when the model gave none or a track is missing."""
    channels = figure.userChannels()
    tracks = {(t["nodeNameHash"], t["channelNameHash"]): t for t in base["userChannelTracks"]}
    if not channels:
        print("loadModel made no user channel", file=sys.stderr)
        return False
    material_names = {figure.material(i)["nameHash"]: figure.material(i)["name"] for i in range(figure.materialCount())}
    owners = {}
    for i in range(figure.meshCount()):
        mesh = figure.mesh(i)
        owners.setdefault(mesh["materialHash"], []).append(mesh["name"])
    rows = []
    for channel in channels:
        node, channel_id = channel["nodeNameHash"], channel["channelNameHash"]
        track = tracks.get((node, channel_id))
        if track is None:
            print(f"user channel {node:#010x}/{channel_id} has no track in the base animation", file=sys.stderr)
            return False
        meshes = owners.get(node)
        owner = material_names.get(node, f"{node:#010x}") + (f" (material of {', '.join(meshes)})" if meshes else "")
        keys = "  ".join(f"{time:.2f}: {value:.2f}" for time, value in track["keys"])
        rows.append((owner, channel_id, f"{track['weight']:.1f}", keys))
    print("user channels and their base-animation tracks:")
    print_table(("node", "channel", "weight", "keys (seconds: value)"), rows, right=(1, 2))
    return True


# ---- Section: FBX model ----

def section_fbx_model(_out_dir):
    print("\n== FBX model: scenes/arm.fbx -> editable figure")
    figure = oruCore.editableFigure()
    sys.stdout.flush()  # the loader's report goes straight to standard output
    _oruTools.loadModel(str(ASSETS / "scenes" / "arm.fbx"), figure, {})
    if figure.materialCount() == 0 or figure.jointCount() == 0 or figure.meshCount() == 0:
        print("loadModel filled no material, no skeleton or no mesh from the FBX file", file=sys.stderr)
        return False
    material_names = {figure.material(i)["nameHash"]: figure.material(i)["name"]
                      for i in range(figure.materialCount())}
    rows = []
    for i in range(figure.meshCount()):
        mesh = figure.mesh(i)
        material = material_names.get(mesh["materialHash"])
        if material is None:
            print(f"FBX mesh {mesh['name']} names a material the figure lacks", file=sys.stderr)
            return False
        rows.append((mesh["name"], material, mesh["vertexCount"], mesh["triangleCount"],
                     " ".join(a["name"] for a in mesh["attributes"])))
    print_table(("mesh", "material", "vertices", "triangles", "attributes"), rows, right=(2, 3))
    for i in range(figure.materialCount()):
        material = figure.material(i)
        kind = {2: "opaque", 4: "blended"}.get(material["pass"], str(material["pass"]))
        diffuse = next((p["value"] for p in material["params"] if p["name"] == "DiffuseColor"), None)
        shown = "(" + ", ".join(f"{v:.2f}" for v in diffuse) + ")" if diffuse else "(none)"
        print(f"FBX material {material['name']}: {kind} pass, DiffuseColor {shown}")
    joints = figure.joints()
    names = [j["name"] for j in joints]
    rows = []
    for joint, matrix in zip(joints, figure.inverseBindMatrices()):
        parent = names[joint["parent"]] if joint["parent"] >= 0 else "-"
        rows_text = " | ".join(" ".join(f"{v:.2f}" for v in matrix[r * 4:r * 4 + 4]) for r in range(3))
        rows.append((joint["name"], parent, rows_text))
    print_table(("joint", "parent", "inverse bind (rows of 3x4)"), rows)
    return True


# ---- Section: drawing ----

DRAW_SIZE = 256
# Row vectors: the arm (0..2 along x, raised up to 30 degrees) scaled by 0.6 and moved to the middle.
DRAW_VIEW_PROJECTION = (0.6, 0, 0, 0, 0, 0.6, 0, 0, 0, 0, 0.1, 0, -0.6, -0.3, 0, 1)


def write_png(path, width, height, rgba):
    """An 8-bit RGBA PNG of rows top first: signature, IHDR, one zlib-compressed IDAT, IEND."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    stride = width * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                     + chunk(b"IEND", b""))


def silhouette_angle(points):
    """The angle in degrees of the covered pixels' principal axis, counter-clockwise from +x (y up)."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    syy = sum((y - my) ** 2 for _, y in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    return math.degrees(0.5 * math.atan2(2 * sxy, sxx - syy))


def section_drawing(out_dir):
    print("\n== Drawing: the arm at two times of its base animation -> PNG")
    figure = oruCore.editableFigure()
    _oruTools.loadModel(str(ASSETS / "scenes" / "arm.dae"), figure, {"BASE_SCALE": 1.0})
    rows = []
    angles = []
    for seconds in (0.0, 1.0):
        try:
            # The material's texture source is relative to the document's folder.
            image = oruCore.renderFigure(figure, DRAW_SIZE, DRAW_SIZE, DRAW_VIEW_PROJECTION, seconds,
                                         textureFolder=ASSETS / "scenes")
        except RuntimeError as error:
            print(f"no drawing on this machine: {error}")
            return True
        points = [(i % DRAW_SIZE, -(i // DRAW_SIZE)) for i in range(DRAW_SIZE * DRAW_SIZE) if image[4 * i + 3]]
        if not points:
            print(f"the arm drew nothing at t = {seconds}", file=sys.stderr)
            return False
        path = out_dir / f"arm_t{seconds:g}.png"
        write_png(path, DRAW_SIZE, DRAW_SIZE, image)
        angle = silhouette_angle(points)
        angles.append(angle)
        rows.append((f"{seconds:.1f}", len(points), f"{angle:.1f}", path.name))
    print_table(("seconds", "covered pixels", "angle (degrees)", "image"), rows, right=(1, 2))
    print(f"images in {out_dir}")
    return abs(angles[0]) < 1.0 and abs(angles[1] - 30.0) < 1.0


# ---- Section: shaders ----

# Shader descriptors by their hexadecimal names: the default material, and a lit (one directional lamp),
# colour-textured, specular, skinned one (four influences).
SHADERS = [("default", "6000000000000000"), ("lit, textured, skinned", "6000000000802029")]


def section_shaders(_out_dir):
    print("== Shaders: generated programs and their inputs")
    for label, name in SHADERS:
        try:
            shader = oruCore.shader(name)
        except ValueError as error:
            print(f"shader {name} ({label}): {error}", file=sys.stderr)
            return False
        vertex_lines = sum(1 for line in shader["vertexSource"].splitlines() if line.strip())
        fragment_lines = sum(1 for line in shader["fragmentSource"].splitlines() if line.strip())
        print(f"{name} ({label}): {vertex_lines} + {fragment_lines} non-blank lines of GLSL, "
              f"{len(shader['globals'])} context-supplied uniforms")
        print(f"  vertex inputs: {', '.join(shader['attributes'])}")
        rows = [(p["name"], TYPE_NAMES.get(p["type"], str(p["type"])), "" if p["unit"] is None else p["unit"])
                for p in shader["locals"]]
        if rows:
            print_table(["material parameter", "type", "unit"], rows, right=(2,))
        else:
            print("  no material parameters")
    return True


TYPE_NAMES = {0: "sampler2D", 1: "float", 2: "vec2", 3: "vec3", 4: "vec4", 16: "mat4", 101: "other"}


# ---- Section: textures ----

KTX_FORMATS = {0x83F0: "BC1", 0x83F3: "BC3", 0x9274: "ETC2 RGB", 0x9278: "ETC2 RGBA"}


def section_textures(out_dir):
    print("\n== Textures: textures/checker.png -> .trvi")
    source = ASSETS / "textures" / "checker.png"
    rows = []
    ok = True
    for platform in (0, 2):
        output = out_dir / f"checker_p{platform}"
        _oruTools.convertTextureToPlatform(str(source), str(output), platform, 0, 0)
        print()
        texture = output.with_suffix(".trvi")
        if not texture.is_file():
            print(f"no texture written for platform {platform}", file=sys.stderr)
            ok = False
            continue
        header = texture.read_bytes()[:64]
        internal, = struct.unpack_from("<I", header, 28)
        width, height = struct.unpack_from("<2I", header, 36)
        levels, = struct.unpack_from("<I", header, 56)
        rows.append((texture.name, platform, KTX_FORMATS.get(internal, hex(internal)), f"{width}x{height}",
                     levels, human(texture.stat().st_size)))
    print_table(("texture", "platform", "format", "size", "levels", "bytes"), rows, right=(1, 4, 5))
    print(f"isAlpha(checker.png) = {_oruTools.isAlpha(str(source))}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help=f"folder for the outputs, kept (default: {OUT.relative_to(ROOT)})")
    args = parser.parse_args()
    out_dir = pathlib.Path(args.out) if args.out else OUT
    out_dir.mkdir(parents=True, exist_ok=True)
    sections = [section_archive, section_model_and_animation, section_fbx_model, section_drawing,
                section_shaders, section_textures]
    results = [section(out_dir) for section in sections]
    print(f"\noutputs kept in {out_dir}")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
