"""Writes along a selection's chain of levels: add_properties (copies,
renames, aggregates and spatial values from ancestors) and
create_relationships / create_connections (the chain made into direct
relationships)."""

import math
import warnings

import pytest

import tessel
from tessel import KnowledgeGraph

NORWAY = "POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))"


def _world(g):
    g.cypher(
        "CREATE (no:Country {id: 'NO', title: 'Norway', name: 'Norway', wkt: $no}), "
        "(it:Country {id: 'IT', title: 'Italy', name: 'Italy'}), "
        "(osl:City {id: 'OSL', title: 'Oslo', name: 'Oslo', pop: 700, lat: 0.5, lon: 0.5})-[:IN]->(no), "
        "(bgo:City {id: 'BGO', title: 'Bergen', name: 'Bergen', pop: 280, lat: '0.25', lon: 0.75})-[:IN]->(no), "
        "(rom:City {id: 'ROM', title: 'Rome', name: 'Rome', pop: 2800})-[:IN]->(it), "
        "(:Person {id: 1, title: 'Ada', name: 'Ada', age: 30})-[:LIVES]->(osl), "
        "(:Person {id: 2, title: 'Bo', name: 'Bo', age: 40})-[:LIVES]->(osl), "
        "(:Person {id: 3, title: 'Cy', name: 'Cy', age: '12.5'})-[:LIVES]->(bgo), "
        "(:Person {id: 4, title: 'Di', name: 'Di', age: true})-[:LIVES]->(rom)",
        params={"no": NORWAY},
    )
    g.set_spatial("City", location=("lat", "lon"))
    g.set_spatial("Country", geometry="wkt")
    return g


@pytest.fixture
def world():
    return _world(KnowledgeGraph())


def _by_id(g, query):
    return {r["id"]: r["v"] for r in g.cypher(query).to_list()}


def _down(g):
    """Country -> City -> Person: the persons are the leaves."""
    return (g.select("Country").traverse("IN", direction="incoming")
            .traverse("LIVES", direction="incoming"))


def test_copies_and_renames_come_from_each_leafs_ancestors(world):
    chain = _down(world)
    before = chain.explain()
    out = chain.add_properties({"Country": {"country": "name"}, "City": ["pop", "missing"]})
    got = out.cypher("MATCH (p:Person) RETURN p.id AS id, [p.country, p.pop] AS v").to_list()
    assert {r["id"]: r["v"] for r in got} == {1: ["Norway", 700], 2: ["Norway", 700], 3: ["Norway", 280],
                                              4: ["Italy", 2800]}
    # the selection is kept, the log gains the entry; the calling handle is unchanged
    assert out.explain() == before + " -> ADD_PROPERTIES (8 nodes)"
    assert chain.explain() == before
    assert world.cypher("MATCH (p:Person) WHERE p.country IS NOT NULL RETURN count(*)").scalar() == 0
    # an empty list copies every property; the leaf's own name gives way to its city's
    out = _down(world).add_properties({"City": []}, keep_selection=False)
    assert _by_id(out, "MATCH (p:Person) RETURN p.id AS id, p.name AS v") == {1: "Oslo", 2: "Oslo", 3: "Bergen",
                                                                              4: "Rome"}
    assert out.explain() == "ADD_PROPERTIES (14 nodes)"


def test_a_type_on_several_levels_is_taken_from_its_shallowest_level(world):
    world.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b)")
    out = world.select("Person").where({"id": 1}).traverse("KNOWS").add_properties({"Person": {"friend": "name"}})
    assert _by_id(out, "MATCH (p:Person) WHERE p.friend IS NOT NULL RETURN p.id AS id, p.friend AS v") == {2: "Ada"}
    # a type only on the leaf level makes the leaf its own source
    out = world.select("Person").add_properties({"Person": {"alias": "name", "blank": " name"}})
    assert _by_id(out, "MATCH (p:Person) RETURN p.id AS id, [p.alias, p.blank] AS v")[3] == ["Cy", None]


