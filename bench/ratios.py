#!/usr/bin/env python3
"""Prints the medians of a vorl_bench JSON file as ratios against the peers.

Usage: ratios.py vorl_bench.json

Reads the "median" aggregates of a run with --benchmark_repetitions, so every
ratio compares medians measured side by side in one run.
"""

import json
import sys

KERNEL_SIZES = [3, 1 << 10, 8 << 10, 256 << 10, 4 << 20, 32 << 20]


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        if b.get("error_occurred"):
            continue
        medians[b["run_name"]] = b
    return data.get("context", {}), medians


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def human(t):
    """Formats a time in nanoseconds with a readable unit."""
    if t is None:
        return "-"
    if t < 1e3:
        return "%.3g ns" % t
    if t < 1e6:
        return "%.3g us" % (t / 1e3)
    return "%.3g ms" % (t / 1e6)


def verdict(ok):
    return "met" if ok else "MISSED"


def kernel(m):
    print("\n## Kernel (median time; ratio = peer time / kernel time)\n")
    print("| n | b_off | kernel | auto-vec AVX2 | Eigen | no-vec loop "
          "| add (bandwidth) | stream | vs best of auto-vec/Eigen (>= 0.95) "
          "| vs bandwidth (>= 0.90 at 4Mi, 32Mi) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for off in (0, 4):
        for n in KERNEL_SIZES:
            key = "/n:%d/b_off:%d" % (n, off)
            k = m.get("BM_VecMulKernel" + key)
            if k is None:
                continue
            row = {name: m.get(name + key) for name in (
                "BM_MulLoopAvx2", "BM_MulEigen", "BM_MulLoopNoVec",
                "BM_BandwidthAdd", "BM_BandwidthStream")}
            cells = [ns(row[x]) if row[x] else None for x in row]
            peers = [c for c in cells[:2] if c is not None]
            best = min(peers) if peers else None
            vs_best = best / ns(k) if best else None
            vs_bw = cells[3] / ns(k) if cells[3] else None
            bw_cell = "-"
            if vs_bw is not None:
                bw_cell = "%.2f" % vs_bw
                if n >= 4 << 20:
                    bw_cell += " " + verdict(vs_bw >= 0.90)
            best_cell = "-"
            if vs_best is not None:
                best_cell = "%.2f %s" % (vs_best, verdict(vs_best >= 0.95))
            print("| %d | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, off, human(ns(k)), *[human(c) for c in cells], best_cell,
                bw_cell))


def counter_ns(b):
    return b["ns_per_node"] * 1e9


def evaluation(m):
    print("\n## Evaluation (ns per node; ratio = vorl / peer)\n")
    print("| graph | nodes | vorl ns/node | allocs/node | allocs/run "
          "| virtual ns/node | vorl/virtual (<= 6) | oneTBB ns/node "
          "| vorl/oneTBB (<= 0.7) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, virt, tbb in (("BM_EvalChain", "BM_VirtualChain", "BM_TbbChain"),
                            ("BM_EvalChainFloat", "BM_VirtualChainFloat",
                             None)):
        for n in (1 << 10, 1 << 20):
            key = "/%d/real_time" % n
            g = m.get(name + key)
            if g is None:
                continue
            v = m.get(virt + key)
            t = m.get(tbb + key) if tbb else None
            gv = counter_ns(g)
            cells = ["%s" % name, str(n), "%.3g" % gv,
                     "%.3g" % g["allocs_per_node"], "%.3g" % g["allocs_per_run"]]
            if v:
                r = gv / counter_ns(v)
                cells += ["%.3g" % counter_ns(v), "%.1f %s" % (r, verdict(r <= 6))]
            else:
                cells += ["-", "-"]
            if t:
                r = gv / counter_ns(t)
                cells += ["%.3g" % counter_ns(t),
                          "%.2f %s" % (r, verdict(r <= 0.7))]
            else:
                cells += ["-", "-"]
            print("| " + " | ".join(cells) + " |")
    for name in ("BM_VirtualChainRecursive/1024", "BM_EvalDiamond/1024",
                 "BM_EvalFanOut/1024", "BM_EvalWide/4096"):
        g = m.get(name + "/real_time")
        if g:
            print("| %s | - | %.3g | %.3g | %.3g | - | - | - | - |" % (
                name, counter_ns(g), g["allocs_per_node"], g["allocs_per_run"]))


