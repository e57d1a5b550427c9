"""Runs a long _oruTools call in a subprocess and interrupts it as Ctrl-C does (SIGINT) once its output's
temporary file shows that it is under way."""
import signal
import subprocess
import sys
import time

from conftest import MODULE_DIR

# The child answers Ctrl-C with KeyboardInterrupt even where it was started with SIGINT ignored (a
# background job of a shell without job control, nohup), which it would otherwise inherit.
# It prints the moment (the system's monotonic clock, which every process shares) the call raised
# KeyboardInterrupt, before the interpreter's exit.
RUNNER = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {module!r})
import oruCore, _oruTools
print("ready", flush=True)
try:
    _oruTools.{call}
except KeyboardInterrupt:
    print("raised at", time.monotonic(), flush=True)
    raise
print("finished", flush=True)
"""


def interrupt_when_under_way(call, temporaries, timeout=120, delay=0.0):
    """Starts _oruTools.<call> in a subprocess, waits until temporaries() (a list of paths) is not empty
    and delay seconds more, sends SIGINT and waits for the end. Returns (seconds from the signal to the
    call's KeyboardInterrupt, or to the end when it raised none, return code, standard
    error)."""
    process = subprocess.Popen([sys.executable, "-c", RUNNER.format(module=str(MODULE_DIR), call=call)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "ready\n"
        deadline = time.monotonic() + timeout
        while not temporaries():
            assert process.poll() is None, "the call ended before it could be interrupted"
            assert time.monotonic() < deadline
            time.sleep(0.005)
        time.sleep(delay)
        assert process.poll() is None, "the call ended before it could be interrupted"
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = process.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert "finished" not in out
    for line in out.splitlines():
        if line.startswith("raised at "):
            elapsed = float(line.split()[-1]) - sent
    return elapsed, process.returncode, err
