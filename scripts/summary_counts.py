#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the counts of an `ota_backup_explain --summary --json` or
`--merge --json` line as one canonical JSON line: everything that one pass
and any merge of its shards must agree on exactly. Left out: how many parts
a merge took in and refused, the identities of the passes in it, where the first malformed line of a kind was
met (the file names differ), and the state of the digest counters (their
ranges may differ beyond the counters' capacity; the guarantee holds).
    summary_counts.py FILE
"""
import json
import sys


def counts(summary):
    c = {k: v for k, v in summary.items()
         if k not in ("merged", "refused", "identities") and not k.endswith("_sha256")}
    c["malformed_kinds"] = {kind: {"count": entry["count"]}
                            for kind, entry in summary["malformed_kinds"].items()}
    for member in ("source_sha256", "payload_sha256"):
        d = summary[member]
        c[member] = {k: d[k] for k in ("with_digest", "without_digest", "expected", "counted")}
        c[member]["no_digest"] = sorted(json.dumps(x, sort_keys=True) for x in d["no_digest"])
    return c


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        print(json.dumps(counts(json.load(f)), sort_keys=True))
