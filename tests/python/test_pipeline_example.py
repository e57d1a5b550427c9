"""examples/pipeline.py, the README's demo: every section runs and reports success."""
import os
import subprocess
import sys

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
