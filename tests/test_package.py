import pathlib
import shutil
import subprocess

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
