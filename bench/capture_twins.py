"""What change capture costs a commit, on three twin graphs in one process.

    python bench/capture_twins.py                  # 100K persons
    python bench/capture_twins.py --size large     # 1M persons
    python bench/capture_twins.py --blocks 120 --phases write

Three graphs of the persons (declared alike, as in bench/valid_time.py) are
made in the order off, on, off; capture is enabled on the middle one. Each
phase sends blocks of 50 statements to each graph, the order of the three
taking all six permutations in turn, after a warm-up of 2,000 statements
each, so that a change of the machine's load meets all three alike. Every
graph runs the same statements with the same parameters. The ratios are
taken block by block (median and quartiles):

- on / first off and on / second off: what capture costs;
- second off / first off: the spread of the method itself (two graphs
  without capture; it should stay near 1.00x).

Phases: `write` (`MATCH (p:Person {id: $id}) SET p.age = $age`), `read`
(`MATCH (p:Person {id: $id}) RETURN p.age`) and `capacity1` (the write
again, the captured graph's log reconfigured to keep one event).

The figures are printed as a Markdown table with the load average; nothing
is written to bench/results.
"""

from __future__ import annotations

import argparse
import itertools
import os
import pathlib
import statistics
import sys
import time

import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, os.environ.get("TESSEL_BENCH_PEERS", str(HERE.parent / "build" / "bench-peers")))

from peers import datagen  # noqa: E402
from valid_time import intervals, twin  # noqa: E402

WRITE = "MATCH (p:Person {id: $id}) SET p.age = $age"
READ = "MATCH (p:Person {id: $id}) RETURN p.age"
PHASES = {"write": WRITE, "read": READ, "capacity1": WRITE}


def load_average() -> str:
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def quartiles(xs: list[float]) -> tuple[float, float, float]:
    q1, q2, q3 = statistics.quantiles(xs, n=4)
    return q1, q2, q3


def run_phase(graphs, text: str, n: int, blocks: int, block: int, warmup: int) -> dict:
    def statements(g, first):
        t = time.perf_counter()
        for i in range(first, first + block):
            g.cypher(text, params={"id": (i * 3 + 1) % n, "age": i % 90})
        return time.perf_counter() - t

    for first in range(0, warmup, block):
        for g in graphs:
            statements(g, first)
    orders = list(itertools.permutations(range(3)))
    totals = [0.0, 0.0, 0.0]
    per_block: list[list[float]] = []
    for b in range(blocks):
        first = warmup + b * block
        times = [0.0, 0.0, 0.0]
        for which in orders[b % len(orders)]:
            times[which] = statements(graphs[which], first)
            totals[which] += times[which]
        per_block.append(times)
    statements_run = blocks * block
    return {
        "per_second": [statements_run / t for t in totals],
        "on_first": quartiles([t[0] / t[1] for t in per_block]),
        "on_second": quartiles([t[2] / t[1] for t in per_block]),
        "off_off": quartiles([t[0] / t[2] for t in per_block]),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", default="small", choices=sorted(datagen.SIZES))
    ap.add_argument("--blocks", type=int, default=60, help="blocks of --block statements to each graph per phase")
    ap.add_argument("--block", type=int, default=50)
    ap.add_argument("--warmup", type=int, default=2000, help="statements to each graph before a phase")
    ap.add_argument("--phases", default="write,read,capacity1", help="comma-separated: " + ", ".join(PHASES))
    ap.add_argument("--label", default="", help="names the module in the table (main, branch, ...)")
    args = ap.parse_args()

    data = datagen.generate(args.size, HERE / "data")
    persons = pd.read_csv(data / "persons.csv", usecols=["id", "age"])
    persons["start"], persons["stop"] = intervals(persons["id"].to_numpy())

    import tessel

    graphs = [twin(tessel, persons) for _ in range(3)]
    graphs[1].cypher("CALL db.cdc.enable() YIELD enabled RETURN enabled")
    load_before = load_average()
    rows = []
    for phase in [p.strip() for p in args.phases.split(",") if p.strip()]:
        if phase == "capacity1":
            graphs[1].cypher("CALL db.cdc.enable({capacity: 1}) YIELD enabled RETURN enabled")
        r = run_phase(graphs, PHASES[phase], len(persons), args.blocks, args.block, args.warmup)
        rows.append((phase, r))

    def q(t):
        return f"{t[1]:.3f}x ({t[0]:.3f}-{t[2]:.3f})"

    print(f"tessel {tessel.__version__} from {pathlib.Path(tessel.__file__).parent}, {args.label or '-'}, "
          f"{len(persons):,} persons, {args.blocks} blocks of {args.block}, "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load {load_before} -> {load_average()}")
    print("| module | phase | per s (off / on / off) | on / first off | on / second off | second off / first off |")
    print("| --- | --- | ---: | ---: | ---: | ---: |")
    for phase, r in rows:
        ps = " / ".join(f"{x:,.0f}" for x in r["per_second"])
        print(f"| {args.label or '-'} | {phase} | {ps} | {q(r['on_first'])} | {q(r['on_second'])} | {q(r['off_off'])} |")


if __name__ == "__main__":
    main()
