import os
import subprocess
import sys

import pytest


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_import_starts_no_thread_and_creates_no_file(tmp_path):
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import tessel.tessel\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "assert after == before, (before, after)\n"
        "print(os.listdir('.'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "[]"  # nothing was created in the working directory


def test_second_module_object_shares_the_classes():
    import importlib

    import tessel

    first = sys.modules.pop("tessel.tessel")
    try:
        second = importlib.import_module("tessel.tessel")
        assert second is not first
        assert second.KgError is first.KgError and second.NotDurableError is first.NotDurableError
        assert second.__all__ == first.__all__
    finally:
        # The second start-up replaced the vault submodule's entry too.
        sys.modules["tessel.tessel"] = first
        sys.modules["tessel._tessel_mdv"] = first._tessel_mdv
        tessel.tessel = first


def test_start_up_order_and_class_docstrings():
    import tessel

    native = tessel.tessel
    exceptions = [name for name in native.__all__ if isinstance(getattr(native, name), type)
                  and issubclass(getattr(native, name), BaseException)
                  and name not in ("_CliReportedAgentFailure",)]
    assert native.__all__ == (
        ["__version__", "load", "estimate_load_memory", "load_rdf", "open_session", "from_bytes", "open",
         "from_blueprint_native", "from_records_native", "cypher_pass_names", "set_query_warning_policy",
         "get_query_warning_policy", "trim_memory", "_backend_is_forked", "_fail_wal_append", "_wal_next_lsn",
         "_CliReportedAgentFailure", "_run_cli", "_run_mcp_server", "KnowledgeGraph", "FrozenGraph", "Session",
         "Transaction", "ResultView", "ResultIter"]
        + exceptions + ["graphgen_to_dir", "_tessel_mdv"]
    )
    assert exceptions[0] == "KgError" and exceptions[-1] == "EnginePanic"
    assert native.Session.__doc__.startswith("Thread-safe, shareable handle over a graph. See module docs.\n\n")
    assert native.ResultIter.__doc__ == "Iterator for ResultView. Converts one row per __next__ call."
