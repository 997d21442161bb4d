"""Computed tables of a blueprint: derive, filter, chain, aggregate and calendar operations."""

import csv
import json

import pytest

from test_blueprint import build, failure, rows

SALES = (
    "id,region,year,amount,day\n"
    "1,east,2024,10,2024-01-02\n"
    "2,east,2024,5.5,2024-01-03\n"
    "3,west,2024,7,2024-02-01\n"
    "4,east,2023,1,2023-12-31\n"
)
REGIONS = "name\neast\nwest\n"
NODES = {
    "Sale": {"csv": "sales.csv", "pk": "id", "properties": {"amount": "float"}},
    "Region": {"csv": "regions.csv", "pk": "name"},
}
FILES = {"sales.csv": SALES, "regions.csv": REGIONS}


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def test_every_operation_builds_its_tables_and_types(tmp_path):
    compute = [
        {"op": "derive", "from": "Sale", "set": {"double": "amount * 2", "big": "amount > 6"}},
        {"from": "Sale", "where": "region == 'east'", "into": "EastSale", "op": "filter"},
        {"op": "chain", "from": "Sale", "group_by": ["region"], "order_by": "day", "edge": "NEXT_SALE"},
        {
            "op": "aggregate",
            "from": "Sale",
            "group_by": ["region", "year"],
            "into": "Sales Region",
            "agg": {"n": "count(*)", "total": "sum(amount)", "mean": "avg(amount)", "last_day": "last(day, by=day)"},
            "edges": [{"to": "Region", "fk": "region", "edge": "IN_REGION"}],
        },
        {
            "op": "calendar",
            "start": "2023-12-31",
            "end": "2024-02-01",
            "in_month_edge": "IN_MONTH",
            "links": [["Sale", "day", "ON_DAY"]],
        },
    ]
    g, _, caught = build(tmp_path, {"nodes": NODES, "compute": compute}, FILES, strict=True)
    assert rows(g, "MATCH (s:Sale) RETURN s.id, s.double, s.big ORDER BY s.id") == [
        (1, 20.0, True),
        (2, 11.0, False),
        (3, 14.0, True),
        (4, 2.0, False),
    ]
    assert rows(g, "MATCH (s:EastSale) RETURN s.id, s.double ORDER BY s.id") == [(1, 20.0), (2, 11.0), (4, 2.0)]
    assert rows(g, "MATCH (a:Sale)-[r:NEXT_SALE]->(b) RETURN a.id, b.id, r.step_index ORDER BY r.step_index") == [
        (4, 1, 0),
        (1, 2, 1),
    ]
    assert rows(
        g,
        "MATCH (a:`Sales Region`)-[:IN_REGION]->(r:Region) "
        "RETURN a.id, a.n, a.total, a.mean, a.last_day, r.id ORDER BY a.id",
    ) == [
        ('group:["east","2023"]', 1, 1, 1.0, "2023-12-31", "east"),
        ('group:["east","2024"]', 2, 15.5, 7.75, "2024-01-03", "east"),
        ('group:["west","2024"]', 1, 7, 7.0, "2024-02-01", "west"),
    ]
    assert rows(g, "MATCH (d:Date) RETURN count(d), min(d.id), max(d.id)") == [(33, "2023-12-31", "2024-02-01")]
    assert rows(g, "MATCH (d:Date {id: '2024-01-01'}) RETURN d.weekday, d.quarter, d.year") == [("Monday", 1, 2024)]
    assert rows(g, "MATCH ()-[r:NEXT_DAY]->() RETURN count(r)") == [(32,)]
    assert rows(g, "MATCH (m:Month) RETURN m.id ORDER BY m.id") == [("2023-12",), ("2024-01",), ("2024-02",)]
    assert rows(g, "MATCH (:Date)-[r:IN_MONTH]->(:Month) RETURN count(r)") == [(33,)]
    assert rows(g, "MATCH (s:Sale)-[:ON_DAY]->(d:Date) RETURN s.id, d.id ORDER BY s.id") == [
        (1, "2024-01-02"),
        (2, "2024-01-03"),
        (3, "2024-02-01"),
        (4, "2023-12-31"),
    ]
    computed = tmp_path / "computed"
    assert sorted(p.name for p in computed.iterdir()) == [
        "EastSale_filtered.csv",
        "Sale_derived.csv",
        "aggregate_Sales_Region.csv",
        "calendar_Date.csv",
        "calendar_Date_IN_MONTH.csv",
        "calendar_Date_NEXT_DAY.csv",
        "calendar_Month.csv",
        "calendar_link_Sale_ON_DAY.csv",
        "chain_NEXT_SALE.csv",
    ]
    assert read_csv(computed / "Sale_derived.csv")[:2] == [
        ["id", "region", "year", "amount", "day", "double", "big"],
        ["1", "east", "2024", "10", "2024-01-02", "20.0", "true"],
    ]
    assert read_csv(computed / "aggregate_Sales_Region.csv")[0] == [
        "sales_region_id", "region", "year", "n", "total", "mean", "last_day"
    ]
    assert not any(w for w in caught if "error" in w)