def test_aggregates_land_on_the_ancestors(world):
    spec = {"Country": {"avg_age": "mean(age)", "n": "count(*)", "ages": " collect( age ) ", "lo": "min(age)",
                        "sd": "std(age)", "total": "sum( age )", "odd": "count(age)"},
            "City": {"city": "name"}}
    out = _down(world).add_properties(spec)
    rows = {r["id"]: r for r in out.cypher(
        "MATCH (c:Country) RETURN c.id AS id, c.avg_age AS avg_age, c.n AS n, c.ages AS ages, c.lo AS lo, "
        "c.sd AS sd, c.total AS total, c.odd AS odd").to_list()}
    no, it = rows["NO"], rows["IT"]
    # the text 12.5 takes part, the Boolean does not; count(*) counts every leaf
    assert (no["avg_age"], no["n"], no["lo"], no["total"]) == (27.5, 3, 12.5, 82.5)
    assert sorted(no["ages"].split(", ")) == ["12.5", "30", "40"]
    assert no["sd"] == pytest.approx(math.sqrt(((30 - 27.5) ** 2 + (40 - 27.5) ** 2 + (12.5 - 27.5) ** 2) / 2))
    assert (it["avg_age"], it["n"], it["ages"], it["sd"]) == (None, 1, "", None)
    assert no["odd"] is None  # count(age) is no aggregate: a copy of a property by that name
    # copies of the same call still land on the leaves
    assert _by_id(out, "MATCH (p:Person) RETURN p.id AS id, p.city AS v")[3] == "Bergen"


def test_one_value_has_no_spread_and_nan_only_gives_nan(world):
    world.cypher("MATCH (p:Person {id: 4}) SET p.x = $nan", params={"nan": float("nan")})
    world.cypher("MATCH (p:Person {id: 3}) SET p.x = 2")
    world.cypher("MATCH (p:Person {id: 1}) SET p.x = 3.0")
    world.cypher("MATCH (p:Person {id: 2}) SET p.x = $inf", params={"inf": float("-inf")})
    out = _down(world).add_properties({"City": {"sd": "std(x)", "lo": "min(x)", "hi": "max(x)", "c": "collect(x)"}})
    rows = {r["id"]: r for r in out.cypher(
        "MATCH (c:City) RETURN c.id AS id, c.sd AS sd, c.lo AS lo, c.hi AS hi, c.c AS c").to_list()}
    assert (rows["BGO"]["sd"], rows["BGO"]["lo"], rows["BGO"]["c"]) == (0.0, 2.0, "2")
    assert sorted(rows["OSL"]["c"].split(", ")) == ["-inf", "3"] and rows["ROM"]["c"] == "NaN"
    assert math.isnan(rows["ROM"]["lo"]) and math.isnan(rows["ROM"]["hi"])


def test_spatial_values_from_the_types_configurations(world):
    chain = world.select("Country").traverse("IN", direction="incoming")
    out = chain.add_properties({"Country": {"dist": "distance", "area": " area ", "clat": "centroid_lat",
                                            "per": "perimeter", "Area": "Area"}})
    rows = {r["id"]: r for r in out.cypher(
        "MATCH (c:City) RETURN c.id AS id, c.dist AS dist, c.area AS area, c.clat AS clat, c.per AS per, "
        "c.Area AS Area").to_list()}
    osl, bgo, rom = rows["OSL"], rows["BGO"], rows["ROM"]
    assert osl["dist"] == pytest.approx(0.0, abs=1e-6)  # Oslo sits on Norway's centroid
    assert bgo["dist"] == pytest.approx(39_100, rel=0.01)  # latitude read from the text '0.25'
    assert osl["area"] == pytest.approx(12_308e6, rel=0.01) and osl["clat"] == pytest.approx(0.5)
    assert osl["per"] == pytest.approx(4 * 111_000, rel=0.01)
    assert osl["Area"] is None  # a capitalised keyword is a property name
    assert rom["dist"] is None and rom["area"] is None  # Rome has no position, Italy no shape


@pytest.mark.parametrize(
    "properties, error, text",
    [
        ({"City": "pop"}, tessel.ArgumentError,
         "Invalid argument: Value for type 'City' must be a list (copy) or dict (rename/aggregate). Got: str"),
        ({"City": 5}, tessel.ArgumentError,
         "Invalid argument: Value for type 'City' must be a list (copy) or dict (rename/aggregate). Got: int"),
        ({"City": {"p": 5}}, TypeError, ""),
        ({"City": [1]}, TypeError, ""),
        ({5: ["pop"]}, TypeError, ""),
        ([("City", ["pop"])], TypeError, ""),
        ({"Ghost": ["pop"]}, tessel.ArgumentError,
         'Invalid argument: Source type \'Ghost\' not found in traversal chain. Available: ["Country", "City", '
         '"Person"]'),
    ],
)
def test_add_properties_refusals_change_nothing(world, properties, error, text):
    with pytest.raises(error) as raised:
        _down(world).add_properties(properties)
    assert str(raised.value).startswith(text)
    assert world.cypher("MATCH (p:Person) RETURN collect(p.pop) AS v").scalar() == []


