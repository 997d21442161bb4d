import datetime

import numpy as np
import pandas as pd
import pytest

import tessel
from tessel import KnowledgeGraph


@pytest.fixture(scope="module")
def g():
    g = KnowledgeGraph()
    g.cypher(
        "UNWIND $rows AS r CREATE (:T {i: r.i, f: r.f, d: r.d, s: r.s, b: r.b, k: r.k})",
        params={
            "rows": [
                {"k": 1, "i": 10, "f": 1.5, "d": datetime.date(2020, 1, 2), "s": "a", "b": True},
                {"k": 2, "i": None, "f": None, "d": None, "s": "b", "b": False},
            ]
        },
    )
    return g


@pytest.mark.parametrize(
    "expr, dtype, values",
    [
        ("n.k", "int64", [1, 2]),  # every cell an integer: a numpy buffer
        ("n.i", "Int64", [10, pd.NA]),  # integers with a null: pandas' nullable integer
        ("n.f", "float64", [1.5, None]),  # floats with a null: pandas infers
        ("n.b", "bool", [True, False]),
        ("n.d", "datetime64[ns]", [pd.Timestamp("2020-01-02"), pd.NaT]),
        ("CASE n.k WHEN 1 THEN 1 ELSE 2.5 END", "object", [1, 2.5]),  # ints beside floats are not promoted
    ],
)
def test_column_dtypes(g, expr, dtype, values):
    df = g.cypher(f"MATCH (n:T) RETURN {expr} AS c ORDER BY n.k").to_df()
    assert str(df["c"].dtype) == dtype
    got = df["c"].tolist()
    for a, b in zip(got, values):
        assert (pd.isna(a) and pd.isna(b)) or a == b
    if dtype == "object":
        assert [type(v) for v in got] == [int, float]


def test_frame_shape_and_column_order(g):
    df = g.cypher("MATCH (n:T) RETURN n.s AS s, n.k AS k ORDER BY n.k", to_df=True)
    assert list(df.columns) == ["s", "k"]
    assert df.shape == (2, 2)
    empty = g.cypher("MATCH (n:Nothing) RETURN n.a AS a, n.b AS b").to_df()
    assert list(empty.columns) == ["a", "b"] and len(empty) == 0


def test_support_module_directly():
    from tessel import _pandas

    df = _pandas.dataframe(
        {"a": np.array([1, 2]), "b": [None, 3]},
        columns=["b", "a"],
        native_dtypes={"a": None, "b": "Int64"},
        dtypes={"a": "float64"},
    )
    assert list(df.columns) == ["b", "a"]
    assert str(df["b"].dtype) == "Int64" and str(df["a"].dtype) == "float64"
    # A date outside the nanosecond range keeps its value rather than failing.
    far = _pandas.dataframe({"d": [datetime.date(1, 1, 1)]}, columns=["d"], native_dtypes={"d": "datetime64[ns]"})
    assert far["d"].tolist() == [datetime.date(1, 1, 1)]


def test_a_selections_frame_has_the_dtypes_of_a_querys_frame():
    g = KnowledgeGraph()
    frame = pd.DataFrame({
        "id": [1, 2, 3],
        "n": pd.array([1, None, 3], dtype="Int64"),
        "d": pd.to_datetime(["2020-01-01", "2020-02-01", None]),
        "t": pd.to_timedelta(["1h", "2 days", None]),
        "f": [1.5, None, 2.0],
        "b": pd.array([True, None, False], dtype="boolean"),
        "s": ["a", None, "c"],
    })
    g.add_nodes(frame, "X", "id")
    names = ["n", "d", "t", "f", "b", "s"]
    selected = g.select("X").sort("id").to_df()
    queried = g.cypher("MATCH (x:X) RETURN " + ", ".join(f"x.{c} AS {c}" for c in names) + " ORDER BY x.id").to_df()
    for c in names:
        assert str(selected[c].dtype) == str(queried[c].dtype), c
    assert str(queried["n"].dtype) == "Int64" and str(queried["d"].dtype) == "datetime64[ns]"
    assert queried["t"].tolist()[:2] == [pd.Timedelta(hours=1), pd.Timedelta(days=2)] and pd.isna(queried["t"][2])
    # A duration counting months has no fixed length: its column keeps the dicts.
    months = g.cypher("RETURN duration({months: 1}) AS m").to_df()
    assert months["m"].tolist() == [{"months": 1, "days": 0, "seconds": 0}]


def test_to_gdf_needs_text_arguments():
    r = KnowledgeGraph().cypher("RETURN 'POINT (1 2)' AS geometry")
    with pytest.raises(TypeError, match="crs"):
        r.to_gdf(crs=4326)
    try:
        import geopandas  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError) as info:
            r.to_gdf()
        assert str(info.value) == "geopandas is required for to_gdf(). Install it with: pip install geopandas"


