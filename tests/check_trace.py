#!/usr/bin/env python3
"""Checks a Chrome trace-event file written by vorl::Profile.

    check_trace.py TRACE_FILE EVENTS [EXPECTED_FILE]

The file must be UTF-8, parse as JSON (the standard library's parser) and
hold exactly EVENTS complete events ("ph": "X"), each with a name, the
category "vorl", numeric "ts" and "dur", "pid" and "tid", and the arguments
graph, operation, label, inputs and threw; the events of one tid must not
overlap.

EXPECTED_FILE, when given, holds one line per event, in the trace's order:
the bytes of the node's label, graph name and operation name as the
program had them, each in hexadecimal ("-" for none), separated by spaces.
Each must read back as those bytes decoded as UTF-8 with every sequence
that is not UTF-8 replaced by U+FFFD, and the event's name must be the
label, else the operation.
"""
import json
import sys


def text(field):
    raw = b"" if field == "-" else bytes.fromhex(field)
    return raw.decode("utf-8", errors="replace")


def check_names(path, events, expected_path):
    with open(expected_path, encoding="ascii") as f:
        lines = f.read().splitlines()
    if len(lines) != len(events):
        sys.exit(f"{expected_path}: {len(lines)} lines for {len(events)} events")
    for i, (line, e) in enumerate(zip(lines, events)):
        label, graph, operation = (text(f) for f in line.split(" "))
        got = (e["args"]["label"], e["args"]["graph"], e["args"]["operation"])
        if got != (label, graph, operation):
            sys.exit(f"{path}: event {i}: {got!r}, expected "
                     f"{(label, graph, operation)!r}")
        if e["name"] != (label or operation):
            sys.exit(f"{path}: event {i} is named {e['name']!r}")


def main():
    path, expected = sys.argv[1], int(sys.argv[2])
    with open(path, encoding="utf-8") as f:
        trace = json.load(f)
    events = trace["traceEvents"]
    if len(events) != expected:
        sys.exit(f"{path}: {len(events)} events, expected {expected}")
    if len(sys.argv) > 3:
        check_names(path, events, sys.argv[3])
    by_tid = {}
    for e in events:
        for key in ("name", "cat", "ph", "ts", "dur", "pid", "tid", "args"):
            if key not in e:
                sys.exit(f"{path}: event without {key}: {e}")
        if e["ph"] != "X" or e["cat"] != "vorl":
            sys.exit(f"{path}: not a complete vorl event: {e}")
        if not isinstance(e["ts"], (int, float)) or e["dur"] < 0:
            sys.exit(f"{path}: bad times: {e}")
        for arg in ("graph", "operation", "label", "inputs", "threw"):
            if arg not in e["args"]:
                sys.exit(f"{path}: event without argument {arg}: {e}")
        by_tid.setdefault(e["tid"], []).append((e["ts"], e["ts"] + e["dur"]))
    for tid, spans in by_tid.items():
        spans.sort()
        for (_, end), (start, _) in zip(spans, spans[1:]):
            # The times are written to the nanosecond.
            if start < end - 0.0015:
                sys.exit(f"{path}: events of tid {tid} overlap")
    print(f"{path}: {len(events)} events on {len(by_tid)} threads, ok")


if __name__ == "__main__":
    main()
