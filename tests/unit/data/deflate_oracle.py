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
    """(format, tag, bytes) of the encodings our decoder must read."""
    big = len(data) > 100_000
    for level in range(10):
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        yield "deflate", f"l{level}", c.compress(data) + c.flush()
    for name, strategy in (("filtered", zlib.Z_FILTERED), ("huffman", zlib.Z_HUFFMAN_ONLY),
                           ("rle", zlib.Z_RLE), ("fixed", zlib.Z_FIXED)):
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, strategy)
        yield "deflate", name, c.compress(data) + c.flush()
    for mem in (1, 9):
        c = zlib.compressobj(6 if not big else 1, zlib.DEFLATED, -15, mem)
        yield "deflate", f"mem{mem}", c.compress(data) + c.flush()
    # Flushes between chunks: empty stored blocks and many non-final blocks.
    step = 100_000 if big else 1000
    for name, mode in (("sync", zlib.Z_SYNC_FLUSH), ("full", zlib.Z_FULL_FLUSH)):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        out = b"".join(c.compress(data[i:i + step]) + c.flush(mode) for i in range(0, len(data), step))
        yield "deflate", name, out + c.flush()
    for wbits in range(9, 16):
        c = zlib.compressobj(6, zlib.DEFLATED, wbits)
        yield "zlib", f"w{wbits}", c.compress(data) + c.flush()
    for level in (1, 6, 9):
        c = zlib.compressobj(level, zlib.DEFLATED, 31)
        yield "gzip", f"l{level}", c.compress(data) + c.flush()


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
