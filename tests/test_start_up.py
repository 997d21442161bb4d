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
        sys.modules["tessel.tessel"] = first
        tessel.tessel = first
