#!/usr/bin/env python3
"""The manual page and the README cannot drift: every option of the README's option table is
an item of the manual's OPTIONS and the other way round, and every config key of the README's
key table, where it goes, is in the manual's list of keys and the other way round. The
README's options are the program's own, as its --help lists them (run where /dev/ttyS0 is
not the machine's, when a private mount namespace can be made).
Usage: manual_tables_test.py README MANUAL-MDOC [PROGRAM PRIVATE-DEV]"""

import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*)")


def readme_table(text, header):
    """The rows of the table whose header row begins with the given cell."""
    rows, inside = [], False
    for line in text.splitlines():
        if line.startswith("| " + header + " |"):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not set(cells[0]) <= set("- "):
                rows.append(cells)
    return rows


def readme_options(text):
    return {o for row in readme_table(text, "Option") for o in OPTION.findall(row[0])}


def readme_keys(text):
    where = {"top": "top", "`[serve]`": "serve", "output": "output", "interlock": "interlock"}
    keys = set()
    for row in readme_table(text, "Key"):
        if row[1] in where:
            keys |= {(k, where[row[1]]) for k in re.findall(r"`([a-z_]+)`", row[0])}
    return keys


def manual_options(mdoc):
    options = set()
    section = mdoc[mdoc.index(".Sh OPTIONS"):mdoc.index(".Sh ENVIRONMENT")]
    for line in section.splitlines():
        if line.startswith(".It Fl "):
            options |= {"-" + o for o in re.findall(r"\bFl (-?[a-z][a-z-]*)", line)}
    return options


def manual_keys(mdoc):
    where = {"top": "top", "[serve]": "serve", "output": "output", "interlock": "interlock"}
    section = mdoc[mdoc.index('.\\" keys:'):mdoc.index('.\\" end of keys')]
    return {(k, where[w]) for k, w in re.findall(r"^\.It Li ([a-z_]+) Pq Li (\S+)$", section, re.M)}


def program_options(program, private_dev):
    """--help's options, the program run where /dev/ttyS0 is not the machine's console."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("the program's --help not read: a private mount namespace needs root")
        return None
    shown = subprocess.run([private_dev, "--", program, "--help"], capture_output=True, text=True, check=True)
    return {o for line in shown.stdout.splitlines() if line.startswith("  -") for o in
            OPTION.findall(line.split("  ")[1])}


def main():
    with open(sys.argv[1]) as f:
        readme = f.read()
    with open(sys.argv[2]) as f:
        mdoc = f.read()
    failures = []
    pairs = (("option", readme_options(readme), manual_options(mdoc)),
             ("config key", readme_keys(readme), manual_keys(mdoc)))
    for what, in_readme, in_manual in pairs:
        if not in_readme or not in_manual:
            failures.append(f"no {what}s found: README {len(in_readme)}, manual {len(in_manual)}")
        for missing in sorted(in_readme - in_manual):
            failures.append(f"the {what} {missing} is in the README's table, not in the manual")
        for missing in sorted(in_manual - in_readme):
            failures.append(f"the {what} {missing} is in the manual, not in the README's table")
    if len(sys.argv) > 4:
        known = program_options(sys.argv[3], sys.argv[4])
        if known is not None:
            for unknown in sorted(readme_options(readme) - known):
                failures.append(f"the README's option {unknown} is not one --help lists")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"README and manual agree: {len(pairs[0][1])} options, {len(pairs[1][1])} config keys")
    return 0


if __name__ == "__main__":
    sys.exit(main())
