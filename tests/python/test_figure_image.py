"""oruCore.editableFigure(name): a figure image packed here field by field, read back through the figure's
accessors; a missing image gives an empty figure, an unsound one is logged and leaves it empty."""
import struct
import zlib

import oruCore

GL_FLOAT, GL_INT = 0x1406, 0x1404


def name_hash(name):
    return zlib.crc32(name.encode()) ^ 0xFFFFFFFF


def pad(data, alignment=16):
    return data + b"\0" * (-len(data) % alignment)


def skeleton_blob():
    """One root joint at (1, 2, 3): header, one hierarchy entry, base pose, parent words, name hashes."""
    hierarchy = struct.pack("<8H", *([0, 0xFFFF] * 4))  # at 64
    base_pose = struct.pack("<12f", 0, 0, 0, 1, 1, 2, 3, 1, 1, 1, 1, 1)  # at 80
    parents = struct.pack("<H", 0xFFFF)  # at 128; user-channel flags (none) at 130
    hashes = struct.pack("<I", name_hash("root"))  # at 144; user-channel hashes (none) at 148
    body = hierarchy + base_pose + pad(parents) + hashes
    total = len(pad(b"\0" * 64 + body))
    header = struct.pack("<4I4H10I", 0x45533032, total, 0, 16, 1, 0, 1, 0,
                         80 - 24, 128 - 28, 144 - 32, 148 - 36, 148 - 40, 130 - 44, 0, 0, 0, 0)
    assert len(header) == 64
    return pad(header + body)


def material(key, name, params, states, spare, pass_=2):
    """A 48-byte head and its entries ((value words, name hash, type) each); the image keeps 40 + 24n."""
    entries = params + states
    head = struct.pack("<8II5B7x", 0x11110000 + key, 0, 0, 0, 0, 0, 0, key, name_hash(name), len(params),
                       len(states), spare, 0, pass_)
    body = b"".join(struct.pack("<4III", *words, hash_, type_) for words, hash_, type_ in entries)
    body += b"\0" * 24 * spare
    record = head + body
    return record[:40 + 24 * (len(entries) + spare)]


def tiny_image(palette_joint=0):
    """Version 13: no animation, one joint, a 3-vertex mesh (Position float, Texcoord0 half, Indices byte),
    materials matA (sampler on texture 0, DiffuseColor, blend_enable) and matB, texture "tex/stone"."""
    blob = skeleton_blob()  # at 96
    attributes = struct.pack("<BBHHH", 1, 0, 3, GL_FLOAT, 0) + struct.pack("<BBHHH", 5, 0, 2, 0x140B, 12) + \
        struct.pack("<BBHHH", 10, 0, 4, 0x1401, 16)
    vertices = b"".join(struct.pack("<3f2H4B", *position, *texcoord, 0, 0, 0, 0) for position, texcoord in
                        (((0, 0, 0), (0x0000, 0x0000)), ((1, 0, 0), (0x3C00, 0x0000)),
                         ((0, 1, 0), (0x3800, 0x3C00))))
    mesh_at = 96 + len(blob)
    attributes_at = mesh_at + 64
    vertices_at = attributes_at + len(pad(attributes))
    indices_at = vertices_at + len(pad(vertices))
    palette_at = indices_at + 16
    binds_at = palette_at + 16
    record = struct.pack("<4Q4I3H2B8x", vertices_at, indices_at, palette_at, attributes_at, name_hash("tri"), 3, 3,
                         name_hash("matA"), 1, 20, 3, 1, 0x08)
    mesh_area = record + pad(attributes) + pad(vertices) + pad(struct.pack("<3H", 0, 1, 2)) + \
        pad(struct.pack("<I", palette_joint))
    binds = struct.pack("<12f", 1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3)
    one, half = struct.unpack("<I", struct.pack("<f", 1.0))[0], struct.unpack("<I", struct.pack("<f", 0.5))[0]
    materials = material(1, "matA", [((0, 0, 0, 0x12), name_hash("ColorSampler"), 0),
                                     ((one, half, 0, one), name_hash("DiffuseColor"), 4)],
                         [((0, 0, 0, 0), 224, 100)], 1)
    materials += material(2, "matB", [((struct.unpack("<I", struct.pack("<f", 8.0))[0], 0, 0, 0),
                                       name_hash("SpecularPower"), 1)], [], 1)
    materials_at = binds_at + len(binds)
    strings_at = materials_at + len(pad(materials))
    names = [b"tex/stone", b"root", b"tri", b"matA", b"matB"]
    offsets, text = [], b""
    for name in names:
        offsets.append(4 * len(names) + len(text))
        text += name + b"\0"
    strings = struct.pack(f"<{len(names)}I", *offsets) + text
    header = struct.pack("<I4H6xHH2x8Q", 13, 1, 2, 0, 0, 0, 1, 96, 0, mesh_at, binds_at, materials_at, strings_at,
                         0, 0)
    assert len(header) == 88
    image = pad(header) + blob + mesh_area + binds + pad(materials) + strings
    assert len(pad(header) + blob) == mesh_at and len(pad(header) + blob + mesh_area) == binds_at
    return image


