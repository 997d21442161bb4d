"""The edits a user makes to the social graph between two saves: about 1% of
the persons and 1% of the KNOWS relationships each time, as property SETs,
creations and deletions, so that every save and reopen the benchmarks time
writes a graph that changed since its last save, not one written before.

A plan is made once from the CSV files and applied forwards and backwards in
turn (`forward` on even rounds): forwards it
- adds 1 to the age of one set of persons and takes 1 from another set of
  the same size,
- adds 1 to `since` on one set of relationships and takes 1 from another set
  of the same size,
- deletes some relationships and creates as many new ones between other
  persons, with the same `since` values,
- moves some persons to new ids: each is deleted with its relationships and
  created again under its new id, with its properties and relationships;
backwards it undoes each step. Either way the counts and the sums of `age`
and `since` stay those of the loaded graph, so every round answers alike,
while the content (which node holds which value, which ids exist) changes
every round. The content check's figures for either state are worked out
here from the CSV files (expected_digest).
"""

from __future__ import annotations

import pathlib

import numpy as np
import pandas as pd

SHARE = 1 / 1000  # each kind of creation and deletion: 0.1% of the graph
SET_SHARE = 8 / 1000  # property SETs: 0.8% of the persons and of the relationships

_PLANS: dict[str, dict] = {}


def plan(data: pathlib.Path | str) -> dict:
    """The change plan of the CSV files under `data` (made once a process)."""
    key = str(data)
    if key not in _PLANS:
        _PLANS[key] = _make(pathlib.Path(data))
    return _PLANS[key]


