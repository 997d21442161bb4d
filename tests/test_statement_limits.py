"""What stops a statement: an allocation that fails anywhere in it (the
statement is rolled back and MemoryError raised), the deadline and the work
budget inside evaluation loops, and time-outs too large for the clock.

The allocation cases run in a child process whose address space is capped a
little above what it already maps, so that the statement, not the test, runs
out of memory."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import tessel

CHILD_PRELUDE = """
import resource

import tessel

# The query pool's threads are started before any cap: the task library ends
# the process when it cannot start a thread, which is not what these tests
# judge. A projection of 5,000 rows starts every worker.
tessel.KnowledgeGraph().cypher("UNWIND range(1, 5000) AS x RETURN x * 2 AS y")


def mapped_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


def capped(headroom_mb):
    saved = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + headroom_mb * 2**20, saved[1]))
    return saved


def out_of_memory(run, headroom_mb=256):
    saved = capped(headroom_mb)
    try:
        run()
    except MemoryError as e:
        failure = e
    else:
        raise AssertionError("the statement fit in memory")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, saved)
    assert isinstance(failure, Exception)
    return failure


PAD = "x" * (4 << 20)
XS = list(range(400))
WRITE = "UNWIND $xs AS x CREATE (:X {x: x, pad: $pad})"
"""


def count(g, label=""):
    return g.cypher(f"MATCH (n{label}) RETURN count(n) AS c").scalar()


def run_child(body):
    code = CHILD_PRELUDE + inspect.getsource(count) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_a_durable_write_out_of_memory_rolls_back_and_logs_nothing(tmp_path):
    path = str(tmp_path / "g.tqz")
    g = tessel.open(path)
    g.cypher("UNWIND [1, 2, 3] AS i CREATE (:Kept {i: i})")
    g.close()
    run_child(
        f"""
        g = tessel.open({path!r})
        failure = out_of_memory(lambda: g.cypher(WRITE, params={{"xs": XS, "pad": PAD}}))
        assert failure.code == "OutOfMemory", failure.code
        assert str(failure).startswith("Out of memory: the statement could not allocate"), str(failure)
        assert count(g) == 3, count(g)
        g.cypher("CREATE (:Kept {{i: 4}})")  # the handle writes and logs as before
        g.close()
        """
    )
    g = tessel.open(path)
    assert count(g, ":Kept") == 4
    assert count(g, ":X") == 0


def test_a_durable_write_whose_log_frame_cannot_be_allocated_rolls_back(tmp_path):
    # The cap rises step by step past what the statement needs, through what
    # encoding and framing its record needs, until the write fits: every
    # attempt before either leaves the graph as it was or writes and logs.
    path = str(tmp_path / "g.tqz")
    run_child(
        f"""
        g = tessel.open({path!r})
        big = "y" * (48 << 20)
        for headroom in range(32, 2048, 24):
            saved = capped(headroom)
            try:
                g.cypher("CREATE (:Big {{pad: $pad}})", params={{"pad": big}})
            except MemoryError:
                assert count(g) == 0, headroom
            else:
                break
            finally:
                resource.setrlimit(resource.RLIMIT_AS, saved)
        assert count(g) == 1
        g.cypher("CREATE (:Kept)")
        del g
        """
    )
    g = tessel.open(path)
    assert count(g, ":Big") == 1 and count(g, ":Kept") == 1


def test_sessions_and_transactions_roll_back_a_write_out_of_memory():
    run_child(
        """
        g = tessel.KnowledgeGraph()
        g.cypher("CREATE (:Kept)")
        params = {"xs": XS, "pad": PAD}
        out_of_memory(lambda: g.cypher(WRITE, params=params))
        s = g.session()
        out_of_memory(lambda: s.execute(WRITE, params=params))

        def in_transaction():
            with g.begin() as tx:
                tx.cypher(WRITE, params=params)

        out_of_memory(in_transaction)
        assert count(g) == 1 and s.node_count() == 1
        s.execute("CREATE (:Kept)")
        assert s.node_count() == 2
        """
    )


def test_reads_out_of_memory_raise_memory_error_and_leave_the_graph_usable():
    run_child(
        """
        g = tessel.KnowledgeGraph()
        # collect() of large values
        out_of_memory(lambda: g.cypher("UNWIND $xs AS x RETURN collect($pad) AS c", params={"xs": XS, "pad": PAD}))
        # a list parameter of ten million elements
        big = [0] * 10_000_000
        out_of_memory(lambda: g.cypher("UNWIND $l AS x RETURN count(x) AS c", params={"l": big}), 128)
        del big
        # every path of up to six hops in a complete graph of twelve nodes
        g.cypher("UNWIND $ids AS i CREATE (:N {id: i})", params={"ids": list(range(12))})
        g.cypher("MATCH (a:N), (b:N) WHERE a.id <> b.id CREATE (a)-[:E]->(b)")
        out_of_memory(lambda: g.cypher("MATCH (a:N)-[r:E*1..6]->(b:N) RETURN a.id AS a, b.id AS b"))
        assert g.cypher("MATCH (a:N)-[r:E]->(b:N) RETURN count(r) AS c").scalar() == 132
        """
    )


REDUCE = "RETURN reduce(s = '', x IN $l | s + 'abcdefghij') AS s"


def test_evaluation_loops_stop_at_the_deadline_and_the_work_budget():
    g = tessel.KnowledgeGraph()
    params = {"l": list(range(200_000))}
    with pytest.raises(tessel.CypherTimeoutError, match=r"^Query timed out\. .*\(elapsed \d+ms, limit 200ms\)$"):
        g.cypher(REDUCE, params=params, timeout_ms=200)
    with pytest.raises(tessel.CypherExecutionError) as info:
        g.cypher(REDUCE, params=params, max_work_units=10_000)
    assert str(info.value) == (
        "Cypher execution error: Query produced 10350 work units while executing reduce(), exceeding the "
        "max_work_units budget of 10000. Add a LIMIT clause or raise max_work_units."
    )
    with pytest.raises(tessel.CypherExecutionError, match="while executing a list comprehension"):
        g.cypher("RETURN [x IN $l | [x, x]] AS pairs", params=params, max_work_units=10_000)
    assert g.cypher("RETURN reduce(s = '', x IN [1, 2] | s + 'ab') AS s", max_work_units=10).scalar() == "abab"


@pytest.mark.parametrize("timeout_ms", [2**62, 2**63, 2**64 - 1])
def test_a_timeout_past_the_clocks_range_means_no_deadline(timeout_ms):
    g = tessel.KnowledgeGraph()
    r = g.cypher("RETURN 1 AS one", timeout_ms=timeout_ms)
    assert r.scalar() == 1
    assert r.diagnostics["timeout_ms"] is None
    g.set_default_timeout(timeout_ms)
    assert g.cypher("CREATE (:P) RETURN 1 AS one").scalar() == 1
    with g.begin(timeout_ms=timeout_ms) as tx:
        assert tx.cypher("MATCH (p:P) RETURN count(p) AS c").scalar() == 1
    with pytest.raises(OverflowError):
        g.cypher("RETURN 1 AS one", timeout_ms=2**64)
