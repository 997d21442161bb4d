"""The fluent chain: select, where*, sort, limit, offset, traverse, retrieval,
count and calculate, checked against sqlite3 and networkx on the same data."""

import datetime
import random
import sqlite3

import networkx as nx
import pytest

import tessel
from tessel import KnowledgeGraph

CITIES = ["Oslo", "Rome", "Lima", "Pune"]


def _people_rows():
    rnd = random.Random(7)
    rows = []
    for i in range(2000):
        rows.append(
            {
                "id": i,
                "name": f"p{rnd.randrange(500):03d}",
                "age": rnd.randrange(18, 90) if rnd.random() < 0.9 else None,
                "score": round(rnd.uniform(0, 100), 2),
                "city": rnd.choice(CITIES) if rnd.random() < 0.8 else None,
            }
        )
    return rows


def _people_graph(rows, storage="memory"):
    g = KnowledgeGraph(storage=storage)
    g.cypher(
        "UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, score: r.score, city: r.city})",
        params={"rows": rows},
    )
    return g


@pytest.fixture(scope="module")
def people():
    """2,000 random Person rows in the graph and in an sqlite table."""
    rows = _people_rows()
    g = _people_graph(rows)
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE person (id INTEGER, name TEXT, age INTEGER, score REAL, city TEXT)")
    db.executemany("INSERT INTO person VALUES (:id, :name, :age, :score, :city)", rows)
    return g, db


# (conditions, SQL condition): each a filter on the same rows.
WHERE_CASES = [
    ({"age": {">": 60}}, "age > 60"),
    ({"age": {">=": 30, "<": 40}}, "age >= 30 AND age < 40"),
    ({"age": {"between": [20, 25]}}, "age BETWEEN 20 AND 25"),
    ({"city": "Oslo"}, "city = 'Oslo'"),
    ({"city": {"in": ["Oslo", "Lima"]}}, "city IN ('Oslo', 'Lima')"),
    ({"city": {"not_in": ["Oslo", "Lima"]}}, "city NOT IN ('Oslo', 'Lima')"),
    ({"city": {"!=": "Rome"}}, "city != 'Rome'"),
    ({"city": {"is_null": True}}, "city IS NULL"),
    ({"city": {"is_null": False}}, "city IS NULL"),  # the operand is ignored
    ({"city": {"is_not_null": False}}, "city IS NOT NULL"),
    ({"age": {"is_not_null": True}, "score": {"<": 10.5}}, "age IS NOT NULL AND score < 10.5"),
    ({"name": {"starts_with": "p00"}}, "name LIKE 'p00%'"),
    ({"name": {"regex": "^p0[0-4]7$"}}, "name GLOB 'p0[0-4]7'"),
    ({"name": {"not_regex": "[1-9]"}}, "name NOT GLOB '*[1-9]*'"),
    ({"name": {"contains": "99"}, "age": {"<": 50}}, "name LIKE '%99%' AND age < 50"),
]


def sql_ids(db, condition, order="id", limit=-1, offset=0):
    query = f"SELECT id FROM person WHERE {condition} ORDER BY {order} LIMIT {limit} OFFSET {offset}"
    return [r[0] for r in db.execute(query)]


@pytest.mark.parametrize("conditions,sql", WHERE_CASES)
def test_where_agrees_with_sqlite(people, conditions, sql):
    g, db = people
    got = g.select("Person").where(conditions).sort([("id", True)])
    assert got.ids() == sql_ids(db, sql)
    assert len(got) == got.count() == len(sql_ids(db, sql))


@pytest.fixture(scope="module")
def mapped_people():
    return _people_graph(_people_rows(), storage="mapped")


@pytest.mark.parametrize("conditions,sql", WHERE_CASES)
def test_where_on_column_storage_agrees_with_sqlite(people, mapped_people, conditions, sql):
    # columnar nodes are decided from their columns where a column can tell
    assert mapped_people.select("Person").where(conditions).sort([("id", True)]).ids() == sql_ids(people[1], sql)


def test_a_large_filter_scan_keeps_the_input_order():
    g = KnowledgeGraph(storage="mapped")
    rows = [{"id": i, "v": i % 7, "s": f"k{i % 3}"} for i in range(20000)]
    g.cypher("UNWIND $rows AS r CREATE (:N {id: r.id, v: r.v, s: r.s})", params={"rows": rows})
    nodes = g.select("N").sort("v")
    want = [i for v in range(7) for i in range(v, 20000, 7) if i % 3 == 1]
    assert nodes.where({"s": "k1"}).ids() == want
    assert nodes.where({"s": {"starts_with": "k1"}, "v": {"<": 7}}).ids() == want


@pytest.mark.parametrize(
    "sort,order",
    [
        ([("age", True), ("id", True)], "age IS NULL, age, id"),
        ([("age", False), ("id", False)], "age IS NULL DESC, age DESC, id DESC"),
        (["city", ("score", False)], "city IS NULL, city, score DESC"),
    ],
)
def test_sort_limit_offset_agree_with_sqlite(people, sort, order):
    g, db = people
    chain = g.select("Person").where({"score": {">": 50}}).sort(sort)
    assert chain.ids() == sql_ids(db, "score > 50", order)
    assert chain.offset(30).limit(25).ids() == sql_ids(db, "score > 50", order, 25, 30)
    # sort and limit given to where cut the same top entries
    top = g.select("Person").where({"score": {">": 50}}, sort=sort, limit=10)
    assert top.ids() == sql_ids(db, "score > 50", order, 10)
    # a short cut of a long list with many ties keeps the stable order
    for key in ("city", ("city", False)):
        assert g.select("Person", sort=key, limit=7).ids() == g.select("Person").sort(key).ids()[:7]


def test_count_group_by_agrees_with_sqlite(people):
    g, db = people
    got = g.select("Person").where({"age": {"<": 30}}).count(group_by="city")
    want = {(c if c is not None else "null"): n for c, n in db.execute(
        "SELECT city, COUNT(*) FROM person WHERE age < 30 GROUP BY city")}
    assert got == want


