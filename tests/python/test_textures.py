"""convertTextureToPlatform and isAlpha: worked conversions, alpha answers and error texts."""
import os
import pathlib
import re
import struct
import subprocess
import sys

import pytest
from PIL import Image

import _oruTools
from conftest import MODULE_DIR, require
from interrupt_support import interrupt_when_under_way

KTX_IDENTIFIER = bytes([0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A])


def ktx_header(path):
    data = pathlib.Path(path).read_bytes()
    assert data[:12] == KTX_IDENTIFIER
    fields = struct.unpack_from("<13I", data, 12)
    names = ("endianness glType glTypeSize glFormat glInternalFormat glBaseInternalFormat pixelWidth "
             "pixelHeight pixelDepth numberOfArrayElements numberOfFaces numberOfMipmapLevels "
             "bytesOfKeyValueData").split()
    return dict(zip(names, fields)), data


def level_sizes(data, levels):
    pos, sizes = 64, []
    for _ in range(levels):
        (size,) = struct.unpack_from("<I", data, pos)
        sizes.append(size)
        pos += 4 + size
    assert pos == len(data)
    return sizes


def test_rgba_png_without_extension_becomes_padded_bc3(tmp_path, capfd):
    Image.new("RGBA", (300, 200), (200, 100, 50, 255)).save(tmp_path / "a.png")
    _oruTools.convertTextureToPlatform(str(tmp_path / "a.png"), str(tmp_path / "a"), 0, 0, 0)
    out, err = capfd.readouterr()
    assert err == ""
    assert out.endswith(" seconds\n") and "\rtime taken: " in out
    header, data = ktx_header(tmp_path / "a.trvi")
    assert len(data) == 174904
    assert header["glInternalFormat"] == 0x83F3 and header["glBaseInternalFormat"] == 0x1908
    assert (header["pixelWidth"], header["pixelHeight"], header["numberOfMipmapLevels"]) == (512, 256, 10)
    assert level_sizes(data, 10) == [131072, 32768, 8192, 2048, 512, 128, 32, 16, 16, 16]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "a.trvi"]


def test_rgb_jpeg_becomes_bc1_with_full_chain_at_any_quality(tmp_path):
    Image.new("RGB", (256, 256), (10, 200, 30)).save(tmp_path / "b.jpg")
    for quality in (0, 1, 2):
        out = tmp_path / f"b{quality}.trvi"
        _oruTools.convertTextureToPlatform(str(tmp_path / "b.jpg"), str(out), 0, 0, 1, quality)
        header, data = ktx_header(out)
        assert header["glInternalFormat"] == 0x83F0 and header["numberOfMipmapLevels"] == 9
        assert level_sizes(data, 9) == [32768, 8192, 2048, 512, 128, 32, 8, 8, 8]


def test_platform_3_writes_etc2_rgb_or_rgba_with_full_chain(tmp_path, capfd):
    pixels = [(x, y, (x * y) & 0xFF) for y in range(256) for x in range(256)]
    image = Image.new("RGB", (256, 256))
    image.putdata(pixels)
    image.save(tmp_path / "c.jpg", quality=95)
    _oruTools.convertTextureToPlatform(str(tmp_path / "c.jpg"), str(tmp_path / "c.trvi"), 3, 0, 0)
    Image.new("RGBA", (64, 32), (200, 100, 50, 128)).save(tmp_path / "d.png")
    _oruTools.convertTextureToPlatform(str(tmp_path / "d.png"), str(tmp_path / "d.trvi"), 3, 0, 1, 2)
    out, err = capfd.readouterr()
    assert err == ""
    assert out.count("time taken: ") == 2

    header, data = ktx_header(tmp_path / "c.trvi")
    assert header["glInternalFormat"] == 0x9274 and header["glBaseInternalFormat"] == 0x1907  # ETC2 RGB
    assert (header["glType"], header["glTypeSize"], header["glFormat"]) == (0, 1, 0)
    assert (header["pixelWidth"], header["pixelHeight"], header["numberOfMipmapLevels"]) == (256, 256, 9)
    assert level_sizes(data, 9) == [32768, 8192, 2048, 512, 128, 32, 8, 8, 8]

    header, data = ktx_header(tmp_path / "d.trvi")
    assert header["glInternalFormat"] == 0x9278 and header["glBaseInternalFormat"] == 0x1908  # ETC2 RGBA
    assert (header["pixelWidth"], header["pixelHeight"], header["numberOfMipmapLevels"]) == (64, 32, 7)
    assert level_sizes(data, 7) == [2048, 512, 128, 32, 16, 16, 16]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.jpg", "c.trvi", "d.png", "d.trvi"]


