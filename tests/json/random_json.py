#!/usr/bin/env python3
"""Decodes seeded random JSON documents with zem, encodes them again (compact, pure ASCII and
indented) and checks, with Python's json module as the reference, that every output holds the
same values as the document, and that texts that are not JSON come back as errors. zem runs
twice, with the native code of load-json and to-json and without it (ZEM_NO_NATIVE=1): both
runs must write the same bytes, errors included. The cases of tests/zem/json.zem are compared
the same way, through the transcript that script prints on request.

Usage: random_json.py ZEM [SEED [COUNT]]
"""
import json
import math
import os
import random
import subprocess
import sys
import tempfile

INT32 = (-2**31, 2**31 - 1)
WORDY = ["id", "name", "first-name", "x", "ok?", "a.b", "é", "_k", "true", "null", "none", "-a", "A", "a"]
# Keys the native decoder takes on itself; the others make it leave the document to the body.
PLAIN_KEYS = ["id", "name", "first-name", "x", "A", "a", "true", "none", "x y", "1st", "", "a:b",
              "q\"", "tab\t", "😀"]
# U+FDD0-U+FDEF and the last two codes of every plane: valid text like any other.
NONCHARACTERS = [chr(c) for c in range(0xFDD0, 0xFDF0)] + [chr(p << 16 | low) for p in range(17) for low in (0xFFFE, 0xFFFF)]
ODD_KEYS = ["", " ", "x y", "1st", "a:b", "a/b", "-1", "+1", "q\"", "back\\slash", "tab\t", "\u0000",
            "😀", "[", "{}", "#x", "@", "a%b"]


def rand_string(rnd):
    out = []
    for _ in range(rnd.randrange(0, 12)):
        r = rnd.random()
        if r < 0.5:
            out.append(chr(rnd.randrange(32, 127)))
        elif r < 0.6:
            out.append(chr(rnd.randrange(0, 32)))
        elif r < 0.7:
            out.append(rnd.choice('"\\/'))
        elif r < 0.85:
            out.append(chr(rnd.randrange(0xA0, 0xD800)))
        elif r < 0.9:
            out.append(chr(rnd.randrange(0x10000, 0x110000)))
        elif r < 0.95:
            out.append(chr(rnd.randrange(0xE000, 0x10000)))
        else:
            out.append(rnd.choice(NONCHARACTERS if rnd.random() < 0.5 else "\ufffe\uffff"))
    return "".join(out)


def rand_escapes(rnd, text):
    """Text as json.dumps writes it with ensure_ascii, each escape then kept (its hex digits in
    either case) or written back as the raw character: a surrogate pair stays a pair of escapes
    or becomes the one character."""
    out, i = [], 0
    while i < len(text):
        if text[i] != "\\" or text[i + 1] != "u":
            step = 2 if text[i] == "\\" else 1
            out.append(text[i:i + step])
            i += step
            continue
        codes = [int(text[i + 2:i + 6], 16)]
        i += 6
        if 0xD800 <= codes[0] <= 0xDBFF:  # json.dumps writes the low half right after
            codes.append(int(text[i + 2:i + 6], 16))
            i += 6
        code = codes[0] if len(codes) == 1 else 0x10000 + (codes[0] - 0xD800) * 1024 + codes[1] - 0xDC00
        # U+FFFE stays escaped: the files are read as UTF-8 by read, whose decoder refuses it raw.
        if code >= 0x20 and code not in (0x22, 0x5C, 0xFFFE) and rnd.random() < 0.5:
            out.append(chr(code))
        else:
            out.extend("\\u" + "".join(rnd.choice((d.lower(), d.upper())) for d in f"{c:04x}") for c in codes)
    return "".join(out)


def rand_number(rnd):
    r = rnd.random()
    if r < 0.4:
        return rnd.randint(*INT32)
    if r < 0.5:
        return rnd.randint(-10**15, 10**15)  # integer text too long for integer!: a float
    if r < 0.75:
        # At most 15 significant digits, so the shortest form of the double gives them back.
        return float(f"{rnd.uniform(-1, 1):.{rnd.randrange(1, 15)}e}") * 10.0 ** rnd.randrange(-30, 30)
    return rnd.choice([0, -1, 1, 0.5, -0.25, 1e300, 1e-300, 2**31 - 1, -2**31, 2**31])


def rand_value(rnd, depth, plain):
    r = rnd.random()
    if depth > 0 and r < 0.25:
        return [rand_value(rnd, depth - 1, plain) for _ in range(rnd.randrange(0, 5))]
    if depth > 0 and r < 0.5:
        if plain:
            keys = rnd.sample(PLAIN_KEYS, rnd.randrange(0, 6))
        else:
            keys = rnd.sample(WORDY + ODD_KEYS, rnd.randrange(0, 6))
            keys += [rand_string(rnd) for _ in range(rnd.randrange(0, 2))]
        return {k: rand_value(rnd, depth - 1, plain) for k in keys}
    if r < 0.65:
        return rand_string(rnd)
    if r < 0.9:
        return rand_number(rnd)
    return rnd.choice([True, False, None])


def rand_text(rnd, value):
    """JSON text of value with random layout: separators, indentation, escaped or raw text."""
    indent = rnd.choice([None, 0, 1, 2, "\t"])
    seps = rnd.choice([(",", ":"), (", ", ": "), (" ,\r\n", " :\t")]) if indent is None else None
    text = json.dumps(value, ensure_ascii=True, indent=indent, separators=seps)
    if rnd.random() < 0.5:
        text = rand_escapes(rnd, text)
    return rnd.choice(["", " ", "\n", "\r\n\t"]) + text + rnd.choice(["", " ", "\n", "\t\r\n"])