def _make(data: pathlib.Path) -> dict:
    persons = pd.read_csv(data / "persons.csv")
    knows = pd.read_csv(data / "knows.csv")
    n, m = len(persons), len(knows)
    w = max(1, int(n * SHARE))
    src, dst, since = (knows[c].to_numpy() for c in ("src", "dst", "since"))

    # Persons moved to new ids: the highest ids (few relationships point at them).
    moved = np.arange(n - w, n)
    moved_set = set(moved.tolist())
    touches_moved = np.isin(src, moved) | np.isin(dst, moved)
    adjacent = np.flatnonzero(touches_moved)
    by_id = persons.set_index("id")
    people = [{"id": int(i), "name": str(by_id.at[i, "name"]), "age": int(by_id.at[i, "age"]),
               "city": str(by_id.at[i, "city"])} for i in moved]
    moved_rels = [{"s": int(src[k]), "t": int(dst[k]), "since": int(since[k])} for k in adjacent]

    # Age SETs: two halves of a run of persons in the middle of the id range.
    half_n = max(1, int(n * SET_SHARE) // 2)
    ages_up = list(range(n // 2, n // 2 + half_n))
    ages_down = list(range(n // 2 + half_n, n // 2 + 2 * half_n))

    # Relationship SETs, deletions and creations: relationships that touch
    # no moved person, in a random order fixed by the seed.
    free = np.flatnonzero(~touches_moved)
    rng = np.random.default_rng(20_241_231)
    picked = rng.choice(free, size=min(free.size, 2 * max(1, int(m * SET_SHARE) // 2) + max(1, int(m * SHARE))),
                        replace=False)
    half_m = max(1, int(m * SET_SHARE) // 2)
    up, down, gone = picked[:half_m], picked[half_m:2 * half_m], picked[2 * half_m:]

    def rels(idx):
        return [{"s": int(src[k]), "t": int(dst[k]), "since": int(since[k])} for k in idx]

    existing = set((src * n + dst).tolist())
    made = []
    for k in gone:
        s, t = int(src[k]), int(dst[k])
        for step in range(1, n):
            u = (t + step * 7919) % n
            if u != s and u not in moved_set and s * n + u not in existing:
                existing.add(s * n + u)
                made.append({"s": s, "t": u, "since": int(since[k])})
                break
    out = {
        "offset": n,  # a moved person's new id is its id + offset
        "people": people,
        "moved_rels": moved_rels,
        "ages_up": ages_up,
        "ages_down": ages_down,
        "since_up": rels(up),
        "since_down": rels(down),
        "deleted": rels(gone),
        "created": made,
        "persons": n,
        "knows": m,
    }
    out["digests"] = _digests(persons, knows, out)
    return out


def _digest(ids, ages, src, dst, since) -> list[int]:
    """What a graph answers to the content check: persons, the sum of their
    ages and of age * (id % 101); relationships, the sum of since and of
    since * ((source id + 2 * target id) % 101)."""
    return [int(len(ids)), int(ages.sum()), int((ages * (ids % 101)).sum()),
            int(len(src)), int(since.sum()), int((since * ((src + 2 * dst) % 101)).sum())]


def _digests(persons: pd.DataFrame, knows: pd.DataFrame, p: dict) -> list[list[int]]:
    """The content check's answer for the loaded graph and for the graph
    with the plan applied forwards, worked out from the CSV files: the
    engines' answers are compared with these, so nothing is read before a
    save (a read would leave the engine warmer than a user's edits do)."""
    ids, ages = persons["id"].to_numpy(), persons["age"].to_numpy()
    src, dst, since = (knows[c].to_numpy() for c in ("src", "dst", "since"))
    loaded = _digest(ids, ages, src, dst, since)
    n, off = p["persons"], p["offset"]
    moved = np.zeros(n, dtype=bool)
    moved[[q["id"] for q in p["people"]]] = True
    ages2 = ages.copy()
    ages2[p["ages_up"]] += 1
    ages2[p["ages_down"]] -= 1
    ids2 = np.where(moved, ids + off, ids)
    key = src * n + dst
    since2 = since.copy()
    for rows, d in ((p["since_up"], 1), (p["since_down"], -1)):
        at = np.searchsorted(key, [r["s"] * n + r["t"] for r in rows])  # the pairs are sorted by src, dst
        since2[at] += d
    keep = ~np.isin(key, [r["s"] * n + r["t"] for r in p["deleted"]])
    new = p["created"]
    src2 = np.concatenate([src[keep], [r["s"] for r in new]]).astype(np.int64)
    dst2 = np.concatenate([dst[keep], [r["t"] for r in new]]).astype(np.int64)
    since2 = np.concatenate([since2[keep], [r["since"] for r in new]]).astype(np.int64)
    src2 = np.where(src2 < n, np.where(moved[np.minimum(src2, n - 1)], src2 + off, src2), src2)
    dst2 = np.where(dst2 < n, np.where(moved[np.minimum(dst2, n - 1)], dst2 + off, dst2), dst2)
    return [loaded, _digest(ids2, ages2, src2, dst2, since2)]


def expected_digest(p: dict, forward_applied: bool) -> list[int]:
    """The content check's answer after a forward round (True) or after a
    backward one, which restores the loaded graph (False)."""
    return p["digests"][1 if forward_applied else 0]


def steps(p: dict, forward: bool) -> list[tuple[str, object]]:
    """The round's edits in order, each (kind, rows):
    ("age", (ids, delta)), ("since", (rows, delta)), ("delete_rels", rows),
    ("create_rels", rows), ("delete_persons", ids), ("create_persons", rows)."""
    sign = 1 if forward else -1
    off = p["offset"]
    here = p["people"] if not forward else [{**q, "id": q["id"] + off} for q in p["people"]]
    there = [q["id"] + off for q in p["people"]] if not forward else [q["id"] for q in p["people"]]
    moved_ids = {q["id"] for q in p["people"]}

    def moved(r):
        s, t = r["s"], r["t"]
        if forward:
            s = s + off if s in moved_ids else s
            t = t + off if t in moved_ids else t
        return {"s": s, "t": t, "since": r["since"]}

    return [
        ("age", (p["ages_up"], sign)),
        ("age", (p["ages_down"], -sign)),
        ("since", (p["since_up"], sign)),
        ("since", (p["since_down"], -sign)),
        ("delete_rels", p["deleted"] if forward else p["created"]),
        ("create_rels", p["created"] if forward else p["deleted"]),
        ("delete_persons", there),
        ("create_persons", here),
        ("create_rels", [moved(r) for r in p["moved_rels"]]),
    ]


# The edits as Cypher, in statements of at most BATCH_ROWS rows.
BATCH_ROWS = 4_000
CYPHER = {
    "age": "UNWIND $rows AS i MATCH (p:Person {id: i}) SET p.age = p.age + $d",
    "since": "UNWIND $rows AS r MATCH (a:Person {id: r.s})-[k:KNOWS]->(b:Person {id: r.t}) SET k.since = k.since + $d",
    "delete_rels": "UNWIND $rows AS r MATCH (a:Person {id: r.s})-[k:KNOWS]->(b:Person {id: r.t}) DELETE k",
    "create_rels": ("UNWIND $rows AS r MATCH (a:Person {id: r.s}), (b:Person {id: r.t}) "
                    "CREATE (a)-[:KNOWS {since: r.since}]->(b)"),
    "delete_persons": "UNWIND $rows AS i MATCH (p:Person {id: i}) DETACH DELETE p",
    "create_persons": "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, city: r.city})",
}


def cypher(p: dict, forward: bool):
    """The round's edits as (statement, parameters), in order."""
    for kind, rows in steps(p, forward):
        params = {}
        if kind in ("age", "since"):
            rows, params["d"] = rows
        for start in range(0, len(rows), BATCH_ROWS):
            yield CYPHER[kind], {**params, "rows": rows[start:start + BATCH_ROWS]}
