#!/usr/bin/env python3
"""Oracle side of the deflate round trips: `deflate_oracle.py DIR`.

DIR holds NAME.in (the original) and NAME.ours.FORMAT.LEVEL (our encoder's output, FORMAT one
of deflate, zlib, gzip). Every one of ours is decoded here with zlib (and gzip streams also with
the gzip tool when it is installed); a mismatch prints a FAIL line. Then this side encodes every
input in many ways into NAME.theirs.FORMAT.TAG for our decoder to read back.
"""
import pathlib
import shutil
import subprocess
import sys
import zlib

WBITS = {"deflate": -15, "zlib": 15, "gzip": 31}


def streams(data):
    """(format, tag, bytes) of the encodings our decoder must read; fewer of them for big inputs."""
    big = len(data) > 100_000

    def run(fmt, tag, level, wbits, mem=8, strategy=zlib.Z_DEFAULT_STRATEGY):
        c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem, strategy)
        return fmt, tag, c.compress(data) + c.flush()

    for level in ((1, 6, 9) if big else range(10)):
        yield run("deflate", f"l{level}", level, -15)
    strategies = (("filtered", zlib.Z_FILTERED), ("huffman", zlib.Z_HUFFMAN_ONLY), ("rle", zlib.Z_RLE),
                  ("fixed", zlib.Z_FIXED))
    for name, strategy in strategies[1:4:2] if big else strategies:
        yield run("deflate", name, 6, -15, 8, strategy)
    for mem in ((1,) if big else (1, 9)):
        yield run("deflate", f"mem{mem}", 6, -15, mem)
    # Flushes between chunks: empty stored blocks and many non-final blocks.
    step = 100_000 if big else 1000
    for name, mode in (("sync", zlib.Z_SYNC_FLUSH), ("full", zlib.Z_FULL_FLUSH))[: 1 if big else 2]:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        out = b"".join(c.compress(data[i:i + step]) + c.flush(mode) for i in range(0, len(data), step))
        yield "deflate", name, out + c.flush()
    for wbits in ((9, 15) if big else range(9, 16)):
        yield run("zlib", f"w{wbits}", 6, wbits)
    for level in ((6,) if big else (1, 6, 9)):
        yield run("gzip", f"l{level}", level, 31)


def main():
    folder = pathlib.Path(sys.argv[1])
    gzip_tool = shutil.which("gzip")
    originals = {p.name[:-3]: p.read_bytes() for p in folder.glob("*.in")}
    for p in sorted(folder.glob("*.ours.*")):
        name, _, fmt, _ = p.name.split(".")
        data, stream = originals[name], p.read_bytes()
        try:
            back = zlib.decompress(stream, WBITS[fmt])
        except zlib.error as e:
            back = f"error {e}".encode()
        if back != data:
            print(f"FAIL zlib cannot read {p.name}")
        if fmt == "gzip" and gzip_tool:
            r = subprocess.run([gzip_tool, "-dc"], input=stream, capture_output=True)
            if r.returncode != 0 or r.stdout != data:
                print(f"FAIL gzip -dc cannot read {p.name}")
    for name, data in originals.items():
        for fmt, tag, stream in streams(data):
            (folder / f"{name}.theirs.{fmt}.{tag}").write_bytes(stream)
        if gzip_tool:
            for tag, args in (("c", ["-c", str(folder / f"{name}.in")]), ("nc", ["-nc"])):
                r = subprocess.run([gzip_tool, *args], input=None if tag == "c" else data, capture_output=True)
                (folder / f"{name}.theirs.gzip.tool{tag}").write_bytes(r.stdout)
    print("done")


main()
