# A deterministic photo-like picture for the lossy WebP figures: smooth waves, a disc with a hard
# edge and gaussian noise (sd 6) per channel. Writes OUT.bmp (for zem-webp-bench) and OUT.ppm
# (for cwebp).   python3 gen_photo.py OUT [SIZE]
import math, random, struct, sys
out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
rnd = random.Random(7)
rows = []
for y in range(n):
    row = bytearray(3 * n)
    for x in range(n):
        base = 128 + 60 * math.sin(x / 97.0) * math.cos(y / 131.0)
        inside = (x - n / 2) ** 2 + (y - n / 2) ** 2 < (n / 4) ** 2
        r = base + (50 if inside else -20) + rnd.gauss(0, 6)
        g = base + 30 * math.sin((x + y) / 53.0) + rnd.gauss(0, 6)
        b = 255 - base + (-40 if inside else 10) + rnd.gauss(0, 6)
        row[3 * x:3 * x + 3] = bytes(max(0, min(255, int(v))) for v in (r, g, b))
    rows.append(bytes(row))
with open(out + ".ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (n, n))
    for row in rows:
        f.write(row)
with open(out + ".bmp", "wb") as f:
    stride = (3 * n + 3) & ~3
    f.write(b"BM" + struct.pack("<IHHI", 54 + stride * n, 0, 0, 54))
    f.write(struct.pack("<IiiHHIIiiII", 40, n, n, 1, 24, 0, stride * n, 2835, 2835, 0, 0))
    pad = b"\0" * (stride - 3 * n)
    for row in reversed(rows):
        bgr = bytearray(row)
        bgr[0::3], bgr[2::3] = row[2::3], row[0::3]
        f.write(bytes(bgr) + pad)
