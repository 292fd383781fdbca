#!/usr/bin/env python3
"""Runs orvanta_bench twice, once under callgrind for instruction counts and
once for timings, and prints one table of both with the goals marked met or
not met.

  report.py --bench PATH [--valgrind PATH] [--work DIR] [--instructions-only] [--check]

--check compares each export's instructions per call with its budget in
bench/instruction_budgets.txt and exits 1 if any is over. Instruction counts
do not change from run to run, so they can be checked; timings never are.
"""
import argparse
import csv
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def count_instructions(bench, valgrind, work):
    """Instructions per call of every case, less the empty loop's."""
    folder = work / "callgrind"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    run = subprocess.run([valgrind, "--tool=callgrind", f"--callgrind-out-file={folder}/callgrind.out",
                          "--dump-instr=no", bench, "--count-instructions"],
                         cwd=folder, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"callgrind run failed:\n{run.stderr}")
    calls = int(re.search(r"calls per case: (\d+)", run.stdout).group(1))
    totals = {}
    for dump in folder.glob("callgrind.out.*"):
        text = dump.read_text()
        name = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
        total = re.search(r"^totals: (\d+)", text, re.M)
        if name and total:
            totals[name.group(1)] = int(total.group(1))
    loop = totals.pop("empty_loop")
    return {name: (total - loop) / calls for name, total in totals.items()}


