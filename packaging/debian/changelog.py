#!/usr/bin/env python3
"""Writes a Debian package's changelog (gzip, reproducible) from CHANGELOG.md.

    changelog.py CHANGELOG_MD PACKAGE VERSION MAINTAINER OUT_GZ

Each "## VERSION (YYYY-MM-DD)" heading becomes one entry, its list items the
entry's changes. The newest entry must be VERSION: a release whose changelog
was not written fails the build instead of shipping an old one.
"""
import datetime
import email.utils
import gzip
import re
import sys

HEADING = re.compile(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)\s*$")


def entries(text):
    out = []
    for line in text.splitlines():
        m = HEADING.match(line)
        if m:
            out.append({"version": m[1], "date": m[2], "items": []})
        elif out and line.startswith("- "):
            out[-1]["items"].append(line[2:].strip())
        elif out and out[-1]["items"] and line.startswith("  ") and line.strip():
            out[-1]["items"][-1] += " " + line.strip()
    return out


def wrap(text, first, rest, width=80):
    lines, line = [], first
    for word in text.split():
        if len(line) + len(word) + 1 > width and line.strip() not in ("", "*"):
            lines.append(line.rstrip())
            line = rest
        line += word + " "
    lines.append(line.rstrip())
    return lines


def main(argv):
    source, package, version, maintainer, out = argv[1:6]
    with open(source, encoding="utf-8") as f:
        found = entries(f.read())
    if not found:
        sys.exit(f"{source}: no '## VERSION (YYYY-MM-DD)' heading")
    if found[0]["version"] != version:
        sys.exit(f"{source}: the newest entry is {found[0]['version']}, the project is {version}")
    text = []
    for e in found:
        if not e["items"]:
            sys.exit(f"{source}: {e['version']} lists no change")
        day = datetime.datetime.strptime(e["date"], "%Y-%m-%d").replace(
            tzinfo=datetime.timezone.utc)
        text.append(f"{package} ({e['version']}) unstable; urgency=medium")
        text.append("")
        for item in e["items"]:
            text.extend(wrap(item, "  * ", "    "))
        text.append("")
        text.append(f" -- {maintainer}  {email.utils.format_datetime(day)}")
        text.append("")
    # mtime 0 and no file name in the header: the same input gives the
    # same bytes (lintian and reproducible builds ask for that).
    with open(out, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
            gz.write("\n".join(text).encode("utf-8"))


if __name__ == "__main__":
    main(sys.argv)
