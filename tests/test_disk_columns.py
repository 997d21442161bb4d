"""The column files of a disk generation: one mapped column file per node type,
a raw column sidecar for a type a column file cannot hold, and the column
metadata that describes them, written by every save and read on reopen."""

import datetime
import json
import os
import pathlib
import tarfile

import pytest

import tessel


def current_dir(root):
    return os.path.join(root, "generations", open(os.path.join(root, "CURRENT")).read().strip())


def fnv1a(name):
    h = 0xCBF29CE484222325
    for b in name.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def answers(g):
    return (
        g.cypher("MATCH (p:P) RETURN p.id AS id, p.title AS t, p.age AS a, p.score AS s, p.nick AS n, p.ok AS ok, "
                 "p.born AS b ORDER BY id").to_list(),
        g.cypher("MATCH (q:Q) RETURN q.id AS id, q.title AS t, q.tag AS tag ORDER BY id").to_list(),
        g.cypher("MATCH (p:P)-[r:R]->(q:Q) RETURN p.id AS p, r.w AS w, q.id AS q ORDER BY p").to_list(),
        g.cypher("MATCH (p:P {id: 7}) RETURN p.title AS t").to_list(),
    )


def build(root):
    """Numeric ids with typed columns (P), text ids with a column of mixed
    values (Q), relationships between them, one node removed."""
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.cypher("UNWIND range(1, 12) AS i CREATE (:P {id: i, title: 'p' + toString(i), age: i * 3, score: i / 4.0, "
             "nick: CASE WHEN i % 3 = 0 THEN null ELSE 'n' + toString(i) END, ok: i % 2 = 0, "
             "born: date('2020-01-01') + duration({days: i})})")
    g.cypher("UNWIND range(1, 4) AS i CREATE (:Q {id: 'q' + toString(i), title: 'q', "
             "tag: CASE WHEN i % 2 = 0 THEN i ELSE 'x' END})")
    g.cypher("MATCH (p:P), (q:Q) WHERE p.id % 4 = toInteger(substring(q.id, 1)) - 1 CREATE (p)-[:R {w: p.id}]->(q)")
    g.cypher("MATCH (p:P {id: 5}) DETACH DELETE p")
    g.save()
    return g


# What the graph of build() answers, as the build before column files wrote
# it (tests/data/disk-older-columns.tar.gz holds that generation).
EXPECTED_P = [
    {"id": i, "t": f"p{i}", "a": 3 * i, "s": i / 4, "n": None if i % 3 == 0 else f"n{i}", "ok": i % 2 == 0,
     "b": datetime.date(2020, 1, 1) + datetime.timedelta(days=i)}
    for i in range(1, 13) if i != 5
]
EXPECTED_Q = [{"id": "q1", "t": "q", "tag": "x"}, {"id": "q2", "t": "q", "tag": 2},
              {"id": "q3", "t": "q", "tag": "x"}, {"id": "q4", "t": "q", "tag": 4}]
EXPECTED_R = [{"p": p, "w": p, "q": f"q{p % 4 + 1}"} for p in range(1, 13) if p != 5]
EXPECTED = (EXPECTED_P, EXPECTED_Q, EXPECTED_R, [{"t": "p7"}])


def test_a_save_writes_column_files_a_raw_sidecar_and_their_metadata(tmp_path):
    root = str(tmp_path / "g")
    g = build(root)
    assert answers(g) == EXPECTED
    gen = current_dir(root)
    seg = os.path.join(gen, "seg_000")
    doc = json.loads(open(os.path.join(seg, "columns_meta.json")).read())
    assert list(doc) == ["format", "types", "files", "sidecars"] and doc["format"] == 2
    assert doc["files"] == {"P": f"type_columns/{fnv1a('P')}.bin"}
    assert doc["sidecars"] == {"Q": f"columns/{fnv1a('Q')}"}
    (p,) = doc["types"]
    assert p["type_name"] == "P" and p["row_count"] == 11 and p["id_is_string"] is False
    assert p["id_data"]["len"] == 11 * 8
    words = {c["key_u64"]: c["col_type_str"] for c in p["col_map"]}
    for name, word in [("age", "int64"), ("score", "float64"), ("nick", "string"), ("ok", "bool"), ("born", "date")]:
        assert words[int(fnv1a(name), 16)] == word, name
    assert os.path.getsize(os.path.join(seg, doc["files"]["P"])) == max(
        r["offset"] + r["len"] for r in [p[k] for k in p if isinstance(p[k], dict)]
        + [c[k] for c in p["fixed_cols"] + p["str_cols"] for k in c if isinstance(c[k], dict)])
    sidecar = os.path.join(gen, doc["sidecars"]["Q"], "columns.zst")
    assert os.path.exists(sidecar)
    binary = open(os.path.join(seg, "columns_meta.v2.bin.zst"), "rb").read()
    assert binary[:4] == b"\x28\xb5\x2f\xfd"  # one zstd stream
    # The graph's metadata lists no graph-file column sections; every new
    # file is in the generation's checksum record.
    assert json.loads(open(os.path.join(gen, "metadata.json")).read())["column_sections"] == []
    record = open(os.path.join(gen, "checksums.txt")).read()
    for name in ["seg_000/columns_meta.json", "seg_000/columns_meta.v2.bin.zst", "seg_000/" + doc["files"]["P"],
                 doc["sidecars"]["Q"] + "/columns.zst"]:
        assert f" {name}\n" in record, name
    assert not [f for f in os.listdir(seg) if f.startswith("columns_0")]

    back = tessel.load(root)
    assert answers(back) == EXPECTED
    assert back.cypher("MATCH (p:P) WHERE p.age > 20 AND p.nick IS NOT NULL RETURN count(*) AS c").to_list() == \
        [{"c": 4}]


