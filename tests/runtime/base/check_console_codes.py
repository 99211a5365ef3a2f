#!/usr/bin/env python3
"""Lists the console result codes written as literals in the libraries and
start-up, outside the one header that holds them (base/console_error.h).
A code is an 0x8XXXYYYY value with a library byte (XXX not 0): 0x8000YYYY
is a flag word or a CPU leaf, not a library's code.
Usage: check_console_codes.py SOURCE_DIR"""
import os
import re
import sys

# Eight hexadecimal digits, with or without an integer suffix (0x80930002u).
LITERAL = re.compile(r"\b0[xX](8[0-9A-Fa-f]{7})[uUlL]*\b")


def main():
    top = sys.argv[1]
    found = []
    for area in ("runtime/libs", "runtime/startup"):
        for folder, _, files in os.walk(os.path.join(top, area)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                for number, line in enumerate(open(path, encoding="utf-8"), 1):
                    for match in LITERAL.finditer(line):
                        if (int(match.group(1), 16) >> 16) & 0xFFF:
                            found.append(f"{os.path.relpath(path, top)}:{number}: {match.group(0)}")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} console codes outside runtime/base/console_error.h")
        return 1
    print("no console code outside runtime/base/console_error.h")
    return 0


if __name__ == "__main__":
    sys.exit(main())