def time_cases(bench, work):
    out = work / "timings.json"
    run = subprocess.run([bench, "--benchmark_min_time=0.2", f"--benchmark_out={out}",
                          "--benchmark_out_format=json"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"benchmark run failed:\n{run.stderr}")
    data = json.loads(out.read_text())
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    timings = {}
    for entry in data["benchmarks"]:
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        base = entry["name"].split("/")[0]
        threads = entry.get("threads", 1)
        timings[(base, threads)] = {
            "ns": entry["real_time"] * scale[entry["time_unit"]],
            "per_second": entry.get("items_per_second"),
        }
    return data.get("context", {}), timings


def peak_memory_kib(pid):
    """The process's own high-water mark of resident memory (VmHWM starts
    afresh at exec, unlike the rusage of a child forked from this script)."""
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return 0
    found = re.search(r"^VmHWM:\s+(\d+) kB", status, re.M)
    return int(found.group(1)) if found else 0


def replay_memory(cli, rows):
    """Streams `rows` rows of close_buy calls into `orvanta replay` and returns
    the seconds taken and the program's peak resident memory in MiB."""
    started = time.monotonic()
    process = subprocess.Popen([cli, "replay", "close_buy", "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process.stdin.write(b"price,signal_limit,signal,signal_level,reference_price,distance_points,point\n")
    peak = 0
    chunk = 10000
    for start in range(0, rows, chunk):
        lines = "".join(f"{100 + (i % 97) * 0.25},0,{(i % 300) - 150},100,100,{i % 20},0.5\n"
                        for i in range(start, min(rows, start + chunk)))
        process.stdin.write(lines.encode())
        peak = max(peak, peak_memory_kib(process.pid))
    process.stdin.flush()
    # Let it read what it was given before the last samples (the high-water
    # mark stays, so late samples miss nothing).
    for _ in range(10):
        time.sleep(0.02)
        peak = max(peak, peak_memory_kib(process.pid))
    process.stdin.close()
    if process.wait() != 0:
        sys.exit(f"orvanta replay failed with status {process.returncode}")
    return time.monotonic() - started, peak / 1024


CLOSE_BUY_HEADER = "price,signal_limit,signal,signal_level,reference_price,distance_points,point\n"
# close_buy's answer in Miller's DSL, for the same rows.
CLOSE_BUY_IN_MILLER = ("$answer = ($signal > $signal_level && $signal > $signal_limit && "
                       "($price - $reference_price) > $distance_points * $point) ? 1 : 0")


def best_of(runs, command, stdin_path):
    """The least wall-clock time of `runs` runs, output discarded."""
    best = None
    for _ in range(runs):
        with open(stdin_path, "rb") as source:
            started = time.monotonic()
            subprocess.run(command, stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            took = time.monotonic() - started
        best = took if best is None else min(best, took)
    return best


def replay_speed(cli, work, rows=1_000_000):
    """Rows per second of `orvanta replay close_buy` (with reasons, one
    thread) and of Miller computing the same answer over the same file, and
    whether their answers agree."""
    path = work / "close_buy_rows.csv"
    if not path.exists():
        with open(path, "w") as out:
            out.write(CLOSE_BUY_HEADER)
            for i in range(rows):
                out.write(f"{100 + (i % 97) * 0.25 - 12},0,{(i * 7919) % 301 - 150},100,100,{i % 20},0.5\n")
    ours = rows / best_of(3, [cli, "replay", "close_buy", "-"], path)
    mlr = shutil.which("mlr")
    if mlr is None:
        return ours, None, None, path
    theirs = rows / best_of(3, [mlr, "--icsv", "--ocsv", "put", CLOSE_BUY_IN_MILLER], path)
    with open(path, "rb") as source:
        a = subprocess.run([cli, "replay", "close_buy", "-"], stdin=source, capture_output=True).stdout
    with open(path, "rb") as source:
        b = subprocess.run([mlr, "--icsv", "--ocsv", "put", CLOSE_BUY_IN_MILLER, "then", "cut", "-f", "answer"],
                           stdin=source, capture_output=True).stdout
    ours_answers = [row[7] for row in csv.reader(io.StringIO(a.decode()))][1:]
    theirs_answers = b.decode().split()[1:]
    return ours, theirs, ours_answers == theirs_answers, path


def realistic_replay_speed(cli, work, rows=1_000_000):
    """Megabytes of CSV a second of the same replay over rows as a price feed
    writes them (prices with 5 decimals, a signal with 2, about 38 bytes a
    row), beside the bench's own short rows: numbers that the reasons show
    are rarely whole, so most take the shortest-form search or the field's
    own text. The file is made with numpy, seeded, the same every run."""
    path = work / "close_buy_realistic_rows.csv"
    if not path.exists():
        import numpy as np
        rng = np.random.default_rng(1)
        price = 1.1 + np.cumsum(rng.normal(0, 0.0002, rows))
        reference = price + rng.normal(0, 0.0005, rows)
        signal = rng.normal(0, 40, rows)
        with open(path, "w") as out:
            out.write(CLOSE_BUY_HEADER)
            for i in range(rows):
                out.write(f"{price[i]:.5f},0,{signal[i]:.2f},20,{reference[i]:.5f},{i % 20},0.00001\n")
    seconds = best_of(3, [cli, "replay", "close_buy", "-"], path)
    return path.stat().st_size / 1e6 / seconds


# pandas' read_csv followed by the package's array call, as a whole process
# as a user runs it, writing the answer column alone: less output than the
# replay writes (the rows and the reasons), so a peer that cannot flatter it.
PANDAS_REPLAY = """
import sys, numpy as np, pandas as pd, orvanta
frame = pd.read_csv(sys.stdin)
answers = orvanta.evaluate(frame, "close_buy").to_numpy()
sys.stdout.write("answer\\n" + "\\n".join(np.where(answers, "1", "0")) + "\\n")
"""


def pandas_replay_speed(python_path, path, rows):
    """Rows per second of pandas' read_csv and the array call over the same
    file, as a whole process (interpreter start and imports counted), and
    its answers against the replay's."""
    python = "/usr/bin/python3"
    env = dict(os.environ, PYTHONPATH=python_path)
    command = [python, "-c", PANDAS_REPLAY]
    try:
        with open(path, "rb") as source:
            out = subprocess.run(command, stdin=source, capture_output=True, env=env, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None, None
    answers = out.decode().split()[1:]
    best = None
    for _ in range(3):
        with open(path, "rb") as source:
            started = time.monotonic()
            subprocess.run(command, stdin=source, stdout=subprocess.DEVNULL, env=env, check=True)
            took = time.monotonic() - started
        best = took if best is None else min(best, took)
    return rows / best, answers


def read_budgets():
    budgets = {}
    for line in (HERE / "instruction_budgets.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, limit = line.split()
            budgets[name] = float(limit)
    return budgets


def mark(ok):
    if ok is None:
        return ""
    return "met" if ok else "NOT MET"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--work", default="build/bench/report")
    parser.add_argument("--cli", help="the orvanta program, for the million-row replay")
    parser.add_argument("--python-path", help="where the orvanta package is, for pandas' replay beside ours")
    parser.add_argument("--instructions-only", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    args.bench = str(pathlib.Path(args.bench).resolve())
    work = pathlib.Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)

    instructions = count_instructions(args.bench, args.valgrind, work)
    context, timings = ({}, {}) if args.instructions_only else time_cases(args.bench, work)

    # The threads goals are set for 16 CPUs; on fewer, they are judged at the
    # most threads the benchmark ran that do not exceed the CPUs this
    # process may use, and scaled with the number of threads.
    usable = len(os.sched_getaffinity(0))
    goal_threads = max(t for t in (1, 2, 4, 8, 16) if t <= max(1, min(16, usable)))
    throughput_target = 50 * goal_threads / 16

    def ns(name, threads=1):
        t = timings.get((name, threads))
        return f"{t['ns']:.2f}" if t else "-"

    if context:
        model = "unknown CPU"
        cpuinfo = pathlib.Path("/proc/cpuinfo")
        if cpuinfo.exists():
            found = re.search(r"^model name\s*:\s*(.+)$", cpuinfo.read_text(), re.M)
            model = found.group(1) if found else model
        print(f"Machine: {model}; {usable} CPUs this process may use, of {os.cpu_count()} in the machine; "
              f"{context.get('date', '')}")
    print("\n| Case | ns per call | instructions per call |\n|---|---:|---:|")
    for name in sorted(instructions):
        print(f"| {name} | {ns(name)} | {instructions[name]:.1f} |")

    if timings:
        print("\n| Calendar rule, threads | export calls/s | gmtime_r calls/s | ratio |\n|---|---:|---:|---:|")
        for rule in ("can_trade", "can_open"):
            for threads in (1, 2, 4, 8, 16):
                ours = timings[(f"{rule}_export", threads)]["per_second"]
                theirs = timings[(f"{rule}_gmtime_r", threads)]["per_second"]
                print(f"| {rule}, {threads} | {ours:.3g} | {theirs:.3g} | {ours / theirs:.0f}x |")

    if timings:
        print("\n| Counter, 8 threads x 100000 calls | median ms |\n|---|---:|")
        for name in ("increment_export", "increment_bare_fetch_add", "decrement_export",
                     "decrement_bare_cas_floor"):
            print(f"| {name} | {timings[(f'{name}_8x100000', 8)]['ns'] / 1e6:.2f} |")

    goals = []
    for rule in ("open_buy", "open_sell", "close_buy", "close_sell"):
        ratio = instructions[f"{rule}_export"] / instructions[f"{rule}_inlined"]
        goals.append((f"1. {rule} through its symbol / inlined, instructions, all tests holding",
                      f"{ratio:.2f}x", "<= 1.25x", ratio <= 1.25))
    early, full = instructions["open_buy_export_first_test_fails"], instructions["open_buy_export"]
    goals.append(("1. open_buy stops at the first failing test", f"{early:.0f} of {full:.0f}",
                  "fewer", early < full))
    for rule in ("can_trade", "can_open"):
        ratio = instructions[f"{rule}_gmtime_r"] / instructions[f"{rule}_export"]
        goals.append((f"2. {rule}: gmtime_r rule / export, instructions", f"{ratio:.1f}x", ">= 5x", ratio >= 5))
        if timings:
            ours = timings[(f"{rule}_export", goal_threads)]["per_second"]
            theirs = timings[(f"{rule}_gmtime_r", goal_threads)]["per_second"]
            goals.append((f"2. {rule}: throughput on {goal_threads} threads / gmtime_r rule", f"{ours / theirs:.0f}x",
                          f">= {throughput_target:g}x", ours / theirs >= throughput_target))
    if timings:
        for ours, bare in (("increment_export", "increment_bare_fetch_add"),
                           ("decrement_export", "decrement_bare_cas_floor")):
            a = timings[(f"{ours}_8x100000", 8)]["ns"]
            b = timings[(f"{bare}_8x100000", 8)]["ns"]
            goals.append((f"3. {ours} / {bare}, 8 threads x 100000, median time", f"{a / b:.2f}x",
                          "<= 1.2x", a / b <= 1.2))
    over = instructions["get_gmt_offset_export"] - instructions["clock_time"]
    for export in ("open_buy", "close_buy", "get_gmt_offset"):
        extra = instructions[f"{export}_export_host_rounding_down"] - instructions[f"{export}_export"]
        goals.append((f"{export}: a host in another MXCSR environment, instructions over the default",
                      f"+{extra:.0f}", "(reported)", None))
    extra = instructions["get_gmt_offset_export_reference_check"] - instructions["get_gmt_offset_export"]
    goals.append(("GetGmtOffset with use_reference 1 (time source idle, clock read) over use_reference 0, "
                  "instructions", f"+{extra:.0f}", "(reported)", None))
    goals.append(("4. GetGmtOffset over time(), instructions", f"+{over:.0f}", "<= +40", over <= 40))
    if args.cli and not args.instructions_only:
        ours, theirs, agree, rows_path = replay_speed(args.cli, work)
        row_bytes = rows_path.stat().st_size / 1_000_000
        goals.append(("orvanta replay close_buy, rows per second with reasons, one thread",
                      f"{ours:,.0f}", ">= 1,000,000", ours >= 1_000_000))
        megabytes = ours * row_bytes / 1e6
        goals.append(("orvanta replay close_buy, MB of CSV per second with reasons, one thread",
                      f"{megabytes:,.1f}", ">= 150", megabytes >= 150))
        realistic = realistic_replay_speed(args.cli, work)
        goals.append(("orvanta replay close_buy, MB of CSV per second with reasons, one thread, "
                      "price-feed rows (5 decimals, 38 bytes a row)", f"{realistic:,.1f}", ">= 150", realistic >= 150))
        if args.python_path:
            with open(rows_path, "rb") as source:
                replayed = subprocess.run([args.cli, "replay", "close_buy", "-"], stdin=source,
                                          capture_output=True).stdout
            replayed_answers = [row[7] for row in csv.reader(io.StringIO(replayed.decode()))][1:]
            pandas_rows, pandas_answers = pandas_replay_speed(args.python_path, rows_path, 1_000_000)
            if pandas_rows is None:
                goals.append(("orvanta replay vs pandas read_csv and the array call, whole processes",
                              "(pandas or the package failed)", ">= 1x", False))
            else:
                same = pandas_answers == replayed_answers
                goals.append(("orvanta replay vs pandas read_csv and the array call, whole processes",
                              f"{ours / pandas_rows:.2f}x ({pandas_rows:,.0f} rows/s; "
                              f"{'the same answers' if same else 'ANSWERS DIFFER'})", ">= 1x",
                              ours >= pandas_rows and same))
        if theirs is not None:
            goals.append(("Miller computing close_buy's answer over the same rows, rows per second",
                          f"{theirs:,.0f} ({'the same answers' if agree else 'ANSWERS DIFFER'})", "(reported)",
                          None if agree else False))
        # Flat memory: the peak over a million rows against the peak over a
        # thousand, so that the program's fixed size (its code and libraries)
        # does not count.
        _, small = replay_memory(args.cli, 1_000)
        seconds, peak = replay_memory(args.cli, 1_000_000)
        goals.append((f"orvanta replay of 1,000,000 rows ({seconds:.1f} s): peak memory over 1,000 rows",
                      f"{peak - small:+.2f} MiB ({peak:.1f} MiB in all)", "<= +0.5 MiB", peak - small <= 0.5))

    print("\n| Goal | Measured | Target | |\n|---|---:|---:|---|")
    for goal, measured, target, ok in goals:
        print(f"| {goal} | {measured} | {target} | {mark(ok)} |")

    if args.check:
        failures = []
        for name, limit in read_budgets().items():
            if name not in instructions:
                failures.append(f"{name}: no such case")
            elif instructions[name] > limit:
                failures.append(f"{name}: {instructions[name]:.1f} instructions per call, budget {limit:g}")
        if failures:
            print("\nOver budget:\n  " + "\n  ".join(failures))
            return 1
        print("\nEvery export within its instruction budget.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