def test_a_refused_write_leaves_every_property_unwritten(world):
    world.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.home IS UNIQUE")
    chain = _down(world)
    with pytest.raises(tessel.ConstraintViolationError):
        chain.add_properties({"Country": {"land": "name"}, "City": {"home": "name"}})
    assert chain.cypher("MATCH (p:Person) WHERE p.land IS NOT NULL RETURN count(*)").scalar() == 0
    with pytest.raises(tessel.ConstraintViolationError):
        world.select("Person").update({"land": "x", "home": "same"})
    assert world.cypher("MATCH (p:Person) WHERE p.land IS NOT NULL RETURN count(*)").scalar() == 0


def test_indexes_follow_the_written_values_and_a_save_keeps_them(world, tmp_path):
    world.create_index("Person", "country")
    world.cypher("MATCH (p:Person) SET p.country = 'none'")
    out = _down(world).add_properties({"Country": {"country": "name"}})
    assert sorted(out.select("Person").where({"country": "Norway"}).ids()) == [1, 2, 3]
    assert out.select("Person").where({"country": "none"}).ids() == []
    out.save(str(tmp_path / "g.tqz"))
    back = tessel.load(str(tmp_path / "g.tqz"))
    assert back.select("Person").where({"country": "Italy"}).ids() == [4]


def test_chains_become_direct_relationships(world):
    chain = _up(world)
    before = chain.explain()
    with pytest.warns(UserWarning, match=r"^create_relationships\('CITIZEN_OF'\) was called on a chained graph view"):
        out = chain.create_relationships("CITIZEN_OF")
    pairs = out.cypher("MATCH (p)-[:CITIZEN_OF]->(c) RETURN p.id AS p, c.id AS c ORDER BY p").to_list()
    assert [(r["p"], r["c"]) for r in pairs] == [(1, "NO"), (2, "NO"), (3, "NO"), (4, "IT")]
    report = out.last_report()
    assert report["operation"] == "create_connections" and report["connections_created"] == 4
    assert out.explain().startswith("No query operations recorded")  # keep_selection defaults to False
    assert world.cypher("MATCH ()-[r:CITIZEN_OF]->() RETURN count(r)").scalar() == 0
    assert chain.explain() == before

    # a target level above the last; properties gathered down the chain, later nodes winning
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = chain.create_connections("HOME", target_type="City", keep_selection=True,
                                       properties={"Person": ["name", "age"], "City": ["name"]})
    rows = out.cypher("MATCH (p)-[r:HOME]->(c) RETURN p.id AS id, [r.name, r.age, c.id] AS v").to_list()
    assert {r["id"]: r["v"] for r in rows} == {1: ["Oslo", 30, "OSL"], 2: ["Oslo", 40, "OSL"],
                                               3: ["Bergen", "12.5", "BGO"], 4: ["Rome", True, "ROM"]}
    assert out.explain() == chain.explain()
    # every property of a type's chain nodes
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = chain.create_relationships("VIA", properties={"City": []})
    assert out.cypher("MATCH (:Person {id: 3})-[r:VIA]->() RETURN r.pop").scalar() == 280