def test_a_second_build_writes_beside_the_first_and_failures_name_the_operation(tmp_path):
    (tmp_path / "computed").mkdir()
    (tmp_path / "computed" / "sale_DERIVED.csv").write_text("kept\n")
    compute = [
        {"op": "derive", "from": "Sale", "set": {"n": "1"}},
        {"op": "filter", "from": "Sale", "where": "amount > 2"},
        {"op": "derive", "from": "Sale", "set": {"bad": "region + 1"}},
        {"op": "filter", "from": "Sale", "where": "true", "into": "Never"},
    ]
    text = failure(tmp_path, {"nodes": NODES, "compute": compute}, FILES)
    assert text == "compute[2] (derive): derive 'bad': eval: type error: Add: incompatible types string and int"
    names = sorted(p.name for p in (tmp_path / "computed").iterdir())
    # Both derives share one table; its natural name is taken (in another case), so it falls back.
    assert names == ["Sale_filtered.csv", "compute_0.csv", "sale_DERIVED.csv"]
    assert (tmp_path / "computed" / "sale_DERIVED.csv").read_text() == "kept\n"
    assert [r[0] for r in read_csv(tmp_path / "computed" / "Sale_filtered.csv")] == ["id", "1", "2", "3"]


def test_a_missing_input_is_skipped_and_a_link_at_computed_is_refused(tmp_path):
    nodes = {"Sale": {"csv": "absent.csv", "pk": "id"}}
    g, _, _ = build(tmp_path, {"nodes": nodes, "compute": [{"op": "derive", "from": "Sale", "set": {"x": "1"}}]})
    assert list((tmp_path / "computed").iterdir()) == []
    other = tmp_path / "elsewhere"
    other.mkdir()
    inner = tmp_path / "bp"
    inner.mkdir()
    (inner / "computed").symlink_to(other)
    text = failure(inner, {"nodes": NODES, "compute": [{"op": "derive", "from": "Sale", "set": {"x": "1"}}]}, FILES)
    assert "must be a real directory inside the blueprint directory" in text
    assert list(other.iterdir()) == []


