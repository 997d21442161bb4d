"""tessel.load_rdf: Turtle, N-Triples, N-Quads and TriG into a graph, and the
round trip through export_rdf."""

import datetime
import warnings

import pytest

import tessel
from tessel import KnowledgeGraph

EX = "http://example.org/"


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def rows(g, query):
    return g.cypher(query).to_list()


def test_turtle_types_titles_properties_and_connections(tmp_path):
    path = write(tmp_path, "people.TTL", """
@base <http://example.org/> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
<ann> a <Person>, <Agent> ; rdfs:label "Ann"@en, "Anna"@de ;
    <age> 30 ; <born> "1990-05-01"^^xsd:date ; <nick> "a", "b", "c" ;
    <bad> "2024-13-01"^^xsd:date ; <knows> <bob> .
<bob> a <Person> ; <score> 2.5e0 .
_:x <note> "blank" .
""")
    with pytest.warns(UserWarning, match="1 xsd:date / xsd:dateTime literals are not valid dates"):
        g = tessel.load_rdf(path)
    ann = rows(g, "MATCH (n:Person {title: 'Ann'}) RETURN n.id AS id, n.age AS age, n.born AS born,"
                  " n.nick AS nick, n.rdf_types AS types, n.uri AS uri, n.bad AS bad")
    assert ann == [{"id": 0, "age": 30, "born": datetime.date(1990, 5, 1), "nick": ["a", "b", "c"],
                    "types": ["Person", "Agent"], "uri": EX + "ann", "bad": "2024-13-01"}]
    assert rows(g, "MATCH (:Person {title: 'Ann'})-[:knows]->(b) RETURN b.score AS s, b.title AS t") == [
        {"s": 2.5, "t": EX + "bob"}]
    assert rows(g, "MATCH (n:Resource) RETURN n.title AS t, n.note AS note") == [{"t": "_:x", "note": "blank"}]


def test_options_filter_languages_and_keep_maps(tmp_path):
    path = write(tmp_path, "l.nt",
                 f'<{EX}a> <http://www.w3.org/2000/01/rdf-schema#label> "Hi"@en .\n'
                 f'<{EX}a> <http://www.w3.org/2000/01/rdf-schema#label> "Hallo"@de .\n'
                 f'<{EX}a> <{EX}name> "n"@fr .\n'
                 f'<{EX}a> <{EX}name> "plain" .\n')
    g = tessel.load_rdf(path, languages=["de"], default_type="Thing")
    assert rows(g, "MATCH (n:Thing) RETURN n.title AS t, n.name AS name") == [{"t": "Hallo", "name": "plain"}]
    g = tessel.load_rdf(path, language_maps=True)
    got = rows(g, "MATCH (n) RETURN n.title AS t, n.rdfs__label AS label")
    assert got == [{"t": "Hi", "label": {"de": "Hallo", "en": "Hi"}}]
    g = tessel.load_rdf(path, keep_full_iris=True, max_triples=0)
    assert rows(g, "MATCH (n) RETURN n.title AS t") == [{"t": "Hi"}]
    assert len(g.cypher("MATCH (n) RETURN n")) == 1


def test_reifiers_become_connection_properties(tmp_path):
    path = write(tmp_path, "r.trig", f"""
PREFIX : <{EX}>
GRAPH :g {{ :a :knows :b ~ :r {{| :since 2001 |}} . }}
<< :a :likes :c >> :weight 0.5 .
""")
    g = tessel.load_rdf(path)
    got = rows(g, "MATCH (a)-[r]->(b) RETURN type(r) AS t, r.since AS since, r.weight AS w ORDER BY t")
    assert got == [{"t": "knows", "since": 2001, "w": None}, {"t": "likes", "since": None, "w": 0.5}]
    assert len(g.cypher("MATCH (n) RETURN n")) == 3  # the reifiers are no nodes


