#!/usr/bin/env python3
"""Seeded generator of small random Zem programs: `gen_programs.py --seed N` prints program N.

The programs mix control flow, functions with refinements and locals, objects with change
handlers, sort with comparators, try/catch/throw, deep and cyclic data, code that changes
itself, series given as their own argument, actions called with arguments of every type, and
recursion to overflow, over the natives that exist today. Every loop is bounded, functions
only call functions defined before them (or themselves with a falling counter), and a shared
`fuel` counter ends loops, functions and change handlers once spent, so a program ends on its
own. Most statements run inside `try`, so one error does not end the program early.
A program prints "FUZZ-CHECK" (a text it builds, so that a mold of its own code never shows
it) when an argument of an unused refinement or a local holds anything but none or false.
"""
import argparse
import random
import sys

INT_EDGES = ["0", "1", "-1", "2", "7", "100", "2147483647", "-2147483648", "65535"]
STRINGS = ['""', '"a"', '"abc"', '"Hello World"', '"zz top"', '"cab"', '"x^/y"', '"ÄÖü€"',
           '"a string long enough to fill frames"', '"1 + 2"', '"[a b"', '"𝄞 wide"']
CHARS = ['#"a"', '#"Z"', '#"^/"', '#"€"', '#"0"', '#" "', '#"𝄞"']
BLOCKS = ["[]", "[1 2 3]", "[3 1 2]", '["b" "a" "c"]', "[a b c]", "[1 [2 [3]] 4]",
          '[x 1 y "two" z [3]]', "[1 + 2]", "[(1 + 1) a/b :c d: 'e]", "[5 4 3 2 1 0 -1]",
          '[#"a" 1.5 none "s" [b] w]', "[a: 1 b: 2]", "[true false none]"]
FLOATS = ["0.0", "1.5", "-2.25", "1e10", "3.141592653589793", "-0.0", "1e308"]
BINARIES = ["#{}", "#{00}", "#{0102FF}", "#{DEADBEEF}"]
TO_INTEGER = ["0.0", "1.5", "-2.25", "1e10", '#"a"', '"42"']
DO_STRINGS = ['"1 + 2"', '"n1: n1 + 1"', '"["', '"print 1"']
SET_TARGETS = ["1", "x 1", '"a"', "x y", "x"]
# Words the chaos statement strings together: natives, actions, ops and literals.
SOUP_WORDS = ["append", "insert", "change", "remove", "take", "copy", "copy/deep", "find",
              "select", "pick", "poke", "sort", "reverse", "skip", "at", "head", "tail",
              "next", "back", "length?", "index?", "mold", "form", "reduce", "compose",
              "compose/deep", "do", "try", "catch", "throw", "if", "either", "apply",
              "bind", "in", "get", "set", "set/any", "make", "to", "type?", "equal?", "same?",
              "not", "+", "-", "*", "/", "//", "and", "or", "<", "=", "==", "swap", "move",
              "clear", "trim", "reflect", "round", "power", "remainder", "negate", "absolute",
              "tail?", "head?", "even?", "odd?",
              "switch", "case", "any", "all", "mold/flat", "form/part", "take/last",
              "sort/reverse", "find/last", "append/only", "insert/dup", "do/next", "try/all",
              "catch/name", "throw/name", "object!", "block!", "string!", "integer!",
              "error!", "function!", "paren!", "word!", "binary!", "none", "true", "false",
              "b1", "b2", "b3", "s1", "s2", "n1", "n2", "o1", "o2", "e1", "keep", "'n1",
              ":b1", "b1/1", "o1/a", "s1/2", "'b2/1", "(1)", "[]", "[1 2]", "1", "-1", "0",
              '"str"', '#"c"', "2.5", "#{01}"]

# Actions and natives with their argument counts and refinements (each with its own count).
SERIES_REFS = [("part", 1), ("only", 0), ("dup", 1)]
FIND_REFS = [("part", 1), ("only", 0), ("case", 0), ("same", 0), ("skip", 1), ("last", 0),
             ("reverse", 0), ("tail", 0), ("match", 0)]
MATRIX = [
    ("make", 2, []), ("to", 2, []), ("form", 1, [("part", 1)]),
    ("mold", 1, [("only", 0), ("all", 0), ("flat", 0), ("part", 1)]),
    ("absolute", 1, []), ("add", 2, []), ("divide", 2, []), ("multiply", 2, []),
    ("negate", 1, []), ("power", 2, []), ("remainder", 2, []), ("subtract", 2, []),
    ("round", 1, [("to", 1), ("even", 0), ("down", 0), ("floor", 0), ("ceiling", 0)]),
    ("even?", 1, []), ("odd?", 1, []), ("and~", 2, []), ("or~", 2, []), ("xor~", 2, []),
    ("complement", 1, []), ("append", 2, SERIES_REFS), ("insert", 2, SERIES_REFS),
    ("change", 2, SERIES_REFS), ("at", 2, []), ("skip", 2, []), ("back", 1, []),
    ("next", 1, []), ("head", 1, []), ("tail", 1, []), ("head?", 1, []), ("tail?", 1, []),
    ("index?", 1, []), ("length?", 1, []), ("clear", 1, []),
    ("copy", 1, [("part", 1), ("deep", 0), ("types", 1)]), ("find", 2, FIND_REFS),
    ("select", 2, FIND_REFS), ("pick", 2, []), ("poke", 3, []), ("put", 3, [("case", 0)]),
    ("remove", 1, [("part", 1), ("key", 1)]), ("reverse", 1, [("part", 1), ("skip", 1)]),
    ("sort", 1, [("case", 0), ("skip", 1), ("compare", 1), ("part", 1), ("all", 0),
                 ("reverse", 0), ("stable", 0)]),
    ("swap", 2, []), ("move", 2, [("part", 1)]), ("take", 1, [("part", 1), ("deep", 0), ("last", 0)]),
    ("trim", 1, [("head", 0), ("tail", 0), ("auto", 0), ("lines", 0), ("all", 0), ("with", 1)]),
    ("modify", 3, [("case", 0)]), ("reflect", 2, []), ("random", 1, [("seed", 0), ("only", 0)]),
    ("equal?", 2, []), ("strict-equal?", 2, []), ("same?", 2, []), ("lesser?", 2, []),
    ("greater-or-equal?", 2, []), ("not", 1, []), ("type?", 1, [("word", 0)]),
    ("reduce", 1, [("into", 1)]), ("compose", 1, [("deep", 0), ("only", 0), ("into", 1)]),
    ("get", 1, [("any", 0)]), ("set", 2, [("any", 0), ("only", 0), ("some", 0)]),
    ("bind", 2, [("copy", 0)]), ("in", 2, []), ("apply", 2, [("all", 0), ("safer", 0)]),
    ("do", 1, []), ("foreach", 3, []), ("remove-each", 3, []), ("forall", 2, []),
    ("switch", 2, [("default", 1)]), ("case", 1, [("all", 0)]), ("any", 1, []), ("all", 1, []),
    ("if", 2, []), ("either", 3, []), ("catch", 1, [("name", 1)]), ("try", 1, [("all", 0), ("keep", 0)]),
    ("func", 2, []), ("function", 2, [("extern", 0)]), ("has", 2, []), ("does", 1, []),
]
MATRIX_VALUES = ["0", "-1", "3", "2147483647", "-2147483648", "1.5", "-0.0", "1e308",
                 '""', '"abc"', '"ÄÖ€"', '"𝄞x"', '#"a"', '#"𝄞"', "#{}", "#{00FF}", "[]",
                 "[1 2 3]", '[a [b] "c"]', "[3 1 2]", "'w", "'a/b", "first-word", "none",
                 "true", "false", "o1", "e1", ":append", ":f-any", ":+", "b1", "s1", "keep",
                 "integer!", "block!", "object!", "error!", "string!", "function!",
                 "make typeset! [integer! string!]", "[x: 1]", "[p q]", "next b1", "tail s1",
                 "func [p q] [p < q]", "'spec", "'body", "'words", "'values", "'type"]

