"""Query texts that must become vectors need the caller's embedding model."""
import pytest

import tessel
from tessel import KnowledgeGraph

NO_MODEL = (
    "Embedding query text for text_score() or CALL db.node_embeddings.query / "
    "db.relationship_embeddings.query({text: ...}) requires a registered embedding model. Call "
    "g.set_embedder(model) first (Python) or pass an embedder via ExecuteOptions::embedder (downstream C++ "
    "consumers), or pass the query as a vector."
)
QUERY = "MATCH (n:Doc) RETURN text_score(n, 'summary', 'graph databases') AS s"


@pytest.fixture
def g():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Doc {summary: 'stores of nodes and edges'})")
    return g


def test_text_query_without_a_model_names_the_remedy(g):
    runs = {
        "graph": lambda: g.cypher(QUERY),
        "snapshot": lambda: g.freeze().cypher(QUERY),
        "session": lambda: g.session().cypher(QUERY),
        "transaction": lambda: g.begin_read().cypher(QUERY),
    }
    for name, run in runs.items():
        with pytest.raises(tessel.KgError) as info:
            run()
        assert NO_MODEL in str(info.value), name


def test_explain_and_vector_queries_need_no_model(g):
    # EXPLAIN embeds nothing; a vector query needs no model to embed it.
    assert g.cypher("EXPLAIN " + QUERY) is not None
    with pytest.raises(tessel.KgError) as info:
        g.cypher("MATCH (n:Doc) RETURN text_score(n, 'summary', [0.1, 0.2]) AS s")
    assert NO_MODEL not in str(info.value)
