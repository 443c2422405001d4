#!/usr/bin/env python3
"""METG(50 %) of RunParallel and of its tbb::flow::graph peer, per pattern.

Runs the pattern benchmarks of vorl_bench over a sweep of task durations
and prints, for every pattern, the minimum effective task granularity at
which a run still reaches 50 % efficiency:

  efficiency  = tasks * work_ns / (wall_ns * cores)
  granularity = wall_ns * cores / tasks        (ns of a core per task)
  METG(50 %)  = the smallest granularity among the runs of efficiency >= 0.5

where cores = min(the cores the process may use, width): a width-4 graph
keeps at most four cores busy. Pin the process to as many cores as the
width to measure as Task Bench does (taskset -c 0-3 for width 4).

  bench/metg.py [--build DIR] [--width 4] [--built-once]
                [--work 500,1000,...] [more vorl_bench flags]

--built-once times a graph built and run once (the vorl rows build their
graph in every timed run); the default times a prebuilt graph run again.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

DEFAULT_WORK = [250, 500, 1000, 2000, 4000, 8000, 16000, 32000, 64000,
                128000, 256000]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="out/default")
    parser.add_argument("--width", type=int, default=4)
    parser.add_argument("--built-once", action="store_true")
    parser.add_argument("--work", default=",".join(map(str, DEFAULT_WORK)))
    parser.add_argument("--verbose", action="store_true",
                        help="also print every row's efficiency")
    args, extra = parser.parse_known_args()
    bench = os.path.join(args.build, "bench", "vorl_bench")
    if not os.access(bench, os.X_OK):
        sys.exit(f"metg.py: {bench} not found; build vorl_bench first")
    env = dict(os.environ, VORL_PATTERN_WORK_NS=args.work)
    if args.built_once:
        env["VORL_PATTERN_BUILD_EACH_RUN"] = "1"
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            [bench, f"--benchmark_filter=^BM_Pattern(FlowGraph)?[A-Za-z]+"
             f"/width:{args.width}/",
             "--benchmark_min_time=0.05", f"--benchmark_out={out.name}",
             "--benchmark_out_format=json"] + extra,
            env=env, check=True, stdout=subprocess.DEVNULL)
        rows = json.load(open(out.name))["benchmarks"]
    row_re = re.compile(r"BM_Pattern(FlowGraph)?(\w+)/width:(\d+)/work_ns:(\d+)")
    metg = {}  # (pattern, runner) -> smallest granularity at >= 50 %
    for row in rows:
        if row.get("run_type", "iteration") != "iteration" or "error_occurred" in row:
            continue
        m = row_re.match(row["name"])
        if not m:
            continue
        runner = "flow::graph" if m.group(1) else "vorl"
        pattern, width, work = m.group(2), int(m.group(3)), int(m.group(4))
        wall = row["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[
            row["time_unit"]]
        cores = min(int(row["cores"]), width)
        tasks = row["tasks"]
        efficiency = tasks * work / (wall * cores)
        granularity = wall * cores / tasks
        key = (pattern, runner)
        if args.verbose:
            print(f"{pattern:14} {runner:12} {work:7} ns  efficiency "
                  f"{efficiency:.2f}  granularity {granularity / 1000:.2f} µs")
        if efficiency >= 0.5:
            metg[key] = min(metg.get(key, float("inf")), granularity)
        else:
            metg.setdefault(key, float("inf"))
    kind = "built and run once" if args.built_once else "prebuilt, run again"
    print(f"METG(50 %) in µs, width {args.width} (vorl: {kind})")
    print("| pattern | vorl | flow::graph |")
    print("|---|---|---|")
    for pattern in sorted({p for p, _ in metg}):
        cells = []
        for runner in ("vorl", "flow::graph"):
            v = metg.get((pattern, runner), float("inf"))
            cells.append("> sweep" if v == float("inf") else f"{v / 1000:.2f}")
        print(f"| {pattern} | {cells[0]} | {cells[1]} |")


if __name__ == "__main__":
    main()
