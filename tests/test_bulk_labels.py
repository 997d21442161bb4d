"""Secondary labels of a batch of nodes addressed by id, and node_types."""

import pandas as pd
import pytest

import tessel
from tessel import mdv


@pytest.fixture
def g():
    g = tessel.KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2, 3]}), "Person", "id")
    g.add_nodes(pd.DataFrame({"id": ["c"]}), "Company", "id")
    return g


def labelled(g, label):
    return sorted(g.cypher(f"MATCH (n:{label}) RETURN n.id AS id").column("id"))


def test_add_and_remove_count_every_id(g):
    assert g.add_label("Person", [1, 2, 99, 2], "Admin") == {"labelled": 2, "skipped": 2}
    assert g.add_label("Person", [1, 2, 99], "Admin") == {"labelled": 0, "skipped": 3}
    assert g.add_label("Person", [3], "Person") == {"labelled": 0, "skipped": 1}  # its own type
    assert g.add_label("Person", [], "Admin") == {"labelled": 0, "skipped": 0}
    assert labelled(g, "Admin") == [1, 2]
    assert g.cypher("MATCH (n:Person {id: 1}) RETURN labels(n) AS l").column("l") == [["Person", "Admin"]]
    assert g.remove_label("Person", [1, 3, 99], "Admin") == {"removed": 1, "skipped": 2}
    assert labelled(g, "Admin") == [2]
    assert g.remove_label("Person", [99], "Person") == {"removed": 0, "skipped": 1}


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: g.add_label("Nope", [], "X"), ValueError, "Node type 'Nope' does not exist in the graph"),
        (lambda g: g.remove_label("Nope", [1], "X"), ValueError, "Node type 'Nope' does not exist in the graph"),
        (lambda g: g.add_label("Person", (1,), "X"), TypeError, "ids"),
        (lambda g: g.remove_label("Person", [1], "Person"), ValueError, "primary type is immutable"),
    ],
)
def test_refusals_change_nothing(g, call, error, text):
    g.add_label("Person", [1], "Admin")
    with pytest.raises(error, match=text):
        call(g)
    assert labelled(g, "Admin") == [1] and labelled(g, "X") == []


def test_an_id_of_no_recognised_kind_reads_as_null_and_is_skipped(g):
    g.add_label("Person", [1], "Admin")
    assert g.add_label("Person", [1, {1, 2}], "X") == {"labelled": 1, "skipped": 1}
    assert g.remove_label("Person", [{1}], "Admin") == {"removed": 0, "skipped": 1}
    assert labelled(g, "Admin") == [1] and labelled(g, "X") == [1]


def test_node_types_leaves_out_recipe_types(g):
    assert sorted(g.node_types) == ["Company", "Person"]


LABEL_WRITER = r"""
import sys
import pandas as pd
import tessel
from tessel import mdv
g = tessel.open(sys.argv[1], durable="full")
g.add_nodes(pd.DataFrame({"id": [1, 2]}), "Person", "id")
g.add_label("Person", [1, 2], "Admin")
g.remove_label("Person", [2], "Admin")
print("committed", flush=True)
sys.stdin.read()
"""


def test_labels_are_logged(tmp_path, killed_writer):
    path = str(tmp_path / "g.tqz")
    killed_writer(LABEL_WRITER, path)
    assert labelled(tessel.open(path, durable="full"), "Admin") == [1]


def test_source_fingerprint_is_what_the_vault_build_recorded(tmp_path):
    (tmp_path / "a.md").write_text("# A\n")
    built = mdv.build(str(tmp_path))
    assert built.source_fingerprint == mdv.fingerprint(str(tmp_path))
    assert tessel.KnowledgeGraph().source_fingerprint is None


def test_a_label_with_declared_validity_refuses_nodes_whose_bounds_do_not_read():
    g = tessel.KnowledgeGraph()
    g.cypher(
        "CREATE (:Doc:Draft {id: 1, ds: date('2020-01-01'), de: date('2020-12-31')}), "
        "(:Doc {id: 2, ds: date('2021-01-01'), de: date('2020-01-01')}), "
        "(:Doc {id: 3, ds: date('2019-01-01'), de: date('2019-06-01')})"
    )
    g.cypher("CALL db.temporal.declare({node: 'Draft', from: 'ds', to: 'de', convention: 'closed'})")

    def drafts():
        return sorted(g.cypher("FOR VALID_TIME ALL MATCH (n:Draft) RETURN n.id AS id").column("id"))

    # The inverted pair of node 2 refuses the whole call, node 3 included.
    with pytest.raises(tessel.ArgumentError, match=r"add_label\('Draft'\): node '2', the from bound .* an "
                       r"inverted interval under convention 'closed'"):
        g.add_label("Doc", [3, 2], "Draft")
    assert drafts() == [1]
    assert g.add_label("Doc", [3], "Draft") == {"labelled": 1, "skipped": 0}
    assert drafts() == [1, 3]
    # A node whose interval is empty under the declaration takes the label,
    # and the call says so once; nodes carrying it already are not judged.
    g.cypher("CREATE (:Doc {id: 4, ds: date('2021-01-01'), de: date('2020-12-31')})")
    g.cypher("CALL db.temporal.undeclare({node: 'Draft'})")
    g.cypher("CALL db.temporal.declare({node: 'Draft', from: 'ds', to: 'de', convention: 'closed', "
             "empty_when: 'to_before_from'})")
    with pytest.warns(UserWarning) as caught:
        assert g.add_label("Doc", [1, 3, 4], "Draft") == {"labelled": 1, "skipped": 2}
    assert [str(w.message) for w in caught] == [
        "1 of 1 rows written have an empty interval under convention 'closed' with empty_when 'to_before_from' (the "
        "to bound is the day before the from bound) and are valid at no instant; the first is node '4'. They are "
        "stored and counted in db.temporal.declarations() as empty_rows."]
