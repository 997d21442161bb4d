import pathlib
import shutil
import subprocess
import sys

import pytest

import tessel


def test_version():
    assert tessel.__version__ == "0.19.6"


def native_path():
    return pathlib.Path(tessel.tessel.__file__)


def test_native_module_is_abi3():
    assert native_path().name.endswith(".abi3.so"), native_path().name


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_export_is_module_init():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", str(native_path())], check=True, capture_output=True, text=True
    ).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert symbols == {"PyInit_tessel"}


def test_package_all_is_the_native_start_up_order():
    assert tessel.__all__ == tessel.tessel.__all__
    assert tessel.__all__[0] == "__version__"
    assert all(getattr(tessel, name) is getattr(tessel.tessel, name) for name in tessel.__all__)
    assert "retry_on_conflict" not in tessel.__all__ and callable(tessel.retry_on_conflict)


def _conflict():
    return tessel.TransactionConflictError("lost the race")


def test_retry_on_conflict_retries_only_conflicts():
    calls = []

    @tessel.retry_on_conflict(max_attempts=3)
    def flaky(x):
        calls.append(x)
        if len(calls) < 3:
            raise _conflict()
        return x * 2

    assert flaky(21) == 42 and calls == [21, 21, 21]
    assert flaky.__name__ == "flaky"

    calls.clear()

    @tessel.retry_on_conflict
    def always():
        calls.append(1)
        raise _conflict()

    with pytest.raises(tessel.TransactionConflictError):
        always()
    assert len(calls) == 5

    calls.clear()

    @tessel.retry_on_conflict
    def other():
        calls.append(1)
        raise ValueError("not a conflict")

    with pytest.raises(ValueError):
        other()
    assert calls == [1]


@pytest.mark.parametrize("kwargs", [{"max_attempts": 0}, {"max_attempts": True}, {"backoff": -1}])
def test_retry_on_conflict_checks_its_arguments(kwargs):
    with pytest.raises(ValueError):
        tessel.retry_on_conflict(**kwargs)


@pytest.mark.parametrize(
    "policy, printed, warned",
    [("stderr", True, False), ("silent", False, False), ("pywarn", False, True)],
)
def test_one_warning_policy_reaches_the_engine(policy, printed, warned):
    # In a fresh interpreter: the policy is process-wide.
    code = (
        "import warnings, tessel\n"
        f"tessel.set_query_warning_policy({policy!r})\n"
        "g = tessel.KnowledgeGraph()\n"
        "g.cypher('CREATE (:P)')\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    r = g.cypher('MATCH (n:Nope) RETURN n')\n"
        "assert len(r.warnings) == 1\n"
        "print(len(caught))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert ("warning: MATCH references unknown node label 'Nope'" in out.stderr) == printed
    assert out.stdout.strip() == ("1" if warned else "0")


def test_warning_policy_refusal_text():
    with pytest.raises(tessel.ArgumentError) as info:
        tessel.set_query_warning_policy("Silent")
    assert str(info.value).startswith("set_query_warning_policy expects 'stderr', 'silent' or 'pywarn'. Got 'Silent'.")
    assert tessel.get_query_warning_policy() == "stderr"
