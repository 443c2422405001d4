#!/usr/bin/env python3
"""Prints the medians of a vorl_bench JSON file as ratios against the peers.

Usage: ratios.py vorl_bench.json
       ratios.py BEFORE.json AFTER.json   # the targets table, both columns

Reads the "median" aggregates of a run with --benchmark_repetitions, so every
ratio compares medians measured side by side in one run. With two files (for
example the same suite of two builds, run one after the other), prints each
target row as measured in the first and in the second.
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
          "| add (bandwidth) | stream "
          "| vs best of auto-vec/Eigen (>= 0.8 at 3, >= 0.95 else) "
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
                floor = 0.8 if n == 3 else 0.95
                best_cell = "%.2f %s" % (vs_best, verdict(vs_best >= floor))
            print("| %d | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, off, human(ns(k)), *[human(c) for c in cells], best_cell,
                bw_cell))


def counter_ns(b):
    return b["ns_per_node"] * 1e9


def evaluation(m):
    print("\n## Evaluation (ns per node; ratio = vorl / peer)\n")
    print("| graph | nodes | vorl ns/node | allocs/node | allocs/run "
          "| virtual ns/node | vorl/virtual (<= 3 at 1Ki, <= 5 at 1Mi) "
          "| oneTBB ns/node | vorl/oneTBB (<= 0.15 at 1Ki, <= 0.25 at 1Mi) |")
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
                cells += ["%.3g" % counter_ns(v),
                          "%.1f %s" % (r, verdict(r <= (3 if n < 1 << 20 else 5)))]
            else:
                cells += ["-", "-"]
            if t:
                r = gv / counter_ns(t)
                cells += ["%.3g" % counter_ns(t),
                          "%.2f %s" % (r, verdict(
                              r <= (0.15 if n < 1 << 20 else 0.25)))]
            else:
                cells += ["-", "-"]
            print("| " + " | ".join(cells) + " |")
    chain = m.get("BM_EvalChain/1024/real_time")
    print("\n| graph | vorl ns/node | allocs/node | allocs/run "
          "| / chain ns/node (<= 1.3) |")
    print("|---|---|---|---|---|")
    for name in ("BM_VirtualChainRecursive/1024", "BM_EvalDiamond/1024",
                 "BM_EvalFanOut/1024", "BM_EvalWide/4096"):
        g = m.get(name + "/real_time")
        if g is None:
            continue
        r = "-"
        if chain and not name.startswith("BM_Virtual"):
            x = counter_ns(g) / counter_ns(chain)
            r = "%.2f %s" % (x, verdict(x <= 1.3))
        print("| %s | %.3g | %.3g | %.3g | %s |" % (
            name, counter_ns(g), g["allocs_per_node"], g["allocs_per_run"], r))
    first = m.get("BM_EvalChainFirstRun/1024/real_time")
    if first and chain:
        x = ns(first) / ns(chain)
        print("\nFirst run of a new 1 Ki chain (plan build + run): %s, "
              "%.2f x a steady run (<= 3) %s" % (human(ns(first)), x,
                                                 verdict(x <= 3)))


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
    print("\n## Memory (1 Mi-node chain, per node, after its first run)\n")
    print("| row | heap bytes held, plan included (<= 200) | of them the plan "
          "| bytes requested | allocations | resident bytes |")
    print("|---|---|---|---|---|---|")
    for name in ("BM_MemoryChain", "BM_MemoryChainFloat"):
        b = m.get(name + "/1048576/iterations:1/real_time")
        if b is None:
            continue
        print("| %s | %.1f %s | %s | %.1f | %.2f | %.1f |" % (
            name, b["bytes_per_node"], verdict(b["bytes_per_node"] <= 200),
            "%.1f" % b["plan_bytes_per_node"] if "plan_bytes_per_node" in b
            else "-", b["alloc_bytes_per_node"], b["allocs_per_node"],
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


def targets(before, after):
    """Prints the evaluation targets, each measured in both runs."""
    def chain_ratio(m, peer, n):
        g = m.get("BM_EvalChain/%d/real_time" % n)
        p = m.get("%s/%d/real_time" % (peer, n))
        return counter_ns(g) / counter_ns(p) if g and p else None

    def float_ratio(m, n):
        g = m.get("BM_EvalChainFloat/%d/real_time" % n)
        p = m.get("BM_VirtualChainFloat/%d/real_time" % n)
        return counter_ns(g) / counter_ns(p) if g and p else None

    def per_chain(m, name):
        g = m.get(name + "/real_time")
        c = m.get("BM_EvalChain/1024/real_time")
        return counter_ns(g) / counter_ns(c) if g and c else None

    def allocs(m):
        g = m.get("BM_EvalChain/1024/real_time")
        return "%.3g/node, %.3g/run" % (g["allocs_per_node"],
                                        g["allocs_per_run"]) if g else None

    def memory(m):
        b = m.get("BM_MemoryChain/1048576/iterations:1/real_time")
        return b["bytes_per_node"] if b else None

    def first(m):
        f = m.get("BM_EvalChainFirstRun/1024/real_time")
        c = m.get("BM_EvalChain/1024/real_time")
        return ns(f) / ns(c) if f and c else None

    def kernel(m, off):
        k = m.get("BM_VecMulKernel/n:3/b_off:%d" % off)
        peers = [m.get("%s/n:3/b_off:%d" % (p, off))
                 for p in ("BM_MulLoopAvx2", "BM_MulEigen")]
        peers = [ns(p) for p in peers if p]
        return min(peers) / ns(k) if k and peers else None

    def fmt(x, digits="%.2f"):
        if x is None:
            return "-"
        return x if isinstance(x, str) else digits % x

    rows = [
        ("BM_EvalChain vs BM_VirtualChain, 1 Ki", "<= 3",
         lambda m: chain_ratio(m, "BM_VirtualChain", 1 << 10)),
        ("BM_EvalChainFloat vs BM_VirtualChainFloat, 1 Ki", "<= 3",
         lambda m: float_ratio(m, 1 << 10)),
        ("BM_EvalChain vs BM_VirtualChain, 1 Mi", "<= 5",
         lambda m: chain_ratio(m, "BM_VirtualChain", 1 << 20)),
        ("BM_EvalChainFloat vs BM_VirtualChainFloat, 1 Mi", "<= 5",
         lambda m: float_ratio(m, 1 << 20)),
        ("BM_EvalChain vs BM_TbbChain, 1 Ki", "<= 0.15",
         lambda m: chain_ratio(m, "BM_TbbChain", 1 << 10)),
        ("BM_EvalChain vs BM_TbbChain, 1 Mi", "<= 0.25",
         lambda m: chain_ratio(m, "BM_TbbChain", 1 << 20)),
        ("diamond ns/node / chain ns/node", "<= 1.3",
         lambda m: per_chain(m, "BM_EvalDiamond/1024")),
        ("fan-out ns/node / chain ns/node", "<= 1.3",
         lambda m: per_chain(m, "BM_EvalFanOut/1024")),
        ("wide ns/node / chain ns/node", "<= 1.3",
         lambda m: per_chain(m, "BM_EvalWide/4096")),
        ("allocations (BM_EvalChain/1024)", "0/node, <= 1/run", allocs),
        ("bytes held per node, 1 Mi chain", "<= 200", memory),
        ("first run of a new 1 Ki chain / steady run", "<= 3", first),
        ("kernel at 3 floats vs best of auto-vec/Eigen, b_off 0", ">= 0.8",
         lambda m: kernel(m, 0)),
        ("kernel at 3 floats vs best of auto-vec/Eigen, b_off 4", ">= 0.8",
         lambda m: kernel(m, 4)),
    ]

    def fanout(m, work):
        key = "/branches:14/work_ns:%d/real_time" % work
        p = m.get("BM_ParallelFanOut" + key)
        t = m.get("BM_TbbFanOut" + key)
        return ns(p) / ns(t) if p and t else None

    def parallel_chain(m):
        c = m.get("BM_ParallelChain/1024/real_time")
        r = m.get("BM_EvalChain/1024/real_time")
        return ns(c) / ns(r) if c and r else None

    for work in (1000, 10000, 100000, 1000000):
        rows.append(("BM_ParallelFanOut vs BM_TbbFanOut, work_ns %d" % work,
                     "<= 1.5" if work < 10000 else "<= 1.1",
                     lambda m, w=work: fanout(m, w)))
    rows.append(("BM_ParallelChain vs BM_EvalChain, 1 Ki", "<= 1.2",
                 parallel_chain))
    for t, w in TILES:
        rows.append(("RunParallel vs flow::graph, tiles %d, work_ns %d"
                     % (t, w), "<= %.2f" % flow_target(w),
                     lambda m, t=t, w=w: tiles_targets(m, t, w)[0]))
        if w >= 10000:
            rows.append(("RunParallel vs task_group, tiles %d, work_ns %d"
                         % (t, w), "<= 1.10",
                         lambda m, t=t, w=w: tiles_targets(m, t, w)[1]))
        rows.append(("calls vs flat under RunParallel, tiles %d, work_ns %d"
                     % (t, w), "<= 1.15",
                     lambda m, t=t, w=w: tiles_targets(m, t, w)[2]))
        rows.append(("calls vs flat under Run, tiles %d, work_ns %d"
                     % (t, w), "<= 1.10",
                     lambda m, t=t, w=w: tiles_targets(m, t, w)[3]))
    print("\n## Targets, before and after\n")
    print("| row | target | before | after |")
    print("|---|---|---|---|")
    for name, target, f in rows:
        print("| %s | %s | %s | %s |" % (name, target, fmt(f(before)),
                                         fmt(f(after))))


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


TILES = [(16, 1500), (16, 6000), (16, 20000),
         (64, 1500), (64, 6000), (64, 20000)]


def tiles_row(m, name, t, w):
    return m.get("%s/tiles:%d/work_ns:%d/real_time" % (name, t, w))


def tiles_targets(m, t, w):
    """Returns the ratios of the tiled pipeline at (t, w): RunParallel vs
    flow::graph, vs task_group, calls vs flat under RunParallel and Run."""
    def ratio(a, b):
        x, y = tiles_row(m, a, t, w), tiles_row(m, b, t, w)
        return ns(x) / ns(y) if x and y else None
    return (ratio("BM_PipelineTiles", "BM_FlowGraphTiles"),
            ratio("BM_PipelineTiles", "BM_TaskGroupTiles"),
            ratio("BM_PipelineTilesCalls", "BM_PipelineTiles"),
            ratio("BM_SerialTilesCalls", "BM_SerialTiles"))


def flow_target(w):
    return 0.95 if w >= 10000 else 1.0


def tiles(m):
    print("\n## Tiled pipeline (median time; lanes of 5 busy stages of "
          "work_ns each)\n")
    print("| tiles | work_ns | Run | RunParallel | flow::graph | task_group "
          "| calls, RunParallel | calls, Run "
          "| RunParallel/flow::graph (<= 0.95 at >= 10 us, <= 1.0 else) "
          "| RunParallel/task_group (<= 1.10 at >= 10 us) "
          "| calls/flat, RunParallel (<= 1.15) | calls/flat, Run (<= 1.10) "
          "| RunParallel speed-up over Run (flow::graph's) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for t, w in TILES:
        rows = [tiles_row(m, n, t, w) for n in (
            "BM_SerialTiles", "BM_PipelineTiles", "BM_FlowGraphTiles",
            "BM_TaskGroupTiles", "BM_PipelineTilesCalls",
            "BM_SerialTilesCalls")]
        if rows[1] is None:
            continue
        vs_flow, vs_tg, calls_par, calls_run = tiles_targets(m, t, w)
        cells = [human(ns(r)) if r else "-" for r in rows]

        def judged(x, limit):
            if x is None:
                return "-"
            if limit is None:
                return "%.2f" % x
            return "%.2f %s" % (x, verdict(x <= limit))
        cells += [judged(vs_flow, flow_target(w)),
                  judged(vs_tg, 1.10 if w >= 10000 else None),
                  judged(calls_par, 1.15), judged(calls_run, 1.10)]
        speedup = "-"
        if rows[0] and rows[2]:
            speedup = "%.2f (%.2f)" % (ns(rows[0]) / ns(rows[1]),
                                       ns(rows[0]) / ns(rows[2]))
        cells.append(speedup)
        print("| %d | %d | %s |" % (t, w, " | ".join(cells)))


def main():
    if len(sys.argv) == 3:
        _, before = load(sys.argv[1])
        context, after = load(sys.argv[2])
        print("# vorl_bench medians: before %s, after %s" % (
            sys.argv[1], sys.argv[2]))
        targets(before, after)
        return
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
    tiles(m)


if __name__ == "__main__":
    main()
