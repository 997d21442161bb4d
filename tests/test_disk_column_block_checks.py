"""A disk graph's node type column files are checked block by block as
their cells are read, not whole at the open, whether or not the open
validates their text: a damaged block of a property's cells refuses the
statement that read it, naming the file, and every statement after it,
while a statement that reads other blocks answers. Text the open finds
broken is refused by the open, as damage when its block does not match.
Damage found after a save, in a column file the graph holds over it, is
refused the same way."""

import json
import os
import shutil

import pandas as pd
import pytest

import tessel
from test_disk_block_checks import current_generation, flip

N = 300_000
MIB = 1 << 20
BLOCK = 1 << 16  # what a save records a checksum of


def column_file(root, type_name):
    """The column file of the type and its regions as the metadata lists them."""
    seg = os.path.join(current_generation(root), "seg_000")
    with open(os.path.join(seg, "columns_meta.json")) as f:
        meta = json.load(f)
    regions = next(t for t in meta["types"] if t["type_name"] == type_name)
    return os.path.join(seg, meta["files"][type_name]), regions


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """300,000 nodes with an integer, a float and a text property: a column
    file of about fifteen 1 MiB blocks."""
    root = str(tmp_path_factory.mktemp("columns") / "g")
    g = tessel.KnowledgeGraph(storage="disk", path=root)
    frame = pd.DataFrame({"id": range(N)})
    frame["v"] = frame["id"] * 3
    frame["w"] = frame["id"] * 0.5
    frame["name"] = [f"n{i:07d}" for i in range(N)]
    g.add_nodes(frame, "P", "id")
    g.save()
    g.close()
    path, _ = column_file(root, "P")
    assert os.path.getsize(path) > 8 * MIB
    return root


@pytest.fixture
def unvalidated(monkeypatch):
    monkeypatch.setenv("TESSEL_SKIP_UTF8_VALIDATION", "1")


def copy_of(source, tmp_path):
    root = str(tmp_path / "g")
    shutil.copytree(source, root)
    return root


def fixed(regions, word):
    return next(c for c in regions["fixed_cols"] if c["col_type_str"] == word)


