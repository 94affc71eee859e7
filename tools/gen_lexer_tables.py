#!/usr/bin/env python3
"""Writes scanner/lexer_tables.hpp and scanner/lexer_tables.cpp from tools/lexer_rules.txt: the
byte classes with their flag bits, the transition table of the automaton, the datatype of every
state, the skip and line counts, the point bytes and the path-end classes.

A byte list in the class rows is read token by token: two upper-case hexadecimal digits are a byte
(09, 7C), two such joined by - a range (80-BF); a single character is itself (x, #, 0), two joined
by - a range of characters (G-S, 1-9); every other word only describes. Any byte left without a
class, or given two, any class a state row names twice or leaves out, stops the script. Run from
anywhere; the output goes next to the scanner's sources.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
RULES = root / "tools" / "lexer_rules.txt"

CLASSES = 40
STATES = 65
FIRST_FINAL = 66
PAIRS = 36

TYPE_NAMES = (
    "datatype! unset! none! logic! block! paren! string! file! url! char! integer! float! "
    "symbol! context! word! set-word! lit-word! get-word! refinement! issue! native! action! op! "
    "function! path! lit-path! set-path! get-path! routine! bitset! triple! object! typeset! "
    "error! vector! hash! pair! percent! tuple! map! binary! series! time! tag! email! handle! "
    "date! port! money! ref! point2D! point3D! image! event!"
).split()
TYPE_IDS = {name: i + 1 for i, name in enumerate(TYPE_NAMES)}


def fail(message):
    sys.exit(f"gen_lexer_tables: {message}")


def sections(text):
    out, current = {}, None
    for line in text.splitlines():
        m = re.fullmatch(r"\[(\w+)\]", line.strip())
        if m:
            current = out.setdefault(m.group(1), [])
        elif current is not None and line.strip() and not line.startswith("# "):
            current.append(line)
    return out


def table_rows(lines):
    """The cells of each row of a table, header and rule lines left out."""
    rows = []
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not cells[0].isdigit():
            continue
        rows.append(cells)
    return rows


def byte_list(text, names=None):
    out = []
    for token in text.split():
        if len(token) > 1:
            token = token.rstrip(",")
        if names and token in names:
            out.append(names[token])
        elif re.fullmatch(r"[0-9A-F]{2}", token):
            out.append(int(token, 16))
        elif re.fullmatch(r"[0-9A-F]{2}-[0-9A-F]{2}", token):
            out.extend(range(int(token[:2], 16), int(token[3:], 16) + 1))
        elif len(token) == 1:
            out.append(ord(token))
        elif re.fullmatch(r".-.", token):
            out.extend(range(ord(token[0]), ord(token[2]) + 1))
    return out


def number_list(text):
    out = []
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            out.extend(range(int(a), int(b) + 1))
        else:
            out.append(int(part))
    return out


def classes_of(rows):
    classes = [None] * 256
    for cells in rows:
        cls, spec, flags = int(cells[0]), cells[1], cells[2]
        members = byte_list(spec)
        for b in members:
            if classes[b] is not None:
                fail(f"byte {b:02X} is in classes {classes[b] & 0xFF} and {cls}")
            classes[b] = cls
        for part in filter(None, (p.strip() for p in flags.split(","))):
            m = re.fullmatch(r"(0x[0-9A-Fa-f]+)(?: on (.+))?", part)
            if not m:
                fail(f"class {cls}: unreadable flags {part!r}")
            bits = int(m.group(1), 16)
            for b in byte_list(m.group(2)) if m.group(2) else members:
                classes[b] |= bits
    for b, c in enumerate(classes):
        if c is None:
            fail(f"byte {b:02X} has no class")
    return classes


def pairs_of(rows):
    finals = {}
    for cells in rows:
        pair, state, type_cell = int(cells[0]), int(cells[1]), cells[5]
        if state != FIRST_FINAL + pair:
            fail(f"pair {pair} has state {state}")
        finals[state] = int(type_cell.split()[0])
    if len(finals) != PAIRS:
        fail(f"{len(finals)} token pairs")
    return finals


def target_of(text, names):
    text = text.strip()
    if text.startswith("end "):
        name = text[4:].strip()
        if name not in names:
            fail(f"unknown token {name!r}")
        return FIRST_FINAL + names[name]
    return int(text)


def states_of(rows, names):
    transitions, types = [], []
    for n, cells in enumerate(rows):
        state, type_cell, rules = int(cells[0]), cells[2], cells[3]
        if state != n:
            fail(f"state row {n} is numbered {state}")
        row = [None] * CLASSES
        otherwise = None
        for rule in rules.split("; "):
            if rule.startswith("otherwise "):
                otherwise = target_of(rule[len("otherwise "):], names)
                continue
            m = re.fullmatch(r"(.+) on ([\d,\-]+)", rule)
            if not m:
                fail(f"state {state}: unreadable rule {rule!r}")
            target = target_of(m.group(1), names)
            for c in number_list(m.group(2)):
                if row[c] is not None:
                    fail(f"state {state}: class {c} given twice")
                row[c] = target
        if otherwise is None and None in row:
            fail(f"state {state}: classes without a target")
        transitions.append([otherwise if t is None else t for t in row])
        types.append(0 if type_cell == "-" else TYPE_IDS[type_cell.strip("`")])
    if len(transitions) != STATES:
        fail(f"{len(transitions)} state rows")
    return transitions, types


def small_tables(lines):
    point, path_end = None, None
    for line in lines:
        m = re.search(r"`lexer/point-bytes`: 1 for (.+), 0 for every other byte", line)
        if m:
            point = byte_list(m.group(1), {"tab": 9, "space": 32})
        m = re.search(r"`lexer/path-end-classes`: 1 for classes (.+); 0 for the others", line)
        if m:
            path_end = number_list(m.group(1))
    if point is None or path_end is None:
        fail("point-bytes or path-end-classes missing")
    return point, path_end


def c_rows(values, per_line, width):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join(f"{v:>{width}}," for v in values[i:i + per_line]))
    return "\n".join(lines)


def main():
    parts = sections(RULES.read_text())
    names = {}
    for line in parts["names"]:
        name, pair = line.split()
        names[name] = int(pair)
    classes = classes_of(table_rows(parts["classes"]))
    finals = pairs_of(table_rows(parts["pairs"]))
    transitions, inner_types = states_of(table_rows(parts["states"]), names)
    point, path_end = small_tables(parts["small"])

    final_types = inner_types + [0] + [finals[s] for s in range(FIRST_FINAL, FIRST_FINAL + PAIRS)]
    skip = [1] + [0] * (len(final_types) - 1)
    line_counts = [1 if c == 1 else 0 for c in range(CLASSES)]

    header = f"""// Generated by tools/gen_lexer_tables.py from tools/lexer_rules.txt: do not edit.