@pytest.mark.parametrize("literal, text", [
    ("date('2010-06-30')", "2010-06-30"),
    ("3.0", "3"),
    ("0.5", "0.5"),
    ("true", "true"),
    ("-7", "-7"),
    ("point({latitude: 1.5, longitude: 2})", "(1.5, 2)"),
    ("duration({months: 1, days: 2, seconds: 3})", "duration(M=1,D=2,S=3)"),
    ("datetime('2010-06-30T10:20:30')", '"2010-06-30T10:20:30"'),
])
def test_count_group_by_names_each_value_by_its_text(literal, text):
    g = KnowledgeGraph()
    g.cypher(f"CREATE (:P {{title: 'a', v: {literal}}}), (:P {{title: 'b'}})")
    assert g.select("P").count(group_by="v") == {text: 1, "null": 1}


def test_where_any_is_the_union_of_its_sets(people):
    g, db = people
    got = g.select("Person").where_any([{"city": "Oslo", "age": {">": 80}}, {"score": {"<": 1}}]).sort("id")
    assert got.ids() == sql_ids(db, "(city = 'Oslo' AND age > 80) OR score < 1")


@pytest.fixture(scope="module")
def network():
    """A random directed graph of 60 nodes, in tessel and in networkx."""
    rnd = random.Random(3)
    edges = {(rnd.randrange(60), rnd.randrange(60)) for _ in range(150)}
    g = KnowledgeGraph()
    nodes = [{"id": i, "title": f"n{i}"} for i in range(60)]
    g.cypher("UNWIND $nodes AS r CREATE (:N {id: r.id, title: r.title})", params={"nodes": nodes})
    g.cypher(
        "UNWIND $edges AS e MATCH (a:N {id: e[0]}), (b:N {id: e[1]}) CREATE (a)-[:R]->(b)",
        params={"edges": [list(e) for e in sorted(edges)]},
    )
    return g, nx.DiGraph(list(edges))


@pytest.mark.parametrize("direction", ["outgoing", "incoming", None])
def test_traverse_groups_the_neighbours_of_each_source(network, direction):
    g, ref = network
    sources = [0, 1, 2, 3, 4, 5]
    got = g.select("N").where({"id": {"in": sources}}).traverse("R", direction=direction)
    want = []
    for s in sources:
        if s not in ref:
            continue
        near = set(ref.successors(s)) if direction != "incoming" else set()
        if direction != "outgoing":
            near |= set(ref.predecessors(s))
        want.append(sorted(near))
    # groups follow the source order; each group lists each reached node once
    groups = []
    ids = got.ids()
    per_source = got.count(group_by_parent=True)
    pos = 0
    for n in per_source.values():
        groups.append(sorted(ids[pos : pos + n]))
        pos += n
    assert groups == [w for w in want if w]
    assert len(got) == sum(len(w) for w in want)


def test_two_hop_reach_matches_networkx(network):
    g, ref = network
    got = set(g.select("N").where({"id": 7}).traverse("R", direction="outgoing").traverse(
        "R", direction="outgoing").ids())
    want = {b for a in ref.successors(7) for b in ref.successors(a)} if 7 in ref else set()
    assert got == want


def test_orphans_and_connected_match_networkx(network):
    g, ref = network
    connected = sorted(g.select("N").where_connected("R", direction="out").ids())
    assert connected == sorted(n for n in ref if ref.out_degree(n) > 0)
    orphans = sorted(g.select("N").where_orphans().ids())
    assert orphans == sorted(set(range(60)) - set(ref))
    assert sorted(g.select("N").where_connected("R", direction="both").ids()) == sorted(ref)


@pytest.fixture
def small():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'Ann', age: 50, price: 10}), (b:Person {id: 2, title: 'Bo', age: 20, price: 4}),"
        " (c:Person {id: 3, title: 'Ann', age: 40, price: 6}), (o:City {id: 10, title: 'Oslo'}),"
        " (a)-[:LIVES {since: 2000}]->(o), (b)-[:LIVES {since: 2010}]->(o)"
    )
    return g


def test_every_call_returns_a_new_handle_and_leaves_the_old_one(small):
    p = small.select("Person")
    before = p.explain()
    w = p.where({"age": {">": 30}})
    p.sort("age").limit(1)
    with pytest.raises(tessel.ArgumentError):
        p.traverse("NOPE")
    assert p.ids() == [1, 2, 3] and p.explain() == before
    assert w.ids() == [1, 3]
    assert w.explain() == "SELECT Person (3 nodes) -> WHERE (2 nodes)"
    assert w.select("Person").explain() == "SELECT Person (2 nodes)"


def test_a_filter_that_keeps_nothing_stays_empty(small):
    ghost = small.select("Ghost")
    assert len(ghost) == 0 and ghost.ids() == []
    # later filters must not start again from every node of the graph
    assert ghost.where({"age": {">": 0}}).ids() == []
    assert ghost.where_orphans(include_orphans=False).sort("id").limit(5).ids() == []
    assert len(small.select("Person").where({"age": {">": 99}}).where({"id": 1})) == 0
    # a fresh handle stands for every node
    assert len(small) == 4 and small.ids() == []
    assert small.where({"title": "Ann"}).ids() == [1, 3]


class _NoTruth:
    """An operand whose truth cannot be asked."""

    def __bool__(self):
        raise RuntimeError("the operand of a null test is never read")


@pytest.mark.parametrize("operand", [True, False, None, 0, 1, "", "no", [], _NoTruth()])
def test_null_tests_ignore_their_operand(small, operand):
    small.cypher("MATCH (p:Person {id: 2}) SET p.price = null")
    p = small.select("Person")
    assert p.where({"price": {"is_null": operand}}).ids() == [2]
    assert p.where({"price": {"is_not_null": operand}}).ids() == [1, 3]
    # every method that takes conditions reads them alike
    assert p.traverse("LIVES", where={"title": {"is_null": operand}}).ids() == []
    assert p.traverse("LIVES", where_connection={"since": {"is_not_null": operand}}).ids() == [10, 10]
    assert p.where_any([{"price": {"is_null": operand}}, {"age": 50}]).ids() == [1, 2]


