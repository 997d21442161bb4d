"""update(): the same values written on every node of the current level, on
the calling handle's own copy of the graph."""

import pytest

import tessel
from tessel import KnowledgeGraph


@pytest.fixture
def people():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 60) AS i CREATE (:Person {id: i, title: 'p' + toString(i), "
             "city: CASE WHEN i <= 3 THEN 'Oslo' ELSE 'Bergen' END})")
    return g


def test_update_writes_on_a_copy_and_reports(people):
    oslo = people.select("Person").where({"city": "Oslo"})
    out = oslo.update({"country": "Norway", "rank": 1})
    assert list(out) == ["graph", "nodes_updated", "report_index"] and out["nodes_updated"] == 6  # per property
    g2 = out["graph"]
    assert g2.explain() != oslo.explain()  # the selection is not kept by default
    assert g2.select("Person").where({"country": "Norway"}).ids() == [1, 2, 3]
    assert people.select("Person").where({"country": "Norway"}).ids() == []  # the caller's graph is unchanged
    kept = g2.select("Person").where({"id": {"<": 3}}).update({"rank": 2}, keep_selection=True)
    assert kept["report_index"] == out["report_index"] + 1
    assert kept["graph"].ids() == [1, 2]
    assert kept["graph"].last_report()["operation"] == "update"
    # 51 nodes and more: the frame still shows a column only update wrote
    everyone = kept["graph"].select("Person").update({"seen": True})["graph"].select("Person")
    frame = everyone.to_df()
    assert len(frame) == 60 and "country" in frame.columns and frame["seen"].all()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda g: g.select("Ghost").update({"x": 1}), tessel.ArgumentError,
         "Invalid argument: No nodes selected for update"),
        (lambda g: g.select("Person").update({1: "x"}), tessel.ArgumentError,
         "Invalid argument: Property names must be strings"),
        (lambda g: g.select("Person").update([("x", 1)]), TypeError, ""),
        (lambda g: g.select("Person").update({"x": 1}, keep_selection="yes"), TypeError, ""),
    ],
)
def test_update_refusals_change_nothing(people, call, error, text):
    with pytest.raises(error) as raised:
        call(people)
    assert str(raised.value).startswith(text)
    assert "x" not in people.select("Person").to_df().columns


def test_update_with_a_value_of_no_recognised_kind_writes_null(people):
    out = people.select("Person").update({"x": {1, 2}, "y": b"raw"})
    assert out["nodes_updated"] == people.select("Person").update({"x": 1, "y": 2})["nodes_updated"]
    frame = out["graph"].select("Person").to_df()
    assert frame.get("x") is None or frame["x"].isna().all()


def test_update_through_a_handle_derived_from_a_durable_graph_is_refused(tmp_path):
    g = tessel.open(str(tmp_path / "g.tqz"))
    g.cypher("CREATE (:Person {id: 1})")
    with pytest.raises(ValueError, match="derived from a durable graph"):
        g.select("Person").update({"x": 5})
    assert g.cypher("MATCH (p:Person) RETURN p.x AS x").scalar() is None
