#!/usr/bin/env python3
"""Writes the settings table of README.md: every key of kilnward.ini and every
KW_ variable the programs read, with its default and what it does.

The keys, their order, their environment overrides and their defaults come
from the GPU library's own settings table (gpu/shim/base/kw_settings_keys.h)
as the settings_keys program (tests/tools/settings_keys.cpp) prints them. The
KW_ names are the string literals "KW_..." of the sources in runtime/, gpu/
and gpuprobe/: the names the programs read. What each one does, and the
default of a variable that is no key's override, come from
tools/settings_table/texts.txt. The keys come first, in the file's order,
then the other variables by name.

The table goes between the README's two marker lines. With --check nothing is
written and the exit status is 1 when the README's table differs from what
would be written. Either way the exit status is 1, with a line for each,
when a key or a name the code reads has no text, or a text names nothing.

Run inside the build environment, from anywhere:
    tools/env python3 tools/settings_table/generate.py [--check]
Without --keys it builds settings_keys in build/ first.
"""

import argparse
import difflib
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEXTS = ROOT / "tools" / "settings_table" / "texts.txt"
README = ROOT / "README.md"
SOURCE_DIRS = ("runtime", "gpu", "gpuprobe")
SOURCE_SUFFIXES = {".c", ".cpp", ".h", ".hpp", ".inc"}
BEGIN = "<!-- settings table: written by tools/settings_table/generate.py; edit tools/settings_table/texts.txt -->"
END = "<!-- end of the settings table -->"

NAME_LITERAL = re.compile(r'"(KW_[A-Z0-9_]+)"')
# A cell ends at a '|' that no backslash escapes.
CELL_SPLIT = re.compile(r"(?<!\\)\|")


class Problems:
    def __init__(self):
        self.lines = []

    def add(self, line):
        self.lines.append(line)

    def report(self):
        for line in self.lines:
            print(f"settings table: {line}", file=sys.stderr)
        return bool(self.lines)


def read_keys(program):
    """(key, override or None, default text) per key, in the file's order."""
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    keys = []
    for line in out.splitlines():
        key, environment, default = line.split("\t", 2)
        keys.append((key, environment or None, default))
    if not keys:
        raise SystemExit(f"settings table: {program} printed no keys")
    return keys


def read_texts(problems):
    """name -> (default, text, line number), from texts.txt.

    A row is "name | default | what it does"; a line that starts with white
    space continues the row above; '#' starts a comment line."""
    rows = {}
    current = None
    lines = TEXTS.read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            current = None
            continue
        if line[0].isspace():
            if current is None:
                problems.add(f"{TEXTS.name}:{number}: a continuation line without a row above")
                continue
            default, text, at = rows[current]
            rows[current] = (default, f"{text} {line.strip()}", at)
            continue
        cells = [cell.strip() for cell in CELL_SPLIT.split(line, maxsplit=2)]
        if len(cells) != 3 or not cells[0] or not cells[2]:
            problems.add(f"{TEXTS.name}:{number}: expected 'name | default | what it does'")
            current = None
            continue
        name, default, text = cells
        if name in rows:
            problems.add(f"{TEXTS.name}:{number}: {name} has a row already (line {rows[name][2]})")
        rows[name] = (default, text, number)
        current = name
    return rows


def read_names():
    """KW_ name -> the first source file that reads it, relative to the root."""
    names = {}
    for directory in SOURCE_DIRS:
        for path in sorted((ROOT / directory).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            for name in NAME_LITERAL.findall(path.read_text(encoding="utf-8", errors="replace")):
                names.setdefault(name, path.relative_to(ROOT).as_posix())
    return names


def code(text):
    return f"`{text}`" if text else "(empty)"


def table(keys, texts, names, problems):
    used = set()
    rows = []
    overrides = {}
    for key, environment, default in keys:
        # A key's text is under its own name, or under its override's when
        # the variable became the key's override later.
        own = texts.get(key)
        moved = texts.get(environment) if environment else None
        if own and moved:
            problems.add(f"{key} and its override {environment} both have a row: keep one")
        chosen = own or moved
        if not chosen:
            problems.add(f"the settings file's key {key} has no row in {TEXTS.name}")
            chosen = ("", "", 0)
        elif own and own[0]:
            problems.add(f"{TEXTS.name}:{own[2]}: {key} is a key of the settings file: its default comes "
                         f"from the code (leave the default cell empty)")
        used.add(key)
        if environment:
            used.add(environment)
            overrides[environment] = key
        name = f"`{key}`, `{environment}`" if environment else f"`{key}`"
        rows.append(f"| {name} | {code(default)} | {chosen[1]} |")
    for name in sorted(names):
        if name in overrides:
            continue
        row = texts.get(name)
        if not row:
            problems.add(f"{name} is read by {names[name]} but has no row in {TEXTS.name}")
            continue
        if not row[0]:
            problems.add(f"{TEXTS.name}:{row[2]}: {name} needs its default")
        used.add(name)
        rows.append(f"| `{name}` | {row[0]} | {row[1]} |")
    for name, row in sorted(texts.items(), key=lambda item: item[1][2]):
        if name not in used:
            problems.add(f"{TEXTS.name}:{row[2]}: {name} is no key of the settings file and no code reads it")
    return "\n".join(["| name | default | what it does |", "| --- | --- | --- |", *rows])


def replace_table(readme, body, problems):
    begin = readme.find(BEGIN)
    end = readme.find(END)
    if begin < 0 or end < begin:
        problems.add(f"README.md has no marker lines '{BEGIN}' and '{END}'")
        return readme
    return readme[: begin + len(BEGIN)] + "\n" + body + "\n" + readme[end:]


def build_keys_program(build):
    subprocess.run(["cmake", "--build", str(build), "--target", "settings_keys"], check=True,
                   stdout=subprocess.DEVNULL)
    return build / "bin" / "settings_keys"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="write nothing; 1 when the README differs")
    parser.add_argument("--keys", type=pathlib.Path, help="the settings_keys program (default: build it)")
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build", help="the build folder")
    args = parser.parse_args()

    problems = Problems()
    program = args.keys or build_keys_program(args.build)
    body = table(read_keys(program), read_texts(problems), read_names(), problems)
    readme = README.read_text(encoding="utf-8")
    written = replace_table(readme, body, problems)
    failed = problems.report()
    if args.check:
        if written != readme:
            diff = difflib.unified_diff(readme.splitlines(), written.splitlines(), "README.md", "the code's table",
                                        n=0, lineterm="")
            sys.stderr.write("\n".join(list(diff)[:40]) + "\n")
            print("settings table: README.md's table differs from the code's; run "
                  "tools/env python3 tools/settings_table/generate.py", file=sys.stderr)
            failed = True
    elif written != readme:
        README.write_text(written, encoding="utf-8")
        print("settings table: README.md written")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
