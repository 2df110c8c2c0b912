#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs every ota_backup_explain command that README.md and docs/*.md show,
and checks that it still gives the output and exit status shown.

A shown command is a line "$ ota_backup_explain ..." in a fenced block opened
with ```console; a line ending in a backslash continues it on the next line.
The lines after it, up to the next "$ " line or the end of the block, are what
it writes, standard output and standard error together as one pipe receives
them. A following "$ echo $?" shows its exit status; without one the status
must be 0. Every other command is shown without a prompt in a block of
another kind (```sh): those are not run, by design.

The commands of one document run in order, by bash, in a fresh copy of
docs/examples/, so that the files they name are those fixtures and a command
may read what an earlier one of the same document wrote.

  doc_commands.py [--update] [--emulator PROGRAM] BINDIR SOURCE_DIR

BINDIR holds the installed ota_backup_explain. --update rewrites the shown
outputs and statuses from what the commands give now, and reports what it
changed; check the difference before committing it.
"""

import argparse
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMAND = "ota_backup_explain"
PROMPT = "$ "
STATUS_COMMAND = "echo $?"
PROMPTED_COMMAND = re.compile(r"^\s*\$ " + COMMAND + r"\b")
# An opening or closing fence of backticks (up to three spaces in) and its
# info string; a block closes with a bare fence at least as long.
FENCE = re.compile(r"^ {0,3}(`{3,})\s*([^`\s]*)[^`]*$")


class Shown:
    """One command as a document shows it."""

    def __init__(self, path, line):
        self.path = path
        self.line = line  # 1-based number of its first line
        self.text = []  # the command's lines, prompt removed
        self.output_start = 0  # index of the first output line in the document
        self.output = []
        self.status = None  # shown exit status, None when not shown
        self.status_index = None  # index of the line showing it

    def command(self):
        return "\n".join(self.text)


def documents(source):
    paths = [os.path.join(source, "README.md")]
    paths += sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    return paths


def parse(path, lines, problems):
    """The shown commands of one document; what breaks the convention goes to
    problems."""
    shown = []
    fence = None  # the opening fence's info string while inside a block
    fence_length = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        opening = FENCE.match(line)
        if opening and fence is None:
            fence, fence_length = opening.group(2), len(opening.group(1))
            i += 1
            continue
        if opening and not opening.group(2) and len(opening.group(1)) >= fence_length:
            fence = None
            i += 1
            continue
        if fence != "console":
            if PROMPTED_COMMAND.match(line):
                problems.append(f"{path}:{i + 1}: a prompted command outside a console block: "
                                "it would never be run")
            i += 1
            continue
        if not line.startswith(PROMPT):
            problems.append(f"{path}:{i + 1}: a console block must begin with a \"$ \" command")
            i += 1
            continue
        start = i
        text = [line[len(PROMPT):]]
        while text[-1].endswith("\\") and i + 1 < len(lines):
            i += 1
            text.append(lines[i])
        i += 1
        output_start = i
        while i < len(lines) and not lines[i].startswith(PROMPT) and \
                not FENCE.match(lines[i]):
            i += 1
        output = lines[output_start:i]
        command = "\n".join(text)
        if command == STATUS_COMMAND:
            if not shown or shown[-1].status is not None or shown[-1].output_start + \
                    len(shown[-1].output) != start or len(output) != 1 or \
                    not output[0].isdigit():
                problems.append(f"{path}:{start + 1}: \"$ echo $?\" must follow a shown "
                                "command directly and show one number")
                continue
            shown[-1].status = int(output[0])
            shown[-1].status_index = output_start
            continue
        if not command.startswith(COMMAND + " ") and command != COMMAND:
            problems.append(f"{path}:{start + 1}: only {COMMAND} commands are shown with a "
                            "prompt; show others in a ```sh block")
            continue
        entry = Shown(path, start + 1)
        entry.text = text
        entry.output_start = output_start
        entry.output = output
        shown.append(entry)
    if fence is not None:
        problems.append(f"{path}: a fenced block is never closed")
    return shown


def make_bin(directory, bindir, emulator):
    """A directory to put first in PATH whose ota_backup_explain is the
    installed one, run by the emulator where one is needed."""
    target = os.path.join(directory, COMMAND)
    real = os.path.join(os.path.abspath(bindir), COMMAND)
    if emulator:
        with open(target, "w", encoding="utf-8") as wrapper:
            wrapper.write(f"#!/bin/sh\nexec {emulator} {real} \"$@\"\n")
        os.chmod(target, 0o755)
    else:
        os.symlink(real, target)


def run(entry, workdir, env):
    result = subprocess.run(["bash", "-c", entry.command()], cwd=workdir, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=300, check=False)
    text = result.stdout.decode("utf-8", errors="backslashreplace")
    output = text.split("\n")
    if output and output[-1] == "":
        output.pop()
    return output, result.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--emulator", default="")
    parser.add_argument("bindir")
    parser.add_argument("source")
    args = parser.parse_args()

    examples = os.path.join(args.source, "docs", "examples")
    problems = []
    failures = 0
    ran = 0
    updated = []
    with tempfile.TemporaryDirectory(prefix="doc-commands-") as scratch:
        bindir = os.path.join(scratch, "bin")
        os.mkdir(bindir)
        make_bin(bindir, args.bindir, args.emulator)
        env = {"PATH": bindir + ":/usr/bin:/bin", "LC_ALL": "C.UTF-8", "TZ": "UTC",
               "HOME": scratch}
        for path in documents(args.source):
            name = os.path.relpath(path, args.source)
            with open(path, encoding="utf-8") as document:
                lines = document.read().split("\n")
            shown = parse(name, lines, problems)
            if not shown:
                continue
            workdir = os.path.join(scratch, "work-" + name.replace("/", "-"))
            shutil.copytree(examples, workdir)
            changed = False
            # Outputs are replaced from the end so that earlier indices hold.
            replacements = []
            for entry in shown:
                output, status = run(entry, workdir, env)
                ran += 1
                expected_status = 0 if entry.status is None else entry.status
                if output == entry.output and status == expected_status:
                    continue
                if args.update:
                    replacements.append((entry, output, status))
                    continue
                failures += 1
                print(f"{name}:{entry.line}: $ {entry.command()}")
                if status != expected_status:
                    print(f"  exit status {status}, shown {expected_status}")
                for diff in difflib.unified_diff(entry.output, output, "shown", "now",
                                                 lineterm=""):
                    print("  " + diff)
            for entry, output, status in reversed(replacements):
                if entry.status_index is not None:
                    lines[entry.status_index] = str(status)
                    lines[entry.output_start:entry.output_start + len(entry.output)] = output
                elif status != 0:
                    lines[entry.output_start:entry.output_start + len(entry.output)] = \
                        output + [PROMPT + STATUS_COMMAND, str(status)]
                else:
                    lines[entry.output_start:entry.output_start + len(entry.output)] = output
                changed = True
                updated.append(f"{name}:{entry.line}")
            if changed:
                with open(path, "w", encoding="utf-8") as document:
                    document.write("\n".join(lines))
    for problem in problems:
        print(problem)
    if ran == 0:
        print("no shown command found: the documents or this test lost the convention")
        return 1
    if args.update:
        for where in updated:
            print(f"updated: {where}")
        print(f"{ran} commands run, {len(updated)} outputs rewritten")
        return 1 if problems else 0
    print(f"{ran} commands run, {failures} no longer as shown")
    return 1 if failures or problems else 0


if __name__ == "__main__":
    sys.exit(main())