def test_is_alpha(tmp_path):
    Image.new("RGBA", (64, 64), (1, 2, 3, 255)).save(tmp_path / "opaque.png")
    Image.new("RGBA", (64, 64), (1, 2, 3, 200)).save(tmp_path / "translucent.png")
    Image.new("RGBA", (60, 64), (1, 2, 3, 255)).save(tmp_path / "padded.png")
    Image.new("LA", (64, 64), (9, 100)).save(tmp_path / "grey_alpha.png")
    Image.new("RGB", (60, 60), (1, 2, 3)).save(tmp_path / "rgb.png")
    (tmp_path / "garbage.jpg").write_bytes(b"not an image")
    expected = {"opaque.png": 0, "translucent.png": 1, "padded.png": 1, "grey_alpha.png": 1, "rgb.png": 0,
                "garbage.jpg": 1, "missing.png": 1}
    assert {name: _oruTools.isAlpha(str(tmp_path / name)) for name in expected} == expected


@pytest.mark.parametrize("platform,output,message", [
    # the reason line names the temporary: "<output>.<process id>-<count>.tmp"
    (0, "nowhere/o.trvi", "Error opening '{out}' for writting\ncreate '{out}.{pid}-{n}.tmp': No such file or directory\n"),
    (9, "o.trvi", "The target platform 9 is not supported (0 to 3): '{out}' was not written.\n"),
])
def test_failures_print_and_write_nothing(tmp_path, capfd, platform, output, message):
    Image.new("RGB", (8, 8), (1, 2, 3)).save(tmp_path / "in.png")
    out_path = str(tmp_path / output)
    assert _oruTools.convertTextureToPlatform(str(tmp_path / "in.png"), out_path, platform, 0, 0) is None
    out, err = capfd.readouterr()
    pattern = re.escape(message).replace(re.escape("{out}"), re.escape(out_path))
    pattern = pattern.replace(re.escape("{pid}"), str(os.getpid())).replace(re.escape("{n}"), "[0-9]+")
    assert re.fullmatch(pattern, err), err
    assert out == ""
    assert [p.name for p in tmp_path.iterdir()] == ["in.png"]


def test_real_jpeg_converts(tmp_path):
    source = pathlib.Path("/usr/share/assimp/models/Collada/duck_sample.jpg")
    require(source.exists(), "assimp-testmodels is not installed")
    _oruTools.convertTextureToPlatform(str(source), str(tmp_path / "duck"), 0, 0, 0)
    header, data = ktx_header(tmp_path / "duck.trvi")
    assert (header["pixelWidth"], header["pixelHeight"], header["numberOfMipmapLevels"]) == (1024, 512, 11)
    assert header["glInternalFormat"] == 0x83F0
    assert level_sizes(data, 11)[0] == 1024 * 512 // 2


CONVERT_IN_CHILD = """
import sys
import _oruTools
_oruTools.convertTextureToPlatform(sys.argv[1], sys.argv[2], int(sys.argv[3]), 0, 0, int(sys.argv[4]))
"""