def test_sort_by_the_title_alias_and_descending(small):
    p = small.select("Person")
    assert p.sort("age", ascending=False).ids() == [1, 3, 2]
    assert p.sort([("title", True), ("age", True)]).ids() == [3, 1, 2]


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda g: g.where_any([]), tessel.ArgumentError,
         "Invalid argument: where_any requires at least one condition set"),
        (lambda g: g.where_any([{"a": 1}, 5]), tessel.ArgumentError,
         "Invalid argument: where_any expects a list of condition dicts"),
        (lambda g: g.where({"x": {"IN": [1]}}), ValueError,
         "Unsupported operator: IN. Supported: ==, !=, >, >=, <, <=, in, between, is_null, is_not_null, contains, "
         "starts_with, ends_with, regex, =~, not_contains, not_starts_with, not_ends_with, not_in, not_regex"),
        (lambda g: g.where({"x": {"between": [1]}}), ValueError,
         "'between' operator requires a list of exactly 2 values [min, max]"),
        (lambda g: g.where({"x": {"between": 1}}), ValueError,
         "'between' operator requires a list of [min, max] values"),
        (lambda g: g.where({"x": {"in": ("a", "b")}}), ValueError, "'in' operator requires a list value"),
        (lambda g: g.where({"x": {}}), ValueError, "Empty operator dictionary"),
        (lambda g: g.where({"x": {"not_regex": 5}}), ValueError, "'not_regex' operator requires a string pattern"),
        (lambda g: g.sort([]), ValueError, "Sort specification cannot be empty"),
        (lambda g: g.sort([["a"]]), ValueError, "List specification must have exactly 2 elements"),
        (lambda g: g.sort([("a", True, 1)]), ValueError, "Invalid sort specification"),
        (lambda g: g.where_connected("LIVES", direction="Outgoing"), tessel.ArgumentError,
         "Invalid argument: Invalid direction 'Outgoing'. Use 'outgoing', 'incoming', or 'any'"),
        (lambda g: g.traverse("X"), tessel.ArgumentError,
         "Invalid argument: Connection type 'X' does not exist in graph"),
        (lambda g: g.traverse("LIVES", target_type=5), tessel.ArgumentError,
         "Invalid argument: target_type must be a string or list of strings"),
        (lambda g: g.select("Person", temporal=True), ValueError,
         "select('Person', temporal=True): 'Person' has no temporal configuration; call set_temporal('Person', "
         "valid_from, valid_to) first"),
    ],
)
def test_refusals_carry_their_messages(small, call, error, message):
    with pytest.raises(error) as info:
        call(small.select("Person"))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.where([{"a": 1}]), "'list' object is not an instance of 'dict'"),
        (lambda g: g.where({1: 5}), "'int' object is not an instance of 'str'"),
        (lambda g: g.where_any({}), "'dict' object is not an instance of 'list'"),
        (lambda g: g.sort(("a", "desc")), "'tuple' object is not an instance of 'list'"),
        (lambda g: g.sort([["a", 1]]), "'int' object is not an instance of 'bool'"),
        (lambda g: g.sort(("a", False), ascending=True), "'tuple' object is not an instance of 'str'"),
        (lambda g: g.select("Person", include_secondary=None), "'None' is not an instance of 'bool'"),
        (lambda g: g.traverse("LIVES", where=[1]), "'list' object is not an instance of 'dict'"),
        (lambda g: g.unique_values("age", indices="ab"), "'str' object is not an instance of 'Sequence'"),
        (lambda g: g.compare("Person", {"type": 1}), "'int' object is not an instance of 'str'"),
        (lambda g: g.show(columns="id"), "'str' object is not an instance of 'list'"),
    ],
)
def test_wrong_argument_types_are_type_errors_naming_the_python_type(small, call, message):
    with pytest.raises(TypeError) as info:
        call(small)
    assert str(info.value) == message


def test_a_negative_count_is_an_overflow_error(small):
    with pytest.raises(OverflowError):
        small.limit(-1)


class _EmptiesItsList(datetime.tzinfo):
    """A time zone whose offset lookup empties the list its datetime was read from."""

    def __init__(self, listed):
        self.listed = listed

    def utcoffset(self, dt):
        self.listed.clear()
        return datetime.timedelta(0)

    def dst(self, dt):
        return None


def test_an_operand_list_emptied_while_it_is_read_is_read_as_given():
    utc = datetime.timezone.utc
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (:E {id: 1, age: 20, d: $d}), (:E {id: 2, age: 30, d: $e})",
        params={"d": datetime.datetime(2021, 1, 1, tzinfo=utc), "e": datetime.datetime(2030, 1, 1, tzinfo=utc)},
    )

    def operand(*items):
        """The items, a year standing for a datetime that empties the list when read."""
        listed = []
        listed.extend(datetime.datetime(i, 1, 1, tzinfo=_EmptiesItsList(listed)) if i > 1000 else i for i in items)
        return listed

    # The item being read stays alive; the rest of the list is followed to
    # its current end, as the value reader follows a list.
    e = g.select("E")
    assert e.where({"age": {"in": operand(20, 2000)}}).ids() == [1]
    assert e.where({"age": {"==": operand(30, 2000)}}).ids() == [2]
    assert e.where({"age": {"not_in": operand(2000, 20)}}).ids() == [1, 2]
    with pytest.raises(IndexError):
        e.where({"d": {"between": operand(2020, 2022)}})


def test_a_bad_regex_names_the_pattern(small):
    with pytest.raises(tessel.ArgumentError, match=r"^Invalid argument: Invalid regex pattern '\(': "):
        small.where({"title": {"=~": "("}})


