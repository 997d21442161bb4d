"""Query parameters are read strictly: each kind of value by its type, the
refusals naming the parameter and the path inside it."""
import datetime
import decimal
import enum

import numpy as np
import pandas as pd
import pytest

from tessel import CypherExecutionError, KnowledgeGraph

G = KnowledgeGraph()


class Level(enum.IntEnum):
    HIGH = 3


class BrokenZone(datetime.tzinfo):
    def utcoffset(self, dt):
        raise LookupError("no offset here")


def returned(value):
    return G.cypher("RETURN $x AS x", params={"x": value}).scalar()


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        (2.5, 2.5),
        ("naïve ☃", "naïve ☃"),
        (np.int64(5), 5),
        (np.uint8(200), 200),
        (np.float32(0.5), 0.5),
        (np.float16(1.5), 1.5),
        (np.bool_(True), True),
        (Level.HIGH, 3),
        ((1, "a"), [1, "a"]),
        (pd.NaT, None),
        (pd.Timestamp("2020-01-02 03:04:05"), datetime.datetime(2020, 1, 2, 3, 4, 5)),
        (
            datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
            datetime.datetime(2024, 1, 1, 10),
        ),
        (pd.Timedelta(days=1, seconds=2), {"months": 0, "days": 1, "seconds": 2}),
        (np.arange(3), [0, 1, 2]),  # decoded from the buffer
        (np.array([[1.5, 2.5]], dtype=np.float32), [[1.5, 2.5]]),
        (np.array([True, False]), [True, False]),  # read through tolist()
        (np.array(["a", "b"]), ["a", "b"]),
        ({"m": [np.int32(1), {"k": np.float64(2.0)}]}, {"m": [1, {"k": 2.0}]}),
    ],
)
def test_values_by_their_type(value, expected):
    got = returned(value)
    assert got == expected
    assert type(got) is type(expected)


@pytest.mark.parametrize(
    "params, exc, message",
    [
        ({"x": np.uint64(2**63)}, OverflowError, "Query parameter $x is outside the signed 64-bit integer range"),
        ({"x": decimal.Decimal("1.5")}, TypeError, "Query parameter $x has unsupported Python type 'Decimal'"),
        ({"x": np.complex64(1)}, TypeError, "Query parameter $x has unsupported Python type 'numpy.complex64'"),
        ({"x": [{1, 2}]}, TypeError, "Query parameter $x[0] has unsupported Python type 'set'"),
        ({"x": "\ud800"}, TypeError, "Query parameter $x has unsupported Python type 'str'"),
        (
            {"m": {"a": [1, datetime.timedelta(microseconds=5)]}},
            ValueError,
            "Query parameter $m.a[1] could not be converted: datetime.timedelta(microseconds=5) has a sub-second "
            "part; a duration holds whole seconds",
        ),
        (
            {"t": datetime.datetime(2024, 1, 1, tzinfo=BrokenZone())},
            LookupError,
            "Query parameter $t could not be converted: no offset here",
        ),
        ({"m": {1: 2}}, TypeError, "Query parameter $m could not be converted: 'int' object is not an instance of 'str'"),
        (
            {"m": {"a": {1: 2}}},
            TypeError,
            "Query parameter $m.a could not be converted: 'int' object is not an instance of 'str'",
        ),
        ({"": 2**64}, OverflowError, "Query parameter $ is outside the signed 64-bit integer range"),
    ],
)
def test_refusals_name_the_parameter(params, exc, message):
    with pytest.raises(exc) as info:
        G.cypher("RETURN 1 AS x", params=params)
    assert str(info.value) == message


def test_a_reused_plan_reads_each_call_s_values():
    g = KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a'}), (:P {id: 2, name: 'b'}), (:Q {id: 1, name: 'q'})")
    by_id = "MATCH (p:P {id: $id}) RETURN p.name AS n"
    assert [g.cypher(by_id, params={"id": i}).scalar() for i in (1, 2, 1, 3)] == ["a", "b", "a", None]
    # Values the planner reads (a label, a folded inline expression) are
    # planned again for each call.
    by_label = "MATCH (p:$t {id: 1}) RETURN p.name AS n"
    assert [g.cypher(by_label, params={"t": t}).scalar() for t in ("P", "Q", "P")] == ["a", "q", "a"]
    folded = "MATCH (p:P {id: $id + 1}) RETURN p.name AS n"
    assert [g.cypher(folded, params={"id": i}).scalar() for i in (0, 1)] == ["a", "b"]
    # The same text with other parameter names is planned for those names.
    with pytest.raises(CypherExecutionError, match=r"Missing parameter: \$id"):
        g.cypher(by_id, params={"other": 1})
    assert g.cypher(by_id, params={"id": 2, "other": 1}).scalar() == "b"
