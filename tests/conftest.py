"""Fixtures shared by the test files."""

import os
import signal
import subprocess
import sys

import pytest


def _run_then_kill(code, path):
    """Runs `code` in a child Python with `path` as its argument, waits for it
    to print "committed", then kills it with SIGKILL while it still holds the
    graph."""
    child = subprocess.Popen(
        [sys.executable, "-c", code, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ)
    )
    try:
        assert child.stdout.readline().strip() == b"committed"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(timeout=60)


@pytest.fixture
def killed_writer():
    return _run_then_kill
