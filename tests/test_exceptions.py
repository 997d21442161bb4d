import pytest

import tessel

# (class, bases, class code), in registration order.
HIERARCHY = [
    ("KgError", ("Exception",), None),
    ("CypherError", ("KgError",), None),
    ("CypherSyntaxError", ("CypherError",), "CypherSyntax"),
    ("CypherTimeoutError", ("CypherError",), "CypherTimeout"),
    ("CypherExecutionError", ("CypherError",), "CypherExecution"),
    ("CypherTypeMismatchError", ("CypherError",), "CypherTypeMismatch"),
    ("SchemaError", ("KgError",), "Schema"),
    ("ValidationError", ("KgError",), "Validation"),
    ("ExprError", ("KgError",), "Expr"),
    ("ConstraintError", ("KgError",), None),
    ("ConstraintViolationError", ("ConstraintError",), "ConstraintViolation"),
    ("ConstraintCreationError", ("ConstraintError",), "ConstraintCreationFailed"),
    ("OntologyViolationError", ("ConstraintViolationError",), "OntologyViolation"),
    ("TransactionConflictError", ("KgError",), "TransactionConflict"),
    ("NodeNotFoundError", ("KgError",), "NodeNotFound"),
    ("ConnectionNotFoundError", ("KgError",), "ConnectionNotFound"),
    ("PropertyNotFoundError", ("KgError",), "PropertyNotFound"),
    ("FileError", ("KgError",), "FileNotFound"),
    ("FileFormatError", ("KgError",), "FileFormat"),
    ("FileIoError", ("KgError",), "FileIo"),
    ("WriterLeaseHeldError", ("FileIoError",), "WriterLeaseHeld"),
    ("LoadMemoryLimitError", ("KgError",), "LoadMemoryLimit"),
    ("ArgumentError", ("KgError",), "InvalidArgument"),
    ("ReadOnlyError", ("ArgumentError",), "ReadOnly"),
    ("NotDurableError", ("KgError", "ValueError"), "NotDurable"),
    ("MissingArgumentError", ("KgError",), "MissingArgument"),
    ("InternerCollisionError", ("KgError",), "Internal"),
    ("InternalError", ("KgError",), "Internal"),
]


@pytest.mark.parametrize("name,bases,code", HIERARCHY)
def test_class_bases_code_and_module(name, bases, code):
    cls = getattr(tessel, name)
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    assert cls.code == code
    assert cls.__module__ == "tessel"
    assert cls.__name__ == name
    assert cls.__doc__


def test_registration_order_in_all():
    names = [name for name, _, _ in HIERARCHY]
    all_ = tessel.tessel.__all__
    start = all_.index("KgError")
    assert all_[start : start + len(names)] == names


# Every name start-up adds, in start-up order.
START_UP_ORDER = (
    ["__version__"]
    + ["load", "estimate_load_memory", "load_rdf", "open_session", "from_bytes", "open", "from_blueprint_native"]
    + ["from_records_native", "cypher_pass_names", "set_query_warning_policy", "get_query_warning_policy"]
    + ["trim_memory", "_backend_is_forked", "_fail_wal_append", "_wal_next_lsn"]
    + ["_CliReportedAgentFailure", "_run_cli", "_run_mcp_server"]
    + ["KnowledgeGraph", "FrozenGraph", "Session", "Transaction", "ResultView", "ResultIter"]
    + [name for name, _, _ in HIERARCHY]
    + ["EnginePanic"]
    + ["graphgen_to_dir", "_tessel_mdv"]
)


def test_module_start_up_names_in_order():
    all_ = tessel.tessel.__all__
    assert all_ == START_UP_ORDER
    for name in ["set_query_warning_policy", "get_query_warning_policy", "_CliReportedAgentFailure"]:
        assert name in all_
    assert all(hasattr(tessel.tessel, n) for n in all_)
    assert tessel.tessel.__doc__ == ""
    assert tessel.__all__ == all_


