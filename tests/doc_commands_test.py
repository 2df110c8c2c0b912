#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What doc_commands.py must catch, on small documents in a fresh source
tree each: a stale output or status, a command shown where it would never
run, and --update making a stale document pass again.

  doc_commands_test.py [--emulator PROGRAM] BINDIR SOURCE_DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

FENCE = "```"

# (name, README.md, second document or None, exit status, text the checker's
# output must hold)
CASES = [
    ("as shown", f"{FENCE}console\n$ ota_backup_explain healthy.json > /dev/null\n{FENCE}\n",
     None, 0, "1 commands run, 0 no longer as shown"),
    ("output changed", f"{FENCE}console\n$ ota_backup_explain --brief healthy.json\n"
     f"healthy.json:1: problem\n{FENCE}\n", None, 1, "+healthy.json:1: healthy"),
    ("status not shown, not 0", f"{FENCE}console\n$ ota_backup_explain --fail-on note "
     f"lock-left.json > /dev/null\n{FENCE}\n", None, 1, "exit status 1, shown 0"),
    ("status shown, now another", f"{FENCE}console\n$ ota_backup_explain healthy.json "
     f"> /dev/null\n$ echo $?\n1\n{FENCE}\n", None, 1, "exit status 0, shown 1"),
    ("continued command", f"{FENCE}console\n$ ota_backup_explain --brief \\\n"
     f"    healthy.json\nhealthy.json:1: healthy\n{FENCE}\n", None, 0, "0 no longer"),
    ("prompt in a sh block", f"{FENCE}sh\n$ ota_backup_explain healthy.json\n{FENCE}\n"
     f"{FENCE}console\n$ ota_backup_explain healthy.json > /dev/null\n{FENCE}\n", None, 1,
     "outside a console block"),
    ("prompt in indented text", "    $ ota_backup_explain healthy.json\n\n"
     f"{FENCE}console\n$ ota_backup_explain healthy.json > /dev/null\n{FENCE}\n", None, 1,
     "outside a console block"),
    ("another command prompted", f"{FENCE}console\n$ cat healthy.json\n{FENCE}\n"
     f"{FENCE}console\n$ ota_backup_explain healthy.json > /dev/null\n{FENCE}\n", None, 1,
     "only ota_backup_explain commands"),
    ("status of nothing", f"{FENCE}console\n$ echo $?\n0\n{FENCE}\n"
     f"{FENCE}console\n$ ota_backup_explain healthy.json > /dev/null\n{FENCE}\n", None, 1,
     "must follow a shown command"),
    ("no shown command", "# Nothing to run\n", None, 1, "no shown command found"),
    ("block never closed", f"{FENCE}console\n$ ota_backup_explain healthy.json > /dev/null\n",
     None, 1, "never closed"),
    # Each document starts from the fixtures alone: what another one wrote is
    # not there.
    ("documents apart", f"{FENCE}console\n$ ota_backup_explain --summary --json "
     f"healthy.json > made.sum\n{FENCE}\n",
     f"{FENCE}console\n$ ota_backup_explain --merge made.sum > /dev/null\n{FENCE}\n", 1,
     "exit status 66, shown 0"),
]


def make_tree(root, source, readme, second):
    os.makedirs(os.path.join(root, "docs", "examples"))
    for name in ("healthy.json", "lock-left.json"):
        shutil.copy(os.path.join(source, "docs", "examples", name),
                    os.path.join(root, "docs", "examples", name))
    with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as out:
        out.write(readme)
    if second is not None:
        with open(os.path.join(root, "docs", "second.md"), "w", encoding="utf-8") as out:
            out.write(second)


def check(checker, emulator, bindir, root, update=False):
    command = [sys.executable, checker, "--emulator", emulator, bindir, root]
    if update:
        command.insert(2, "--update")
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            check=False)
    return result.returncode, result.stdout.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("bindir")
    parser.add_argument("source")
    args = parser.parse_args()
    checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "doc_commands.py")
    failed = 0
    for name, readme, second, status, text in CASES:
        with tempfile.TemporaryDirectory(prefix="doc-commands-test-") as root:
            make_tree(root, args.source, readme, second)
            got, output = check(checker, args.emulator, args.bindir, root)
            if got != status or text not in output:
                failed += 1
                print(f"{name}: status {got} (expected {status}), output lacks "
                      f"{text!r}:\n{output}")

    # --update rewrites a stale output and a stale status from real runs,
    # after which the document passes as it is.
    with tempfile.TemporaryDirectory(prefix="doc-commands-test-") as root:
        make_tree(root, args.source, f"{FENCE}console\n$ ota_backup_explain --brief "
                  f"healthy.json\nstale\n$ ota_backup_explain --fail-on note lock-left.json "
                  f"> /dev/null\n$ echo $?\n0\n{FENCE}\n", None)
        updated, output = check(checker, args.emulator, args.bindir, root, update=True)
        with open(os.path.join(root, "README.md"), encoding="utf-8") as document:
            text = document.read()
        expected = (f"{FENCE}console\n$ ota_backup_explain --brief healthy.json\n"
                    f"healthy.json:1: healthy\n$ ota_backup_explain --fail-on note "
                    f"lock-left.json > /dev/null\n$ echo $?\n1\n{FENCE}\n")
        again, _ = check(checker, args.emulator, args.bindir, root)
        if updated != 0 or text != expected or again != 0:
            failed += 1
            print(f"--update: status {updated}, then {again}; document now:\n{text}\n{output}")
    print(f"{len(CASES) + 1} cases, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
