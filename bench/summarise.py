# Prints one table from hyperfine's JSON exports, then, for the programs where zem
# was measured, a table of zem/python and zem/lua ratios (median over median) with
# their geometric means.
import json, math, pathlib, sys
rows, ratios = [], []
for p in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    res = {r["command"]: r for r in json.load(open(p))["results"]}
    for name, r in res.items():
        rows.append((p.stem, name, r["median"] * 1e3, r["stddev"] * 1e3, r["min"] * 1e3))
    if "zem" in res:
        ratios.append((p.stem, *(res["zem"]["median"] / res[ref]["median"] if ref in res else None
                                  for ref in ("python", "lua"))))
print(f"{'bench':10} {'impl':24} {'median ms':>10} {'sd':>7} {'min':>9}")
for b, c, med, sd, mn in rows:
    print(f"{b:10} {c:24} {med:10.1f} {sd:7.1f} {mn:9.1f}")
if ratios:
    fmt = lambda x: f"{x:10.2f}" if x is not None else f"{'-':>10}"
    def geomean(xs):
        xs = [x for x in xs if x is not None]
        return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else None
    print(f"\n{'bench':10} {'zem/python':>10} {'zem/lua':>10}")
    for b, py, lua in ratios:
        print(f"{b:10} {fmt(py)} {fmt(lua)}")
    print(f"{'geomean':10} {fmt(geomean(r[1] for r in ratios))} {fmt(geomean(r[2] for r in ratios))}")
else:
    print("\nzem was not measured (ZEM unset, or no program's zem twin gave the right answer)")
