#!/usr/bin/env python3
"""Parses a /metrics page with the Prometheus client's text parser and prints
its samples as JSON lines: {"name": ..., "labels": {...}, "value": ...}.
Exits 1 (with the parser's complaint) when the page does not parse, or when
a family's HELP or TYPE line appears twice (which a Prometheus server
refuses, though this parser lets it pass)."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for kind in ("# HELP ", "# TYPE "):
        names = [line.split(" ")[2] for line in text.splitlines() if line.startswith(kind)]
        repeated = sorted({n for n in names if names.count(n) > 1})
        if repeated:
            print(f"repeated {kind.strip()} lines for {repeated}", file=sys.stderr)
            return 1
    try:
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                print(json.dumps({"name": sample.name, "labels": sample.labels,
                                  "value": sample.value}))
    except Exception as e:  # the parser raises ValueError and others
        print(f"does not parse: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
