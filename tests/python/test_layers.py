"""scripts/check_layers: the repository keeps its include directions, and planted faults are reported."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers"
LAYERS = ("platform", "base", "trvcore", "animation", "trvtools", "host")


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          check=False)


def test_repository_passes():
    result = run()
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


@pytest.fixture(name="tree")
def fixture_tree(tmp_path):
    """A scratch copy of the engine's sources (headers and .cpp files only)."""
    for layer in LAYERS:
        shutil.copytree(ROOT / layer, tmp_path / layer, ignore=shutil.ignore_patterns("*.py", "*.txt"))
    return tmp_path


def plant(tree, path, line):
    """Inserts line after the first line of path; returns the line number it lands on."""
    file = tree / path
    lines = file.read_text().splitlines(keepends=True)
    lines.insert(1, line + "\n")
    file.write_text("".join(lines))
    return 2


def test_scratch_copy_passes(tree):
    result = run(tree)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "path, include, rule",
    [
        ("platform/os/path_split.h", "base/engine_log.h", "platform/ includes only platform/"),
        ("platform/nvtt/level_compressor.cpp", "trvtools/pvr_compressors.h", "platform/ includes only platform/"),
        ("animation/key_period.h", "trvcore/figure/tarviEditableFigure.h", "animation/ includes only"),
        ("animation/key_sampling.cpp", "trvtools/folder_packer.h", "animation/ includes only"),
        ("trvcore/render/tarviTexture.cpp", "trvtools/tarviImageConv.h", "trvcore/render/ includes only"),
        ("base/engine_log.h", "host/oruCore/module_api.h", "base/ includes only base/, platform/"),
        ("base/math_types.h", "animation/key_period.h", "base/ includes only base/, platform/"),
        # Between the rooms of the core: the codec sits below resources, shader generation below rendering,
        # rendering below figures.
        ("trvcore/archive/lz_block.cpp", "trvcore/resource/tarviResource.h",
         "trvcore/archive/ includes only trvcore/archive/, base/, platform/"),
        ("trvcore/shader/shader_preprocess.cpp", "trvcore/render/tarviShader.h",
         "trvcore/shader/ includes only trvcore/shader/, base/, platform/"),
        ("trvcore/render/tarviShader.h", "trvcore/figure/tarviEditableFigure.h", "trvcore/render/ includes only"),
        ("host/oruCore/module_api.h", "trvtools/folder_packer.h", "host/ includes only"),
    ],
)
def test_wrong_direction_is_reported(tree, path, include, rule):
    assert (tree / path).is_file(), path
    line = plant(tree, path, f'#include "{include}"')
    result = run(tree)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    assert lines[0].startswith(f'{path}:{line}: includes "{include}": {rule}')


def test_allowed_includes_pass(tree):
    # A room takes the rooms below it, directly or through others; trvtools/ takes everything.
    plant(tree, "animation/key_period.h", '#include "base/name_hash.h"')
    plant(tree, "animation/key_period.cpp", '#include "platform/gl/gl_enums.h"')
    plant(tree, "trvcore/figure/tarviDrawable.cpp", '#include "trvcore/archive/lz_block.h"')
    plant(tree, "trvcore/render/tarviTexture.cpp", '#include "animation/world_matrices.h"')
    plant(tree, "trvtools/folder_packer.cpp", '#include "host/oruCore/module_api.h"')
    plant(tree, "host/oruCore/figure_accessors.cpp", '#include "trvcore/figure/tarviFigure.h"')
    result = run(tree)
    assert result.returncode == 0, result.stdout


def test_commented_out_includes_are_ignored(tree):
    plant(tree, "platform/gl/gl_enums.h", '// #include "base/engine_log.h"')
    plant(tree, "platform/os/path_split.h", '/* #include "base/engine_log.h" */')
    result = run(tree)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "path, include",
    [
        ("trvtools/folder_packer.cpp", "<assimp/scene.h>"),
        ("platform/collada/fcd_document.cpp", "<assimp/Importer.hpp>"),
        ("base/engine_log.h", '"assimp/mesh.h"'),
    ],
)
def test_assimp_outside_its_layer_is_reported(tree, path, include):
    line = plant(tree, path, f"#include {include}")
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f'{path}:{line}: includes "{include[1:-1]}": Assimp\'s headers stay inside platform/fbx/'
    ]


def test_assimp_inside_its_layer_passes(tree):
    plant(tree, "platform/fbx/fbx_scene_check.h", "#include <assimp/scene.h>")
    plant(tree, "platform/os/path_split.h", "// #include <assimp/scene.h>")
    result = run(tree)
    assert result.returncode == 0, result.stdout


def test_two_header_cycle_is_reported(tree):
    (tree / "trvcore" / "render" / "cycle_a.h").write_text('#pragma once\n#include "trvcore/render/cycle_b.h"\n')
    (tree / "trvcore" / "render" / "cycle_b.h").write_text('// b\n#pragma once\n#include "trvcore/render/cycle_a.h"\n')
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        'trvcore/render/cycle_a.h:2: includes "trvcore/render/cycle_b.h": include cycle '
        "trvcore/render/cycle_a.h -> trvcore/render/cycle_b.h -> trvcore/render/cycle_a.h"
    ]


def test_loose_source_outside_the_rooms_is_reported(tree):
    (tree / "trvcore" / "loose.cpp").write_text('#include "base/engine_log.h"\n')
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == ["trvcore/loose.cpp:1: lies in no room of the layout (scripts/check_layers ROOMS)"]


@pytest.mark.parametrize(
    "path, include, rule",
    [
        ("trvcore/resource/tarviDatabase.cpp", "trvcore/archive/detail/lz_match_forms.h",
         "trvcore/archive/detail/ is private to trvcore/archive/"),
        ("trvtools/folder_packer.cpp", "base/detail/name_hash_scalar.h", "base/detail/ is private to base/"),
    ],
)
def test_detail_outside_its_folder_is_reported(tree, path, include, rule):
    line = plant(tree, path, f'#include "{include}"')
    result = run(tree)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [f'{path}:{line}: includes "{include}": {rule}']


def test_longer_cycle_through_existing_headers_is_reported(tree):
    # name_hash.h -> engine_log.h -> name_hash.h closes through a header that already exists.
    plant(tree, "base/engine_log.h", '#include "base/name_hash.h"')
    plant(tree, "base/name_hash.h", '#include "base/path_utils.h"')
    plant(tree, "base/path_utils.h", '#include "base/engine_log.h"')
    result = run(tree)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    assert "include cycle base/engine_log.h -> base/name_hash.h -> base/path_utils.h" in lines[0]
    assert lines[0].startswith('base/engine_log.h:2: includes "base/name_hash.h"')


def test_every_violation_gets_its_line(tree):
    plant(tree, "platform/os/path_split.h", '#include "animation/key_period.h"')
    plant(tree, "animation/key_period.h", '#include "trvcore/render/tarviTexture.h"')
    result = run(tree)
    assert result.returncode == 1
    files = sorted(line.split(":", 1)[0] for line in result.stdout.splitlines())
    assert files == ["animation/key_period.h", "platform/os/path_split.h"]


def test_missing_root_is_an_error(tmp_path):
    result = run(tmp_path / "absent")
    assert result.returncode == 2
    assert "absent" in result.stderr
