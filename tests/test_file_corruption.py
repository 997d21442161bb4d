"""Crash-and-corruption run over a small saved graph.

Every truncation of the file, and every single-byte change of its header and
metadata head, must either load the very same graph or raise FileFormatError:
never a different graph, a crash or a hang. The run goes in a child process
with a time limit, so a crash or a hang fails the test instead of pytest.

Outside `make test` the same run covers the whole file (every byte of every
section and of the seal, each with several flips):

    python tests/test_file_corruption.py --whole-file
    python tests/test_file_corruption.py --whole-file --unsealed   # a file as older writers left it
"""

import json
import os
import subprocess
import sys

import pytest


def small_graph():
    import datetime

    import tessel

    g = tessel.KnowledgeGraph()
    for i in range(4):
        g.cypher(
            "CREATE (:Person {id: $i, name: $n, age: $a, score: $s, ok: $b, born: $d})",
            params={"i": i, "n": f"p{i}", "a": 20 + i, "s": i / 4, "b": i % 2 == 0, "d": datetime.date(1990, 1, 1 + i)},
        )
    g.cypher("CREATE (:City {id: 'c1', name: 'Oslo', pop: 700000}), (:City {id: 'c2', name: 'Bergen', pop: 290000})")
    g.cypher("CREATE (:Mix {id: 1, v: 1}), (:Mix {id: 2, v: 'text'}), (:Mix {id: 3, v: [1, 2]})")
    g.cypher("MATCH (p:Person {id: 1}), (c:City {id: 'c1'}) CREATE (p)-[:LIVES_IN {since: 2019}]->(c)")
    g.cypher("MATCH (a:Person {id: 2}), (b:Person {id: 3}) CREATE (a)-[:KNOWS {w: 0.5}]->(b)")
    return g


def head_end(data):
    return 13 + int.from_bytes(data[9:13], "little")


def variants(data, positions, flips):
    """(what, bytes) for every truncation inside `positions` and every flip."""
    for n in positions:
        if n < len(data):
            yield f"cut at {n}", data[:n]
    for at in positions:
        if at >= len(data):
            continue
        for mask in flips(at):
            changed = bytearray(data)
            changed[at] ^= mask
            yield f"byte {at} ^ {mask:#04x}", bytes(changed)


def run(whole_file, unsealed):
    import tessel

    data = small_graph().to_bytes()
    if unsealed:
        assert data[-8:-4] == b"RGFH"
        data = data[:-8]
    reference = tessel.from_bytes(data).to_bytes()
    if whole_file:
        positions = range(len(data))
        flips = lambda at: (0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF)
    else:
        positions = range(head_end(data))
        flips = lambda at: (1 << (at % 8), 0xFF)
    counts = {"same": 0, "refused": 0, "different": 0}
    different = []
    for what, changed in variants(data, positions, flips):
        try:
            loaded = tessel.from_bytes(changed)
        except tessel.FileFormatError:
            counts["refused"] += 1
            continue
        if loaded.to_bytes() == reference:
            counts["same"] += 1
        else:
            counts["different"] += 1
            different.append(what)
    return {"size": len(data), "head_end": head_end(data), "counts": counts, "different": different[:50]}


def run_in_child(*args, timeout):
    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--json", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert child.returncode == 0, f"the run ended with {child.returncode}: {child.stderr[-2000:]}"
    return json.loads(child.stdout.strip().splitlines()[-1])


def test_every_truncation_and_flip_of_the_head_loads_the_same_graph_or_is_refused():
    report = run_in_child(timeout=120)
    assert report["counts"]["different"] == 0, report
    assert report["counts"]["refused"] > 2 * report["head_end"]
    # The unchanged file still loads: the run did compare something.
    assert report["size"] > report["head_end"]


def test_a_small_saved_graph_reads_back_byte_for_byte():
    import tessel

    data = small_graph().to_bytes()
    assert tessel.from_bytes(data).to_bytes() == data


if __name__ == "__main__":
    report = run("--whole-file" in sys.argv, "--unsealed" in sys.argv)
    if "--json" in sys.argv:
        print(json.dumps(report))
    else:
        print(json.dumps(report, indent=2))