@pytest.mark.parametrize("name, text, exc, message", [
    ("x.rdf", "", ValueError, "Unsupported RDF extension 'rdf': expected ttl, nt, nq, or trig"),
    ("noext", "", ValueError, "Unsupported RDF extension '': expected ttl, nt, nq, or trig"),
    ("bad.nt", "<http://a> <http://b> .\n", ValueError, "N-Triples parse error: "),
    ("bad.ttl", "@prefix : <http://e/> .\n:a :b :c ;\n  :d [ :e ", ValueError, "Turtle parse error: "),
    ("two.nq", '<http://m> <https://tessel.dev/ns/kg#manifest> <http://x> .\n', ValueError,
     "kg:manifest must be a literal"),
])
def test_refusals(tmp_path, name, text, exc, message):
    path = write(tmp_path, name, text)
    with pytest.raises(exc) as caught:
        tessel.load_rdf(path)
    assert str(caught.value).startswith(message)
    if name.startswith("bad"):
        assert f"{path}:" in str(caught.value)
    with pytest.raises(FileNotFoundError, match="^Cannot open "):
        tessel.load_rdf(str(tmp_path / "missing.ttl"))


def sample():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'Ann', age: 30, score: 2.0, tags: ['x', 'y'], m: {k: 1},"
        " born: date('1990-05-01'), at: localdatetime('2024-01-31T12:00:00.005'),"
        " d: duration({months: 1, days: -1}), loc: point({latitude: 52.5, longitude: 13.4}), flag: true}),"
        " (b:Person {id: 2, title: 'Bo \"the\" \\\\ one\nline'}),"
        " (c:`Big Cat` {id: 'c/1', title: 7}),"
        " (e:E {id: 5, since: date('2020-01-01'), until: date('2020-12-31')}),"
        " (a)-[:KNOWS {since: 2001, w: 0.5}]->(b), (b)-[:KNOWS]->(a), (a)-[:OWNS]->(c)"
    )
    g.set_temporal("E", "since", "until", convention="half_open")
    return g


def test_export_rdf_round_trip(tmp_path):
    g = sample()
    for fmt in ["nq", "trig"]:
        path = str(tmp_path / f"g.{fmt}")
        report = g.export_rdf(path)
        assert report["nodes"] == {"Big Cat": 1, "E": 1, "Person": 2}
        assert report["connections"] == {"KNOWS": 2, "OWNS": 1}
        text = open(path, encoding="utf-8").read()
        assert "https://example.org/graph/type/Big%20Cat" in text and "_:e1" in text
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            back = tessel.load_rdf(path)
        query = ("MATCH (n) RETURN labels(n) AS l, n.id AS id, n.title AS t, properties(n) AS p"
                 " ORDER BY n.id")
        assert rows(back, query) == rows(g, query)
        rel = "MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, properties(r) AS p, b.id AS b ORDER BY a, t, b"
        assert rows(back, rel) == rows(g, rel)
        assert rows(back, "CALL db.temporal.declarations() YIELD name RETURN name") == [{"name": "E"}]


def test_export_rdf_is_read_by_an_rdf_1_2_reader_with_the_graph_counts(tmp_path):
    # Relationship properties hang on reifiers of triple terms (RDF 1.2), so
    # the outside reader is one that knows them.
    ox = pytest.importorskip("pyoxigraph")
    g = sample()
    nodes = rows(g, "FOR VALID_TIME ALL MATCH (n) RETURN count(n) AS c")[0]["c"]
    rels = rows(g, "FOR VALID_TIME ALL MATCH ()-[r]->() RETURN count(r) AS c")[0]["c"]
    for fmt, rdf_format in [("nq", ox.RdfFormat.N_QUADS), ("trig", ox.RdfFormat.TRIG)]:
        path = str(tmp_path / f"g.{fmt}")
        report = g.export_rdf(path)
        quads = list(ox.parse(path=path, format=rdf_format))
        assert len(quads) == report["statements"]
        typed = {q.subject for q in quads if q.predicate.value == "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"}
        links = [q for q in quads if q.predicate.value.startswith("https://example.org/graph/rel/")]
        reified = [q.object for q in quads if q.predicate.value.endswith("#reifies")]
        assert (len(typed), len(links)) == (nodes, rels) == (4, 3)
        assert all(isinstance(t, ox.Triple) and t.predicate.value.endswith("/KNOWS") for t in reified)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # rdflib's own use of its old names
