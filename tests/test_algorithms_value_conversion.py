"""Python values of no recognised kind read as null on the general road (node
ids, property values, filters): a set, bytes, a str that is not UTF-8, an int
beyond both the 64-bit and the float range. Query parameters refuse them."""

import pytest

from tessel import ArgumentError, KnowledgeGraph

UNRECOGNISED = {
    "set": {1},
    "frozenset": frozenset(),
    "bytes": b"a",
    "bytearray": bytearray(b"a"),
    "object": object(),
    "surrogate": "\ud800",
    "huge-int": 10**400,
    "huge-negative-int": -(10**400),
}


@pytest.fixture
def g():
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 1, title: 'a'})-[:E]->(:N {id: 2, title: 'b'})")
    return g


@pytest.mark.parametrize("value", list(UNRECOGNISED.values()), ids=list(UNRECOGNISED))
def test_an_unrecognised_id_reads_as_null(g, value):
    with pytest.raises(ArgumentError, match=r"^Invalid argument: Source node with id Null not found in type 'N'$"):
        g.shortest_path_length("N", value, "N", 2)
    with pytest.raises(ArgumentError, match=r"Target node with id Null not found in type 'N'$"):
        g.shortest_path_length("N", 1, "N", value)
    # Inside a container the value is one null among the others.
    with pytest.raises(ArgumentError, match=r"id List\(\[Int64\(1\), Null\]\) not found"):
        g.shortest_path_length("N", [1, value], "N", 2)


def test_an_int_beyond_64_bits_within_the_float_range_reads_as_a_float(g):
    with pytest.raises(ArgumentError, match=r"Source node with id Float64\(9.223372036854776e18\) not found"):
        g.shortest_path_length("N", 2**63, "N", 2)
    assert g.shortest_path_length("N", 1, "N", 2) == 1


@pytest.mark.parametrize(
    "value, error, message",
    [
        ({1}, TypeError, r"^Query parameter \$v has unsupported Python type 'set'$"),
        (b"a", TypeError, r"^Query parameter \$v has unsupported Python type 'bytes'$"),
        ("\ud800", TypeError, r"^Query parameter \$v has unsupported Python type 'str'$"),
        (10**400, OverflowError, r"^Query parameter \$v is outside the signed 64-bit integer range$"),
    ],
    ids=["set", "bytes", "surrogate", "huge-int"],
)
def test_query_parameters_refuse_what_the_general_road_reads_as_null(g, value, error, message):
    with pytest.raises(error, match=message):
        g.cypher("RETURN $v AS v", params={"v": value})


def test_an_unrecognised_property_value_is_stored_as_null(g):
    out = g.select("N").where({"id": 1}).update({"p": b"x", "q": [1, {2}], "r": 10**400})
    row = out["graph"].cypher("MATCH (n:N {id: 1}) RETURN n.p AS p, n.q AS q, n.r AS r").to_list()
    assert row == [{"p": None, "q": [1, None], "r": None}]
    # A filter value reads the same way: a bytes title matches no node.
    assert g.select("N").where({"title": b"a"}).len() == 0
