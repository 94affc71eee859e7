import os, sys
src = sys.argv[1] if len(sys.argv) > 1 else "data/big.bin"
out = "results/filebin.out"
with open(src, "rb") as f:
    a = f.read()
with open(out, "wb") as f:
    f.write(a)
with open(out, "rb") as f:
    b = f.read()
os.remove(out)
print(len(a), len(b), "true" if a == b else "false")
