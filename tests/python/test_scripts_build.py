"""scripts/build runs CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set, one per processor otherwise (and so
does scripts/demo, which builds through it)."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("level", ["2", None])
def test_build_honours_cmake_build_parallel_level(level, tmp_path):
    jobs = level or subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
    # A stand-in cmake first on the path records its arguments and builds nothing.
    calls = tmp_path / "calls"
    stub = tmp_path / "bin" / "cmake"
    stub.parent.mkdir()
    stub.write_text('#!/bin/sh\necho "$@" >> "%s"\n' % calls)
    stub.chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (stub.parent, os.environ["PATH"]))
    env.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
    if level is not None:
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = level
    subprocess.run([str(ROOT / "scripts" / "build"), "normal"], env=env, check=True, timeout=60)
    build = calls.read_text().splitlines()[-1]
    assert build == "--build %s -j %s" % (ROOT / "build", jobs)
