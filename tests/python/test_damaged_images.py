"""Damaged and hostile images: convertTextureToPlatform refuses each with its reason, within a bounded
address space, and leaves no file; isAlpha answers 1 for it, as for any image it cannot read. Each case runs
in its own process, since before these refusals some of them hung or crashed the interpreter."""
import io
import os
import re
import struct
import subprocess
import sys

import pytest
from PIL import Image

import _oruTools

# Address space of each child: the interpreter, the module and its GL context, and a 1024 x 1024 image's
# conversion fit; a 16384 x 16384 image decoded whole does not.
ADDRESS_SPACE = 3 << 30

HDR_HEADER = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n"

CHILD = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[3]), int(sys.argv[3])))
import _oruTools
_oruTools.convertTextureToPlatform(sys.argv[1], sys.argv[2], 0, 0, 0)
sys.stderr.write("-- isAlpha --\\n")
sys.stderr.flush()
print(_oruTools.isAlpha(sys.argv[1]))
"""


def tga_header(w, h, image_type=2, bits=24):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, image_type, 0, 0, 0, 0, 0, w, h, bits, 0x20)


def bmp_header(w, h, bits=24):
    return b"BM" + struct.pack("<IHHIIiiHHIIiiII", 0, 0, 0, 54, 40, w, h, 1, bits, 0, 0, 0, 0, 0, 0)


def hdr_run_length(w, h):
    """A w x h (8 <= w <= 127) Radiance file in run-length scanlines, each channel one literal packet."""
    rows = b"".join(bytes([2, 2, w >> 8, w & 0xFF]) + b"".join(bytes([w]) + bytes((x * 7 + c + y) % 200 + 1
                                                                                for x in range(w))
                                                               for c in range(4))
                    for y in range(h))
    return HDR_HEADER + b"-Y %d +X %d\n" % (h, w) + rows


def saved(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def noise(mode, side=64):
    return Image.frombytes(mode, (side, side), os.urandom(side * side * len(mode)))


def half(data):
    return data[:len(data) // 2]


UNSUPPORTED = "The file '{path}' is not a supported image type.\n"
TOO_LARGE = "The file '{path}' is too large: {size} texels once padded (at most 16384 per side).\n"

# name, the file's bytes, the failure's message, its reason line (a regular expression; None: no line), and
# isAlpha's answer (1: it cannot read the file either).
CASES = [
    ("hdr_cut_in_its_first_scanline.hdr", HDR_HEADER + b"-Y 1 +X 8\n" + bytes([2, 2, 0, 8]), UNSUPPORTED,
     re.escape("HDR: the file ends at byte 49 inside scanline 0 of 8 x 1 pixels"), 1),
    ("hdr_empty_packet.hdr", HDR_HEADER + b"-Y 1 +X 8\n" + bytes([2, 2, 0, 8, 0, 0]), UNSUPPORTED,
     re.escape("HDR: empty run-length packet in scanline 0 at byte 49"), 1),
    ("hdr_header_11000.hdr", HDR_HEADER + b"-Y 11000 +X 11000\n", UNSUPPORTED,
     re.escape("HDR: the file ends at byte 53 inside scanline 0 of 11000 x 11000 pixels"), 1),
    ("tga_header_16384.tga", tga_header(16384, 16384), UNSUPPORTED,
     re.escape("TGA: 16384 x 16384 pixels: pixel data of 805306368 bytes from byte 18; the file has 0 bytes "
               "there"), 1),
    ("tga_header_23000.tga", tga_header(23000, 23000), UNSUPPORTED,
     re.escape("TGA: 23000 x 23000 pixels: pixel data of 1587000000 bytes from byte 18; the file has 0 bytes "
               "there"), 1),
    ("bmp_header_16000.bmp", bmp_header(16000, 16000), UNSUPPORTED,
     re.escape("BMP: 16000 x 16000 pixels of 24 bits: pixel data of 768000000 bytes from byte 54; the file "
               "has 0 bytes there"), 1),
    ("bmp_header_40000.bmp", bmp_header(40000, -40000), UNSUPPORTED,
     re.escape("BMP: 40000 x 40000 pixels of 24 bits: pixel data of 4800000000 bytes from byte 54; the file "
               "has 0 bytes there"), 1),
    # Whole, but wider than a texture can be: refused before it is decoded; isAlpha reads it (no alpha).
    ("tga_16385_wide.tga", tga_header(16385, 1) + bytes(16385 * 3), TOO_LARGE.replace("{size}", "32768 x 1"),
     None, 0),
    ("tga_cut.tga", half(saved(noise("RGB"), "TGA")), UNSUPPORTED,
     r"TGA: 64 x 64 pixels: pixel data of 12288 bytes from byte 18; the file has \d+ bytes there", 1),
    ("tga_run_length_cut.tga", half(saved(noise("RGBA"), "TGA", compression="tga_rle")), UNSUPPORTED,
     r"TGA: the file ends inside the run-length data at byte \d+, \d+ of 64 x 64 pixels short", 1),
    ("bmp_cut.bmp", half(saved(noise("RGB"), "BMP")), UNSUPPORTED,
     r"BMP: 64 x 64 pixels of 24 bits: pixel data of 12288 bytes from byte 54; the file has \d+ bytes there", 1),
    ("hdr_cut.hdr", half(hdr_run_length(16, 4)), UNSUPPORTED,
     r"HDR: the file ends at byte \d+ inside scanline [0-3] of 16 x 4 pixels", 1),
    ("png_cut.png", half(saved(noise("RGB"), "PNG")), UNSUPPORTED, r"(image decoder|PNG): .+", 1),
    ("jpeg_cut.jpg", half(saved(noise("RGB"), "JPEG", quality=90)), UNSUPPORTED, r"(image decoder|JPEG): .+", 1),
]


@pytest.mark.parametrize("name,data,message,reason,alpha", CASES, ids=[c[0] for c in CASES])
def test_damaged_image_is_refused_with_its_reason(tmp_path, name, data, message, reason, alpha):
    source = tmp_path / name
    source.write_bytes(data)
    target = tmp_path / "out.trvi"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_oruTools.__file__))
    child = subprocess.run([sys.executable, "-c", CHILD, str(source), str(target), str(ADDRESS_SPACE)],
                           env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    converting, _, reading = child.stderr.partition("-- isAlpha --\n")
    first = message.replace("{path}", str(source))
    if reason is None:
        assert converting == first
    else:
        assert re.fullmatch(re.escape(first) + reason + "\n", converting), converting
    assert child.stdout == "%d\n" % alpha
    if alpha:
        assert reading.startswith(UNSUPPORTED.replace("{path}", str(source))), reading  # it cannot read it
    assert [p.name for p in tmp_path.iterdir()] == [name], "no texture and no temporary file"


def test_complete_images_of_the_same_kinds_convert(tmp_path):
    """The refusals above are of damage, not of the formats: the same files whole convert."""
    files = {
        "a.tga": saved(noise("RGB"), "TGA"),
        "b.tga": saved(noise("RGBA"), "TGA", compression="tga_rle"),
        "c.bmp": saved(noise("RGB"), "BMP"),
        "d.hdr": hdr_run_length(16, 4),
    }
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
        _oruTools.convertTextureToPlatform(str(tmp_path / name), str(tmp_path / (name + ".trvi")), 0, 0, 0)
        assert (tmp_path / (name + ".trvi")).stat().st_size > 64, name


# Sets the address space to argv[1] bytes above what the interpreter and the module already take, then
# converts each (source, target) pair of the arguments after it, with a line "--" after each.
MEMORY_CHILD = """
import resource, sys
import _oruTools
with open("/proc/self/status") as status:
    taken = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
