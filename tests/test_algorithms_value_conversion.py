"""Python values the conversion cannot represent are refused, not read as
null: an id given as a set or bytes, or an int beyond both the 64-bit and the
float range."""

import pytest

from tessel import KnowledgeGraph


@pytest.mark.parametrize(
    "value, error, text",
    [
        ({1}, TypeError, "has unsupported Python type 'set'"),
        (b"a", TypeError, "has unsupported Python type 'bytes'"),
        (object(), TypeError, "has unsupported Python type 'object'"),
        (10**400, OverflowError, "outside the range of a 64-bit integer and of a float"),
    ],
)
def test_unconvertible_ids_are_refused(value, error, text):
    g = KnowledgeGraph()
    g.cypher("CREATE (:N {id: 1, title: 'a'})-[:E]->(:N {id: 2, title: 'b'})")
    with pytest.raises(error, match=text):
        g.shortest_path_length("N", value, "N", 2)
    # 2**63 still reads as a float id, so it is looked up (and not found).
    with pytest.raises(Exception, match="Source node with id Float64"):
        g.shortest_path_length("N", 2**63, "N", 2)