def test_export_rdf_without_relationship_properties_is_read_by_rdflib_with_the_graph_counts(tmp_path):
    # Without relationship properties an export holds no triple terms, so an
    # RDF 1.1 reader takes it whole.
    rdflib = pytest.importorskip("rdflib")
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:P {id: 1, name: 'a'}), (b:P {id: 2, name: 'b'}), (c:Q {id: 3}), "
        "(a)-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (a)-[:LIKES]->(c), (c)-[:LIKES]->(c)"
    )
    for fmt, rdf_format in [("nq", "nquads"), ("trig", "trig")]:
        path = str(tmp_path / f"g.{fmt}")
        report = g.export_rdf(path)
        dataset = rdflib.Dataset()
        dataset.parse(path, format=rdf_format)
        quads = list(dataset.quads((None, None, None, None)))
        assert len(quads) == report["statements"]
        typed = {s for s, p, o, _ in quads if p == rdflib.RDF.type}
        links = [(s, p, o) for s, p, o, _ in quads if str(p).startswith("https://example.org/graph/rel/")]
        assert (len(typed), len(links)) == (3, 4)


def test_export_rdf_refusals_and_ids(tmp_path):
    g = KnowledgeGraph()
    assert g.export_rdf(str(tmp_path / "empty.nq"))["statements"] == 1
    for base, message in [
        ("http://schema.org/data/", "lies inside the well-known namespace http://schema.org/"),
        ("http://example.org/x", "must end with '/' or '#'"),
        ("data/", "Invalid RDF export base 'data/'"),
    ]:
        with pytest.raises(ValueError, match=message):
            g.export_rdf(str(tmp_path / "x.nq"), base=base)
    with pytest.raises(ValueError, match="Unknown RDF format: 'ttl'. Supported: nq, trig"):
        g.export_rdf(str(tmp_path / "x.nq"), format="ttl")
    g.cypher("CREATE (:T {id: 7}), (:T {id: '7'}), (:U {id: 1}), (:U {id: 1})")
    path = str(tmp_path / "ids.nq")
    g.export_rdf(path, base="http://example.org/")
    text = open(path).read()
    assert "<http://example.org/node/T/i-7>" in text and "<http://example.org/node/T/s-7>" in text
    assert "<http://example.org/node/U/1>" in text and "<http://example.org/node/U/1%3B" not in text
    back = tessel.load_rdf(path)
    assert sorted(map(repr, (r["id"] for r in rows(back, "MATCH (n:T) RETURN n.id AS id")))) == ["'7'", "7"]
    assert len(rows(back, "MATCH (n:U) RETURN n.id AS id")) == 2


def test_nodes_sharing_an_id_are_named_by_the_id_index_in_every_export(tmp_path):
    g = KnowledgeGraph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.cypher("CREATE (:A {id: 7, name: 'first'})")
        g.cypher("CREATE (:A {id: 7, name: 'second'})")
    found = rows(g, "MATCH (n:A {id: 7}) RETURN n.name AS n")[0]["n"]
    other = "first" if found == "second" else "second"
    indices = {r["n"]: r["i"] for r in rows(g, "MATCH (n:A) RETURN n.name AS n, elementId(n) AS i")}

    def subjects(path):
        out = {}
        for line in open(path, encoding="utf-8"):
            if "/prop/name>" in line:
                out[line.split('"')[1]] = line.split(">")[0].lstrip("<")
        return out

    g.export_rdf(str(tmp_path / "all.nq"))
    named = subjects(str(tmp_path / "all.nq"))
    assert named[found].endswith("/node/A/7")
    assert named[other].endswith(f"/node/A/7;{indices[other]}")
    # Exporting the other node alone names it the same.
    g.select("A").where({"name": other}).export_rdf(str(tmp_path / "one.nq"), selection_only=True)
    assert subjects(str(tmp_path / "one.nq")) == {other: named[other]}
