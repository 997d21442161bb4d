"""One adapter per engine. Each loads the shared CSV files by that engine's
fastest documented path and answers every workload in a form that can be
compared across engines (counts, sums, id lists).

A workload an engine cannot run raises NotYet with the reason; one that runs
past its deadline raises TimedOut. Every engine lives in its own process
(the two column-store peers cannot share one interpreter), so an adapter
may keep module-level state freely.
"""

from __future__ import annotations

import hashlib
import heapq
import pathlib
import pickle
import shutil
import time

import pandas as pd

from peers import changes

BATCH_ROWS = 4_000  # rows per UNWIND statement; larger ones are slow today


class NotYet(Exception):
    """The engine has no way to run this workload yet."""


class TimedOut(Exception):
    """The workload ran past its deadline."""


def _left(deadline: float) -> float:
    left = deadline - time.perf_counter()
    if left <= 0:
        raise TimedOut()
    return left


def _left_ms(deadline: float) -> int:
    # Plain comparisons: this runs once per statement of every Cypher peer,
    # and the min()/max() builtins cost more than the statement's own call.
    left = deadline - time.perf_counter()
    if left <= 0:
        raise TimedOut()
    if left > 86_400.0:
        return 86_400_000
    ms = int(left * 1000)
    return ms if ms > 1 else 1


# Statements a repeated-statement loop runs between two looks at the clock:
# each block's statements share the milliseconds left at its start as their
# time-out (a block takes about a millisecond, the deadline minutes).
CALLS_PER_CHECK = 100


def _blocks(values, deadline):
    """`values` a block at a time, each with the milliseconds left at its start."""
    for start in range(0, len(values), CALLS_PER_CHECK):
        yield _left_ms(deadline), values[start:start + CALLS_PER_CHECK]


def names_digest(names) -> str:
    return hashlib.sha1("\n".join(str(n) for n in names).encode()).hexdigest()[:16]


def agg_answer(rows) -> list:
    return sorted([str(city), int(count), round(float(avg), 6)] for city, count, avg in rows)


def funcagg_answer(rows) -> list:
    # some engines give integer sums as decimals
    return sorted([str(city), int(count), int(dist), int(size)] for city, count, dist, size in rows)


# Cypher shared by the engines that speak it.
Q_NODE_COUNT = "MATCH (p:Person) RETURN count(p)"
Q_REL_COUNT = "MATCH (:Person)-[k:KNOWS]->(:Person) RETURN count(k)"
Q_AGG = "MATCH (p:Person) WHERE p.age > 30 RETURN p.city, count(*), avg(p.age)"
Q_LOOKUP = "MATCH (p:Person {id: $id}) RETURN p.name"
Q_HOP1 = "UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN count(q)"
Q_HOP2 = ("UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
          "WITH p, count(DISTINCT q) AS c RETURN sum(c)")
Q_TOPK = "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id ASC LIMIT 10"
Q_REACH = ("MATCH (a:Person {id: $id})-[:KNOWS*1..3]->(b:Person) WHERE b.id <> a.id "
           "RETURN count(DISTINCT b)")
Q_OPTCOUNT = ("MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) WITH p, count(q) AS c "
              "RETURN count(*), sum(c)")
Q_CHAIN2 = "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*)"
Q_ANCHORED = "MATCH (p:Person {id: $id})-[:KNOWS]->(q:Person) RETURN count(q)"
Q_UNION = ("MATCH (p:Person) WHERE p.age < 30 RETURN p.id AS id "
           "UNION MATCH (p:Person) WHERE p.city = 'Paris' RETURN p.id AS id")
Q_MERGE = "UNWIND $rows AS r MERGE (t:Item {id: r}) RETURN count(t)"
Q_DETACH = "MATCH (p:Person) WHERE p.id >= $lo AND p.id < $hi DETACH DELETE p"
Q_FUNCAGG = ("MATCH (p:Person) WHERE p.age > 30 AND toLower(p.name) ENDS WITH '7' "
             "RETURN toUpper(p.city) AS c, count(*), sum(abs(p.age - 50)), sum(size(p.name))")
