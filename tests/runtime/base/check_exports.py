#!/usr/bin/env python3
"""Compares the runtime program's dynamic symbol table with the names the
interface header declares, and checks that the GPU library needs no other
runtime_ name. Usage: check_exports.py HEADER PROGRAM GPU_LIBRARY"""
import re
import subprocess
import sys


def dynamic_symbols(path, undefined):
    flag = "--undefined-only" if undefined else "--defined-only"
    out = subprocess.run(["nm", "-D", flag, path], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines() if line.strip()]
    if not undefined:
        # A local entry (lower-case type) is bound by nobody: the linker keeps
        # it in the table only because a library it read refers to the name
        # (the C++ libraries behind FFmpeg refer to std::string members).
        rows = [row for row in rows if row[-2].isupper()]
    return {row[-1].split("@")[0] for row in rows}


def declared(header):
    text = re.sub(r"/\*.*?\*/", "", open(header).read(), flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return set(re.findall(r"\b(runtime_\w+)\s*[(;]", text))


def main():
    header, program, gpu = sys.argv[1:4]
    names = declared(header)
    exported = dynamic_symbols(program, undefined=False)
    failed = False
    if not names:
        print(f"no runtime_ names found in {header}")
        failed = True
    for name in sorted(exported - names):
        print(f"exported but not in the interface header: {name}")
        failed = True
    for name in sorted(names - exported):
        print(f"in the interface header but not exported: {name}")
        failed = True
    needed = {n for n in dynamic_symbols(gpu, undefined=True) if n.startswith("runtime_")}
    for name in sorted(needed - names):
        print(f"the GPU library needs {name}, which the interface header does not declare")
        failed = True
    print(f"{len(exported)} exports, {len(names)} interface names, {len(needed)} used by the GPU library")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