#pragma once
#include <cstdint>

namespace zem::lexer {{

constexpr uint32_t CLASS_COUNT = {CLASSES};
constexpr uint32_t INNER_STATES = {STATES};  // 0 .. {STATES - 1}
constexpr uint32_t FIRST_FINAL = {FIRST_FINAL};  // final state of token pair 0
constexpr uint32_t PAIR_COUNT = {PAIRS};
constexpr uint32_t STATE_COUNT = {FIRST_FINAL + PAIRS};

// Per byte: the class in the low byte, flag bits above it.
extern const uint32_t char_classes[256];
// Next state by current inner state and class.
extern const uint8_t transitions[INNER_STATES][CLASS_COUNT];
// Per state: the datatype it stands for (0: none).
extern const uint8_t final_types[STATE_COUNT];
// Per state a byte leads to: 1 when the byte is skipped whitespace.
extern const uint8_t skip_counts[STATE_COUNT];
// Per class: the lines a byte of it ends.
extern const uint8_t line_counts[CLASS_COUNT];
// Bytes that may occur in a point literal.
extern const uint8_t point_bytes[256];
// Classes of the byte after a path element that end the path.
extern const uint8_t path_end_classes[CLASS_COUNT];

}}  // namespace zem::lexer
"""
    point_table = [1 if b in point else 0 for b in range(256)]
    path_table = [1 if c in path_end else 0 for c in range(CLASSES)]
    transition_rows = "\n".join(
        f"    {{{', '.join(str(t) for t in row)}}},  // {n}" for n, row in enumerate(transitions))
    source = f"""// Generated by tools/gen_lexer_tables.py from tools/lexer_rules.txt: do not edit.
#include "scanner/lexer_tables.hpp"

namespace zem::lexer {{

const uint32_t char_classes[256] = {{
{c_rows([f"0x{c:08X}" for c in classes], 8, 10)}
}};

const uint8_t transitions[INNER_STATES][CLASS_COUNT] = {{
{transition_rows}
}};

const uint8_t final_types[STATE_COUNT] = {{
{c_rows(final_types, 17, 2)}
}};

const uint8_t skip_counts[STATE_COUNT] = {{
{c_rows(skip, 34, 1)}
}};

const uint8_t line_counts[CLASS_COUNT] = {{
{c_rows(line_counts, 20, 1)}
}};

const uint8_t point_bytes[256] = {{
{c_rows(point_table, 32, 1)}
}};

const uint8_t path_end_classes[CLASS_COUNT] = {{
{c_rows(path_table, 20, 1)}
}};

}}  // namespace zem::lexer
"""
    (root / "scanner" / "lexer_tables.hpp").write_text(header)
    (root / "scanner" / "lexer_tables.cpp").write_text(source)


if __name__ == "__main__":
    main()
