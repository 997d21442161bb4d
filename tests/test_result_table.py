import pytest

from tessel import KnowledgeGraph

G = KnowledgeGraph()


@pytest.fixture
def box(monkeypatch):
    monkeypatch.setenv("TESSEL_ASCII_TABLE", "0")


@pytest.fixture
def ascii_frame(monkeypatch):
    monkeypatch.setenv("TESSEL_ASCII_TABLE", "1")


def people():
    return G.cypher("UNWIND [['Alice', 30], ['Bob', 4]] AS p RETURN p[0] AS `n.name`, p[1] AS `n.age`")


def test_box_table(box):
    expected = (
        "shape: (2, 2)\n"
        "┌─────────┬───────┐\n"
        "│ n.name  ┆ n.age │\n"
        "╞═════════╪═══════╡\n"
        '│ "Alice" ┆ 30    │\n'
        '│ "Bob"   ┆ 4     │\n'
        "└─────────┴───────┘\n"
    )
    r = people()
    assert repr(r) == expected and str(r) == expected


def test_ascii_table(ascii_frame):
    assert str(people()) == (
        "shape: (2, 2)\n"
        "+---------+-------+\n"
        "| n.name  | n.age |\n"
        "+=========+=======+\n"
        '| "Alice" | 30    |\n'
        '| "Bob"   | 4     |\n'
        "+---------+-------+\n"
    )


def test_empty_table(box):
    assert str(G.cypher("UNWIND [] AS x RETURN x, x AS y, x AS z")) == "shape: (0, 3)\n(empty)"


def test_long_results_are_cut(ascii_frame):
    text = str(G.cypher("UNWIND $xs AS i RETURN i", params={"xs": list(range(21))}))
    lines = text.splitlines()
    assert lines[0] == "shape: (21, 1)"
    body = [line.strip("| ").strip() for line in lines[4:-1]]
    assert body == [str(i) for i in range(10)] + ["..."] + [str(i) for i in range(16, 21)]
    assert len(str(G.cypher("UNWIND $xs AS i RETURN i", params={"xs": list(range(20))})).splitlines()) == 20 + 5


def test_cell_texts(box):
    long = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"
    r = G.cypher("RETURN $s AS s, 0.005 AS f, 0.01 AS g, 0.0 AS z", params={"s": long})
    row = str(r).splitlines()[4]
    assert '"abcdefghijk ... 456789ABCD"'.replace("456789ABCD", "3456789ABCD") in row
    assert "5.00e-3" in row and "0.01" in row and "0.00" in row


@pytest.mark.parametrize("value, frame", [("yes", "+"), ("ascii", "+"), (" Off ", "┌"), ("FALSE", "┌")])
def test_style_variable(monkeypatch, value, frame):
    monkeypatch.setenv("TESSEL_ASCII_TABLE", value)
    assert str(people()).splitlines()[1][0] == frame


def test_style_detection(monkeypatch):
    import io
    import sys

    monkeypatch.delenv("TESSEL_ASCII_TABLE", raising=False)
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(io.BytesIO(), encoding="ascii"))
    assert str(people()).splitlines()[1][0] == "+"

    class NoEncoding:
        encoding = None

    monkeypatch.setattr(sys, "stdout", NoEncoding())
    assert str(people()).splitlines()[1][0] == "┌"
