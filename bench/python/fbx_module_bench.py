"""Module-level FBX load time against Assimp's import, in one interpreter: for every FBX file of
assimp-testmodels, the median wall time of _oruTools.loadModel into a fresh figure (its report sent to
/dev/null) and of Assimp's aiImportFile with triangulation, identical-vertex joining and bone-weight limiting
(what fbx_load_bench calls AssimpJoined; called through ctypes, scene released inside the timing), the two
alternated load by load so that both see the same machine. The reader process is started before the first
timed load, as a pipeline's second load finds it.

    fbx_module_bench.py [module-folder (default build/python)] [repeats (default 31)]

Prints one line per file (ms ours, ms Assimp, ours / Assimp) and the largest ratio."""
import ctypes
import ctypes.util
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS = pathlib.Path("/usr/share/assimp/models/FBX")
JOINED = 0x8 | 0x2 | 0x200  # aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_LimitBoneWeights


def main():
    module_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "python").resolve()
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 31
    sys.path.insert(0, str(module_dir))
    import oruCore
    import _oruTools

    assimp = ctypes.CDLL(ctypes.util.find_library("assimp") or "libassimp.so.5")
    assimp.aiImportFile.restype = ctypes.c_void_p
    assimp.aiImportFile.argtypes = [ctypes.c_char_p, ctypes.c_uint]
    assimp.aiReleaseImport.argtypes = [ctypes.c_void_p]

    files = sorted(p for p in MODELS.iterdir() if p.suffix in (".fbx", ".FBX"))
    if not files:
        print(f"no FBX files under {MODELS} (assimp-testmodels)", file=sys.stderr)
        return 1

    def ours(path):
        figure = oruCore.editableFigure()
        start = time.perf_counter_ns()
        _oruTools.loadModel(str(path), figure, {})
        took = time.perf_counter_ns() - start
        return took, figure.meshCount()

    def theirs(path):
        start = time.perf_counter_ns()
        scene = assimp.aiImportFile(str(path).encode(), JOINED)
        if scene:
            assimp.aiReleaseImport(scene)
        return time.perf_counter_ns() - start, bool(scene)

    rows = []
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(1), os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)  # the loader's report
    os.dup2(null, 2)  # its reason lines (read with errors, renames)
    try:
        for path in files:
            ours(path)  # warm: the file in the page cache, the reader started
            theirs(path)
            mine, other = [], []
            meshes, imported = 0, False
            for _ in range(repeats):
                took, meshes = ours(path)
                mine.append(took)
                took, imported = theirs(path)
                other.append(took)
            rows.append((path.name, statistics.median(mine) / 1e6, statistics.median(other) / 1e6, meshes,
                         imported))
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, copy in zip((1, 2), saved):
            os.dup2(copy, fd)
            os.close(copy)
        os.close(null)

    print(f"{'file':<38} {'ms ours':>8} {'ms Assimp':>9} {'ours/Assimp':>11}")
    worst = 0.0
    for name, mine, other, meshes, imported in rows:
        if not meshes or not imported:
            print(f"{name:<38} {mine:8.3f} {other:9.3f} {'':>11}  (not compared: "
                  f"{'no meshes loaded' if not meshes else 'Assimp failed'})")
            continue
        ratio = mine / other
        worst = max(worst, ratio)
        print(f"{name:<38} {mine:8.3f} {other:9.3f} {ratio:11.2f}")
    print(f"largest ratio: {worst:.2f} (median of {repeats} loads each, alternated)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