def test_to_gdf_parses_the_wkt_column():
    gpd = pytest.importorskip("geopandas")
    shapely = pytest.importorskip("shapely")
    g = KnowledgeGraph()
    g.cypher(
        "UNWIND $rows AS r CREATE (:Place {name: r.name, geometry: r.g, wkt: r.g})",
        params={"rows": [{"name": "a", "g": "POINT (1 2)"}, {"name": "b", "g": "POLYGON ((0 0, 1 0, 1 1, 0 0))"}]},
    )
    r = g.cypher("MATCH (p:Place) RETURN p.name AS name, p.geometry AS geometry ORDER BY name")
    gdf = r.to_gdf()
    assert isinstance(gdf, gpd.GeoDataFrame)
    assert gdf.geometry.name == "geometry" and gdf.crs is None
    assert list(gdf["name"]) == ["a", "b"]
    assert gdf.geometry.iloc[0].equals(shapely.Point(1, 2))
    assert gdf.geometry.iloc[1].geom_type == "Polygon" and gdf.geometry.iloc[1].area == 0.5

    named = g.cypher("MATCH (p:Place) RETURN p.wkt AS wkt ORDER BY p.name").to_gdf(geometry_column="wkt", crs="EPSG:4326")
    assert named.geometry.name == "wkt"
    assert named.crs.to_epsg() == 4326


def test_to_gdf_errors_of_the_frame_and_the_parser_propagate():
    pytest.importorskip("geopandas")
    g = KnowledgeGraph()
    with pytest.raises(KeyError, match="geometry"):
        g.cypher("RETURN 'POINT (1 2)' AS wkt").to_gdf()
    with pytest.raises(Exception) as info:
        g.cypher("RETURN 'not a shape' AS geometry").to_gdf()
    assert not isinstance(info.value, KeyError)


WIDE = 40  # more cells than a view evaluates at once: its rows stay lazy


@pytest.fixture(scope="module")
def wide():
    g = KnowledgeGraph()
    last = WIDE - 1
    rows = [
        {
            "k": i,
            "f": i / 4,
            "b": i % 3 == 0,
            "s": f"s{i}",
            "d": datetime.date(2020, 1, 1 + i % 28),
            "late_null": None if i == last else i,
            "late_float": 0.5 if i == last else i,
            "late_bool": True if i == last else i,
            "float_null": None if i == last else i + 0.25,
        }
        for i in range(WIDE)
    ]
    g.cypher(
        "UNWIND $rows AS r CREATE (:W {k: r.k, f: r.f, b: r.b, s: r.s, d: r.d, late_null: r.late_null, "
        "late_float: r.late_float, late_bool: r.late_bool, float_null: r.float_null})",
        params={"rows": rows},
    )
    return g


@pytest.mark.parametrize(
    "prop, dtype",
    [
        ("k", "int64"),
        ("f", "float64"),
        ("b", "bool"),
        ("s", str(pd.Series(["text"]).dtype)),  # as pandas infers text
        ("d", "datetime64[ns]"),
        ("late_null", "Int64"),  # a null after many integers: pandas' nullable integer
        ("late_float", "object"),  # a float after many integers is not promoted
        ("late_bool", "object"),
        ("float_null", "float64"),  # pandas reads the null as NaN
        ("missing", "object"),  # no node has it: every cell None
    ],
)
def test_lazy_and_evaluated_views_give_the_same_frames(wide, prop, dtype):
    query = f"MATCH (n:W) RETURN n.k AS k, n.{prop} AS c"
    lazy = wide.cypher(query)
    expected = [row["c"] for row in wide.cypher(query).to_list()]
    frames = [lazy.to_df(), wide.cypher(query, to_df=True)]
    # The same rows once read into the view, and as plain evaluated rows.
    assert [row["c"] for row in lazy] == expected
    lazy[:]  # noqa: B018 - reads every row into the view's cache
    frames += [lazy.to_df(), lazy.head(WIDE).to_df()]
    for df in frames:
        assert list(df.columns) == ["k", "c"]
        assert str(df["k"].dtype) == "int64" and df["k"].tolist() == list(range(WIDE))
        assert str(df["c"].dtype) == dtype
        got = df["c"].tolist()
        assert len(got) == WIDE
        for a, b in zip(got, expected):
            if isinstance(b, datetime.date):
                b = pd.Timestamp(b)
            assert (pd.isna(a) and (b is None or pd.isna(b))) or a == b, (a, b)
        if dtype == "object" and prop not in ("missing", "s"):
            assert [type(v) for v in got] == [type(v) for v in expected]


def test_numeric_columns_stay_valid_after_the_graph_and_view_go():
    g = KnowledgeGraph()
    g.cypher("UNWIND range(1, 100) AS i CREATE (:N {i: i, f: i * 0.5, b: i % 2 = 0})")
    df = g.cypher("MATCH (n:N) RETURN n.i AS i, n.f AS f, n.b AS b").to_df()
    del g
    assert df["i"].sum() == 5050 and df["f"].sum() == 2525.0 and df["b"].sum() == 50
    assert [str(t) for t in df.dtypes] == ["int64", "float64", "bool"]
    df.loc[0, "i"] = -1  # the frame's arrays are its own to change
    assert df["i"].iloc[0] == -1
