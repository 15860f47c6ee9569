#!/usr/bin/env python3
"""The settings table against the README and the code.

1. The README's configuration table, between the markers
   <!-- settings-table:begin --> and <!-- settings-table:end -->, is exactly
   what `tessaline-data --settings-reference` prints (with --fix it is
   rewritten to that).
2. Every environment variable that the code reads has a row: names handed to
   a function whose name contains "env" (getenv, Getenv, EnvOr, EnvAny,
   LimitFromEnvironment, ...) as a literal, and constants named k...Env, in
   src/ and tools/; and every TESSALINE_ variable that a shell script reads.
3. Every row names a variable that something reads.
4. Every variable that the packaged settings file (packaging/*.env) sets or
   shows commented out has a row: a misspelt name there is silently unused.

usage: settings_check.py PROGRAM SOURCE_DIR [--fix]
"""

import difflib
import pathlib
import re
import subprocess
import sys

BEGIN = "<!-- settings-table:begin -->"
END = "<!-- settings-table:end -->"

# Read by the code, and no setting of ours: the service points FreeTDS at
# the configuration file it writes itself.
NOT_SETTINGS = {"FREETDSCONF"}

CODE_CALL = re.compile(r"\b\w*[Ee]nv\w*\(\s*\"([A-Za-z_][A-Za-z0-9_]*)\"(?:\s*,\s*\"([A-Za-z_][A-Za-z0-9_]*)\")?")
CODE_CONSTANT = re.compile(r"\bk\w*Env\s*=\s*\"([A-Za-z_][A-Za-z0-9_]*)\"")
SHELL_READ = re.compile(r"\$\{?(TESSALINE_[A-Z0-9_]+)")
SHELL_DIRS = ["scripts", "tests/peers", "tests/e2e", "tests/fuzz", "bench", ".ci"]


def read_by_code(root):
    names = {}
    for folder in ("src", "tools"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cc", ".h") or not path.is_file():
                continue
            text = path.read_text(errors="replace")
            for match in CODE_CALL.finditer(text):
                for name in filter(None, match.groups()):
                    names.setdefault(name.upper(), path.relative_to(root))
            for match in CODE_CONSTANT.finditer(text):
                names.setdefault(match.group(1).upper(), path.relative_to(root))
    return names


def read_by_scripts(root):
    names = {}
    for folder in SHELL_DIRS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if not path.is_file() or (path.suffix != ".sh" and path.name != "run"):
                continue
            for match in SHELL_READ.finditer(path.read_text(errors="replace")):
                names.setdefault(match.group(1), path.relative_to(root))
    return names


SETTINGS_FILE_LINE = re.compile(r"^#?([A-Z][A-Z0-9_]*)=", re.MULTILINE)


def in_settings_files(root):
    names = {}
    for path in sorted((root / "packaging").glob("*.env")):
        for match in SETTINGS_FILE_LINE.finditer(path.read_text()):
            names.setdefault(match.group(1), path.relative_to(root))
    return names


def table_names(table):
    names = set()
    for line in table.splitlines()[2:]:
        first_cell = line.split("|")[1]
        names.update(re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", first_cell))
    return names


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "--fix"):
        sys.exit(__doc__)
    program, root = sys.argv[1], pathlib.Path(sys.argv[2])
    fix = len(sys.argv) == 4
    table = subprocess.run([program, "--settings-reference"], check=True, capture_output=True,
                           text=True).stdout
    failures = []

    readme_path = root / "README.md"
    readme = readme_path.read_text()
    begin, end = readme.find(BEGIN), readme.find(END)
    if begin < 0 or end < begin:
        failures.append(f"README.md has no {BEGIN} ... {END} section")
    else:
        start = begin + len(BEGIN) + 1
        current = readme[start:end]
        if current != table:
            if fix:
                readme_path.write_text(readme[:start] + table + readme[end:])
                print("README.md: configuration table rewritten")
            else:
                diff = difflib.unified_diff(current.splitlines(), table.splitlines(),
                                            "README.md", "tessaline-data --settings-reference",
                                            lineterm="")
                failures.append("README.md's configuration table differs from the generated one "
                                "(settings_check.py PROGRAM SOURCE_DIR --fix rewrites it):\n"
                                + "\n".join(diff))

    listed = table_names(table)
    read = {**read_by_scripts(root), **read_by_code(root)}
    for name, where in sorted(read.items()):
        if name not in listed and name not in NOT_SETTINGS:
            failures.append(f"{name} (read in {where}) has no row in the settings table "
                            "(src/platform/settings_catalog.h)")
    for name in sorted(listed - set(read)):
        failures.append(f"{name} has a row in the settings table but nothing reads it")
    for name, where in sorted(in_settings_files(root).items()):
        if name not in listed:
            failures.append(f"{name} (in {where}) has no row in the settings table")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print(f"{len(listed)} settings: the README's table matches, and every variable read has a row")


if __name__ == "__main__":
    main()