def expected(value):
    """The value as zem keeps it: integers that are not integer! become floats."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value if INT32[0] <= value <= INT32[1] else float(value)
    if isinstance(value, float):
        return value
    if isinstance(value, list):
        return [expected(v) for v in value]
    return {k: expected(v) for k, v in value.items()}


def same(a, b):
    """Equal values of equal kinds (an int is not a float here, but -0.0 equals 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


INVALID = ["", "[1,]", "{\"a\":1,}", "01", ".5", "1.", "+1", "True", "[1 2]", "\"a\tb\"",
           "\"\\x\"", "{a:1}", "[", "]", "nul", "1e", "\"\\u12\"", "NaN", "[1]]", "'a'"]

ZEM_SCRIPT = """Zem []
n: {count}
repeat i n [
    stem: join-name i
    v: try [load-json read join-name-ext stem %.json]
    either error? :v [
        write join-name-ext stem %.out "ERROR"
        write join-name-ext stem %.err mold reduce [v/type v/id v/arg1]
    ] [
        write join-name-ext stem %.out to-json :v
        write join-name-ext stem %.ascii to-json/ascii :v
        write join-name-ext stem %.pretty to-json/pretty :v "  "
    ]
]
"""

HELPERS = """join-name: func [i] [append copy %doc- form i]
join-name-ext: func [stem ext] [append copy stem ext]
"""


def compare_tables(zem):
    """The cases of tests/zem/json.zem, each result printed, with and without the native code:
    the two transcripts must be the same."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zem", "json.zem")
    with tempfile.TemporaryDirectory(prefix="zem-json-home-") as home:
        runs = []
        for mode in ("1", "0"):
            env = dict(os.environ, ZEM_NO_NATIVE=mode, ZEM_TEST_TRANSCRIPT="1", HOME=home)
            proc = subprocess.run([zem, os.path.basename(script)], cwd=os.path.dirname(script),
                                  capture_output=True, timeout=600, env=env, stdin=subprocess.DEVNULL)
            runs.append(proc.stdout.decode("utf-8", "replace").splitlines())
    if not runs[0]:
        return ["json.zem printed no transcript"]
    if len(runs[0]) != len(runs[1]):
        return [f"json.zem: {len(runs[0])} cases through the body, {len(runs[1])} with native code"]
    return [f"json.zem case: native code and body differ\n  body   {b}\n  native {n}"
            for b, n in zip(*runs) if b != n]


def main():
    zem = os.path.abspath(sys.argv[1])
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261217
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    rnd = random.Random(seed)
    docs = []
    for _ in range(count):
        value = rand_value(rnd, rnd.randrange(0, 5), rnd.random() < 0.5)
        docs.append((value, rand_text(rnd, value)))
    for text in INVALID:
        docs.append((None, text))
    problems = []
    with tempfile.TemporaryDirectory(prefix="zem-json-") as folder:
        for i, (_, text) in enumerate(docs, 1):
            with open(os.path.join(folder, f"doc-{i}.json"), "w", encoding="utf-8", newline="") as f:
                f.write(text)
        script = os.path.join(folder, "run.zem")
        with open(script, "w") as f:
            f.write(ZEM_SCRIPT.replace("{count}", str(len(docs))).replace("Zem []\n", "Zem []\n" + HELPERS))
        outputs = {}
        for mode in ("1", "0"):
            env = dict(os.environ, ZEM_NO_NATIVE=mode)
            proc = subprocess.run([zem, "run.zem"], cwd=folder, capture_output=True, timeout=600, env=env)
            if proc.returncode != 0:
                print(f"FAIL zem (ZEM_NO_NATIVE={mode}) exited with {proc.returncode}: {proc.stdout.decode()[-2000:]}")
                return 1
            outputs[mode] = {}
            for name in os.listdir(folder):
                if name.endswith((".out", ".err", ".ascii", ".pretty")):
                    with open(os.path.join(folder, name), "rb") as f:
                        outputs[mode][name] = f.read()
                    os.remove(os.path.join(folder, name))
        for name in sorted(outputs["1"]):
            if outputs["0"].get(name) != outputs["1"][name]:
                problems.append(f"{name}: native code and body differ\n  body   {outputs['1'][name][:300]!r}\n"
                                f"  native {outputs['0'].get(name, b'(missing)')[:300]!r}")
        if len(outputs["0"]) != len(outputs["1"]):
            problems.append("native code and body wrote different files")
        problems += compare_tables(zem)
        for i, (value, text) in enumerate(docs, 1):
            def out(ext):
                return outputs["0"].get(f"doc-{i}{ext}", b"").decode("utf-8")
            got = out(".out")
            if i > count:
                if got != "ERROR":
                    problems.append(f"invalid text {text!r} decoded, encoded as {got!r}")
                continue
            if got == "ERROR":
                problems.append(f"doc {i}: valid JSON refused: {text[:200]!r}")
                continue
            want = expected(json.loads(text))
            for ext in (".out", ".ascii", ".pretty"):
                encoded = out(ext)
                if ext == ".ascii" and not encoded.isascii():
                    problems.append(f"doc {i}: /ascii output holds non-ASCII text")
                try:
                    back = json.loads(encoded)
                except ValueError as e:
                    problems.append(f"doc {i}{ext}: zem wrote invalid JSON ({e}): {encoded[:200]!r}")
                    continue
                if not same(back, want):
                    problems.append(f"doc {i}{ext}: values differ\n  source {text[:300]!r}\n  zem    {encoded[:300]!r}")
    for p in problems[:20]:
        print("FAIL", p)
    print(f"{len(docs)} documents, {len(problems)} problems (seed {seed})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
