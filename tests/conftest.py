"""Fixtures shared by the test files."""

import os
import signal
import subprocess
import sys
import zlib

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


def _rerecord(gen):
    """Writes a generation's checksum record again from its files as they lie,
    in the record's own block size: a file its writer got wrong, not one
    damaged since."""
    path = os.path.join(gen, "checksums.txt")
    lines = open(path).read().splitlines()
    block = int(lines[1].split()[1])
    body = f"{lines[0]}\nblock {block}\n"
    for line in lines[2:-1]:
        _, _, _, name = line.split(" ", 3)
        data = open(os.path.join(gen, name), "rb").read()
        crcs = ",".join(f"{zlib.crc32(data[i:i + block]):08x}" for i in range(0, len(data), block))
        body += f"file {len(data)} {crcs or '-'} {name}\n"
    with open(path, "w") as f:
        f.write(body + f"end {zlib.crc32(body.encode()):08x}\n")


@pytest.fixture
def rerecord():
    """The function that writes a generation's checksum record again."""
    return _rerecord
