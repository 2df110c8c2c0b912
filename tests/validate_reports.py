#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Validates every report the end-to-end scenarios saved against the
published JSON Schema, checks member order (which the schema language cannot
express), and makes sure the schema itself refuses documents that break the
contract. Usage: validate_reports.py SCHEMA REPORT_DIR MIN_REPORTS"""

import copy
import json
import pathlib
import sys

import jsonschema

ORDER = {
    None: ["schema", "uid", "euid", "source_before", "payload_before", "capture",
           "source_security_selinux", "source_hash", "payload_hash", "source_after",
           "payload_after", "store", "lock", "active", "filesystem_writes",
           "store_open_or_begin_called"],
    "snapshot": ["path", "result", "errno", "dev", "inode", "uid", "gid", "mode", "links",
                 "size", "mtime_sec", "mtime_nsec", "ctime_sec", "ctime_nsec"],
    "capture": ["ok", "errno", "has_security_context", "security_context_bytes"],
    "source_security_selinux": ["open_errno", "size", "errno"],
    "digest": ["path", "ok", "errno", "sha256"],
}
KIND = {"capture": "capture", "source_security_selinux": "source_security_selinux",
        "source_hash": "digest", "payload_hash": "digest"}


def order_errors(document):
    errors = []

    def check(names, expected, where):
        # The names must be the expected ones, in order, possibly cut short
        # (a failed lstat leaves only the first three).
        if names != expected[:len(names)]:
            errors.append(f"{where}: members {names} not in order {expected}")

    check(list(document), ORDER[None], "top level")
    for name, value in document.items():
        if isinstance(value, dict):
            check(list(value), ORDER[KIND.get(name, "snapshot")], name)
    return errors


def main():
    schema_path, report_dir, min_reports = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])
    schema = json.loads(pathlib.Path(schema_path).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    passed = failed = 0

    def verdict(ok, what):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print(f"FAILED: {what}")

    reports = sorted(report_dir.glob("*.json"))
    verdict(len(reports) >= min_reports,
            f"only {len(reports)} reports in {report_dir}, expected {min_reports} or more")
    documents = []
    for path in reports:
        text = path.read_text(encoding="latin-1")
        document = json.loads(text)
        documents.append(document)
        errors = [e.message for e in validator.iter_errors(document)] + order_errors(document)
        compact = text.endswith("\n") and text.count("\n") == 1 and " " not in text
        verdict(compact, f"{path.name}: not one compact line")
        verdict(not errors, f"{path.name}: " + "; ".join(errors))

    # The schema must refuse what breaks the contract. Start from a report
    # with a successful snapshot, a digest and a label.
    full = [d for d in documents if d["source_before"]["result"] == 0
            and d["source_hash"]["ok"] and d["capture"]["has_security_context"]]
    verdict(bool(full), "no report with a present, digested and labelled source")
    if full:
        base = full[0]
        verdict(validator.is_valid(base), "base document valid")
        breaks = {
            "extra top-level member": lambda d: d.update(extra=1),
            "missing member": lambda d: d.pop("lock"),
            "mode above 07777": lambda d: d["source_before"].update(mode=4096),
            "upper-case digest": lambda d: d["source_hash"].update(
                sha256=d["source_hash"]["sha256"].upper()),
            "digest with ok false": lambda d: d["source_hash"].update(ok=False),
            "metadata after failed lstat": lambda d: d["source_before"].update(result=-1),
            "success without metadata": lambda d: d["source_before"].pop("dev"),
            "negative uid": lambda d: d.update(uid=-1),
            "uid beyond 32 bits": lambda d: d.update(uid=4294967296),
            "label without bytes": lambda d: d["capture"].update(security_context_bytes=0),
            "label over 4096 bytes": lambda d: d["capture"].update(security_context_bytes=4097),
            "filesystem writes": lambda d: d.update(filesystem_writes=1),
            "store opened": lambda d: d.update(store_open_or_begin_called=True),
            "wrong path": lambda d: d["lock"].update(path="/data/other"),
            "failed open with a size": lambda d: d["source_security_selinux"].update(
                open_errno=2, size=25),
            "floating-point size": lambda d: d["payload_before"].update(size=1.5),
        }
        for what, breaking in breaks.items():
            document = copy.deepcopy(base)
            breaking(document)
            verdict(not validator.is_valid(document), f"schema accepts: {what}")
        swapped = dict(reversed(list(base.items())))
        verdict(bool(order_errors(swapped)), "order check accepts reversed members")

    print(f"report schema: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