# Natives a made native! may name: not forever (an endless loop once the arity fits).
NATIVE_INDEXES = [i for i in range(1, 41) if i != 10]

INT_VARS = ["n1", "n2", "n3"]
STR_VARS = ["s1", "s2"]
BLOCK_VARS = ["b1", "b2", "b3"]
OBJ_VARS = ["o1", "o2"]


class Func:
    def __init__(self, name, params, refines, recursive=False):
        self.name = name
        self.recursive = recursive  # the first argument is a depth that falls to 0
        self.params = params      # argument count
        self.refines = refines    # [(refinement, argument count)]


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.seed = seed
        self.funcs = []
        self.counter = 0

    # ---- helpers ---------------------------------------------------------------------
    def chance(self, p):
        return self.r.random() < p

    def pick(self, seq):
        return self.r.choice(seq)

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def weighted(self, table):
        total = sum(w for w, _ in table)
        x = self.r.uniform(0, total)
        for w, f in table:
            x -= w
            if x <= 0:
                return f
        return table[-1][1]

    # ---- expressions -----------------------------------------------------------------
    def int_expr(self, env, d):
        if d <= 0 or self.chance(0.3):
            return self.pick(INT_EDGES + [str(self.r.randint(-5, 20))] * 3 +
                             INT_VARS + env.get("ints", []))
        return self.weighted([
            (4, lambda: f"{self.int_expr(env, d - 1)} {self.pick(['+', '-', '*'])} "
                        f"{self.int_expr(env, d - 1)}"),
            (3, lambda: f"length? {self.series_expr(env, d - 1)}"),
            (2, lambda: f"index? {self.series_expr(env, d - 1)}"),
            (1, lambda: f"negate {self.int_expr(env, d - 1)}"),
            (1, lambda: f"absolute {self.int_expr(env, d - 1)}"),
            (1, lambda: f"remainder {self.int_expr(env, d - 1)} {self.r.randint(1, 9)}"),
            (1, lambda: f"to integer! {self.pick(TO_INTEGER)}"),
            (2, lambda: f"either {self.logic_expr(env, d - 1)} [{self.int_expr(env, d - 1)}] "
                        f"[{self.int_expr(env, d - 1)}]"),
            (2, lambda: self.call_expr(env, d - 1)),
            (1, lambda: f"({self.int_expr(env, d - 1)})"),
        ])()

    def logic_expr(self, env, d):
        if d <= 0 or self.chance(0.2):
            return self.pick(["true", "false", "none", f"even? {self.int_expr(env, 0)}"])
        return self.weighted([
            (4, lambda: f"{self.int_expr(env, d - 1)} {self.pick(['<', '>', '=', '<>', '<=', '>='])} "
                        f"{self.int_expr(env, d - 1)}"),
            (2, lambda: f"{self.pick(['equal?', 'same?', 'strict-equal?', 'not-equal?'])} "
                        f"{self.any_expr(env, d - 1)} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"not {self.logic_expr(env, d - 1)}"),
            (1, lambda: f"tail? {self.series_expr(env, d - 1)}"),
            (1, lambda: f"head? {self.series_expr(env, d - 1)}"),
            (1, lambda: f"odd? {self.int_expr(env, d - 1)}"),
            (1, lambda: f"all [{self.logic_expr(env, d - 1)} {self.logic_expr(env, d - 1)}]"),
            (1, lambda: f"any [{self.logic_expr(env, d - 1)} {self.logic_expr(env, d - 1)}]"),
            (1, lambda: f"find {self.series_expr(env, d - 1)} {self.any_expr(env, d - 1)}"),
        ])()

    def string_expr(self, env, d):
        if d <= 0 or self.chance(0.3):
            v = self.pick(STRINGS + STR_VARS + env.get("strs", []))
            return f"copy {v}" if v.startswith('"') and self.chance(0.5) else v
        return self.weighted([
            (2, lambda: f"form {self.any_expr(env, d - 1)}"),
            (2, lambda: f"mold/flat {self.any_expr(env, d - 1)}"),
            (2, lambda: f"append copy {self.string_expr(env, d - 1)} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"reverse copy {self.string_expr(env, d - 1)}"),
            (1, lambda: f"trim copy {self.string_expr(env, d - 1)}"),
            (1, lambda: f"copy/part {self.string_expr(env, d - 1)} {self.int_expr(env, 0)}"),
            (1, lambda: f"to string! {self.any_expr(env, d - 1)}"),
            (1, lambda: f"sort copy {self.string_expr(env, d - 1)}"),
            (1, lambda: f"skip {self.string_expr(env, d - 1)} {self.int_expr(env, 0)}"),
            (1, lambda: f"form/part {self.any_expr(env, d - 1)} {self.r.randint(-1, 30)}"),
            (1, lambda: f"mold/part {self.any_expr(env, d - 1)} {self.r.randint(-1, 30)}"),
        ])()

    def block_expr(self, env, d):
        if d <= 0 or self.chance(0.3):
            v = self.pick(BLOCKS + BLOCK_VARS + env.get("blocks", []))
            return f"copy {v}" if v.startswith("[") and self.chance(0.7) else v
        return self.weighted([
            (3, lambda: f"reduce [{' '.join(self.any_expr(env, d - 1) for _ in range(self.r.randint(0, 4)))}]"),
            (2, lambda: f"compose [{self.compose_body(env, d - 1)}]"),
            (1, lambda: f"compose/deep [[{self.compose_body(env, d - 1)}] ({self.any_expr(env, d - 1)})]"),
            (2, lambda: f"copy {self.block_expr(env, d - 1)}"),
            (1, lambda: f"copy/deep {self.block_expr(env, d - 1)}"),
            (2, lambda: f"append copy {self.block_expr(env, d - 1)} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"append/only copy {self.block_expr(env, d - 1)} {self.any_expr(env, d - 1)}"),
            (2, lambda: self.sort_expr(env, d - 1)),
            (1, lambda: f"reverse copy {self.block_expr(env, d - 1)}"),
            (1, lambda: f"next {self.block_expr(env, d - 1)}"),
            (1, lambda: f"skip {self.block_expr(env, d - 1)} {self.int_expr(env, 0)}"),
            (1, lambda: f"at {self.block_expr(env, d - 1)} {self.int_expr(env, 0)}"),
            (1, lambda: f"copy/part {self.block_expr(env, d - 1)} {self.int_expr(env, 0)}"),
            (1, lambda: f"reflect {self.pick(OBJ_VARS)} '{self.pick(['words', 'values'])}"),
            (1, lambda: f"make block! {self.r.randint(0, 40)}"),
            (1, lambda: f"to block! {self.any_expr(env, d - 1)}"),
            (1, lambda: f"head {self.block_expr(env, d - 1)}"),
        ])()

    def compose_body(self, env, d):
        parts = []
        for _ in range(self.r.randint(0, 4)):
            parts.append(self.pick([f"({self.any_expr(env, d)})", "x", "[(1 + 1)]", "'w",
                                    f"({self.block_expr(env, d)})", "()"]))
        return " ".join(parts)

    def series_expr(self, env, d):
        return self.pick([self.block_expr, self.block_expr, self.string_expr,
                          lambda e, dd: self.pick(BINARIES)])(env, d)

    def object_expr(self, env, d):
        if d <= 0 or self.chance(0.5):
            return self.pick(OBJ_VARS)
        return self.pick([f"copy {self.pick(OBJ_VARS)}",
                          f"make {self.pick(OBJ_VARS)} [extra: {self.any_expr(env, d - 1)}]",
                          f"make object! [a: {self.any_expr(env, d - 1)} b: copy [1 2]]"])

    def any_expr(self, env, d):
        return self.weighted([
            (4, lambda: self.int_expr(env, d)),
            (3, lambda: self.string_expr(env, d)),
            (3, lambda: self.block_expr(env, d)),
            (1, lambda: self.logic_expr(env, d)),
            (1, lambda: self.pick(FLOATS)),
            (1, lambda: self.pick(CHARS)),
            (1, lambda: self.pick(BINARIES)),
            (1, lambda: self.object_expr(env, d)),
            (1, lambda: self.pick(["'w", "'b1/2", "none", "e1", ":f-any", "first-word",
                                   "to path! [b1 1]", "make error! \"made\""])
             if self.chance(0.5) else self.pick(env.get("any") or ["none"])),
            (1, lambda: f"try [{self.any_expr(env, d - 1)}]"),
            (1, lambda: f"pick {self.series_expr(env, d - 1)} {self.int_expr(env, 0)}"),
            (1, lambda: f"{self.pick(BLOCK_VARS + env.get('blocks', []))}/{self.r.randint(1, 4)}"),
            (1, lambda: f"{self.pick(OBJ_VARS)}/{self.pick(['a', 'b', 'c', 'zz'])}"),
            (1, lambda: self.call_expr(env, d - 1)),
            (1, lambda: f"catch [{self.stmt(env, d - 1)} {self.any_expr(env, d - 1)}]"),
        ])()

    def call_expr(self, env, d):
        funcs = env.get("callable", self.funcs)
        if not funcs or d < 0:
            return self.int_expr(env, 0)
        f = self.pick(funcs)
        path = f.name
        args = [self.any_expr(env, max(d - 1, 0)) for _ in range(f.params)]
        if f.recursive:
            args[0] = str(self.r.randint(-1, 8))
        for ref, n in f.refines:
            if self.chance(0.4):
                path += "/" + ref
                args += [self.any_expr(env, max(d - 1, 0)) for _ in range(n)]
        how = self.r.random()
        if how < 0.75:
            return f"({path} {' '.join(args)})"
        if how < 0.9:
            return f"apply :{f.name} [{' '.join(args)}]"
        return f"apply/all :{f.name} [{' '.join(args)}]"

    # ---- sort ------------------------------------------------------------------------
    def comparator(self, env):
        a, b = "p", "q"
        extra = ""
        checks = ""
        if self.chance(0.3):
            extra = self.pick([" /r x", " /local t u", " x", " /r /local t", " /r x y /local t"])
            names = [w for w in extra.replace("/local", "").replace("/", "").split() if w]
            checks = " ".join(self.unset_check(w) for w in names)
        body = self.weighted([
            (6, lambda: f"{a} < {b}"),
            (3, lambda: f"{a} > {b}"),
            (2, lambda: f"either {a} < {b} [-1] [either {a} = {b} [0] [1]]"),
            (1, lambda: "throw 9"),
            (1, lambda: "throw/name 9 'cmp"),
            (1, lambda: "1 / 0"),
            (1, lambda: f"append {self.pick(BLOCK_VARS)} {a} true"),
            (1, lambda: f"clear {self.pick(BLOCK_VARS)} {a} < {b}"),
            (1, lambda: f"loop {self.r.randint(1, 300)} [copy \"garbage text\"] {a} < {b}"),
            (1, lambda: f"sort/compare copy [3 1 2] func [m n] [m < n] {a} < {b}"),
            (1, lambda: f"sort/all/skip/compare copy [2 b 1 a] 2 func [m n] [m < n] {a} < {b}"),
            (1, lambda: f"mold/flat {a} {b}"),
            (1, lambda: "break"),
            (1, lambda: "return 1"),
            (1, lambda: f"{self.stmt(env, 1)} {a} < {b}"),
            (1, lambda: "none"),
            (1, lambda: f"random {a}"),
        ])()
        return f"func [{a} {b}{extra}] [{checks} {body}]"

    def sort_expr(self, env, d):
        target = self.pick(["copy " + self.pick(BLOCKS), self.pick(BLOCK_VARS),
                            self.pick(STR_VARS), "copy " + self.pick(STRINGS),
                            "copy [5 a 3 c 1 b 4 d]", "copy \"dcba\"", self.pick(BINARIES)])
        refs = []
        args = []
        if self.chance(0.6):
            refs.append("compare")
            args.append(self.comparator(env) if self.chance(0.85) else self.pick(["1", "2", "-1", "0", "[a]"]))
        for ref, arg in [("skip", lambda: self.pick(["2", "1", "3", "0", "-1"])),
                         ("part", lambda: self.pick(["2", "0", "-1", "100"])),
                         ("reverse", None), ("stable", None), ("all", None), ("case", None)]:
            if self.chance(0.15):
                refs.append(ref)
                if arg:
                    args.append(arg())
        head = "sort" + "".join("/" + x for x in refs)
        # Arguments follow the refinements in the order they are named.
        ordered = []
        it = iter(args)
        for ref in refs:
            if ref in ("compare", "skip", "part"):
                ordered.append(next(it))
        return f"{head} {target} {' '.join(ordered)}"

    # ---- statements ------------------------------------------------------------------
    def unset_check(self, w, refinement=None):
        """A check that `w` still holds its start value (none or false) unless `refinement` was used."""
        check = (f"unless any [#(none) = get/any '{w} #(false) = get/any '{w}] "
                 f"[print [append copy \"FUZZ\" \"-CHECK\" \"{w}\" mold/flat/part get/any '{w} 60]]")
        return f"unless {refinement} [{check}]" if refinement else check

    def block_of(self, env, d, n=None):
        n = self.r.randint(1, 3) if n is None else n
        return " ".join(self.stmt(env, d) for _ in range(n))

    def loop_stmt(self, env, d):
        g = self.fresh("g")
        limit = self.r.randint(1, 12)
        inner = dict(env, loop=True)
        guard = f"{g}: {g} + 1 if any [{g} > {limit} 0 > set 'fuel fuel - 1] [break] "
        body = lambda: guard + self.block_of(inner, d - 1)
        kind = self.r.randint(0, 9)
        w = self.fresh("w")
        inner_w = dict(inner, any=env.get("any", []) + [w])
        body_w = lambda: guard + self.block_of(inner_w, d - 1)
        pre = f"{g}: 0 "
        if kind == 0:
            return pre + f"loop {self.r.randint(0, 6)} [{body()}]"
        if kind == 1:
            return pre + f"repeat {w} {self.r.randint(0, 6)} [{body_w()}]"
        if kind == 2:
            return pre + f"foreach {w} {self.series_expr(env, 1)} [{body_w()}]"
        if kind == 3:
            w2 = self.fresh("w")
            inner_w2 = dict(inner, any=env.get("any", []) + [w, w2])
            return pre + f"foreach [{w} {w2}] {self.block_expr(env, 1)} [{guard}{self.block_of(inner_w2, d - 1)}]"
        if kind == 4:
            v = self.pick(BLOCK_VARS + STR_VARS)
            return pre + f"forall {v} [{body()}]"
        if kind == 5:
            return pre + f"while [{g} < {limit}] [{body()}]"
        if kind == 6:
            return pre + f"until [{body()} {g} >= {limit}]"
        if kind == 7:
            return pre + f"forever [{body()}]"
        if kind == 8:
            return pre + f"remove-each {w} {self.pick(BLOCK_VARS + STR_VARS + ['copy [1 2 3 4]'])} [{body_w()} {self.logic_expr(inner_w, 1)}]"
        return pre + f"loop {self.r.randint(1, 4)} [{body()}]"

    def object_stmt(self, env, d):
        o = self.pick(OBJ_VARS)
        fields = [f"a: {self.any_expr(env, 1)}", f"b: {self.block_expr(env, 1)}",
                  f"c: {self.string_expr(env, 1)}"]
        if self.chance(0.5):
            fields.append(f"m: func [x /r y] [{self.unset_check('y', 'r') if self.chance(0.5) else ''} "
                          f"reduce [a x r :y {self.any_expr(dict(env, any=['x', 'a', 'b', 'c']), 1)}]]")
        if self.chance(0.5):
            extra = self.pick(["", "", " /r z", " /local t", " z"])
            checks = " ".join(self.unset_check(w) for w in extra.replace("/local", "").replace("/", "").split())
            fields.append(f"on-change*: func [word old new{extra}] [{checks} "
                          f"{self.handler_body(env, 'word')}]")
        if self.chance(0.4):
            fields.append("on-deep-change*: func [owner word target action new index part] "
                          f"[{self.handler_body(env, 'word')}]")
        self.r.shuffle(fields)
        return f"{o}: make object! [{' '.join(fields)}]"

    def handler_body(self, env, word):
        # A handler that changes what it watches runs again, twice per change: fuel ends that.
        return "if 0 > set 'fuel fuel - 1 [exit] " + self.weighted([
            (3, lambda: f"append keep {word}"),
            (2, lambda: f"loop {self.pick([1, 10, 100, 2000])} [copy \"a string long enough to fill frames\"]"),
            (1, lambda: "throw 3"),
            (1, lambda: "1 / 0"),
            (1, lambda: f"set in self 'c {self.string_expr(env, 0)}"),
            (1, lambda: "a: a"),
            (1, lambda: f"if 2 = length? keep [{self.stmt(env, 1)}]"),
            (1, lambda: f"try [{self.stmt(env, 1)}]"),
            (1, lambda: "clear b"),
        ])()

    def object_use(self, env, d):
        o = self.pick(OBJ_VARS)
        return self.weighted([
            (3, lambda: f"{o}/{self.pick(['a', 'b', 'c'])}: {self.any_expr(env, d - 1)}"),
            (2, lambda: f"{o}/b/{self.r.randint(1, 3)}: {self.any_expr(env, d - 1)}"),
            (2, lambda: f"{o}/c/{self.r.randint(1, 3)}: {self.pick(CHARS)}"),
            (2, lambda: f"append {o}/b {self.any_expr(env, d - 1)}"),
            (1, lambda: f"insert {o}/c {self.string_expr(env, d - 1)}"),
            (1, lambda: f"remove {o}/b"),
            (1, lambda: f"sort {o}/b"),
            (1, lambda: f"{o}/m {self.any_expr(env, d - 1)}"),
            (1, lambda: f"{o}/m/r {self.any_expr(env, d - 1)} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"set in {o} 'a {self.any_expr(env, d - 1)}"),
            (1, lambda: f"{o}/a: {o}"),
            (1, lambda: f"set {o} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"print mold/flat/part {o} 200"),
            (1, lambda: f"{o}/b/1/1: 5"),
            (1, lambda: f"change {o}/b {self.any_expr(env, d - 1)}"),
            (1, lambda: f"{self.pick(['reverse', 'take', 'take/last', 'clear', 'trim'])} {o}/{self.pick(['b', 'c'])}"),
            (1, lambda: f"sort/compare {o}/b {self.comparator(env)}"),
            (1, lambda: f"g0: 0 remove-each x {o}/b [g0: g0 + 1 g0 > 1]"),
            (1, lambda: f"foreach x {o}/b [append {o}/b x break]"),
            (1, lambda: "print mold/flat/part " + self.pick([f":{o}/m", f"get in {o} 'm", f"in {o} 'a", f"get '{o}/a"]) + " 100"),
            (1, lambda: f"set '{o}/b/1 {self.any_expr(env, d - 1)}"),
            (1, lambda: f"print mold/flat/part apply '{o}/m [{self.any_expr(env, d - 1)} /r true 2] 100"),
            (1, lambda: f"{o}: make {o} [{self.pick(['a: 5', 'c: copy b', 'zz: 1'])}]"),
            (1, lambda: f"print mold/flat/part copy/deep {o} 200"),
            (1, lambda: f"print {o} = copy {o}"),
        ])()

    def alias_stmt(self, env, d):
        """One series as both the source and the target of an action."""
        b = self.pick(BLOCK_VARS)
        s = self.pick(STR_VARS)
        x = self.pick([b, s])
        return f"if 3000 > length? head {x} [" + self.pick([
            f"insert {x} {x}", f"append {x} {x}", f"change {x} {x}", f"append/part {x} {x} 2",
            f"insert tail {x} {x}", f"change/part next {x} {x} 1", f"swap {x} next {x}",
            f"move {x} next {x}", f"move/part {x} tail {x} 2", f"find {x} {x}",
            f"reduce/into {b} {b}", f"reduce/into [{b} {b}] tail {b}", f"append/only {b} {b}",
            f"insert/dup {x} {x} 3", f"copy/part {x} next {x}", f"remove/part {x} tail {x}",
            f"take/part {x} tail {x}", f"compose/only/into [({b})] {b}",
            f"compose/into [({b})] {b}", f"compose/into {b} {b}", f"compose/deep/into {b} tail {b}",
            f"change {x} tail {x}", f"change/dup {x} tail {x} 2", f"change/part {x} tail {x} 1",
            f"foreach w {x} [append {x} w if 100 < length? {x} [break]]",
            f"g0: 0 remove-each w {b} [g0: g0 + 1 if g0 < 20 [append {b} 0] true]", f"sort/compare {b} func [p q] [reverse {b} p < q]",
            f"sort/compare {x} func [p q] [take {x} p < q]",
            f"sort/compare {b} func [p q] [insert {b} 0 p < q]",
            f"sort/compare {s} func [p q] [clear {s} p < q]",
        ]) + "]"

    def escape_stmt(self, env, d):
        """Words bound to a function's arguments, used after it returned or while it runs again."""
        f, g, b = self.fresh("ef"), self.fresh("eg"), self.fresh("eb")
        inner = self.pick([f"reduce {b}", f"get pick {b} 1", f"set pick {b} 1 7", f"do {b}",
                           f"compose [({b})]", f"bind {b} o1", f"mold/flat {b}"])
        use = self.pick([inner, f"{g} 1 2 3", f"apply :{g} [1 2 3]"])
        return self.pick([
            f"{f}: func [x /local l] [l: 'x {b}: reduce [l] x] {f} 5 {g}: func [a b c] [{inner}] print mold/flat/part try [{use}] 100",
            f"{f}: func [x] [{b}: [x] if x > 0 [{f} x - 1] reduce {b}] print mold/flat/part {f} 3 100 print mold/flat/part try [{use}] 100",
            f"{f}: func [x] [func [] [x]] {g}: {f} 5 print mold/flat/part try [{g}] 100",
            f"{f}: func [x] [{b}: [x] x] {f} 1 {g}: func [x y z] [reduce {b}] print mold/flat/part try [{g} 1 2 3] 100",
            f"{f}: func [x] [{b}: [x] x] {f} 1 {f}: func [a b c] [reduce {b}] print mold/flat/part try [{f} 1 2 3] 100",
            f"{f}: func [n x] [if n = 0 [return reduce {b}] {b}: [x] {f} n - 1 x + 1] print mold/flat/part try [{f} 4 0] 100",
            f"{f}: func [x] [reduce [in :{f} 'x]] {b}: {f} 1 print mold/flat/part try [{use}] 100",
            f"{f}: func [x] [sort/compare copy [3 1 2] func [p q] [x: p p < q] x] print mold/flat/part try [{f} 0] 100",
            f"{f}: func [x /r y /local l] [{b}: [x r y l] l: copy \"t\" {self.call_expr(env, 1)}] {f}/r 1 2 loop 500 [copy \"abc\"] print mold/flat/part try [{use}] 100",
            f"{f}: func [x] [{b}: [x] try [{g}: func [] [{b}]]] {f} 1 print mold/flat/part try [do {g}] 100",
        ])

    def matrix_stmt(self, env):
        """An action or native with the right number of arguments, of any types."""
        name, n, refines = self.pick(MATRIX)
        args = [self.pick(MATRIX_VALUES) for _ in range(n)]
        path = name
        for ref, k in refines:
            if self.chance(0.3):
                path += "/" + ref
                args += [self.pick(MATRIX_VALUES) for _ in range(k)]
        return f"print mold/flat/part try [{path} {' '.join(args)}] 100"

    def selfmod_stmt(self, env, d):
        """Code that changes the block it runs from."""
        c = self.fresh("code")
        f = self.fresh("sf")
        return self.pick([
            f"{c}: copy [n1: n1 + 1 clear {c} n2: 5] do {c}",
            f"{c}: copy [n1: 1 insert {c} [n2: 2] n3: 3] do {c}",
            f"{c}: copy [append {c} [n1: 1] n2: 2] do {c}",
            f"{c}: copy [remove {c} n1 + 1] do {c}",
            f"{c}: copy [reverse {c} 1 2] do {c}",
            f"{c}: copy [1 + (clear {c} 2) 3] do {c}",
            f"{c}: copy [sort {c} 3 2 1] do {c}",
            f"{f}: func [] [clear body-of-{f} 10] body-of-{f}: reflect :{f} 'body {f}",
            f"{f}: func [x] [append body-of-{f} [x + 1] x] body-of-{f}: reflect :{f} 'body {f} 1 {f} 2",
            f"{c}: copy [(clear {c}) 1 2] print mold/flat/part compose {c} 100",
            f"{c}: copy [1 (clear {c}) 2] print mold/flat/part reduce {c} 100",
            f"{c}: copy [1 2 3] foreach w {c} [clear {c}]",
            f"{c}: copy [a 1 b 2] switch 'a [a (clear {c}) b [2]]",
            f"{c}: copy [true [clear {c} 1] true [2]] case/all {c}",
            f"{c}: copy [x: 1 y: (clear {c} 2)] print mold/flat/part make object! {c} 200",
        ])

    def series_stmt(self, env, d):
        b = self.pick(BLOCK_VARS + STR_VARS + env.get("blocks", []))
        # A series that takes itself doubles: the size check keeps loops from growing it without end.
        return f"if 3000 > length? head {b} [{self.series_change(env, d, b)}]"

    def series_change(self, env, d, b):
        return self.weighted([
            (3, lambda: f"append {b} {self.any_expr(env, d - 1)}"),
            (2, lambda: f"append/only {b} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"append/only {b} {b}"),
            (2, lambda: f"insert {b} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"insert/dup {b} {self.any_expr(env, 0)} {self.r.randint(-1, 5)}"),
            (1, lambda: f"remove {b}"),
            (1, lambda: f"remove/part {b} {self.int_expr(env, 0)}"),
            (1, lambda: f"take {b}"),
            (1, lambda: f"take/last {b}"),
            (1, lambda: f"take/part {b} {self.r.randint(0, 3)}"),
            (1, lambda: f"change {b} {self.any_expr(env, d - 1)}"),
            (1, lambda: f"poke {b} {self.r.randint(0, 5)} {self.any_expr(env, d - 1)}"),
            (2, lambda: f"{b}/{self.r.randint(1, 4)}: {self.any_expr(env, d - 1)}"),
            (1, lambda: f"{b}/({self.int_expr(env, 0)}): {self.any_expr(env, d - 1)}"),
            (1, lambda: f"reverse {b}"),
            (2, lambda: self.sort_expr(env, d - 1)),
            (1, lambda: f"swap {b} {self.series_expr(env, 0)}"),
            (1, lambda: f"move {b} {self.series_expr(env, 0)}"),
            (1, lambda: f"clear skip {b} {self.r.randint(0, 4)}"),
            (1, lambda: f"trim {b}"),
            (1, lambda: f"{b}: {self.pick([self.block_expr, self.string_expr])(env, d - 1)}"),
            (1, lambda: f"change/part {b} {self.any_expr(env, 0)} {self.r.randint(0, 3)}"),
            (1, lambda: f"{b}: next {b}"),
            (1, lambda: f"{b}: head {b}"),
        ])()

    def func_def(self):
        name = self.fresh("f")
        maker = self.pick(["func"] * 6 + ["function"] * 3 + ["has"])
        params = [] if maker == "has" else [self.fresh("a") for _ in range(self.r.randint(0, 3))]
        refines = [] if maker == "has" else [
            (self.fresh("r"), [self.fresh("ra") for _ in range(self.r.randint(0, 2))])
            for _ in range(self.pick([0, 0, 1, 2]))]
        locals_ = [self.fresh("l") for _ in range(self.r.randint(0, 2))]
        ref_args = [a for _, args in refines for a in args]
        # A falling counter lets a function call itself without running away.
        recursive = maker != "has" and self.chance(0.25)
        spec = (["depth"] if recursive else []) + params
        for ref, args in refines:
            spec += ["/" + ref] + args
        env = {"any": params + ref_args + locals_, "callable": list(self.funcs), "func": True}
        body = "if 0 > set 'fuel fuel - 1 [exit] "
        if self.chance(0.3) and (locals_ or ref_args):
            w = self.pick(locals_ + ref_args)
            body += self.unset_check(w, next((r for r, a in refines if w in a), None)) + " "
        if recursive:
            call_args = " ".join(self.any_expr(env, 0) for _ in params)
            body += f"if all [depth > 0 depth < 10] [{name} depth - 1 {call_args}] "
        body += self.block_of(env, 2, self.r.randint(1, 3))
        if self.chance(0.3):
            body += " " + self.pick(["return " + self.any_expr(env, 1), "exit",
                                     self.any_expr(env, 1)])
        if maker == "func":
            text = f"{name}: func [{' '.join(spec + (['/local'] + locals_ if locals_ else []))}] [{body}]"
        elif maker == "function":
            # Set-words make the locals; they come last so the checks see the start value.
            text = f"{name}: function [{' '.join(spec)}] [{body} {' '.join(l + ': none' for l in locals_)}]"
        else:
            text = f"{name}: has [{' '.join(locals_)}] [{body}]"
        self.funcs.append(Func(name, len(spec) - sum(1 + len(a) for _, a in refines),
                               [(ref, len(args)) for ref, args in refines], recursive))
        return text

    def overflow_stmt(self, env):
        v = self.fresh("ov")
        defs = self.pick([
            f"{v}: func [x] [{v} x]",
            f"{v}: func [a b c d e] [{v} a b c d e]",
            f"{v}: func [a b c] [{v} a b c]",
            f"{v}: func [] [do [{v}]]",
            f"{v}: func [] [reduce [{v}]]",
            f"{v}: func [] [compose [({v})]]",
            f"{v}: func [] [apply :{v} []]",
            f"{v}: func [] [({v})]",
            f"{v}: function [] [{v}]",
            f"{v}: func [] [remove-each x [1] [{v}]]",
            f"{v}: func [] [sort/compare [2 1] func [p q] [{v}]]",
            f"{v}: func [] [try [{v}]]",
            f"{v}: func [] [catch [{v}]]",
            f"{v}: func [] [foreach x [1] [{v}]]",
            f"{v}: func [/r x] [{v}/r x]",
            f"{v}: func [] [o1/a: 1 {v}]",
            f"{v}: make object! [a: 1 on-change*: func [w o n] [a: n + 1]] {v}: func [] [{v}/a: 2]",
            f"{v}: copy [] append/only {v} {v} {v}: func [] [compose/deep {v}]",
            f"{v}: func [] [mold {v} {v}]",
        ])
        after = self.pick(["e1/id", "mold e1", "form e1", "e1/near", "e1/where", "e1/arg1",
                           "e1/stack", "type? e1"])
        call = self.pick([v, f"{v} 1", f"{v} 1 1 1", f"{v} 1 1 1 1 1"])
        return (f"{defs} e1: try [{call}] "
                f"print mold/flat/part try [{after}] 300")

    def error_stmt(self, env, d):
        return self.weighted([
            (3, lambda: f"e1: try [{self.stmt(env, d - 1)}]"),
            (1, lambda: f"e1: try/keep [{self.stmt(env, d - 1)}]"),
            (1, lambda: f"e1: try/all [{self.stmt(env, d - 1)}]"),
            (1, lambda: "e1: make error! \"made\""),
            (1, lambda: f"e1: make error! [type: 'user id: 'message arg1: {self.any_expr(env, 0)}]"),
            (2, lambda: f"print mold/flat/part {self.pick(['e1', 'form e1', 'e1/id', 'e1/near', 'e1/stack', 'e1/arg1', 'e1/where'])} 200"),
            (1, lambda: "do e1"),
            (1, lambda: f"loop {self.pick([10, 1000, 20000])} [append keep copy \"000000000000000000000000000000000000\"] print form e1 keep: copy []"),
            (1, lambda: f"throw e1"),
            (1, lambda: f"e1/{self.pick(['id', 'arg1', 'near', 'type', 'code'])}: {self.any_expr(env, 0)}"),
        ])()

    def catch_stmt(self, env, d):
        return self.weighted([
            (3, lambda: f"print mold/flat/part catch [{self.block_of(dict(env, catch=True), d - 1)}] 100"),
            (1, lambda: f"catch/name [{self.block_of(dict(env, catch=True), d - 1)}] '{self.pick(['a', 'cmp', 'b'])}"),
            (1, lambda: f"catch/name [{self.block_of(dict(env, catch=True), d - 1)}] [a b cmp]"),
            (2, lambda: f"throw {self.any_expr(env, d - 1)}"),
            (1, lambda: f"throw/name {self.any_expr(env, d - 1)} '{self.pick(['a', 'cmp', 'b'])}"),
        ])()

    def flow_stmt(self, env, d):
        return self.weighted([
            (3, lambda: f"if {self.logic_expr(env, d - 1)} [{self.block_of(env, d - 1)}]"),
            (1, lambda: f"unless {self.logic_expr(env, d - 1)} [{self.block_of(env, d - 1)}]"),
            (2, lambda: f"either {self.logic_expr(env, d - 1)} [{self.block_of(env, d - 1)}] [{self.block_of(env, d - 1)}]"),
            (1, lambda: f"case [{self.logic_expr(env, d - 1)} [{self.block_of(env, d - 1)}] true [{self.block_of(env, d - 1)}]]"),
            (1, lambda: f"case/all [{self.logic_expr(env, d - 1)} [{self.block_of(env, d - 1)}] {self.logic_expr(env, d - 1)} [{self.block_of(env, d - 1)}]]"),
            (1, lambda: f"switch {self.any_expr(env, d - 1)} [1 [{self.block_of(env, d - 1)}] \"a\" [{self.block_of(env, d - 1)}] a b [{self.block_of(env, d - 1)}]]"),
            (1, lambda: f"switch/default {self.int_expr(env, d - 1)} [0 [{self.block_of(env, d - 1)}]] [{self.block_of(env, d - 1)}]"),
            (1, lambda: f"do [{self.block_of(env, d - 1)}]"),
            (1, lambda: f"do/next [{self.block_of(env, d - 1)}] 'pos"),
            (1, lambda: "do " + self.pick(DO_STRINGS)),
            (1, lambda: self.trace_stmt(env, d)),
        ])()

    def trace_stmt(self, env, d):
        body = self.pick(["append keep event", "if event = 'call [throw 1]", "1 / 0",
                          "if event = 'fetch [break]", "if code [clear code]",
                          "loop 50 [copy \"x\"]", "append keep mold/flat/part value 20", ""])
        return (f"do/trace [{self.block_of(env, d - 1)}] "
                f"func [event code offset value ref frame] [{body}]")

    def deep_stmt(self, env):
        n = self.pick([10, 50, 200, 1000, 3000])
        v = self.pick(BLOCK_VARS)
        build = self.pick([f"{v}: copy [] loop {n} [{v}: reduce [{v}]]",
                           f"{v}: copy [] loop {n} [{v}: append/only copy [x] {v}]",
                           f"{v}: copy [] {v}2: {v} loop {n} [append/only {v}2 {v}2: copy []]",
                           f"{v}: copy [1] append/only {v} {v}",
                           f"{v}: copy [] append/only {v} reduce [{v} {v}]",
                           f"{v}: to paren! [] loop {n} [{v}: to paren! reduce [{v}]]"])
        use = self.pick(["mold/flat/part {v} 100", "form/part {v} 100", "copy/deep {v}",
                         "{v} = copy {v}", "{v} == {v}", "sort reduce [{v} {v} [1]]",
                         "compose/deep {v}", "find {v} 1", "length? mold/part {v} 500",
                         "reduce {v}", "{v} < copy/deep {v}", "equal? {v} reduce [{v}]",
                         "do {v}", "mold/flat/part reflect o1 'values 100"])
        return f"{build} print mold/flat/part try [{use.format(v=v)}] 200"

    def soup_stmt(self, env):
        words = [self.pick(SOUP_WORDS) for _ in range(self.r.randint(1, 8))]
        return f"do [{' '.join(words)}]"

    def meta_stmt(self, env):
        return self.pick([
            f"nf: make native! [[{' '.join(self.fresh('a') for _ in range(self.r.randint(0, 3)))}] {self.pick(NATIVE_INDEXES)}] nf 1 2 3",
            f"af: make action! [[{' '.join(self.fresh('a') for _ in range(self.r.randint(0, 3)))}] {self.r.randint(1, 50)}] af [1] 2 3",
            f"set [{self.pick(SET_TARGETS)}] {self.any_expr(env, 0)}",
            f"set/any [{self.pick(['1', 'x y'])}] {self.any_expr(env, 0)}",
            f"op1: make op! func [a b] [{self.pick(['a + b', 'reduce [a b]', 'throw a'])}] print mold/flat/part 1 op1 2 100",
            f"print mold/flat/part apply {self.pick([':append', ':copy', ':sort', ':find', ':mold'])} [{self.any_expr(env, 1)} {self.any_expr(env, 1)}] 100",
            f"print mold/flat/part bind [a b c] {self.pick(OBJ_VARS)} 100",
            f"print mold/flat/part get in {self.pick(OBJ_VARS)} '{self.pick(['a', 'b', 'zz'])} 100",
            f"print mold/flat/part reduce/into [{self.any_expr(env, 1)}] tail {self.pick(BLOCK_VARS)} 100",
            # Into a copy, so the target is never a block the composition reads.
            f"print mold/flat/part compose/into [({self.any_expr(env, 1)})] copy {self.pick(BLOCK_VARS)} 100",
            f"print mold/flat/part reflect :{self.pick([f.name for f in self.funcs] or ['append'])} 'spec 100",
            f"print mold/flat/part make function! [[a /r b] [{self.any_expr(env, 1)}]] 100",
            "recycle",
        ])

    def stmt(self, env, d):
        if d <= 0:
            return self.weighted([(3, lambda: self.series_stmt(env, 1)),
                                  (2, lambda: f"{self.pick(INT_VARS)}: {self.int_expr(env, 1)}"),
                                  (1, lambda: f"append keep {self.any_expr(env, 1)}")])()
        table = [
            (6, lambda: self.series_stmt(env, d)),
            (3, lambda: f"{self.pick(INT_VARS)}: {self.int_expr(env, d)}"),
            (2, lambda: f"{self.pick(STR_VARS)}: {self.string_expr(env, d)}"),
            (3, lambda: f"print mold/flat/part {self.any_expr(env, d)} 120"),
            (1, lambda: f"prin form/part {self.any_expr(env, d)} 60"),
            (4, lambda: self.flow_stmt(env, d)),
            (4, lambda: self.loop_stmt(env, d)),
            (3, lambda: self.object_use(env, d)),
            (2, lambda: self.error_stmt(env, d)),
            (2, lambda: self.catch_stmt(env, d)),
            (3, lambda: self.call_expr(env, d)),
            (1, lambda: self.soup_stmt(env)),
            (1, lambda: f"append keep {self.any_expr(env, d)}"),
        ]
        if env.get("loop"):
            table.append((1, lambda: self.pick(["break", "continue", "break/return 5"])))
        if env.get("func"):
            table.append((1, lambda: self.pick(["return 1", "exit", f"return {self.any_expr(env, 0)}"])))
        return self.weighted(table)()

    def top_stmt(self):
        env = {}
        return self.weighted([
            (12, lambda: self.stmt(env, 3)),
            (3, lambda: self.func_def()),
            (2, lambda: self.object_stmt(env, 2)),
            (1, lambda: self.overflow_stmt(env)),
            (1, lambda: self.deep_stmt(env)),
            (1, lambda: self.meta_stmt(env)),
            (1, lambda: self.soup_stmt(env)),
            (1, lambda: self.alias_stmt(env, 2)),
            (1, lambda: self.selfmod_stmt(env, 2)),
            (1, lambda: self.escape_stmt(env, 2)),
            (3, lambda: self.matrix_stmt(env)),
        ])()

    def program(self):
        out = [f"Zem [title: \"random program {self.seed}\"]",
               "fuel: 3000",
               "n1: 1 n2: 2 n3: -3 s1: copy \"text\" s2: copy \"\" keep: copy []",
               "b1: copy [3 1 2] b2: copy [\"b\" \"a\"] b3: copy [1 [2 3] \"x\"]",
               "e1: make error! \"first\" f-any: does [none] first-word: 'b1",
               "o1: make object! [a: 1 b: copy [1 2 3] c: copy \"abc\" m: func [x /r y] [reduce [a x r :y]]]",
               "o2: make o1 [a: 2]"]
        for _ in range(self.r.randint(3, 14)):
            s = self.top_stmt()
            if s.startswith(tuple(f.name + ":" for f in self.funcs)) or self.chance(0.1):
                out.append(s)
            else:
                out.append(f"set/any 'res try [{s}] print mold/flat/part :res 150")
        return "\n".join(out) + "\n"


def program(seed):
    return Gen(seed).program()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, required=True, help="which program to print")
    args = ap.parse_args()
    sys.stdout.write(program(args.seed))


if __name__ == "__main__":
    main()
