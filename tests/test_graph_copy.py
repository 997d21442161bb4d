"""An independent copy of a graph: its own identity, so cached plans and
results of its source never answer for it."""

from tessel import KnowledgeGraph

COUNT = "MATCH (n:P) RETURN count(n) AS c"


def count(g):
    return g.cypher(COUNT).scalar()


def test_copies_written_alike_never_share_cached_answers():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    assert count(g) == 1
    a, b = g.copy(), g.copy()
    # Each copy makes one write, so both stand at the same version number.
    a.cypher("CREATE (:P {id: 2})")
    b.cypher("CREATE (:Q {id: 2})")
    assert (count(g), count(a), count(b)) == (1, 2, 1)
    g.cypher("CREATE (:P {id: 3}), (:P {id: 4})")
    assert (count(g), count(a), count(b)) == (3, 2, 1)
