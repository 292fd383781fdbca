#!/usr/bin/python3
"""Writes docs/performance.md from one run of `make bench`: the page's text
(bench/performance.md.in) with each report of the run in its place.

    write_performance.py TEMPLATE OUT NAME=REPORT...

Each @NAME@ in the template becomes the text of its REPORT (what a benchmark
script printed); @RUN@ becomes a line on the machine and the run. A report
that is missing is named as missing, so that a page is never half old.
"""
import datetime
import os
import pathlib
import platform
import re
import sys


def machine():
    model = platform.processor() or "unknown CPU"
    cpuinfo = pathlib.Path("/proc/cpuinfo")
    if cpuinfo.exists():
        found = re.search(r"^model name\s*:\s*(.+)$", cpuinfo.read_text(), re.M)
        model = found.group(1) if found else model
    usable = len(os.sched_getaffinity(0))
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (f"From one run of `make bench` on {date}: {model}, {usable} CPUs that the "
            f"benchmarks may use (of {os.cpu_count()} in the machine), {platform.system()} "
            f"{platform.release()}, Python {platform.python_version()}.")


def main():
    template, out, *reports = sys.argv[1:]
    text = pathlib.Path(template).read_text()
    text = text.replace("@RUN@", machine())
    for report in reports:
        name, _, path = report.partition("=")
        file = pathlib.Path(path)
        body = file.read_text().strip() if file.exists() else f"(no report: {path} was not written)"
        text = text.replace(f"@{name}@", body)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit(f"{template}: no report given for {', '.join(left)}")
    pathlib.Path(out).write_text(text)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
