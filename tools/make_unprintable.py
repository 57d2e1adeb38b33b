#!/usr/bin/env python3
"""Writes src/unprintable.h: the ranges of code points a log line never holds
raw, taken from the Unicode Character Database that Python's unicodedata
carries.  A code point is unprintable when its general category is Cc, Cf,
Cs, Co, Cn, Zl, Zp, or Zs other than U+0020: exactly the characters that
str.isprintable() refuses.

    tools/make_unprintable.py                 write src/unprintable.h anew
    tools/make_unprintable.py --check [FILE]  fail when FILE (src/unprintable.h)
                                              differs from what this Python makes

The table names the Unicode version it was made from.  --check exits with 77
(a skip for ctest) when this Python's unicodedata is of another version: the
table is compared only with the data it was made from.  To move to a newer
version, run the script with a Python that carries it and commit the result.
"""

import pathlib
import re
import sys
import unicodedata

SOURCE = pathlib.Path(__file__).resolve().parents[1]
TABLE = SOURCE / "src" / "unprintable.h"
UNPRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
PER_LINE = 4
SKIP = 77


def unprintable(code):
    """Unprintable by its general category; the same answer as isprintable()."""
    category = unicodedata.category(chr(code))
    refused = category in UNPRINTABLE and code != 0x20
    if refused == chr(code).isprintable():
        raise SystemExit("U+%04X (%s): the categories and isprintable() disagree" % (code, category))
    return refused


def ranges():
    """The unprintable code points as sorted, disjoint, inclusive ranges."""
    out, first = [], None
    for code in range(0x110000):
        if unprintable(code):
            if first is None:
                first = code
        elif first is not None:
            out.append((first, code - 1))
            first = None
    if first is not None:
        out.append((first, 0x10FFFF))
    return out


def text():
    rows = ["{0x%04X, 0x%04X}," % r for r in ranges()]
    lines = ["    " + " ".join(rows[i:i + PER_LINE]) for i in range(0, len(rows), PER_LINE)]
    return """\
// Code points a log line never holds raw: every one that is not printable,
// of the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than
// U+0020 (the characters Python's str.isprintable() refuses).  Among them:
// controls, format characters that show nothing (U+200B, U+2060, U+FEFF,
// U+00AD, the bidirectional controls, the tag characters that carry hidden
// text), the line and paragraph separators, spaces other than U+0020,
// surrogates, private-use characters, noncharacters and unassigned code
// points.  Sorted, disjoint, inclusive ranges.
//
// Generated from the Unicode Character Database, version %(version)s, by
// tools/make_unprintable.py: do not edit; run the script again instead.
#pragma once

namespace velmorand {

struct CODERANGE {
    char32_t first, last;
};

inline constexpr char UNPRINTABLE_UNICODE_VERSION[] = "%(version)s";

// clang-format off
inline constexpr CODERANGE unprintable[] = {
%(rows)s
};
// clang-format on

}  // namespace velmorand
""" % {"version": unicodedata.unidata_version, "rows": "\n".join(lines)}


def main(argv):
    if argv[:1] == ["--check"]:
        path = pathlib.Path(argv[1]) if len(argv) > 1 else TABLE
        committed = path.read_text()
        found = re.search(r'UNPRINTABLE_UNICODE_VERSION\[\] = "([^"]+)"', committed)
        if found is None:
            print("%s names no Unicode version" % path)
            return 1
        if found.group(1) != unicodedata.unidata_version:
            print("%s is of Unicode %s, this Python's unicodedata of %s: not compared"
                  % (path, found.group(1), unicodedata.unidata_version))
            return SKIP
        if committed != text():
            print("%s differs from the table made from Unicode %s: run %s"
                  % (path, unicodedata.unidata_version, pathlib.Path(__file__).name))
            return 1
        print("%s: %d ranges, as Unicode %s has them" % (path, len(ranges()), unicodedata.unidata_version))
        return 0
    if argv:
        print(__doc__)
        return 2
    TABLE.write_text(text())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
