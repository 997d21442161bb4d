"""When the open does not validate their text, a disk graph's node type
column files are checked block by block as their cells are read, not whole
at the open: a damaged block of a property's cells refuses the statement
that read it, naming the file, and every statement after it, while a
statement that reads other blocks answers. Damage found after a save, in a
column file the graph holds over it, is refused the same way. When the open
validates the text, it checks the files whole."""

import json
import os
import shutil

import pandas as pd
import pytest

import tessel
from test_disk_block_checks import current_generation, flip

N = 300_000
MIB = 1 << 20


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
    cells (the open reads no byte of it)."""
    block = -(-region["offset"] // MIB)
    assert (block + 1) * MIB <= region["offset"] + region["len"]
    return (block * MIB + MIB // 2 - region["offset"]) // width


# The column whose cell is flipped, with its width, and the value of row r.
LAZY = {
    "integer cell": ("int64", 8, "v", lambda r: 3 * r),
    "float cell": ("float64", 8, "w", lambda r: r * 0.5),
}
CELL = "MATCH (p:P {id: $i}) RETURN p.%s AS x"


@pytest.mark.parametrize("kind", list(LAZY))
def test_a_damaged_column_block_is_refused_when_its_cells_are_read(source, tmp_path, unvalidated, kind):
    word, width, prop, value = LAZY[kind]
    root = copy_of(source, tmp_path)
    path, regions = column_file(root, "P")
    data = fixed(regions, word)["data"]
    row = inner_row(data, width)
    at = data["offset"] + width * row
    flip(path, at)
    g = tessel.load(root)  # the open does not read the block
    # Cells in other blocks answer: the first rows' and other columns'.
    assert g.cypher(CELL % prop, params={"i": 5}).to_list() == [{"x": value(5)}]
    assert g.cypher("MATCH (p:P {id: $i}) RETURN p.name AS n", params={"i": row}).to_list() == [
        {"n": f"n{row:07d}"}]
    with pytest.raises(tessel.KgError) as first:
        g.cypher(CELL % prop, params={"i": row}).to_list()
    message = str(first.value)
    block = at // MIB
    assert os.path.basename(path) in message, message
    assert f"is damaged: bytes {block * MIB} to {(block + 1) * MIB}" in message, message
    # From then on every statement is refused with the same error.
    for text in ["MATCH (p:P {id: 7}) RETURN p.name AS n", "CREATE (:P {id: -1})"]:
        with pytest.raises(tessel.KgError) as later:
            g.cypher(text).to_list()
        assert str(later.value) == message
    with pytest.raises(tessel.KgError):
        g.save()


@pytest.mark.parametrize("where", ["integer cell", "text"])
def test_an_open_that_validates_the_text_checks_the_column_file_whole(source, tmp_path, where):
    root = copy_of(source, tmp_path)
    path, regions = column_file(root, "P")
    if where == "text":
        text = regions["str_cols"][0]["data"]
        flip(path, text["offset"] + text["len"] // 2)
    else:
        data = fixed(regions, "int64")["data"]
        flip(path, data["offset"] + 8 * inner_row(data, 8))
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
