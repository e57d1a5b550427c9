"""compressFolder writes a .trvd archive that the engine's database reader gives back byte for byte."""
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _oruTools
import oruCore
from conftest import MODULE_DIR
from interrupt_support import interrupt_when_under_way


def make_tree(root):
    """A small folder tree; returns {relative name: bytes} of its non-empty files."""
    rng = random.Random(5)
    files = {
        "notes.txt": b"pack me " * 200,
        "one": b"x",
        "sub/noise.bin": bytes(rng.randrange(256) for _ in range(5000)),
        "sub/deeper/level.json": b'{"name": "courtyard", "time_limit_s": 300}\n',
    }
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    (root / "sub" / "empty.txt").write_bytes(b"")  # left out of the archive
    return files


def test_without_out_name_writes_the_folder_path_plus_trvd(tmp_path):
    files = make_tree(tmp_path / "assets")
    assert _oruTools.compressFolder(str(tmp_path / "assets")) is None
    archive = tmp_path / "assets.trvd"
    assert archive.is_file()
    assert oruCore.readDatabase(str(archive)) == files
    data = archive.read_bytes()
    assert int.from_bytes(data[4:8], "little") == len(data)
    assert int.from_bytes(data[8:12], "little") == len(files) + 1


def test_out_name_gets_trvd_appended(tmp_path):
    files = make_tree(tmp_path / "assets")
    (tmp_path / "out").mkdir()
    assert _oruTools.compressFolder(str(tmp_path / "assets"), str(tmp_path / "out" / "packed")) is None
    assert oruCore.readDatabase(str(tmp_path / "out" / "packed.trvd")) == files
    assert not (tmp_path / "assets.trvd").exists()


def test_folder_with_trailing_slash_writes_dot_trvd_inside_it(tmp_path):
    files = make_tree(tmp_path / "assets")
    _oruTools.compressFolder(str(tmp_path / "assets") + "/")
    assert oruCore.readDatabase(str(tmp_path / "assets" / ".trvd")) == files


def test_relative_paths_are_relative_to_the_current_directory(tmp_path):
    files = make_tree(tmp_path / "assets")
    code = ("import sys; sys.path.insert(0, %r); import oruCore, _oruTools; "
            "_oruTools.compressFolder('assets', 'packed')" % str(MODULE_DIR))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert oruCore.readDatabase(str(tmp_path / "packed.trvd")) == files


def test_keeps_the_interpreter_lock_while_it_packs(tmp_path):
    """A Python thread counting in a loop stands still while compressFolder runs: the call keeps the
    interpreter lock. The same thread counting over a sleep of the same length is the yardstick."""
    rng = random.Random(9)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(3, 9))) for _ in range(400)]
    root = tmp_path / "big"
    root.mkdir()
    for i in range(6):
        (root / ("part%d.txt" % i)).write_bytes(b" ".join(rng.choices(words, k=150000)))
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)  # at most about 1 ms of counting slips in at the call's edges
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        time.sleep(0.01)
        before = count[0]
        start = time.perf_counter()
        _oruTools.compressFolder(str(root))
        elapsed = time.perf_counter() - start
        during = count[0] - before
        before = count[0]
        time.sleep(elapsed)
        released = count[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    assert (tmp_path / "big.trvd").is_file()
    assert released > 1000
    assert during * 10 < released, (during, released, elapsed)


def test_argument_errors():
    with pytest.raises(TypeError):
        _oruTools.compressFolder()
    with pytest.raises(TypeError):
        _oruTools.compressFolder(1)
    with pytest.raises(TypeError):
        _oruTools.compressFolder("a", "b", "c")
    with pytest.raises(TypeError):
        _oruTools.compressFolder(folder="a")


def test_failed_pack_reports_on_stderr_and_writes_nothing(tmp_path):
    make_tree(tmp_path / "assets")
    code = ("import sys; sys.path.insert(0, %r); import oruCore, _oruTools; "
            "print(_oruTools.compressFolder(%r, %r))"
            % (str(MODULE_DIR), str(tmp_path / "assets"), str(tmp_path / "missing" / "out")))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "None"
    assert "cannot create" in result.stderr
    assert not (tmp_path / "missing").exists()


def run_unprivileged(code, cwd):
    """Runs Python code in a subprocess as an ordinary user (nobody when this is root, who opens any
    folder)."""
    extra = {"user": "nobody", "group": "nogroup", "extra_groups": []} if os.geteuid() == 0 else {}
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=60,
                          **extra)