Q_COUNT_ALL = "MATCH (n) RETURN count(n)"
Q_COUNT_EDGES = "MATCH ()-[r]->() RETURN count(r)"
Q_EXISTS = "MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(:Person) } RETURN count(p)"
Q_COUNT_SUB = ("MATCH (p:Person) WITH p, COUNT { MATCH (p)-[:KNOWS]->(:Person) } AS c "
               "WHERE c > 10 RETURN count(*)")
MERGE_ROWS = 100_000
Q_CREATE = "UNWIND $rows AS r CREATE (:Tag {id: r.id, name: r.name})"
CREATE_ROWS = 1_000_000


# The edits made between two saves (peers/changes.py), and the content the
# reopened graph is compared with: counts, sums, and sums weighted by id so
# that a value found on another node or relationship shows (the same figures
# changes.py works out from the CSV files).
Q_DIGEST_NODES = "MATCH (p:Person) RETURN count(p), sum(p.age), sum(p.age * (p.id % 101))"
Q_DIGEST_RELS = ("MATCH (a:Person)-[k:KNOWS]->(b:Person) "
                 "RETURN count(k), sum(k.since), sum(k.since * ((a.id + 2 * b.id) % 101))")


def change_plan(p: dict) -> dict:
    return changes.plan(p["data_dir"])


def digest_answer(nodes, rels) -> list:
    return [int(v or 0) for v in list(nodes) + list(rels)]


def checked_content(expected: list, after: list) -> list:
    """What a reopened graph answers: its counts and sums (alike in every
    round), and whether it holds what the edited graph held before the save
    (worked out from the CSV files and the edits, changes.expected_digest)."""
    return [after[0], after[1], after[3], after[4], after == expected]


def create_rows(round_: int) -> list[dict]:
    """The round's 1,000,000 rows to create, each a map with a fresh id (the
    column-store peers key the table by it)."""
    base = round_ * CREATE_ROWS
    return [{"id": base + i, "name": f"tag{i}"} for i in range(CREATE_ROWS)]