def test_traverse_with_a_date_on_an_undeclared_type_is_refused(small):
    p = small.select("Person")
    with pytest.raises(tessel.ArgumentError, match="relationship type 'LIVES' has no declared validity interval"):
        p.traverse("LIVES", at="2005")
    assert p.traverse("LIVES", at="2005", temporal=False).ids() == [10, 10]


def test_retrievals_follow_level_order(small):
    t = small.select("Person").traverse("LIVES")
    assert t.ids() == [10, 10] and len(t) == 2 and len(t.indices()) == 2
    assert t.count() == {"Ann": 1, "Bo": 1}
    assert t.count(group_by_parent=False) == 2
    with pytest.raises(Exception, match="Level should exist"):
        t.count(level_index=9, group_by_parent=False)
    assert t.count(group_by="x", level_index=9) == {}
    assert t.explain().endswith("-> TRAVERSE LIVES (2 nodes)")
    assert len(small.select("Person").sort("age").collect(limit=2)) == 2


def test_to_df_columns(small):
    df = small.select("Person").sort("id").to_df()
    assert list(df.columns) == ["type", "title", "id", "age", "price"]
    assert list(df["age"]) == [50, 20, 40]
    bare = small.select("Person").to_df(include_type=False, include_id=False)
    assert list(bare.columns) == ["title", "age", "price"]
    mixed = small.where({"id": {"in": [2, 10]}}).to_df()
    assert list(mixed.columns) == ["type", "title", "id", "age", "price"]
    assert mixed["age"].isna().sum() == 1
    empty = small.select("Ghost").to_df()
    assert empty.empty and list(empty.columns) == []


def test_to_df_of_many_nodes_shows_properties_added_later():
    g = KnowledgeGraph()
    g.cypher("UNWIND $ids AS i CREATE (:T {id: i})", params={"ids": list(range(1, 61))})
    g.cypher("MATCH (n:T {id: 60}) SET n.late = 'yes'")
    df = g.select("T").to_df()
    assert "late" in df.columns and df["late"].notna().sum() == 1


@pytest.mark.parametrize("n, shown", [(50, False), (51, True)])
def test_to_df_of_many_nodes_of_one_type_shows_its_declared_columns(n, shown):
    import pandas as pd

    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame({"id": range(n), "gone": range(n)}), "T", "id")
    g.cypher("MATCH (n:T) REMOVE n.gone")
    df = g.select("T").to_df()
    assert ("gone" in df.columns) is shown
    if shown:
        assert df["gone"].isna().all()


def test_calculate_reads_per_node_and_per_group(small):
    p = small.select("Person")
    assert p.calculate("price * 2") == {"Ann": 20.0, "Bo": 8.0, "Ann_2": 12.0}
    assert p.calculate("price / 0") == {"Ann": None, "Bo": None, "Ann_2": None}
    assert list(p.calculate("avg(age)").values()) == [pytest.approx(110 / 3)]
    by_city = small.select("City").traverse("LIVES", direction="incoming")
    assert by_city.calculate("sum(price)") == {"Oslo": 14.0}
    assert by_city.calculate("max(since)", aggregate_connections=True) == {"Oslo": 2010.0}


@pytest.mark.parametrize(
    "expression,level,message",
    [
        ("median(price)", None,
         "Unknown aggregate function 'median'. Supported functions are: sum, mean, avg, std, min, max, count"),
        ("", None, "Expression cannot be empty."),
        ("price", 5, "Invalid level index: 5. Selection only has 2 levels."),
        ("(" * 5000 + "price" + ")" * 5000, None, "Failed to parse expression: Expression nests too deeply."),
    ],
)
def test_calculate_refusals(small, expression, level, message):
    t = small.select("Person").traverse("LIVES")
    with pytest.raises(tessel.ArgumentError) as info:
        t.calculate(expression, level_index=level)
    assert str(info.value).startswith(f"Invalid argument: Error evaluating expression '{expression}': {message}")


def test_calculate_failing_for_every_node_is_a_value_error(small):
    g = small
    g.cypher("MATCH (n:Person) SET n.word = 'abc'")
    with pytest.raises(ValueError, match=r"^Error in calculation 'word \* 2': Cannot multiply values"):
        g.select("Person").calculate("word * 2")
    with pytest.raises(tessel.ArgumentError, match="No nodes found at level 0"):
        g.select("Ghost").calculate("price")


def test_stored_values_land_on_the_calling_handles_graph(small):
    p = small.select("Person")
    h = p.calculate("price + 1", store_as="p1")
    assert len(h) == len(small) and h.explain().startswith("No query operations")
    assert p.select("Person").sort("id").to_df()["p1"].tolist() == [11, 5, 7]
    kept = p.calculate("price", store_as="p2", keep_selection=True)
    assert kept.ids() == [1, 2, 3]
    counted = small.select("City").traverse("LIVES", direction="incoming").count(store_as="n")
    assert counted.select("City").to_df()["n"].tolist() == [2]
    with pytest.raises(tessel.ArgumentError, match="No valid nodes found to store 'x'"):
        small.select("Person").calculate("sum(price)", store_as="x")


def test_a_stored_count_takes_its_level_or_refuses(towns):
    # not grouped: every node of the level gets the level's total, a node
    # under two parents counted twice
    out = towns.select("Person").traverse("LIVES").count(group_by_parent=False, store_as="n")
    assert out.select("City").sort("id").to_df()["n"].tolist() == [3, 3]
    refusals = [
        ({"level_index": 5, "group_by_parent": False}, "No valid level found at index 5"),
        ({"level_index": 5, "group_by_parent": True}, "No valid nodes found to store 'n' count values."),
        ({"group_by_parent": True}, "No valid nodes found to store 'n' count values."),
    ]
    for kwargs, text in refusals:
        with pytest.raises(tessel.ArgumentError) as err:
            towns.select("Person").count(store_as="n", **kwargs)
        assert str(err.value) == "Invalid argument: " + text, kwargs
    assert towns.cypher("MATCH (p:Person) WHERE p.n IS NOT NULL RETURN count(*)").scalar() == 0


