"""scripts/fuzz_triage.py: a fuzz crash counts as a third-party fault only when its stack starts inside a
listed library, past the sanitizer's own interceptors."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "fuzz_triage.py"
PROGRAM = "/build-fuzz/fuzz/fbx_load_fuzz"

INTERCEPTOR = f"    #0 0x55828b6253bd in operator delete[](void*) ({PROGRAM}+0x1433bd) (BuildId: fbecf78e)"
ASSIMP = "    #1 0x7fc166f69642  (/lib/x86_64-linux-gnu/libassimp.so.5+0x569642) (BuildId: e4829eb6)"
ASSIMP_NAMED = ("    #1 0x7fc166b9d498 in Assimp::Importer::ReadFile(char const*, unsigned int) "
                "(/lib/x86_64-linux-gnu/libassimp.so.5+0x19d498) (BuildId: e4829eb6)")
OURS = ("    #1 0x55828b63dc7c in tarvi::fbx::Importer::Initialize(char const*, int, tarvi::fbx::IOSettings*) "
        "/work/platform/fbx/fbx_scene.cpp:718:20")
LIBC = "    #1 0x7fc166787249 in __libc_start_call_main csu/../sysdeps/nptl/libc_start_call_main.h:58:16"


def triage(*frames, patterns=("libassimp.so",)):
    report = "==1==ERROR: AddressSanitizer: attempting double-free\n" + "\n".join(frames) + "\n"
    result = subprocess.run([sys.executable, str(SCRIPT), PROGRAM, *patterns], input=report,
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stdout.strip()


@pytest.mark.parametrize("frames, code, verdict", [
    ((INTERCEPTOR, ASSIMP, OURS), 0, "inside /lib/x86_64-linux-gnu/libassimp.so.5"),
    ((INTERCEPTOR, ASSIMP_NAMED), 0, "inside /lib/x86_64-linux-gnu/libassimp.so.5"),
    ((INTERCEPTOR, OURS, ASSIMP), 1, "at /work/platform/fbx/fbx_scene.cpp:718:20"),
    ((OURS,), 1, "at /work/platform/fbx/fbx_scene.cpp:718:20"),
    ((INTERCEPTOR, LIBC), 1, "at csu/../sysdeps/nptl/libc_start_call_main.h:58:16"),
    ((INTERCEPTOR,), 1, "no stack in the report"),
    ((), 1, "no stack in the report"),
])
def test_first_frame_past_the_interceptors_decides(frames, code, verdict):
    assert triage(*frames) == (code, verdict)


def test_an_unlisted_library_is_ours_to_answer_for():
    assert triage(INTERCEPTOR, ASSIMP, patterns=("libz.so",))[0] == 1
