"""The committed FBX fixtures and examples/assets/scenes/arm.fbx are exactly what their script writes, so a
fixture never drifts from the script that documents it."""
import subprocess
import sys

from conftest import ROOT

FIXTURES = ROOT / "tests" / "fixtures" / "fbx"


def test_fixture_script_reproduces_every_committed_file(tmp_path):
    result = subprocess.run([sys.executable, str(FIXTURES / "make_fbx_fixtures.py"), str(tmp_path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    written = sorted(p.name for p in tmp_path.glob("*.fbx"))
    committed = sorted(p.name for p in FIXTURES.glob("*.fbx")) + ["arm.fbx"]
    assert written == sorted(committed)
    for name in written:
        expected = ROOT / "examples" / "assets" / "scenes" / name if name == "arm.fbx" else FIXTURES / name
        assert (tmp_path / name).read_bytes() == expected.read_bytes(), name
