"""match_pattern(): path patterns matched without Cypher, one dict per match."""

import pytest

from tessel import KnowledgeGraph


def people():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, name: 'Al', age: 40})-[:KNOWS {since: 2020}]->(b:Person {id: 2, name: 'Bo'}),"
        " (b)-[:KNOWS]->(:Person {id: 3, name: 'Cy'}), (a)-[:LIKES]->(:City {id: 9, name: 'Oslo'})"
    )
    return g


def test_bindings_of_nodes_and_relationships():
    g = people()
    matches = g.match_pattern("(a:Person {name: 'Al'})-[e:KNOWS]->(b:Person)")
    assert len(matches) == 1
    m = matches[0]
    assert list(m) == ["a", "e", "b"]
    assert list(m["a"]) == ["type", "title", "id", "properties"]
    assert (m["a"]["type"], m["a"]["id"], m["a"]["properties"]["age"]) == ("Person", 1, 40)
    assert m["b"]["id"] == 2
    e = m["e"]
    assert list(e) == ["source_idx", "target_idx", "edge_index", "connection_type", "properties"]
    assert (e["connection_type"], e["properties"]) == ("KNOWS", {"since": 2020})
    assert all(isinstance(e[k], int) for k in ("source_idx", "target_idx", "edge_index"))


def test_directions_limits_and_variable_length_paths():
    g = people()
    assert len(g.match_pattern("(a)-[:KNOWS]->(b)")) == 2
    assert len(g.match_pattern("(a)-[:KNOWS]->(b)", max_matches=1)) == 1
    assert len(g.match_pattern(pattern="(a)-[:KNOWS]->(b)", max_matches=0)) == 0
    assert [m["b"]["id"] for m in g.match_pattern("(a:City)<-[:LIKES]-(b)")] == [1]
    assert sorted(m["b"]["id"] for m in g.match_pattern("(a {id: 2})-[:KNOWS]-(b)")) == [1, 3]
    paths = g.match_pattern("(a {id: 1})-[p:KNOWS*2]->(c)")
    assert len(paths) == 1 and paths[0]["c"]["id"] == 3
    assert paths[0]["p"]["hops"] == 2 and [s["connection_type"] for s in paths[0]["p"]["path"]] == ["KNOWS"] * 2


def test_refusals():
    g = people()
    with pytest.raises(ValueError, match=r"^Pattern syntax error: "):
        g.match_pattern("a-[:KNOWS]->b")
    with pytest.raises((OverflowError, ValueError)):
        g.match_pattern("(a)", max_matches=-1)
    with pytest.raises(TypeError):
        g.match_pattern(5)


def test_a_property_map_reads_keys_as_where_does():
    # The pattern's map tests what MATCH tests: a node without a stored name
    # answers name with its title; label, type and node_type answer with its
    # type's name; a stored value wins.
    g = KnowledgeGraph()
    g.cypher("CREATE (:T {id: 1, title: 'x'}), (:T {id: 2, title: 'y', name: 'x'}), (:T {id: 3, label: 'U'})")
    ids = lambda pattern: sorted(m["n"]["id"] for m in g.match_pattern(pattern))  # noqa: E731
    assert ids("(n:T {name: 'x'})") == [1, 2]
    assert ids("(n {label: 'T'})") == [1, 2]
    assert ids("(n:T {type: 'T', node_type: 'T'})") == [1, 2, 3]
    assert ids("(n {label: 'U'})") == [3]


@pytest.mark.parametrize(
    "pattern, message",
    [
        # The token left over is named in its token form, then the whole text.
        ("(a)(b)", "unexpected trailing input after pattern: LParen (in (a)(b))"),
        ("(a) x", 'unexpected trailing input after pattern: Identifier("x") (in (a) x)'),
        ("(n {id: 9223372036854775808})", "Invalid integer: 9223372036854775808"),
        ("(n {id: -9223372036854775809})", "Invalid integer: -9223372036854775809"),
        # An unclosed string or backtick name ends with the text; the parse
        # then misses what should have followed.
        ("(n {name: 'Al", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"),
        ("(`Person", "Syntax error: expected ')', but reached end of pattern. Pattern may be incomplete."),
        # No exponent: 1e5 is the integer 1 and then the name e5.
        ("(n {id: 1e5})", "Syntax error: expected ':', but found '}'. Check your pattern syntax."),
        # 1.5.2 is two decimals.
        ("(n {id: 1.5.2})", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"),
    ],
)
def test_pattern_texts_refused_with_the_tokens_message(pattern, message):
    with pytest.raises(ValueError) as refused:
        people().match_pattern(pattern)
    assert str(refused.value) == "Pattern syntax error: " + message


def test_number_and_range_forms_of_the_tokenizer():
    g = people()
    assert [m["n"]["id"] for m in g.match_pattern("(n {id: 1.})")] == [1]
    assert len(g.match_pattern("(n {id: -9223372036854775808})")) == 0
    # "*..0" is the range 1..0: accepted, and no path has it.
    assert g.match_pattern("(a)-[:KNOWS*..0]->(b)") == []