def test_docstrings_exact():
    assert tessel.KgError.__doc__ == "Base class for typed Tessel engine failures."
    assert tessel.InternalError.__doc__ == "Invariant violation \u2014 tessel-internal bug. Reports the source location."
    assert tessel.NotDurableError.__doc__.startswith("`sync()` was called on a graph that keeps no write-ahead log")
    assert tessel._CliReportedAgentFailure.__doc__ == (
        "Private sentinel: the CLI already emitted a structured agent failure."
    )


def test_not_durable_has_two_bases_kg_first():
    mro = tessel.NotDurableError.__mro__
    assert issubclass(tessel.NotDurableError, ValueError)
    assert issubclass(tessel.NotDurableError, tessel.KgError)
    assert mro.index(tessel.KgError) < mro.index(ValueError)
    with pytest.raises(ValueError):
        raise tessel.NotDurableError("no log")


def test_subclass_chains():
    assert issubclass(tessel.OntologyViolationError, tessel.ConstraintError)
    assert issubclass(tessel.WriterLeaseHeldError, tessel.FileIoError)
    assert issubclass(tessel.ReadOnlyError, tessel.ArgumentError)


@pytest.mark.parametrize("name", ["CypherSyntaxError", "CypherExecutionError"])
def test_position_classes_default_to_none(name):
    exc = getattr(tessel, name)("only a message")
    assert exc.line is None and exc.col is None
    assert exc.code == getattr(tessel, name).code


def test_engine_panic_is_exported_and_caught_by_name():
    cls = tessel.EnginePanic
    assert cls is tessel.tessel.EnginePanic and "EnginePanic" in tessel.__all__
    assert issubclass(cls, BaseException) and not issubclass(cls, Exception)
    assert (cls.__module__, cls.__name__) == ("tessel", "EnginePanic")
    with pytest.raises(tessel.EnginePanic):
        raise cls("native fault")


def test_cli_sentinel_is_outside_the_family():
    cls = tessel._CliReportedAgentFailure
    assert issubclass(cls, Exception) and not issubclass(cls, tessel.KgError)
    assert cls.__module__ == "tessel"
    with pytest.raises(AttributeError):
        cls.code
    with pytest.raises(AttributeError):
        cls("x").code


def test_instance_code_shadows_class_code():
    exc = tessel.FileIoError("x")
    exc.code = "DurabilityFailed"
    assert exc.code == "DurabilityFailed" and tessel.FileIoError.code == "FileIo"


def test_vault_submodule_is_registered_whole():
    import sys

    sub = tessel.tessel._tessel_mdv
    assert sys.modules["tessel._tessel_mdv"] is sub and sub.__name__ == "_tessel_mdv"
    assert sub.__all__ == [
        "build", "open", "validate", "source", "fingerprint", "rebuild_if_changed", "export",
        "VaultReport", "ExportReport",
    ]
    assert all(getattr(sub, n).__module__ == "_tessel_mdv" for n in sub.__all__[:7])
    for cls in (sub.VaultReport, sub.ExportReport):
        assert cls.__module__ == "tessel.mdv"
        with pytest.raises(TypeError):
            cls()
    # A plain `import tessel` brings the vault module along.
    assert tessel.mdv.__all__ == sub.__all__ and tessel.mdv.build is sub.build


def test_backend_is_forked_hook():
    g = tessel.KnowledgeGraph()
    assert tessel._backend_is_forked(g) is False
    g.cypher("UNWIND range(1, 20) AS i CREATE (:P {id: i})")
    assert tessel._backend_is_forked(g) is False  # no reader shared the data
    assert tessel._backend_is_forked.__text_signature__ == "(graph)"
    with pytest.raises(TypeError) as caught:
        tessel._backend_is_forked("not a graph")
    assert "KnowledgeGraph" in str(caught.value)
