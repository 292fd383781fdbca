#!/usr/bin/python3
"""Runs the console examples of the README and of the manual in docs/ as a
reader pastes them, and compares what they print.

A page's ```console blocks are run in order in one bash, from the project's
root, as one terminal would run them: what a block sets (an export, a
variable) holds for the blocks after it, and nothing else is set: the
caller's environment without ORVANTA_TIME_SERVERS, so that a page which
needs the time source off must say so where it needs it. A line starting
with "$ " is a command (continued by lines ending in a backslash), the lines
up to the next command are what it prints, standard output and standard
error together. A block right after the line

  "<!-- example output varies -->"              is not run;
  "<!-- example runs; its output varies -->"    is run, and each of its
                                                commands must succeed;
  "<!-- example needs the Python package -->"   runs only with --python;
  "<!-- example needs root; its output varies -->"  runs only as root, and
                                                each of its commands must
                                                succeed.

Everything runs in a network namespace of its own with loopback alone, so
that an example that would ask the network's time servers reaches none (and
differs from its page), and one that starts a server on loopback runs as it
would anywhere. As root the namespace is made directly; as another user,
inside a user namespace of the check's own, in which the user keeps its own
ids (where the kernel allows it; a chroot does not).

    check_examples.py README.md [--python]

The pages of the manual are the docs/*.md files beside README.md; given one
of them instead of README.md, it runs that page alone.
"""
import ctypes
import fcntl
import os
import pathlib
import socket
import struct
import subprocess
import sys
import tempfile

MARKER = "@@@orvanta-example@@@"
NOT_RUN = "<!-- example output varies -->"
RUN_UNCOMPARED = "<!-- example runs; its output varies -->"
NEEDS_PYTHON = "<!-- example needs the Python package -->"
NEEDS_ROOT = "<!-- example needs root; its output varies -->"
CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000


def blocks(text, python, root):
    """(line, lines of the block, whether its output is compared)"""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```console":
            before = lines[i - 1].strip() if i > 0 else ""
            skipped = before == NOT_RUN or (before == NEEDS_PYTHON and not python) or (
                before == NEEDS_ROOT and not root)
            start = i + 1
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                i += 1
            if not skipped:
                yield start + 1, lines[start:i], before not in (RUN_UNCOMPARED, NEEDS_ROOT)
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


def enter_network_namespace():
    """A network namespace with loopback up and nothing else; returns why it
    could not be made, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    if os.geteuid() == 0:
        if libc.unshare(CLONE_NEWNET) != 0:
            return (f"unshare(CLONE_NEWNET) failed: {os.strerror(ctypes.get_errno())} (a container may need "
                    "--privileged or CAP_SYS_ADMIN)")
    else:
        uid, gid = os.geteuid(), os.getegid()
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            return (f"the examples run in a network namespace of their own, which as a user other than root "
                    f"needs a user namespace: unshare(CLONE_NEWUSER | CLONE_NEWNET) failed: "
                    f"{os.strerror(ctypes.get_errno())} (in a chroot, or with user namespaces turned off); run "
                    "this test as root, as CI does")
        for name, text in (("uid_map", f"{uid} {uid} 1"), ("setgroups", "deny"), ("gid_map", f"{gid} {gid} 1")):
            with open(f"/proc/self/{name}", "w") as mapping:
                mapping.write(text)
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(control, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(control, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
    return None


def main():
    readme = pathlib.Path(sys.argv[1]).resolve()
    python = "--python" in sys.argv[2:]
    root = readme.parent
    if root.name == "docs":  # one page of the manual alone, run from the project's root
        root = root.parent
        pages = [readme]
    else:
        pages = [readme, *sorted((root / "docs").glob("*.md"))]
    as_root = os.geteuid() == 0
    failed = enter_network_namespace()
    if failed:
        print(f"check_examples.py: {failed}", file=sys.stderr)
        return 1
    env = {name: value for name, value in os.environ.items() if name != "ORVANTA_TIME_SERVERS"}
    failures = 0
    count = 0
    for page in pages:
        shown = page.relative_to(root)
        # A folder of the page's own for what its examples write, so that a
        # file another run left behind is never in the way.
        with tempfile.TemporaryDirectory(prefix="orvanta-examples-") as scratch:
            os.chmod(scratch, 0o755)  # a server an example starts may run as a user of its own
            steps = []
            script = ""
            for line, block, compared in blocks(page.read_text(), python, as_root):
                for command, expected in commands(block):
                    steps.append((line, command, expected, compared))
                    script += f"{{ {command}\n}} 2>&1\n__status=$?\necho; echo \"{MARKER} $__status\"\n" \
                              "(exit $__status)\n"
            if not steps:
                continue
            run = subprocess.run(["bash", "-c", script], cwd=root, env=dict(env, TMPDIR=scratch),
                                 capture_output=True, text=True)
            outputs = run.stdout.split(MARKER + " ")
            for index, (line, command, expected, compared) in enumerate(steps):
                count += 1
                printed = outputs[index] if index < len(outputs) else ""
                if index > 0:  # the status that ended the previous output, then its line end
                    printed = printed.split("\n", 1)[1] if "\n" in printed else ""
                status = outputs[index + 1].split("\n", 1)[0] if index + 1 < len(outputs) else "none"
                got_lines = printed.splitlines()
                if got_lines and got_lines[-1] == "":
                    got_lines.pop()  # the line end added before the marker
                differs = got_lines != expected if compared else status != "0"
                if differs:
                    failures += 1
                    said = ("\n".join(expected) if compared else "(anything, with status 0)")
                    print(f"{shown}:{line}: $ {command}\n--- the page says\n{said}\n--- it printed (status "
                          f"{status})\n" + "\n".join(got_lines) + "\n", file=sys.stderr)
    print(f"{count} examples run in {len(pages)} pages, {failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
