"""Prints each of our benchmark results as a ratio to the comparison named beside it (same run)."""
import json
import sys

# (ours, comparison, what the ratio means): throughput ratios > 1 mean ours is faster.
PAIRS = [
    ("decompressCorpus/Ours", "decompressCorpus/Lz4", "LZ4_decompress_safe (target >= 0.5)"),
    ("decompressCorpus/Ours", "decompressCorpus/Zlib", "zlib uncompress"),
    ("decompressCorpus/Ours", "decompressCorpus/Zstd3", "zstd level 3 decompression"),
    ("compressCorpus/Ours", "compressCorpus/Lz4Default", "LZ4 default"),
    ("compressCorpus/Ours", "compressCorpus/Lz4Hc9", "LZ4 HC 9 (target >= 1)"),
    ("compressCorpus/Ours", "compressCorpus/Zlib6", "zlib level 6"),
    ("compressCorpus/Ours", "compressCorpus/Zstd3", "zstd level 3"),
    ("namesNameHash", "namesCrc32", "crc32, 16-64-byte names (target >= 1)"),
    ("namesNameHashBytes", "namesCrc32", "crc32, 16-64-byte names, length known"),
    ("mebibyteNameHash", "mebibyteCrc32", "crc32, 1 MiB (target >= 1)"),
    ("packFolder/ContractDatabase", "packFolder/TarLz4", "tar | lz4 -9, 10,000 small files"),
    ("shaderGen/Ours", "shaderGen/Cpp", "cpp -P per program (target >= 5)"),
    ("colladaLoad/COLLADA.dae/Ours", "colladaLoad/COLLADA.dae/Assimp", "aiImportFile COLLADA.dae (target >= 2)"),
    ("colladaLoad/teapots.DAE/Ours", "colladaLoad/teapots.DAE/Assimp", "aiImportFile teapots.DAE (target >= 2)"),
    ("colladaLoad/duck.dae/Ours", "colladaLoad/duck.dae/Assimp", "aiImportFile duck.dae (target >= 2)"),
    ("colladaLoad/synthetic/Ours", "colladaLoad/synthetic/Assimp", "aiImportFile 1M triangles (target >= 2)"),
    ("colladaModel/COLLADA.dae/Ours", "colladaModel/COLLADA.dae/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
    ("colladaModel/teapots.DAE/Ours", "colladaModel/teapots.DAE/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
    ("colladaModel/duck.dae/Ours", "colladaModel/duck.dae/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
    ("colladaModel/synthetic/Ours", "colladaModel/synthetic/AssimpJoined", "Assimp with its post-steps (target >= 2)"),
    ("colladaAnimation/anims_with_full_rotations_between_keys.DAE/Ours",
     "colladaAnimation/anims_with_full_rotations_between_keys.DAE/Assimp", "Assimp import with animations (target >= 2)"),
    ("colladaAnimation/synthetic/Ours", "colladaAnimation/synthetic/Assimp",
     "Assimp, 100 joints x 10,000 frames (target >= 2)"),
]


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
          f"{'speed vs BC':>11} {'dB vs BC':>8}")
    for (image, codec, threads), b in sorted(rows.items()):
        alpha = "rgba" in codec or codec.startswith("bc3")
        ref = rows.get((image, "bc3_stb" if alpha else "bc1_stb", "t1"))
        mpix = b["items_per_second"] / 1e6
        speed = f"{mpix / (ref['items_per_second'] / 1e6):.3f}" if ref else ""
        delta = f"{b['psnr_rgb'] - ref['psnr_rgb']:+.2f}" if ref else ""
        pa = f"{b['psnr_a']:.2f}" if alpha else ""
        print(f"{image:<22} {codec:<16} {threads[1:]:>3} {mpix:>8.3f} {b['psnr_rgb']:>9.2f} {pa:>7} {speed:>11} {delta:>8}")


def main(paths):
    results = {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue  # the program ran no benchmark (none matched the filter)
        for b in json.loads(text)["benchmarks"]:
            results[b["name"].split("/real_time")[0]] = b
    print()
    print(f"{'ours':<30} {'against':<44} {'MB/s ours':>10} {'MB/s them':>10} {'speed':>7} {'ratio ours':>11} {'ratio them':>11}")
    for ours, them, label in PAIRS:
        if ours not in results or them not in results:
            continue
        a, b = results[ours], results[them]
        speed = a["bytes_per_second"] / b["bytes_per_second"]
        ra = f"{a['ratio']:.3f}" if "ratio" in a else ""
        rb = f"{b['ratio']:.3f}" if "ratio" in b else ""
        print(f"{ours:<30} {label:<44} {a['bytes_per_second'] / 1e6:>10.1f} {b['bytes_per_second'] / 1e6:>10.1f}"
              f" {speed:>7.2f} {ra:>11} {rb:>11}")
    printTextureTable(results)
    # Peak resident memory of one model load in a fresh process.
    for name, b in sorted(results.items()):
        if name.startswith("colladaModel/") and "peak_kib" in b:
            print(f"  {name}: peak {b['peak_kib'] / 1024:.1f} MiB")
    # Compression ratios of the codecs that only appear as comparisons.
    for name, b in sorted(results.items()):
        if name.startswith("compressCorpus/") and "ratio" in b:
            print(f"  {name}: size ratio {b['ratio']:.3f} (original / packed)")


if __name__ == "__main__":
    main(sys.argv[1:])
