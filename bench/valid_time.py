"""Valid time and change capture on the social graph, beside the same
filters written by hand and beside kuzu.

    python bench/valid_time.py                   # the 1M-person graph
    python bench/valid_time.py --size small      # 100K persons
    python bench/valid_time.py --skip-kuzu --skip-edges

Half the persons (the even ids) carry a validity interval in `start` and
`stop` (date-times at midnight, up to 25 years starting from 2000); the
other half carry none, so they are valid at every instant. Person is
declared with those bounds ('closed'). Measured, each as the median of the
timed runs after one warm-up:

- the plain count `FOR VALID_TIME ALL MATCH (p:Person) RETURN count(p)`;
- the count as of one instant, cold (first statement after a write: the
  endpoint index is built and the mask made), at a new instant (the index
  kept, a new mask) and warm (the same instant again);
- the one-hop count as of the instant through the mask, and over every
  version;
- the same filter written as a WHERE on the interval properties, in tessel
  and in kuzu;
- commits per second of single-node writes with change capture off and on,
  on twin graphs of the persons in one process, in alternating blocks of 50
  commits, so that a change of the machine's load meets both alike; the
  ratio is taken block by block, with its quartiles;
- `CALL pagerank()` against `g.pagerank()`, in pairs of runs in swapped
  order, each the same computation (damping 0.85, at most 100 iterations,
  tolerance 1e-6, every node and relationship) on the same query pool; the
  ratio pair by pair, with its quartiles.

The query pool takes one thread per processor this process may run on
(TESSEL_QUERY_THREADS, unless it is set already), so that a `taskset`
narrowing the processors does not leave more threads than processors.

The result goes to bench/results/valid_time.md (and is printed), with the
load average beside every figure.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, os.environ.get("TESSEL_BENCH_PEERS", str(HERE.parent / "build" / "bench-peers")))

from peers import datagen  # noqa: E402

# Read once, when the pool starts: before the module is imported.
os.environ.setdefault("TESSEL_QUERY_THREADS", str(len(os.sched_getaffinity(0))))

INSTANT = "2012-06-01"
OTHER_INSTANT = "2016-03-15"
# The same filter by hand; `{f}` is the date-time constructor (tessel:
# datetime, kuzu: timestamp).
WHERE = ("(p.start IS NULL OR p.start <= {f}('{d}T23:59:59.999999')) AND "
         "(p.stop IS NULL OR p.stop >= {f}('{d}T00:00:00'))")


def load_average() -> str:
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def timed(fn, runs: int) -> tuple[float, object]:
    fn()
    times, answer = [], None
    for _ in range(runs):
        t = time.perf_counter()
        answer = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), answer


def paired(a, b, rounds: int) -> dict:
    """`a` and `b` in `rounds` pairs, the order swapped every round (a b, b a,
    ...) so that neither always runs in the other's wake; each once first as
    a warm-up. The medians of each, and the ratio a/b pair by pair: its
    median and quartiles (the spread a difference must stand out of)."""
    a(), b()
    ta, tb = [], []
    answers = [None, None]
    for r in range(rounds):
        for which in ((0, 1) if r % 2 == 0 else (1, 0)):
            fn = (a, b)[which]
            t = time.perf_counter()
            answers[which] = fn()
            (ta, tb)[which].append(time.perf_counter() - t)
    ratios = sorted(x / y for x, y in zip(ta, tb))
    q1, q2, q3 = statistics.quantiles(ratios, n=4) if len(ratios) >= 2 else (ratios[0],) * 3
    return {"a": statistics.median(ta), "b": statistics.median(tb), "answers": answers,
            "ratio": q2, "q1": q1, "q3": q3, "rounds": rounds}


def once(fn) -> tuple[float, object]:
    t = time.perf_counter()
    answer = fn()
    return time.perf_counter() - t, answer


def intervals(ids: np.ndarray) -> tuple[pd.Series, pd.Series]:
    even = ids % 2 == 0
    start_days = (ids * 7919) % 9000
    length = 1 + (ids * 104729) % 5000
    base = np.datetime64("2000-01-01T00:00:00", "us")
    start = base + start_days.astype("timedelta64[D]")
    stop = start + length.astype("timedelta64[D]")
    start = pd.Series(start).where(even)
    stop = pd.Series(stop).where(even)
    return start, stop


def oracle(start: pd.Series, stop: pd.Series, day: str) -> int:
    lo = np.datetime64(f"{day}T00:00:00", "us")
    hi = lo + np.timedelta64(86_400_000_000 - 1, "us")
    ok = (start.isna() | (start <= hi)) & (stop.isna() | (stop >= lo))
    return int(ok.sum())


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def bench_tessel(persons: pd.DataFrame, knows: pd.DataFrame | None, runs: int, lines: list[str],
                 pagerank_rounds: int, commit_rounds: int) -> dict:
    import tessel

    g = tessel.KnowledgeGraph()
    g.set_default_max_work_units(1 << 62)
    t = time.perf_counter()
    g.add_nodes(persons, "Person", "id")
    if knows is not None:
        g.add_relationships(knows[["src", "dst"]], "KNOWS", "Person", "src", "Person", "dst")
    lines.append(f"- loaded in {time.perf_counter() - t:.1f} s (load {load_average()})")
    out = {}
    # The procedure against the method, before any declaration.
    if knows is not None:
        # Two pairs, each doing the same work on both sides: every score
        # computed and sorted with almost nothing handed back (a count, the
        # best row), and a full table of every node's id and score.
        out["pagerank_count"] = paired(
            lambda: g.cypher("CALL pagerank() YIELD node, score RETURN count(*)").scalar(),
            lambda: len(g.pagerank(top_k=1)), pagerank_rounds)
        out["pagerank_rows"] = paired(
            lambda: len(g.cypher("CALL pagerank() YIELD node, score RETURN node.id AS id, score")),
            lambda: len(g.pagerank()), max(5, pagerank_rounds // 4))
    g.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'}) "
             "YIELD declared RETURN declared")

    def q(text):
        return lambda: g.cypher(text).scalar()

    out["plain"] = timed(q("FOR VALID_TIME ALL MATCH (p:Person) RETURN count(p)"), runs)
    # A write moves the graph's version: the next read as of an instant
    # builds its index and slice again.
    g.cypher("MATCH (p:Person {id: 1}) SET p.age = p.age")
    out["asof_cold"] = once(q(f"FOR VALID_TIME AS OF date('{INSTANT}') MATCH (p:Person) RETURN count(p)"))
    out["asof_new_instant"] = once(q(f"FOR VALID_TIME AS OF date('{OTHER_INSTANT}') MATCH (p:Person) RETURN count(p)"))
    out["asof_warm"] = timed(q(f"FOR VALID_TIME AS OF date('{INSTANT}') MATCH (p:Person) RETURN count(p)"), runs)
    out["where"] = timed(q(f"FOR VALID_TIME ALL MATCH (p:Person) WHERE {WHERE.format(d=INSTANT, f='datetime')} RETURN count(p)"),
                         runs)
    if knows is not None:
        hop = "MATCH (p:Person)-[:KNOWS]->(f) RETURN count(f)"
        out["asof_hop_warm"] = timed(q(f"FOR VALID_TIME AS OF date('{INSTANT}') {hop}"), runs)
        # The same count over every version.
        out["hop_plain"] = timed(q(f"FOR VALID_TIME ALL {hop}"), runs)

    out["commits"] = capture_commits(persons, commit_rounds)
    return out


def twin(tessel, persons: pd.DataFrame):
    """A graph of the persons with their validity declared: the graphs the
    capture measures compare are built alike by this."""
    g = tessel.KnowledgeGraph()
    g.set_default_max_work_units(1 << 62)
    g.add_nodes(persons, "Person", "id")
    g.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'}) "
             "YIELD declared RETURN declared")
    return g


def capture_commits(persons: pd.DataFrame, rounds: int) -> dict:
    """Commits per second of one small write per commit on two twin graphs
    of the persons, declared alike, change capture on in one of them: blocks
    of 50 commits go to each in turn (the order swapped every block), so
    that both meet the machine's load alike, block by block. The ratio is
    taken block by block, with its quartiles."""
    import tessel

    off, on = twin(tessel, persons), twin(tessel, persons)
    on.cypher("CALL db.cdc.enable() YIELD enabled RETURN enabled")
    block = 50

    def commits(g, first):
        t = time.perf_counter()
        for i in range(first, first + block):
            g.cypher("MATCH (p:Person {id: $id}) SET p.age = $age", params={"id": (i * 3 + 1) % len(persons),
                                                                           "age": i % 90})
        return time.perf_counter() - t

    for first in range(0, 2000, block):  # warm-up
        commits(off, first), commits(on, first)
    blocks = max(40, rounds * 40)
    t_off, t_on, ratios = 0.0, 0.0, []
    for b in range(blocks):
        first = 2000 + b * block
        if b % 2 == 0:
            a = commits(off, first)
            c = commits(on, first)
        else:
            c = commits(on, first)
            a = commits(off, first)
        t_off += a
        t_on += c
        ratios.append(a / c)
    q1, q2, q3 = statistics.quantiles(ratios, n=4)
    writes = blocks * block
    return {"off": writes / t_off, "on": writes / t_on, "ratio": q2, "q1": q1, "q3": q3, "blocks": blocks,
            "writes": writes}


def bench_kuzu(persons: pd.DataFrame, runs: int, work: pathlib.Path) -> dict | None:
    try:
        import kuzu
    except ImportError:
        return None
    path = work / "kuzu.db"
    db = kuzu.Database(str(path))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, start TIMESTAMP, stop TIMESTAMP, PRIMARY KEY(id))")
    # Through a CSV file, where an empty cell is NULL.
    csv = work / "persons.csv"
    frame = persons[["id", "age", "start", "stop"]].copy()
    for column in ("start", "stop"):
        frame[column] = frame[column].dt.strftime("%Y-%m-%d %H:%M:%S").fillna("")
    frame.to_csv(csv, index=False)
    conn.execute(f"COPY Person FROM '{csv}' (HEADER=true)")
    out = {"version": kuzu.__version__}
    out["plain"] = timed(lambda: conn.execute("MATCH (p:Person) RETURN count(p)").get_all()[0][0], runs)
    text = f"MATCH (p:Person) WHERE {WHERE.format(d=INSTANT, f='timestamp')} RETURN count(p)"
    out["where"] = timed(lambda: conn.execute(text).get_all()[0][0], runs)
    conn.close()
    db.close()
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", default="large", choices=sorted(datagen.SIZES))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-kuzu", action="store_true")
    ap.add_argument("--skip-edges", action="store_true", help="persons only (no KNOWS relationships)")
    ap.add_argument("--pagerank-rounds", type=int, default=0,
                    help="pairs of the pagerank count routes (default: 40 for large, 200 otherwise)")
    ap.add_argument("--commit-rounds", type=int, default=0,
                    help="commit blocks in forties, each block 50 commits on each twin (default: the --runs)")
    ap.add_argument("--out", default=str(HERE / "results" / "valid_time.md"))
    args = ap.parse_args()

    data = datagen.generate(args.size, HERE / "data")
    persons = pd.read_csv(data / "persons.csv", usecols=["id", "age"])
    persons["start"], persons["stop"] = intervals(persons["id"].to_numpy())
    knows = None if args.skip_edges else pd.read_csv(data / "knows.csv", usecols=["src", "dst"])
    expected = oracle(persons["start"], persons["stop"], INSTANT)

    import tessel

    lines = [f"# Valid time: {args.size} ({len(persons):,} persons"
             + ("" if knows is None else f", {len(knows):,} KNOWS") + ")", "",
             f"tessel {tessel.__version__}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
             "build: the module bench/ loads (state it when quoting).", ""]
    pagerank_rounds = args.pagerank_rounds or (40 if args.size == "large" else 200)
    t = bench_tessel(persons, knows, args.runs, lines, pagerank_rounds, args.commit_rounds or args.runs)
    k = None
    if not args.skip_kuzu:
        with tempfile.TemporaryDirectory() as work:
            k = bench_kuzu(persons, args.runs, pathlib.Path(work))

    plain, asof = t["plain"][0], t["asof_warm"][0]
    rows = [
        ("plain count (ALL)", t["plain"]),
        ("AS OF count, cold (after a write)", t["asof_cold"]),
        ("AS OF count, new instant (index kept)", t["asof_new_instant"]),
        ("AS OF count, warm", t["asof_warm"]),
        ("WHERE on the interval properties", t["where"]),
    ]
    if "asof_hop_warm" in t:
        rows.append(("AS OF one-hop count, warm", t["asof_hop_warm"]))
        rows.append(("one-hop count (ALL)", t["hop_plain"]))
    lines += ["| tessel | time | answer |", "| --- | ---: | ---: |"]
    lines += [f"| {name} | {fmt(v[0])} | {v[1]} |" for name, v in rows]
    lines += ["", f"Oracle count as of {INSTANT}: {expected} "
              f"({'agrees' if t['asof_warm'][1] == expected and t['where'][1] == expected else 'DIFFERS'})."]
    lines += ["", f"- AS OF warm / plain: {asof / plain:.2f}x (target <= 1.5x)",
              f"- AS OF warm / WHERE (tessel): {asof / t['where'][0]:.3f}x (target <= 1x)",
              f"- AS OF cold / WHERE (tessel): {t['asof_cold'][0] / t['where'][0]:.2f}x"]
    if k:
        lines += ["", f"| kuzu {k['version']} | time | answer |", "| --- | ---: | ---: |",
                  f"| plain count | {fmt(k['plain'][0])} | {k['plain'][1]} |",
                  f"| WHERE on the interval properties | {fmt(k['where'][0])} | {k['where'][1]} |", "",
                  f"- kuzu's answer {'agrees' if k['where'][1] == expected else 'DIFFERS'}; "
                  f"kuzu WHERE / kuzu plain: {k['where'][0] / k['plain'][0]:.2f}x",
                  f"- tessel AS OF warm / kuzu plain: {asof / k['plain'][0]:.2f}x (target <= 1.5x)",
                  f"- tessel AS OF warm / kuzu WHERE: {asof / k['where'][0]:.3f}x (target <= 1x)",
                  f"- tessel AS OF cold / kuzu WHERE: {t['asof_cold'][0] / k['where'][0]:.2f}x"]
    c = t["commits"]
    lines += [f"- commits per second, twin graphs, {c['blocks']} alternating blocks of 50 ({c['writes']:,} writes "
              f"each): capture off {c['off']:.0f}, on {c['on']:.0f}: {c['on'] / c['off']:.2f}x; block by block "
              f"{c['ratio']:.2f}x (quartiles {c['q1']:.2f}-{c['q3']:.2f}) (target >= 0.8x)"]
    if "pagerank_count" in t:
        pc, pr = t["pagerank_count"], t["pagerank_rows"]
        lines += [f"- pagerank on {os.environ['TESSEL_QUERY_THREADS']} query threads, pairs in swapped order "
                  "(target within 5%):",
                  f"  - every score, one value back ({pc['rounds']} pairs): `CALL pagerank() ... RETURN count(*)` "
                  f"{fmt(pc['a'])}, `g.pagerank(top_k=1)` {fmt(pc['b'])}: pair by pair {pc['ratio']:.3f}x "
                  f"(quartiles {pc['q1']:.3f}-{pc['q3']:.3f})",
                  f"  - every score as a table ({pr['rounds']} pairs): `CALL pagerank() ... RETURN node.id AS id, "
                  f"score` {fmt(pr['a'])}, `g.pagerank()` (type, title, id, score) {fmt(pr['b'])}: pair by pair "
                  f"{pr['ratio']:.3f}x (quartiles {pr['q1']:.3f}-{pr['q3']:.3f})"]
    lines += ["", f"Load average at the end: {load_average()}."]
    text = "\n".join(lines) + "\n"
    print(text)
    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)


if __name__ == "__main__":
    main()
