#!/usr/bin/python3
"""Runs the console examples of the README and of the manual in docs/, and
compares what they print.

Each ```console block is run in one bash, from the project's root, with the
command's folder first on the PATH and ORVANTA_TIME_SERVERS=off: a line
starting with "$ " is a command (continued by lines ending in a backslash),
the lines up to the next command are what it prints, standard output and
standard error together. A block right after the line
"<!-- example output varies -->" is not run; one right after
"<!-- example needs the Python package -->" runs only with --python (the
build being checked has built the package where the block says).

    check_examples.py README.md BIN_DIR [--python]

The pages of the manual are the docs/*.md files beside README.md; given one
of them instead of README.md, it runs that page alone.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

MARKER = "@@@orvanta-example@@@"


def blocks(text, python):
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```console":
            before = lines[i - 1].strip() if i > 0 else ""
            skipped = before == "<!-- example output varies -->" or (
                before == "<!-- example needs the Python package -->" and not python)
            start = i + 1
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                i += 1
            if not skipped:
                yield start + 1, lines[start:i]
        i += 1


def commands(block):
    out = []
    i = 0
    while i < len(block):
        line = block[i]
        if not line.startswith("$ "):
            raise ValueError(f"output before any command: {line!r}")
        command = [line[2:]]
        while command[-1].endswith("\\") and i + 1 < len(block):
            i += 1
            command.append(block[i])
        i += 1
        expected = []
        while i < len(block) and not block[i].startswith("$ "):
            expected.append(block[i])
            i += 1
        while expected and expected[-1] == "":
            expected.pop()
        out.append(("\n".join(command), expected))
    return out


def main():
    readme, bin_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]).resolve()
    root = readme.resolve().parent
    if root.name == "docs":  # one page of the manual alone, run from the project's root
        root = root.parent
        pages = [readme.resolve()]
    else:
        pages = [readme, *sorted((root / "docs").glob("*.md"))]
    # A folder of the run's own for what the examples write, so that a file
    # another user's run left behind is never in the way.
    scratch = tempfile.TemporaryDirectory(prefix="orvanta-examples-")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '')}", ORVANTA_TIME_SERVERS="off",
               TMPDIR=scratch.name)
    failures = 0
    count = 0
    for page in pages:
        shown = page.relative_to(root) if page.is_absolute() else page
        for line, block in blocks(page.read_text(), "--python" in sys.argv[3:]):
            steps = commands(block)
            script = ""
            for command, _ in steps:
                script += f"{{ {command}\n}} 2>&1\n__status=$?\necho {MARKER}\n(exit $__status)\n"
            run = subprocess.run(["bash", "-c", script], cwd=root, env=env, capture_output=True, text=True)
            outputs = run.stdout.split(MARKER + "\n")
            for (command, expected), got in zip(steps, outputs):
                count += 1
                got_lines = got.splitlines()
                if got_lines != expected:
                    failures += 1
                    print(f"{shown}:{line}: $ {command}\n--- the page says\n" + "\n".join(expected) +
                          "\n--- it printed\n" + "\n".join(got_lines) + "\n", file=sys.stderr)
    scratch.cleanup()
    print(f"{count} examples run in {len(pages)} pages, {failures} differ")
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main())
