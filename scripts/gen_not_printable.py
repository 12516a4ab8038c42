#!/usr/bin/env python3
"""Writes src/not_printable.h, the code points the debug form escapes, from the Unicode
character database (Debian package unicode-data). Run by hand when moving to a new Unicode
version; the build only reads the committed table.

Usage: scripts/gen_not_printable.py [UCD_DIR] [OUTPUT]
"""

import pathlib
import re
import sys

# Controls, format characters, line and paragraph separators, spaces (the blank excepted),
# private use and surrogates; unassigned code points join them below.
NOT_PRINTABLE = {"Cc", "Cf", "Zl", "Zp", "Zs", "Co", "Cs"}
BLANK = 0x20
LAST_CODE_POINT = 0x10FFFF
PER_LINE = 4


def unicode_version(ucd: pathlib.Path) -> str:
    # UnicodeData.txt carries no version; its sibling files name it in their first line.
    first = (ucd / "DerivedAge.txt").read_text(encoding="utf-8").splitlines()[0]
    match = re.fullmatch(r"# DerivedAge-(\d+\.\d+\.\d+)\.txt", first.strip())
    if not match:
        sys.exit(f"no Unicode version in the first line of {ucd / 'DerivedAge.txt'}")
    return match.group(1)


def categories(ucd: pathlib.Path) -> dict[int, str]:
    """General category of every assigned code point; <..., First> and <..., Last> pairs
    stand for the whole range between them."""
    out: dict[int, str] = {}
    first = None
    for line in (ucd / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        code, name, category = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            first = code
            continue
        if name.endswith(", Last>"):
            for c in range(first, code + 1):
                out[c] = category
            first = None
            continue
        out[code] = category
    return out


def not_printable_ranges(assigned: dict[int, str]) -> list[tuple[int, int]]:
    ranges: list[tuple[int, int]] = []
    for c in range(LAST_CODE_POINT + 1):
        category = assigned.get(c, "Cn")
        if c == BLANK or (category != "Cn" and category not in NOT_PRINTABLE):
            continue
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1] = (ranges[-1][0], c)
        else:
            ranges.append((c, c))
    return ranges


def render(ranges: list[tuple[int, int]], version: str) -> str:
    cells = [f"{{0x{a:x}, 0x{b:x}}}," for a, b in ranges]
    rows = [" ".join(cells[i : i + PER_LINE]) for i in range(0, len(cells), PER_LINE)]
    body = "\n".join("    " + row for row in rows)
    return f"""// Code points the debug form escapes, from UnicodeData.txt of Unicode {version}: categories Cc,
// Cf, Zl, Zp, Zs other than the blank, Co, Cs and unassigned. Written by
// scripts/gen_not_printable.py; regenerate rather than edit.
#pragma once

namespace kestrum {{

struct CodePointRange {{
  char32_t first;
  char32_t last;
}};

// Ascending, disjoint and not adjacent, so a binary search on `last` finds the only candidate.
// clang-format off
inline constexpr CodePointRange kNotPrintable[] = {{
{body}
}};
// clang-format on

}}  // namespace kestrum
"""


def main() -> None:
    root = pathlib.Path(__file__).resolve().parent.parent
    ucd = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path("/usr/share/unicode")
    output = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root / "src" / "not_printable.h"
    ranges = not_printable_ranges(categories(ucd))
    output.write_text(render(ranges, unicode_version(ucd)), encoding="utf-8")
    print(f"{output}: {len(ranges)} ranges")


if __name__ == "__main__":
    main()
