#!/usr/bin/env python3
"""Splits the kept-alive PUTs' round trips of bench/serve_parts at http_clock's stamps.

    serve_parts.py CLOCKS [puts|clients]

Each PUT is its request read (R), then its transfer (DTR up U, the clock bytes C, the latch
D), the answer's resume (M) and send (S); the parts between them, and from the answer to the
next request read (the client's turn, the loopback and the service's own loop after the send),
each as a median in us over every PUT that has them all. With clients (eight at once, the next
change always queued), the transfers back to back instead: each one's length and the gap
from one latch to the next transfer's start.
"""
import statistics
import sys

PARTS = [
    ("request read to the transfer's start (parse, queue, the state file's write)", "R", "U"),
    ("the transfer: DTR up to the first clock byte", "U", "C1"),
    ("the clock bytes: first to last", "C1", "C8"),
    ("the last clock byte to the latch (its frame, the drain)", "C8", "D"),
    ("the latch to the answer's resume (log, state, events)", "D", "M"),
    ("the resume to the answer's send (the state's JSON, libmicrohttpd)", "M", "S"),
    ("the answer's send to the service's next poll", "S", "P"),
    ("the answer's send to the next request read", "S", "Rnext"),
]


def back_to_back(stamps):
    ups = [ns for kind, ns in stamps if kind == "U"]
    downs = [ns for kind, ns in stamps if kind == "D"]
    pairs = [(u, min((d for d in downs if d > u), default=None)) for u in ups]
    pairs = [(u, d) for u, d in pairs if d]
    lengths = [d - u for u, d in pairs]
    # Only gaps within the run: the slowest tenth are the client's start and end.
    gaps = sorted(b[0] - a[1] for a, b in zip(pairs, pairs[1:]))[: max(1, len(pairs) * 9 // 10)]
    print(f"{len(pairs)} transfers, medians in us")
    print(f"  {'a transfer, DTR up to the latch':60} {statistics.median(lengths) / 1000:7.1f}")
    print(f"  {'a latch to the next transfer (the fastest nine tenths)':60} {statistics.median(gaps) / 1000:7.1f}")


def main():
    stamps = [(line.split()[0], int(line.split()[1])) for line in open(sys.argv[1])]
    if len(sys.argv) > 2 and sys.argv[2] == "clients":
        back_to_back(stamps)
        return
    puts = []
    current = None
    for kind, ns in stamps:
        if kind == "R":
            if current and "S" in current:
                current["Rnext"] = ns
                puts.append(current)
            current = {"R": ns, "clocks": []}
        elif current is None:
            continue
        elif kind == "C" and "D" not in current:
            current["clocks"].append(ns)
        elif kind == "P" and "S" in current and "P" not in current:
            current["P"] = ns
        elif kind in "UDMS" and kind not in current:
            current[kind] = ns
    whole = []
    for p in puts:
        if len(p["clocks"]) >= 8:
            p["C1"], p["C8"] = p["clocks"][0], p["clocks"][7]
    whole = [p for p in puts if all(k in p for k in ("R", "U", "C1", "C8", "D", "M", "S", "P", "Rnext"))]
    if not whole:
        sys.exit("serve_parts: no PUT with every stamp")
    print(f"{len(whole)} PUTs, medians in us")
    for label, start, end in PARTS:
        print(f"  {label:78} {statistics.median(p[end] - p[start] for p in whole) / 1000:7.1f}")
    print(f"  {'request read to the next request read':78} "
          f"{statistics.median(p['Rnext'] - p['R'] for p in whole) / 1000:7.1f}")


main()