def test_a_level_of_two_node_types_is_written_per_source_type():
    """Each source type's rows meet that type's validity declaration and merge
    rule, though the level's first node is of another type."""
    g = KnowledgeGraph()
    g.cypher("CREATE (a:A {id: 1}), (b:B {id: 2, vf: '2020-01-01', vt: '2021-01-01'}), "
             "(c:C {id: 3, vf: '2025-01-01', vt: '2020-01-01'}), (d:D {id: 4}), "
             "(a)-[:R]->(b), (a)-[:R]->(c), (b)-[:S]->(d), (c)-[:S]->(d), "
             "(c)-[:T {vf: '2020-01-01', vt: '2021-01-01'}]->(d)")
    g.cypher("CALL db.temporal.declare({relationship: 'T', source_type: 'C', from: 'vf', to: 'vt', "
             "convention: 'closed'})")
    chain = g.select("A").traverse("R").traverse("S")
    props = {"B": ["vf", "vt"], "C": ["vf", "vt"]}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        refusal = r"^Invalid argument: T relationship from node '3' to node '4', the from bound '2025-01-01'"
        with pytest.raises(tessel.ArgumentError, match=refusal):
            chain.create_connections("T", source_type="B", properties=props)
        assert g.cypher("FOR VALID_TIME ALL MATCH ()-[r:T]->() RETURN count(r)").scalar() == 1
        g.cypher("MATCH (c:C) SET c.vf = '2019-01-01'")
        chain = g.select("A").traverse("R").traverse("S")
        out = chain.create_connections("T", source_type="B", properties=props)
    rows = out.cypher("FOR VALID_TIME ALL MATCH (s)-[r:T]->() RETURN s.id AS s, r.vf AS vf ORDER BY s").to_list()
    # C's relationship to D is merged (updated), not added beside the one it had
    assert [(r["s"], r["vf"]) for r in rows] == [(2, "2020-01-01"), (3, "2019-01-01")]


def test_a_first_load_appends_to_every_target_type_alike():
    """A source type's first load of a relationship type is judged once, before
    any row is written: its rows to each target type are appended alike, a chain
    that reaches a target twice giving two relationships."""
    g = KnowledgeGraph()
    g.cypher("CREATE (a:A {id: 1}), (b1:B {id: 2}), (b2:B {id: 3}), (d:D {id: 4}), (e:E {id: 5}), "
             "(a)-[:R]->(b1), (a)-[:R]->(b2), (b1)-[:S]->(d), (b2)-[:S]->(d), (b1)-[:S]->(e), (b2)-[:S]->(e)")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = g.select("A").traverse("R").traverse("S").create_connections("T")
    counts = out.cypher("MATCH (:A)-[r:T]->(t) RETURN labels(t)[0] AS t, count(r) AS n ORDER BY t").to_list()
    assert [(r["t"], r["n"]) for r in counts] == [("D", 2), ("E", 2)]