def detach_slice(p: dict, round_: int) -> tuple[int, int]:
    """The round's tenth of the person ids (every run deletes fresh persons)."""
    tenth = max(1, p["persons"] // 10)
    return round_ * tenth, (round_ + 1) * tenth


class CypherEngine:
    """Workloads written once in Cypher; subclasses supply `query`, which
    returns all rows as lists and raises TimedOut past the deadline."""

    load_path = "COPY FROM"

    def missing(self, workload: str) -> str | None:
        """Why this engine cannot run `workload` yet, or None."""
        return None

    def query(self, text: str, params: dict | None, deadline: float) -> list[list]:
        raise NotImplementedError

    def scalar(self, text, params, deadline):
        rows = self.query(text, params, deadline)
        return rows[0][0] if rows else None

    def scalars(self, text, name, values, timeout_ms):
        """The first cell of `text` run once per value, bound to $name, each
        run given `timeout_ms`: what the repeated-statement workloads call
        per block."""
        deadline = time.perf_counter() + timeout_ms / 1000
        return [self.scalar(text, {name: v}, deadline) for v in values]

    def counts(self, deadline):
        return [int(self.scalar(Q_NODE_COUNT, None, deadline) or 0),
                int(self.scalar(Q_REL_COUNT, None, deadline) or 0)]

    def agg(self, p, deadline):
        return agg_answer(self.query(Q_AGG, None, deadline))

    def lookup(self, p, deadline):
        names = []
        for left, block in _blocks(p["lookup_ids"], deadline):
            names += self.scalars(Q_LOOKUP, "id", block, left)
        return names_digest(names)

    def hop1(self, p, deadline):
        return int(self.scalar(Q_HOP1, {"ids": p["start_ids"]}, deadline) or 0)

    def hop2(self, p, deadline):
        return int(self.scalar(Q_HOP2, {"ids": p["start_ids"]}, deadline) or 0)

    def topk(self, p, deadline):
        return [int(r[0]) for r in self.query(Q_TOPK, None, deadline)]

    def reach3(self, p, deadline):
        return int(self.scalar(Q_REACH, {"id": p["reach_id"]}, deadline) or 0)

    def optcount(self, p, deadline):
        return [int(v or 0) for v in self.query(Q_OPTCOUNT, None, deadline)[0]]

    def chain2(self, p, deadline):
        return int(self.scalar(Q_CHAIN2, None, deadline) or 0)

    def anchored(self, p, deadline):
        total = 0
        for left, block in _blocks(p["start_ids"], deadline):
            total += sum(int(c or 0) for c in self.scalars(Q_ANCHORED, "id", block, left))
        return total

    def union(self, p, deadline):
        return len(self.query(Q_UNION, None, deadline))

    def funcagg(self, p, deadline):
        return funcagg_answer(self.query(Q_FUNCAGG, None, deadline))

    def countall(self, p, deadline):
        return [int(self.scalar(q, None, deadline) or 0) for q in (Q_COUNT_ALL, Q_NODE_COUNT, Q_COUNT_EDGES)]

    def exists(self, p, deadline):
        return int(self.scalar(Q_EXISTS, None, deadline) or 0)

    def countsub(self, p, deadline):
        return int(self.scalar(Q_COUNT_SUB, None, deadline) or 0)

    def merge100k(self, p, deadline):
        # Every run merges fresh ids, so each run creates its 100,000 nodes.
        round_ = getattr(self, "_merge_round", 0)
        self._merge_round = round_ + 1
        rows = list(range(round_ * MERGE_ROWS, (round_ + 1) * MERGE_ROWS))
        return int(self.scalar(Q_MERGE, {"rows": rows}, deadline) or 0)

    def create1m_setup(self, p):
        # The rows are built, and the last round's freed, before the clock
        # starts: the figure is the statement's, parameter conversion included.
        round_ = getattr(self, "_create_round", 0)
        self._create_round = round_ + 1
        self._create_rows = None
        self._create_rows = create_rows(round_)

    def create1m(self, p, deadline):
        self.query(Q_CREATE, {"rows": self._create_rows}, deadline)
        return len(self._create_rows)

    def detach10(self, p, deadline):
        round_ = getattr(self, "_detach_round", 0)
        self._detach_round = round_ + 1
        lo, hi = detach_slice(p, round_)
        self.query(Q_DETACH, {"lo": lo, "hi": hi}, deadline)
        return hi - lo

    def change(self, p, **on):
        """One round of edits (forwards on even rounds, backwards on odd
        ones; the round count is the engine's, shared by every workload)."""
        round_ = getattr(self, "_change_round", 0)
        self._change_round = round_ + 1
        deadline = time.perf_counter() + 3600
        forward = round_ % 2 == 0
        for text, params in changes.cypher(change_plan(p), forward=forward):
            self.query(text, params, deadline, **on)
        self._expected = changes.expected_digest(change_plan(p), forward)

    def digest(self, **on):
        deadline = time.perf_counter() + 3600
        return digest_answer(self.query(Q_DIGEST_NODES, None, deadline, **on)[0],
                             self.query(Q_DIGEST_RELS, None, deadline, **on)[0])


class Tessel(CypherEngine):
    name = "tessel"

    def __init__(self, threads: int, work: pathlib.Path):
        import tessel  # thread count comes from TESSEL_QUERY_THREADS, set by the runner

        self.mod = tessel
        self.work = work
        # Queries run on the query pool only when asked; the 1-thread run
        # stays on the calling thread.
        self.parallel = threads > 1
        self.details: dict[str, list[dict]] = {}
        self.g = tessel.KnowledgeGraph()
        # Analytical queries here legitimately touch more rows than the
        # interactive safety ceiling allows.
        self.g.set_default_max_work_units(1 << 62)

    def version(self):
        return self.mod.__version__

    disable_optimizer = False

    def _view(self, text, params, deadline, g=None):
        try:
            return (g or self.g).cypher(text, params=params or {}, timeout_ms=_left_ms(deadline),
                                        parallel=self.parallel, disable_optimizer=self.disable_optimizer)
        except self.mod.CypherTimeoutError as exc:
            raise TimedOut() from exc

    def query(self, text, params, deadline, g=None):
        return [list(row.values()) for row in self._view(text, params, deadline, g)]

    def scalar(self, text, params, deadline):
        # The result view's documented first-cell read: no row dicts built
        # (written out rather than through _view: one Python frame less).
        try:
            view = self.g.cypher(text, params=params or {}, timeout_ms=_left_ms(deadline), parallel=self.parallel,
                                 disable_optimizer=self.disable_optimizer)
        except self.mod.CypherTimeoutError as exc:
            raise TimedOut() from exc
        return view.scalar()

    def scalars(self, text, name, values, timeout_ms):
        # The loop an application writes around one statement: the method
        # and the options read once, each answer's first cell read by the
        # view's documented scalar().
        cypher, parallel, off = self.g.cypher, self.parallel, self.disable_optimizer
        try:
            return [cypher(text, params={name: v}, timeout_ms=timeout_ms, parallel=parallel,
                           disable_optimizer=off).scalar() for v in values]
        except self.mod.CypherTimeoutError as exc:
            raise TimedOut() from exc

    def _batches(self, text, frame, columns, deadline, progress):
        cols = [frame[c].tolist() for c in columns]
        total = len(frame)
        for start in range(0, total, BATCH_ROWS):
            rows = [dict(zip(columns, vals)) for vals in
                    zip(*(c[start:start + BATCH_ROWS] for c in cols))]
            self.query(text, {"rows": rows}, deadline)
            progress(min(total, start + BATCH_ROWS))

    def load_nodes(self, data, deadline, progress):
        persons = pd.read_csv(data / "persons.csv")
        if hasattr(self.g, "add_nodes"):
            self.load_path = "add_nodes() / add_relationships()"
            self.g.add_nodes(persons, "Person", "id")
            progress(len(persons))
            return
        self.load_path = f"UNWIND $rows statements of {BATCH_ROWS:,} rows"
        self._batches("UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, city: r.city})",
                      persons, ["id", "name", "age", "city"], deadline, progress)

    def load_rels(self, data, deadline, progress):
        knows = pd.read_csv(data / "knows.csv")
        if hasattr(self.g, "add_relationships"):
            self.g.add_relationships(knows, "KNOWS", "Person", "src", "Person", "dst")
            progress(len(knows))
            return
        self._batches("UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) "
                      "CREATE (a)-[:KNOWS {since: r.since}]->(b)",
                      knows, ["src", "dst", "since"], deadline, progress)

    def missing(self, workload):
        if workload == "save_reopen" and not (hasattr(self.g, "save") and hasattr(self.mod, "load")):
            return "KnowledgeGraph.save() and tessel.load() are not in the module yet"
        return None

    def save_reopen_setup(self, p):
        # Off the clock: 1% of the graph edited since its last save.
        if self.missing("save_reopen"):
            return
        self.change(p)

    def save_reopen_verify(self, p):
        # The reopened graph goes once checked, as it went when the run
        # returned before the check joined it.
        reopened, self._reopened = self._reopened, None
        return checked_content(self._expected, self.digest(g=reopened))

    def save_reopen(self, p, deadline):
        reason = self.missing("save_reopen")
        if reason:
            raise NotYet(reason)
        path = self.work / "graph.tqz"
        began = time.perf_counter()
        self.g.save(str(path))
        saved = time.perf_counter()
        reopened = self.mod.load(str(path))
        # The file's save and load timed apart: the load's speed in bytes of
        # file a second is a figure of its own in the report.
        self.details.setdefault("save_reopen", []).append(
            {"file_bytes": path.stat().st_size, "save_s": saved - began, "load_s": time.perf_counter() - saved})
        reopened.set_default_max_work_units(1 << 62)
        self._reopened = reopened
        return [int(self.query(Q_NODE_COUNT, None, deadline, reopened)[0][0]),
                int(self.query(Q_REL_COUNT, None, deadline, reopened)[0][0])]

    def checkpoint_reopen_setup(self, p):
        # Off the clock: the first time, the graph as a disk graph in a
        # directory of its own, made from a file of it so that the graph the
        # other workloads read stays in memory, then opened as an
        # application opens it; every time, 1% of it edited since its last
        # checkpoint.
        if getattr(self, "disk_g", None) is None:
            self._make_disk_graph()
        self.change(p, g=self.disk_g)

    def checkpoint_reopen_verify(self, p):
        checked = checked_content(self._expected, self.digest(g=self.disk_g))
        # Closed and opened again (nothing to publish): the next run starts
        # from a graph that only its edits touched, not the check's reads.
        self.disk_g.close()
        self.disk_g = None
        self.disk_g = self.mod.load(str(self.disk_dir))
        self.disk_g.set_default_max_work_units(1 << 62)
        return checked

    def _make_disk_graph(self):
        staged = self.work / "staged.tqz"
        self.g.save(str(staged))
        converted = self.mod.load(str(staged))
        self.disk_dir = self.work / "disk-graph"
        converted.enable_disk_mode(str(self.disk_dir))
        converted.close()
        del converted
        staged.unlink()
        self.disk_g = self.mod.load(str(self.disk_dir))
        self.disk_g.set_default_max_work_units(1 << 62)

    def checkpoint_reopen(self, p, deadline):
        # The graph already lives on disk, as the column stores' databases
        # do: close() publishes what changed since the generation was written
        # (the round's edits) and gives the directory up; reopening maps it.
        self.disk_g.close()
        self.disk_g = None  # the closed graph goes before the reopen, as the peers' does
        self.disk_g = self.mod.load(str(self.disk_dir))
        self.disk_g.set_default_max_work_units(1 << 62)
        return [int(self.query(Q_NODE_COUNT, None, deadline, self.disk_g)[0][0]),
                int(self.query(Q_REL_COUNT, None, deadline, self.disk_g)[0][0])]


class TesselUnoptimised(Tessel):
    """The same statements with the optimizer off: every pass disabled, the
    plan as written."""

    name = "tessel-unoptimised"
    disable_optimizer = True
    skips = {"checkpoint_reopen": "tessel's storage, timed in its own column"}


class TesselFluent(Tessel):
    """The same graph and answers as `Tessel`, each workload a fluent chain
    instead of a Cypher statement (the load, its counts and save and reopen
    stay as they are)."""

    name = "tessel-fluent"
    skips = {"checkpoint_reopen": "tessel's storage, timed in its own column"}

    def agg(self, p, deadline):
        stats = self.g.select("Person").where({"age": {">": 30}}).statistics("age", group_by="city")
        return agg_answer((city, s["count"], s["mean"]) for city, s in stats.items())

    def lookup(self, p, deadline):
        names = []
        for k, i in enumerate(p["lookup_ids"]):
            if k % 100 == 0:
                _left(deadline)
            node = self.g.node("Person", i)
            names.append(node["name"] if node else None)
        return names_digest(names)

    def _starts(self, ids):
        return self.g.select("Person").where({"id": {"in": ids}})

    def hop1(self, p, deadline):
        return len(self._starts(p["start_ids"]).traverse("KNOWS", direction="outgoing"))

    def hop2(self, p, deadline):
        # new_level=False keeps each start's group, so a node is counted once per start
        one = self._starts(p["start_ids"]).traverse("KNOWS", direction="outgoing")
        return len(one.traverse("KNOWS", direction="outgoing", new_level=False))

    def topk(self, p, deadline):
        return [int(i) for i in self.g.select("Person", sort=[("age", False), ("id", True)], limit=10).ids()]

    def reach3(self, p, deadline):
        start = self._starts([p["reach_id"]])
        one = start.traverse("KNOWS", direction="outgoing")
        two = one.traverse("KNOWS", direction="outgoing", new_level=False)
        three = two.traverse("KNOWS", direction="outgoing", new_level=False)
        return len(one.union(two).union(three).difference(start))


class ColumnStorePeer(CypherEngine):
    """The two peers that share one Python API: an on-disk database, bulk
    loaded with COPY FROM, threads set on the database and the connection."""

    module_name = ""

    def __init__(self, threads: int, work: pathlib.Path):
        import importlib

        self.mod = importlib.import_module(self.module_name)
        self.threads = threads
        self.path = work / f"{self.module_name}.db"
        if self.path.is_dir():
            shutil.rmtree(self.path)
        else:
            self.path.unlink(missing_ok=True)
        self._open()
        self.conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, age INT64, city STRING, "
                          "PRIMARY KEY(id))")
        self.conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, since INT64)")
        self.conn.execute("CREATE NODE TABLE Item(id INT64, PRIMARY KEY(id))")
        self.conn.execute("CREATE NODE TABLE Tag(id INT64, name STRING, PRIMARY KEY(id))")

    def _open(self):
        self.db = self.mod.Database(str(self.path), max_num_threads=self.threads)
        self.conn = self.mod.Connection(self.db, num_threads=self.threads)
        self.prepared = {}

    def _close(self):
        self.conn.close()
        self.db.close()

    def version(self):
        return self.mod.__version__

    def query(self, text, params, deadline):
        self.conn.set_query_timeout(_left_ms(deadline))
        return self._run(text, params)

    def scalars(self, text, name, values, timeout_ms):
        # The block's statements share one time-out, set once.
        self.conn.set_query_timeout(timeout_ms)
        out = []
        for v in values:
            rows = self._run(text, {name: v})
            out.append(rows[0][0] if rows else None)
        return out

    def _run(self, text, params):
        try:
            if params:
                # Repeated parameterised queries go through the documented
                # prepared-statement path, as an application would run them.
                prepared = self.prepared.get(text)
                if prepared is None:
                    prepared = self.prepared[text] = self.conn.prepare(text)
                result = self.conn.execute(prepared, params)
            else:
                result = self.conn.execute(text)
        except RuntimeError as exc:
            if "interrupt" in str(exc).lower() or "timeout" in str(exc).lower():
                raise TimedOut() from exc
            raise
        return result.get_all()

    def _copy(self, table, csv, deadline, progress):
        text = str(csv.resolve())
        if "'" in text or "\\" in text:
            raise ValueError(f"data path not usable in COPY: {text}")
        self.query(f"COPY {table} FROM '{text}' (HEADER=true)", None, deadline)
        progress(None)

    def load_nodes(self, data, deadline, progress):
        self._copy("Person", data / "persons.csv", deadline, progress)

    def load_rels(self, data, deadline, progress):
        self._copy("KNOWS", data / "knows.csv", deadline, progress)

    def lookup(self, p, deadline):
        # These peers plan an integer key given as a parameter as a scan of
        # the table; written into the statement it takes the primary-key
        # index, the fastest path an application has.
        names = []
        for left, block in _blocks(p["lookup_ids"], deadline):
            self.conn.set_query_timeout(left)
            for i in block:
                rows = self._run(f"MATCH (p:Person) WHERE p.id = {int(i)} RETURN p.name", None)
                names.append(rows[0][0] if rows else None)
        return names_digest(names)

    def save_reopen(self, p, deadline):
        # The database already lives on disk: saving is a checkpoint and a
        # close; reopening is a fresh Database on the same path.
        self.query("CHECKPOINT", None, deadline)
        self._close()
        self._open()
        return self.counts(deadline)

    def save_reopen_setup(self, p):
        self.change(p)

    def save_reopen_verify(self, p):
        checked = checked_content(self._expected, self.digest())
        # Closed and opened again, as tessel's disk graph is after its check.
        self._close()
        self._open()
        return checked

    # Saving and reopening is already the checkpoint of the database on disk.
    checkpoint_reopen = save_reopen
    checkpoint_reopen_setup = save_reopen_setup
    checkpoint_reopen_verify = save_reopen_verify


