import sys
def clamp(x):
    if x > 100:
        return 100
    return x
def main(n):
    s = 0
    for i in range(1, n + 1):
        s += clamp(i)
    return s
print(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000))