def test_packed_image_reads_back(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tiny.trvf").write_bytes(tiny_image())
    figure = oruCore.editableFigure("tiny")
    assert figure.meshNames() == ["tri"]
    assert figure.materialNames() == ["matA", "matB"]
    assert [s["path"] for s in figure.textureSources()] == ["tex/stone"]

    mesh = figure.mesh(0)
    assert [(a["name"], a["components"], a["type"], a["offset"]) for a in mesh["attributes"]] == [
        ("Position", 3, GL_FLOAT, 0), ("Texcoord0", 2, GL_FLOAT, 3), ("Indices", 4, GL_INT, 5)]
    assert (mesh["stride"], mesh["vertexCount"], mesh["triangleCount"], mesh["indexSize"]) == (9, 3, 1, 4)
    words = [struct.unpack_from("<9f", mesh["vertices"], 36 * v) for v in range(3)]
    assert [w[0:3] for w in words] == [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    assert [w[3:5] for w in words] == [(0, 0), (1, 0), (0.5, 1)]
    assert struct.unpack("<3I", mesh["indices"]) == (0, 1, 2)
    assert struct.unpack("<4I", mesh["jointIndices"][:16]) == (0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)

    first, second = figure.material(0), figure.material(1)
    assert (first["nameHash"], first["pass"]) == (name_hash("matA"), 2)
    assert (first["spareCount"], first["recordSize"]) == (1, 48 + 24 * 4)
    sampler, colour = first["params"]
    assert (sampler["name"], sampler["type"]) == ("ColorSampler", 0)
    assert sampler["value"] == {"textureSource": 0, "samplerBits": 0x12, "textureUnit": 0xFFFF, "hasTexture": True}
    assert (colour["name"], colour["value"]) == ("DiffuseColor", (1.0, 0.5, 0.0, 1.0))
    assert first["states"] == [{"id": 224, "name": "blend_enable", "values": (0,)}]
    assert (second["nameHash"], second["spareCount"]) == (name_hash("matB"), 1)
    assert [(p["nameHash"], p["value"][0]) for p in second["params"]] == [(name_hash("SpecularPower"), 8.0)]

    (joint,) = figure.joints()
    assert (joint["name"], joint["nameHash"], joint["parent"]) == ("root", name_hash("root"), -1)
    assert (joint["translation"], joint["noScaleCompensation"]) == ((1, 2, 3), False)
    (bind,) = figure.inverseBindMatrices()
    assert list(bind) == [1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3]
    assert figure.baseAnimation() is None


def test_missing_image_gives_an_empty_figure(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    figure = oruCore.editableFigure(name="absent")
    assert figure.meshCount() == 0 and figure.jointCount() == 0


def test_unsound_image_is_logged_and_leaves_the_figure_empty(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "broken.trvf").write_bytes(tiny_image(palette_joint=1))  # a palette joint past the skeleton
    figure = oruCore.editableFigure("broken")
    assert (figure.meshCount(), figure.materialCount(), figure.jointCount()) == (0, 0, 0)
    assert figure.textureSources() == []
    captured = capfd.readouterr()
    assert "broken : Invalid file format" in captured.out + captured.err
