"""The checksum record of a saved generation against the files it lists:
every entry must be the CRC-32 of each 64 KiB block of the file as it lies
on disk, however its writer produced it (linked, copied by the file system,
or written with its checksum computed on the way)."""

import os
import shutil
import zlib

import numpy as np
import pandas as pd
import pytest

import tessel

BLOCK = 1 << 16


def current_dir(root):
    return os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip())


def recorded(gen):
    lines = open(os.path.join(gen, "checksums.txt")).read().splitlines()
    assert lines[1] == f"block {BLOCK}"
    out = {}
    for line in lines:
        if line.startswith("file "):
            _, size, crcs, name = line.split(" ", 3)
            out[name] = (int(size), [] if crcs == "-" else crcs.split(","))
    return out


def on_disk(gen, block=BLOCK):
    out = {}
    for folder, _, names in os.walk(gen):
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, gen)
            if rel == "checksums.txt":
                continue
            data = open(path, "rb").read()
            out[rel] = (len(data), [f"{zlib.crc32(data[i:i + block]):08x}" for i in range(0, len(data), block)])
    return out


def assert_record_matches(root):
    gen = current_dir(root)
    want, got = on_disk(gen), recorded(gen)
    assert sorted(got) == sorted(want)
    wrong = {name: (got[name][0], want[name][0]) for name in want if got[name] != want[name]}
    assert wrong == {}


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    # Enough relationships that the endpoint records span several blocks and
    # are read block by block once opened.
    root = str(tmp_path_factory.mktemp("g") / "g")
    n, m = 20_000, 400_000
    rng = np.random.default_rng(3)
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": np.arange(n), "age": rng.integers(18, 90, n)}), "Person", "id")
    g.add_relationships(pd.DataFrame({"src": rng.integers(0, n, m), "dst": rng.integers(0, n, m)}), "KNOWS",
                        "Person", "src", "Person", "dst", distinct=True)
    g.save()
    g.close()
    assert os.path.getsize(os.path.join(current_dir(root), "seg_000", "edge_endpoints.bin")) > 5 * BLOCK
    return root, n, m


# Each round edits a fresh copy of the saved graph, saves it and checks the
# new generation's record and what it answers after a fresh open.
ROUNDS = {
    # New relationships between existing nodes: the endpoint records are the
    # old file's followed by the new ones.
    "relationships": ["UNWIND range(0, 49) AS i MATCH (a:Person {id: i * 7}), (b:Person {id: i * 11 + 3}) "
                      "CREATE (a)-[:KNOWS]->(b)"],
    # One relationship removed midway: the old records are kept up to it.
    "removal": ["MATCH (a:Person {id: 9000})-[r:KNOWS]->() WITH r LIMIT 1 DELETE r",
                "MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b)"],
    # New nodes with relationships to earlier ones: sealed into a segment.
    "seal": ["UNWIND range(0, 199) AS i CREATE (:Person {id: 20000 + i, age: 30})",
             "UNWIND range(0, 199) AS i MATCH (a:Person {id: 20000 + i}), (b:Person {id: i * 13}) "
             "CREATE (a)-[:KNOWS]->(b)"],
}


QUESTIONS = [
    "MATCH ()-[r]->() RETURN count(r) AS c",
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % 1000 = 14 RETURN a.id AS a, count(b) AS c ORDER BY a",
    "MATCH (a:Person) WHERE a.id >= 19990 RETURN a.id AS a, a.age AS age ORDER BY a",
]


@pytest.mark.parametrize("mix", sorted(ROUNDS))
def test_an_edited_save_records_the_checksums_of_the_files_as_they_lie(saved, tmp_path, mix):
    root, _, _ = saved
    copy = str(tmp_path / "copy")
    shutil.copytree(root, copy)
    g = tessel.load(copy)
    for q in ROUNDS[mix]:
        g.cypher(q)
    expected = [g.cypher(q).to_list() for q in QUESTIONS]
    g.save()
    assert_record_matches(copy)
    # The next save, unedited, links what this one wrote.
    g.save()
    assert_record_matches(copy)
    assert [g.cypher(q).to_list() for q in QUESTIONS] == expected
    g.close()
    assert [tessel.load(copy).cypher(q).to_list() for q in QUESTIONS] == expected


def test_a_generation_recorded_in_large_blocks_opens_and_is_checked_in_them(saved, tmp_path):
    """Generations written before the record's blocks were made smaller keep
    their 1 MiB blocks: they open, a damaged block is refused by its own
    bounds, and the next save records the new blocks."""
    root, _, _ = saved
    old = 1 << 20
    copy = str(tmp_path / "copy")
    shutil.copytree(root, copy)
    gen = current_dir(copy)
    body = f"tessel-generation-checksums 1\nblock {old}\n"
    for name, (size, crcs) in sorted(on_disk(gen, old).items(), key=lambda kv: kv[0].encode()):
        body += f"file {size} {','.join(crcs) or '-'} {name}\n"
    with open(os.path.join(gen, "checksums.txt"), "w") as f:
        f.write(body + f"end {zlib.crc32(body.encode()):08x}\n")
    sound = tessel.load(root)
    expected = [sound.cypher(q).to_list() for q in QUESTIONS]
    sound.close()

    damaged = str(tmp_path / "damaged")
    shutil.copytree(copy, damaged)
    endpoints = os.path.join(current_dir(damaged), "seg_000", "edge_endpoints.bin")
    with open(endpoints, "r+b") as f:
        f.seek(old + 100)
        byte = f.read(1)
        f.seek(old + 100)
        f.write(bytes([byte[0] ^ 0x20]))
    g = tessel.load(damaged)
    with pytest.raises(tessel.KgError) as refused:
        g.cypher(QUESTIONS[0]).to_list()
        g.cypher("MATCH (a)-[r]->(b) RETURN sum(b.id) AS s").to_list()
    assert f"is damaged: bytes {old} to {2 * old}" in str(refused.value)
    del g

    g = tessel.load(copy)
    assert [g.cypher(q).to_list() for q in QUESTIONS] == expected
    for q in ROUNDS["relationships"]:
        g.cypher(q)
    expected = [g.cypher(q).to_list() for q in QUESTIONS]
    g.save()
    assert_record_matches(copy)
    g.close()
    assert [tessel.load(copy).cypher(q).to_list() for q in QUESTIONS] == expected
