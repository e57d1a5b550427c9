"""Importing _oruTools starts the resource manager's build thread; the interpreter still exits promptly."""
import os
import subprocess
import sys

from conftest import MODULE_DIR

# Counts the process's threads before and after the import, then leaves at once.
COUNT_THREADS = (
    "import os, sys\n"
    "sys.path.insert(0, {module_dir!r})\n"
    "before = len(os.listdir('/proc/self/task'))\n"
    "import _oruTools\n"
    "print(before, len(os.listdir('/proc/self/task')))\n")


def run_import(cwd, timeout=20):
    return subprocess.run([sys.executable, "-c", COUNT_THREADS.format(module_dir=str(MODULE_DIR))], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def test_import_starts_the_build_thread_and_exit_is_prompt(tmp_path):
    result = run_import(tmp_path)
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    assert after >= before + 1  # the build thread (other start-up parts may add their own)
    assert result.stderr == ""


def test_start_up_listing_survives_a_directory_link_loop(tmp_path):
    # The start-up mounts database files found anywhere under the working directory; a link back to an
    # ancestor must not make that listing endless.
    (tmp_path / "art" / "deep").mkdir(parents=True)
    (tmp_path / "art" / "deep" / "notes.txt").write_text("x")
    os.symlink(tmp_path, tmp_path / "art" / "deep" / "loop")
    result = run_import(tmp_path)
    assert result.returncode == 0, result.stderr


def test_exit_waits_for_no_work(tmp_path):
    # Exiting through sys.exit with a pending exit code also leaves without hanging.
    code = f"import sys; sys.path.insert(0, {str(MODULE_DIR)!r}); import _oruTools; sys.exit(5)"
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            timeout=20)
    assert result.returncode == 5, result.stderr
