"""The call bridge as Python sees it, through registered module functions."""

import inspect
import warnings

import pytest

import tessel


@pytest.fixture(autouse=True)
def restore_policy():
    before = tessel.get_query_warning_policy()
    yield
    tessel.set_query_warning_policy(before)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: tessel.set_query_warning_policy(), "set_query_warning_policy() missing 1 required positional argument: 'policy'"),
        (
            lambda: tessel.set_query_warning_policy("stderr", "silent"),
            "set_query_warning_policy() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: tessel.set_query_warning_policy(polcy="stderr"),
            "set_query_warning_policy() got an unexpected keyword argument 'polcy'",
        ),
        (
            lambda: tessel.set_query_warning_policy("stderr", policy="silent"),
            "set_query_warning_policy() got multiple values for argument 'policy'",
        ),
    ],
)
def test_argument_matching_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_no_argument_function_refuses_arguments():
    # Functions without parameters use the interpreter's own check.
    with pytest.raises(TypeError, match=r"get_query_warning_policy\(\) takes no arguments \(1 given\)"):
        tessel.get_query_warning_policy(1)


def test_refused_call_runs_nothing():
    tessel.set_query_warning_policy("silent")
    with pytest.raises(TypeError):
        tessel.set_query_warning_policy("stderr", bogus=1)
    assert tessel.get_query_warning_policy() == "silent"


def test_keyword_argument_fills_the_positional_slot():
    assert tessel.set_query_warning_policy(policy="pywarn") is None
    assert tessel.get_query_warning_policy() == "pywarn"


@pytest.mark.parametrize(
    "value,message",
    [(3, "'int' object is not an instance of 'str'"), (None, "'None' is not an instance of 'str'")],
)
def test_conversion_failure_gains_a_note(value, message):
    with pytest.raises(TypeError) as info:
        tessel.set_query_warning_policy(value)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'policy'"]


def test_repeated_and_fresh_keyword_tuples_fill_their_own_slots():
    # One call site repeats its keyword tuple; `**kwargs` builds a new one per
    # call. Each call must land its values in the slots its own names give.
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1, name: 'a'}), (:P {id: 2, name: 'b'})")
    q = "MATCH (p:P {id: $id}) RETURN p.name AS n"
    for _ in range(3):
        for i, name in [(1, "a"), (2, "b")]:
            assert [r["n"] for r in g.cypher(q, params={"id": i}, timeout_ms=1000)] == [name]
            assert [r["n"] for r in g.cypher(q, timeout_ms=1000, params={"id": i})] == [name]
            assert g.cypher(query=q, params={"id": i}).scalar() == name
        for kwargs in [{"params": {"id": 1}}, {"timeout_ms": "soon"}, {"parallel": "yes"}, {"parms": {}}]:
            if "params" in kwargs:
                assert g.cypher(q, **kwargs).scalar() == "a"
                continue
            with pytest.raises(TypeError) as info:
                g.cypher(q, **kwargs)
            if "parms" in kwargs:
                assert "unexpected keyword argument 'parms'" in str(info.value)
            else:
                assert info.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]
        with pytest.raises(TypeError, match="multiple values for argument 'query'"):
            g.cypher(q, query=q)
        with pytest.raises(TypeError, match="positional"):
            g.cypher(q, {"id": 1})


def test_str_subclass_is_accepted():
    class Name(str):
        pass

    tessel.set_query_warning_policy(Name("silent"))
    assert tessel.get_query_warning_policy() == "silent"


def test_text_signatures():
    assert str(inspect.signature(tessel.set_query_warning_policy)) == "(policy)"
    assert str(inspect.signature(tessel.get_query_warning_policy)) == "()"
    assert tessel.set_query_warning_policy.__doc__.startswith("Select how query warnings are announced")
    assert tessel.set_query_warning_policy.__module__ == tessel.tessel.__name__


def test_warning_policy_round_trip_and_refusal():
    assert tessel.get_query_warning_policy() == "stderr"
    for policy in ("silent", "pywarn", "stderr"):
        tessel.set_query_warning_policy(policy)
        assert tessel.get_query_warning_policy() == policy
    tessel.set_query_warning_policy("silent")
    with pytest.raises(tessel.ArgumentError) as info:
        tessel.set_query_warning_policy("Stderr")
    assert str(info.value) == (
        "set_query_warning_policy expects 'stderr', 'silent' or 'pywarn'. Got 'Stderr'. 'stderr' prints "
        "`warning: ...` (the default), 'silent' prints nothing, 'pywarn' raises a UserWarning through the "
        "warnings module. ResultView.warnings carries the warnings under every policy."
    )
    # Raised directly: the class code shows, there is no instance code.
    assert "code" not in vars(info.value) and info.value.code == "InvalidArgument"
    assert tessel.get_query_warning_policy() == "silent"


def test_cypher_flags_default_to_none():
    g = tessel.KnowledgeGraph()
    assert "parallel=None, disable_optimizer=None" in tessel.KnowledgeGraph.cypher.__text_signature__
    # None is the default: it reads as not given, and the statement runs.
    for kwargs in [{"parallel": None}, {"disable_optimizer": None}, {"parallel": None, "disable_optimizer": None}]:
        assert g.cypher("RETURN 1 AS x", **kwargs).scalar() == 1
    with pytest.raises(TypeError) as info:
        g.cypher("RETURN 1 AS x", disable_optimizer=1)
    assert info.value.__notes__ == ["while processing 'disable_optimizer'"]


@pytest.mark.parametrize("entry", ["_run_cli", "_run_mcp_server"])
@pytest.mark.parametrize("argv", ["--version", b"--version", ["--version", 3], 5])
def test_program_entries_refuse_an_argv_that_is_no_list_of_str(entry, argv):
    # Nothing runs: a str is not split into its letters.
    with pytest.raises(TypeError) as info:
        getattr(tessel.tessel, entry)(argv)
    assert info.value.__notes__ == ["while processing 'argv'"]


def test_program_entries_take_argv_by_keyword():
    with pytest.raises(TypeError, match=r"^_run_cli\(\) got an unexpected keyword argument 'args'$"):
        tessel.tessel._run_cli(args=[])
    with pytest.raises(TypeError) as info:
        tessel.tessel._run_cli(argv="x")
    assert info.value.__notes__ == ["while processing 'argv'"]


def test_a_write_statements_warning_is_printed_once_on_a_line_of_its_own(capfd):
    tessel.set_query_warning_policy("stderr")
    g = tessel.KnowledgeGraph()
    g.cypher("CREATE (:P {id: 1})")
    capfd.readouterr()
    [warning] = g.cypher("CREATE INDEX FOR (n:P) ON (n.type)").warnings
    assert warning.startswith("CREATE INDEX on P.type was created but queries will not read it: ")
    assert capfd.readouterr().err.splitlines() == ["warning: " + warning]