def test_stored_results_record_their_report_on_the_returned_handle(small):
    p = small.select("Person")
    before = p.operation_index()
    stores = [
        (p.count(store_as="n"), "count", 3),
        (p.calculate("price + 1", store_as="p1"), "process_equation", 3),
        (small.select("City").traverse("LIVES", direction="incoming").collect_children(store_as="who"),
         "collect_children", 1),
    ]
    for handle, operation, updated in stores:
        assert handle.operation_index() == before + 1
        report = handle.last_report()
        assert (report["operation"], report["nodes_updated"]) == (operation, updated)
    assert p.operation_index() == before


@pytest.fixture
def towns():
    g = KnowledgeGraph()
    g.cypher(
        "CREATE (a:Person {id: 1, title: 'Ann', age: 50, price: '12'}), (b:Person {id: 2, title: 'Bo', age: 20,"
        " price: 'abc'}), (c:Person {id: 3, title: 'Ann', age: 40}), (o:City {id: 10, title: 'Oslo'}),"
        " (r:City {id: 11, title: 'Oslo'}), (a)-[:LIVES]->(o), (b)-[:LIVES]->(o), (c)-[:LIVES]->(r)"
    )
    return g


def test_titles_and_properties_flatten_one_group_and_key_repeated_parents_apart(towns):
    p = towns.select("Person")
    assert p.titles() == ["Ann", "Bo", "Ann"]
    assert p.titles(flatten_single_parent=False) == {"Root": ["Ann", "Bo", "Ann"]}
    assert p.get_properties(["age", "id"], limit=2) == [(50, 1), (20, 2)]
    assert p.get_properties(["nope"], indices=p.indices()[:1]) == [(None,)]
    assert towns.titles() == {} and towns.select("Ghost").get_properties(["id"]) == {}
    t = towns.select("City").traverse("LIVES", direction="incoming")
    assert sorted(t.titles().items()) == [("Oslo", ["Ann"]), ("Oslo_2", ["Bo", "Ann"])]
    with pytest.raises(TypeError):
        p.get_properties("age")


def test_unique_values_per_parent_and_stored(towns):
    t = towns.select("City").traverse("LIVES", direction="incoming")
    assert {k: sorted(v) for k, v in t.unique_values("age").items()} == {"Oslo": [20, 50], "Oslo_2": [40]}
    assert sorted(t.unique_values("title", group_by_parent=False)["All"]) == ["Ann", "Bo"]
    assert towns.select("Person").unique_values("title") == {"Root": ["Ann", "Bo"]}
    stored = t.unique_values("title", store_as="people")
    assert stored is t and len(t) == len(towns)  # the calling handle's selection is reset
    assert sorted(t.select("City").to_df()["people"]) == ["Ann", "Ann, Bo"]
    # nothing to store on a root group fails instead of reporting success
    with pytest.raises(tessel.ArgumentError, match="No valid nodes found to store 'x'"):
        towns.select("Person").unique_values("title", store_as="x")


def test_statistics_per_group_and_by_value(towns):
    plain = towns.select("Person").statistics("price")
    assert plain["parent_idx"] == [None] and plain["parent_type"] == [""]
    assert (plain["property_count"], plain["valid_count"], plain["value_type"], plain["sum"]) == (
        [2], [1], ["string"], [12.0])
    per_city = towns.select("City").traverse("LIVES", direction="incoming").statistics("age")
    assert per_city["parent_id"] == [10, 11] and per_city["avg"] == [35.0, 40.0]
    assert len(per_city) == 13 and all(len(v) == 2 for v in per_city.values())
    by_title = towns.select("Person").statistics("age", group_by="title")
    assert by_title["Bo"] == {"count": 1, "sum": 20.0, "mean": 20.0, "min": 20.0, "max": 20.0}
    assert by_title["Ann"]["std"] == pytest.approx(7.0710678)


def test_statistics_by_value_over_many_nodes_keeps_first_appearance_order():
    # Enough nodes to be read in pieces on the worker pool: the groups still
    # come in order of first appearance and every sum in node order.
    import pandas as pd

    rng = random.Random(5)
    cities = ["Oslo", "Lima", "Pune", "Kyiv", "Baku"]
    rows = []
    for i in range(60_000):
        city = None if i % 97 == 0 else cities[rng.randrange(5)]
        age = None if i % 13 == 0 else rng.randrange(90) + 0.25
        rows.append({"id": i, "city": city, "age": age})
    rows[45_000]["city"] = "Late"
    g = KnowledgeGraph()
    g.add_nodes(pd.DataFrame(rows), "P", "id")
    expected = {}
    for r in rows:
        key = "null" if r["city"] is None else r["city"]
        xs = expected.setdefault(key, [])
        if r["age"] is not None and r["age"] == r["age"]:
            xs.append(float(r["age"]))
    got = g.select("P").statistics("age", group_by="city")
    assert list(got) == list(expected)
    for key, xs in expected.items():
        assert got[key]["count"] == len(xs)
        assert got[key]["sum"] == sum(xs) and got[key]["min"] == min(xs) and got[key]["max"] == max(xs)


def test_set_operations_combine_the_last_levels(towns):
    p = towns.select("Person")
    a, b = p.where({"age": {">": 30}}), p.where({"age": {"<": 45}})
    assert sorted(a.union(b).ids()) == [1, 2, 3]
    assert a.intersection(b).ids() == [3]
    assert a.difference(b).ids() == [1]
    assert sorted(a.symmetric_difference(b).ids()) == [1, 2]
    assert a.difference(a).ids() == [] and len(a.difference(a)) == 0
    # a node reached from two parents counts once
    both = towns.select("City").traverse("LIVES", direction="incoming").union(p.where({"id": 1}))
    assert sorted(both.ids()) == [1, 2, 3]
    with pytest.raises(ValueError, match="same immutable graph view"):
        a.union(KnowledgeGraph())


