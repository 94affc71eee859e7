import os, sys
src = sys.argv[1] if len(sys.argv) > 1 else "data/lines.txt"
out = "results/filelines.out"
with open(src, encoding="utf-8") as f:
    a = f.read().splitlines()
with open(out, "w", encoding="utf-8") as f:
    f.write("\n".join(a) + "\n")
with open(out, encoding="utf-8") as f:
    b = f.read().splitlines()
os.remove(out)
print(len(a), len(b), "true" if a == b else "false")
