"""Prints each of our benchmark results as a ratio to the comparison named beside it (same run)."""
import json
import sys

# (ours, comparison, what the ratio means): throughput ratios > 1 mean ours is faster. Throughput is bytes
# per second (MB/s), or for results that count no bytes items per second (thousands: meshes drawn).
PAIRS = [
    ("decompressCorpus/Ours", "decompressCorpus/Lz4", "LZ4_decompress_safe (target >= 0.5)"),
    ("decompressCorpus/Ours", "decompressCorpus/Zlib", "zlib uncompress"),
    ("decompressCorpus/Ours", "decompressCorpus/Zstd3", "zstd level 3 decompression"),
    ("compressCorpus/Ours", "compressCorpus/Interleaved", "the interleaved-walk compressor, same blocks (target >= 2)"),
    ("compressCorpus/Ours", "compressCorpus/Lz4Default", "LZ4 default"),
    ("compressCorpus/Ours", "compressCorpus/Lz4Hc9", "LZ4 HC 9 (target >= 1)"),
    ("compressCorpus/Ours", "compressCorpus/Zlib6", "zlib level 6"),
    ("compressCorpus/Ours", "compressCorpus/Zstd3", "zstd level 3"),
    ("namesNameHash", "namesCrc32", "crc32, 16-64-byte names (target >= 1)"),
    ("namesNameHashBytes", "namesCrc32", "crc32, 16-64-byte names, length known"),
    ("mebibyteNameHash", "mebibyteCrc32", "crc32, 1 MiB (target >= 1)"),
    ("worldMatrices/Vector", "worldMatrices/Glm", "glm mat4 T·R·S parent products, 100 joints (target >= 1)"),
    ("worldMatrices/Vector", "worldMatrices/Scalar", "the one-joint-at-a-time form (vector path kept when > 1)"),
    ("skinningMatrices/Vector", "skinningMatrices/Glm", "glm mat4 world x inverse bind (target >= 1)"),
    ("skinningMatrices/Vector", "skinningMatrices/Scalar", "the one-joint-at-a-time form (vector path kept when > 1)"),
    ("packFolder/ContractDatabase", "packFolder/TarLz4", "tar | lz4 -9, 10,000 small files"),
    ("packModels/EveryCore", "packModels/TarLz4", "tar | lz4 -9, 109 model files (target >= 1.5)"),
    ("packModels/OneWorker", "packModels/TarLz4", "tar | lz4 -9, 109 model files, one worker"),
    ("packModels/EveryCore", "packModels/OneWorker", "one worker, 109 model files"),
    ("shaderGen/Ours", "shaderGen/Cpp", "cpp -P per program (target >= 5)"),
    ("shaderBuild/Ours", "shaderBuild/Generate", "generating on the caller's thread (time <= 1.15x)"),
    ("materialUniforms/New", "materialUniforms/Generate",
     "generating both programs, new descriptors (time <= 1.5x)"),
    ("materialUniforms/Repeated", "materialUniforms/Generate",
     "generating both programs, repeated descriptors (time <= 0.1x)"),
    ("colladaMaterial/New", "colladaMaterial/Generate",
     "generating both programs, new descriptors (time <= 1.5x)"),
    ("colladaMaterial/Repeated", "colladaMaterial/Generate",
     "generating both programs, repeated descriptors (time <= 0.1x)"),
    ("renderState/Ours", "renderState/ApplyAlways", "applying everything, k meshes/s (time <= 1.0x)"),
    ("figureLoad/RuntimeFigure", "figureLoad/ReadAndUpload", "read + glBufferData, first draw incl. (>= 0.8)"),
    ("figureLoad/RuntimeFigureBuild", "figureLoad/ReadAndUpload", "read + glBufferData, the build alone"),
    ("figureLoad/EditableFigure", "figureLoad/FloatConversion", "read + float conversion loop (target >= 0.5)"),
    ("drawSubmission/RuntimeFigure", "drawSubmission/HandWritten",
     "hand-written loop, k meshes/s (time <= 1.5x: >= 0.67)"),
    ("drawSubmission/EditableFigure", "drawSubmission/HandWritten",
     "hand-written loop, k meshes/s (time <= 3x: >= 0.33)"),
    ("renderFigure/duck256/Cached", "renderFigure/duck256/DrawAlone",
     "the duck's draw alone, k previews/s (time <= 2x: >= 0.5)"),
    ("renderFigure/duck256/FirstCall", "renderFigure/duck256/DrawAlone",
     "the draw alone; first call, texture decoded"),
    ("triangulateQuads/Cut", "triangulateQuads/Fan", "the plain fan, convex quads (the covering check alone)"),
    ("triangulateHexagons/Cut", "triangulateHexagons/Fan", "the plain fan, convex hexagons"),
    ("triangulateConcave/Cut", "triangulateConcave/Fan", "the plain fan (wrong for them), concave hexagons"),
    ("colladaLoad/COLLADA.dae/Ours", "colladaLoad/COLLADA.dae/Assimp", "aiImportFile COLLADA.dae (target >= 2)"),
    ("colladaLoad/teapots.DAE/Ours", "colladaLoad/teapots.DAE/Assimp", "aiImportFile teapots.DAE (target >= 2)"),
    ("colladaLoad/duck.dae/Ours", "colladaLoad/duck.dae/Assimp", "aiImportFile duck.dae (target >= 2)"),
    ("colladaLoad/synthetic/Ours", "colladaLoad/synthetic/Assimp", "aiImportFile 1M triangles (target >= 2)"),
    ("colladaModel/COLLADA.dae/Ours", "colladaModel/COLLADA.dae/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
    ("colladaModel/teapots.DAE/Ours", "colladaModel/teapots.DAE/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
    ("colladaModel/duck.dae/Ours", "colladaModel/duck.dae/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
    ("colladaModel/synthetic/Ours", "colladaModel/synthetic/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
] + [
    (f"colladaMaterialLoad/{file}/Ours", f"colladaMaterialLoad/{file}/Assimp", "Assimp with materials and post-steps")
    for file in ("COLLADA.dae", "teapots.DAE", "duck.dae", "generated")
] + [
    ("colladaAnimation/anims_with_full_rotations_between_keys.DAE/Ours",
     "colladaAnimation/anims_with_full_rotations_between_keys.DAE/Assimp", "Assimp import with animations (target >= 2)"),
    ("colladaAnimation/synthetic/Ours", "colladaAnimation/synthetic/Assimp",
     "Assimp, 100 joints x 10,000 frames (target >= 2)"),
] + [
    (f"fbxLoad/{file}/Ours", f"fbxLoad/{file}/AssimpJoined", "Assimp with its post-steps (time <= 1.3x: >= 0.77)")
    for file in ("grid100k", "grid400k", "huesitos.fbx", "spider.fbx", "animation_with_skeleton.fbx")
] + [
    ("fbxLoad/grid400k/Ours", "fbxLoad/grid100k/Ours", "4x the polygon vertices (time <= 5x: >= 0.8)"),
    ("fbxLoad/grid400k/AssimpRead", "fbxLoad/grid100k/AssimpRead", "Assimp's bare read, 4x the polygon vertices"),
] + [
    (f"fbxLoad/{file}/LayerThroughReader", f"fbxLoad/{file}/LayerHere",
     "the layer's read in the loading process: the reader process's cost")
    for file in ("grid100k", "grid400k", "huesitos.fbx", "spider.fbx", "animation_with_skeleton.fbx")
] + [
    ("etc2Mips/earth2048x2048/Fast", "etc2Mips/earth2048x2048/Searched",
     "ETC2 q0 + mips, 1 thread: today's q0 (target >= 10)"),
    ("etc2Mips/earth2048x2048/Fast", "etc2Mips/earth2048x2048/Etc1", "ETC2 q0 + mips, 1 thread: Debian ETC1"),
] + [
    (f"bptcEncode/{f}/{q}", f"bptcEncode/Bc3/{q}", f"the facade's BC3 (NVTT 2.0.8), 512^2, q{q}")
    for f in ("Bc7", "Bc6") for q in range(4)
] + [
    (f"textureConvert/{image}/q{q}/Ours", f"textureConvert/{image}/q{q}/Direct",
     f"NVTT 2.0.8 direct, 2048^2 {image.upper()} q{q} (target >= 0.91)")
    for image in ("rgb", "rgba") for q in range(3)
]


def namesUnder(results, prefix):
    """The second parts of the benchmark names that start with prefix/, sorted (images, files, ...)."""
    return sorted({n.split("/")[1] for n in results if n.startswith(prefix + "/")})


def printEtc2MipsTable(results):
    """ETC2 RGB quality 0 with mip levels on one thread (etc2Mips/<image>/<encoder>): the fast path against
    the searching encoder it replaced at that quality (speed target >= 10, PSNR loss <= 0.5 dB) and against
    Debian's ETC1 encoder; PSNR of level 0 and of all levels."""
    images = namesUnder(results, "etc2Mips")
    if not images:
        return
    print()
    print(f"{'image':<22} {'ms fast':>8} {'ms searched':>11} {'ms etc1':>8} {'x searched':>10} {'x etc1':>7} "
          f"{'dB fast':>8} {'dB searched':>11} {'dB etc1':>8} {'vs searched':>11} {'vs etc1':>8} {'all levels':>18}")
    for image in images:
        fast, old, etc1 = (results.get(f"etc2Mips/{image}/{e}") for e in ("Fast", "Searched", "Etc1"))
        if not fast:
            continue

        def ms(b):
            return f"{b['real_time']:.1f}" if b else ""

        def speed(b):
            return f"{b['real_time'] / fast['real_time']:.2f}" if b else ""

        def db(b):
            return f"{b['psnr_rgb']:.2f}" if b else ""

        def delta(b):
            return f"{fast['psnr_rgb'] - b['psnr_rgb']:+.2f}" if b else ""

        levels = f"{fast['psnr_all_levels']:.2f}/" + (f"{old['psnr_all_levels']:.2f}" if old else "")
        print(f"{image:<22} {ms(fast):>8} {ms(old):>11} {ms(etc1):>8} {speed(old):>10} {speed(etc1):>7} "
              f"{db(fast):>8} {db(old):>11} {db(etc1):>8} {delta(old):>11} {delta(etc1):>8} {levels:>18}")


def printEtc2RgbaMipsTable(results):
    """ETC2 RGBA quality 0 with mip levels on one thread (etc2RgbaMips/<image>/<encoder>), on the images with
    alpha: the fast path against the searching colour encoder with the plain alpha encoder it replaced (speed
    target >= 10, PSNR loss <= 0.5 dB); PSNR of colour and alpha at level 0, of all channels over all levels."""
    images = namesUnder(results, "etc2RgbaMips")
    if not images:
        return
    print()
    print(f"{'image (RGBA)':<22} {'ms fast':>8} {'ms searched':>11} {'x searched':>10} {'dB rgb':>13} "
          f"{'dB alpha':>13} {'all levels':>13}")
    for image in images:
        fast, old = (results.get(f"etc2RgbaMips/{image}/{e}") for e in ("Fast", "Searched"))
        if not fast or not old:
            continue

        def pair(key):
            return f"{fast[key]:.2f}/{old[key]:.2f}"

        print(f"{image:<22} {fast['real_time']:>8.2f} {old['real_time']:>11.2f} "
              f"{old['real_time'] / fast['real_time']:>10.2f} {pair('psnr_rgb'):>13} {pair('psnr_a'):>13} "
              f"{pair('psnr_all_levels'):>13}")


def printConvertTable(results):
    """Texture converter against NVTT 2.0.8 called directly (textureConvert/<image>/q<quality>/<pipeline>):
    time per conversion, ours / direct time (target <= 1.10); and the peak resident growth of one
    conversion in a fresh process (textureMemory/...) against 2 x decoded RGBA8 + output."""
    rows = sorted({tuple(n.split("/")[1:3]) for n in results if n.startswith(("textureConvert/", "textureMemory/"))})
    if not rows:
        return
    mib = 1024.0 * 1024.0
    print()
    print(f"{'image':<6} {'q':>2} {'ms ours':>9} {'ms direct':>10} {'ours/direct':>12} "
          f"{'peak MiB ours':>14} {'peak MiB direct':>16} {'bound MiB':>10}")
    for image, q in rows:
        ours = results.get(f"textureConvert/{image}/{q}/Ours")
        direct = results.get(f"textureConvert/{image}/{q}/Direct")
        mem_ours = results.get(f"textureMemory/{image}/{q}/Ours")
        mem_direct = results.get(f"textureMemory/{image}/{q}/Direct")
        t_ours = f"{ours['real_time']:.1f}" if ours else ""
        t_direct = f"{direct['real_time']:.1f}" if direct else ""
        ratio = f"{ours['real_time'] / direct['real_time']:.3f}" if ours and direct else ""
        p_ours = f"{mem_ours['peak_growth'] / mib:.1f}" if mem_ours else ""
        p_direct = f"{mem_direct['peak_growth'] / mib:.1f}" if mem_direct else ""
        bound = f"{mem_ours['bound'] / mib:.1f}" if mem_ours else ""
        print(f"{image:<6} {q[1:]:>2} {t_ours:>9} {t_direct:>10} {ratio:>12} {p_ours:>14} {p_direct:>16} {bound:>10}")


def printShaderTable(results):
    """Shader builds (shaderBuild/...): time per shader of ours and of generating on the caller's thread,
    ours / generating (target <= 1.15), and the heap a built shader holds beside its sources and lists.
    The render-state protocol (renderState/...): OpenGL calls and time per mesh of ours and of applying
    everything, calls of that / ours (target >= 3) and time of ours / that (target <= 1.0)."""
    ours, floor = results.get("shaderBuild/Ours"), results.get("shaderBuild/Generate")
    if ours:
        ratio = f"{ours['real_time'] / floor['real_time']:.3f}" if floor else ""
        floor_us = f"{floor['us_per_shader']:.1f}" if floor else ""
        print()
        print(f"{'shaders':>7} {'us ours':>8} {'us generate':>12} {'time ratio':>10} {'held bytes':>11} "
              f"{'source bytes':>13} {'list bytes':>11}")
        print(f"{int(ours['shaders']):>7} {ours['us_per_shader']:>8.1f} {floor_us:>12} {ratio:>10} "
              f"{ours['held_bytes_per_shader']:>11.0f} {ours['source_bytes_per_shader']:>13.0f} "
              f"{ours['list_bytes_per_shader']:>11.0f}")
    ours, always = results.get("renderState/Ours"), results.get("renderState/ApplyAlways")
    if ours and always:
        print()
        print(f"{'calls/mesh ours':>15} {'calls/mesh always':>17} {'fewer calls':>11} {'us/mesh ours':>12} "
              f"{'us/mesh always':>14} {'time ratio':>10}")
        print(f"{ours['calls_per_mesh']:>15.2f} {always['calls_per_mesh']:>17.2f} "
              f"{always['calls_per_mesh'] / ours['calls_per_mesh']:>11.2f} {ours['us_per_mesh']:>12.1f} "
              f"{always['us_per_mesh']:>14.1f} {ours['real_time'] / always['real_time']:>10.3f}")


def printMaterialTable(results):
    """COLLADA material stage (colladaMaterial/...): time per material of a new descriptor (shader build
    included), of a repeated one, and of generating both programs, with the ratios to that floor (targets
    <= 1.5 and <= 0.1). Then loadModel of each file (colladaMaterialLoad/<file>/...) against Assimp's import
    with materials, warm (repeated loads) and first (caches emptied, shaders dropped), beside the geometry
    benchmark's colladaModel figures when they ran, and the material stage's share of our load."""
    floor = results.get("colladaMaterial/Generate")
    new, repeated = results.get("colladaMaterial/New"), results.get("colladaMaterial/Repeated")
    if floor and new and repeated:
        print()
        print(f"{'us/material new':>15} {'repeated':>9} {'generate':>9} {'new/generate':>13} {'repeated/generate':>18}")
        print(f"{new['us_per_material']:>15.1f} {repeated['us_per_material']:>9.2f} {floor['us_per_material']:>9.1f} "
              f"{new['real_time'] / floor['real_time']:>13.3f} {repeated['real_time'] / floor['real_time']:>18.4f}")
    files = namesUnder(results, "colladaMaterialLoad")
    if not files:
        return
    print()
    print(f"{'file':<12} {'mats':>4} {'ms ours':>8} {'ms assimp':>9} {'ours/assimp':>11} {'ms stage':>8} {'share':>6} "
          f"{'ms first':>8} {'ms stage first':>14} {'share first':>11} {'ms model ours':>13} {'ms model assimp':>15}")

    def ms(name):
        b = results.get(name)
        return b["real_time"] if b else None

    def cell(value, width, digits=2):
        return f"{value:>{width}.{digits}f}" if value is not None else " " * width

    for file in files:
        p = f"colladaMaterialLoad/{file}/"
        ours, assimp, stage = ms(p + "Ours"), ms(p + "Assimp"), ms(p + "Stage")
        first, stage_first = ms(p + "OursFirst"), ms(p + "StageFirst")
        mats = results.get(p + "Ours", {}).get("materials", 0)
        print(f"{file:<12} {int(mats):>4} {cell(ours, 8)} {cell(assimp, 9)} "
              f"{cell(ours / assimp if ours and assimp else None, 11, 3)} {cell(stage, 8, 3)} "
              f"{cell(stage / ours if stage and ours else None, 6, 3)} {cell(first, 8)} {cell(stage_first, 14, 3)} "
              f"{cell(stage_first / first if stage_first and first else None, 11, 3)} "
              f"{cell(ms(f'colladaModel/{file}/Ours'), 13)} {cell(ms(f'colladaModel/{file}/AssimpJoined'), 15)}")


def printColladaModelTable(results):
    """COLLADA model loads (colladaModel/<file>/...): time of ours and of Assimp's import with its
    post-steps, ours / Assimp (target <= 0.5 on every file Assimp takes over 1 ms for), libxml2's tree and
    pugixml's in-place tree of the file alone / Assimp (the floors under our reading: libxml2 for the
    documents the in-place route leaves to it), and the peak resident growth of one load in a fresh process
    (target: ours <= Assimp's)."""
    files = namesUnder(results, "colladaModel")
    if not files:
        return
    print()
    print(f"{'file':<44} {'ms ours':>8} {'ms assimp':>9} {'time ratio':>10} {'target':>6} {'tree/assimp':>11} {'pugi/assimp':>11} "
          f"{'KiB ours':>9} {'KiB assimp':>10} {'KiB tree':>8} {'memory':>6}")
    for file in files:
        ours, assimp = results.get(f"colladaModel/{file}/Ours"), results.get(f"colladaModel/{file}/AssimpJoined")
        if not ours or not assimp or not assimp["real_time"]:
            continue
        ratio = ours["real_time"] / assimp["real_time"]
        target = ("met" if ratio <= 0.5 else "MISSED") if assimp["real_time"] > 1.0 else "-"
        mem_ours, mem_assimp = ours.get("peak_growth_kib", 0), assimp.get("peak_growth_kib", 0)
        memory = ("met" if mem_ours <= mem_assimp else "MISSED") if assimp["real_time"] > 1.0 else "-"
        tree = results.get(f"colladaModel/{file}/XmlTree")
        floor = f"{tree['real_time'] / assimp['real_time']:.3f}" if tree else ""
        pugi = results.get(f"colladaModel/{file}/PugiTree")
        pugi_floor = f"{pugi['real_time'] / assimp['real_time']:.3f}" if pugi else ""
        mem_tree = f"{tree.get('peak_growth_kib', 0):.0f}" if tree else ""
        print(f"{file:<44} {ours['real_time']:>8.3f} {assimp['real_time']:>9.3f} {ratio:>10.3f} {target:>6} {floor:>11} {pugi_floor:>11} "
              f"{mem_ours:>9.0f} {mem_assimp:>10.0f} {mem_tree:>8} {memory:>6}")


def printChannelPackingTable(results):
    """Rotation keys of the benchmark clip (channelPacking/<encoding>): bits per key and largest RotationError
    of the smallest-three form, the searched bit-packed format at 3e-4 and 16-bit quantisation of the four
    components; bits as a ratio to the 16-bit form (searched: target <= 0.75 with error <= 3e-4) and the
    search time per channel."""
    rows = [("Smallest3", "smallest three, 48 bits"), ("Searched", "searched format at 3e-4"),
            ("Quantize16", "16-bit quantisation, 64 bits")]
    base = results.get("channelPacking/Quantize16")
    if not base or not any(f"channelPacking/{name}" in results for name, _ in rows):
        return
    print()
    print(f"{'rotation encoding':<30} {'bits/key':>8} {'max error':>10} {'bits vs 16-bit':>14} {'ms/channel':>10}")
    for name, label in rows:
        b = results.get(f"channelPacking/{name}")
        if not b:
            continue
        per_channel = f"{b['real_time'] / b['channels']:.2f}" if name == "Searched" else ""
        print(f"{label:<30} {b['bits_per_key']:>8.2f} {b['max_error']:>10.2e} "
              f"{b['bits_per_key'] / base['bits_per_key']:>14.3f} {per_channel:>10}")


def printAnimationCompileTable(results):
    """Animation compiler on the benchmark clip (animationCompile/<form>): block bytes and their ratio to
    uniform 16-bit quantisation (figure settings: target <= 0.5), the largest joint position error in mm,
    the joint-frames above the tolerance's bound (target 0), and compile time against 1% of the clip's
    playing time (target <= 1). Bit-packed is reported beside them; raw floats and 16-bit quantisation are
    the comparison forms (their time is the copy or quantisation, not a compile)."""
    rows = [("Figure", "figure settings"), ("Packed", "all kinds bit-packed"), ("RawFloats", "raw floats"),
            ("Quantize16", "16-bit quantisation")]
    base = results.get("animationCompile/Quantize16")
    if not any(f"animationCompile/{name}" in results for name, _ in rows):
        return
    print()
    print(f"{'animation form':<22} {'bytes':>10} {'vs 16-bit':>9} {'max mm':>7} {'over bound':>10} "
          f"{'ms':>9} {'vs 1% play':>10}")
    for name, label in rows:
        b = results.get(f"animationCompile/{name}")
        if not b:
            continue
        versus = f"{b['block_bytes'] / base['block_bytes']:.3f}" if base else ""
        budget = f"{b['real_time'] / (0.01 * b['playing_ms']):.3f}" if name in ("Figure", "Packed") else ""
        print(f"{label:<22} {b['block_bytes']:>10.0f} {versus:>9} {b['max_error_mm']:>7.3f} "
              f"{b['joint_frames_over_bound']:>10.0f} {b['real_time']:>9.2f} {budget:>10}")


def printEvaluatorTable(results):
    """Evaluator (evaluator/<data>/<peer>/<stage>): two clips lerped at t through a blend tree, then world and
    skinning matrices, in ns per joint, beside the same math on glm and beside Cal3D's mixer on the same keys.
    Time ratios: whole evaluation <= 1.5x glm and <= 1.0x Cal3D; world + skinning <= 1.0x glm. Memory: the
    clips as blocks, as glm keys and as Cal3D keyframes, and the evaluator's fixed scratch."""
    data = namesUnder(results, "evaluator")
    if not data:
        return

    def ns(name):
        b = results.get(name)
        return 1e9 / b["items_per_second"] if b and b.get("items_per_second") else None

    def cell(value, width, digits=1):
        return f"{value:>{width}.{digits}f}" if value is not None else " " * width

    print()
    print(f"{'evaluator':<8} {'stage':<7} {'ns/joint ours':>13} {'glm':>7} {'cal3d':>7} {'vs glm':>7} {'target':>7} "
          f"{'vs cal3d':>8} {'target':>7}")
    for d in data:
        p = f"evaluator/{d}/"
        for stage, glm_target, cal_target in (("Whole", 1.5, 1.0), ("Sample", None, None), ("World", 1.0, None)):
            ours, glm = ns(p + f"Ours/{stage}"), ns(p + f"Glm/{stage}")
            cal = ns(p + "Cal3D/Whole") if stage == "Whole" else None
            if ours is None:
                continue
            print(f"{d:<8} {stage:<7} {cell(ours, 13)} {cell(glm, 7)} {cell(cal, 7)} "
                  f"{cell(ours / glm if glm else None, 7, 2)} {cell(glm_target, 7, 2)} "
                  f"{cell(ours / cal if cal else None, 8, 2)} {cell(cal_target, 7, 2)}")
    print(f"{'evaluator':<8} {'clip bytes ours':>15} {'glm keys':>10} {'cal3d keyframes':>15} {'scratch ours':>12}")
    for d in data:
        p = f"evaluator/{d}/"
        ours, glm, cal = results.get(p + "Ours/Whole"), results.get(p + "Glm/Whole"), results.get(p + "Cal3D/Whole")

        def count(b, key):
            return f"{b[key]:.0f}" if b and key in b else ""

        print(f"{d:<8} {count(ours, 'clip_bytes'):>15} {count(glm, 'clip_bytes'):>10} "
              f"{count(cal, 'clip_bytes'):>15} {count(ours, 'scratch_bytes'):>12}")


def printTextureTable(results):
    """Block encoders (pvrtex/<image>/<codec>/t<threads>): speed and PSNR next to stb_dxt BC1 (RGB codecs)
    or BC3 (RGBA codecs) on the same image in the same run."""
    rows = {}
    for name, b in results.items():
        parts = name.split("/")
        if len(parts) >= 4 and parts[0] == "pvrtex":
            rows[(parts[1], parts[2], parts[3])] = b
    if not rows:
        return
    print()
    print(f"{'image':<22} {'codec':<16} {'thr':>3} {'Mpix/s':>8} {'PSNR rgb':>9} {'PSNR a':>7} "
          f"{'speed vs BC':>11} {'dB vs BC':>8} {'speed vs ETC1':>13} {'dB vs ETC1':>10} {'cores x t1':>10}")
    for (image, codec, threads), b in sorted(rows.items()):
        alpha = "rgba" in codec or codec.startswith("bc3")
        ref = rows.get((image, "bc3_stb" if alpha else "bc1_stb", "t1"))
        mpix = b["items_per_second"] / 1e6
        speed = f"{mpix / (ref['items_per_second'] / 1e6):.3f}" if ref else ""
        delta = f"{b['psnr_rgb'] - ref['psnr_rgb']:+.2f}" if ref else ""
        pa = f"{b['psnr_a']:.2f}" if alpha else ""
        # ETC codecs next to Debian's single-threaded ETC1 encoder (RGB PSNR); our all-core runs as a
        # multiple of our own single-thread speed (target 0.7 x cores).
        etc1 = rows.get((image, "etc1_android", "t1"))
        e_speed = e_delta = scaling = ""
        if etc1 and codec.startswith("etc2"):
            e_speed = f"{mpix / (etc1['items_per_second'] / 1e6):.3f}"
            e_delta = f"{b['psnr_rgb'] - etc1['psnr_rgb']:+.2f}"
        single = rows.get((image, codec, "t1"))
        if single and threads != "t1":
            scaling = f"{b['items_per_second'] / single['items_per_second']:.2f}"
        print(f"{image:<22} {codec:<16} {threads[1:]:>3} {mpix:>8.3f} {b['psnr_rgb']:>9.2f} {pa:>7} {speed:>11} "
              f"{delta:>8} {e_speed:>13} {e_delta:>10} {scaling:>10}")


def main(paths):
    results = {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue  # the program ran no benchmark (none matched the filter)
        for b in json.loads(text)["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            # Names lose the run settings Google Benchmark appends; of repeated runs the fastest counts.
            name = "/".join(p for p in b["name"].split("/")
                            if p != "real_time" and not p.startswith(("min_time:", "iterations:", "repeats:")))
            if name not in results or b["real_time"] < results[name]["real_time"]:
                results[name] = b
    print()
    print(f"{'ours':<30} {'against':<44} {'MB/s ours':>10} {'MB/s them':>10} {'speed':>7} {'ratio ours':>11} {'ratio them':>11}")
    for ours, them, label in PAIRS:
        if ours not in results or them not in results:
            continue
        a, b = results[ours], results[them]
        rate, unit = ("bytes_per_second", 1e6) if "bytes_per_second" in a and "bytes_per_second" in b else (
            "items_per_second", 1e3)
        speed = a[rate] / b[rate]
        ra = f"{a['ratio']:.3f}" if "ratio" in a else ""
        rb = f"{b['ratio']:.3f}" if "ratio" in b else ""
        print(f"{ours:<30} {label:<44} {a[rate] / unit:>10.1f} {b[rate] / unit:>10.1f}"
              f" {speed:>7.2f} {ra:>11} {rb:>11}")
    printTextureTable(results)
    printEtc2MipsTable(results)
    printEtc2RgbaMipsTable(results)
    printConvertTable(results)
    printShaderTable(results)
    printMaterialTable(results)
    printColladaModelTable(results)
    printChannelPackingTable(results)
    printAnimationCompileTable(results)
    printEvaluatorTable(results)
    # Peak resident memory of one model load in a fresh process.
    for name, b in sorted(results.items()):
        if "peak_growth_kib" in b and not name.startswith("colladaModel/"):
            print(f"  {name}: peak growth {b['peak_growth_kib'] / 1024:.1f} MiB")
        if "held_ratio" in b:
            print(f"  {name}: heap held per figure {b['held_bytes'] / 1048576:.1f} MiB, "
                  f"{b['held_ratio']:.4f} x the image's {b['image_bytes'] / 1048576:.1f} MiB (target <= 1.05)")
    # Compression ratios of the codecs that only appear as comparisons.
    for name, b in sorted(results.items()):
        if name.startswith("compressCorpus/") and "ratio" in b:
            print(f"  {name}: size ratio {b['ratio']:.3f} (original / packed)")


if __name__ == "__main__":
    main(sys.argv[1:])
