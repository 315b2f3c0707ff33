#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Validates reports (JSON Lines on standard input) against the schema given.

  validate_report.py SCHEMA < REPORTS

Status 0 when the schema is itself a valid draft-7 schema and every line is a
valid report and there is at least one, else 1 with the problems on standard
output.
"""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    # A validator runs happily over an invalid schema; the schema is published
    # for others' validators, which refuse it.
    try:
        jsonschema.Draft7Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"schema: {'/'.join(map(str, e.absolute_path))}: {e.message}")
        return 1
    validator = jsonschema.Draft7Validator(schema)
    lines = [line for line in sys.stdin.read().split("\n") if line.strip()]
    if not lines:
        print("no report")
        return 1
    bad = 0
    for number, line in enumerate(lines, 1):
        try:
            report = json.loads(line)
        except json.JSONDecodeError as e:
            print(f"line {number}: not JSON: {e}")
            bad += 1
            continue
        for error in validator.iter_errors(report):
            print(f"line {number}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
