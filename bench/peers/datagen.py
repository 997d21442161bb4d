"""The social graph every engine loads: Person nodes (id, name, age, city) and
KNOWS relationships (src, dst, since), written once as CSV files and reused
by every engine and every run.

The output depends only on the size and the seed: the files are cached under
bench/data/<size>/ with a meta.json, and made again when that record differs.
"""

from __future__ import annotations

import json
import pathlib

import numpy as np
import pandas as pd

GENERATOR_VERSION = 1
SEED = 20_240_917

SIZES = {
    "tiny": (10_000, 100_000),
    "small": (100_000, 1_000_000),
    "large": (1_000_000, 10_000_000),
}

CITIES = [
    "Amsterdam", "Athens", "Barcelona", "Berlin", "Bogota", "Boston", "Brussels", "Budapest",
    "Cairo", "Chicago", "Copenhagen", "Delhi", "Dublin", "Edinburgh", "Helsinki", "Istanbul",
    "Jakarta", "Kyoto", "Lagos", "Lima", "Lisbon", "London", "Madrid", "Manila", "Melbourne",
    "Mexico City", "Montreal", "Mumbai", "Nairobi", "Osaka", "Oslo", "Paris", "Prague",
    "Rome", "Santiago", "Seoul", "Stockholm", "Sydney", "Toronto", "Vienna",
]

DEFAULT_SIZES = ["small", "large"]

LOOKUPS = 10_000
STARTS = 1_000


def _edges(rng: np.random.Generator, n: int, m: int) -> tuple[np.ndarray, np.ndarray]:
    """m distinct (src, dst) pairs without self-loops, sorted by src then dst.
    Sources are uniform; targets lean towards low ids, so some people are
    known by many (the hubs of a social graph)."""
    keys = np.empty(0, dtype=np.int64)
    while keys.size < m:
        want = int((m - keys.size) * 1.05) + 16
        src = rng.integers(0, n, size=want, dtype=np.int64)
        dst = np.minimum((n * rng.random(want) ** 2).astype(np.int64), n - 1)
        keep = src != dst
        keys = np.unique(np.concatenate([keys, src[keep] * n + dst[keep]]))
    if keys.size > m:
        keys = np.sort(rng.choice(keys, size=m, replace=False))
    return keys // n, keys % n


def _params(rng: np.random.Generator, n: int, src: np.ndarray) -> dict:
    out_degree = np.bincount(src, minlength=n)
    candidates = np.flatnonzero(out_degree >= 5)
    return {
        "lookup_ids": rng.integers(0, n, size=LOOKUPS).tolist(),
        "start_ids": rng.choice(n, size=min(STARTS, n), replace=False).tolist(),
        "reach_id": int(rng.choice(candidates)),
    }


def generate(size: str, root: pathlib.Path) -> pathlib.Path:
    """Writes (or finds cached) persons.csv, knows.csv and params.json for
    `size` under root/size and returns that directory."""
    n, m = SIZES[size]
    out = root / size
    meta = {"version": GENERATOR_VERSION, "seed": SEED, "persons": n, "knows": m}
    meta_path = out / "meta.json"
    if meta_path.exists() and json.loads(meta_path.read_text()) == meta:
        return out
    out.mkdir(parents=True, exist_ok=True)
    meta_path.unlink(missing_ok=True)

    rng = np.random.default_rng(SEED)
    persons = pd.DataFrame({
        "id": np.arange(n, dtype=np.int64),
        "name": [f"Person {i}" for i in range(n)],
        "age": rng.integers(18, 81, size=n, dtype=np.int64),
        "city": np.array(CITIES, dtype=object)[rng.integers(0, len(CITIES), size=n)],
    })
    src, dst = _edges(rng, n, m)
    knows = pd.DataFrame({"src": src, "dst": dst,
                          "since": rng.integers(1990, 2025, size=m, dtype=np.int64)})
    persons.to_csv(out / "persons.csv", index=False)
    knows.to_csv(out / "knows.csv", index=False)
    (out / "params.json").write_text(json.dumps(_params(rng, n, src)))
    meta_path.write_text(json.dumps(meta))  # last: marks the set complete
    return out
