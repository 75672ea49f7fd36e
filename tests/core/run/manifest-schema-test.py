#!/usr/bin/env python3
"""The firmware manifest's JSON Schema against the table of manifests that the core's check and
the update page read too: the schema must take every manifest they take and refuse every one they
refuse. A case given as text that is no JSON is the readers' alone.
  manifest-schema-test.py SCHEMA.json CASES.json"""
import json
import sys

import jsonschema


def main():
    schema_path, cases_path = sys.argv[1:3]
    with open(schema_path, encoding="utf-8") as file:
        schema = json.load(file)
    with open(cases_path, encoding="utf-8") as file:
        cases = json.load(file)["cases"]
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    wrong = []
    checked = 0
    for case in cases:
        if "manifest" not in case:
            continue
        checked += 1
        errors = list(validator.iter_errors(case["manifest"]))
        if (not errors) != case["accepted"]:
            said = "; ".join(error.message for error in errors) or "no error"
            wrong.append(f'{case["name"]}: the schema {"takes" if not errors else "refuses"} it '
                         f'({said}), the check {"takes" if case["accepted"] else "refuses"} it')
    for line in wrong:
        print(line, file=sys.stderr)
    print(f"{checked} manifests checked against the schema, {len(wrong)} disagree")
    return 1 if wrong or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