def render(m):
    print("\n## Rendering (ratio = to_chars time / vorl time, >= 0.7)\n")
    base = m.get("BM_RenderFloatsToChars")
    print("| row | time (ms) | output MB/s | ratio |")
    print("|---|---|---|---|")
    for name in ("BM_RenderFloatsString", "BM_RenderFloatsFormatTo",
                 "BM_RenderFloatsToChars", "BM_RenderGraphTree/1024"):
        b = m.get(name)
        if b is None:
            continue
        ratio = "-"
        if base and name.startswith("BM_RenderFloats") and b is not base:
            r = ns(base) / ns(b)
            ratio = "%.2f %s" % (r, verdict(r >= 0.7))
        print("| %s | %.3f | %.0f | %s |" % (
            name, ns(b) / 1e6, b["bytes_per_second"] / 1e6, ratio))


def memory(m):
    print("\n## Memory (1 Mi-node chain, per node)\n")
    print("| row | heap bytes held (<= 200) | bytes requested | allocations "
          "| resident bytes |")
    print("|---|---|---|---|---|")
    for name in ("BM_MemoryChain", "BM_MemoryChainFloat"):
        b = m.get(name + "/1048576/iterations:1/real_time")
        if b is None:
            continue
        print("| %s | %.1f %s | %.1f | %.2f | %.1f |" % (
            name, b["bytes_per_node"], verdict(b["bytes_per_node"] <= 200),
            b["alloc_bytes_per_node"], b["allocs_per_node"],
            b["rss_per_node"]))


def demo(m):
    print("\n## Demonstration path (median time)\n")
    print("| n | Run() | vecmul direct | kernel only |")
    print("|---|---|---|---|")
    for n in (3, 1 << 20):
        cells = [m.get("%s/%d" % (x, n)) for x in (
            "BM_DemoRun", "BM_DemoVecmul", "BM_DemoKernelOnly")]
        if cells[0] is None:
            continue
        print("| %d | %s |" % (n, " | ".join(
            human(ns(c)) if c else "-" for c in cells)))


def parallel(m, context):
    print("\n## Parallel runs (median time; 14 branches of work_ns each)\n")
    cores = context.get("num_cpus")
    want = 0.7 * min(cores, 14) if cores else None
    print("| work_ns | Run | RunParallel | task_group | RunParallel/task_group "
          "| speed-up over Run |")
    print("|---|---|---|---|---|---|")
    for work in (1000, 10000, 100000, 1000000):
        key = "/branches:14/work_ns:%d/real_time" % work
        serial = m.get("BM_SerialFanOut" + key)
        par = m.get("BM_ParallelFanOut" + key)
        tbb = m.get("BM_TbbFanOut" + key)
        if par is None:
            continue
        ratio = "-"
        if tbb:
            r = ns(par) / ns(tbb)
            ratio = "%.2f %s" % (r, verdict(r <= (1.5 if work < 10000 else 1.1)))
        speedup = "-"
        if serial:
            x = ns(serial) / ns(par)
            speedup = "%.1f" % x
            if work == 1000000 and want:
                speedup += " %s (>= %.1f)" % (verdict(x >= want), want)
        print("| %d | %s | %s | %s | %s | %s |" % (
            work, human(ns(serial)) if serial else "-", human(ns(par)),
            human(ns(tbb)) if tbb else "-", ratio, speedup))
    chain = m.get("BM_ParallelChain/1024/real_time")
    run = m.get("BM_EvalChain/1024/real_time")
    if chain and run:
        r = ns(chain) / ns(run)
        print("\nChain of 1024: RunParallel %s, Run %s, ratio %.2f %s (<= 1.2)"
              % (human(ns(chain)), human(ns(run)), r, verdict(r <= 1.2)))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    context, m = load(sys.argv[1])
    print("# vorl_bench medians, %s" % context.get("date", "?"))
    kernel(m)
    evaluation(m)
    render(m)
    memory(m)
    demo(m)
    parallel(m, context)


if __name__ == "__main__":
    main()