limit = taken + int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for source, target in zip(sys.argv[2::2], sys.argv[3::2]):
    _oruTools.convertTextureToPlatform(source, target, 0, 0, 0)
    sys.stderr.write("--\\n")
"""



# The texture library keeps an image given to it as 16 bytes a texel and takes 25 bytes a texel more to
# make the mip chain; it crashed on an allocation it could not make. Address space above what the process
# takes, and where an 8192 x 8192 image's conversion (decoded: 256 MiB) ran out of it.
LIBRARY_LIMITS = [
    (1 << 30, "the library's copy of the image (1 GiB)"),
    (2 << 30, "the mip chain (1 GiB beside the copy of 1 GiB)"),
]


@pytest.mark.parametrize("limit,short_of", LIBRARY_LIMITS, ids=["image_copy", "mip_chain"])
def test_a_conversion_the_texture_library_has_no_memory_for_is_refused(tmp_path, limit, short_of):
    """Refused with its reason, not a crash inside the library, and no file left; a 2048 x 2048 image
    converts under the same limit."""
    big, small = tmp_path / "big.png", tmp_path / "small.png"
    Image.new("RGB", (8192, 8192), (90, 140, 200)).save(big)
    noise("RGB", 2048).save(small)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_oruTools.__file__))
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(limit), str(big), str(tmp_path / "big.trvi"),
                            str(small), str(tmp_path / "small.trvi")],
                           env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, (short_of, child.stderr)
    assert child.stderr == "Not enough memory to convert '%s': '%s' was not written.\n--\n--\n" % (
        big, tmp_path / "big.trvi"), short_of
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.png", "small.png", "small.trvi"]
    assert (tmp_path / "small.trvi").stat().st_size > 2048 * 2048 // 2  # BC1 level 0 and its chain