@pytest.mark.parametrize(
    "compute, message",
    [
        (["derive"], "invalid type: string \"derive\", expected internally tagged enum ComputeOp"),
        ([{"op": "Derive"}],
         "unknown variant `Derive`, expected one of `derive`, `filter`, `chain`, `calendar`, `aggregate`"),
        ([{"op": "derive", "from": "Sale"}], "missing field `set`"),
        ('[{"op": "derive", "op": "filter"}]', "duplicate field `op`"),
        ([{"from": "Sale"}], "missing field `op`"),
        ([["derive", "Sale"]], "invalid length 1, expected struct variant ComputeOp::Derive with 2 elements"),
        ([["derive", "Sale", {"a": "1"}, 3]], "invalid length 3, expected 2 elements in sequence"),
        ([{"op": "chain", "from": "Sale", "group_by": "region", "order_by": "id", "edge": "E"}],
         "invalid type: string \"region\", expected a sequence"),
        ([{"op": "calendar", "start": "2024-01-01", "end": "2024-01-02", "links": [5]}],
         "invalid type: integer `5`, expected struct CalendarLink"),
        ([{"op": "calendar", "start": "2024-01-01", "end": "2024-01-02", "links": [["Sale", "day"]]}],
         "invalid length 2, expected struct CalendarLink with 3 elements"),
        ([{"op": "derive", "from": None, "set": {}}], "invalid type: null, expected a string"),
    ],
)
def test_operation_reading_errors(tmp_path, compute, message):
    raw = compute if isinstance(compute, str) else json.dumps(compute)
    text = failure(tmp_path, '{"nodes": %s, "compute": %s}' % (json.dumps(NODES), raw))
    assert text.startswith("Invalid blueprint JSON: ")
    assert message in text


@pytest.mark.parametrize(
    "compute, message",
    [
        ([{"op": "derive", "from": "Sale", "set": {}}], "blueprint compute[0]: derive: 'set' must declare at least one property"),
        ([{"op": "filter", "from": "Sale", "where": "true"}, {"op": "derive", "from": "Nope", "set": {"a": "1"}}],
         "blueprint compute[1]: derive: unknown source type 'Nope'"),
        ([{"op": "derive", "from": "Sale", "set": {"a": "upper(sum(x))"}}],
         "blueprint compute[0]: derive 'a': aggregate function 'sum' not allowed in row-level expression"),
        ([{"op": "filter", "from": "Sale", "where": "1 +"}],
         "blueprint compute[0]: filter 'where' parse: parse: unexpected end of expression"),
        ([{"op": "calendar", "start": "2024-1-5", "end": "2024-01-06"}],
         "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD (10 chars), got '2024-1-5'"),
        ([{"op": "calendar", "start": "2024/01/05", "end": "2024-01-06"}],
         "blueprint compute[0]: calendar 'start': expected YYYY-MM-DD, got '2024/01/05'"),
        ([{"op": "calendar", "start": "2024-01-06", "end": "2024-01-05"}],
         "blueprint compute[0]: calendar: start (2024-01-06) must be <= end (2024-01-05)"),
        ([{"op": "calendar", "start": "2024-01-01", "end": "2024-01-01"},
          {"op": "calendar", "start": "2024-01-01", "end": "2024-01-01"}],
         "blueprint compute[1]: calendar: node_type 'Date' collides with existing type"),
        ([{"op": "aggregate", "from": "Sale", "group_by": ["region"], "into": "Region", "agg": {"n": "count(*)"}}],
         "blueprint compute[0]: aggregate: 'into' type 'Region' collides with existing type"),
        ([{"op": "aggregate", "from": "Sale", "group_by": ["region"], "into": "G", "agg": {"n": "count(*)"},
           "edges": [{"to": "Nope", "fk": "region", "edge": "E"}]}],
         "blueprint compute[0]: aggregate edge → 'Nope': unknown target type"),
    ],
)
def test_checks_before_any_operation_runs(tmp_path, compute, message):
    assert failure(tmp_path, {"nodes": NODES, "compute": compute}, FILES) == message
    assert not (tmp_path / "computed").exists()