def inner_row(region, width):
    """A row whose cell lies in a block that holds nothing but the column's
    cells (no reader of another column touches it)."""
    block = -(-region["offset"] // BLOCK)
    assert (block + 1) * BLOCK <= region["offset"] + region["len"]
    return (block * BLOCK + BLOCK // 2 - region["offset"]) // width


def name_of(r):
    return f"n{r:07d}"


# The cells whose block is damaged: their region, width and property, the
# value of row r, another property of the row, and the flip inside the cell
# (the text's last digit becomes another digit: the text stays valid).
LAZY = {
    "integer cell": (lambda m: fixed(m, "int64")["data"], 8, "v", lambda r: 3 * r, ("name", name_of), 0, 0xFF),
    "float cell": (lambda m: fixed(m, "float64")["data"], 8, "w", lambda r: r * 0.5, ("name", name_of), 0, 0xFF),
    "text cell": (lambda m: m["str_cols"][0]["data"], 8, "name", name_of, ("v", lambda r: 3 * r), 7, 0x01),
}
CELL = "MATCH (p:P {id: $i}) RETURN p.%s AS x"


@pytest.mark.parametrize("validate", [False, True], ids=["text not validated", "text validated"])
@pytest.mark.parametrize("kind", list(LAZY))
def test_a_damaged_column_block_is_refused_when_its_cells_are_read(source, tmp_path, monkeypatch, kind, validate):
    if validate:
        monkeypatch.delenv("TESSEL_SKIP_UTF8_VALIDATION", raising=False)
    else:
        monkeypatch.setenv("TESSEL_SKIP_UTF8_VALIDATION", "1")
    region_of, width, prop, value, (other, other_value), inside, mask = LAZY[kind]
    root = copy_of(source, tmp_path)
    path, regions = column_file(root, "P")
    data = region_of(regions)
    row = inner_row(data, width)
    at = data["offset"] + width * row + inside
    flip(path, at, mask)
    g = tessel.load(root)  # the open checks no block of these cells
    # Cells in other blocks answer: the first rows' and other columns'.
    assert g.cypher(CELL % prop, params={"i": 5}).to_list() == [{"x": value(5)}]
    assert g.cypher(CELL % other, params={"i": row}).to_list() == [{"x": other_value(row)}]
    with pytest.raises(tessel.KgError) as first:
        g.cypher(CELL % prop, params={"i": row}).to_list()
    message = str(first.value)
    block = at // BLOCK
    assert os.path.basename(path) in message, message
    assert f"is damaged: bytes {block * BLOCK} to {(block + 1) * BLOCK}" in message, message
    # From then on every statement is refused with the same error.
    for text in ["MATCH (p:P {id: 7}) RETURN p.name AS n", "CREATE (:P {id: -1})"]:
        with pytest.raises(tessel.KgError) as later:
            g.cypher(text).to_list()
        assert str(later.value) == message
    with pytest.raises(tessel.KgError):
        g.save()


def test_text_the_validating_open_finds_broken_is_refused_as_damage(source, tmp_path):
    root = copy_of(source, tmp_path)
    path, regions = column_file(root, "P")
    text = regions["str_cols"][0]["data"]
    flip(path, text["offset"] + text["len"] // 2)  # a byte no UTF-8 text holds
    with pytest.raises(tessel.KgError) as refused:
        tessel.load(root)
    assert os.path.basename(path) in str(refused.value) and "is damaged: bytes" in str(refused.value)


def test_damage_met_after_a_save_in_a_column_file_held_over_it_is_refused(source, tmp_path, unvalidated):
    root = copy_of(source, tmp_path)
    path, regions = column_file(root, "P")
    data = fixed(regions, "int64")["data"]
    row = inner_row(data, 8)
    flip(path, data["offset"] + 8 * row)
    g = tessel.load(root)
    # A save that leaves the type's rows as they were keeps reading its file.
    g.cypher("CREATE (:Z {id: 1})")
    g.save()
    assert g.cypher("MATCH (z:Z) RETURN z.id AS i").to_list() == [{"i": 1}]
    with pytest.raises(tessel.KgError) as refused:
        g.cypher(CELL % "v", params={"i": row}).to_list()
    assert os.path.basename(path) in str(refused.value) and "is damaged: bytes" in str(refused.value)
    with pytest.raises(tessel.KgError):
        g.cypher("MATCH (z:Z) RETURN z.id AS i").to_list()


# Scans that read a column's cells in place, a batch at a time or through
# the column tests: a damaged block under the cells they read refuses them.
SCANS = {
    "integer cell": ["MATCH (p:P) WHERE toInteger(p.v / 10) % 7 = 1 RETURN count(p) AS c"],
    "float cell": ["MATCH (p:P) WHERE p.w % 3 < 1 RETURN count(p) AS c"],
    "text cell": [
        "MATCH (p:P) WHERE p.name STARTS WITH 'n01' RETURN count(p) AS c",
        "MATCH (p:P) WHERE toUpper(p.name) = 'N0000005' RETURN count(p) AS c",
        "MATCH (p:P) WHERE size(p.name) + p.v % 2 = 9 RETURN count(p) AS c",
        "MATCH (p:P) RETURN p.name AS n, count(*) AS c ORDER BY c DESC LIMIT 1",
    ],
}


@pytest.mark.parametrize("kind", list(SCANS))
def test_a_scan_reading_a_damaged_column_block_is_refused(source, tmp_path, unvalidated, kind):
    region_of, width, _, _, _, inside, mask = LAZY[kind]
    root = copy_of(source, tmp_path)
    path, regions = column_file(root, "P")
    data = region_of(regions)
    at = data["offset"] + width * inner_row(data, width) + inside
    flip(path, at, mask)
    for q in SCANS[kind]:
        g = tessel.load(root)  # a new graph: no block of the file was checked yet
        with pytest.raises(tessel.KgError) as refused:
            g.cypher(q).to_list()
        assert os.path.basename(path) in str(refused.value) and "is damaged: bytes" in str(refused.value)


@pytest.mark.parametrize("recorded", [False, True], ids=["cut since", "written short"])
def test_a_short_column_file_is_refused_by_the_open(source, tmp_path, rerecord, recorded):
    root = copy_of(source, tmp_path)
    path, _ = column_file(root, "P")
    size = os.path.getsize(path)
    os.truncate(path, size - 1)
    if recorded:
        rerecord(current_generation(root))
    with pytest.raises(tessel.KgError) as refused:
        tessel.load(root)
    message = str(refused.value)
    assert os.path.basename(path) in message, message
    if recorded:
        assert f"holds {size - 1} bytes but the metadata for type 'P' needs {size}" in message, message