def test_edits_after_a_reopen_are_written_and_unchanged_types_linked(tmp_path):
    root = str(tmp_path / "g")
    build(root)
    g = tessel.load(root)
    first = current_dir(root)
    q_file = os.path.join("columns", fnv1a("Q"), "columns.zst")
    # Only P changes: P's column file is written again, Q's sidecar linked.
    g.cypher("MATCH (p:P {id: 7}) SET p.title = 'seven', p.age = null, p.extra = 'new'")
    g.cypher("CREATE (:P {id: 40, title: 'p40', age: 1})")
    g.cypher("MATCH (p:P {id: 2}) DETACH DELETE p")
    expected = answers(g)
    g.save()
    second = current_dir(root)
    assert os.stat(os.path.join(second, q_file)).st_ino == os.stat(os.path.join(first, q_file)).st_ino
    p_file = os.path.join("seg_000", "type_columns", fnv1a("P") + ".bin")
    assert os.stat(os.path.join(second, p_file)).st_ino != os.stat(os.path.join(first, p_file)).st_ino
    back = tessel.load(root)
    assert answers(back) == expected
    assert back.cypher("MATCH (p:P {id: 7}) RETURN p.extra AS e, p.age AS a").to_list() == [{"e": "new", "a": None}]
    # A save of the reopened graph without changes links every column file.
    back.save()
    third = current_dir(root)
    for name in [p_file, q_file]:
        assert os.stat(os.path.join(third, name)).st_ino == os.stat(os.path.join(second, name)).st_ino, name
    assert answers(tessel.load(root)) == expected


ADDED = ("UNWIND range(13, 15) AS i CREATE (:P {id: i, title: 'p' + toString(i), age: i, nick: 'new', "
         "extra: 'e' + toString(i)})")
ADDED_EDGE = "MATCH (p:P {id: 13}), (q:Q {id: 'q1'}) CREATE (p)-[:R {w: 13}]->(q)"


@pytest.mark.parametrize("edits, form", [
    ([ADDED, ADDED_EDGE], "file"),
    ([ADDED, "MATCH (p:P {id: 2}) SET p.age = 100, p.nick = 'changed'"], "file"),
    ([ADDED, "MATCH (p:P {id: 3}) DETACH DELETE p"], "file"),
    ([ADDED, "MATCH (p:P {id: 15}) DETACH DELETE p"], "file"),
    ([ADDED, "MATCH (p:P {id: 14}) SET p.age = 0, p.ok = true REMOVE p.nick"], "file"),
    ([ADDED, "CREATE (:P {id: 16, age: 'old', ok: 1})"], "sidecar"),
], ids=["adds", "adds and sets", "adds and a delete", "the last added deleted", "an added row edited",
        "adds of other kinds"])
def test_rows_added_to_a_type_read_from_its_column_file_are_saved_and_read_back(tmp_path, edits, form):
    root = str(tmp_path / "g")
    g = build(root)

    def seen(h):
        return answers(h), h.cypher("MATCH (p:P) RETURN p.id AS id, p.extra AS e, keys(p) AS k ORDER BY id").to_list()

    p_name = f"type_columns/{fnv1a('P')}.bin"
    for round_edits in [edits, ["CREATE (:P {id: 30, title: 'p30', age: 1, nick: 'late'})"]]:
        for q in round_edits:
            g.cypher(q)
        expected = seen(g)
        g.save()
        doc = json.loads(open(os.path.join(current_dir(root), "seg_000", "columns_meta.json")).read())
        if form == "file":
            assert doc["files"]["P"] == p_name and "P" not in doc["sidecars"]
        assert seen(g) == expected
        g = tessel.load(root)
        assert seen(g) == expected