@pytest.mark.parametrize(
    "op, message",
    [
        ({"op": "aggregate", "from": "Sale", "group_by": ["region"], "into": "G", "agg": {"n": "count(id)"}},
         "compute[0] (aggregate): aggregate 'n': count: only count(*) supported here "
         "(use count_distinct for column counts)"),
        ({"op": "aggregate", "from": "Sale", "group_by": ["region"], "into": "G", "agg": {"n": "count(*)"},
          "edges": [{"to": "Region", "fk": "year", "edge": "E"}]},
         "compute[0] (aggregate): aggregate edge 'E': fk 'year' must be one of group_by [\"region\"]"),
        ({"op": "aggregate", "from": "Sale", "group_by": ["region"], "into": "G", "agg": {"n": "first(by=id)"}},
         "compute[0] (aggregate): aggregate 'n': first: missing value argument"),
        ({"op": "chain", "from": "Sale", "group_by": ["nope"], "order_by": "day", "edge": "E"},
         "compute[0] (chain): chain: group_by column 'nope' not in csv headers"),
        ({"op": "calendar", "start": "2023-02-29", "end": "2023-03-01"},
         "compute[0] (calendar): calendar: invalid start '2023-02-29': input is out of range"),
        ({"op": "calendar", "start": "2024-01-01", "end": "2024-01-01", "in_year_edge": "IN_YEAR"},
         "compute[0] (calendar): calendar: 'in_year_edge' (requested 'IN_YEAR') is not implemented"),
        ({"op": "calendar", "start": "2024-01-01", "end": "2024-01-01", "links": [["Sale", "when", "ON"]]},
         "compute[0] (calendar): calendar link: date_col 'when' not in source headers"),
    ],
)
def test_run_failures(tmp_path, op, message):
    assert failure(tmp_path, {"nodes": NODES, "compute": [op]}, FILES).startswith(message)


def test_aggregate_sums_are_exact_and_overflow_is_refused(tmp_path):
    big = "id,g,v\n1,a,9223372036854775807\n2,a,10\n3,a,-20\n4,b,9223372036854775807\n5,b,1\n"
    nodes = {"T": {"csv": "t.csv", "pk": "id", "properties": {"v": "int"}}}
    ok = {"op": "aggregate", "from": "T", "group_by": ["g"], "into": "G", "agg": {"s": "sum(v)"}}
    text = failure(tmp_path, {"nodes": nodes, "compute": [ok]}, {"t.csv": big})
    assert text == "compute[0] (aggregate): Integer overflow in sum: result is outside the 64-bit integer range"
    g, _, _ = build(tmp_path, {"nodes": nodes, "compute": [ok]}, {"t.csv": big.replace("b,1\n", "b,-1\n")})
    assert rows(g, "MATCH (n:G) RETURN n.g, n.s ORDER BY n.g") == [
        ("a", 9223372036854775797),
        ("b", 9223372036854775806),
    ]


def test_two_calendars_share_their_month_level_and_a_declared_month_collides(tmp_path):
    compute = [
        {"op": "calendar", "start": "2023-01-01", "end": "2023-12-31", "in_month_edge": "IN_MONTH",
         "in_quarter_edge": "IN_QUARTER"},
        {"op": "calendar", "type": "Day", "start": "2024-01-01", "end": "2024-12-31", "in_month_edge": "OF_MONTH"},
    ]
    g, _, _ = build(tmp_path, {"nodes": NODES, "compute": compute}, FILES)
    assert rows(g, "MATCH (m:Month) RETURN count(m), min(m.id), max(m.id)") == [(24, "2023-01", "2024-12")]
    assert rows(g, "MATCH (q:Quarter) RETURN q.id ORDER BY q.id") == [(f"2023-Q{k}",) for k in range(1, 5)]
    assert rows(g, "MATCH (:Day)-[r:OF_MONTH]->(:Month) RETURN count(r)") == [(366,)]
    assert rows(g, "MATCH (d:Day {id: '2024-02-29'}) RETURN d.weekday, d.day") == [("Thursday", 29)]
    clash = {"nodes": {**NODES, "Month": {"csv": "regions.csv", "pk": "name"}},
             "compute": [{"op": "calendar", "start": "2024-01-01", "end": "2024-01-02", "in_month_edge": "M"}]}
    assert failure(tmp_path, clash, FILES) == (
        "compute[0] (calendar): calendar: hierarchy type 'Month' collides with an existing unrelated type")