def test_to_str_blocks_and_the_more_line():
    g = KnowledgeGraph()
    long_text = "é" + "x" * 79  # 81 bytes: the cut must not split the first character
    g.cypher("CREATE (:P {id: 1, title: 'Ann', age: 30, note: $t}), (:P {id: 2, title: 'Bo'}), (:P {id: 3})",
             params={"t": long_text})
    assert g.to_str() == "(empty selection)" and g.show() == "(empty selection)"
    text = g.select("P").sort("id").to_str(limit=2)
    head = '[P] "Ann" (id: 1)\n  age: 30\n  note: "' 
    assert text.startswith(head)
    note = text.split("note: ")[1].split("\n")[0]
    assert " ... " in note and len(note.encode()) < 84
    assert text.endswith('\n[P] "Bo" (id: 2)\n\n... and 1 more nodes\n')


def test_show_lines_and_chains(small):
    p = small.select("Person").sort("id")
    assert p.show() == "Person(1, Ann)\nPerson(2, Bo)\nPerson(3, Ann)\n"
    assert p.show(["missing", "title"], limit=1) == "Person(Ann)\n... and 2 more\n"
    assert p.show(["id"], limit=0) == "... and 3 more\n"
    t = small.select("City").traverse("LIVES", direction="incoming")
    # the children of a node are walked last one first
    assert t.show(["title"]) == "".join(f"City(Oslo) -> Person({c})\n" for c in reversed(t.titles()))
    assert p.traverse("LIVES", direction="incoming").show() == "(no traversal results)"


def test_collect_children_joins_values_per_parent(towns):
    assert towns.select("Person").collect_children() == {}
    t = towns.select("City").traverse("LIVES", direction="incoming")
    got = t.collect_children("age", sort="age")
    # two parents titled alike keep apart
    assert sorted(got.items()) == [("Oslo", "20, 50"), ("Oslo_2", "40")]
    # a parent whose children a filter removed all loses its group, and its entry
    assert sorted(t.collect_children("age", where={"age": {">": 45}}).items()) == [("Oslo", "50")]
    # nor is anything stored on it
    kept = t.collect_children("age", where={"age": {">": 45}}, store_as="older")
    older = kept.cypher("MATCH (c:City) RETURN c.older AS o ORDER BY c.id").column("o")
    assert older == ["50", None]
    assert sorted(t.collect_children("title", sort=("age", False), limit=1).values()) == ["Ann", "Ann"]
    assert t.collect_children("age", sort="age", max_length=5)["Oslo"] == "20..."
    stored = t.collect_children(store_as="who", sort="title", keep_selection=True)
    assert stored.ids() == t.ids()
    who = t.cypher("MATCH (c:City) RETURN c.who AS who ORDER BY c.id").column("who")
    assert who == ["Ann, Bo", "Ann"]


def test_collect_grouped_keys_and_shapes(towns):
    p = towns.select("Person").sort("id")
    flat = p.collect_grouped("title")
    assert [n["title"] for n in flat] == ["Ann", "Bo", "Ann"] and flat[0]["age"] == 50
    t = towns.select("City").traverse("LIVES", direction="incoming")
    by_title = t.collect_grouped("title", limit=1)
    assert set(by_title) == {"Oslo", "Oslo_2"} and all(len(v) == 1 for v in by_title.values())
    assert sorted(t.collect_grouped("id")) == ["10", "11"]
    assert all(v == [] for v in t.collect_grouped("idx", limit=0).values())
    info = t.collect_grouped("title", parent_info=True)
    assert {v["title"] for v in info.values()} == {"Oslo"} and all("children" in v for v in info.values())
    one = towns.select("City").where({"id": 11}).traverse("LIVES", direction="incoming")
    assert one.collect_grouped("title", parent_info=True)["id"] == 11
    assert list(one.collect_grouped("title", flatten_single_parent=False)) == ["Oslo"]
    assert towns.select("Ghost").collect_grouped("title", flatten_single_parent=False) == {}


def test_copy_is_independent(towns):
    import copy

    p = towns.select("Person")
    for c in (p.copy(), copy.copy(p), copy.deepcopy(p)):
        assert c.explain().startswith("No query operations")
        c.cypher("CREATE (:Person {id: 9, title: 'Zed'})")
        assert len(c.select("Person")) == 4
    assert len(towns.select("Person")) == 3


def test_relationships_flatten_one_group_and_key_parents(towns):
    towns.cypher("MATCH (a:Person {id: 1}), (b:Person {id: 2}) CREATE (a)-[:KNOWS {since: 5}]->(b)")
    ann = towns.select("Person").where({"id": 1})
    flat = ann.relationships()
    assert list(flat) == ["Ann"]
    entry = flat["Ann"]
    assert entry["node_id"] == 1 and entry["type"] == "Person" and entry["incoming"] == {}
    assert entry["outgoing"]["KNOWS"]["Bo"]["connection_properties"] == {"since": 5}
    assert entry["outgoing"]["LIVES"]["Oslo"]["node_id"] == 10
    assert "node_properties" not in ann.relationships(include_node_properties=False)["Ann"]["outgoing"]["KNOWS"]["Bo"]
    keyed = ann.relationships(flatten_single_parent=False)
    assert list(keyed) == ["Root"] and "Ann" in keyed["Root"]["connections"]
    # two selected nodes titled alike keep apart
    assert sorted(towns.select("Person").where({"title": "Ann"}).relationships()) == ["Ann", "Ann_2"]
    t = towns.select("City").traverse("LIVES", direction="incoming")
    grouped = t.relationships(parent_info=True)
    assert set(grouped) == {"Oslo", "Oslo_2"}
    assert {g["parent_id"] for g in grouped.values()} == {10, 11}
    assert all("parent_title" not in g and "connections" in g for g in grouped.values())
    assert towns.select("Ghost").relationships() == {}
    assert list(towns.relationships(indices=ann.indices())) == ["Ann"]
    direct = towns.relationships(indices=ann.indices(), flatten_single_parent=False)
    assert list(direct) == ["Direct Lookup"] and "Ann" in direct["Direct Lookup"]["connections"]
    assert towns.relationships(indices=ann.indices(), parent_info=True)["parent_title"] == "Direct Lookup"
    # connections is the same method under the connection-named spelling.
    assert ann.connections() == flat and t.connections(parent_info=True) == grouped
    with pytest.raises(TypeError, match=r"^KnowledgeGraph\.connections\(\) got an unexpected keyword argument 'x'$"):
        ann.connections(x=1)


