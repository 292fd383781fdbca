#!/usr/bin/python3
"""docs/building.md's table of Debian packages against what
scripts/ensure-packages installs: for each step, the packages of the rows
that name it (or "every step") must be the script's list for that step,
no more, no fewer, none twice.

    check_packages.py SOURCE_DIR
"""
import pathlib
import re
import subprocess
import sys

STEPS = ("build", "test", "bench")


def documented(page):
    """The packages of each step, from the table's rows: | `a` `b` | why | steps |"""
    wanted = {step: [] for step in STEPS}
    lines = page.read_text().splitlines()
    header = "| Packages | What for | Steps |"
    if header not in lines:
        raise SystemExit(f"{page}: no table of packages (its header {header})")
    for line in lines[lines.index(header) + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not re.fullmatch(r"(`[^`]+`\s*)+", cells[0]):
            raise SystemExit(f"{page}: a row of the packages' table not | `PACKAGE` ... | why | steps |: {line}")
        names = re.findall(r"`([^`]+)`", cells[0])
        steps = STEPS if cells[2] == "every step" else re.findall(r"`([^`]+)`", cells[2])
        for step in steps:
            if step not in wanted:
                raise SystemExit(f"{page}: a row names the step {step!r}, not one of {', '.join(STEPS)}: {line}")
            wanted[step] += names
    return wanted


def main():
    root = pathlib.Path(sys.argv[1])
    page = root / "docs" / "building.md"
    wanted = documented(page)
    problems = []
    for step in STEPS:
        installed = subprocess.run(["bash", str(root / "scripts" / "ensure-packages"), "--list", step],
                                   capture_output=True, text=True, check=True).stdout.split()
        said = wanted[step]
        for name in sorted({n for n in said if said.count(n) > 1}):
            problems.append(f"{step}: {name} is in the table twice")
        if missing := [n for n in installed if n not in said]:
            problems.append(f"{step}: installed but not in the table: {' '.join(missing)}")
        if extra := [n for n in said if n not in installed]:
            problems.append(f"{step}: in the table but not installed: {' '.join(extra)}")
    if problems:
        print(f"{page}'s packages differ from scripts/ensure-packages:", *problems, sep="\n  ", file=sys.stderr)
        return 1
    print(f"{page}: every step's packages as scripts/ensure-packages installs them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
