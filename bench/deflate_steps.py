# Level-6 compression and decompression, each step timed in-process (median of 5), python's zlib
# next to Zem's coder (zem-codec-bench --times); prints both with the ratios.
#   deflate_steps.py FILE [ZEM_CODEC_BENCH]
import subprocess, sys, time, zlib
data = open(sys.argv[1], "rb").read()

def median_ms(f):
    t = []
    for _ in range(5):
        s = time.perf_counter(); f(); t.append((time.perf_counter() - s) * 1e3)
    return sorted(t)[2]

z = zlib.compress(data, 6)
py = {"size": len(z), "compress-6": median_ms(lambda: zlib.compress(data, 6)),
      "decompress": median_ms(lambda: zlib.decompress(z))}
zem = {}
if len(sys.argv) > 2:
    out = subprocess.run([sys.argv[2], "--times", sys.argv[1]], capture_output=True, text=True, check=True).stdout
    zem = {k: float(v) for k, v in (line.split() for line in out.splitlines())}
print(f"\n{'deflate step':14} {'python':>12} {'zem':>12} {'zem/python':>11}")
for k in ("size", "compress-6", "decompress"):
    z_ = zem.get(k)
    print(f"{k:14} {py[k]:12.1f} " + (f"{z_:12.1f} {z_ / py[k]:11.3f}" if z_ is not None else f"{'-':>12}"))