@pytest.mark.parametrize("kwargs", [
    {}, {"parent_info": True}, {"flatten_single_parent": False}, {"include_node_properties": False},
    {"parent_info": True, "flatten_single_parent": False},
])
def test_connections_is_relationships_under_its_second_name(towns, kwargs):
    t = towns.select("City").traverse("LIVES", direction="incoming")
    assert t.connections(**kwargs) == t.relationships(**kwargs)
    assert KnowledgeGraph.connections.__doc__ == (
        "Pointer to relationships(), the primary spelling; a connection is a relationship.")
    assert KnowledgeGraph.connections.__text_signature__ == KnowledgeGraph.relationships.__text_signature__


def test_node_and_exists_look_up_by_type_and_id(towns):
    assert towns.node("Person", 1) == {"type": "Person", "title": "Ann", "id": 1, "age": 50, "price": "12"}
    assert towns.node("Person", 99) is None and towns.node("Nope", 1) is None
    assert towns.exists("City", 10) and not towns.exists("City", 1)
    with pytest.raises(TypeError):
        towns.exists(5, 1)


def test_fluent_calls_keep_no_reference(towns):
    from test_reference_leaks import assert_no_leak, raising

    cond = {"age": {">": 10, "in": [20, 40, 50]}, "title": {"regex": "^[AB]"}}
    sort = [("age", False), ["title", True]]
    p = towns.select("Person")
    t = towns.select("City").traverse("LIVES", direction="incoming")

    def reads():
        p.where(cond, sort=sort, limit=2).ids()
        p.to_df()
        p.collect(limit=2)
        p.titles()
        p.get_properties(["age", "id"])
        p.statistics("age", group_by="title")
        t.count()
        t.calculate("avg(age)")
        t.unique_values("age")
        t.collect_children("age")
        t.collect_grouped("title", parent_info=True)
        t.relationships(parent_info=True)
        t.show()
        p.to_str()
        towns.node("Person", 1)
        p.union(t).symmetric_difference(p)

    assert_no_leak(reads, lent=[cond, sort, *cond.values()], rounds=200)
    assert_no_leak(raising((lambda: p.where({"x": {"IN": 1}}), ValueError),
                           (lambda: p.sort([]), ValueError),
                           (lambda: t.calculate("median(x)"), tessel.ArgumentError),
                           (lambda: p.traverse("NOPE"), tessel.ArgumentError)), rounds=60)


def test_a_filter_on_a_type_selection_taken_before_writes_keeps_its_nodes():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 5) AS i CREATE (:Person {id: i})")
    before = g.select("Person")
    assert before.where({"id": {"in": [1, 2, 6]}}).ids() == [1, 2]
    g.cypher("CREATE (:Person {id: 6})")
    g.cypher("MATCH (n:Person {id: 2}) DETACH DELETE n")
    # the old handle answers from the graph it selected from
    assert before.where({"id": {"in": [1, 2, 6]}}).ids() == [1, 2]
    assert g.select("Person").where({"id": {"in": [1, 2, 6]}}).ids() == [1, 6]
    # a copy made before a write, filtered after it, answers as the original
    kept = g.select("Person")
    g.cypher("CREATE (:Person {id: 7})")
    assert kept.where({"id": {"in": [6, 7]}}).ids() == [6]
    assert g.select("Person").where({"id": {"in": [7, 6]}}, sort="id").ids() == [6, 7]



T0 = datetime.datetime(2021, 3, 4, 5, 6, 7, 250000)


def _kind_rows():
    rnd = random.Random(11)

    def maybe(v):
        return v if rnd.random() < 0.8 else None

    return [
        {
            "id": i,
            "n": maybe(rnd.randrange(-5, 6)),
            "f": maybe(rnd.choice([-1.5, 0.0, 2.25, 7.0])),
            "b": maybe(rnd.random() < 0.5),
            "ts": maybe(T0 + datetime.timedelta(hours=rnd.randrange(-48, 48))),
            "d": maybe(datetime.date(2020, 1, 1) + datetime.timedelta(days=rnd.randrange(10))),
            "s": maybe(rnd.choice(["a", "ab", "b", "2020-01-03"])),
            "m": maybe(rnd.choice([3, "3", 2.5, "x"])),
            "u": rnd.randrange(4),
        }
        for i in range(300)
    ]


@pytest.fixture(scope="module", params=["memory", "mapped"])
def kinds(request):
    """Nodes whose properties fill a column of every kind: integers, floats,
    booleans, timestamps, dates, texts, a column mixing kinds, and 4-byte ids
    (through column_types); cells left empty, every seventh node removed."""
    import pandas as pd

    rows = _kind_rows()
    g = KnowledgeGraph(storage=request.param)
    g.cypher(
        "UNWIND $rows AS r CREATE (:K {id: r.id, n: r.n, f: r.f, b: r.b, ts: r.ts, d: r.d, s: r.s, m: r.m})",
        params={"rows": rows},
    )
    g.add_nodes(pd.DataFrame({"id": [r["id"] for r in rows], "u": [r["u"] for r in rows]}), "K", "id",
                column_types={"u": "uniqueid"})
    g.cypher("MATCH (k:K) WHERE k.id % 7 = 3 DELETE k")
    return g, [r for r in rows if r["id"] % 7 != 3]


def _has(r, key, test):
    return r[key] is not None and test(r[key])