class Kuzu(ColumnStorePeer):
    name = module_name = "kuzu"


class Ladybug(ColumnStorePeer):
    name = module_name = "ladybug"


class NetworkX:
    """The in-memory reference: a DiGraph keyed by person id, workloads in
    plain Python. Single-threaded by nature."""

    name = "networkx"
    skips = {"checkpoint_reopen": "no on-disk graph"}
    load_path = "add_nodes_from() / add_edges_from()"

    def missing(self, workload):
        return None

    def __init__(self, threads: int, work: pathlib.Path):
        import networkx

        self.nx = networkx
        self.work = work
        self.g = networkx.DiGraph()

    def version(self):
        return self.nx.__version__

    def load_nodes(self, data, deadline, progress):
        f = pd.read_csv(data / "persons.csv")
        self.g.add_nodes_from(
            (i, {"name": n, "age": a, "city": c})
            for i, n, a, c in zip(f["id"].tolist(), f["name"].tolist(), f["age"].tolist(), f["city"].tolist()))
        progress(len(f))

    def load_rels(self, data, deadline, progress):
        f = pd.read_csv(data / "knows.csv")
        self.g.add_edges_from(
            (s, d, {"since": y}) for s, d, y in zip(f["src"].tolist(), f["dst"].tolist(), f["since"].tolist()))
        progress(len(f))

    def counts(self, deadline):
        return [self.g.number_of_nodes(), self.g.number_of_edges()]

    def agg(self, p, deadline):
        groups: dict[str, list[int]] = {}
        for _, attrs in self.g.nodes(data=True):
            if attrs["age"] > 30:
                acc = groups.setdefault(attrs["city"], [0, 0])
                acc[0] += 1
                acc[1] += attrs["age"]
        return agg_answer((c, n, s / n) for c, (n, s) in groups.items())

    def lookup(self, p, deadline):
        nodes = self.g.nodes
        return names_digest(nodes[i]["name"] if i in nodes else None for i in p["lookup_ids"])

    def hop1(self, p, deadline):
        succ = self.g.succ
        return sum(len(succ[i]) for i in p["start_ids"] if i in succ)

    def hop2(self, p, deadline):
        succ = self.g.succ
        total = 0
        for i in p["start_ids"]:
            seen = set()
            for mid in succ.get(i, ()):
                seen.update(succ[mid])
            total += len(seen)
        return total

    def topk(self, p, deadline):
        return [i for _, i in heapq.nsmallest(10, ((-a["age"], i) for i, a in self.g.nodes(data=True)))]

    def reach3(self, p, deadline):
        dist = self.nx.single_source_shortest_path_length(self.g, p["reach_id"], cutoff=3)
        return len(dist) - 1  # the start itself is at distance 0

    def optcount(self, p, deadline):
        succ = self.g.succ
        return [self.g.number_of_nodes(), sum(len(succ[i]) for i in self.g.nodes)]

    def chain2(self, p, deadline):
        # paths a->b->c: for every middle node, in-degree times out-degree
        return sum(self.g.in_degree(b) * self.g.out_degree(b) for b in self.g.nodes)

    def anchored(self, p, deadline):
        succ = self.g.succ
        return sum(len(succ[i]) for i in p["start_ids"] if i in succ)

    def union(self, p, deadline):
        return len({i for i, a in self.g.nodes(data=True) if a["age"] < 30 or a["city"] == "Paris"})

    def funcagg(self, p, deadline):
        groups: dict[str, list[int]] = {}
        for _, a in self.g.nodes(data=True):
            if a["age"] > 30 and a["name"].lower().endswith("7"):
                acc = groups.setdefault(a["city"].upper(), [0, 0, 0])
                acc[0] += 1
                acc[1] += abs(a["age"] - 50)
                acc[2] += len(a["name"])
        return funcagg_answer((c, n, d, s) for c, (n, d, s) in groups.items())

    def countall(self, p, deadline):
        n = self.g.number_of_nodes()
        return [n, n, self.g.number_of_edges()]

    def exists(self, p, deadline):
        succ = self.g.succ
        return sum(1 for i in self.g.nodes if succ[i])

    def countsub(self, p, deadline):
        succ = self.g.succ
        return sum(1 for i in self.g.nodes if len(succ[i]) > 10)

    def merge100k(self, p, deadline):
        # Items live apart from the persons (the other engines keep them in
        # their own table or label).
        items = self.__dict__.setdefault("items", {})
        round_ = self.__dict__.get("merge_round", 0)
        self.merge_round = round_ + 1
        for r in range(round_ * MERGE_ROWS, (round_ + 1) * MERGE_ROWS):
            items.setdefault(r, {"id": r})
        return MERGE_ROWS

    def create1m_setup(self, p):
        round_ = self.__dict__.get("create_round", 0)
        self.create_round = round_ + 1
        self.create_rows = None
        self.create_rows = create_rows(round_)

    def create1m(self, p, deadline):
        # Tags live in a graph of their own, as the other engines keep them
        # under their own label or table.
        tags = self.__dict__.setdefault("tags", self.nx.DiGraph())
        tags.add_nodes_from((r["id"], {"name": r["name"]}) for r in self.create_rows)
        return len(self.create_rows)

    def detach10(self, p, deadline):
        round_ = self.__dict__.get("detach_round", 0)
        self.detach_round = round_ + 1
        lo, hi = detach_slice(p, round_)
        self.g.remove_nodes_from(range(lo, hi))
        return hi - lo

    def save_reopen_setup(self, p):
        round_ = self.__dict__.get("change_round", 0)
        self.change_round = round_ + 1
        g = self.g
        for kind, rows in changes.steps(change_plan(p), forward=round_ % 2 == 0):
            if kind == "age":
                ids, d = rows
                for i in ids:
                    if i in g:
                        g.nodes[i]["age"] += d
            elif kind == "since":
                rows, d = rows
                for r in rows:
                    if g.has_edge(r["s"], r["t"]):
                        g.edges[r["s"], r["t"]]["since"] += d
            elif kind == "delete_rels":
                g.remove_edges_from((r["s"], r["t"]) for r in rows if g.has_edge(r["s"], r["t"]))
            elif kind == "create_rels":
                g.add_edges_from((r["s"], r["t"], {"since": r["since"]}) for r in rows
                                 if r["s"] in g and r["t"] in g)
            elif kind == "delete_persons":
                g.remove_nodes_from(rows)
            else:
                g.add_nodes_from((r["id"], {"name": r["name"], "age": r["age"], "city": r["city"]}) for r in rows)
        self._expected = changes.expected_digest(change_plan(p), round_ % 2 == 0)

    def digest(self, g):
        nodes = [g.number_of_nodes(), sum(a["age"] for _, a in g.nodes(data=True)),
                 sum(a["age"] * (i % 101) for i, a in g.nodes(data=True))]
        rels = [g.number_of_edges(), sum(a["since"] for _, _, a in g.edges(data=True)),
                sum(a["since"] * ((s + 2 * t) % 101) for s, t, a in g.edges(data=True))]
        return digest_answer(nodes, rels)

    def save_reopen_verify(self, p):
        reopened, self._reopened = self._reopened, None
        return checked_content(self._expected, self.digest(reopened))

    def save_reopen(self, p, deadline):
        path = self.work / "networkx.pickle"
        with open(path, "wb") as f:
            pickle.dump(self.g, f, protocol=pickle.HIGHEST_PROTOCOL)
        with open(path, "rb") as f:
            g = pickle.load(f)
        self._reopened = g
        return [g.number_of_nodes(), g.number_of_edges()]


ENGINES = {"tessel": Tessel, "tessel-unoptimised": TesselUnoptimised, "tessel-fluent": TesselFluent, "kuzu": Kuzu, "ladybug": Ladybug, "networkx": NetworkX}
