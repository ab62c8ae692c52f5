#!/usr/bin/env python3
"""Benchmark runner: our time beside the reference a user would otherwise use.

Each bench/bench_*.py module defines `jobs(size)` returning a list of `Job`s
(size is "small" for the demo, "full" for the real targets). A job times our
call and the reference's on the same input, in one run, alternating (ours,
the reference, ours, ...), and prints the medians and the speed-up: the
median of the ratios (reference time / our time) of each pair, so that load
from other work on the machine falls on both sides of a ratio alike. A
callable that returns `benchlib.Seconds` times itself (a peer's own timer).

    bench/run.py [--small] [--repeat N] [--only SUBSTRING] [--list]
"""
from __future__ import annotations

import argparse
import gc
import importlib.util
import os
import pathlib
import re
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from benchlib import Job, Seconds  # noqa: E402


def load_modules():
    here = pathlib.Path(__file__).resolve().parent
    for path in sorted(here.glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        yield path.stem[len("bench_"):], module


def seconds(fn):
    """The time of one call: the callable's own when it returns Seconds."""
    gc.collect()
    t0 = time.perf_counter()
    out = fn()
    wall = time.perf_counter() - t0
    return float(out) if isinstance(out, Seconds) else wall


def alternated(ours, reference, repeat):
    """(our median, the reference's median or None, the median ratio of the
    pairs or None), the two sides run in turn."""
    mine, theirs = [], []
    for _ in range(repeat):
        mine.append(seconds(ours))
        if reference:
            theirs.append(seconds(reference))
    if not reference:
        return statistics.median(mine), None, None
    ratios = [t / m for m, t in zip(mine, theirs)]
    return statistics.median(mine), statistics.median(theirs), statistics.median(ratios)


# A note's clauses that state a development target ("target >= 10x",
# "target: at most ...", "(target at least 60x)"): the demo's table leaves
# them out, as a reader takes them for results; the full runs keep them.
TARGET_CLAUSE = re.compile(r" *\(target\b[^)]*\)|(?:^|[;,] *)target\b[^;]*")


def without_targets(note):
    return TARGET_CLAUSE.sub("", note).lstrip("; ,")


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.3f} s "


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="small inputs (the demo)")
    parser.add_argument("--repeat", type=int, default=None, help="runs per side (median)")
    parser.add_argument("--only", default=None, help="run jobs whose name contains this")
    parser.add_argument("--list", action="store_true", help="list the jobs and stop")
    args = parser.parse_args(argv)
    size = "small" if args.small else "full"
    repeat = args.repeat or (3 if args.small else 5)

    cpus = len(os.sched_getaffinity(0))  # the CPUs this process may run on
    print(f"quorel_native benchmarks ({size} inputs, median of {repeat}, {cpus} logical CPUs)")
    header = f"{'job':<48} {'ours':>11} {'reference':<26} {'ref time':>11} {'speed-up':>9}  note"
    print(header)
    print("-" * len(header))
    for group, module in load_modules():
        try:
            jobs = module.jobs(size)
        except ImportError as e:  # a peer library that is not installed
            print(f"{group:<48} skipped: {e}")
            continue
        finishers = []
        for job in jobs:
            if args.only and args.only not in job.name:
                continue
            if args.list:
                print(job.name)
                continue
            if job.finish is not None and job.finish not in finishers:
                finishers.append(job.finish)
            if job.setup:
                job.setup()
            job.ours()  # warm-up: pools, caches, page faults
            if job.reference:
                job.reference()
            ours, ref, ratio = alternated(job.ours, job.reference, job.repeat or repeat)
            speed = f"{ratio:8.2f}x" if ratio else "-"
            note = job.note(ours) if callable(job.note) else (job.note or "")
            if args.small:
                note = without_targets(note)
            print(f"{job.name:<48} {fmt_time(ours):>11} {job.reference_name or '-':<26} "
                  f"{fmt_time(ref):>11} {speed:>9}  {note}", flush=True)
            if job.teardown:
                job.teardown()
        for finish in finishers:
            finish()


if __name__ == "__main__":
    main()