# (conditions, the rows they keep)
KIND_CASES = [
    ({"n": {">": 0}}, lambda r: _has(r, "n", lambda v: v > 0)),
    ({"n": {"between": [-2, 2]}, "f": {">=": 0}},
     lambda r: _has(r, "n", lambda v: -2 <= v <= 2) and _has(r, "f", lambda v: v >= 0)),
    ({"f": {"<": 2.25}}, lambda r: _has(r, "f", lambda v: v < 2.25)),
    ({"f": 7}, lambda r: r["f"] == 7.0),
    ({"f": {"in": [0, 2.25]}}, lambda r: r["f"] in (0.0, 2.25)),
    ({"b": True}, lambda r: r["b"] is True),
    ({"b": {"!=": True}}, lambda r: r["b"] is False),
    ({"b": {"is_null": True}}, lambda r: r["b"] is None),
    ({"ts": {">=": T0}}, lambda r: _has(r, "ts", lambda v: v >= T0)),
    ({"ts": {"is_not_null": None}, "n": {"<": 0}}, lambda r: r["ts"] is not None and _has(r, "n", lambda v: v < 0)),
    ({"ts": {"<=": "2021-03-03"}}, lambda r: _has(r, "ts", lambda v: v <= datetime.datetime(2021, 3, 3))),
    ({"d": {">=": datetime.date(2020, 1, 5)}}, lambda r: _has(r, "d", lambda v: v >= datetime.date(2020, 1, 5))),
    ({"d": "2020-01-03"}, lambda r: r["d"] == datetime.date(2020, 1, 3)),
    ({"s": "2020-01-03"}, lambda r: r["s"] == "2020-01-03"),
    ({"s": {"starts_with": "a"}}, lambda r: _has(r, "s", lambda v: v.startswith("a"))),
    ({"m": 3}, lambda r: r["m"] == 3 and not isinstance(r["m"], str)),
    ({"m": {">": 2}}, lambda r: isinstance(r["m"], (int, float)) and r["m"] > 2),
    ({"m": 2.5}, lambda r: r["m"] == 2.5),
    ({"m": "x"}, lambda r: r["m"] == "x"),
    ({"m": {"is_null": True}}, lambda r: r["m"] is None),
    ({"u": 2}, lambda r: r["u"] == 2),
    ({"u": {">=": 2}, "b": False}, lambda r: r["u"] >= 2 and r["b"] is False),
    ({"u": {"in": [0, 3]}}, lambda r: r["u"] in (0, 3)),
]


@pytest.mark.parametrize("conditions,keep", KIND_CASES)
def test_where_reads_every_column_kind_as_its_values(kinds, conditions, keep):
    g, rows = kinds
    want = [r["id"] for r in rows if keep(r)]
    assert 0 < len(want) < len(rows)
    assert g.select("K").where(conditions).sort([("id", True)]).ids() == want
    assert g.select("K").where(conditions).count() == len(want)


# Conditions on the node's id and title (and a type's aliases for them),
# alone and beside a property condition, against the same rows in sqlite.
ID_TITLE_CASES = [
    ({"id": {">": 2500}}, "id > 2500"),
    ({"id": {"between": [10, 20]}, "age": {"<": 50}}, "id BETWEEN 10 AND 20 AND age < 50"),
    ({"id": {"in": [1, 5, 2999, 5000]}}, "id IN (1, 5, 2999, 5000)"),
    ({"id": {"!=": 7}, "age": {">": 85}}, "id != 7 AND age > 85"),
    ({"id": {"<=": 3.5}}, "id <= 3.5"),
    ({"title": "t042"}, "title = 't042'"),
    ({"title": {"starts_with": "t00"}}, "title LIKE 't00%'"),
    ({"title": {"contains": "99"}, "age": {">=": 30}}, "title LIKE '%99%' AND age >= 30"),
    ({"title": {"ends_with": "7"}, "id": {"<": 1000}}, "title LIKE '%7' AND id < 1000"),
    ({"title": {"regex": "^T[0-9]*$"}}, "title GLOB 'T*'"),
    ({"title": {"not_in": ["t001", "t002"]}, "id": {"<": 100}}, "title NOT IN ('t001', 't002') AND id < 100"),
    ({"title": {"is_null": True}}, "title IS NULL"),
    ({"title": {">": "t290"}}, "title > 't290'"),
]


@pytest.fixture(scope="module", params=["memory", "mapped", "forked", "aliased"])
def titled(request):
    rnd = random.Random(11)
    rows = [{"id": i, "title": (f"t{rnd.randrange(300):03d}" if i % 50 else f"T{i}"),
             "age": rnd.randrange(18, 90)} for i in range(3000)]
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE person (id INTEGER, title TEXT, age INTEGER)")
    db.executemany("INSERT INTO person VALUES (:id, :title, :age)", rows)
    if request.param == "aliased":
        import pandas as pd

        g = KnowledgeGraph()
        frame = pd.DataFrame({"code": [r["id"] for r in rows], "label": [r["title"] for r in rows],
                              "age": [r["age"] for r in rows]})
        g.add_nodes(frame, "Person", "code", "label")
        return g, db, {"id": "code", "title": "label"}
    g = KnowledgeGraph(storage="mapped" if request.param == "mapped" else "memory")
    g.cypher("UNWIND $rows AS r CREATE (:Person {id: r.id, title: r.title, age: r.age})", params={"rows": rows})
    if request.param == "forked":
        g = g.copy()
        g.cypher("CREATE (:Other {id: 1})")  # the copy writes, so its storage is its own overlay
    return g, db, {}


@pytest.mark.parametrize("conditions,sql", ID_TITLE_CASES)
def test_id_and_title_conditions_agree_with_sqlite(titled, conditions, sql):
    g, db, names = titled
    conditions = {names.get(k, k): v for k, v in conditions.items()}
    got = g.select("Person").where(conditions).sort([("id", True)])
    assert got.ids() == sql_ids(db, sql)