@pytest.mark.parametrize("edits", [
    ["UNWIND range(5, 7) AS i CREATE (:Person {id: i, title: i, age: 30})"],
    ["UNWIND range(5, 7) AS i CREATE (:Person {id: i, title: i, age: 30})", "MATCH (p:Person {id: 1}) SET p.age = 99"],
], ids=["adds", "adds and a set"])
def test_integer_ids_added_to_a_frame_loaded_type_join_its_id_column(tmp_path, edits):
    """A frame gives its type uniqueid ids (and the ids as integer titles);
    int64 ids created later make one int64 id column with them, not a raw
    column sidecar. The new rows carry integer titles too: a title column
    of integers and texts has no column file form."""
    import pandas as pd

    root = str(tmp_path / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    g.add_nodes(pd.DataFrame({"id": [0, 1, 2, 3, 4], "age": [10, 11, 12, 13, 14]}), "Person", "id")
    g.save()
    g = tessel.load(root)
    for q in edits:
        g.cypher(q)
    query = "MATCH (p:Person) RETURN p.id AS id, p.id + 1 AS next, p.age AS age ORDER BY id"
    expected = g.cypher(query).to_list()
    g.save()
    doc = json.loads(open(os.path.join(current_dir(root), "seg_000", "columns_meta.json")).read())
    assert doc["sidecars"] == {} and list(doc["files"]) == ["Person"]
    (person,) = doc["types"]
    assert person["id_data"]["len"] == 8 * 8
    assert not os.path.exists(os.path.join(current_dir(root), "columns"))
    back = tessel.load(root)
    assert back.cypher(query).to_list() == expected
    assert back.cypher("MATCH (p:Person {id: 6}) RETURN p.age AS a").to_list() == [{"a": 30}]
    assert back.cypher("MATCH (p:Person {id: 2}) RETURN p.age AS a").to_list() == [{"a": 12}]


@pytest.mark.parametrize("which", ["column file", "sidecar", "metadata"])
def test_a_damaged_column_file_is_refused_by_name(tmp_path, which):
    root = str(tmp_path / "g")
    build(root)
    gen = current_dir(root)
    name = {"column file": os.path.join("seg_000", "type_columns", fnv1a("P") + ".bin"),
            "sidecar": os.path.join("columns", fnv1a("Q"), "columns.zst"),
            "metadata": os.path.join("seg_000", "columns_meta.v2.bin.zst")}[which]
    path = os.path.join(gen, name)
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x10
    open(path, "wb").write(data)
    with pytest.raises(tessel.KgError, match=os.path.basename(name) + "' is damaged"):
        tessel.load(root)


@pytest.mark.parametrize("find, at, byte", [(b"p7", 1, 0xFF), (b"p1p2", 0, 0x80)],
                         ids=["a byte no UTF-8 text holds", "text that begins inside a character"])
def test_string_columns_are_checked_unless_the_check_is_skipped(tmp_path, monkeypatch, find, at, byte):
    root = str(tmp_path / "g")
    build(root)
    gen = current_dir(root)
    os.remove(os.path.join(gen, "checksums.txt"))  # a generation written before checksums were kept
    path = os.path.join(gen, "seg_000", "type_columns", fnv1a("P") + ".bin")
    data = bytearray(open(path, "rb").read())
    data[data.index(find) + at] = byte
    open(path, "wb").write(data)
    with pytest.raises(tessel.KgError, match=r"string column 'P\.__title__' is corrupt: invalid UTF-8"):
        tessel.load(root)
    monkeypatch.setenv("TESSEL_SKIP_UTF8_VALIDATION", "1")
    g = tessel.load(root)
    assert g.cypher("MATCH (p:P {id: 2}) RETURN p.title AS t").to_list() == [{"t": "p2"}]


def test_a_generation_of_the_earlier_column_layout_opens_and_the_next_save_rewrites_it(tmp_path):
    root = tmp_path / "older"
    with tarfile.open(pathlib.Path(__file__).parent / "data" / "disk-older-columns.tar.gz") as tar:
        tar.extractall(root, filter="data")
    gen = current_dir(str(root))
    assert os.path.exists(os.path.join(gen, "seg_000", "columns_0000.bin.zst"))
    assert not os.path.exists(os.path.join(gen, "seg_000", "columns_meta.json"))
    g = tessel.load(str(root))
    assert answers(g) == EXPECTED
    g.cypher("MATCH (q:Q {id: 'q1'}) SET q.tag = 'changed'")
    expected = answers(g)
    g.save()
    gen = current_dir(str(root))
    assert os.path.exists(os.path.join(gen, "seg_000", "columns_meta.json"))
    assert not [f for f in os.listdir(os.path.join(gen, "seg_000")) if f.startswith("columns_0")]
    assert answers(tessel.load(str(root))) == expected
