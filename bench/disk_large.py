"""A disk graph larger than memory, built, saved and reopened within a bound
on anonymous memory: the peak RssAnon (/proc/self/status) of every phase,
each phase in a fresh process, beside the size of the generation's files.

    python bench/disk_large.py --size 2000000 --work /tmp/bigbench --peers  # a smoke run
    python bench/disk_large.py --sizes 50000000,100000000,200000000 --work /work/bigbench --peers --stop-gib 5

--size is the number of relationships (--sizes runs several in turn, each
removed once measured); the graph has a tenth as many `Person` nodes
(--nodes sets another count), each with three typed properties (`age`
Int64, `score` Float64, `city` String), and random `KNOWS` relationships.
Phases, in order:

- generate: CSV parts of --block persons and of the relationships leaving
  them, and an N-Triples dump of the same graph (Q-numbers 100 + id; P31
  the class Q5, P1082 age, P2044 score, P1448 city, P17 for each
  relationship), compressed as "dump.nt.zst" (one zstd frame a block;
  --plain-dump writes "dump.nt");
- disk_build: a new disk graph fed the CSV parts one at a time through
  `add_nodes` / `add_relationships`, an equality index on `city`, then the
  publishing `save()`;
- reopen, hop1, hop2, ids, index, filtered, filtered_fn on that graph: `tessel.load` of
  its directory (the files evicted from the page cache first,
  POSIX_FADV_DONTNEED on them only), then 1-hop counts from 1,000 random
  persons, 2-hop distinct reach from 100, 1,000 property reads by id, a
  count through the `city` index, a typed filtered count (age and score),
  the same count with a function of age (filtered_fn, tessel only),
  each after its own reopen, cold and then warm; the graph is then removed;
- ntriples_build: `load_ntriples` of the dump into a second new disk graph,
  the same reads on it, then the graph and the dump are removed;
- with --peers, kuzu builds and reads the same CSV parts (its buffer pool
  capped by --kuzu-pool-gib, 4 by default; each of its phases waits until
  MemAvailable passes --kuzu-min-avail-gib; a phase that passes 6 GB of
  RssAnon is stopped); the answers of every engine are compared at the end.

Every phase samples RssAnon every 5 ms on a thread of its own (and every
10 ms from outside) and reports its peak (mapped file pages are not
anonymous: the kernel writes them back and drops them as it needs).
--rlimit-data GIB also sets RLIMIT_DATA in every phase's process (private
writable mappings, which counts reserved but untouched address space too,
so it is stricter than RssAnon). The benchmark lowers its own priority
(nice 5). Never part of `make test`.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
PEERS = HERE.parent / "build" / "bench-peers"
CITIES = [f"city{i:03d}" for i in range(200)]
E = "<http://www.wikidata.org/entity/Q{}>"
P = "<http://www.wikidata.org/prop/direct/P{}>"
XSD = "http://www.w3.org/2001/XMLSchema#"
TESSEL_PHASES = ["disk_build", "ntriples_build", "reopen", "hop1", "hop2", "ids", "index", "filtered", "filtered_fn"]
KUZU_PHASES = ["kuzu_build", "kuzu_reads"]
PEER_CAP_KIB = 6_000_000  # a peer never passes 6 GB: the machine is shared

# The two graphs' names: the bulk API's and the N-Triples build's (types
# and properties named by their P-codes, ids the Q-numbers).
NAMES = {
    "tessel": {"rel": "KNOWS", "offset": 0, "age": "age", "score": "score", "city": "city"},
    "tessel_nt": {"rel": "P17", "offset": 100, "age": "P1082", "score": "P2044", "city": "P1448"},
}
HOP1 = "MATCH (p:Person {{id: $i}})-[:{rel}]->(f) RETURN count(f) AS c"
HOP2 = "MATCH (p:Person {{id: $i}})-[:{rel}]->()-[:{rel}]->(f) RETURN count(DISTINCT f) AS c"
IDS = "MATCH (p:Person {{id: $i}}) RETURN p.{age} AS c"
INDEX = "MATCH (p:Person) WHERE p.{city} = $c RETURN count(p) AS c"
FILTERED = "MATCH (p:Person) WHERE p.{age} >= 60 AND p.{score} < 0.25 RETURN count(p) AS c"
FILTERED_FN = "MATCH (p:Person) WHERE toInteger(p.{age} / 10) = 6 AND p.{score} < 0.25 RETURN count(p) AS c"


def status_kib(key: str, pid: str = "self") -> int:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler:
    """The peak RssAnon of this process, sampled every 5 ms."""

    def __init__(self) -> None:
        self.base = status_kib("RssAnon")
        self.peak = self.base
        self.since = self.base
        self.marks: list[tuple[str, float, float]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            now = status_kib("RssAnon")
            self.peak = max(self.peak, now)
            self.since = max(self.since, now)
            time.sleep(0.005)

    def mark(self, name: str) -> None:
        """RssAnon now and its peak since the mark before (MiB)."""
        now = status_kib("RssAnon")
        self.peak = max(self.peak, now)
        self.since = max(self.since, now)
        self.marks.append((name, round(now / 1024, 1), round(self.since / 1024, 1)))
        self.since = now

    def stop(self) -> dict:
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, status_kib("RssAnon"))
        return {"rss_anon_base_mib": round(self.base / 1024, 1), "rss_anon_peak_mib": round(self.peak / 1024, 1),
                "rss_anon_end_mib": round(status_kib("RssAnon") / 1024, 1), "marks": self.marks}


def tree_bytes(root: pathlib.Path) -> int:
    if root.is_file():
        return root.stat().st_size
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file() and not p.is_symlink())


def evict(root: pathlib.Path) -> None:
    files = [root] if root.is_file() else [p for p in root.rglob("*") if p.is_file()]
    for p in files:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


# ---------------------------------------------------------------- generate

def write_block(args: tuple) -> None:
    """One block of persons: its CSV part of persons, the CSV part of the
    relationships whose source lies in the block, and its N-Triples lines,
    each entity's statements together as a dump lists them (its class, its
    three properties, then its links), compressed as one zstd frame when
    the dump is compressed."""
    import numpy as np
    import pandas as pd

    index, lo, hi, rel_lo, rel_hi, nodes, data, compress = args
    rng = np.random.default_rng(7919 * index + 1)
    data = pathlib.Path(data)
    ids = np.arange(lo, hi, dtype=np.int64)
    age = rng.integers(18, 90, hi - lo)
    score = np.round(rng.random(hi - lo), 4)
    city = np.array(CITIES)[rng.integers(0, len(CITIES), hi - lo)]
    pd.DataFrame({"id": ids, "age": age, "score": score, "city": city}).to_csv(
        data / f"persons_{index:04d}.csv", index=False)
    src = np.sort(rng.integers(lo, hi, rel_hi - rel_lo))
    dst = rng.integers(0, nodes, rel_hi - rel_lo)
    pd.DataFrame({"src": src, "dst": dst}).to_csv(data / f"knows_{index:04d}.csv", index=False)
    starts = np.searchsorted(src, ids).tolist() + [len(src)]
    dst_q = (dst + 100).tolist()
    pc, pa, ps, pn, pk = P.format(31), P.format(1082), P.format(2044), P.format(1448), P.format(17)
    klass = E.format(5)
    name = data / f"nt_{index:04d}.nt{'.zst' if compress else ''}"
    with open(name, "wb") as raw:
        zstd = subprocess.Popen(["zstd", "-1", "-q", "-c"], stdin=subprocess.PIPE, stdout=raw) if compress else None
        with open(zstd.stdin.fileno() if zstd else raw.fileno(), "w", buffering=8 << 20, closefd=False) as f:
            for k, (i, a, s, c) in enumerate(zip(ids.tolist(), age.tolist(), score.tolist(), city.tolist())):
                q = E.format(100 + i)
                f.write(f'{q} {pc} {klass} .\n{q} {pa} "{a}"^^<{XSD}integer> .\n'
                        f'{q} {ps} "{s}"^^<{XSD}double> .\n{q} {pn} "{c}"@en .\n')
                f.writelines(f"{q} {pk} <http://www.wikidata.org/entity/Q{d}> .\n"
                             for d in dst_q[starts[k]:starts[k + 1]])
        if zstd:
            zstd.stdin.close()
            if zstd.wait() != 0:
                raise RuntimeError(f"zstd failed on {name}")


def dump_path(data: pathlib.Path) -> pathlib.Path:
    for name in ("dump.nt.zst", "dump.nt"):
        if (data / name).exists():
            return data / name
    return data / "dump.nt.zst"


def generate(data: pathlib.Path, nodes: int, rels: int, block: int, jobs: int, compress: bool) -> dict:
    """The CSV parts and the dump. A compressed dump is the blocks' zstd
    frames one after another (a zstd stream of several frames), about a
    tenth of the plain dump, which at 200M relationships (33 GiB) does not
    fit beside the graphs on a shared disk."""
    from multiprocessing import Pool

    data.mkdir(parents=True, exist_ok=True)
    tasks = []
    for k, lo in enumerate(range(0, nodes, block)):
        hi = min(lo + block, nodes)
        tasks.append((k, lo, hi, rels * lo // nodes, rels * hi // nodes, nodes, str(data), compress))
    start = time.perf_counter()
    with Pool(jobs) as pool:
        pool.map(write_block, tasks, chunksize=1)
    head = f'{E.format(5)} <http://www.w3.org/2000/01/rdf-schema#label> "Person"@en .\n'.encode()
    suffix = ".zst" if compress else ""
    with open(data / f"dump.nt{suffix}.part", "wb") as out:
        if compress:
            head = subprocess.run(["zstd", "-1", "-q", "-c"], input=head, stdout=subprocess.PIPE, check=True).stdout
        out.write(head)
        for name in sorted(p.name for p in data.glob(f"nt_*.nt{suffix}")):
            with open(data / name, "rb") as f:
                shutil.copyfileobj(f, out, 16 << 20)
            os.remove(data / name)
    os.rename(data / f"dump.nt{suffix}.part", data / f"dump.nt{suffix}")
    return {"generate_s": round(time.perf_counter() - start, 1),
            "csv_mib": round(sum(p.stat().st_size for p in data.glob("*.csv")) / 2**20, 1),
            "dump_mib": round(dump_path(data).stat().st_size / 2**20, 1)}


# ---------------------------------------------------------------- phases

def phase_disk_build(work: pathlib.Path, save_every: int, s: Sampler) -> dict:
    import pandas as pd

    import tessel

    data = work / "data"
    g = tessel.KnowledgeGraph(storage="disk", path=str(work / "tessel"))
    for p in sorted(data.glob("persons_*.csv")):
        g.add_nodes(pd.read_csv(p, dtype={"city": str}), "Person", "id")
    s.mark("nodes added")
    for k, p in enumerate(sorted(data.glob("knows_*.csv"))):
        g.add_relationships(pd.read_csv(p), "KNOWS", "Person", "src", "Person", "dst")
        if save_every and (k + 1) % save_every == 0:
            g.save()
            s.mark(f"saved after part {k}")
    s.mark("relationships added")
    g.create_index("Person", "city")
    s.mark("index made")
    g.save()
    s.mark("saved")
    return {}


def phase_ntriples_build(work: pathlib.Path, s: Sampler) -> dict:
    import tessel

    g = tessel.KnowledgeGraph(storage="disk", path=str(work / "tessel_nt"))

    def progress(event: dict) -> None:
        if event["kind"] != "update":
            s.mark(f"{event['phase']} {event['kind']}")

    out = g.load_ntriples(str(dump_path(work / "data")), progress=progress)
    g.create_index("Person", NAMES["tessel_nt"]["city"])
    s.mark("index made")
    g.save()
    s.mark("saved")
    return {"entities": out["entities"], "edges": out["edges"]}


def reads(g, name: str, nodes: int, names: dict) -> dict:
    rng = random.Random(3)
    off = names["offset"]

    def one(query: str, **params):
        return g.cypher(query.format(**names), params=params).to_list()[0]["c"]

    if name == "hop1":
        return {"answer": sum(one(HOP1, i=off + rng.randrange(nodes)) for _ in range(1000))}
    if name == "hop2":
        return {"answer": sum(one(HOP2, i=off + rng.randrange(nodes)) for _ in range(100))}
    if name == "ids":
        return {"answer": sum(one(IDS, i=off + rng.randrange(nodes)) for _ in range(1000))}
    if name == "index":
        return {"answer": [one(INDEX, c=c) for c in CITIES[:3]]}
    if name == "filtered":
        return {"answer": one(FILTERED)}
    if name == "filtered_fn":
        return {"answer": one(FILTERED_FN)}
    return {}


def phase_tessel_read(work: pathlib.Path, graph: str, name: str, nodes: int, s: Sampler) -> dict:
    import tessel

    root = work / graph
    evict(root)
    start = time.perf_counter()
    g = tessel.load(str(root))
    out = {"graph": graph, "reopen_s": round(time.perf_counter() - start, 3)}
    s.mark("reopened")
    start = time.perf_counter()
    out.update(reads(g, name, nodes, NAMES[graph]))
    out["cold_s"] = round(time.perf_counter() - start, 3)
    if name != "reopen":
        start = time.perf_counter()
        again = reads(g, name, nodes, NAMES[graph])
        out["warm_s"] = round(time.perf_counter() - start, 3)
        assert again == {k: out[k] for k in again}
    return out


def phase_kuzu_build(work: pathlib.Path, pool_gib: float, s: Sampler) -> dict:
    import kuzu

    data = work / "data"
    db = kuzu.Database(str(work / "kuzu.db"), buffer_pool_size=int(pool_gib * 2**30))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, age INT64, score DOUBLE, city STRING, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    conn.execute(f"COPY Person FROM '{data}/persons_*.csv' (HEADER=true)")
    s.mark("nodes copied")
    conn.execute(f"COPY KNOWS FROM '{data}/knows_*.csv' (HEADER=true)")
    s.mark("relationships copied")
    conn.execute("CHECKPOINT")
    conn.close()
    db.close()
    return {}


def phase_kuzu_reads(work: pathlib.Path, nodes: int, pool_gib: float, s: Sampler) -> dict:
    import kuzu

    root = work / "kuzu.db"
    evict(root)
    start = time.perf_counter()
    db = kuzu.Database(str(root), read_only=True, buffer_pool_size=int(pool_gib * 2**30))
    conn = kuzu.Connection(db)
    out = {"reopen_s": round(time.perf_counter() - start, 3)}
    s.mark("reopened")

    class Shim:
        def cypher(self, query, params):
            for k, v in params.items():
                query = query.replace("$" + k, repr(v) if isinstance(v, str) else str(int(v)))
            rows = conn.execute(query).get_all()

            class R:
                def to_list(self):
                    return [{"c": rows[0][0]}]
            return R()

    for name in ("hop1", "hop2", "ids", "index", "filtered"):
        start = time.perf_counter()
        out[name] = reads(Shim(), name, nodes, NAMES["tessel"])["answer"]
        out[name + "_s"] = round(time.perf_counter() - start, 3)
        start = time.perf_counter()
        assert reads(Shim(), name, nodes, NAMES["tessel"])["answer"] == out[name]
        out[name + "_warm_s"] = round(time.perf_counter() - start, 3)
    return out


def run_phase(args) -> None:
    if args.rlimit_data:
        cap = int(args.rlimit_data * 2**30)
        resource.setrlimit(resource.RLIMIT_DATA, (cap, cap))
    work = pathlib.Path(args.work)
    if args.phase.startswith("kuzu"):
        sys.path.insert(0, str(PEERS))
        import kuzu  # noqa: F401
    else:
        import tessel  # noqa: F401
    import pandas  # noqa: F401
    s = Sampler()
    start = time.perf_counter()
    if args.phase == "disk_build":
        out = phase_disk_build(work, args.save_every, s)
    elif args.phase == "ntriples_build":
        out = phase_ntriples_build(work, s)
    elif args.phase == "kuzu_build":
        out = phase_kuzu_build(work, args.kuzu_pool_gib, s)
    elif args.phase == "kuzu_reads":
        out = phase_kuzu_reads(work, args.nodes, args.kuzu_pool_gib, s)
    else:
        out = phase_tessel_read(work, args.graph, args.phase, args.nodes, s)
    out["seconds"] = round(time.perf_counter() - start, 2)
    out.update(s.stop())
    out["vm_hwm_mib"] = round(status_kib("VmHWM") / 1024, 1)
    print(json.dumps(out), flush=True)


def supervise(cmd: list[str], env: dict, cap_kib: int | None) -> tuple[int, str, list, int]:
    """Runs one phase; stops it when its RssAnon passes cap_kib. Returns the
    exit status, its output, its error lines each with the RssAnon (MiB) at
    the line and the peak since the line before (a phase timer's line ends
    its step, so that peak is the step's), and the peak RssAnon seen from
    outside."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    seen = {"now": 0, "peak": 0, "since": 0}
    stopped = threading.Event()
    lines: list = []

    def watch() -> None:
        while proc.poll() is None:
            now = status_kib("RssAnon", str(proc.pid))
            if now:
                seen["now"] = now
                seen["peak"] = max(seen["peak"], now)
                seen["since"] = max(seen["since"], now)
            if cap_kib and now > cap_kib:
                stopped.set()
                proc.send_signal(signal.SIGKILL)
                return
            time.sleep(0.01)

    def errors() -> None:
        for line in proc.stderr:
            now = status_kib("RssAnon", str(proc.pid)) or seen["now"]
            lines.append((line.rstrip()[:160], round(now / 1024, 1), round(max(seen["since"], now) / 1024, 1)))
            seen["since"] = now

    watcher = threading.Thread(target=watch, daemon=True)
    reader = threading.Thread(target=errors, daemon=True)
    watcher.start()
    reader.start()
    out = proc.stdout.read()
    proc.wait()
    watcher.join()
    reader.join()
    if stopped.is_set():
        lines.append((f"stopped by the benchmark: RssAnon passed {cap_kib // 1024} MiB", 0, 0))
    return proc.returncode, out, lines, seen["peak"]


def mem_available_kib() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def run_size(args, size: int) -> list[dict]:
    """Every phase of one size, each in a fresh process. A graph's reads
    follow its build, and without --keep each graph, the dump and kuzu's
    database are removed once measured, so that one size at a time fits a
    shared disk."""
    nodes = args.nodes or max(1, size // 10)
    block = args.block or (500_000 if size <= 50_000_000 else 1_000_000)
    env_items = args.env or (["TESSEL_CSR_CHUNK_MB=512", "TESSEL_FLUSH_MB=256"] if size >= 50_000_000 else [])
    work = pathlib.Path(args.work) / f"m{size}"
    work.mkdir(parents=True, exist_ok=True)
    head = {"size": size, "nodes": nodes, "block": block, "rlimit_data_gib": args.rlimit_data, "env": env_items,
            "load": os.getloadavg()[0], "utc": time.strftime("%H:%M:%S", time.gmtime()),
            "disk_free_gib": round(shutil.disk_usage(work).free / 2**30, 1)}
    print(json.dumps(head), flush=True)
    rows: list[dict] = []
    try:
        data = work / "data"
        if not (data / "persons_0000.csv").exists() or not dump_path(data).exists():
            for name in ("tessel", "tessel_nt", "kuzu.db", "data"):
                shutil.rmtree(work / name, ignore_errors=True)
            print(json.dumps({"phase": "generate", **generate(data, nodes, size, block, args.jobs,
                                                                 not args.plain_dump)}), flush=True)
        wanted = [p for p in args.phases.split(",") if p]
        reads_wanted = [p for p in wanted if p not in ("disk_build", "ntriples_build")]
        runs: list[tuple[str, str | None]] = []
        for build, graph in (("disk_build", "tessel"), ("ntriples_build", "tessel_nt")):
            if build in wanted:
                runs.append((build, None))
            runs += [(p, graph) for p in reads_wanted]
            runs.append(("drop", graph))
        if args.peers:
            runs += [(p, None) for p in KUZU_PHASES] + [("drop", "kuzu.db")]
        failed: set[str] = set()
        for phase, graph in runs:
            if phase == "drop":
                if not args.keep:
                    shutil.rmtree(work / graph, ignore_errors=True)
                    if graph == "tessel_nt":
                        dump_path(data).unlink(missing_ok=True)
                continue
            if graph and (graph in failed or not (work / graph / "CURRENT").exists()):
                print(json.dumps({"phase": phase, "graph": graph, "result": "skipped: no graph built"}), flush=True)
                continue
            if phase.startswith("kuzu"):
                # kuzu starts only with room beside the other users of the machine.
                waited = time.perf_counter()
                while mem_available_kib() < args.kuzu_min_avail_gib * 2**20:
                    if time.perf_counter() - waited > 1800:
                        break
                    time.sleep(10)
                if mem_available_kib() < args.kuzu_min_avail_gib * 2**20:
                    print(json.dumps({"phase": phase, "result": "skipped: too little memory available"}), flush=True)
                    failed.add("kuzu.db")
                    continue
                if phase == "kuzu_reads" and "kuzu.db" in failed:
                    continue
            if phase in ("disk_build", "ntriples_build", "kuzu_build"):
                shutil.rmtree(work / {"disk_build": "tessel", "ntriples_build": "tessel_nt",
                                      "kuzu_build": "kuzu.db"}[phase], ignore_errors=True)
            env = dict(os.environ)
            if not phase.startswith("kuzu"):
                env.update(item.split("=", 1) for item in env_items)
            cmd = [sys.executable, __file__, "--phase", phase, "--work", str(work), "--size", str(size),
                   "--nodes", str(nodes), "--kuzu-pool-gib", str(args.kuzu_pool_gib),
                   "--save-every", str(args.save_every), "--graph", graph or ""]
            if args.rlimit_data:
                cmd += ["--rlimit-data", str(args.rlimit_data)]
            # A phase past --stop-gib (twice its bound by default) is
            # stopped: the machine is shared.
            cap = PEER_CAP_KIB if phase.startswith("kuzu") else int((args.stop_gib or 2 * args.bound_gib) * 2**20)
            start = time.perf_counter()
            rc, out, lines, outside = supervise(cmd, env, cap)
            row = {"phase": phase, "graph": graph, "wall_s": round(time.perf_counter() - start, 1),
                   "outside_peak_mib": round(outside / 1024, 1), "load": round(os.getloadavg()[0], 1),
                   "utc": time.strftime("%H:%M:%S", time.gmtime())}
            if rc == 0 and out.strip():
                row.update(json.loads(out.strip().splitlines()[-1]))
                if not phase.startswith("kuzu"):
                    row["within_bound"] = max(row["rss_anon_peak_mib"], row["outside_peak_mib"]) < args.bound_gib * 1024
            else:
                row["result"] = f"failed ({rc}): " + " | ".join(text for text, _, _ in lines[-8:])
                failed.add({"disk_build": "tessel", "ntriples_build": "tessel_nt", "kuzu_build": "kuzu.db"}
                           .get(phase, phase))
            target = {"disk_build": "tessel", "ntriples_build": "tessel_nt", "kuzu_build": "kuzu.db"}.get(phase)
            if target and (work / target).exists():
                row["files_mib"] = round(tree_bytes(work / target) / 2**20, 1)
                if target != "kuzu.db":
                    row["files_over_bound"] = round(row["files_mib"] / (args.bound_gib * 1024), 2)
            print(json.dumps(row), flush=True)
            rows.append(row)
            if args.timeline:
                for text, now, peak in lines:
                    print(f"    {now:9.1f} MiB (step peak {peak:9.1f})  {text}", flush=True)
        print(json.dumps({"size": size, "answers": compare_answers(rows)}), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return rows


def compare_answers(rows: list[dict]) -> dict:
    """Each read's answer per engine and whether they all agree."""
    out: dict = {}
    for row in rows:
        if row["phase"] in ("hop1", "hop2", "ids", "index", "filtered", "filtered_fn") and "answer" in row:
            out.setdefault(row["phase"], {})[row["graph"]] = row["answer"]
        if row["phase"] == "kuzu_reads":
            for name in ("hop1", "hop2", "ids", "index", "filtered"):
                if name in row:
                    out.setdefault(name, {})["kuzu"] = row[name]
    for name, seen in out.items():
        seen["agree"] = len({json.dumps(v) for v in seen.values()}) == 1
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=2_000_000, help="relationships")
    ap.add_argument("--sizes", help="comma-separated sizes run one after another (each removed once measured)")
    ap.add_argument("--nodes", type=int, help="persons (default: a tenth of the size)")
    ap.add_argument("--work", required=True, help="folder for the data and the databases")
    ap.add_argument("--block", type=int, default=0,
                    help="persons per CSV part, their relationships beside (default 500,000; 1,000,000 above 50M)")
    ap.add_argument("--jobs", type=int, default=4, help="processes that generate the parts")
    ap.add_argument("--plain-dump", action="store_true", help="write the dump uncompressed (dump.nt)")
    ap.add_argument("--phases", default=",".join(TESSEL_PHASES), help="comma-separated tessel phases to run")
    ap.add_argument("--peers", action="store_true", help="also build and read the same data with kuzu")
    ap.add_argument("--kuzu-pool-gib", type=float, default=4.0)
    ap.add_argument("--kuzu-min-avail-gib", type=float, default=10.0,
                    help="a kuzu phase waits until MemAvailable passes this (GiB)")
    ap.add_argument("--rlimit-data", type=float, help="RLIMIT_DATA of every phase, GiB")
    ap.add_argument("--save-every", type=int, default=0,
                    help="disk_build: save after every N relationship parts (0: once at the end)")
    ap.add_argument("--bound-gib", type=float, default=2.0, help="the bound each tessel phase's RssAnon is held to")
    ap.add_argument("--stop-gib", type=float, help="stop a tessel phase whose RssAnon passes this (GiB)")
    ap.add_argument("--env", action="append", default=[],
                    help="NAME=VALUE for every tessel phase (default at 50M and above: "
                         "TESSEL_CSR_CHUNK_MB=512 and TESSEL_FLUSH_MB=256)")
    ap.add_argument("--keep", action="store_true", help="keep the data and the databases")
    ap.add_argument("--timeline", action="store_true",
                    help="print each phase's error lines (TESSEL_LOAD_TIMING, TESSEL_BUILD_DEBUG) with RssAnon")
    ap.add_argument("--phase", help=argparse.SUPPRESS)
    ap.add_argument("--graph", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.phase:
        args.nodes = args.nodes or max(1, args.size // 10)
        run_phase(args)
        return
    os.nice(max(0, 5 - os.nice(0)))  # the machine is shared
    for size in [int(x) for x in (args.sizes or str(args.size)).split(",")]:
        run_size(args, size)


if __name__ == "__main__":
    main()