def _up(g):
    """Person -> City -> Country."""
    return g.select("Person").traverse("LIVES").traverse("IN")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda g: _up(g).create_relationships("X", source_type="Country", target_type="Person"),
         "Invalid argument: source level (2) must be before target level (0)"),
        (lambda g: _up(g).create_relationships("X", source_type="Ghost"),
         'Invalid argument: source_type \'Ghost\' not found in traversal chain. Available: ["Person", "City", '
         '"Country"]'),
        (lambda g: _up(g).create_relationships("X", target_type="Ghost"),
         "Invalid argument: target_type 'Ghost' not found in traversal chain."),
        (lambda g: _up(g).create_relationships("X", conflict_handling="Update"),
         "Invalid argument: Unknown conflict handling mode: 'Update'. Valid options: 'update' (default), "
         "'replace', 'skip', 'preserve', 'sum'"),
        (lambda g: g.select("Person").create_relationships("X"),
         "Invalid argument: source level (0) must be before target level (0)"),
    ],
)
def test_create_relationships_refusals_change_nothing(world, call, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(tessel.ArgumentError) as raised:
            call(world)
    assert str(raised.value).startswith(text)
    assert world.cypher("MATCH ()-[r:X]->() RETURN count(r)").scalar() == 0


def test_a_pair_reached_twice_is_merged_by_the_conflict_mode(world):
    # a person living in two cities of one country reaches it twice: update keeps one relationship
    world.cypher("MATCH (p:Person {id: 1}), (c:City {id: 'BGO'}) CREATE (p)-[:LIVES]->(c)")
    world.cypher("MATCH (p:Person {id: 2}), (c:Country {id: 'NO'}) CREATE (p)-[:CITIZEN_OF {since: 1}]->(c)")
    chain = world.select("Person").traverse("LIVES").traverse("IN")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = chain.create_relationships("CITIZEN_OF", properties={"City": ["pop"]})
    counts = {r["p"]: r["n"] for r in out.cypher(
        "MATCH (p)-[r:CITIZEN_OF]->(:Country {id: 'NO'}) RETURN p.id AS p, count(r) AS n").to_list()}
    assert counts == {1: 1, 2: 1, 3: 1}
    assert out.cypher("MATCH (:Person {id: 2})-[r:CITIZEN_OF]->() RETURN [r.since, r.pop]").scalar() == [1, 700]


def test_writes_through_a_durable_graphs_selection_are_refused_and_leave_the_log_alone(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("CREATE (:City {id: 'OSL', pop: 1})<-[:LIVES]-(:Person {id: 1})")
    chain = g.select("Person").traverse("LIVES")
    with pytest.raises(ValueError, match="derived from a durable graph"):
        chain.add_properties({"Person": {"who": "id"}})
    with pytest.raises(ValueError, match="derived from a durable graph"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            chain.create_relationships("X")
    del chain
    g.close()
    back = tessel.open(path)
    assert back.cypher("MATCH (c:City) RETURN c.who").scalar() is None
    assert back.cypher("MATCH ()-[r:X]->() RETURN count(r)").scalar() == 0


def test_the_ontology_judges_what_the_writes_leave():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a'})-[:R]->(:Q {id: 2})-[:R]->(:Q {id: 3})")
    g.define_ontology({"classes": {"P": {"required_properties": ["name"], "enforcement": "error"}, "Q": {}},
                       "relationships": {"R": {}, "LINK": {"domain": "Q", "enforcement": "error"}}})
    with pytest.raises(tessel.OntologyViolationError):
        g.select("P").update({"x": 1, "name": None})
    # an aggregate over no value writes Null onto the required name
    with pytest.raises(tessel.OntologyViolationError):
        g.select("P").traverse("R").add_properties({"P": {"x": "count(*)", "name": "mean(w)"}})
    assert g.cypher("MATCH (p:P) RETURN [p.name, p.x]").scalar() == ["a", None]
    chain = g.select("P").traverse("R", direction="outgoing").traverse("R", direction="outgoing")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(tessel.OntologyViolationError):
            chain.create_relationships("LINK")
        ok = chain.create_relationships("LINK", source_type="Q")
    assert chain.cypher("MATCH ()-[r:LINK]->() RETURN count(r)").scalar() == 0
    assert ok.cypher("MATCH (a)-[:LINK]->(b) RETURN [a.id, b.id]").scalar() == [2, 3]


def test_update_judges_both_written_bounds_of_a_validity_interval_together():
    g = KnowledgeGraph()
    g.cypher("CREATE (:Person {id: 1, start: date('2030-01-01'), stop: date('2030-12-31')}), "
             "(:Person {id: 2, start: date('2021-01-01')})")
    g.cypher("CALL db.temporal.declare({node: 'Person', from: 'start', to: 'stop', convention: 'closed'})")
    # the new to bound alone would invert node 1's stored interval; with the new from bound it does not
    # (node 1 is valid only in 2030, so the selection reads every version)
    out = g.select("Person", temporal=False).where({"id": 1}).update({"start": "2020-01-01", "stop": "2027-12-31"})["graph"]
    assert out.cypher("MATCH (p:Person {id: 1}) RETURN p.stop").scalar() == "2027-12-31"
    for bad, text in [({"stop": "2019-01-01"}, r"node '\d', the from bound"), ({"stop": "soon"}, "not a date")]:
        with pytest.raises(tessel.ArgumentError, match=text):
            g.select("Person", temporal=False).update({"note": "x", **bad})
        assert g.cypher("MATCH (p:Person) WHERE p.note IS NOT NULL RETURN count(*)").scalar() == 0
    # an empty interval is stored, and said
    g.cypher("CREATE (:Job {id: 1, a: '2023-01-01', b: '2024-06-01'}), (:Job {id: 2, b: '2024-01-01'})")
    g.cypher("CALL db.temporal.declare({node: 'Job', from: 'a', to: 'b', convention: 'half_open'})")
    with pytest.warns(UserWarning, match=r"^1 of 2 rows written have an empty interval under convention 'half_open' "
                                         r"\(the from bound equals the to bound\) and are valid at no instant; "
                                         r"the first is node '2'\."):
        g.select("Job", temporal=False).update({"a": "2024-01-01"})


def test_update_records_the_kind_written_and_notes_a_clash():
    import pandas as pd

    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": [1, 2], "w": [1.5, 2.5]}), "Item", "id")
    out = g.select("Item").update({"w": "heavy", "fresh": 3})["graph"]
    (note,) = out.last_report()["errors"]
    assert note.startswith("Type mismatch for property 'w': existing schema has 'Float64', but data has 'String'.")
    assert "fresh" in out.select("Item").to_df().columns


@pytest.mark.parametrize("storage", ["mapped", "disk"])
def test_the_writes_in_other_storage_modes_survive_a_save(tmp_path, storage):
    g = KnowledgeGraph(storage=storage, path=str(tmp_path / "d")) if storage == "disk" else KnowledgeGraph(
        storage=storage)
    world = _world(g)
    out = _down(world).add_properties({"Country": {"n": "count(*)"}, "City": {"city": "name"}}, keep_selection=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = _up(out).create_relationships("CITIZEN_OF", properties={"City": ["pop"]})
    out.save(str(tmp_path / "g.tqz"))
    back = tessel.load(str(tmp_path / "g.tqz"))
    assert _by_id(back, "MATCH (c:Country) RETURN c.id AS id, c.n AS v") == {"NO": 3, "IT": 1}
    assert back.cypher("MATCH (:Person {city: 'Bergen'})-[r:CITIZEN_OF]->(:Country {id: 'NO'}) "
                       "RETURN r.pop").scalar() == 280


def test_relationship_bounds_carried_from_the_chain_are_judged_before_writing(world):
    # the declaration audits a first HOME row, which then goes again
    world.cypher("MATCH (p:Person {id: 1})-[:LIVES]->(c) "
                 "CREATE (p)-[:HOME {since: '2020-01-01', until: '2021-01-01'}]->(c)")
    world.cypher("CALL db.temporal.declare({relationship: 'HOME', from: 'since', to: 'until', convention: 'closed'})")
    world.cypher("MATCH ()-[r:HOME]->() DELETE r")
    world.cypher("MATCH (p:Person) SET p.since = '2020-01-01', p.until = CASE p.id WHEN 3 THEN '2019-01-01' "
                 "ELSE '2030-01-01' END")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(tessel.ArgumentError, match=r"HOME relationship from node '3' to node 'BGO', the from bound"):
            world.select("Person").traverse("LIVES").create_relationships("HOME", properties={"Person": []})
        assert world.cypher("MATCH ()-[r:HOME]->() RETURN count(r)").scalar() == 0
        out = world.select("Person").where({"id": {"<": 3}}).traverse("LIVES").create_relationships(
            "HOME", properties={"Person": ["since", "until"]})
    assert out.cypher("MATCH ()-[r:HOME]->() RETURN count(r)").scalar() == 2


def test_each_node_is_judged_as_the_write_will_leave_it_before_anything_is_written():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 10) AS i CREATE (:Job {id: i, a: '2023-01-01', b: '2024-01-01'})")
    g.define_ontology({"classes": {"Job": {"required_properties": ["owner"], "property_types": {"size": "int"},
                                           "enforcement": "warn"}}})
    g.cypher("CALL db.temporal.declare({node: 'Job', from: 'a', to: 'b', convention: 'half_open'})")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        # a pending Null for a typed property is no finding; the untouched required owner is
        out = g.select("Job", temporal=False).update({"a": "2024-01-01", "size": None})
    texts = [str(w.message) for w in seen]
    assert texts[0].startswith("10 of 10 rows written have an empty interval under convention 'half_open'")
    assert texts[1:] == ["ontology warning (required_property): 10 nodes on 'Job' property 'owner' break(s) the "
                         "declaration (enforcement: warn)"]
    # stored, though valid at no instant
    assert out["graph"].select("Job", temporal=False).get_properties(["a"]) == [("2024-01-01",)] * 10

    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 3) AS i CREATE (:Job {id: i, owner: 'me'})")
    g.define_ontology({"classes": {"Job": {"required_properties": ["owner"], "enforcement": "error"}}})
    with pytest.raises(tessel.OntologyViolationError):
        g.select("Job").update({"x": 1, "owner": None})
    assert g.cypher("MATCH (j:Job) WHERE j.x IS NOT NULL OR j.owner IS NULL RETURN count(*)").scalar() == 0
    out = g.select("Job").update({"owner": "you"})
    assert out["graph"].cypher("MATCH (j:Job {owner: 'you'}) RETURN count(*)").scalar() == 3
