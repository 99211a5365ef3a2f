#!/usr/bin/env python3
"""Checks that the GPU library exports exactly the ffxVkPortable functions
its layer header declares, with plain names. Usage: check_ffx_exports.py
HEADER LIBRARY"""
import re
import subprocess
import sys


def main():
    header, library = sys.argv[1:3]
    text = re.sub(r"/\*.*?\*/", "", open(header).read(), flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    declared = set(re.findall(r"\b(ffxVkPortable\w+)\s*\(", text))
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()]
    exported = {name for name in names if name.startswith("ffxVkPortable")}
    failed = len(declared) != 15
    if failed:
        print(f"the header declares {len(declared)} functions, not 15")
    for name in sorted(exported - declared):
        print(f"exported but not declared: {name}")
        failed = True
    for name in sorted(declared - exported):
        print(f"declared but not exported: {name}")
        failed = True
    print(f"{len(exported)} ffxVkPortable names exported")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
