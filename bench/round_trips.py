#!/usr/bin/env python3
"""Splits each command's round trip of one row of bench/mqtt_scale at its transfer.

    round_trips.py LABEL TIMES CLOCKS [TIMES CLOCKS]...

TIMES holds mqtt_bench's lines "NODE PUBLISHED BACK" (ns, monotonic); CLOCKS is a pattern with
{} for the node, naming latch_clock's stamps ("up NS READ_NS", "down NS") of that node's process
in this row. A transfer is an up followed by a down; each command's is the first one not yet
taken that began after it was published. Prints one line: the round trip's median, 99th
percentile and worst, the same of its four parts (publish to the node's first read of its socket:
the broker, and the node's wake-up; that read to the transfer's start: the node's own handling;
the transfer; its latch to the state at the hub: the node's publish and the broker), and the
parts' means over the slowest 1 % of the round trips. More than one pair pools their commands
(the passes of one row). Exits 1 when a command has no transfer.
"""
import sys
from collections import defaultdict


def transfers(path):
    found, up = [], None
    with open(path) as f:
        for line in f:
            what, at, *rest = line.split()
            if what == "up":
                up = (int(at), int(rest[0]))
            elif what == "down" and up is not None:
                found.append((up[0], int(at), up[1]))
                up = None
    return found


def stats(values):
    v = sorted(values)
    pick = lambda p: v[min(len(v) - 1, int(p * len(v)))]
    return pick(0.5), pick(0.99), v[-1]


def main():
    label, pairs = sys.argv[1], sys.argv[2:]
    if not pairs or len(pairs) % 2:
        sys.exit("usage: round_trips.py LABEL TIMES CLOCKS [TIMES CLOCKS]...")
    rows = []  # (round trip, to the read, read to start, transfer, to state), us
    unmatched = 0
    for times_path, clocks in zip(pairs[::2], pairs[1::2]):
        unmatched += split(times_path, clocks, rows)
    if not rows:
        sys.exit(f"round_trips: no command of {label} came back")
    report(label, rows)
    if unmatched:
        print(f"round_trips: {unmatched} commands of {label} have no transfer stamped", file=sys.stderr)
        sys.exit(1)


def split(times_path, clocks, rows):
    """Adds each command's parts to rows; returns how many had no transfer."""
    commands = defaultdict(list)
    with open(times_path) as f:
        for line in f:
            node, published, back = line.split()
            commands[node].append((int(published), int(back)))
    unmatched = 0
    for node, sent in commands.items():
        done = transfers(clocks.replace("{}", node))
        j = 0
        for published, back in sent:
            while j < len(done) and done[j][0] < published:
                j += 1
            if back == 0:
                continue  # lost: mqtt_bench counts it
            if j == len(done):
                unmatched += 1
                continue
            up, down, read = done[j]
            j += 1
            if not published <= read <= up:
                read = published  # nothing read in between, or read before: all the node's
            rows.append(tuple(x / 1000 for x in (back - published, read - published, up - read, down - up,
                                                 back - down)))
    return unmatched


def report(label, rows):
    rows.sort()
    tail = rows[-max(1, len(rows) // 100):]
    parts = []
    for k in range(5):
        median, p99, worst = stats([r[k] for r in rows])
        parts.append(f"{median:.0f} / {p99:.0f} / {worst:.0f}")
    means = " + ".join(f"{sum(r[k] for r in tail) / len(tail):.0f}" for k in range(1, 5))
    print(f"{label:<18} {parts[0]:>20} | {parts[1]:>18} {parts[2]:>15} {parts[3]:>17} {parts[4]:>16} |"
          f" slowest 1%: {means}")


if __name__ == "__main__":
    main()
