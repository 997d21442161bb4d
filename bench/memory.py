"""Resident memory of a bulk-loaded graph, step by step: the bench social
graph's CSV files read with pandas, then `add_nodes` and
`add_relationships` as bench/peers/engines.py calls them (each frame
dropped once its load returned, as there), then `gc.collect()` and
`malloc_trim(0)`. After each step: the resident
set (anonymous and file pages), the peak of that step alone (the peak is
reset before each step), and the bytes malloc holds in use (mallinfo2).

    python bench/memory.py                        # large graph, in memory
    python bench/memory.py --storage mapped
    python bench/memory.py --size small --skip since

Each run is one fresh process. `--skip since` loads the relationships
without their property, which shows what the property costs. Never part of
`make test`.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from peers import datagen  # noqa: E402

MIB = 1024.0 * 1024.0


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


LIBC = ctypes.CDLL("libc.so.6")
LIBC.mallinfo2.restype = MallInfo2


def status() -> dict:
    out = {}
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        key = line.split(":")[0]
        if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
            out[key] = int(line.split()[1]) / 1024.0
    info = LIBC.mallinfo2()
    out["malloc_used"] = (info.uordblks + info.hblkhd) / MIB  # in use: small blocks and mapped blocks
    out["malloc_held"] = (info.arena + info.hblkhd) / MIB  # taken from the system, in use or not
    return out


def reset_peak() -> None:
    # Writing 5 to clear_refs resets VmHWM to the current resident set.
    pathlib.Path("/proc/self/clear_refs").write_text("5")


def print_large_mappings() -> None:
    """Each mapping of 8 MiB or more resident: which structure holds what
    (malloc's heap, its mapped blocks, the engine's own mapped tables)."""
    head, rss = None, 0
    found = []
    for line in pathlib.Path("/proc/self/smaps").read_text().splitlines():
        if line[:1].isdigit() or line[:1] in "abcdef" and "-" in line.split()[0]:
            head = line
        elif line.startswith("Rss:"):
            rss = int(line.split()[1]) / 1024.0
            if rss >= 8:
                found.append((rss, head))
    for rss, head in sorted(found, reverse=True):
        lo, hi = (int(x, 16) for x in head.split()[0].split("-"))
        print(f"  {rss:8,.0f} MiB resident of {(hi - lo) / MIB:8,.0f} MiB  {' '.join(head.split()[5:]) or '[anon]'}")


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", default="large", choices=sorted(datagen.SIZES))
    ap.add_argument("--storage", default="memory", choices=["memory", "mapped"])
    ap.add_argument("--skip", default=None, help="a relationship column left out of the load (e.g. since)")
    ap.add_argument("--json", action="store_true", help="one JSON line per step instead of a table")
    ap.add_argument("--maps", action="store_true", help="also list the mappings of 8 MiB or more resident at the end")
    args = ap.parse_args(argv)

    data = datagen.generate(args.size, HERE / "data")
    import pandas as pd

    import tessel

    rows = []
    frames: dict = {}
    state: dict = {}

    def step(name, fn):
        gc.collect()
        reset_peak()
        start = time.perf_counter()
        fn()
        seconds = time.perf_counter() - start
        s = status()
        rows.append(dict(step=name, seconds=round(seconds, 2), rss=s["VmRSS"], peak=s["VmHWM"],
                         anon=s["RssAnon"], file=s["RssFile"], used=s["malloc_used"], held=s["malloc_held"]))

    step("start (interpreter, tessel, pandas imported)", lambda: None)
    step("persons frame read", lambda: frames.__setitem__("persons", pd.read_csv(data / "persons.csv")))
    step("graph made", lambda: state.__setitem__("g", tessel.KnowledgeGraph(storage=args.storage)))
    step("add_nodes", lambda: state["g"].add_nodes(frames["persons"], "Person", "id"))
    step("persons frame dropped", lambda: frames.pop("persons"))
    step("knows frame read", lambda: frames.__setitem__("knows", pd.read_csv(data / "knows.csv")))
    skip = [args.skip] if args.skip else None
    step("add_relationships", lambda: state["g"].add_relationships(frames["knows"], "KNOWS", "Person", "src",
                                                                   "Person", "dst", skip_columns=skip))
    step("knows frame dropped, gc.collect()", lambda: frames.clear())
    step("malloc_trim(0)", lambda: LIBC.malloc_trim(0))
    step("count query", lambda: state["g"].cypher("MATCH (:Person)-[k:KNOWS]->(:Person) RETURN count(k)").to_list())

    if args.maps:
        print_large_mappings()
    if args.json:
        for r in rows:
            print(json.dumps(r))
        return 0
    print(f"{args.size}, storage={args.storage}" + (f", without {args.skip}" if args.skip else "")
          + f"; tessel {tessel.__version__}")
    print("| step | s | resident MiB | step peak MiB | anon / file MiB | malloc in use MiB | malloc held MiB |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['step']} | {r['seconds']:.2f} | {r['rss']:,.0f} | {r['peak']:,.0f} | "
              f"{r['anon']:,.0f} / {r['file']:,.0f} | {r['used']:,.0f} | {r['held']:,.0f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