def test_a_folder_that_cannot_be_opened_fails_the_pack(tmp_path):
    with tempfile.TemporaryDirectory() as shared:  # reachable by the ordinary user, unlike tmp_path
        work = pathlib.Path(shared)
        work.chmod(0o777)
        files = make_tree(work / "assets")
        code = ("import sys; sys.path.insert(0, %r); import oruCore, _oruTools; "
                "_oruTools.compressFolder('assets', %r)" % (str(MODULE_DIR), "packed"))
        locked = work / "assets" / "sub" / "deeper"
        locked.chmod(0)
        try:
            result = run_unprivileged(code, work)
        finally:
            locked.chmod(0o755)
        assert result.returncode == 0, result.stderr
        assert result.stderr == ("ContractDatabase: cannot list 'assets/sub/deeper/'\n"
                                 "ContractDatabase: open 'assets/sub/deeper/': Permission denied\n")
        assert sorted(p.name for p in work.iterdir()) == ["assets"]  # no archive, no temporary

        # Readable, the same tree gives the archive root writes.
        result = run_unprivileged(code, work)
        assert result.returncode == 0, result.stderr
        assert oruCore.readDatabase(str(work / "packed.trvd")) == files
        _oruTools.compressFolder(str(work / "assets"), str(tmp_path / "root"))
        assert (work / "packed.trvd").read_bytes() == (tmp_path / "root.trvd").read_bytes()


def write_large_tree(root, files=600, size=256 << 10):
    """Files of text-like bytes, many enough that a pack is caught under way and small enough that its
    workers finish the files they hold (a pack stops between files) soon after."""
    rng = random.Random(11)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(3000)]
    pool = b" ".join(rng.choices(words, k=(4 << 20) // 5))
    root.mkdir()
    for i in range(files):
        start = rng.randrange(len(pool) - size)
        (root / ("part%03d.txt" % i)).write_bytes(pool[start:start + size])


def test_ctrl_c_stops_a_pack_and_keeps_the_old_archive(tmp_path):
    write_large_tree(tmp_path / "big")
    old = b"the archive that was there"
    (tmp_path / "big.trvd").write_bytes(old)
    elapsed, code, err = interrupt_when_under_way(
        "compressFolder(%r)" % str(tmp_path / "big"),
        lambda: [p for p in tmp_path.iterdir() if p.name.startswith("big.trvd.")])
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert "ContractDatabase: interrupted: '%s.trvd' is left as it was\n" % (tmp_path / "big") in err
    assert code != 0
    assert elapsed < 2, elapsed
    assert (tmp_path / "big.trvd").read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big", "big.trvd"]  # no temporary


@pytest.mark.parametrize("files, size", [(1, 24 << 20), (6, 8 << 20)], ids=["one file", "a file a worker"])
def test_ctrl_c_stops_a_pack_inside_a_large_file(tmp_path, files, size):
    # Files far larger than what is packed in a second: the pack stops inside the files its workers hold.
    rng = random.Random(12)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(3000)]
    pool = b" ".join(rng.choices(words, k=(4 << 20) // 5))
    root = tmp_path / "big"
    root.mkdir()
    for i in range(files):
        pieces = [pool[start:start + (1 << 20)] for start in
                  (rng.randrange(len(pool) - (1 << 20)) for _ in range(size >> 20))]
        (root / ("part%d.txt" % i)).write_bytes(b"".join(pieces))
    old = b"the archive that was there"
    (tmp_path / "big.trvd").write_bytes(old)
    elapsed, code, err = interrupt_when_under_way(
        "compressFolder(%r)" % str(root),
        lambda: [p for p in tmp_path.iterdir() if p.name.startswith("big.trvd.")])
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert "ContractDatabase: interrupted: '%s.trvd' is left as it was\n" % root in err
    assert code != 0
    assert elapsed < 1, elapsed
    assert (tmp_path / "big.trvd").read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big", "big.trvd"]  # no temporary


def test_a_stale_temporary_is_not_packed_and_is_removed(tmp_path):
    # A pack killed outright leaves its temporary; the next pack removes it, but not a user's file named
    # like one.
    write_large_tree(tmp_path / "assets", files=60)
    files = {p.name: p.read_bytes() for p in (tmp_path / "assets").iterdir()}
    runner = "import sys; sys.path.insert(0, %r); import oruCore, _oruTools; _oruTools.compressFolder(%r)" % (
        str(MODULE_DIR), str(tmp_path / "assets") + "/")
    killed = subprocess.Popen([sys.executable, "-c", runner])
    temporaries = lambda: [p for p in (tmp_path / "assets").iterdir() if p.name.startswith(".trvd.")]
    while not temporaries():
        assert killed.poll() is None, "the pack ended before it could be killed"
        time.sleep(0.005)
    killed.kill()
    killed.wait()
    [stale] = temporaries()
    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                           text=True, check=True)
    users = tmp_path / "assets" / (".trvd.%s-0.tmp" % ended.stdout.strip())
    users.write_bytes(b"the user's own notes" * 1000)
    _oruTools.compressFolder(str(tmp_path / "assets") + "/")
    assert oruCore.readDatabase(str(tmp_path / "assets" / ".trvd")) == files
    assert not stale.exists()
    assert users.read_bytes() == b"the user's own notes" * 1000


def test_read_database_refuses_what_is_not_an_archive(tmp_path):
    (tmp_path / "junk.trvd").write_bytes(b"not an archive at all")
    with pytest.raises(OSError):
        oruCore.readDatabase(str(tmp_path / "junk.trvd"))
    with pytest.raises(OSError):
        oruCore.readDatabase(str(tmp_path / "missing.trvd"))