@pytest.mark.parametrize("mode", ["RGB", "L", "RGBA"])
def test_conversions_in_separate_processes_give_the_same_bytes(tmp_path, mode):
    noise = Image.effect_noise((48, 40), 60).convert("L")
    image = Image.merge("RGB", (noise, noise.rotate(90, expand=False), noise.transpose(Image.FLIP_LEFT_RIGHT)))
    if mode == "L":
        image = noise
    elif mode == "RGBA":
        image = image.copy()
        image.putalpha(noise.transpose(Image.FLIP_TOP_BOTTOM))
    image.save(tmp_path / "in.png")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_oruTools.__file__))
    # All the conversions run at once, so the processes also compete for the processors as they encode.
    runs = {}
    for platform in (0, 1):
        for quality in (0, 1, 2):
            for run in range(5):
                out = tmp_path / f"p{platform}q{quality}r{run}.trvi"
                runs[(platform, quality, run)] = (out, subprocess.Popen(
                    [sys.executable, "-c", CONVERT_IN_CHILD, str(tmp_path / "in.png"), str(out), str(platform),
                     str(quality)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    for key, (out, child) in runs.items():
        _, err = child.communicate()
        assert child.returncode == 0, (key, err)
    for platform in (0, 1):
        for quality in (0, 1, 2):
            outputs = [runs[(platform, quality, run)][0].read_bytes() for run in range(5)]
            assert all(o == outputs[0] for o in outputs), (platform, quality)


def interrupt_conversion_of_large_png(tmp_path, arguments, delay):
    """Converts tmp_path/large.png over a texture that was there with convertTextureToPlatform's further
    arguments, sends Ctrl-C delay seconds after its temporary appears, and checks the outcome:
    KeyboardInterrupt within 1 s, the old texture kept and no temporary left."""
    old = b"the texture that was there"
    (tmp_path / "large.trvi").write_bytes(old)
    elapsed, code, err = interrupt_when_under_way(
        "convertTextureToPlatform(%r, %r, %s)" % (str(tmp_path / "large.png"), str(tmp_path / "large.trvi"),
                                                  arguments),
        lambda: [p for p in tmp_path.iterdir() if p.name.startswith("large.trvi.")],
        delay=delay)
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert "Interrupted: '%s' was not written.\n" % (tmp_path / "large.trvi") in err
    assert code != 0
    assert elapsed < 1, elapsed
    assert (tmp_path / "large.trvi").read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["large.png", "large.trvi"]  # no temporary


@pytest.mark.parametrize("platform", [0, 1], ids=["BC3", "ETC2"])
def test_ctrl_c_stops_a_conversion_inside_a_level(tmp_path, platform):
    # At the highest quality the first level of 2048 x 2048 takes the block encoders many seconds: the
    # conversion stops inside it.
    side = 2048
    tile = Image.frombytes("RGBA", (256, 256), os.urandom(256 * 256 * 4))
    image = Image.new("RGBA", (side, side))
    for y in range(0, side, 256):
        for x in range(0, side, 256):
            image.paste(tile.rotate(90 * ((x + y) // 256 % 4)), (x, y))
    image.save(tmp_path / "large.png", compress_level=1)
    # past the texture library's mip chain, into the first level's blocks
    interrupt_conversion_of_large_png(tmp_path, "%d, 0, 0, 3" % platform, delay=3)


def test_ctrl_c_stops_a_conversion_while_the_library_makes_the_mip_chain(tmp_path):
    # The texture library takes seconds to make the mip chain of 8192 x 4096 texels before the first
    # level's blocks; the signal lands in it.
    Image.new("RGB", (8192, 4096), (90, 140, 200)).save(tmp_path / "large.png", compress_level=1)
    interrupt_conversion_of_large_png(tmp_path, "0, 0, 0", delay=0.3)


@pytest.mark.parametrize("output", ["out/", "out/sub/", ""])
def test_an_output_path_that_names_no_file_is_refused(tmp_path, output):
    Image.new("RGB", (8, 8), (10, 20, 30)).save(tmp_path / "in.png")
    (tmp_path / "out" / "sub").mkdir(parents=True)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    code = ("import sys; sys.path.insert(0, %r); import oruCore, _oruTools; "
            "_oruTools.convertTextureToPlatform('in.png', %r, 0, 0, 0)" % (str(MODULE_DIR), output))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "The output path '%s' names no file (it is empty or ends in '/').\n" % output in result.stderr
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


def test_ctrl_c_stops_a_conversion_and_keeps_the_old_texture(tmp_path):
    # Large enough to be caught under way; the conversion stops between levels, and the library builds a
    # face's mip chain in one call, which for this size takes a fraction of a second.
    side = 1024
    Image.frombytes("RGB", (side, side), os.urandom(side * side * 3)).save(tmp_path / "noise.png",
                                                                           compress_level=1)
    old = b"the texture that was there"
    (tmp_path / "noise.trvi").write_bytes(old)
    elapsed, code, err = interrupt_when_under_way(
        "convertTextureToPlatform(%r, %r, 0, 0, 0)" % (str(tmp_path / "noise.png"),
                                                       str(tmp_path / "noise.trvi")),
        lambda: [p for p in tmp_path.iterdir() if p.name.startswith("noise.trvi.")])
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert "Interrupted: '%s' was not written.\n" % (tmp_path / "noise.trvi") in err
    assert code != 0
    assert elapsed < 2, elapsed
    assert (tmp_path / "noise.trvi").read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["noise.png", "noise.trvi"]  # no temporary
