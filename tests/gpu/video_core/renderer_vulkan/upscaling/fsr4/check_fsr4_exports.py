#!/usr/bin/env python3
"""Checks that the GPU library's dynamic symbol table defines every ffxFsr4
function a header declares, unmangled. Usage: check_fsr4_exports.py HEADER LIBRARY"""
import re
import subprocess
import sys


def main():
    header, library = sys.argv[1:3]
    text = re.sub(r"/\*.*?\*/", "", open(header).read(), flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    names = set(re.findall(r"\b(ffxFsr4\w+)\s*\(", text))
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    exported = {row.split()[-1] for row in out.splitlines() if len(row.split()) >= 3 and row.split()[-2] == "T"}
    if not names:
        print(f"no ffxFsr4 functions declared in {header}")
        return 1
    missing = sorted(names - exported)
    for name in missing:
        print(f"declared but not exported: {name}")
    print(f"{len(names) - len(missing)} of {len(names)} declared functions exported")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
